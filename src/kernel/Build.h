#ifndef BUILD_INCLUDED
#define BUILD_INCLUDED

#include "Container.h"

/* The bootstrapped server tree read from the control file. */

/* One-time runtime initialisation of the process */
void Build_init(void);
/* Reads the control file under home into a server tree */
Build_T Build_parse(const char *home, const char *controlFile);
void Build_free(Build_T *B);
/* The realm of the tree, or null when the configuration declares none */
Realm_T Build_realm(Build_T B);
/* Starts the engine and runs until Build_stop */
void Build_start(Build_T B);
void Build_stop(Build_T B);

#endif
