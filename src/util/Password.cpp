#include "util/Password.h"

#include <cstdio>
#include <cstdlib>

#include "exceptions/Exception.h"
#include "kernel/Error.h"

void Password_update(Container_T C, const char *user) {
    ASSERT(C);
    ASSERT(user);
    pid_t pid = Container_isRunning(C);
    if (pid) {
        printf("Brolix is running with pid (%d)\nPlease stop Brolix first before updating user "
               "password\n",
               (int)pid);
        fflush(stdout);
        exit(1);
    }
    if (!Connection_Pool) {
        Error_warn("Cannot update password -- database connection not available");
        exit(1);
    }
    exit(0);
}
