#ifndef PASSWORD_INCLUDED
#define PASSWORD_INCLUDED

#include "Container.h"

/* The password command: refuses while the server runs, reads a new password twice from
 * the terminal on standard input without echo (a '*' per character), and stores its
 * salted SHA-256 form for user in the users table through Connection_Pool. Ends the
 * process: status 0 when the password was stored, 1 otherwise (server running, end of
 * input, no connection, unknown user, database error). */
[[noreturn]] void Password_update(Container_T C, const char *user);

#endif
