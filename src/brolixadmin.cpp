/* brolixadmin: the administration command of the Brolix server.
 *
 *   brolixadmin [options] password <user>
 */
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <unistd.h>

#include "Command.h"
#include "Container.h"
#include "Version.h"
#include "authenticate/Realm.h"
#include "exceptions/Exception.h"
#include "io/File.h"
#include "kernel/Build.h"
#include "kernel/Error.h"
#include "util/Password.h"
#include "util/Str.h"

#define PROGRAM "brolixadmin"

// Set by _handleOptions to the word after "password"; it points into argv.
static const char *username = nullptr;

static void _help(void) {
    printf("Usage: %s [options] {arguments}\n", PROGRAM);
    puts("Options are as follows:");
    puts("  -c file   Specify an alternate server.xml control file");
    puts("  -r dir    Specify an alternate brolix home directory");
    puts("  -p dir    Specify a directory for the brolix.pid lock file");
    puts("  -v        Print version number");
    puts("  -h        Print this text");
    puts("Arguments are as follows:");
    puts("  password <user> Set password for user (Brolix must be stopped)");
    fflush(stdout);
}

static void _handleOptions(Container_T C, int argc, char **argv) {
    ASSERT(C);
    ASSERT(argv && argv[0]);
    static const struct option longopts[] = {
        {"conf", required_argument, nullptr, 'c'},    {"home", required_argument, nullptr, 'r'},
        {"pidfile", required_argument, nullptr, 'p'}, {"version", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0}};
    opterr = 0;
    int opt;
    // Only the shared options are accepted; every other option, -i and -d included, is refused.
    while ((opt = getopt_long(argc, argv, "c:r:p:vh", longopts, nullptr)) != -1) {
        if (!Command_commonOption(C, opt, optarg, _help))
            Command_refuseOption(PROGRAM, optopt, argv[optind - 1], "crp");
    }
    // The first argument has to be "password"; anything else, or nothing, prints the usage and
    // exits with status 1.
    if (optind >= argc || !Str_isEqual(argv[optind], "password")) {
        _help();
        exit(1);
    }
    if (optind + 1 >= argc) {
        Error_error("Error: Missing <user> argument\n");
        exit(1);
    }
    // Only the owner of the program file may change passwords; this is checked before the user
    // name is taken.
    if (!Command_mayRun(Command_programPath(argv[0]))) {
        Error_error("Error: Only the owner of the '%s' program is allowed to run this command\n",
                    PROGRAM);
        exit(1);
    }
    username = argv[optind + 1];
}

int main(int argc, char **argv) {
    setlocale(LC_ALL, "C");
    Container_Name = "brolix";
    Container_Version = BROLIX_VERSION;
    Container_Standalone = true;
    Container_Debug = 0;
    Container_T container = Container_new();
    Command_setDefaultHome(container, Command_programPath(argv[0]));
    _handleOptions(container, argc, argv);
    Container_Debug = 0;
    // The command runs in the foreground rather than as a daemon.
    Container_setIsDaemon(container, false);
    // The configuration is read to build the realm, and the realm's database becomes the
    // process-wide pool that the password code uses. A missing realm or database ends the run with
    // an AssertException.
    Container_Build = Container_bootstrap(container);
    Container_Realm = Build_realm(Container_Build);
    Connection_Pool = Container_Realm ? Realm_getDatabase(Container_Realm) : nullptr;
    if (!Connection_Pool) THROW(AssertException, "Realm database not specified in server.xml");
    // The usage text asks for Brolix to be stopped while this runs.
    Password_update(container, username);
    Container_free(&container);
    return 0;
}
