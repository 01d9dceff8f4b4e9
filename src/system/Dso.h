#ifndef DSO_INCLUDED
#define DSO_INCLUDED

/*
 * Servlet modules: shared objects opened with immediate binding of every symbol. A
 * module exports, as plain C symbols, any of "init", "destroy", "doGet", "doPost",
 * "doHead", "doPut", "doDelete", "doTrace" and "doOptions"; each one found becomes the
 * servlet record's handler, each one missing leaves it unset. Failures are reported
 * with the dynamic loader's error text.
 */

typedef struct Wrapper_S *Wrapper_T;

/* A module servlet record named name for the module file at path, opened; null when
 * path is not a regular file or the module cannot be opened ("Loader: Error loading
 * servlet '%s' -- %s\n") */
Wrapper_T Dso_load(const char *path, const char *name);
/* Closes the servlet's module and clears its handle and handlers; a failure is reported
 * ("Loader: Error unloading Servlet '%s' -- %s\n") and answers false */
bool Dso_unLoad(Wrapper_T servlet);
/* servlet non-null ("servlet"): closes its module and opens its file again, clearing
 * the init and destroy marks; the servlet, or null when the module could not be closed
 * or opened again (reported as by Dso_unLoad and Dso_load). On failure the record is
 * left without a module; the caller drops it */
Wrapper_T Dso_reLoad(Wrapper_T servlet);

#endif
