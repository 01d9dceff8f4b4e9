#ifndef SESSIONSTORE_INCLUDED
#define SESSIONSTORE_INCLUDED

#include <stdint.h>

#include <functional>
#include <optional>
#include <string>

#include "db/Connection.h"

/*
 * The table session of the realm's database, and the only code that speaks SQL to it.
 * The rows are the sessions a context saves when it stops (saveSessions) and the
 * sessions the servers of a context share (sharedSessions); the session itself
 * (HttpSession) lives in memory, and its manager decides when a row is read, written or
 * deleted.
 *
 * Every operation runs on a connection the caller holds, so that a look-up and the
 * writes that follow it share one connection, and a database failure is an SQLException
 * for the caller to report. The texts of the statements are the stored format's
 * contract with existing databases of both drivers: the columns are those of the shipped
 * schema, and version only in the shared mode (an older table lacks it until
 * SessionStore_migrate adds it).
 */

/* A row but its id: times in seconds since the epoch, itime the maximum inactive
 * interval (negative: never expires), principal the user name, data the attributes as
 * "%ld:%s;%ld:%s;" records (empty for none or a NULL column), version raised by every
 * shared write */
struct SessionStore_Row {
    std::string context;
    int64_t ctime = 0;
    int64_t atime = 0;
    int itime = -1;
    std::optional<std::string> authType;
    std::optional<std::string> principal;
    std::string data;
    int64_t version = 0;
};

/* What a shared look-up checks of a row */
struct SessionStore_Stamp {
    int64_t version = 0;
    int64_t atime = 0;
    int64_t itime = 0;
};

/* -- Saved sessions (a context's saveSessions) */

/* Calls each with the id of every row of context accessed after since or never
 * expiring */
void SessionStore_ids(Connection_T c, const char *context, int64_t since,
                      const std::function<void(const char *id)> &each);
/* The row of id into row, its context and version left alone (the version is not read,
 * so a table without the column serves); false, row untouched, when there is none */
bool SessionStore_load(Connection_T c, const char *id, SessionStore_Row *row);
/* Writes row (its version aside) as the row of id: an update of the row when there is
 * one, else an insert */
void SessionStore_save(Connection_T c, const char *id, const SessionStore_Row *row);
/* Deletes the rows of every context last accessed before `before`, but those never
 * expiring */
void SessionStore_purgeAll(Connection_T c, int64_t before);
/* Moves the row of id from to id to (nothing when there is none) */
void SessionStore_rename(Connection_T c, const char *from, const char *to);

/* -- Shared sessions (a context's sharedSessions) */

/* Adds the column version to an older table that lacks it. Several servers may start at
 * once: a failed addition counts when the column is there afterwards */
void SessionStore_migrate(Connection_T c);
/* The version, access time and interval of the row of id in context into stamp; false
 * when there is none. The read is ended, so a write may follow on c */
bool SessionStore_check(Connection_T c, const char *id, const char *context,
                        SessionStore_Stamp *stamp);
/* The row of id into row, with its version but not its context; false, row untouched,
 * when there is none */
bool SessionStore_read(Connection_T c, const char *id, SessionStore_Row *row);
/* Writes row as the row of id in one statement, raising the version by one: with
 * stored, an update of the row only (so a row deleted elsewhere is not brought back);
 * without, an insert at version 1, or the update of a row of id made meanwhile. The new
 * version in *version and true; false, writing nothing, when a stored row is gone */
bool SessionStore_write(Connection_T c, const char *id, const SessionStore_Row *row, bool stored,
                        int64_t *version);
/* Writes atime as the access time of the row of id, only forward: a server with an older
 * view never moves the row's time back */
void SessionStore_touch(Connection_T c, const char *id, int64_t atime);
/* Deletes the row of id */
void SessionStore_delete(Connection_T c, const char *id);
/* Deletes the row of id when its access time is still atime: a time written meanwhile
 * keeps it */
void SessionStore_deleteExpired(Connection_T c, const char *id, int64_t atime);
/* Deletes the rows of context expired at now with grace seconds more, but those never
 * expiring. The statements open on c end first (SQLite fails a write at once, without
 * waiting, on a connection whose read is still open when another connection wrote
 * meanwhile). Safe when several servers do it at once */
void SessionStore_purge(Connection_T c, const char *context, int64_t grace, int64_t now);

#endif
