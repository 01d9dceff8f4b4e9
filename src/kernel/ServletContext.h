#ifndef SERVLETCONTEXT_INCLUDED
#define SERVLETCONTEXT_INCLUDED

#include <stdarg.h>

#include "system/Arena.h"
#include "util/List.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * What a context's servlets share: context attributes, MIME types and welcome files
 * (falling back to the server-wide ones of conf/web.xml), the document base and real
 * paths, logging and the server's identity; and the reader of the context's deployment
 * descriptor, WEB-INF/web.xml under its document base, read once when the context
 * starts.
 *
 * Lives in the context's arena; the attributes are guarded by a mutex, everything else
 * is only read once the descriptor is read. A null servlet context is the assertion "C"
 * ("C && *C" for the free); operations that need the context fail with "C->parent"
 * when it is not set.
 */

typedef struct ServletContext_S *ServletContext_T;
typedef struct Context_S *Context_T;
typedef struct FileInputStream_S *FileInputStream_T;

/* A servlet context in arena (non-null, "arena"); failing to create its mutex is the
 * assertion "%s -- %s" */
ServletContext_T ServletContext_new(Arena_T arena);
/* Frees the attribute records, destroys the mutex and clears *C */
void ServletContext_free(ServletContext_T *C);
/* context non-null ("context"); also takes the context's loader */
void ServletContext_setContext(ServletContext_T C, Context_T context);
Context_T ServletContext_getContext(ServletContext_T C);

/* Reads WEB-INF/web.xml of the document base into the context: servlets and their
 * mappings, session time-out, MIME types, welcome files, error pages, security
 * constraints and the login configuration. A missing descriptor is only warned about;
 * every fault in it is AssertException "%s in '%s' at line %d" */
void ServletContext_parseConf(ServletContext_T C);

/* name non-null ("name"). A null value removes the attribute; otherwise the previous
 * value (null when the name is new). The value is kept, not copied or owned */
void *ServletContext_setAttribute(ServletContext_T C, const char *name, void *value);
/* The value, or null (also for a null name) */
void *ServletContext_getAttribute(ServletContext_T C, const char *name);
/* name non-null ("name"); the removed value, or null */
void *ServletContext_removeAttribute(ServletContext_T C, const char *name);

/* The MIME type of the path's extension: the descriptor's, else the server-wide one;
 * null when the path has no extension or no type is known */
const char *ServletContext_getMimeType(ServletContext_T C, const char *path);
/* The descriptor's welcome files, the last declared first; the server-wide list when
 * the descriptor declares none */
List_T ServletContext_getWelcomeFiles(ServletContext_T C);

/* path non-null ("path"): the resolved file of the document base at path, copied into
 * the arena of the request the calling thread serves (the context's arena outside a
 * request). Null for a path in "/WEB-INF" (any case), a path that would leave the
 * document base, without a document base, beyond 1023 characters or when no such file
 * exists */
const char *ServletContext_getRealPath(ServletContext_T C, const char *path);
/* As ServletContext_getRealPath, copied into arena (non-null, "arena") */
const char *ServletContext_getRealPathIn(ServletContext_T C, const char *path, Arena_T arena);
/* path non-null ("path"): a stream on the regular file at the real path, or null. The
 * caller frees it */
FileInputStream_T ServletContext_getResourceAsStream(ServletContext_T C, const char *path);

/* path non-null ("path"): whether the context keeps the file at path from clients: a
 * segment of the path starts with '.' (".env", ".git/config") and the context does not
 * allow such names (Context_setAllowDotFiles). The segment ".well-known" first in the path
 * is not hidden, the names below it are weighed as any other */
bool ServletContext_isHidden(ServletContext_T C, const char *path);

const char *ServletContext_getDocumentBase(ServletContext_T C);
const char *ServletContext_getContextPath(ServletContext_T C);

/* The text to the host's application log; nothing for a null format */
void ServletContext_log(ServletContext_T C, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void ServletContext_vlog(ServletContext_T C, const char *format, va_list ap)
    __attribute__((format(printf, 2, 0)));

/* "Xelt/2.1.1" */
const char *ServletContext_getServerInfo(void);

#ifdef __cplusplus
}
#endif

#endif
