#ifndef FILEINPUTSTREAM_INCLUDED
#define FILEINPUTSTREAM_INCLUDED

/* Buffered reading of a file; failures raise IOException with the system's error text */

typedef struct FileInputStream_S *FileInputStream_T;

/* Opens path for reading; IOException "Error opening '%s' for reading: %s" */
FileInputStream_T FileInputStream_new(const char *path);
/* Closes the file if open, frees the stream, clears *S */
void FileInputStream_free(FileInputStream_T *S);

int FileInputStream_read(FileInputStream_T S);
char *FileInputStream_readLine(FileInputStream_T S, char *s, int size);
int FileInputStream_readBytes(FileInputStream_T S, char *b, int len);
/* ms >= 0 */
void FileInputStream_setTimeout(FileInputStream_T S, long ms);
long FileInputStream_getTimeout(FileInputStream_T S);
bool FileInputStream_isClosed(FileInputStream_T S);
/* The descriptor's current offset */
long FileInputStream_pos(FileInputStream_T S);
/* Drops the buffer and seeks: whence 'a' from the start, 'c' from the current offset, 'e'
 * back from the end (offset negative). A target at or beyond the end leaves the offset
 * at the end and returns the size. The new offset, or -1 (errno EINVAL for a bad whence) */
long FileInputStream_seek(FileInputStream_T S, long offset, char whence);
/* Drops the buffer and seeks to the start */
bool FileInputStream_rewind(FileInputStream_T S);
/* Closes the file; IOException on failure */
void FileInputStream_close(FileInputStream_T S);

#endif
