#include "io/File.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

bool File_isFile(const char *path) {
    struct stat sb;
    return path && stat(path, &sb) == 0 && S_ISREG(sb.st_mode);
}

bool File_isDirectory(const char *path) {
    struct stat sb;
    return path && stat(path, &sb) == 0 && S_ISDIR(sb.st_mode);
}

bool File_existFile(const char *path) {
    struct stat sb;
    return path && stat(path, &sb) == 0;
}

uid_t File_getUid(const char *path) {
    struct stat sb;
    if (!path || stat(path, &sb) != 0) {
        errno = EINVAL;
        return (uid_t)-1;
    }
    return sb.st_uid;
}

bool File_isReadable(const char *path) {
    return path && access(path, R_OK) == 0;
}

bool File_isWritable(const char *path) {
    return path && access(path, W_OK) == 0;
}

bool File_isExecutable(const char *path) {
    return path && access(path, X_OK) == 0;
}

bool File_delete(const char *path) {
    if (!path) {
        errno = ENOENT;
        return false;
    }
    return remove(path) == 0;
}

char *File_getRealPath(const char *path, char *buffer) {
    if (!path || !buffer) return nullptr;
    return realpath(path, buffer);
}

char *File_dirname(char *path) {
    if (path && *path) {
        char *d = strrchr(path, '/');
        if (d)
            d[1] = 0;
        else
            strcpy(path, ".");
    }
    return path;
}

char *File_removeTrailingSeparator(char *path) {
    if (path && *path) {
        char *p = path + strlen(path) - 1;
        while (p > path && (*p == '/' || isspace((unsigned char)*p))) *p-- = 0;
    }
    return path;
}
