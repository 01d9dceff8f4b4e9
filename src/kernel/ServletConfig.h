#ifndef SERVLETCONFIG_INCLUDED
#define SERVLETCONFIG_INCLUDED

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A servlet's configuration: its name, its init parameters (names compared without
 * regard to case, the latest value of a repeated name wins) and its context's servlet
 * context. Names and values are heap copies owned by the configuration. A servlet
 * module's init handler receives it. A null configuration is the assertion "C"
 * ("C && *C" for the free).
 */

typedef struct ServletConfig_S *ServletConfig_T;
typedef struct ServletContext_S *ServletContext_T;

ServletConfig_T ServletConfig_new(void);
/* Frees every name and value, the parameter names array, the servlet name and the
 * configuration, and clears *C */
void ServletConfig_free(ServletConfig_T *C);
/* servletContext non-null ("servletContext") */
void ServletConfig_setServletContext(ServletConfig_T C, ServletContext_T servletContext);
ServletContext_T ServletConfig_getServletContext(ServletConfig_T C);
/* Keeps a copy of name (null clears it) */
void ServletConfig_setServletName(ServletConfig_T C, const char *name);
const char *ServletConfig_getServletName(ServletConfig_T C);
/* name non-null ("name"); value may be null */
void ServletConfig_setInitParameter(ServletConfig_T C, const char *name, const char *value);
/* The latest value of name, or null */
const char *ServletConfig_getInitParameter(ServletConfig_T C, const char *name);
/* The parameter names, most recently added first, null-terminated. Built on the first
 * call and returned unchanged by every later call */
const char **ServletConfig_getInitParameterNames(ServletConfig_T C);

#ifdef __cplusplus
}
#endif

#endif
