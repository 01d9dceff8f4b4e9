#ifndef WRAPPER_INCLUDED
#define WRAPPER_INCLUDED

/*
 * A servlet's record: its name, the context it serves and whether it lives in memory
 * (a built-in servlet) rather than in a module. For now it carries only what the server
 * tree needs; handlers, configuration and module data come with request dispatch.
 * A null record is the assertion "W" ("W && *W" for the free).
 */

typedef struct Wrapper_S *Wrapper_T;
typedef struct Context_S *Context_T;

/* An in-memory record without a name */
Wrapper_T Wrapper_new(void);
/* Frees the name and the record and clears *W */
void Wrapper_free(Wrapper_T *W);
void Wrapper_setName(Wrapper_T W, const char *name);
const char *Wrapper_getName(Wrapper_T W);
/* context non-null ("context") */
void Wrapper_setContext(Wrapper_T W, Context_T context);
Context_T Wrapper_getContext(Wrapper_T W);
void Wrapper_setVirtual(Wrapper_T W, bool isVirtual);
bool Wrapper_isVirtual(Wrapper_T W);

#endif
