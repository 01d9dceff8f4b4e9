/* brolix: starts and stops the Brolix server and tells whether it runs.
 *
 *   brolix [options] [start|stop|status]
 */
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <initializer_list>
#include <unistd.h>

#include "Command.h"
#include "Container.h"
#include "Version.h"
#include "exceptions/Exception.h"
#include "kernel/Error.h"
#include "util/Str.h"

// The name printed in usage and error messages.
#define PROGRAM "brolix"

// How long stop waits for the server to end, in 100 ms steps
#define STOP_WAIT 300

static void _help(void) {
    printf("Usage: %s [options] {arguments}\n", PROGRAM);
    puts("Options are as follows:");
    puts("  -c file   Specify an alternate server.xml control file");
    puts("  -r dir    Specify an alternate brolix home directory");
    puts("  -p dir    Specify a directory for the brolix.pid lock file");
    puts("  -i        Run in the foreground instead of as a daemon");
    puts("  -d level  Debug level 0 to 3: 0 (the default) reports errors only; 1 adds debug");
    puts("            lines, the failing place of an error and a core dump on an abort;");
    puts("            2 and 3 also verbose lines");
    puts("  -v        Print version number");
    puts("  -h        Print this text");
    puts("Arguments are as follows:");
    puts("  start     Start the server (the default)");
    puts("  stop      Stop the running server");
    puts("  status    Tell whether the server runs, and with which pid");
    fflush(stdout);
}

/* The action word, "start" when none is given */
static const char *_handleOptions(Container_T C, int argc, char **argv) {
    static const struct option longopts[] = {
        {"conf", required_argument, nullptr, 'c'},    {"home", required_argument, nullptr, 'r'},
        {"pidfile", required_argument, nullptr, 'p'}, {"interactive", no_argument, nullptr, 'i'},
        {"debug", required_argument, nullptr, 'd'},   {"version", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0}};
    // Without getopt's own messages, unknown options and missing arguments reach the '?' case and
    // are reported by Command_refuseOption.
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, "c:r:p:id:vh", longopts, nullptr)) != -1) {
        // Options shared with brolixadmin are left to Command_commonOption; only those it does not
        // consume reach the switch, where -i and -d are this program's own.
        if (Command_commonOption(C, opt, optarg, _help)) continue;
        switch (opt) {
        case 'i':
            Container_setIsDaemon(C, false);
            break;
        case 'd': {
            char *end = nullptr;
            long level = strtol(optarg, &end, 10);
            // All of optarg has to be a decimal number from 0 to 3: "" fails the first test, "2x"
            // leaves end on 'x', and "4" is out of range. The echoed text is cut to 56 characters.
            if (!*optarg || *end || level < 0 || level > 3)
                THROW(AssertException, "The debug level '%s' is not a number from 0 to 3",
                      Str_trunc(optarg, 56));
            Container_Debug = (int)level;
            break;
        }
        case '?':
        default:
            // For '?', optopt is the option getopt could not use and argv[optind - 1] the word
            // just scanned; "crpd" lists this program's options that take an argument.
            Command_refuseOption(PROGRAM, optopt, argv[optind - 1], "crpd");
        }
    }
    // With no action word, the server starts.
    if (optind >= argc) return "start";
    // Only one action word is allowed; the first extra word is named in the error and the exit
    // status is 1.
    if (optind + 1 < argc) {
        Error_error("%s: one argument at most -- '%s' is one too many\n", PROGRAM,
                    argv[optind + 1]);
        exit(1);
    }
    // Returning the matched literal, not argv, gives main a fixed word to compare with.
    for (const char *action : {"start", "stop", "status"})
        if (Str_isEqual(argv[optind], action)) return action;
    Error_error("%s: unknown argument '%s' (-h will show valid arguments)\n", PROGRAM,
                argv[optind]);
    exit(1);
}

static int _status(Container_T C) {
    // Container_isRunning answers the server's pid, or 0 when none runs.
    pid_t pid = Container_isRunning(C);
    if (pid) {
        printf("%s is running with pid %d\n", Container_Name, (int)pid);
        return 0;
    }
    printf("%s is not running\n", Container_Name);
    // Exit status 0 means running and 1 means not running, so scripts can test the result.
    return 1;
}

/* Signals the server and waits until it has ended, so the caller may start it again */
static int _stop(Container_T C) {
    pid_t pid = Container_isRunning(C);
    if (!pid) {
        Error_error("%s is not running\n", Container_Name);
        return 1;
    }
    // The wait polls every 100 ms up to STOP_WAIT times, 300 × 0.1 s = 30 s. It also ends when a
    // different pid shows up, because the old server is then gone.
    Container_stop(C);
    for (int i = 0; i < STOP_WAIT && Container_isRunning(C) == pid; i++) usleep(100000);
    // Checked once more after the loop, since the loop may end because the time ran out.
    if (Container_isRunning(C) == pid) {
        Error_error("%s (pid %d) did not stop within %d seconds\n", Container_Name, (int)pid,
                    STOP_WAIT / 10);
        return 1;
    }
    return 0;
}

static int _start(Container_T C) {
    // A second server is refused while one runs, and status 1 is returned.
    pid_t pid = Container_isRunning(C);
    if (pid) {
        Error_error("%s is already running with pid %d\n", Container_Name, (int)pid);
        return 1;
    }
    // Runs until a termination signal, then shuts down and removes the pid file
    Container_start(C);
    return 0;
}

int main(int argc, char **argv) {
    // The C locale keeps number formatting and parsing independent of the user's environment.
    setlocale(LC_ALL, "C");
    Container_Name = "brolix";
    Container_Version = BROLIX_VERSION;
    Container_Standalone = true;
    Container_Debug = 0;
    Container_T container = Container_new();
    // The default home is set before the options are read, so -r can replace it.
    Command_setDefaultHome(container, Command_programPath(argv[0]));
    const char *action = _handleOptions(container, argc, argv);
    // Only the owner of the program file may act. This is checked after the options are read and
    // before any start, stop or status.
    if (!Command_mayRun(Command_programPath(argv[0]))) {
        Error_error("Error: Only the owner of the '%s' program is allowed to run this command\n",
                    PROGRAM);
        exit(1);
    }
    int status;
    if (Str_isEqual(action, "status"))
        status = _status(container);
    else if (Str_isEqual(action, "stop"))
        status = _stop(container);
    else
        status = _start(container);
    // After _start, this runs only once the server has shut down.
    Container_free(&container);
    return status;
}
