#include <sqlite3.h>

#include "db/Driver.h"

/* The SQLite driver: one database file per URL, "sqlite:///path". Connections run in
 * write-ahead-log mode so readers and a writer do not block each other, and wait for a
 * lock up to DATABASE_BUSY_TIMEOUT ms before a statement fails as busy. */

#define DATABASE_BUSY_TIMEOUT 10000

namespace {

[[noreturn]] void _fail(sqlite3 *db) {
    throw Driver_Error{db ? sqlite3_errmsg(db) : "out of memory"};
}

class SQLiteResultSet : public Driver_ResultSet {
  public:
    // owned: the statement ends with the result set (a query run on the connection).
    // runs counts the executions and bindings of the statement; when it moves on, the
    // statement was reset and these rows have ended
    SQLiteResultSet(sqlite3 *db, sqlite3_stmt *stmt, bool owned, const unsigned long *runs)
        : db(db), stmt(stmt), owned(owned), runs(runs ? runs : &ownRuns), run(*this->runs) {}
    ~SQLiteResultSet() override {
        if (owned) sqlite3_finalize(stmt);
    }
    bool next() override {
        if (!_live()) return false;
        int status = sqlite3_step(stmt);
        onRow = status == SQLITE_ROW;
        if (onRow) return true;
        done = true; // stepping again would run the statement anew
        if (status == SQLITE_DONE) return false;
        sqlite3_reset(stmt);
        _fail(db);
    }
    int columnCount() override { return sqlite3_column_count(stmt); }
    const char *columnName(int column) override { return sqlite3_column_name(stmt, column); }
    const char *getString(int column) override {
        if (!_onRow()) return nullptr;
        return (const char *)sqlite3_column_text(stmt, column);
    }
    long long getInt(int column) override {
        if (!_onRow()) return 0;
        switch (sqlite3_column_type(stmt, column)) {
        case SQLITE_NULL:
            return 0;
        case SQLITE_INTEGER:
        case SQLITE_FLOAT:
            return sqlite3_column_int64(stmt, column);
        default:
            return Driver_parseInt((const char *)sqlite3_column_text(stmt, column), column);
        }
    }
    const void *getBlob(int column, int *size) override {
        *size = 0;
        if (!_onRow()) return nullptr;
        const void *bytes = sqlite3_column_blob(stmt, column);
        *size = bytes ? sqlite3_column_bytes(stmt, column) : 0;
        return bytes;
    }

  private:
    bool _live() { return !done && *runs == run; }
    bool _onRow() { return onRow && _live(); }
    sqlite3 *db;
    sqlite3_stmt *stmt;
    bool owned;
    unsigned long ownRuns = 0;
    const unsigned long *runs;
    unsigned long run;
    bool done = false;
    bool onRow = false;
};

class SQLiteStatement : public Driver_Statement {
  public:
    SQLiteStatement(sqlite3 *db, sqlite3_stmt *stmt) : db(db), stmt(stmt) {}
    ~SQLiteStatement() override { sqlite3_finalize(stmt); }
    int parameterCount() override { return sqlite3_bind_parameter_count(stmt); }
    void setString(int parameter, const char *text) override {
        _reset();
        _check(text ? sqlite3_bind_text(stmt, parameter + 1, text, -1, SQLITE_TRANSIENT)
                    : sqlite3_bind_null(stmt, parameter + 1));
    }
    void setInt(int parameter, long long value) override {
        _reset();
        _check(sqlite3_bind_int64(stmt, parameter + 1, value));
    }
    void setBlob(int parameter, const void *bytes, int size) override {
        _reset();
        _check(sqlite3_bind_blob(stmt, parameter + 1, bytes, size, SQLITE_TRANSIENT));
    }
    void setNull(int parameter) override {
        _reset();
        _check(sqlite3_bind_null(stmt, parameter + 1));
    }
    void execute() override {
        _reset();
        int status;
        while ((status = sqlite3_step(stmt)) == SQLITE_ROW) {
        }
        sqlite3_reset(stmt);
        if (status != SQLITE_DONE) _fail(db);
    }
    std::unique_ptr<Driver_ResultSet> executeQuery() override {
        _reset();
        return std::make_unique<SQLiteResultSet>(db, stmt, false, &runs);
    }

  private:
    /* Ends the rows of an earlier execution: bindings change only on a reset statement */
    void _reset() {
        runs++;
        sqlite3_reset(stmt);
    }
    void _check(int status) {
        if (status != SQLITE_OK) _fail(db);
    }
    sqlite3 *db;
    sqlite3_stmt *stmt;
    unsigned long runs = 0;
};

class SQLiteConnection : public Driver_Connection {
  public:
    explicit SQLiteConnection(sqlite3 *db) : db(db) {}
    ~SQLiteConnection() override { sqlite3_close_v2(db); }
    bool ping() override { return true; }
    bool reset() override {
        if (!sqlite3_get_autocommit(db))
            return sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr) == SQLITE_OK;
        return true;
    }
    void execute(const char *sql) override {
        char *error = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
            Driver_Error e{error ? error : sqlite3_errmsg(db)};
            sqlite3_free(error);
            throw e;
        }
    }
    std::unique_ptr<Driver_ResultSet> executeQuery(const char *sql) override {
        return std::make_unique<SQLiteResultSet>(db, _prepare(sql), true, nullptr);
    }
    std::unique_ptr<Driver_Statement> prepare(const char *sql) override {
        return std::make_unique<SQLiteStatement>(db, _prepare(sql));
    }

  private:
    sqlite3_stmt *_prepare(const char *sql) {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) _fail(db);
        if (!stmt) throw Driver_Error{"No SQL statement given"}; // only blanks or comments
        return stmt;
    }
    sqlite3 *db;
};

} // namespace

std::unique_ptr<Driver_Connection> SQLiteConnection_open(URL_T url) {
    const char *path = URL_getPath(url);
    if (!path || !*path || (path[0] == '/' && !path[1]))
        throw Driver_Error{"No database file given in the URL"};
    sqlite3 *db = nullptr;
    // One thread at a time uses a connection, so SQLite's per-connection mutex is not needed
    int status = sqlite3_open_v2(
        path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (status != SQLITE_OK) {
        Driver_Error e{db ? sqlite3_errmsg(db) : sqlite3_errstr(status)};
        sqlite3_close_v2(db);
        throw e;
    }
    auto connection = std::make_unique<SQLiteConnection>(db);
    sqlite3_busy_timeout(db, DATABASE_BUSY_TIMEOUT);
    sqlite3_extended_result_codes(db, 0);
    connection->execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    return connection;
}
