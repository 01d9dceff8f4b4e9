#ifndef FILECACHE_INCLUDED
#define FILECACHE_INCLUDED

#include <cstdint>

#include "io/File.h"

/*
 * The process-wide cache of memory-mapped files, shared by every response that sends a
 * static file. A path has at most one plain map and one gzip-compressed map in the cache
 * (File_map's "r" and "rz"). Each FileCache_get takes one reference on the map it
 * returns and each FileCache_return gives one back; a map in use is never freed.
 *
 * The cache keeps its total size within a byte budget: a new map first evicts unused
 * maps until it fits (maps in use stay, so the total may remain above the budget). With
 * a budget of 0 nothing stays cached: each map goes when its last user gives it back.
 *
 * A holder that finds the file changed since its map was made marks the map stale
 * (FileCache_markStale): the map is no longer handed out, the next FileCache_get maps
 * the file afresh, and the old map goes when its last user gives it back.
 *
 * A compressed map is made outside the lock, since compressing reads the whole file: one
 * caller makes it while the others asking for it meanwhile get null with errno EBUSY
 * (they send the plain form instead); every other map is handed out as usual.
 *
 * Thread-safe: a mutex guards the tables and counters; reference counts change
 * atomically, so giving back a reference that is not the last one takes no lock.
 */

typedef struct FileCache_S *FileCache_T;

/* The cache, created on the first call (budget 10240000 bytes) */
FileCache_T FileCache_getInstance(void);
/* Frees every cached map, the tables and the cache; no effect when there is none. No
 * map may be in use any more */
void FileCache_free(void);

/* size >= 0: 0 turns caching off, any other value below 1024000 becomes 1024000 */
void FileCache_setMaxSize(FileCache_T C, int64_t size);
int64_t FileCache_getMaxSize(FileCache_T C);
/* Number of cached maps */
int FileCache_files(FileCache_T C);
/* Bytes of all cached maps (compressed sizes for compressed maps) */
int64_t FileCache_size(FileCache_T C);

/* The map of path (non-null), gzip-compressed when compressed is true, with one reference
 * taken; mapped and cached on first use. Null, with a report, when the file cannot be
 * mapped; null with errno EBUSY, without a report, while another caller compresses it */
FileMap_T FileCache_get(FileCache_T C, bool compressed, const char *path);
/* FileCache_get of the file open for reading at fd, cached under path: a new map is made
 * from the descriptor (File_mapDescriptor), which stays the caller's. A cached map may be
 * of an older version: the holder compares its mtime, device and inode */
FileMap_T FileCache_getDescriptor(FileCache_T C, bool compressed, const char *path, int fd);
/* The cached map of path, with one reference taken, or null: never maps a file */
FileMap_T FileCache_find(FileCache_T C, bool compressed, const char *path);
/* Gives back one reference taken by FileCache_get; frees the map when it was the last
 * and the map is marked stale */
void FileCache_return(FileCache_T C, FileMap_T map);
/* Marks a map that the caller holds as stale: it is not handed out again and goes when
 * its last user gives it back */
void FileCache_markStale(FileMap_T map);

/* A function called with the path, outside the lock, whenever a compressed copy is about
 * to be made; null for none. For tests that hold a compression midway */
void FileCache_setCompressHook(void (*hook)(const char *path));

#endif
