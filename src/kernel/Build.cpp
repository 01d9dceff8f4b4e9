#include "kernel/Build.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "event/Reactor.h"
#include "exceptions/Exception.h"
#include "io/File.h"
#include "kernel/Engine.h"
#include "kernel/Error.h"
#include "kernel/Service.h"
#include "ssl/SSL.h"
#include "system/Arena.h"
#include "system/FileCache.h"
#include "system/OS.h"
#include "thread/Thread.h"

struct Build_S {
    std::string home;
    std::string controlFile;
    Realm_T realm = nullptr;
    Engine_T engine = nullptr; // owns the service
};

static std::once_flag _once;

static void _cleanup(void) {
    SSLStop();
    Thread_fini();
}

void Build_init(void) {
    std::call_once(_once, [] {
        Arena_init();
        Exception_init();
        Thread_init();
        Container_Concurrency = OS_concurrency(0);
        SSLStart();
        if (atexit(_cleanup) != 0)
            Error_error("%s: Cannot push cleanup routine to atexit() -- %s\n", Container_Name,
                        System_getLastError());
    });
}

Build_T Build_parse(const char *home, const char *controlFile) {
    ASSERT(home);
    ASSERT(controlFile);
    if (!File_isReadable(controlFile))
        THROW(AssertException, "Cannot read the control file '%s' -- %s", controlFile,
              System_getLastError());
    Build_T B = new Build_S;
    B->home = home;
    B->controlFile = controlFile;
    B->engine = Engine_new();
    Service_T service = Service_new();
    Engine_setService(B->engine, service);
    Service_setEngine(service, B->engine);
    FileCache_getInstance(); // the process's file cache lives as long as the tree
    return B;
}

void Build_free(Build_T *B) {
    ASSERT(B && *B);
    // The tree before the reactor: the hosts' loggers cancel their timers in it
    Engine_free(&(*B)->engine);
    FileCache_free();
    Reactor_free();
    delete *B;
    *B = nullptr;
}

Realm_T Build_realm(Build_T B) {
    ASSERT(B);
    return B->realm;
}

void Build_start(Build_T B) {
    ASSERT(B);
    // An engine without hosts is one the configuration has not filled yet: nothing to serve
    if (Engine_getDefaultHost(B->engine)) Engine_start(B->engine);
    if (Container_Standalone) Error_error("%s %s started\n", Container_Name, Container_Version);
    Reactor_start(Reactor_getInstance());
}

void Build_stop(Build_T B) {
    ASSERT(B);
    Error_error("%s %s is shutting down.. (please wait)\n", Container_Name, Container_Version);
    if (Engine_getDefaultHost(B->engine)) Engine_stop(B->engine);
    Reactor_stop(Reactor_getInstance());
}
