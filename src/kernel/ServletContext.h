#ifndef SERVLETCONTEXT_INCLUDED
#define SERVLETCONTEXT_INCLUDED

#include "system/Arena.h"

/*
 * A context's deployment-descriptor state. For now it knows its context; reading the
 * context's WEB-INF/web.xml and the context attributes come with the descriptor reader.
 * A null servlet context is the assertion "C" ("C && *C" for the free).
 */

typedef struct ServletContext_S *ServletContext_T;
typedef struct Context_S *Context_T;

/* arena non-null ("arena") */
ServletContext_T ServletContext_new(Arena_T arena);
void ServletContext_free(ServletContext_T *C);
/* context non-null ("context") */
void ServletContext_setContext(ServletContext_T C, Context_T context);
Context_T ServletContext_getContext(ServletContext_T C);
/* Reads the context's deployment descriptor when the context starts; the context must be
 * set ("C->parent") */
void ServletContext_parseConf(ServletContext_T C);

#endif
