/*
 * Writes a file through an OutputStream whose buffer is set to 4096 bytes, opening it either for
 * appending or truncated. Failures become IOException with the system's error text. Each
 * write-side call refuses a stream marked closed, lets OutputStream do the work, then checks
 * whether that call closed the underlying stream. Compression may only begin on an empty file.
 * close finishes the stream, flushes it out and closes the descriptor, and reports the first error
 * it met.
 */
#include "io/FileOutputStream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "exceptions/Exception.h"
#include "io/File.h"
#include "io/OutputStream.h"
#include "system/Mem.h"

#define FILEOUTPUTSTREAM_BUFFER_SIZE 4096

struct FileOutputStream_S {
    int fd;
    bool isClosed;
    OutputStream_T stream;
};

static FileOutputStream_T _open(const char *path, const char *mode) {
    ASSERT(path);
    int fd = File_open(path, mode);
    if (fd < 0) THROW(IOException, "Error opening '%s' for writing: %s", path, strerror(errno));
    FileOutputStream_T S;
    NEW(S);
    S->fd = fd;
    S->stream = OutputStream_new(fd);
    OutputStream_setBufferSize(S->stream, FILEOUTPUTSTREAM_BUFFER_SIZE);
    return S;
}

/* A closed file is never written again: its descriptor number may belong to another file */
static void _checkOpen(FileOutputStream_T S) {
    ASSERT(S);
    if (S->isClosed) THROW(IOException, "%s", strerror(EBADF));
}

static void _check(FileOutputStream_T S) {
    // OutputStream marks itself closed when a write fails, so errno here still holds that
    // failure's cause.
    if (OutputStream_isClosed(S->stream)) THROW(IOException, "%s", strerror(errno));
}

FileOutputStream_T FileOutputStream_new(const char *path) {
    return _open(path, "a");
}

FileOutputStream_T FileOutputStream_create(const char *path) {
    return _open(path, "w");
}

void FileOutputStream_vprint(FileOutputStream_T S, const char *fmt, va_list ap) {
    _checkOpen(S);
    OutputStream_vprint(S->stream, fmt, ap);
    _check(S);
}

void FileOutputStream_print(FileOutputStream_T S, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    TRY
        FileOutputStream_vprint(S, fmt, ap);
        // va_end sits in FINALLY so the argument list is ended even when vprint throws.
        FINALLY
        va_end(ap);
    END_TRY;
}

void FileOutputStream_write(FileOutputStream_T S, const void *bytes, long len) {
    _checkOpen(S);
    // Tested after the open check, so a closed stream throws even for an empty write.
    if (!bytes || len <= 0) return;
    OutputStream_write(S->stream, bytes, len);
    _check(S);
}

int FileOutputStream_flush(FileOutputStream_T S) {
    _checkOpen(S);
    int n = OutputStream_flush(S->stream);
    _check(S);
    return n;
}

void FileOutputStream_setBufferSize(FileOutputStream_T S, int n) {
    ASSERT(S);
    OutputStream_setBufferSize(S->stream, n);
}

int FileOutputStream_getBufferSize(FileOutputStream_T S) {
    ASSERT(S);
    return OutputStream_getBufferSize(S->stream);
}

void FileOutputStream_setTimeout(FileOutputStream_T S, long ms) {
    ASSERT(S);
    OutputStream_setTimeout(S->stream, ms);
}

long FileOutputStream_getTimeout(FileOutputStream_T S) {
    ASSERT(S);
    return OutputStream_getTimeout(S->stream);
}

bool FileOutputStream_isClosed(FileOutputStream_T S) {
    ASSERT(S);
    return S->isClosed;
}

bool FileOutputStream_isCompressed(FileOutputStream_T S) {
    ASSERT(S);
    return OutputStream_isCompressed(S->stream);
}

long FileOutputStream_size(FileOutputStream_T S) {
    // Flushing first makes bytes still in the buffer count toward the size that fstat reports.
    FileOutputStream_flush(S);
    struct stat st;
    if (fstat(S->fd, &st) != 0) THROW(IOException, "%s", strerror(errno));
    return (long)st.st_size;
}

// size flushes and then requires zero bytes, so a file opened for appending that already holds
// data, or any earlier write, makes compression fail with IOException.
bool FileOutputStream_startCompress(FileOutputStream_T S, int level) {
    if (FileOutputStream_size(S) > 0)
        THROW(IOException, "File not empty. Compress append is not supported");
    if (!OutputStream_startCompress(S->stream, level))
        THROW(AssertException, "Failed to set the stream in compressed mode");
    return true;
}

void FileOutputStream_close(FileOutputStream_T S) {
    ASSERT(S);
    if (S->isClosed) return;
    S->isClosed = true;
    // Everything is written out before the descriptor goes, even when a step fails
    OutputStream_end(S->stream);
    while (OutputStream_flush(S->stream) > 0) continue;
    // The flush above repeats until it returns zero or less. If the stream closed on a failure,
    // that errno is kept here before File_close can overwrite it.
    int error = OutputStream_isClosed(S->stream) ? errno : 0;
    // A close error is used only when the stream had none, so the text thrown is the first
    // failure's.
    if (!File_close(S->fd) && !error) error = errno;
    if (error) THROW(IOException, "%s", strerror(error));
}

void FileOutputStream_free(FileOutputStream_T *S) {
    ASSERT(S && *S);
    // The caller's handle is cleared first, so it is gone even when close throws, and FINALLY then
    // frees the OutputStream and the struct.
    FileOutputStream_T stream = *S;
    *S = nullptr;
    TRY
        FileOutputStream_close(stream);
        FINALLY
        OutputStream_free(&stream->stream);
        FREE(stream);
    END_TRY;
}
