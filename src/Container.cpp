/*
 * Holds one server's home, pid file, control file and work directory, drives its life cycle, and
 * defines the program-wide globals. Container_new points Container_Home and Container_WorkDir at
 * the object's own buffers, so setters show through them; Container_free restores the defaults
 * only if the globals still point there. The usual order is: setters, then Container_bootstrap,
 * which checks the home, derives the pid and control file paths, may daemonize and parses the
 * control file into a Build_T, then Container_start. Stop, running check and shutdown act on the
 * same pid file. Bootstrap publishes the build, realm and user database pool that servlets read.
 */
#include "Container.h"

#include <cstdio>
#include <initializer_list>
#include <string>
#include <cstdlib>
#include <cstring>

#include "authenticate/Realm.h"
#include "exceptions/Exception.h"
#include "io/File.h"
#include "kernel/Build.h"
#include "kernel/Error.h"
#include "system/OS.h"
#include "util/Str.h"

// An empty buffer means the value is unset. Every setter copies at most 1024 characters.
struct Container_S {
    Build_T build;
    bool isDaemon;
    bool isbootstrapped;
    char pidFile[PATH_SIZE];
    char workDir[PATH_SIZE];
    char controlFile[PATH_SIZE];
    char home[PATH_SIZE];
};

static void _abortHandler(const char *format, ...) __attribute__((format(printf, 1, 2)));

const char *Container_Name = "Xelt";
const char *Container_Version = "2.1.1";
// When nonzero, _abortHandler calls abort() instead of exit(1).
int Container_Debug = 0;
bool Container_Standalone = false;
int Container_Concurrency = DEFAULT_CONCURRENCY;
void (*Container_AbortHandler)(const char *format, ...) = _abortHandler;
const char *Container_Home = nullptr;
const char *Container_WorkDir = "/tmp";
Build_T Container_Build = nullptr;
Realm_T Container_Realm = nullptr;
ConnectionPool_T Connection_Pool = nullptr;

// With a null format it exits without printing a message.
static void _abortHandler(const char *format, ...) {
    if (format) {
        va_list ap;
        va_start(ap, format);
        Error_verror(format, ap);
        va_end(ap);
    }
    if (Container_Debug) abort();
    exit(1);
}

// dest (PATH_SIZE bytes) = a SEPARATOR b, cut at 1024 characters
static char *_join(char *dest, const char *a, const char *b) {
    // For example, a "/srv/x" and b "logs" give "/srv/x/logs". setHome strips a trailing
    // separator, so no double slash appears.
    std::string path = std::string(a) + SEPARATOR_CHAR + b;
    return Str_copy(dest, path.c_str(), PATH_SIZE - 1);
}

static void _checkHome(Container_T C) {
    if (!*C->home) THROW(AssertException, "Container Home not set");
    // Both logs and conf must be directories under the home, or the call throws.
    for (const char *name : {"logs", "conf"}) {
        char path[PATH_SIZE];
        if (!File_isDirectory(_join(path, C->home, name)))
            THROW(AssertException,
                  "The directory '%s' does not exist in the %s home directory '%s'", name,
                  Container_Name, C->home);
    }
}

static void _checkPidFile(Container_T C) {
    // A pid file set earlier (for example by -p) is kept. Otherwise the pid file is <home>/logs/
    // followed by Container_Name and ".pid".
    if (*C->pidFile) return;
    char logs[PATH_SIZE];
    if (!File_isDirectory(_join(logs, C->home, "logs")))
        THROW(AssertException, "%s Home '%s' does not contain a '%s' directory", Container_Name,
              C->home, "logs");
    _join(C->pidFile, logs, (std::string(Container_Name) + ".pid").c_str());
}

Container_T Container_new(void) {
    Build_init();
    OS_initialize();
    // calloc leaves every path empty (unset) and isbootstrapped false.
    Container_T C = (Container_T)calloc(1, sizeof(struct Container_S));
    if (!C) THROW(MemoryException, "Container_new -- %s", System_getLastError());
    C->isDaemon = true;
    Str_copy(C->workDir, "/tmp", PATH_SIZE - 1);
    // The globals alias the object's buffers, so later calls to setHome or setWorkDir change what
    // they read.
    Container_WorkDir = C->workDir;
    Container_Home = C->home;
    return C;
}

void Container_free(Container_T *C) {
    ASSERT(C && *C);
    // The published globals are cleared only when they belong to this container's build.
    if ((*C)->build && Container_Build == (*C)->build) {
        Container_Build = nullptr;
        Container_Realm = nullptr;
        Connection_Pool = nullptr;
    }
    if ((*C)->build) Build_free(&(*C)->build);
    if (Container_WorkDir == (*C)->workDir) Container_WorkDir = "/tmp";
    if (Container_Home == (*C)->home) Container_Home = nullptr;
    free(*C);
    *C = nullptr;
}

void Container_setIsDaemon(Container_T C, bool isDaemon) {
    ASSERT(C);
    C->isDaemon = isDaemon;
}

bool Container_isDaemon(Container_T C) {
    ASSERT(C);
    return C->isDaemon;
}

void Container_setPidFile(Container_T C, const char *pidFile) {
    ASSERT(C);
    ASSERT(pidFile);
    Str_copy(C->pidFile, pidFile, PATH_SIZE - 1);
}

const char *Container_getPidFile(Container_T C) {
    ASSERT(C);
    return *C->pidFile ? C->pidFile : nullptr;
}

void Container_setHome(Container_T C, const char *home) {
    ASSERT(C);
    ASSERT(home);
    // Existence and type are checked separately so each failure gets its own message.
    if (!File_existFile(home)) THROW(AssertException, "Container Home '%s' does not exist", home);
    if (!File_isDirectory(home))
        THROW(AssertException, "Container Home '%s' is not a directory", home);
    Str_copy(C->home, home, PATH_SIZE - 1);
    // Stripped so that _join does not produce "//".
    File_removeTrailingSeparator(C->home);
}

const char *Container_getHome(Container_T C) {
    ASSERT(C);
    return *C->home ? C->home : nullptr;
}

void Container_setControlFile(Container_T C, const char *controlFile) {
    ASSERT(C);
    ASSERT(controlFile);
    if (!File_existFile(controlFile))
        THROW(AssertException, "The control file '%s' does not exist", controlFile);
    if (!File_isFile(controlFile))
        THROW(AssertException, "The control file '%s' is not a regular file", controlFile);
    Str_copy(C->controlFile, controlFile, PATH_SIZE - 1);
}

const char *Container_getControlFile(Container_T C) {
    ASSERT(C);
    return *C->controlFile ? C->controlFile : nullptr;
}

void Container_setWorkDir(Container_T C, const char *workDir) {
    ASSERT(C);
    ASSERT(workDir);
    if (!File_isDirectory(workDir))
        THROW(AssertException, "Temporary working directory '%s' is not a directory", workDir);
    if (!File_isWritable(workDir))
        THROW(AssertException, "Temporary working directory '%s' is not writable by this process",
              workDir);
    Str_copy(C->workDir, workDir, PATH_SIZE - 1);
    File_removeTrailingSeparator(C->workDir);
}

const char *Container_getWorkDir(Container_T C) {
    ASSERT(C);
    return C->workDir;
}

Build_T Container_bootstrap(Container_T C) {
    ASSERT(C);
    // Bootstrap runs at most once per container.
    if (C->isbootstrapped) THROW(AssertException, "! C->isbootstrapped");
    _checkHome(C);
    _checkPidFile(C);
    // Without -c, the control file is <home>/conf/server.xml, and it must exist.
    if (!*C->controlFile) {
        _join(C->controlFile, C->home, "conf" SEPARATOR "server.xml");
        if (!File_existFile(C->controlFile))
            THROW(AssertException, "The control file '%s' does not exist", C->controlFile);
    }
    if (C->isDaemon) OS_daemonize();
    C->build = Build_parse(C->home, C->controlFile);
    if (!C->build) THROW(AssertException, "C->B");
    C->isbootstrapped = true;
    // The program-wide tree, realm and user database pool, which servlets reach too
    Container_Build = C->build;
    Container_Realm = Build_realm(C->build);
    // With no realm there is no pool either.
    Connection_Pool = Container_Realm ? Realm_getDatabase(Container_Realm) : nullptr;
    return C->build;
}

Build_T Container_getBuild(Container_T C) {
    ASSERT(C);
    return C->build;
}

void Container_start(Container_T C) {
    ASSERT(C);
    _checkHome(C);
    _checkPidFile(C);
    // A nonzero pid means a server already runs. start only warns and returns; it does not throw.
    pid_t pid = OS_isRunning(C);
    if (pid) {
        Error_warn("%s is already running with pid %d\n", Container_Name, (int)pid);
        return;
    }
    // start bootstraps on its own when the caller has not done so.
    if (!C->isbootstrapped) Container_bootstrap(C);
    // The running server's tree, for what reports on it (the status servlet)
    Container_Build = C->build;
    // The pid file is written before signals are set up and the build is started.
    OS_createPidFile(C);
    // A server that cannot start (a port taken, say) leaves no pid file naming it behind
    TRY
        OS_signal(C);
        Build_start(C->build);
        ELSE File_delete(C->pidFile);
        RETHROW;
    END_TRY;
}

void Container_stop(Container_T C) {
    ASSERT(C);
    _checkHome(C);
    _checkPidFile(C);
    OS_finalize(C);
}

pid_t Container_isRunning(Container_T C) {
    ASSERT(C);
    _checkHome(C);
    _checkPidFile(C);
    return OS_isRunning(C);
}

void Container_shutdown(Container_T C) {
    ASSERT(C);
    // Unlike stop, shutdown does no home check. It stops the build only if bootstrap made one, and
    // deletes the pid file only if its path is set.
    if (C->build) Build_stop(C->build);
    if (*C->pidFile) File_delete(C->pidFile);
}
