#ifndef LOADER_INCLUDED
#define LOADER_INCLUDED

#include "system/Arena.h"

/*
 * A context's servlets by name: the in-memory servlets (the built-in ones and those
 * created with Context_createServlet) and the module servlets, shared objects named
 * <name>.clazz in the directory WEB-INF/classes of the context's document base. The
 * loader opens every module there at start, runs every servlet's init handler, and at
 * stop runs every destroy handler and closes the modules. In a reloadable context a
 * module whose file changed is closed and opened again when it is next looked up.
 *
 * The loader's mutex serialises loads, reloads and unloads; lookups that need no reload
 * only read the servlet table. A record dropped from the table stays allocated until
 * the loader is freed, since worker threads may still hold it. A null loader is the
 * assertion "L" ("L && *L" for the free).
 */

typedef struct Loader_S *Loader_T;
typedef struct Context_S *Context_T;
typedef struct Wrapper_S *Wrapper_T;

/* A loader kept in arena (non-null, "arena") */
Loader_T Loader_new(Arena_T arena);
/* Closes any module still open, frees every servlet record and clears *L */
void Loader_free(Loader_T *L);
/* context non-null ("context") */
void Loader_setContext(Loader_T L, Context_T context);
Context_T Loader_getContext(Loader_T L);
/* Opens every module of the context's document base and runs every servlet's init
 * handler; a servlet whose init throws is reported and unloaded. The context must be
 * set ("L->context") */
void Loader_start(Loader_T L);
/* Runs every servlet's destroy handler, closes the modules and empties the loader */
void Loader_stop(Loader_T L);
/* Opens every regular file <name>.clazz of WEB-INF/classes below the document base
 * (set, "docBase") not yet known as a servlet */
void Loader_loadAll(Loader_T L);
/* The servlet called name, reloaded first when it must be; an unknown name is looked
 * for as a module file, opened, registered and mapped at "/<name>". Null when there is
 * none (also for a null name) */
Wrapper_T Loader_load(Loader_T L, const char *name);
/* The known servlet called name, reloaded first when it must be, or null (also for a
 * null name); never opens a new module */
Wrapper_T Loader_lookup(Loader_T L, const char *name);
/* Suspends the servlet and drops it (calls waiting for it find it gone), runs its destroy
 * handler once every call in progress has returned, and closes its module; false for a
 * null or unknown name. An init or destroy handler may call back into the loader */
bool Loader_unLoad(Loader_T L, const char *name);
/* An in-memory servlet record named name (non-null, "name"), registered in place of
 * any servlet of that name, which is unloaded first */
Wrapper_T Loader_createServlet(Loader_T L, const char *name);

#endif
