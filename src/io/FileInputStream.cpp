/*
 * Reads a file through an InputStream buffer kept on the descriptor that File_open returns, and
 * turns failures into IOException with the system's error text. Each read first refuses a stream
 * marked closed, lets InputStream do the work, then checks whether that read closed it. pos and
 * seek reconcile the descriptor's offset with the bytes still buffered. free closes the file
 * before it releases the InputStream and the struct.
 */
#include "io/FileInputStream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "exceptions/Exception.h"
#include "io/File.h"
#include "io/InputStream.h"
#include "system/Mem.h"

struct FileInputStream_S {
    int fd;
    bool isClosed;
    InputStream_T stream;
};

FileInputStream_T FileInputStream_new(const char *path) {
    ASSERT(path);
    int fd = File_open(path, "r");
    if (fd < 0) THROW(IOException, "Error opening '%s' for reading: %s", path, strerror(errno));
    FileInputStream_T S;
    NEW(S);
    S->fd = fd;
    S->stream = InputStream_new(fd);
    return S;
}

/* A closed file is never read again: its descriptor number may belong to another file */
static void _checkOpen(FileInputStream_T S) {
    ASSERT(S);
    if (S->isClosed) THROW(IOException, "%s", strerror(EBADF));
}

static void _check(FileInputStream_T S) {
    // InputStream marks itself closed when a read fails, so errno here still holds that failure's
    // cause.
    if (InputStream_isClosed(S->stream)) THROW(IOException, "%s", strerror(errno));
}

int FileInputStream_read(FileInputStream_T S) {
    _checkOpen(S);
    int c = InputStream_read(S->stream);
    _check(S);
    return c;
}

char *FileInputStream_readLine(FileInputStream_T S, char *s, int size) {
    _checkOpen(S);
    char *line = InputStream_readLine(S->stream, s, size);
    _check(S);
    return line;
}

int FileInputStream_readBytes(FileInputStream_T S, char *b, int len) {
    _checkOpen(S);
    int n = InputStream_readBytes(S->stream, b, len);
    _check(S);
    return n;
}

void FileInputStream_setTimeout(FileInputStream_T S, long ms) {
    ASSERT(S);
    InputStream_setTimeout(S->stream, ms);
}

long FileInputStream_getTimeout(FileInputStream_T S) {
    ASSERT(S);
    return InputStream_getTimeout(S->stream);
}

bool FileInputStream_isClosed(FileInputStream_T S) {
    ASSERT(S);
    return S->isClosed;
}

/* The offset of the next byte the reader gets: the descriptor's offset less what is
 * still buffered */
long FileInputStream_pos(FileInputStream_T S) {
    _checkOpen(S);
    off_t offset = lseek(S->fd, 0, SEEK_CUR);
    if (offset < 0) return -1;
    int buffered = InputStream_buffered(S->stream);
    return (long)offset - buffered;
}

long FileInputStream_seek(FileInputStream_T S, long offset, char whence) {
    _checkOpen(S);
    // Taken before the buffer is cleared, because clearing drops the buffered count that pos
    // subtracts: at descriptor offset 8192 with 8000 bytes unread, 'c' with 10 targets 202, not
    // 8202.
    long current = FileInputStream_pos(S);
    InputStream_clear(S->stream);
    struct stat st;
    if (fstat(S->fd, &st) != 0) return -1;
    long size = (long)st.st_size;
    long target;
    switch (whence) {
    case 'a':
        target = offset;
        break;
    case 'c':
        target = current + offset;
        break;
    case 'e':
        // For a 100-byte file, offset -10 gives 90, and any offset of 0 or more gives 100, which
        // the end branch below handles.
        target = offset >= 0 ? size : size + offset;
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    if (target >= size) {
        if (lseek(S->fd, 0, SEEK_END) < 0) return -1;
        return size;
    }
    if (target < 0) {
        errno = EINVAL;
        return -1;
    }
    return (long)lseek(S->fd, (off_t)target, SEEK_SET);
}

bool FileInputStream_rewind(FileInputStream_T S) {
    _checkOpen(S);
    InputStream_clear(S->stream);
    return lseek(S->fd, 0, SEEK_SET) == 0;
}

void FileInputStream_close(FileInputStream_T S) {
    ASSERT(S);
    if (S->isClosed) return;
    // Marked closed before File_close, so a failed close still leaves the stream closed and a
    // later close or free returns early.
    S->isClosed = true;
    if (!File_close(S->fd)) THROW(IOException, "%s", strerror(errno));
}

void FileInputStream_free(FileInputStream_T *S) {
    ASSERT(S && *S);
    // The caller's handle is cleared first, so it is gone even when the close below throws.
    FileInputStream_T stream = *S;
    *S = nullptr;
    TRY
        FileInputStream_close(stream);
        // Runs whether or not close threw, so the InputStream and the struct are released on both
        // paths.
        FINALLY
        InputStream_free(&stream->stream);
        FREE(stream);
    END_TRY;
}
