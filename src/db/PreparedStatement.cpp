#include "db/PreparedStatement.h"

#include "db/ConnectionPool.h"
#include "db/Driver.h"
#include "exceptions/Exception.h"

struct PreparedStatement_S {
    Connection_T connection = nullptr;
    std::unique_ptr<Driver_Statement> driver;
    ResultSet_T resultSet = nullptr; // of the last execution
    int parameters = 0;
};

[[noreturn]] static void _abort(PreparedStatement_T S, const char *error) {
    ConnectionPool_abort(Connection_getPool(S->connection), error);
}

/* The driver's number of a parameter numbered from 1; out of range is a failure */
static int _parameter(PreparedStatement_T S, int parameter) {
    if (parameter < 1 || parameter > S->parameters) {
        char error[96];
        snprintf(error, sizeof error, "Parameter index %d is out of range (1..%d)", parameter,
                 S->parameters);
        _abort(S, error);
    }
    return parameter - 1;
}

void PreparedStatement_setString(PreparedStatement_T S, int parameter, const char *text) {
    ASSERT(S);
    int i = _parameter(S, parameter);
    try {
        S->driver->setString(i, text);
    } catch (const Driver_Error &e) {
        _abort(S, e.message.c_str());
    }
}

void PreparedStatement_setInt(PreparedStatement_T S, int parameter, long long value) {
    ASSERT(S);
    int i = _parameter(S, parameter);
    try {
        S->driver->setInt(i, value);
    } catch (const Driver_Error &e) {
        _abort(S, e.message.c_str());
    }
}

void PreparedStatement_setBlob(PreparedStatement_T S, int parameter, const void *bytes, int size) {
    ASSERT(S);
    ASSERT(size >= 0);
    int i = _parameter(S, parameter);
    try {
        if (!bytes || size == 0)
            S->driver->setNull(i);
        else
            S->driver->setBlob(i, bytes, size);
    } catch (const Driver_Error &e) {
        _abort(S, e.message.c_str());
    }
}

void PreparedStatement_execute(PreparedStatement_T S) {
    ASSERT(S);
    ResultSet_free(&S->resultSet);
    try {
        S->driver->execute();
    } catch (const Driver_Error &e) {
        _abort(S, e.message.c_str());
    }
}

ResultSet_T PreparedStatement_executeQuery(PreparedStatement_T S) {
    ASSERT(S);
    ResultSet_free(&S->resultSet);
    std::unique_ptr<Driver_ResultSet> rows;
    try {
        rows = S->driver->executeQuery();
    } catch (const Driver_Error &e) {
        _abort(S, e.message.c_str());
    }
    S->resultSet = ResultSet_new(S->connection, std::move(rows));
    return S->resultSet;
}

PreparedStatement_T PreparedStatement_new(Connection_T C,
                                          std::unique_ptr<Driver_Statement> driver) {
    ASSERT(C);
    ASSERT(driver);
    auto S = new PreparedStatement_S;
    S->connection = C;
    S->parameters = driver->parameterCount();
    S->driver = std::move(driver);
    return S;
}

void PreparedStatement_free(PreparedStatement_T *S) {
    ASSERT(S && *S);
    ResultSet_free(&(*S)->resultSet);
    delete *S;
    *S = nullptr;
}
