/*
 * Implements the path functions, which call stat, access, chmod, rename and similar calls directly
 * and turn a null path into a failure result, and the File object, which keeps a formatted path, a
 * cached stat, an entity tag, a digest and a memory map. _stat and _fstat are the only places that
 * renew the cached stat, and both empty the entity tag derived from it. File_map and
 * File_mapDescriptor share _map; for a "z" mode it hands the plain map to _compress, which gzips
 * it through File_readMap into a temporary file in the work directory, maps that copy and unlinks
 * it. File_reset, File_update and File_free unmap before the path or the object changes.
 */
#include "io/File.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <csetjmp>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "system/Net.h"
#include "Container.h"
#include "exceptions/Exception.h"
#include "kernel/Error.h"
#include "ssl/Crypto.h"

// Room for the quoted "mtime-size" text with its dash and terminator; snprintf in File_etag cuts
// anything longer.
#define ETAG_SIZE 48
// Returned by File_mod and File_getMod when there is no stat to read.
#define NO_MODE ((mode_t)0xFFFF)
// Upper bound on the name File_noExtension leaves in the caller's buffer.
#define NAME_MAX_LENGTH 255

// The getters read through stat, never sb directly, so a null stat pointer means absent and a
// failed stat's leftovers in sb are never used.
struct File_S {
    // Filled by Crypto_digestStream in File_md and emptied at the start of each File_md call.
    char digest[MD_SIZE] = {0};
    std::string path;
    struct stat *stat = nullptr; // &sb when the last stat succeeded
    struct stat sb {};
    // Computed lazily by File_etag; an empty text means it has not been computed since the last
    // stat.
    char etag[ETAG_SIZE] = {0};
    // address null means unmapped; _map and File_unmap reset the whole struct to zeros.
    struct FileMap map {};
};

/* ------------------------------------------------------------ Private helpers */

static char _typeOf(mode_t mode) {
    // S_IFMT keeps only the file-type bits, so permission bits never change the letter.
    switch (mode & S_IFMT) {
    case S_IFREG:
        return 'r';
    case S_IFDIR:
        return 'd';
    case S_IFCHR:
        return 'c';
    case S_IFBLK:
        return 'b';
    case S_IFIFO:
        return 'p';
    case S_IFLNK:
        return 'l';
    case S_IFSOCK:
        return 's';
    default:
        return '?';
    }
}

// The open flags of a mode, without close-on-exec and non-blocking; -1 for a bad mode
static int _flags(const char *mode) {
    // Only exact strings match: "rb" or "r+b" give -1, and _open turns that into EINVAL.
    if (!mode) return -1;
    if (strcmp(mode, "r") == 0) return O_RDONLY;
    if (strcmp(mode, "r+") == 0) return O_RDWR;
    if (strcmp(mode, "w") == 0) return O_WRONLY | O_CREAT | O_TRUNC;
    if (strcmp(mode, "w+") == 0) return O_RDWR | O_CREAT | O_TRUNC;
    if (strcmp(mode, "a") == 0) return O_WRONLY | O_APPEND | O_CREAT;
    if (strcmp(mode, "a+") == 0) return O_RDWR | O_APPEND | O_CREAT;
    return -1;
}

// extra carries O_NONBLOCK for File_open. The 0666 only matters when the flags include O_CREAT,
// and the creation mask reduces it.
static int _open(const char *path, const char *mode, int extra) {
    int flags = _flags(mode);
    if (!path || flags < 0) {
        errno = EINVAL;
        return -1;
    }
    int fd;
    // An open interrupted by a signal is retried; any other failure returns -1 with open's errno.
    do {
        fd = open(path, flags | O_CLOEXEC | extra, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Two passes. The first measures on a copy because a va_list is consumed once used. For "%s/%d"
// with "a" and 7, n is 3, the string is resized to 3, and writing 4 bytes fits because std::string
// keeps a terminator slot. Empty output or an error gives an empty string, which _stat treats as
// absent.
static std::string _vformat(const char *format, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string s;
    if (n > 0) {
        s.resize((size_t)n);
        vsnprintf(s.data(), (size_t)n + 1, format, ap);
    }
    return s;
}

// Renews the cached stat and empties the entity tag
static int _stat(File_T F) {
    F->etag[0] = 0;
    // An empty path never reaches stat and always counts as absent.
    if (!F->path.empty() && stat(F->path.c_str(), &F->sb) == 0) {
        F->stat = &F->sb;
        return 0;
    }
    F->stat = nullptr;
    return -1;
}

// The descriptor is closed right after mapping; the mapping's errno survives the close
static void *_mmap(const char *path, const char *openMode, size_t size, int prot, int share) {
    int fd = _open(path, openMode, 0);
    if (fd < 0) return nullptr;
    // The mapping stays valid after the descriptor is closed.
    void *address = mmap(nullptr, size, prot, share, fd, 0);
    int saved = errno;
    close(fd);
    errno = saved;
    return address == MAP_FAILED ? nullptr : address;
}

// Renews the cached stat from an open descriptor of the file and empties the entity tag
static int _fstat(File_T F, int fd) {
    F->etag[0] = 0;
    if (fstat(fd, &F->sb) == 0) {
        F->stat = &F->sb;
        return 0;
    }
    F->stat = nullptr;
    return -1;
}

/* ------------------------------------------------------------ Reading a map safely */

// A file that shrinks under its mapping leaves pages without contents; touching one raises
// SIGBUS. File_readMap catches it for the calling thread: the handler jumps back to the
// copy that faulted. A fault outside a guarded copy keeps its usual effect
static thread_local sigjmp_buf *_mapGuard = nullptr;
// The action in place when the handler was installed, used by _onBus for faults outside a guarded
// copy.
static struct sigaction _previousBus;
// Ensures the handler is installed once per process, at the first File_readMap that copies bytes.
static std::once_flag _busOnce;

static void _onBus(int sig, siginfo_t *info, void *context) {
    if (sigjmp_buf *guard = _mapGuard) {
        // Cleared before the jump because the buffer lives in _guardedCopy's frame, which the jump
        // leaves.
        _mapGuard = nullptr;
        siglongjmp(*guard, 1);
    }
    // A fault not raised inside a guarded copy is passed to the earlier handler, in whichever form
    // it was installed.
    if ((_previousBus.sa_flags & SA_SIGINFO) && _previousBus.sa_sigaction) {
        _previousBus.sa_sigaction(sig, info, context);
    } else if (_previousBus.sa_handler != SIG_DFL && _previousBus.sa_handler != SIG_IGN) {
        _previousBus.sa_handler(sig);
    } else {
        // Returning retries the access, which now ends the process as before
        signal(SIGBUS, SIG_DFL);
    }
}

static void _installBusHandler() {
    struct sigaction sa {};
    sa.sa_sigaction = _onBus;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO;
    // Replaces the SIGBUS action for the whole process; the earlier action is kept in
    // _previousBus.
    sigaction(SIGBUS, &sa, &_previousBus);
}

// The copy itself, apart so that nothing of the caller's frame lives across the jump
static bool __attribute__((noinline)) _guardedCopy(void *to, const void *from, size_t n) {
    sigjmp_buf env;
    // The mask is saved: SIGBUS is blocked while it is handled, and the jump out of the
    // handler must unblock it for the next fault
    if (sigsetjmp(env, 1)) return false;
    // The guard is set only around the memcpy, so a fault elsewhere in this thread is not caught.
    _mapGuard = &env;
    memcpy(to, from, n);
    _mapGuard = nullptr;
    return true;
}

bool File_readMap(void *buffer, const void *address, size_t n) {
    // Zero bytes succeeds without checking the pointers or installing the handler.
    if (n == 0) return true;
    if (!buffer || !address) {
        errno = EINVAL;
        return false;
    }
    std::call_once(_busOnce, _installBusHandler);
    // A false result means sigsetjmp returned a second time, through _onBus.
    if (_guardedCopy(buffer, address, n)) return true;
    errno = EFAULT;
    return false;
}

// Writes data through gzip into a new file at path; created tells whether the file was made.
// The mapped data is read through File_readMap, so a file that shrinks meanwhile fails the
// copy instead of the process
static bool _gzipTo(const char *path, const void *data, size_t size, bool &created) {
    // O_EXCL fails when the name already exists, so an existing file is never overwritten; created
    // stays false and _compress then leaves that file alone. Permissions 0600.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    created = fd >= 0;
    if (fd < 0) {
        Error_debug("File_map: can't open temporary file %s -- %s\n", path, strerror(errno));
        return false;
    }
    // Write mode at compression level 6. Once gzdopen succeeds the descriptor belongs to gz and
    // gzclose closes it.
    gzFile gz = gzdopen(fd, "wb6");
    if (!gz) {
        Error_debug("File_map: can't open temporary file %s -- %s\n", path, strerror(errno));
        close(fd);
        return false;
    }
    bool ok = true;
    const char *p = (const char *)data;
    // 64 KiB staging buffer: a 150000-byte map is copied and compressed as 65536, 65536 and 18928
    // bytes.
    std::string buffer(1U << 16, '\0');
    for (size_t left = size; left > 0;) {
        unsigned chunk = left > buffer.size() ? (unsigned)buffer.size() : (unsigned)left;
        if (!File_readMap(buffer.data(), p, chunk)) {
            Error_debug("File_map: the file shrank while it was compressed\n");
            ok = false;
            break;
        }
        int n = gzwrite(gz, buffer.data(), chunk);
        // gzwrite returns the bytes it took; any other count is an error, and Z_ERRNO means the
        // system's errno holds the cause.
        if (n != (int)chunk) {
            int code = 0;
            const char *text = gzerror(gz, &code);
            Error_debug("File_map: compression failed -- %s\n",
                        code == Z_ERRNO ? strerror(errno) : text);
            ok = false;
            break;
        }
        p += chunk;
        left -= chunk;
    }
    // gzclose runs on every path to flush the gzip trailer and release the descriptor; its failure
    // is reported only when no earlier error was, keeping the first message.
    int rc = gzclose(gz);
    if (rc != Z_OK && ok) {
        Error_debug("File_map: %s\n", rc == Z_ERRNO ? strerror(errno) : zError(rc));
        ok = false;
    }
    return ok;
}

// Replaces the plain map of F by a map of a gzip copy written to the work directory
static bool _compress(File_T F) {
    char id[CRYPTO_ID_SIZE];
    bool created = false;
    std::string temp;
    // When no session id is produced, temp stays empty and nothing is written.
    if (Crypto_sessionId(id)) temp = std::string(Container_WorkDir) + SEPARATOR + id;
    bool written = !temp.empty() && _gzipTo(temp.c_str(), F->map.address, F->map.size, created);
    // The plain map is released whether or not compression worked; on failure F is left unmapped.
    munmap(F->map.address, F->map.size);
    F->map.address = nullptr;
    F->map.size = 0;
    bool ok = false;
    if (written) {
        struct stat sb;
        // The compressed size is known only once the file is closed, so it is read back with stat.
        if (stat(temp.c_str(), &sb) != 0) {
            Error_debug("File_map: cannot stat compressed file %s -- %s\n", temp.c_str(),
                        strerror(errno));
        } else if (void *a = _mmap(temp.c_str(), "r", (size_t)sb.st_size, PROT_READ, MAP_PRIVATE)) {
            F->map.address = a;
            F->map.size = (size_t)sb.st_size;
            ok = true;
        }
    }
    // The map stays valid without the file; a partial copy must not be left behind
    if (created) unlink(temp.c_str());
    return ok;
}

/* ------------------------------------------------------------ Path functions */

bool File_isFile(const char *path) {
    struct stat sb;
    // stat follows symbolic links, so a link to a regular file counts as a file.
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

char File_type(const char *path) {
    struct stat sb;
    // stat follows symbolic links, so the letter describes the link's target.
    if (!path || stat(path, &sb) != 0) return '?';
    return _typeOf(sb.st_mode);
}

off_t File_size(const char *path) {
    struct stat sb;
    return path && stat(path, &sb) == 0 ? sb.st_size : -1;
}

time_t File_mtime(const char *path) {
    struct stat sb;
    return path && stat(path, &sb) == 0 ? sb.st_mtime : -1;
}

time_t File_ctime(const char *path) {
    struct stat sb;
    return path && stat(path, &sb) == 0 ? sb.st_ctime : -1;
}

time_t File_atime(const char *path) {
    struct stat sb;
    return path && stat(path, &sb) == 0 ? sb.st_atime : -1;
}

mode_t File_mod(const char *path) {
    struct stat sb;
    if (path && stat(path, &sb) == 0) return sb.st_mode;
    // Any stat failure, including a missing file, is reported as EINVAL.
    errno = EINVAL;
    return NO_MODE;
}

bool File_chmod(const char *path, mode_t mode) {
    if (!path) {
        errno = EINVAL;
        return false;
    }
    return chmod(path, mode) == 0;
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

bool File_rename(const char *from, const char *to) {
    if (!from || !to) {
        // A null source reports ENOENT even when the destination is also null.
        errno = from ? EINVAL : ENOENT;
        return false;
    }
    return rename(from, to) == 0;
}

mode_t File_umask(void) {
    // umask cannot be read without setting it, so the mask is set to 0, read, and put back.
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

mode_t File_setUmask(mode_t mask) {
    return umask(mask);
}

bool File_isPathAbsolute(const char *path) {
    return path && *path == '/';
}

char *File_getRealPath(const char *path, char *buffer) {
    if (!path || !buffer) return nullptr;
    // realpath writes up to PATH_MAX bytes, hence the buffer size in the header.
    return realpath(path, buffer);
}

const char *File_getLastError(void) {
    return strerror(errno);
}

const char *File_basename(const char *path) {
    if (!path || !*path) return path;
    // "/a/b.txt" gives "b.txt"; "dir/" gives an empty text.
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

char *File_dirname(char *path) {
    if (path && *path) {
        // "/usr/lib" becomes "/usr/". Any non-empty path has at least two bytes, so "." always
        // fits.
        char *d = strrchr(path, '/');
        if (d)
            d[1] = 0;
        else
            strcpy(path, ".");
    }
    return path;
}

const char *File_extension(const char *path) {
    const char *base = File_basename(path);
    if (!base) return nullptr;
    // Only the base name is searched: "a.b/c" has no extension, and "x.tar.gz" gives "gz".
    const char *dot = strrchr(base, '.');
    return dot ? dot + 1 : nullptr;
}

char *File_noExtension(char *path) {
    if (!path) return path;
    const char *base = File_basename(path);
    const char *dot = strrchr(base, '.');
    // For "/tmp/report.txt" the base is "report.txt" and n is 6, so the buffer becomes "report".
    // memmove is needed because source and destination overlap.
    size_t n = dot ? (size_t)(dot - base) : strlen(base);
    if (n > NAME_MAX_LENGTH) n = NAME_MAX_LENGTH;
    memmove(path, base, n);
    path[n] = 0;
    return path;
}

char *File_removeTrailingSeparator(char *path) {
    if (path && *path) {
        char *p = path + strlen(path) - 1;
        while (p > path && (*p == '/' || isspace((unsigned char)*p))) *p-- = 0;
    }
    return path;
}

int File_open(const char *path, const char *mode) {
    return _open(path, mode, O_NONBLOCK);
}

FILE *File_fopen(const char *path, const char *mode) {
    int fd = _open(path, mode, 0);
    if (fd < 0) return nullptr;
    // fdopen gets the same mode string, which _open has already accepted as valid.
    FILE *f = fdopen(fd, mode);
    if (!f) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return f;
}

// One close only: Linux releases the descriptor even when close is interrupted, and a
// retry could close a descriptor another thread has just been given
bool File_close(int fd) {
    return close(fd) == 0;
}

bool File_canRead(int fd, int timeout) {
    return Net_canRead(fd, timeout);
}

bool File_canWrite(int fd, int timeout) {
    return Net_canWrite(fd, timeout);
}

/* ------------------------------------------------------------ File object */

File_T File_new(const char *format, ...) {
    if (!format) THROW(AssertException, "Illegal path parameter value - null");
    File_T F = new File_S;
    va_list ap;
    va_start(ap, format);
    F->path = _vformat(format, ap);
    va_end(ap);
    // A failed stat is not an error here; it shows as File_exist returning false.
    _stat(F);
    return F;
}

void File_free(File_T *F) {
    ASSERT(F && *F);
    // Unmapped first so that freeing the object does not leave a mapping behind.
    File_unmap(*F);
    delete *F;
    *F = nullptr;
}

File_T File_reset(File_T F, const char *format, ...) {
    ASSERT(F);
    if (!format) THROW(AssertException, "Illegal path parameter value - null");
    va_list ap;
    va_start(ap, format);
    F->path = _vformat(format, ap);
    va_end(ap);
    // The map belongs to the old path, so it is released before the stat for the new one.
    File_unmap(F);
    _stat(F);
    return F;
}

int File_update(File_T F) {
    ASSERT(F);
    File_unmap(F);
    return _stat(F);
}

const char *File_getPath(File_T F) {
    ASSERT(F);
    return F->path.c_str();
}

bool File_exist(File_T F) {
    ASSERT(F);
    return F->stat != nullptr;
}

char File_getType(File_T F) {
    ASSERT(F);
    return F->stat ? _typeOf(F->stat->st_mode) : '?';
}

bool File_isaFile(File_T F) {
    ASSERT(F);
    return !F->stat || S_ISREG(F->stat->st_mode);
}

time_t File_getMtime(File_T F) {
    ASSERT(F);
    return F->stat ? F->stat->st_mtime : -1;
}

time_t File_getCtime(File_T F) {
    ASSERT(F);
    return F->stat ? F->stat->st_ctime : -1;
}

time_t File_getAtime(File_T F) {
    ASSERT(F);
    return F->stat ? F->stat->st_atime : -1;
}

off_t File_getSize(File_T F) {
    ASSERT(F);
    return F->stat ? F->stat->st_size : -1;
}

mode_t File_getMod(File_T F) {
    ASSERT(F);
    return F->stat ? F->stat->st_mode : NO_MODE;
}

bool File_setMod(File_T F, mode_t mode) {
    ASSERT(F);
    if (!F->stat || chmod(F->path.c_str(), mode) != 0) return false;
    // Keeps the cached type bits and replaces the permission bits, so no new stat is needed:
    // cached 0100644 with mode 0600 gives 0100600.
    F->stat->st_mode = (F->stat->st_mode & S_IFMT) | (mode & 07777);
    return true;
}

const char *File_etag(File_T F) {
    ASSERT(F);
    if (F->stat && !*F->etag)
        snprintf(F->etag, sizeof(F->etag), "\"%ld-%lld\"", (long)F->stat->st_mtime,
                 (long long)F->stat->st_size);
    return F->etag;
}

File_T File_md(File_T F, const char *digestName) {
    ASSERT(F);
    ASSERT(digestName);
    // Emptied first so that any failure leaves File_getDigest empty.
    F->digest[0] = 0;
    if (!F->stat) {
        errno = ENOENT;
        return nullptr;
    }
    int fd = _open(F->path.c_str(), "r", 0);
    if (fd < 0) return nullptr;
    char *digest = Crypto_digestStream(digestName, fd, F->digest);
    close(fd);
    if (!digest) {
        // Cleared again in case the failed digest wrote part of its text.
        F->digest[0] = 0;
        errno = EINVAL;
        return nullptr;
    }
    return F;
}

const char *File_getDigest(File_T F) {
    ASSERT(F);
    return F->digest;
}

// File_map and File_mapDescriptor: the stat and the contents from fd when it is not -1,
// else from the path
static FileMap_T _map(File_T F, int fd, const char *mode) {
    ASSERT(F);
    // An existing map is returned as it is, whatever mode is asked for.
    if (F->map.address) return &F->map;
    if ((fd >= 0 ? _fstat(F, fd) : _stat(F)) != 0) {
        // For a path, stat's errno is replaced by ENOENT; for a descriptor, fstat's errno is kept.
        errno = fd >= 0 ? errno : ENOENT;
        return nullptr;
    }
    // Refused before mmap, which cannot map zero bytes.
    if (F->stat->st_size == 0) {
        errno = ENOMSG;
        return nullptr;
    }
    // For "r" the second character is the terminator, which the later checks treat as plain
    // read-only.
    if (!S_ISREG(F->stat->st_mode) || !mode || mode[0] != 'r') {
        errno = EINVAL;
        return nullptr;
    }
    // Only '+' gives a writable shared map; 'z' and any other character map private and read-only.
    bool shared = mode[1] == '+';
    int prot = shared ? PROT_READ | PROT_WRITE : PROT_READ;
    int share = shared ? MAP_SHARED : MAP_PRIVATE;
    // Zeroing also starts the cache fields (refcount, remove, table) at zero.
    F->map = FileMap{};
    F->map.file = F;
    F->map.size = (size_t)F->stat->st_size;
    if (fd >= 0) {
        void *address = mmap(nullptr, F->map.size, prot, share, fd, 0);
        F->map.address = address == MAP_FAILED ? nullptr : address;
    } else {
        // A shared writable map needs a descriptor opened for writing, hence "r+".
        F->map.address = _mmap(F->path.c_str(), shared ? "r+" : "r", F->map.size, prot, share);
    }
    if (!F->map.address) {
        F->map.size = 0;
        return nullptr;
    }
    F->map.mode[0] = 'r';
    F->map.mode[1] = mode[1];
    // _compress replaces address and size with those of the gzip copy.
    if (mode[1] == 'z' && !_compress(F)) {
        F->map = FileMap{};
        errno = EIO;
        return nullptr;
    }
    // These come from the stat of the original file, also for a compressed map.
    F->map.mtime = F->stat->st_mtime;
    F->map.device = F->stat->st_dev;
    F->map.inode = F->stat->st_ino;
    return &F->map;
}

FileMap_T File_map(File_T F, const char *mode) {
    return _map(F, -1, mode);
}

FileMap_T File_mapDescriptor(File_T F, int fd, const char *mode) {
    ASSERT(fd >= 0);
    return _map(F, fd, mode);
}

bool File_unmap(File_T F) {
    ASSERT(F);
    if (!F->map.address) return true;
    // When munmap fails the map is kept as it was, so a later call can try again.
    if (munmap(F->map.address, F->map.size) != 0) return false;
    F->map = FileMap{};
    return true;
}
