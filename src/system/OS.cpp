/*
 * Process-level services for the server: resetting the environment, becoming a daemon, the pid
 * file, descriptor limits, error text, changing user and group, and signal handling. The pid file
 * links several calls: OS_createPidFile writes it, OS_isRunning reads it back to find a live
 * process, and OS_finalize sends that process SIGTERM. OS_signal routes termination signals
 * through the reactor to _shutdown. _shutdown installs direct handlers, so a second signal removes
 * the pid file and ends the process at once. Failures to daemonize, use the pid file or fix the
 * descriptor limit throw AssertException with the system's error text.
 */
#include "system/OS.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <initializer_list>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "exceptions/Exception.h"
#include "io/File.h"
#include "kernel/Error.h"
#include "util/Str.h"

void OS_initialize(void) {
    // The environment is emptied and PATH set to the system directories, so child processes
    // inherit no outside variables.
    if (clearenv() != 0 || setenv("PATH", "/bin:/usr/bin:/sbin:/usr/sbin", 1) != 0)
        THROW(AssertException, "Cannot set the PATH variable -- %s", System_getLastError());
}

void OS_daemonize(void) {
    umask(0);
    // The first fork returns control to the shell and lets the child start a new session without a
    // terminal. The second child is not a session leader, so it cannot take a controlling terminal
    // again. Parents leave with _exit, running no atexit handlers.
    pid_t pid = fork();
    if (pid < 0)
        THROW(AssertException, "Cannot fork a new Container process -- %s", System_getLastError());
    if (pid > 0) _exit(0);
    setsid();
    signal(SIGHUP, SIG_IGN);
    pid = fork();
    if (pid < 0)
        THROW(AssertException, "Cannot fork a new Container process -- %s", System_getLastError());
    if (pid > 0) _exit(0);
    // Working from the root directory keeps the daemon from holding any other directory busy.
    if (chdir("/") != 0) THROW(AssertException, "Cannot chdir to -- %s", System_getLastError());
    close(0);
    close(1);
    close(2);
    // open returns the lowest free descriptor, so after closing 0, 1 and 2 the opens must give
    // exactly 0, 1 and 2; any other result throws.
    for (int fd = 0; fd < 3; fd++)
        if (open("/dev/null", O_RDWR) != fd)
            THROW(AssertException, "Cannot open /dev/null -- %s", System_getLastError());
}

static const char *_pidFile(Container_T C) {
    ASSERT(C);
    const char *pidfile = Container_getPidFile(C);
    ASSERT(pidfile && *pidfile);
    return pidfile;
}

pid_t OS_isRunning(Container_T C) {
    const char *pidfile = _pidFile(C);
    pid_t pid = -1;
    if (File_isFile(pidfile)) {
        FILE *f = fopen(pidfile, "re");
        if (!f)
            THROW(AssertException, "Error opening the pidfile '%s' -- %s", pidfile,
                  System_getLastError());
        int value;
        int n = fscanf(f, "%d", &value);
        // errno is saved before fclose can change it. n == EOF with errno set is a read error; any
        // other mismatch means the content is not a number.
        int err = errno;
        fclose(f);
        if (n != 1)
            THROW(AssertException, "Failed to read pid from '%s' -- %s", pidfile,
                  n == EOF && err ? System_getError(err) : "invalid pid file content");
        if (value == -1)
            THROW(AssertException, "Pidfile '%s' does not contain a valid pid number", pidfile);
        pid = value;
    }
    if (pid <= 0) return 0; // no pid file, or a pid naming no single process
    errno = 0;
    // getpgid succeeds for any existing process. EPERM also shows that the process exists under
    // another user; any other failure means not running.
    if (getpgid(pid) > 0 || errno == EPERM) return pid;
    return 0;
}

/* Written under a temporary name and renamed into place, so that a reader sees either no pid
 * file or the whole pid, never an empty file */
void OS_createPidFile(Container_T C) {
    ASSERT(C);
    const char *pidfile = Container_getPidFile(C);
    if (!pidfile || !*pidfile)
        THROW(AssertException, "Error creating the pidfile 'null' -- %s", System_getError(EINVAL));
    char temporary[PATH_SIZE + 32];
    // The pid suffix keeps two processes from writing the same temporary file.
    snprintf(temporary, sizeof temporary, "%s.%d", pidfile, (int)getpid());
    FILE *f = fopen(temporary, "we");
    if (!f)
        THROW(AssertException, "Error creating the pidfile '%s' -- %s", pidfile,
              System_getLastError());
    bool ok = fprintf(f, "%d\n", (int)getpid()) > 0;
    // fprintf's errno is kept because fclose may change it; when that errno is 0, the one fclose
    // left is used.
    int err = errno;
    if (fclose(f) != 0 || !ok) {
        err = err ? err : errno;
        unlink(temporary);
        THROW(AssertException, "Error creating the pidfile '%s' -- %s", pidfile,
              System_getError(err));
    }
    // rename replaces any old pid file in one step. On failure the temporary is removed, so no
    // stray file remains.
    if (rename(temporary, pidfile) != 0) {
        err = errno;
        unlink(temporary);
        THROW(AssertException, "Error creating the pidfile '%s' -- %s", pidfile,
              System_getError(err));
    }
}

void OS_finalize(Container_T C) {
    pid_t pid = OS_isRunning(C);
    if (!pid) {
        Error_warn("%s is not running\n", Container_Name);
        return;
    }
    // SIGTERM lets the running server shut down through its own handler rather than being killed
    // outright.
    if (kill(pid, SIGTERM) != 0)
        THROW(AssertException, "Cannot stop the %s process (%d) -- %s", Container_Name, (int)pid,
              System_getLastError());
    Error_error("%s server process with pid [%d] killed\n", Container_Name, (int)pid);
}

int OS_concurrency(int request) {
    // The default takes what the hard limit allows without a warning
    bool quiet = request <= 0;
    if (request <= 0)
        request = DEFAULT_CONCURRENCY;
    else
        ASSERT(request > SPARE_DESCRIPTORS);
    long nfiles;
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        nfiles = getdtablesize();
    } else {
        rlim_t old = rl.rlim_cur;
        // The soft limit becomes the request when the hard limit allows it, even if that lowers
        // it; otherwise it rises to the hard limit. E.g. hard 4096 and request 1024 give 1024.
        // Hard 512 with soft 256 gives 512, with a warning unless quiet.
        if (rl.rlim_max == RLIM_INFINITY || rl.rlim_max > (rlim_t)request)
            rl.rlim_cur = request;
        else if (rl.rlim_cur < rl.rlim_max)
            rl.rlim_cur = rl.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
            Error_error("Error: Failed to set resource limits\n");
            // On failure the old soft limit stays in force and is what the caller gets.
            nfiles = (long)old;
        } else {
            nfiles = (long)rl.rlim_cur;
            if (nfiles < request && !quiet)
                Error_error("Warning: Failed to set the requested file descriptor limit\n");
        }
    }
    if ((nfiles - SPARE_DESCRIPTORS) <= 0)
        THROW(AssertException, "(nfiles - SPARE_DESCRIPTORS) > 0");
    return (int)nfiles;
}

int OS_descriptors(int n) {
    long fileDescriptors = sysconf(_SC_OPEN_MAX);
    if (fileDescriptors < 2) fileDescriptors = getdtablesize();
    if (fileDescriptors <= 2) THROW(AssertException, "fileDescriptors > 2");
    // E.g. with a limit of 1024, n 100 gives 100, while n 0 or 2000 gives 1024.
    return (n > 0 && n < fileDescriptors) ? n : (int)fileDescriptors;
}

const char *System_getLastError(void) {
    return strerror(errno);
}

const char *System_getError(int code) {
    return strerror(code);
}

void System_pause(void) {
    sigset_t empty;
    sigemptyset(&empty);
    // Sleeps with no signal blocked until a signal with a handler arrives.
    sigsuspend(&empty);
}

void System_exit(int status, const char *format, ...) {
    if (format) {
        va_list ap;
        va_start(ap, format);
        vfprintf(stderr, format, ap);
        va_end(ap);
        fflush(stderr);
    }
    // exit, unlike _exit in OS_daemonize, runs atexit handlers and flushes stdio.
    exit(status);
}

bool System_changeIdentity(const char *user, const char *group) {
    // Only root can change identity. A null name, or a process not running as root, gives false
    // before any lookup.
    if (getuid() != 0 || !user || !group) return false;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    long gsize = sysconf(_SC_GETGR_R_SIZE_MAX);
    if (gsize > size) size = gsize;
    // One buffer serves both lookups, sized by the larger system hint, or 256 bytes when there is
    // none.
    if (size <= 0) size = 256;
    std::vector<char> buffer((size_t)size);
    struct group grp, *gr = nullptr;
    int rv;
    // ERANGE means the entry did not fit, so the buffer doubles and the lookup runs again.
    while ((rv = getgrnam_r(group, &grp, buffer.data(), buffer.size(), &gr)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (rv != 0) {
        Error_error("Error looking up user id or group id -- %s\n", System_getError(rv));
        return false;
    }
    // An unknown group (or user, below) gives false with nothing logged.
    if (!gr) return false;
    // The gid is copied before the passwd lookup reuses the buffer that gr points into.
    gid_t gid = gr->gr_gid;
    struct passwd pwd, *pw = nullptr;
    while ((rv = getpwnam_r(user, &pwd, buffer.data(), buffer.size(), &pw)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (rv != 0) {
        Error_error("Error looking up user id or group id -- %s\n", System_getError(rv));
        return false;
    }
    if (!pw) return false;
    // Drop root's supplementary groups too, else they would outlive the change
    if (setgroups(1, &gid) != 0 || setgid(gid) != 0) return false;
    return setuid(pw->pw_uid) == 0;
}

// The termination signals, in the order their handlers are registered
static const int term_signals[] = {SIGINT, SIGTERM, SIGQUIT, SIGABRT, -1};

// The pid file a second termination signal removes before the process ends at once
static char stopPidFile[PATH_SIZE];

static void _stopAtOnce(int) {
    // Only unlink and _exit run here, both async-signal-safe. The name comes from the static copy
    // made in _shutdown.
    if (*stopPidFile) unlink(stopPidFile);
    _exit(1);
}

/* A graceful shutdown may wait for requests in progress; meanwhile the reactor delivers no
 * signal, so a second termination signal is taken directly and ends the process at once */
static void _shutdown(Container_T C) {
    const char *pidFile = Container_getPidFile(C);
    // The pid file name is copied before the direct handlers are installed, so it is ready for any
    // second signal.
    Str_copy(stopPidFile, pidFile ? pidFile : "", PATH_SIZE - 1);
    struct sigaction now = {};
    now.sa_handler = _stopAtOnce;
    sigemptyset(&now.sa_mask);
    // SIGABRT is left out, so only interrupt, terminate and quit end the process at once during
    // shutdown.
    for (int signum : {SIGINT, SIGTERM, SIGQUIT}) sigaction(signum, &now, nullptr);
    Container_shutdown(C);
}

void _handleTermSignals(SignalHandler_T handler, int signum) {
    ASSERT(handler);
    Container_T C = (Container_T)SignalHandler_getData(handler);
    ASSERT(C);
    switch (signum) {
    case SIGINT:
        Error_debug("Received SIGINT -- initiating shutdown\n");
        _shutdown(C);
        break;
    case SIGQUIT:
        Error_debug("Received SIGQUIT -- initiating shutdown\n");
        _shutdown(C);
        break;
    case SIGABRT:
        // In debug mode SIGABRT aborts at once instead of shutting down gracefully.
        if (Container_Debug) {
            Error_debug("Received SIGABRT -- aborting now\n");
            abort();
        }
        Error_debug("Received SIGABRT -- initiating shutdown\n");
        _shutdown(C);
        break;
    case SIGTERM:
        Error_debug("Received SIGTERM -- initiating shutdown\n");
        _shutdown(C);
        break;
    default:
        Error_debug("Unknow signal %d received -- ignored\n", signum);
        break;
    }
}

void OS_signal(Container_T C) {
    ASSERT(C);
    Reactor_T R = Reactor_getInstance();
    // The -1 entry ends the list of signals.
    for (int i = 0; term_signals[i] != -1; i++) {
        SignalHandler_T handler = Reactor_createSignalHandler(R);
        SignalHandler_setData(handler, C);
        SignalHandler_setHandler(handler, _handleTermSignals);
        Reactor_registerSignalHandler(R, handler, term_signals[i]);
    }
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // SIGPIPE is ignored, so writing to a closed peer fails with EPIPE instead of ending the
    // process.
    for (int signum : {SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE}) sigaction(signum, &ignore, nullptr);
}
