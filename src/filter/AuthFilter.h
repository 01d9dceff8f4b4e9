#ifndef AUTHFILTER_INCLUDED
#define AUTHFILTER_INCLUDED

#include "filter/Filter.h"

/* The authentication filter every context runs first, named "Auth" */
Filter_T CreateAuthFilter(void);

#endif
