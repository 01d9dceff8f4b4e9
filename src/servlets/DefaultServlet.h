#ifndef DEFAULTSERVLET_INCLUDED
#define DEFAULTSERVLET_INCLUDED

typedef struct Wrapper_S *Wrapper_T;

/* Makes the in-memory servlet record D the built-in servlet for static files: D non-null
 * ("D") and in memory ("Wrapper_isVirtual(D)"). Its request handlers come with the
 * servlet itself. */
void CreateDefaultServlet(Wrapper_T D);

#endif
