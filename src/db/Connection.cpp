/*
 * Wraps one driver connection, SQLite or PostgreSQL depending on the URL protocol, and records
 * every prepared statement and connection-level result set it creates. Connection_clear frees all
 * of them when the pool takes the connection back. Driver errors from prepare, execute and
 * executeQuery go to ConnectionPool_abort, which throws SQLException. Opening reports failure
 * through an error string instead, so the pool decides what to do. The pool tracks whether a
 * connection is idle and since when through the availability setter.
 */
#include "db/Connection.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "db/ConnectionPool.h"
#include "db/Driver.h"
#include "exceptions/Exception.h"
#include "util/Str.h"

struct Connection_S {
    ConnectionPool_T pool = nullptr;
    std::unique_ptr<Driver_Connection> driver;
    std::vector<PreparedStatement_T> statements;
    // Result sets of prepared statements are not kept here, only those of Connection_executeQuery.
    std::vector<ResultSet_T> resultSets; // of queries run on the connection itself
    bool available = false;
    // Steady-clock seconds, unaffected by changes to the wall clock; the pool's reaper compares
    // them with its period.
    long long lastAccessed = 0;
};

static long long _now() {
    using namespace std::chrono;
    return duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
}

/* The SQL text of a printf-style format */
static std::string _format(const char *format, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    // A first pass with no buffer measures the length. It works on a copy because ap cannot be
    // reused once vsnprintf has consumed it. If formatting fails, the raw format is used as the
    // SQL.
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) return format;
    std::string sql((size_t)n, '\0');
    // vsnprintf writes n characters plus a terminating NUL, and the NUL lands on the string's own
    // terminator slot.
    vsnprintf(sql.data(), sql.size() + 1, format, ap);
    return sql;
}

/* -- Public */

void Connection_close(Connection_T C) {
    ASSERT(C);
    ConnectionPool_returnConnection(C->pool, C);
}

PreparedStatement_T Connection_prepareStatement(Connection_T C, const char *sql) {
    ASSERT(C);
    ASSERT(sql);
    std::unique_ptr<Driver_Statement> statement;
    try {
        statement = C->driver->prepare(sql);
    } catch (const Driver_Error &e) {
        // ConnectionPool_abort throws, so a failed prepare never reaches PreparedStatement_new.
        ConnectionPool_abort(C->pool, e.message.c_str());
    }
    PreparedStatement_T S = PreparedStatement_new(C, std::move(statement));
    // Recorded so that Connection_clear frees it when the connection is returned.
    C->statements.push_back(S);
    return S;
}

void Connection_execute(Connection_T C, const char *format, ...) {
    ASSERT(C);
    ASSERT(format);
    va_list ap;
    va_start(ap, format);
    std::string sql = _format(format, ap);
    va_end(ap);
    try {
        C->driver->execute(sql.c_str());
    } catch (const Driver_Error &e) {
        ConnectionPool_abort(C->pool, e.message.c_str());
    }
}

ResultSet_T Connection_executeQuery(Connection_T C, const char *format, ...) {
    ASSERT(C);
    ASSERT(format);
    va_list ap;
    va_start(ap, format);
    std::string sql = _format(format, ap);
    va_end(ap);
    std::unique_ptr<Driver_ResultSet> rows;
    try {
        rows = C->driver->executeQuery(sql.c_str());
    } catch (const Driver_Error &e) {
        ConnectionPool_abort(C->pool, e.message.c_str());
    }
    // Recorded for Connection_clear, like the statements.
    ResultSet_T R = ResultSet_new(C, std::move(rows));
    C->resultSets.push_back(R);
    return R;
}

/* -- Used by the pool and the statements */

Connection_T Connection_new(ConnectionPool_T P, std::string &error) {
    ASSERT(P);
    URL_T url = ConnectionPool_getURL(P);
    auto C = std::make_unique<Connection_S>();
    C->pool = P;
    try {
        // Protocol "sqlite" selects SQLite and any other selects PostgreSQL; the pool admits only
        // "sqlite" and "postgresql".
        if (Str_isEqual(URL_getProtocol(url), "sqlite"))
            C->driver = SQLiteConnection_open(url);
        else
            C->driver = PostgresqlConnection_open(url);
    } catch (const Driver_Error &e) {
        // On failure the unique_ptr frees the half-built connection, and the caller gets null plus
        // the driver's text.
        error = e.message;
        return nullptr;
    }
    // The connection starts out not available: whoever opens it either hands it out or marks it
    // idle.
    C->lastAccessed = _now();
    return C.release();
}

void Connection_free(Connection_T *C) {
    ASSERT(C && *C);
    // Statements, result sets and the driver session are ended before the struct and its driver
    // connection are deleted.
    Connection_clear(*C);
    delete *C;
    *C = nullptr;
}

ConnectionPool_T Connection_getPool(Connection_T C) {
    ASSERT(C);
    return C->pool;
}

bool Connection_ping(Connection_T C) {
    ASSERT(C);
    return C->driver->ping();
}

bool Connection_clear(Connection_T C) {
    ASSERT(C);
    // Everything recorded since the connection was handed out is freed, then the driver resets its
    // session. The driver's answer tells the pool whether to keep the connection.
    for (ResultSet_T &R : C->resultSets) ResultSet_free(&R);
    C->resultSets.clear();
    for (PreparedStatement_T &S : C->statements) PreparedStatement_free(&S);
    C->statements.clear();
    return C->driver->reset();
}

bool Connection_isAvailable(Connection_T C) {
    ASSERT(C);
    return C->available;
}

void Connection_setAvailable(Connection_T C, bool available) {
    ASSERT(C);
    C->available = available;
    // Every change of state restamps the time, so idle time counts from the moment the connection
    // was returned.
    C->lastAccessed = _now();
}

long long Connection_getLastAccessedTime(Connection_T C) {
    ASSERT(C);
    return C->lastAccessed;
}
