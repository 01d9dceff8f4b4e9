#ifndef FILEOUTPUTSTREAM_INCLUDED
#define FILEOUTPUTSTREAM_INCLUDED

#include <cstdarg>

/* Buffered writing to a file (buffer size 4096), optionally gzip-compressed; failures
 * raise IOException with the system's error text */

typedef struct FileOutputStream_S *FileOutputStream_T;

/* Opens path for appending, creating it; IOException "Error opening '%s' for writing: %s" */
FileOutputStream_T FileOutputStream_new(const char *path);
/* Opens path truncated, creating it */
FileOutputStream_T FileOutputStream_create(const char *path);
/* Closes the file if open, frees the stream, clears *S */
void FileOutputStream_free(FileOutputStream_T *S);

void FileOutputStream_print(FileOutputStream_T S, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
void FileOutputStream_vprint(FileOutputStream_T S, const char *fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));
/* Ignored for null bytes or len <= 0 */
void FileOutputStream_write(FileOutputStream_T S, const void *bytes, long len);
int FileOutputStream_flush(FileOutputStream_T S);
void FileOutputStream_setBufferSize(FileOutputStream_T S, int n);
int FileOutputStream_getBufferSize(FileOutputStream_T S);
/* ms >= 0 */
void FileOutputStream_setTimeout(FileOutputStream_T S, long ms);
long FileOutputStream_getTimeout(FileOutputStream_T S);
bool FileOutputStream_isClosed(FileOutputStream_T S);
bool FileOutputStream_isCompressed(FileOutputStream_T S);
/* Flushes, requires an empty file, then compresses what follows with gzip at level */
bool FileOutputStream_startCompress(FileOutputStream_T S, int level);
/* Flushes and returns the file's size */
long FileOutputStream_size(FileOutputStream_T S);
/* Finishes compression, flushes everything and closes the file; IOException on failure */
void FileOutputStream_close(FileOutputStream_T S);

#endif
