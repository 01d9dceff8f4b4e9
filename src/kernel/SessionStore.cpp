/*
 * Reads and writes the table session for the session manager, in two groups that share the column
 * mapping: saved sessions (ids offered at start, load, save, rename and a purge across contexts)
 * and shared sessions (schema check, version checks, versioned writes, access-time touches and
 * conditional deletes). _columns and _bind map a SessionStore_Row to the six read columns and the
 * eight statement parameters, with _text and _optional turning an absent authtype or principal
 * into a null string and back. Each function works on the caller's connection and prepares its
 * statement on every call. Database failures reach the caller, except in _hasVersion and in
 * migrate when the column already exists.
 */
#include "kernel/SessionStore.h"

#include "db/ConnectionPool.h"
#include "exceptions/Exception.h"

/* ------------------------------------------------------------------ Private */

static const char *_text(const std::optional<std::string> &value) {
    // An absent value gives a null pointer, which is only valid while value is neither changed nor
    // destroyed.
    return value ? value->c_str() : nullptr;
}

static std::optional<std::string> _optional(const char *text) {
    // A null column becomes nullopt, so it stays distinct from an empty string.
    if (!text) return std::nullopt;
    return std::string(text);
}

/* Columns 1 to 6 of a row read as "ctime, atime, itime, authtype, principal, data" into
 * row, its context and version left alone */
static void _columns(ResultSet_T r, SessionStore_Row *row) {
    // The columns are read into a copy, and row is assigned only after all six are read, so a
    // failure partway leaves row as it was.
    SessionStore_Row read = *row;
    read.ctime = ResultSet_getInt(r, 1);
    read.atime = ResultSet_getInt(r, 2);
    // itime is narrowed to int, unlike ctime and atime.
    read.itime = (int)ResultSet_getInt(r, 3);
    read.authType = _optional(ResultSet_getString(r, 4));
    read.principal = _optional(ResultSet_getString(r, 5));
    int size = 0;
    const void *data = ResultSet_getBlob(r, 6, &size);
    // A null blob becomes empty data; the length comes from size, so binary data containing zero
    // bytes is kept whole.
    read.data.assign(data ? (const char *)data : "", data ? (size_t)size : 0);
    *row = std::move(read);
}

/* Binds row as the parameters 1 to 8 of an insert or update: context, ctime, atime,
 * itime, authtype, principal, data and id */
static void _bind(PreparedStatement_T p, const char *id, const SessionStore_Row *row) {
    // The order fits both statements that use it: the update names id last in its WHERE clause,
    // and the insert lists id eighth.
    PreparedStatement_setString(p, 1, row->context.c_str());
    PreparedStatement_setInt(p, 2, row->ctime);
    PreparedStatement_setInt(p, 3, row->atime);
    PreparedStatement_setInt(p, 4, row->itime);
    PreparedStatement_setString(p, 5, _text(row->authType));
    PreparedStatement_setString(p, 6, _text(row->principal));
    PreparedStatement_setBlob(p, 7, row->data.data(), (int)row->data.size());
    PreparedStatement_setString(p, 8, id);
}

/* Whether the table has the column version. Stepped, so a connection holding an older
 * view of the schema looks again */
static bool _hasVersion(Connection_T c) {
    bool found = false;
    TRY
        ResultSet_next(Connection_executeQuery(c, "SELECT version FROM session WHERE 1 = 0;"));
        found = true;
        CATCH(SQLException)
    END_TRY;
    return found;
}

/* ------------------------------------------------------------------ Saved sessions */

void SessionStore_ids(Connection_T c, const char *context, int64_t since,
                      const std::function<void(const char *id)> &each) {
    ASSERT(c);
    ASSERT(context);
    // The context path is bound, not pasted, so a quote in it cannot break the query
    PreparedStatement_T p = Connection_prepareStatement(
        c, "SELECT id FROM session WHERE context = ? AND (atime > ? OR itime < 0);");
    PreparedStatement_setString(p, 1, context);
    // since is compared with atime, and rows with a negative itime are offered whatever their
    // atime.
    PreparedStatement_setInt(p, 2, since);
    ResultSet_T r = PreparedStatement_executeQuery(p);
    while (ResultSet_next(r)) {
        const char *id = ResultSet_getString(r, 1);
        // Rows with a null id are skipped.
        if (id) each(id);
    }
}

bool SessionStore_load(Connection_T c, const char *id, SessionStore_Row *row) {
    ASSERT(c);
    ASSERT(id);
    ASSERT(row);
    PreparedStatement_T p = Connection_prepareStatement(
        c, "select ctime, atime, itime, authtype, principal, data from session where id = ?;");
    PreparedStatement_setString(p, 1, id);
    ResultSet_T r = PreparedStatement_executeQuery(p);
    // Without a row, false is returned and row is left untouched.
    if (!ResultSet_next(r)) return false;
    _columns(r, row);
    return true;
}

void SessionStore_save(Connection_T c, const char *id, const SessionStore_Row *row) {
    ASSERT(c);
    ASSERT(id);
    ASSERT(row);
    PreparedStatement_T find =
        Connection_prepareStatement(c, "select ctime from session where id=?;");
    PreparedStatement_setString(find, 1, id);
    // Only whether a row exists matters here; it decides between update and insert. The two
    // statements are separate, so another writer could act between them.
    bool exists = ResultSet_next(PreparedStatement_executeQuery(find));
    PreparedStatement_T p = Connection_prepareStatement(
        c, exists ? "update session set context=?, ctime=?, atime=?, itime=?, authtype=?, "
                    "principal=?, data=? where id=?;"
                  : "insert into session(context, ctime, atime, itime, authtype, principal, "
                    "data, id) values(?, ?, ?, ?, ?, ?, ?, ?);");
    _bind(p, id, row);
    PreparedStatement_execute(p);
}

void SessionStore_purgeAll(Connection_T c, int64_t before) {
    ASSERT(c);
    // There is no context filter, so this purges old rows of every context; rows with a negative
    // itime are never purged.
    Connection_execute(c, "DELETE FROM session WHERE atime < %lld AND itime >= 0;",
                       (long long)before);
}

void SessionStore_rename(Connection_T c, const char *from, const char *to) {
    ASSERT(c);
    ASSERT(from);
    ASSERT(to);
    PreparedStatement_T p = Connection_prepareStatement(c, "UPDATE session SET id=? WHERE id=?;");
    PreparedStatement_setString(p, 1, to);
    PreparedStatement_setString(p, 2, from);
    // An id that does not exist renames nothing, and no error is raised.
    PreparedStatement_execute(p);
}

/* ------------------------------------------------------------------ Shared sessions */

void SessionStore_migrate(Connection_T c) {
    ASSERT(c);
    // Checking first avoids running the ALTER on a table that already has the column.
    if (_hasVersion(c)) return;
    TRY
        Connection_execute(c, "ALTER TABLE session ADD COLUMN version BIGINT NOT NULL DEFAULT 0;");
        CATCH(SQLException)
        if (!_hasVersion(c)) RETHROW;
    END_TRY;
}

bool SessionStore_check(Connection_T c, const char *id, const char *context,
                        SessionStore_Stamp *stamp) {
    ASSERT(c);
    ASSERT(id);
    ASSERT(context);
    ASSERT(stamp);
    PreparedStatement_T p = Connection_prepareStatement(
        c, "SELECT version, atime, itime FROM session WHERE id = ? AND context = ?;");
    PreparedStatement_setString(p, 1, id);
    PreparedStatement_setString(p, 2, context);
    ResultSet_T r = PreparedStatement_executeQuery(p);
    // The context is part of the match, so a row with this id under another context counts as
    // gone.
    if (!ResultSet_next(r)) return false;
    stamp->version = ResultSet_getInt(r, 1);
    stamp->atime = ResultSet_getInt(r, 2);
    stamp->itime = ResultSet_getInt(r, 3);
    while (ResultSet_next(r)) {
    } // the read ends here, before a deletion that may follow writes
    return true;
}

bool SessionStore_read(Connection_T c, const char *id, SessionStore_Row *row) {
    ASSERT(c);
    ASSERT(id);
    ASSERT(row);
    PreparedStatement_T p = Connection_prepareStatement(
        c, "SELECT ctime, atime, itime, authtype, principal, data, version FROM session "
           "WHERE id = ?;");
    PreparedStatement_setString(p, 1, id);
    ResultSet_T r = PreparedStatement_executeQuery(p);
    if (!ResultSet_next(r)) return false;
    // version is read before _columns, which leaves version alone, and is set afterwards.
    int64_t version = ResultSet_getInt(r, 7);
    _columns(r, row);
    row->version = version;
    return true;
}

bool SessionStore_write(Connection_T c, const char *id, const SessionStore_Row *row, bool stored,
                        int64_t *version) {
    ASSERT(c);
    ASSERT(id);
    ASSERT(row);
    ASSERT(version);
    // With stored, the update raises the version; otherwise the insert starts at 1, or on an id
    // conflict raises the existing version. For example, a row at version 4 returns 5.
    PreparedStatement_T p = Connection_prepareStatement(
        c, stored ? "UPDATE session SET context = ?, ctime = ?, atime = ?, itime = ?, "
                    "authtype = ?, principal = ?, data = ?, version = version + 1 "
                    "WHERE id = ? RETURNING version;"
                  : "INSERT INTO session(context, ctime, atime, itime, authtype, principal, "
                    "data, id, version) VALUES(?, ?, ?, ?, ?, ?, ?, ?, 1) "
                    "ON CONFLICT(id) DO UPDATE SET context = excluded.context, "
                    "ctime = excluded.ctime, atime = excluded.atime, itime = excluded.itime, "
                    "authtype = excluded.authtype, principal = excluded.principal, "
                    "data = excluded.data, version = session.version + 1 RETURNING version;");
    _bind(p, id, row);
    ResultSet_T r = PreparedStatement_executeQuery(p);
    // False only when the update matched no row, meaning the row was deleted elsewhere.
    if (!ResultSet_next(r)) return false;
    *version = ResultSet_getInt(r, 1);
    return true;
}

void SessionStore_touch(Connection_T c, const char *id, int64_t atime) {
    ASSERT(c);
    ASSERT(id);
    PreparedStatement_T p =
        Connection_prepareStatement(c, "UPDATE session SET atime = ? WHERE id = ? AND atime < ?;");
    PreparedStatement_setInt(p, 1, atime);
    PreparedStatement_setString(p, 2, id);
    PreparedStatement_setInt(p, 3, atime);
    PreparedStatement_execute(p);
}

void SessionStore_delete(Connection_T c, const char *id) {
    ASSERT(c);
    ASSERT(id);
    PreparedStatement_T p = Connection_prepareStatement(c, "DELETE FROM session WHERE id = ?;");
    PreparedStatement_setString(p, 1, id);
    PreparedStatement_execute(p);
}

void SessionStore_deleteExpired(Connection_T c, const char *id, int64_t atime) {
    ASSERT(c);
    ASSERT(id);
    PreparedStatement_T p =
        Connection_prepareStatement(c, "DELETE FROM session WHERE id = ? AND atime = ?;");
    PreparedStatement_setString(p, 1, id);
    PreparedStatement_setInt(p, 2, atime);
    PreparedStatement_execute(p);
}

void SessionStore_purge(Connection_T c, const char *context, int64_t grace, int64_t now) {
    ASSERT(c);
    ASSERT(context);
    Connection_clear(c);
    // A deletion of a row already gone deletes nothing, and one whose time was written
    // meanwhile no longer matches
    PreparedStatement_T p = Connection_prepareStatement(
        c, "DELETE FROM session WHERE context = ? AND itime >= 0 AND atime + itime + ? <= ?;");
    // A row is deleted once atime + itime + grace <= now: with atime 1000, itime 900 and grace 60,
    // that is from now = 1960. A negative itime is never purged.
    PreparedStatement_setString(p, 1, context);
    PreparedStatement_setInt(p, 2, grace);
    PreparedStatement_setInt(p, 3, now);
    PreparedStatement_execute(p);
}
