#ifndef HOST_INCLUDED
#define HOST_INCLUDED

/*
 * A virtual host: its name, address and aliases (stored in lower case), its application
 * base, its web applications by context path and the default one, its application and
 * access logs, its server certificate and the TLS server context built from it at start,
 * and its outbound TLS client settings. The host owns its contexts, both loggers and its
 * client settings; its texts live in its arena. A null host is the assertion "H"
 * ("H && *H" for the free), except for the two logger getters.
 */

typedef struct Host_S *Host_T;
typedef struct Context_S *Context_T;
typedef struct Logger_S *Logger_T;
typedef struct SSL_S *SSL_T;
typedef struct SSLClientConfig_S *SSLClientConfig_T;
typedef struct List_S *List_T;
typedef struct Table_S *Table_T;

/* An empty host */
Host_T Host_new(void);
/* Frees every context, the application and access loggers, the arena, the TLS server
 * context if still there and the client settings, and clears *H */
void Host_free(Host_T *H);

/* Lower-case copy */
void Host_setName(Host_T H, const char *name);
const char *Host_getName(Host_T H);
/* Lower-case copy */
void Host_setAddress(Host_T H, const char *address);
const char *Host_getAddress(Host_T H);
/* appBase non-null ("appBase") and an existing directory ("Host appbase '%s' is not a
 * directory") */
void Host_setAppBase(Host_T H, const char *appBase);
const char *Host_getAppBase(Host_T H);
/* alias non-null ("alias"), appended in lower case */
void Host_addAlias(Host_T H, const char *alias);
/* The aliases in the order added */
List_T Host_getAliases(Host_T H);
/* Paths of the PEM server certificate and of its private key, non-null ("certificate",
 * "certificateKey"); without a key file the key is read from the certificate file */
void Host_setCertificate(Host_T H, const char *certificate);
const char *Host_getCertificate(Host_T H);
void Host_setCertificateKey(Host_T H, const char *certificateKey);
const char *Host_getCertificateKey(Host_T H);
/* The TLS server context while the host runs with a certificate, else null */
SSL_T Host_getSSL(Host_T H);

/* Takes ownership of the application log, freeing one set before, and makes it
 * unbuffered */
void Host_setLogger(Host_T H, Logger_T logger);
/* Takes ownership of the access log, freeing one set before, and turns its timestamp
 * prefix off (each access line carries its own time) */
void Host_setAccessLogger(Host_T H, Logger_T logger);
/* The loggers, or null; null also for a null host */
Logger_T Host_getLogger(Host_T H);
Logger_T Host_getAccessLogger(Host_T H);

/* Takes ownership of config, freeing one set before */
void Host_setSSLClientConfig(Host_T H, SSLClientConfig_T config);
/* The outbound TLS settings; a default configuration is made on first use, once even
 * when several threads ask at the same time */
SSLClientConfig_T Host_getSSLClientConfig(Host_T H);

/* context non-null ("context"): stored under its context path (a different context under
 * that path is freed and replaced) and given this host as parent; the host owns it */
void Host_addContext(Host_T H, Context_T context);
/* Makes context (non-null, "context") the default context, then adds it */
void Host_setDefaultContext(Host_T H, Context_T context);
/* The context stored under exactly path (non-null, "path"), or null */
Context_T Host_getContext(Host_T H, const char *path);
Context_T Host_getDefaultContext(Host_T H);
/* The contexts by path; the host owns them */
Table_T Host_getContexts(Host_T H);
/* The context with the longest context path that is uri itself or a whole-segment prefix
 * of it (at most its first 1024 characters are looked at), else the default context
 * (null when the host has none). The root context is reached only as the default */
Context_T Host_map(Host_T H, const char *uri);

/* Builds the TLS server context when the host has a certificate, debug line "Host '%s'
 * started\n", then starts every context */
void Host_start(Host_T H);
/* Stops every context, frees the TLS server context, debug line "Host '%s' stopped\n" */
void Host_stop(Host_T H);

#endif
