/*
 * Walks either the entries of one directory or the matches of a glob pattern through a single
 * handle. The kind picked at creation fills in the next, rewind and free function pointers, and
 * the public calls dispatch through them. Every entry is returned in the same reused File_T, so an
 * entry is only valid until the next call. pos counts entries returned since the last rewind. path
 * always ends in '/' and is joined in front of relative names.
 */
#include "io/Dir.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include "exceptions/Exception.h"

enum _Kind { _Directory, _Glob };

struct Dir_S {
    _Kind kind;
    // Reset by every next call and freed with the Dir, so callers must not keep or free it.
    File_T entry = nullptr;
    char path[DIR_PATH_MAX + 1] = {0};
    int pos = 0;
    DIR *stream = nullptr;
    glob_t glob{};
    // Index of the last glob match returned, -1 before the first.
    long index = -1;
    // Chosen by kind
    void (*free)(Dir_T D) = nullptr;
    File_T (*next)(Dir_T D) = nullptr;
    void (*rewind)(Dir_T D) = nullptr;
    void (*apply)(Dir_T D, void (*apply)(File_T, void *), void *data) = nullptr;
};

/* ------------------------------------------------------------ Private helpers */

// Formats into buffer; a null format or a text longer than the buffer holds throws
static void _format(char (&buffer)[DIR_PATH_MAX + 1], const char *format, va_list ap) {
    if (!format) THROW(AssertException, "Illegal parameter value - null");
    int n = vsnprintf(buffer, sizeof(buffer), format, ap);
    // vsnprintf returns the length it would have needed, so a value past DIR_PATH_MAX means the
    // text was cut. An encoding error (n < 0) leaves an empty string.
    if (n > DIR_PATH_MAX) THROW(AssertException, "path too long");
    if (n < 0) *buffer = 0;
}

// Stores path with a trailing separator as the Dir's path; false when it does not fit
static bool _setPath(Dir_T D, const char *path) {
    size_t n = strlen(path);
    bool slash = n > 0 && path[n - 1] == '/';
    // The slash needs a byte: "/tmp" is 4 bytes and is stored as "/tmp/", 5 bytes.
    if (n + (slash ? 0 : 1) > DIR_PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(D->path, path, n);
    if (!slash) D->path[n++] = '/';
    D->path[n] = 0;
    return true;
}

static void _dirFree(Dir_T D) {
    if (D->stream) closedir(D->stream);
}

static File_T _dirNext(Dir_T D) {
    struct dirent *e = readdir(D->stream);
    if (!e) return nullptr;
    D->pos++;
    // Nothing readdir yields is filtered out.
    return File_reset(D->entry, "%s%s", D->path, e->d_name);
}

static void _dirRewind(Dir_T D) {
    rewinddir(D->stream);
    D->pos = 0;
}

static void _globFree(Dir_T D) {
    globfree(&D->glob);
}

static File_T _globNext(Dir_T D) {
    // Past the last match index stays put, so later calls keep returning null until a rewind.
    if (D->index + 1 >= (long)D->glob.gl_pathc) return nullptr;
    const char *match = D->glob.gl_pathv[++D->index];
    D->pos++;
    // An absolute pattern yields absolute matches, which are used as they are; relative matches
    // are joined to the working directory held in path.
    if (*match == '/') return File_reset(D->entry, "%s", match);
    return File_reset(D->entry, "%s%s", D->path, match);
}

static void _globRewind(Dir_T D) {
    D->index = -1;
    D->pos = 0;
}

static void _apply(Dir_T D, void (*apply)(File_T, void *), void *data) {
    // Rewinding first covers every entry whatever the position was, and rewinding after leaves the
    // Dir at its start.
    D->rewind(D);
    for (File_T entry; (entry = D->next(D));) apply(entry, data);
    D->rewind(D);
}

static Dir_T _create(_Kind kind) {
    Dir_T D = new Dir_S;
    D->kind = kind;
    D->entry = File_new("%s", "");
    D->apply = _apply;
    if (kind == _Directory) {
        D->free = _dirFree;
        D->next = _dirNext;
        D->rewind = _dirRewind;
    } else {
        D->free = _globFree;
        D->next = _globNext;
        D->rewind = _globRewind;
    }
    return D;
}

static void _destroy(Dir_T D) {
    D->free(D);
    File_free(&D->entry);
    delete D;
}

/* ------------------------------------------------------------ Public */

Dir_T Dir_new(const char *format, ...) {
    char path[DIR_PATH_MAX + 1];
    va_list ap;
    va_start(ap, format);
    try {
        _format(path, format, ap);
    } catch (...) {
        va_end(ap);
        throw;
    }
    va_end(ap);
    char resolved[PATH_MAX];
    const char *dir = path;
    if (*path != '/') {
        // A relative path is resolved to an absolute one first; a missing directory returns null
        // with errno from realpath.
        if (!realpath(path, resolved)) return nullptr;
        dir = resolved;
    }
    Dir_T D = _create(_Directory);
    if (!_setPath(D, dir) || !(D->stream = opendir(D->path))) {
        // errno is saved because closedir in _destroy may change it.
        int saved = errno;
        _destroy(D);
        errno = saved;
        return nullptr;
    }
    return D;
}

Dir_T Dir_glob(const char *format, ...) {
    char pattern[DIR_PATH_MAX + 1];
    va_list ap;
    va_start(ap, format);
    try {
        _format(pattern, format, ap);
    } catch (...) {
        va_end(ap);
        throw;
    }
    va_end(ap);
    char dir[PATH_MAX];
    if (*pattern == '/') {
        char parent[DIR_PATH_MAX + 1];
        // A copy is needed because File_dirname changes the buffer it is given, and the full
        // pattern is still passed to glob.
        memcpy(parent, pattern, sizeof(parent));
        File_dirname(parent);
        // A directory part holding wildcards has no real path; keep it as written
        if (!realpath(parent, dir)) memcpy(dir, parent, sizeof(parent));
    } else if (!getcwd(dir, sizeof(dir))) {
        return nullptr;
    }
    Dir_T D = _create(_Glob);
    errno = 0;
    int rc = glob(pattern, GLOB_NOSORT, nullptr, &D->glob);
    if (rc != 0 || !_setPath(D, dir)) {
        // glob may fail (for example with no match) without setting errno, so ENOENT stands in to
        // give callers a non-zero error.
        int saved = errno ? errno : ENOENT;
        _destroy(D);
        errno = saved;
        return nullptr;
    }
    return D;
}

void Dir_free(Dir_T *D) {
    ASSERT(D && *D);
    _destroy(*D);
    *D = nullptr;
}

File_T Dir_next(Dir_T D) {
    ASSERT(D);
    return D->next(D);
}

void Dir_rewind(Dir_T D) {
    ASSERT(D);
    D->rewind(D);
}

int Dir_pos(Dir_T D) {
    ASSERT(D);
    return D->pos;
}

void Dir_map(Dir_T D, void (*apply)(File_T entry, void *data), void *data) {
    ASSERT(D);
    ASSERT(apply);
    D->apply(D, apply, data);
}

const char *Dir_getPath(Dir_T D) {
    ASSERT(D);
    return D->path;
}

bool Dir_mkdir(const char *path, mode_t mode) {
    if (!path) {
        errno = EINVAL;
        return false;
    }
    // The directory is made with 0777, which the umask reduces, and chmod then sets the exact
    // mode. When mode is 0 the umask result stays. When chmod fails the directory still exists.
    if (mkdir(path, 0777) != 0) return false;
    return mode == 0 || chmod(path, mode) == 0;
}

bool Dir_delete(const char *path) {
    if (!path) {
        errno = EINVAL;
        return false;
    }
    return rmdir(path) == 0;
}

bool Dir_chdir(const char *path) {
    if (!path) {
        errno = EINVAL;
        return false;
    }
    return chdir(path) == 0;
}

char *Dir_cwd(char *buffer, size_t size) {
    if (!buffer) {
        errno = EINVAL;
        return nullptr;
    }
    return getcwd(buffer, size);
}
