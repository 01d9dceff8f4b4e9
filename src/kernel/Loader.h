#ifndef LOADER_INCLUDED
#define LOADER_INCLUDED

#include "system/Arena.h"

/*
 * A context's servlet registry: servlet records by name. For now it holds the in-memory
 * servlets the context creates; loading servlet modules from the context's classes
 * directory, init and destroy handlers and reloads come with the module loader.
 * The registry is guarded by the loader's lock. A null loader is the assertion "L"
 * ("L && *L" for the free).
 */

typedef struct Loader_S *Loader_T;
typedef struct Context_S *Context_T;
typedef struct Wrapper_S *Wrapper_T;

/* arena non-null ("arena"): where the loader keeps what lives as long as its context */
Loader_T Loader_new(Arena_T arena);
/* Frees every servlet record and the loader, and clears *L */
void Loader_free(Loader_T *L);
/* context non-null ("context") */
void Loader_setContext(Loader_T L, Context_T context);
Context_T Loader_getContext(Loader_T L);
/* An in-memory servlet record named name (non-null, "name"), registered in place of any
 * servlet of that name, which is freed */
Wrapper_T Loader_createServlet(Loader_T L, const char *name);
/* The servlet record registered under name, or null (also for a null name) */
Wrapper_T Loader_lookup(Loader_T L, const char *name);
/* Called when the context starts and stops */
void Loader_start(Loader_T L);
void Loader_stop(Loader_T L);

#endif
