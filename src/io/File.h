#ifndef FILE_INCLUDED
#define FILE_INCLUDED

#include <sys/types.h>

/* Path functions. A null path never crashes: it yields the failure result. */

bool File_isFile(const char *path);
bool File_isDirectory(const char *path);
bool File_existFile(const char *path);
/* The owner's user id; -1 and EINVAL on failure */
uid_t File_getUid(const char *path);
bool File_isReadable(const char *path);
bool File_isWritable(const char *path);
bool File_isExecutable(const char *path);
bool File_delete(const char *path);
/* The resolved absolute path written into buffer (PATH_MAX bytes), or null */
char *File_getRealPath(const char *path, char *buffer);
/* In place: cuts the path after its last '/'; a path without '/' becomes "." */
char *File_dirname(char *path);
/* In place: removes trailing separators and white space, never the first character */
char *File_removeTrailingSeparator(char *path);

#endif
