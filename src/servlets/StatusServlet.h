#ifndef STATUSSERVLET_INCLUDED
#define STATUSSERVLET_INCLUDED

typedef struct Wrapper_S *Wrapper_T;

/*
 * The built-in status servlet: how the server is doing, as an HTML page for a person or,
 * with ?format=prometheus, in the Prometheus text exposition format for a scraper. It is
 * off unless a web.xml maps the servlet name "StatusServlet", e.g.
 *
 *   <servlet-mapping><servlet-name>StatusServlet</servlet-name>
 *     <url-pattern>/admin/status</url-pattern></servlet-mapping>
 *
 * and protected like any resource by a security constraint.
 */

/* The name a web.xml maps */
#define STATUS_SERVLET "StatusServlet"

/* Makes the in-memory servlet record S the status servlet ("S", "Wrapper_isVirtual(S)") */
void CreateStatusServlet(Wrapper_T S);

#endif
