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

#include "Container.h"
#include "authenticate/Realm.h"
#include "exceptions/Exception.h"
#include "io/File.h"
#include "kernel/Build.h"
#include "kernel/Error.h"
#include "util/Password.h"
#include "util/Str.h"

#define PROGRAM "brolixadmin"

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

static void _version(void) {
    printf("Brolix %s Copyright (C) 2026 The Brolix developers. All rights reserved.\n",
           Container_Version);
    fflush(stdout);
}

/* The parent of the directory that holds the program file */
static void _setDefaultHome(Container_T C, const char *program) {
    char path[1024];
    char resolved[PATH_MAX];
    char home[PATH_MAX];
    const char *candidate = program;
    Str_copy(path, program, sizeof(path) - 1);
    if (File_getRealPath(path, resolved)) {
        File_dirname(resolved);
        if (strlen(resolved) + 2 < sizeof(resolved)) strcat(resolved, "..");
        candidate = File_getRealPath(resolved, home) ? home : resolved;
    }
    if (!File_isDirectory(candidate))
        THROW(AssertException, "Cannot compute the brolix home directory");
    Container_setHome(C, candidate);
}

static void _handleOptions(Container_T C, int argc, char **argv) {
    ASSERT(C);
    ASSERT(argv && argv[0]);
    static const struct option longopts[] = {
        {"conf", required_argument, nullptr, 'c'},    {"home", required_argument, nullptr, 'r'},
        {"pidfile", required_argument, nullptr, 'p'}, {"version", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0}};
    char resolved[PATH_MAX];
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, "c:r:p:vh", longopts, nullptr)) != -1) {
        switch (opt) {
        case 'c':
            if (!File_isFile(optarg))
                THROW(AssertException, "The control file '%s' is not a file",
                      Str_trunc(optarg, 56));
            Container_setControlFile(C, File_getRealPath(optarg, resolved) ? resolved : optarg);
            break;
        case 'r':
            if (!File_isDirectory(optarg))
                THROW(AssertException, "The new Brolix home '%s' is not a directory",
                      Str_trunc(optarg, 56));
            Container_setHome(C, File_getRealPath(optarg, resolved) ? resolved : optarg);
            break;
        case 'p': {
            if (!File_isDirectory(optarg))
                THROW(AssertException, "The specified pid file directory '%s' is not a directory",
                      Str_trunc(optarg, 56));
            char pidfile[1024];
            File_removeTrailingSeparator(optarg);
            snprintf(pidfile, sizeof(pidfile), "%s%s%s.pid", optarg, SEPARATOR, "brolix");
            Container_setPidFile(C, pidfile);
            break;
        }
        case 'v':
            _version();
            exit(0);
        case 'h':
            _help();
            exit(0);
        case '?':
        default:
            if (optopt == 'c' || optopt == 'r' || optopt == 'p') {
                Error_error("%s: option %c -- requires an argument\n", PROGRAM, optopt);
            } else if (optopt) {
                Error_error("%s: invalid option -- %c (-h will show valid options)\n", PROGRAM,
                            optopt);
            } else {
                // An unknown long option has no letter; show it as written
                const char *word = argv[optind - 1] ? argv[optind - 1] : "?";
                Error_error("%s: invalid option -- %s (-h will show valid options)\n", PROGRAM,
                            word);
            }
            exit(1);
        }
    }
    if (optind >= argc || !Str_isEqual(argv[optind], "password")) {
        _help();
        exit(1);
    }
    if (optind + 1 >= argc) {
        Error_error("Error: Missing <user> argument\n");
        exit(1);
    }
    uid_t owner = File_getUid(argv[0]);
    if (geteuid() != 0 && geteuid() != owner) {
        Error_error("Error: Only the owner of the '%s' program is allowed to run this command\n",
                    PROGRAM);
        exit(1);
    }
    username = argv[optind + 1];
}

int main(int argc, char **argv) {
    setlocale(LC_ALL, "C");
    Container_Name = "brolix";
    Container_Version = "4.2.2";
    Container_Standalone = true;
    Container_Debug = 0;
    Container_T container = Container_new();
    _setDefaultHome(container, argv[0]);
    _handleOptions(container, argc, argv);
    Container_Debug = 0;
    Container_setIsDaemon(container, false);
    Container_Build = Container_bootstrap(container);
    Container_Realm = Build_realm(Container_Build);
    Connection_Pool = Container_Realm ? Realm_getDatabase(Container_Realm) : nullptr;
    if (!Connection_Pool) THROW(AssertException, "Realm database not specified in server.xml");
    Password_update(container, username);
    Container_free(&container);
    return 0;
}
