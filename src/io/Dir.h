#ifndef DIR_INCLUDED
#define DIR_INCLUDED

#include <cstddef>
#include <sys/types.h>

#include "io/File.h"

/*
 * Iteration over a directory or over the paths a glob pattern matches. Each entry is
 * handed out as the Dir's own File object, reset to the entry's path; it is overwritten
 * by the next call and freed with the Dir. A null handle is an assertion failure.
 */

typedef struct Dir_S *Dir_T;

/* Paths of a Dir, its trailing separator included, are at most this many characters */
#define DIR_PATH_MAX 1023

/* Opens the formatted directory: an absolute path as is, a relative one resolved to its
 * real path. A path of more than 1023 characters raises AssertException "path too long",
 * a null format "Illegal parameter value - null". Null, with errno set, when the
 * directory cannot be opened */
Dir_T Dir_new(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Expands the formatted glob pattern, unsorted (same limits and messages as Dir_new).
 * Null with errno set (ENOENT when the system left none) when nothing matches or the
 * expansion fails. The Dir's path is the real path of the pattern's directory for an
 * absolute pattern, else the working directory */
Dir_T Dir_glob(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Closes the directory or frees the glob result, frees the Dir and clears the handle */
void Dir_free(Dir_T *D);
/* The next entry, or null at the end. A directory gives every entry the system lists,
 * "." and ".." included */
File_T Dir_next(Dir_T D);
/* Restarts the iteration; the position becomes 0 */
void Dir_rewind(Dir_T D);
/* Entries handed out since the last rewind */
int Dir_pos(Dir_T D);
/* Calls apply(entry, data) for every entry from the start, then rewinds */
void Dir_map(Dir_T D, void (*apply)(File_T entry, void *data), void *data);
/* The directory path with its trailing separator */
const char *Dir_getPath(Dir_T D);

/* Creates the directory with 0777 less the creation mask, then applies mode when it is
 * not 0; false on failure (EINVAL for a null path) */
bool Dir_mkdir(const char *path, mode_t mode);
/* Removes an empty directory; EINVAL for a null path */
bool Dir_delete(const char *path);
/* Changes the working directory; EINVAL for a null path */
bool Dir_chdir(const char *path);
/* The working directory written into buffer, or null; EINVAL for a null buffer */
char *Dir_cwd(char *buffer, size_t size);

#endif
