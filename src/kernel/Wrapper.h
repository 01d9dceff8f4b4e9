#ifndef WRAPPER_INCLUDED
#define WRAPPER_INCLUDED

#include <ctime>

/*
 * A servlet's record: its name, the context it serves, its configuration, whether it
 * lives in memory (a built-in servlet) or in a module (then with the module's handle,
 * file path and modification time), and its handlers: init, destroy and one per request
 * method. A record starts in memory, with a new configuration.
 *
 * Handler calls may run on many threads at once. A module servlet can be suspended
 * (while its module is closed and opened again): a call waits until the servlet is
 * resumed, and suspending waits until the calls other threads have in progress are
 * done, so a module is never closed under a running handler.
 * A null record is the assertion "W" ("W && *W" for the free).
 */

typedef struct Wrapper_S *Wrapper_T;
typedef struct Context_S *Context_T;
typedef struct ServletConfig_S *ServletConfig_T;
typedef struct HttpRequest_S *HttpRequest_T;
typedef struct HttpResponse_S *HttpResponse_T;

typedef void (*Wrapper_Init)(ServletConfig_T config);
typedef void (*Wrapper_Destroy)(void);
typedef void (*Wrapper_Handler)(HttpRequest_T request, HttpResponse_T response);

/* An in-memory record without a name, with a new configuration */
Wrapper_T Wrapper_new(void);
/* Frees the configuration, the file path, the name and the record and clears *W; the
 * module, if any, is not closed */
void Wrapper_free(Wrapper_T *W);

/* Also names the configuration */
void Wrapper_setName(Wrapper_T W, const char *name);
const char *Wrapper_getName(Wrapper_T W);
void Wrapper_setHandle(Wrapper_T W, void *handle);
void *Wrapper_getHandle(Wrapper_T W);
/* context non-null ("context"); also gives the configuration the context's servlet
 * context */
void Wrapper_setContext(Wrapper_T W, Context_T context);
Context_T Wrapper_getContext(Wrapper_T W);
ServletConfig_T Wrapper_getServletConfig(Wrapper_T W);
void Wrapper_setVirtual(Wrapper_T W, bool isVirtual);
bool Wrapper_isVirtual(Wrapper_T W);
void Wrapper_setFilePath(Wrapper_T W, const char *path);
const char *Wrapper_getFilePath(Wrapper_T W);
void Wrapper_setLastModified(Wrapper_T W, time_t lastModified);
time_t Wrapper_getLastModified(Wrapper_T W);
/* Init parameters of the configuration */
void Wrapper_addParameter(Wrapper_T W, const char *name, const char *value);
const char *Wrapper_getParameter(Wrapper_T W, const char *name);

/* Handlers; null leaves the handler unset */
void Wrapper_setInit(Wrapper_T W, Wrapper_Init init);
void Wrapper_setDestroy(Wrapper_T W, Wrapper_Destroy destroy);
void Wrapper_setDoGet(Wrapper_T W, Wrapper_Handler handler);
void Wrapper_setDoPost(Wrapper_T W, Wrapper_Handler handler);
void Wrapper_setDoHead(Wrapper_T W, Wrapper_Handler handler);
void Wrapper_setDoPut(Wrapper_T W, Wrapper_Handler handler);
void Wrapper_setDoDelete(Wrapper_T W, Wrapper_Handler handler);
void Wrapper_setDoTrace(Wrapper_T W, Wrapper_Handler handler);
void Wrapper_setDoOptions(Wrapper_T W, Wrapper_Handler handler);
/* Clears the init and destroy marks, so a newly opened module's handlers run once */
void Wrapper_resetMarks(Wrapper_T W);

/* When an init handler is set and has not run: marks it run and calls it with the
 * configuration */
void Wrapper_doInit(Wrapper_T W);
/* When a destroy handler is set and has not run: marks it run and calls it */
void Wrapper_doDestroy(Wrapper_T W);

/* Call the handler of the method with request and response. Without one, the response
 * gets the header Connection "close" and the answer 405 "Method: %s not allowed for this
 * URL" */
/* The methods the servlet answers, as the value of an "Allow" header (HEAD comes with GET);
 * a per-thread text, valid until the next call on the thread */
const char *Wrapper_allow(Wrapper_T W);
void Wrapper_doGet(Wrapper_T W, HttpRequest_T request, HttpResponse_T response);
void Wrapper_doPost(Wrapper_T W, HttpRequest_T request, HttpResponse_T response);
void Wrapper_doHead(Wrapper_T W, HttpRequest_T request, HttpResponse_T response);
void Wrapper_doPut(Wrapper_T W, HttpRequest_T request, HttpResponse_T response);
void Wrapper_doDelete(Wrapper_T W, HttpRequest_T request, HttpResponse_T response);
void Wrapper_doTrace(Wrapper_T W, HttpRequest_T request, HttpResponse_T response);
void Wrapper_doOptions(Wrapper_T W, HttpRequest_T request, HttpResponse_T response);

/* Stops new handler calls and waits until the calls of other threads are done. One
 * suspension at a time: a second waits for the first to be resumed */
void Wrapper_suspend(Wrapper_T W);
/* Lets waiting and new calls in again */
void Wrapper_resume(Wrapper_T W);
/* True when the calling thread is inside a handler of any servlet (init and destroy
 * included) */
bool Wrapper_inHandler(void);

/* Prints the record to standard output, for debugging */
void Wrapper_list(Wrapper_T W);

#endif
