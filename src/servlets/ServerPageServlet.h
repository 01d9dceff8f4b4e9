#ifndef SERVERPAGESERVLET_INCLUDED
#define SERVERPAGESERVLET_INCLUDED

typedef struct Wrapper_S *Wrapper_T;

/* Makes the in-memory servlet record S the built-in servlet for server pages: S non-null
 * ("S") and in memory ("Wrapper_isVirtual(S)"). Its request handlers come with the
 * servlet itself. */
void CreateServerPageServlet(Wrapper_T S);

#endif
