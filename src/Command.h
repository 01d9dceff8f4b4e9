#ifndef COMMAND_INCLUDED
#define COMMAND_INCLUDED

#include "Container.h"

/* What the two programs share on their command lines: the default home, the -c, -r and
 * -p options with their checks, the version line and the reports of refused options. */

/* The program file for argument 0: argument 0 itself when it has a directory part, else
 * (a bare name found through PATH) the running program's real location from
 * /proc/self/exe, or the bare name when that cannot be read. The text lives until exit. */
const char *Command_programPath(const char *argv0);
/* The parent of the directory that holds the program file becomes the home;
 * AssertException "Cannot compute the brolix home directory" when it is no directory */
void Command_setDefaultHome(Container_T C, const char *program);
/* The option arguments are argument texts: a path in a message is shortened in place */
/* -c file: a file, stored by its real path */
void Command_setControlFile(Container_T C, char *file);
/* -r dir: a directory, stored by its real path */
void Command_setHome(Container_T C, char *dir);
/* -p dir: a directory; the pid file is brolix.pid in it */
void Command_setPidDirectory(Container_T C, char *dir);
/* Prints the version line on standard output */
void Command_version(void);
/* Acts on an option both programs take: -c, -r and -p with their argument, -v (version)
 * and -h (help) ending the process with 0. False for any other option */
bool Command_commonOption(Container_T C, int option, char *argument, void (*help)(void));
/* Reports an option getopt refused (optopt, or the word as written for an unknown long
 * option) and exits with 1. withArgument lists the letters that take an argument. */
[[noreturn]] void Command_refuseOption(const char *program, int optopt, const char *word,
                                       const char *withArgument);
/* True when the caller is root or the owner of the program file */
bool Command_mayRun(const char *program);

#endif
