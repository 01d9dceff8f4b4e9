#ifndef OS_INCLUDED
#define OS_INCLUDED

#include <sys/types.h>

#include "Container.h"

/* Process services: environment, daemon mode, pid file, termination signals,
 * descriptor budget and change of identity. */

#define SPARE_DESCRIPTORS 128
#define DEFAULT_CONCURRENCY 4096

void OS_initialize(void);
void OS_daemonize(void);
void OS_signal(Container_T C);
pid_t OS_isRunning(Container_T C);
void OS_createPidFile(Container_T C);
void OS_finalize(Container_T C);
int OS_concurrency(int request);
int OS_descriptors(int n);

const char *System_getLastError(void);
const char *System_getError(int code);
void System_pause(void);
void System_exit(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));
bool System_changeIdentity(const char *user, const char *group);

#endif
