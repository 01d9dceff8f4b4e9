#ifndef PASSWORD_INCLUDED
#define PASSWORD_INCLUDED

#include "Container.h"

/* The password command: reads a new password twice from the terminal and stores its
 * salted form for user. Ends the process. */
[[noreturn]] void Password_update(Container_T C, const char *user);

#endif
