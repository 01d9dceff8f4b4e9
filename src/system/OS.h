#ifndef OS_INCLUDED
#define OS_INCLUDED

#include <sys/types.h>

#include "Container.h"
#include "event/Reactor.h"

/* Process services: environment, daemon mode, pid file, termination signals,
 * descriptor budget and change of identity. */

#define SPARE_DESCRIPTORS 128
/* Descriptors asked for when no figure is given: as many as the hard limit allows, up to
 * this (10 000 keep-alive connections need more than the usual 1024 or 4096) */
#define DEFAULT_CONCURRENCY 65536

void OS_initialize(void);
void OS_daemonize(void);
/* Routes SIGINT, SIGTERM, SIGQUIT and SIGABRT through the reactor to
 * _handleTermSignals with C as the handlers' data; ignores SIGHUP, SIGUSR1, SIGUSR2 and
 * SIGPIPE */
void OS_signal(Container_T C);
/* The reactor callback of the termination signals: shuts the container (the handler's
 * data) down; any other signal is reported and ignored */
void _handleTermSignals(SignalHandler_T handler, int signum);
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
