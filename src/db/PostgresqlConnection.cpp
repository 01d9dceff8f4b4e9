#include <cstring>
#include <libpq-fe.h>
#include <map>
#include <optional>
#include <poll.h>
#include <vector>

#include "db/ConnectionPool.h"
#include "db/Driver.h"

/* The PostgreSQL driver over libpq: "postgresql://user:password@host:port/database".
 * Statements are prepared on the server once per connection and SQL text, and kept for
 * later uses of the connection; results come as text, bytea columns are decoded for
 * blob reads. */

#define BYTEAOID 17
/* Server-side statements a connection keeps before they are all dropped */
#define PG_STATEMENT_CACHE 128
#define PG_CONNECT_TIMEOUT "10"

namespace {

/* The connection's or the result's error text without its line end */
[[noreturn]] void _fail(const char *error) {
    std::string message = error && *error ? error : "Unknown PostgreSQL error";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    throw Driver_Error{message};
}

/* Owns a PGresult */
struct Result {
    explicit Result(PGresult *res) : res(res) {}
    ~Result() { PQclear(res); }
    Result(const Result &) = delete;
    Result &operator=(const Result &) = delete;
    PGresult *release() {
        PGresult *r = res;
        res = nullptr;
        return r;
    }
    PGresult *res;
};

/* Throws the error of a command that did not succeed */
void _check(PGconn *conn, PGresult *res) {
    ExecStatusType status = PQresultStatus(res);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY)
        return;
    _fail(res ? PQresultErrorMessage(res) : PQerrorMessage(conn));
}

/* SQL with '?' parameters written as $1, $2 ...; quoted texts, quoted names and comments
 * are copied as they are */
std::string _translate(const char *sql, int *count) {
    std::string out;
    int n = 0;
    for (const char *p = sql; *p; p++) {
        char c = *p;
        if (c == '\'' || c == '"') {
            out += c;
            for (p++; *p; p++) {
                out += *p;
                if (*p == c) {
                    if (p[1] == c) // doubled quote inside
                        out += *++p;
                    else
                        break;
                }
            }
            if (!*p) break;
        } else if (c == '-' && p[1] == '-') {
            for (; *p && *p != '\n'; p++) out += *p;
            if (!*p) break;
            out += '\n';
        } else if (c == '/' && p[1] == '*') {
            const char *end = strstr(p + 2, "*/");
            size_t length = end ? (size_t)(end + 2 - p) : strlen(p);
            out.append(p, length);
            p += length - 1;
        } else if (c == '?') {
            out += '$';
            out += std::to_string(++n);
        } else {
            out += c;
        }
    }
    *count = n;
    return out;
}

class PostgresqlResultSet : public Driver_ResultSet {
  public:
    explicit PostgresqlResultSet(PGresult *res)
        : res(res), rows(PQntuples(res)), columns(PQnfields(res)), blobs(columns) {}
    ~PostgresqlResultSet() override {
        _clearBlobs();
        PQclear(res);
    }
    bool next() override {
        _clearBlobs();
        if (row < rows) row++;
        return row < rows;
    }
    int columnCount() override { return columns; }
    const char *columnName(int column) override { return PQfname(res, column); }
    const char *getString(int column) override {
        if (PQgetisnull(res, row, column)) return nullptr;
        return PQgetvalue(res, row, column);
    }
    long long getInt(int column) override { return Driver_parseInt(getString(column), column); }
    const void *getBlob(int column, int *size) override {
        *size = 0;
        if (PQgetisnull(res, row, column)) return nullptr;
        const char *value = PQgetvalue(res, row, column);
        if (PQftype(res, column) != BYTEAOID) {
            *size = PQgetlength(res, row, column);
            return value;
        }
        if (!blobs[column].bytes) {
            size_t length = 0;
            blobs[column].bytes = PQunescapeBytea((const unsigned char *)value, &length);
            if (!blobs[column].bytes) throw Driver_Error{"Cannot decode bytea value"};
            blobs[column].size = (int)length;
        }
        *size = blobs[column].size;
        return blobs[column].bytes;
    }

  private:
    void _clearBlobs() {
        for (auto &b : blobs) {
            if (b.bytes) PQfreemem(b.bytes);
            b = {};
        }
    }
    struct Blob {
        unsigned char *bytes = nullptr;
        int size = 0;
    };
    PGresult *res;
    int rows;
    int columns;
    int row = -1;
    std::vector<Blob> blobs; // bytea columns of the current row, decoded on demand
};

class PostgresqlStatement : public Driver_Statement {
  public:
    PostgresqlStatement(PGconn *conn, std::string name, int count)
        : conn(conn), name(std::move(name)), values(count), formats(count, 0) {}
    int parameterCount() override { return (int)values.size(); }
    void setString(int parameter, const char *text) override {
        _set(parameter, text, text ? strlen(text) : 0, 0);
    }
    void setInt(int parameter, long long value) override {
        std::string text = std::to_string(value);
        _set(parameter, text.c_str(), text.size(), 0);
    }
    void setBlob(int parameter, const void *bytes, int size) override {
        _set(parameter, (const char *)bytes, (size_t)size, 1);
    }
    void setNull(int parameter) override { _set(parameter, nullptr, 0, 0); }
    void execute() override {
        Result result(_run());
        _check(conn, result.res);
    }
    std::unique_ptr<Driver_ResultSet> executeQuery() override {
        Result result(_run());
        _check(conn, result.res);
        return std::make_unique<PostgresqlResultSet>(result.release());
    }

  private:
    void _set(int parameter, const char *bytes, size_t length, int format) {
        if (bytes)
            values[parameter].emplace(bytes, length);
        else
            values[parameter].reset();
        formats[parameter] = format;
    }
    PGresult *_run() {
        std::vector<const char *> v(values.size());
        std::vector<int> lengths(values.size());
        for (size_t i = 0; i < values.size(); i++) {
            v[i] = values[i] ? values[i]->data() : nullptr;
            lengths[i] = values[i] ? (int)values[i]->size() : 0;
        }
        return PQexecPrepared(conn, name.c_str(), (int)values.size(), v.data(), lengths.data(),
                              formats.data(), 0);
    }
    PGconn *conn;
    std::string name;
    std::vector<std::optional<std::string>> values;
    std::vector<int> formats;
};

class PostgresqlConnection : public Driver_Connection {
  public:
    explicit PostgresqlConnection(PGconn *conn) : conn(conn) {}
    ~PostgresqlConnection() override { PQfinish(conn); }
    bool ping() override {
        if (PQstatus(conn) != CONNECTION_OK) return false;
        // An idle connection gets nothing from the server (the pool does not listen for
        // notifications) unless the server is ending it: an error report, then the end
        // of the stream. Anything readable here means the connection is finished
        struct pollfd p = {PQsocket(conn), POLLIN, 0};
        if (p.fd < 0) return false;
        return poll(&p, 1, 0) == 0;
    }
    bool reset() override {
        if (PQstatus(conn) != CONNECTION_OK) return false;
        if (PQtransactionStatus(conn) != PQTRANS_IDLE) {
            Result r(PQexec(conn, "ROLLBACK;"));
            if (PQresultStatus(r.res) != PGRES_COMMAND_OK) return false;
        }
        if (prepared.size() > PG_STATEMENT_CACHE) {
            Result r(PQexec(conn, "DEALLOCATE ALL;"));
            if (PQresultStatus(r.res) != PGRES_COMMAND_OK) return false;
            prepared.clear();
        }
        return PQtransactionStatus(conn) == PQTRANS_IDLE;
    }
    void execute(const char *sql) override {
        Result r(PQexec(conn, sql));
        _check(conn, r.res);
    }
    std::unique_ptr<Driver_ResultSet> executeQuery(const char *sql) override {
        // Extended protocol: one statement, results as text
        Result r(PQexecParams(conn, sql, 0, nullptr, nullptr, nullptr, nullptr, 0));
        _check(conn, r.res);
        return std::make_unique<PostgresqlResultSet>(r.release());
    }
    std::unique_ptr<Driver_Statement> prepare(const char *sql) override {
        auto found = prepared.find(sql);
        if (found == prepared.end()) {
            int count = 0;
            std::string translated = _translate(sql, &count);
            std::string name = "brolix_" + std::to_string(++statements);
            Result r(PQprepare(conn, name.c_str(), translated.c_str(), 0, nullptr));
            _check(conn, r.res);
            found = prepared.emplace(sql, Prepared{name, count}).first;
        }
        return std::make_unique<PostgresqlStatement>(conn, found->second.name, found->second.count);
    }

  private:
    struct Prepared {
        std::string name;
        int count;
    };
    PGconn *conn;
    std::map<std::string, Prepared> prepared; // server-side statements by SQL text
    long statements = 0;
};

/* Server notices ("table does not exist, skipping" ...) only under the debug switch */
void _notice(void *, const char *message) {
    if (ConnectionPool_Debug) fprintf(stderr, "%s", message);
}

} // namespace

std::unique_ptr<Driver_Connection> PostgresqlConnection_open(URL_T url) {
    // Options from the URL; parameters of its query string are added or replace them
    std::map<std::string, std::string> options;
    if (URL_getHost(url)) options["host"] = URL_getHost(url);
    if (URL_getPort(url) > 0) options["port"] = std::to_string(URL_getPort(url));
    if (URL_getUser(url)) options["user"] = URL_getUser(url);
    if (URL_getPassword(url)) options["password"] = URL_getPassword(url);
    const char *path = URL_getPath(url);
    if (path && *path == '/') path++;
    if (path && *path) options["dbname"] = path;
    options["connect_timeout"] = PG_CONNECT_TIMEOUT;
    if (const char **names = URL_getParameterNames(url))
        for (; *names; names++) options[*names] = URL_getParameter(url, *names);
    std::vector<const char *> keywords, values;
    for (auto &[k, v] : options) {
        keywords.push_back(k.c_str());
        values.push_back(v.c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    PGconn *conn = PQconnectdbParams(keywords.data(), values.data(), 0);
    if (!conn) throw Driver_Error{"Cannot allocate a PostgreSQL connection"};
    if (PQstatus(conn) != CONNECTION_OK) {
        std::string error = PQerrorMessage(conn);
        PQfinish(conn);
        _fail(error.c_str());
    }
    PQsetNoticeProcessor(conn, _notice, nullptr);
    return std::make_unique<PostgresqlConnection>(conn);
}
