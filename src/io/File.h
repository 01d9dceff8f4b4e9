#ifndef FILE_INCLUDED
#define FILE_INCLUDED

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

/*
 * Files. Two families:
 *
 * Path functions: stateless queries and operations on a path. They never throw; a null
 * path never crashes but yields the failure result (and, where noted, sets errno).
 *
 * The File object: one path with a cached stat, from which the getters read. It gives an
 * entity tag, a digest of the contents and a read-only memory map of the contents,
 * optionally replaced by a gzip-compressed copy. A null handle is an assertion failure.
 *
 * Open modes, for File_open, File_fopen and the memory map. Every descriptor is opened
 * close-on-exec; created files get 0666 less the creation mask.
 *   "r"  read only              "r+" read and write
 *   "w"  write, create, truncate "w+" read and write, create, truncate
 *   "a"  write, append, create   "a+" read and write, append, create
 */

typedef struct File_S *File_T;

/* The memory map of a File. address is null when nothing is mapped. mode is 'r' followed
 * by '+' for a writable shared map, 'z' for a gzip-compressed copy, or the caller's second
 * character. */
struct FileMap {
    File_T file;   // owner
    size_t size;   // bytes mapped: the compressed size for a 'z' map
    void *address; // the mapping, or null
    time_t mtime;  // modification time of the mapped contents
    dev_t device;  // the mapped file's device and inode
    ino_t inode;
    char mode[3];  // "r", "r+", "rz", ...
    // Kept for a cache that shares maps between users
    int64_t refcount; // changed atomically by the cache
    bool remove;      // free the map when its last user gives it back
    void *table;      // the cache table holding the map
};
typedef struct FileMap *FileMap_T;

/* ---------------------------------------------------------------- Path functions */

/* True for an existing regular file (symbolic links followed) */
bool File_isFile(const char *path);
/* True for an existing directory */
bool File_isDirectory(const char *path);
/* True when stat succeeds */
bool File_existFile(const char *path);
/* 'r' regular file, 'd' directory, 'c' character device, 'b' block device, 'p' pipe,
 * 'l' symbolic link, 's' socket; '?' for anything else or when stat fails */
char File_type(const char *path);
/* Size in bytes, or time in seconds; -1 on failure */
off_t File_size(const char *path);
time_t File_mtime(const char *path);
time_t File_ctime(const char *path);
time_t File_atime(const char *path);
/* The mode bits (st_mode); 0xFFFF and EINVAL on failure */
mode_t File_mod(const char *path);
/* True on success; EINVAL for a null path */
bool File_chmod(const char *path, mode_t mode);
/* The owner's user id; -1 and EINVAL on failure */
uid_t File_getUid(const char *path);
/* The system's access test for the real user */
bool File_isReadable(const char *path);
bool File_isWritable(const char *path);
bool File_isExecutable(const char *path);
/* Removes a file or an empty directory; ENOENT for a null path */
bool File_delete(const char *path);
/* True on success; ENOENT for a null source, EINVAL for a null destination */
bool File_rename(const char *from, const char *to);
/* The current creation mask */
mode_t File_umask(void);
/* Sets the creation mask and returns the previous one */
mode_t File_setUmask(mode_t mask);
/* True when the path starts with '/' */
bool File_isPathAbsolute(const char *path);
/* The resolved absolute path written into buffer (PATH_MAX bytes), or null; null when
 * either argument is null */
char *File_getRealPath(const char *path, char *buffer);
/* The system's error text for the current errno */
const char *File_getLastError(void);
/* The part after the last '/', or the whole path (a pointer into path); an empty or null
 * path is returned as is */
const char *File_basename(const char *path);
/* In place: cuts the path after its last '/' (the separator stays); a path without '/'
 * becomes "."; an empty or null path is returned as is */
char *File_dirname(char *path);
/* The text after the last '.' of the base name (a pointer into path), or null when the
 * base name has no '.' */
const char *File_extension(const char *path);
/* In place: the base name without its last extension, at most 255 characters */
char *File_noExtension(char *path);
/* In place: removes trailing separators and white space, never the first character */
char *File_removeTrailingSeparator(char *path);
/* A non-blocking descriptor in the given open mode; -1 and EINVAL for a null path or a
 * bad mode, else -1 with the system's errno */
int File_open(const char *path, const char *mode);
/* A buffered stream over a blocking descriptor in the given mode; null and EINVAL for a
 * null path or a bad mode */
FILE *File_fopen(const char *path, const char *mode);
/* Closes the descriptor; true on success */
bool File_close(int fd);
/* Wait at most timeout milliseconds for the descriptor to become readable or writable */
bool File_canRead(int fd, int timeout);
bool File_canWrite(int fd, int timeout);

/* ---------------------------------------------------------------- File object */

/* A File for the formatted path (no length limit), stat'ed at once; an empty path counts
 * as absent. A null format raises AssertException */
File_T File_new(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Unmaps a map, frees the object and clears the handle */
void File_free(File_T *F);
/* Takes a newly formatted path: unmaps a map, renews the stat, empties the entity tag */
File_T File_reset(File_T F, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* Unmaps a map, renews the stat and empties the entity tag; the stat result (0 or -1) */
int File_update(File_T F);
const char *File_getPath(File_T F);
/* Whether the cached stat is present */
bool File_exist(File_T F);
/* The type letter of File_type from the cached stat; '?' when absent */
char File_getType(File_T F);
/* True for a regular file, and when the cached stat is absent */
bool File_isaFile(File_T F);
/* From the cached stat; -1 when absent */
time_t File_getMtime(File_T F);
time_t File_getCtime(File_T F);
time_t File_getAtime(File_T F);
off_t File_getSize(File_T F);
/* The cached mode; 0xFFFF when absent */
mode_t File_getMod(File_T F);
/* Changes the file's permissions and the cached mode; false when absent or chmod fails */
bool File_setMod(File_T F, mode_t mode);
/* The entity tag "\"<mtime>-<size>\"" including its quotes, computed once per stat; an
 * empty text when the file is absent */
const char *File_etag(File_T F);
/* Computes the named digest ("md5", "sha256", ...) of the whole contents and returns F;
 * null with ENOENT when absent, the system's errno when it cannot be opened, EINVAL when
 * the digest fails */
File_T File_md(File_T F, const char *digestName);
/* The hexadecimal digest of the last successful File_md; empty otherwise */
const char *File_getDigest(File_T F);
/* Maps the contents read-only ("r"), writable and shared ("r+"), or as a gzip copy ("rz").
 * Returns the existing map when already mapped. Null with ENOENT when the file is gone,
 * ENOMSG when empty, EINVAL when not a regular file or the mode does not start with 'r',
 * EIO when the compressed copy fails, else the system's errno */
FileMap_T File_map(File_T F, const char *mode);
/* File_map of the file open at fd (for reading, for "r+" for writing too), F's path
 * naming it: the stat and the contents come from the descriptor, which stays the
 * caller's. The errors of File_map, with fstat's errno in place of ENOENT */
FileMap_T File_mapDescriptor(File_T F, int fd, const char *mode);
/* Copies n bytes of a mapping at address into buffer. False, with errno EFAULT, when the
 * file has shrunk under the mapping: the fault is caught instead of ending the process
 * (EINVAL for a null buffer or address) */
bool File_readMap(void *buffer, const void *address, size_t n);
/* Releases the map; true when nothing was mapped or the release succeeded */
bool File_unmap(File_T F);

#endif
