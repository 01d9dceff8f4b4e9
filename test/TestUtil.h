#ifndef TESTUTIL_INCLUDED
#define TESTUTIL_INCLUDED

#include <string>

#include "exceptions/Exception.h"

/* Runs statement inside a TRY block; returns "" when nothing was thrown, else the
 * exception's name, ": " and its message. */
#define CAUGHT(statement)                                                                          \
    ([&]() -> std::string {                                                                        \
        std::string _caught;                                                                       \
        TRY                                                                                        \
            { statement; }                                                                         \
            ELSE {                                                                                 \
                _caught =                                                                          \
                    std::string(Exception_frame.exception->name) + ": " + Exception_frame.message; \
            }                                                                                      \
        END_TRY;                                                                                   \
        return _caught;                                                                            \
    }())

#endif
