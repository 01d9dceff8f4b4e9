#ifndef SERVERPAGE_INCLUDED
#define SERVERPAGE_INCLUDED

#include <stdarg.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A server page: a template file under a context's document base rendered into a
 * response against a data set that holds the request's data and whatever a servlet
 * adds. The page lives in the response's arena and is freed with the response.
 *
 * Reserved names read after rendering: "Response.redirect" (redirects, and when set
 * before rendering the template is not rendered), "Session.invalidate" (ends the
 * request's session), "Error.status_code" and "Error.message" (answers that status,
 * except on an error page). "Config.VarEscapeMode" (html, js, url or none) escapes
 * every var output of the template.
 *
 * A null page is the assertion "P".
 */

typedef struct ServerPage_S *ServerPage_T;
typedef struct Arena_S *Arena_T;
typedef struct HttpResponse_S *HttpResponse_T;

/* A page for the template at path (a real path) rendering into response (non-null,
 * "res"), in arena (non-null, "arena"); null, reported, when the template cannot be read
 * or the data set cannot be filled. Starts gzip compression at level 6 when the client
 * accepts it */
ServerPage_T ServerPage_new(Arena_T arena, const char *path, HttpResponse_T response);
/* Destroys the data set; "P && *P" */
void ServerPage_free(ServerPage_T *P);
/* Marks an error page: its Error.status_code is not acted on */
void ServerPage_setErrorPage(ServerPage_T P);
bool ServerPage_isErrorPage(ServerPage_T P);
const char *ServerPage_getPath(ServerPage_T P);

/* Sets a text value (an empty value is stored as no value); false for a null or empty
 * name, or a name the data set refuses (reported) */
bool ServerPage_add(ServerPage_T P, const char *name, const char *value);
/* Formats "name=value" and sets it; false for a null or empty format */
bool ServerPage_vadd(ServerPage_T P, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
bool ServerPage_addInt(ServerPage_T P, const char *name, long long number);
/* The value of name, or def (also for a null or empty name) */
const char *ServerPage_get(ServerPage_T P, const char *name, const char *def);
long long ServerPage_getInt(ServerPage_T P, const char *name, long long def);

/* Reads data-set text ("name = value" lines); false for a null or empty text or a parse
 * error (reported) */
bool ServerPage_loadFromString(ServerPage_T P, const char *text);
/* Reads a data-set file; a relative path is found under the document base */
bool ServerPage_loadFromFile(ServerPage_T P, const char *path);

/* Renders the page into the response and acts on the reserved names; true when
 * rendering succeeded or was skipped for a redirect. A template that does not parse
 * answers 500 "ServerPage error:" with the parser's message (files named by their path in
 * the context). A rendering that fails (a bound reached) answers 500 before the answer is
 * committed and ends it cut short (HttpResponse_abort) after; both are logged. An error
 * page keeps its status */
bool ServerPage_write(ServerPage_T P);

#ifdef __cplusplus
}
#endif

#endif
