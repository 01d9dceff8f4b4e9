/*
 * Command-line support shared by the program's commands: finding the executable, setting the home,
 * control-file and pid-file paths in the container, printing the version, and handling common and
 * refused options. Each path setter first checks the path and throws AssertException, with the
 * path cut to SHOWN characters, when it is not the expected kind. It then stores the resolved real
 * path, or the path as given when it cannot be resolved. The version and help options print and
 * end the process, and every refused option exits with status 1.
 */
#include "Command.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "exceptions/Exception.h"
#include "io/File.h"
#include "kernel/Error.h"
#include "util/Str.h"

// Paths in messages are cut to this many characters
#define SHOWN 56

// An argv0 containing a slash is returned as is. A bare name is resolved through /proc/self/exe
// into a static buffer, which a later call overwrites. If readlink fails, argv0 is returned.
const char *Command_programPath(const char *argv0) {
    ASSERT(argv0);
    if (strchr(argv0, '/')) return argv0;
    static char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return argv0;
    self[n] = 0;
    return self;
}

// The home is taken from the directory holding the resolved program, with ".." appended and
// resolved again where possible. If the program itself cannot be resolved, the program path must
// be a directory or AssertException is thrown.
void Command_setDefaultHome(Container_T C, const char *program) {
    ASSERT(C);
    ASSERT(program);
    char path[1024];
    char resolved[PATH_MAX];
    char home[PATH_MAX];
    const char *candidate = program;
    Str_copy(path, program, sizeof(path) - 1);
    if (File_getRealPath(path, resolved)) {
        File_dirname(resolved);
        // The append only happens when ".." and the terminator still fit in resolved.
        if (strlen(resolved) + 2 < sizeof(resolved)) strcat(resolved, "..");
        candidate = File_getRealPath(resolved, home) ? home : resolved;
    }
    if (!File_isDirectory(candidate))
        THROW(AssertException, "Cannot compute the brolix home directory");
    Container_setHome(C, candidate);
}

void Command_setControlFile(Container_T C, char *file) {
    char resolved[PATH_MAX];
    if (!File_isFile(file))
        THROW(AssertException, "The control file '%s' is not a file", Str_trunc(file, SHOWN));
    Container_setControlFile(C, File_getRealPath(file, resolved) ? resolved : file);
}

void Command_setHome(Container_T C, char *dir) {
    char resolved[PATH_MAX];
    if (!File_isDirectory(dir))
        THROW(AssertException, "The new Brolix home '%s' is not a directory",
              Str_trunc(dir, SHOWN));
    Container_setHome(C, File_getRealPath(dir, resolved) ? resolved : dir);
}

void Command_setPidDirectory(Container_T C, char *dir) {
    if (!File_isDirectory(dir))
        THROW(AssertException, "The specified pid file directory '%s' is not a directory",
              Str_trunc(dir, SHOWN));
    char pidfile[1024];
    // The trailing separator is removed from dir in place, so the joined name holds one separator:
    // dir plus SEPARATOR plus "brolix.pid".
    File_removeTrailingSeparator(dir);
    snprintf(pidfile, sizeof(pidfile), "%s%s%s.pid", dir, SEPARATOR, "brolix");
    Container_setPidFile(C, pidfile);
}

void Command_version(void) {
    printf("Brolix %s Copyright (C) 2026 The Brolix developers. All rights reserved.\n",
           Container_Version);
    fflush(stdout);
}

// Returns true when the option is a shared one and has been applied, and false for any other
// letter, which is left to the caller. The v and h options never return.
bool Command_commonOption(Container_T C, int option, char *argument, void (*help)(void)) {
    switch (option) {
    case 'c':
        Command_setControlFile(C, argument);
        return true;
    case 'r':
        Command_setHome(C, argument);
        return true;
    case 'p':
        Command_setPidDirectory(C, argument);
        return true;
    case 'v':
        Command_version();
        exit(0);
    case 'h':
        help();
        exit(0);
    default:
        return false;
    }
}

void Command_refuseOption(const char *program, int optopt, const char *word,
                          const char *withArgument) {
    // A letter listed in withArgument means its argument was missing. An optopt of 0 means a long
    // option, reported by the word as typed.
    if (optopt && strchr(withArgument, optopt)) {
        Error_error("%s: option %c -- requires an argument\n", program, optopt);
    } else if (optopt) {
        Error_error("%s: invalid option -- %c (-h will show valid options)\n", program, optopt);
    } else {
        // An unknown long option has no letter; show it as written
        Error_error("%s: invalid option -- %s (-h will show valid options)\n", program,
                    word ? word : "?");
    }
    exit(1);
}

// Only root, or the user whose effective uid owns the program file, may run it.
bool Command_mayRun(const char *program) {
    return geteuid() == 0 || geteuid() == File_getUid(program);
}
