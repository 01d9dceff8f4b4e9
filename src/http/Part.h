#ifndef PART_INCLUDED
#define PART_INCLUDED

#include <stdint.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * One part of a request body: a field or an uploaded file of a multipart/form-data body,
 * or the whole body of an XML or JSON request. A part lives in the request's arena and its
 * content points into the request's body store (no copy), so it is valid until the
 * request ends. The content is always zero-terminated at its size. A null part is an
 * AssertException ("P") in every operation.
 */

typedef struct Part_S *Part_T;
typedef struct Arena_S *Arena_T;

/* A new empty part in arena: a field with content type "text/plain" */
Part_T Part_alloc(Arena_T arena);
/* Every field back to the state Part_alloc gives (the arena stays) */
void Part_reset(Part_T P);

/* Set by the body parsers. The strings are kept as given (arena copies or store bytes) */
void Part_setName(Part_T P, const char *name);
/* Also marks the part as a file */
void Part_setFileName(Part_T P, const char *fileName);
void Part_setContentType(Part_T P, const char *contentType);
/* content must be zero-terminated at size */
void Part_setContent(Part_T P, const char *content, int64_t size);

const char *Part_getName(Part_T P);
const char *Part_getContentType(Part_T P);
int64_t Part_getSize(Part_T P);
bool Part_isaFile(Part_T P);
/* The file name of a file part, null for a field */
const char *Part_getFileName(Part_T P);
/* The content (zero-terminated at *size) and its size in *size (non-null) */
const void *Part_getContent(Part_T P, int64_t *size);
/* The content as a zero-terminated string ("" when empty) */
const char *Part_getContentAsString(Part_T P);
/* Writes the content to the file named by the format: an absolute name as given, any
 * other name reduced to its last component under <home>/logs. IOException when the file
 * cannot be opened or written */
void Part_write(Part_T P, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif
