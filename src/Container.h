#ifndef CONTAINER_INCLUDED
#define CONTAINER_INCLUDED

#include <stdarg.h>
#include <sys/types.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The top-level object: home, pid file, control file and work directory, and the life
 * of the server (bootstrap, start, stop, shutdown, running check). Beside it, the
 * program-wide settings every module reads. */

typedef struct Container_S *Container_T;
typedef struct Build_S *Build_T;
typedef struct Realm_S *Realm_T;
typedef struct ConnectionPool_S *ConnectionPool_T;

#define SEPARATOR "/"
#define SEPARATOR_CHAR '/'
#define PATH_SEPARATOR ":"
#define PATH_SEPARATOR_CHAR ':'

/* Size of every path buffer: 1024 characters and the terminating null byte */
#define PATH_SIZE 1025

extern const char *Container_Name;
extern const char *Container_Version;
extern int Container_Debug;
extern bool Container_Standalone;
extern int Container_Concurrency;
extern void (*Container_AbortHandler)(const char *format, ...);
extern const char *Container_Home;
extern const char *Container_WorkDir;
extern Build_T Container_Build;
extern Realm_T Container_Realm;
extern ConnectionPool_T Connection_Pool;

Container_T Container_new(void);
void Container_free(Container_T *C);
void Container_setIsDaemon(Container_T C, bool isDaemon);
bool Container_isDaemon(Container_T C);
void Container_setPidFile(Container_T C, const char *pidFile);
const char *Container_getPidFile(Container_T C);
void Container_setHome(Container_T C, const char *home);
const char *Container_getHome(Container_T C);
void Container_setControlFile(Container_T C, const char *controlFile);
const char *Container_getControlFile(Container_T C);
void Container_setWorkDir(Container_T C, const char *workDir);
const char *Container_getWorkDir(Container_T C);
Build_T Container_bootstrap(Container_T C);
Build_T Container_getBuild(Container_T C);
void Container_start(Container_T C);
void Container_stop(Container_T C);
pid_t Container_isRunning(Container_T C);
void Container_shutdown(Container_T C);

#ifdef __cplusplus
}
#endif

#endif
