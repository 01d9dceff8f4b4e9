#ifndef LOGINGUARD_INCLUDED
#define LOGINGUARD_INCLUDED

#include <cstdint>

/*
 * The memory of failed logins, which keeps passwords from being guessed at machine speed:
 *
 * - a user name that fails `attempts` times within `window` is locked for `lockTime`:
 *   its logins fail whatever the password, the way a wrong password fails. Names are
 *   counted whether a user has them or not, so a lock tells nothing of who exists; a
 *   good login forgets the name's failures, and failures while locked do not prolong it;
 * - a client address that fails `addressAttempts` times is held off: its next login is
 *   not looked at for 1 s (at most `addressWindow`), each further failure doubles that,
 *   up to `addressWindow`, and the address is forgotten once it has been quiet for
 *   `addressWindow` after its last failure or hold;
 * - the error log gets the first failure of a name from an address in a minute; the
 *   others of that minute are summed up in one line ("3 more failed logins for 'admin'
 *   from 127.0.0.1 in the last minute") written by the next failure after the minute,
 *   or when the guard is freed.
 *
 * Each of the three tables (names, addresses, log summaries) keeps at most `records`
 * entries; past that, the entry touched longest ago gives way (a summary being given way
 * writes its line). Times are milliseconds of the monotonic clock. Every operation may
 * run on any thread.
 */

typedef struct LoginGuard_S *LoginGuard_T;

/* The guard's settings; 0 attempts turns that limit off */
struct LoginGuard_Settings {
    int attempts = 5;             // failures of one name that lock it
    int64_t window = 300000;      // in which they count
    int64_t lockTime = 300000;    // how long a locked name stays locked
    int addressAttempts = 20;     // failures of one address before it is held off
    int64_t addressWindow = 60000; // longest hold, and the quiet time that forgets it
    int records = 10000;          // entries kept per table
};

/* A guard with settings (copied; null for the defaults) and empty tables */
LoginGuard_T LoginGuard_new(const LoginGuard_Settings *settings);
/* Writes the pending summaries and frees the guard; clears *G */
void LoginGuard_free(LoginGuard_T *G);
/* Replaces the settings (non-null); the records are kept */
void LoginGuard_setSettings(LoginGuard_T G, const LoginGuard_Settings *settings);
LoginGuard_Settings LoginGuard_getSettings(LoginGuard_T G);

/* Milliseconds the address (null as "") must still wait before a login from it is looked
 * at; 0 when it may try now. A refused attempt counts into the log summary of name from
 * address */
int64_t LoginGuard_admit(LoginGuard_T G, const char *name, const char *address);
/* True while name (null as "") is locked */
bool LoginGuard_isLocked(LoginGuard_T G, const char *name);
/* Records a failed login of name from address. True when the caller logs it: the first
 * failure of the pair in a minute; false when it goes into the summary */
bool LoginGuard_failed(LoginGuard_T G, const char *name, const char *address);
/* A good login of name: its failures are forgotten */
void LoginGuard_succeeded(LoginGuard_T G, const char *name);

#endif
