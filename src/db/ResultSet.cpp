#include "db/ResultSet.h"

#include <cstdio>

#include "db/ConnectionPool.h"
#include "db/Driver.h"
#include "exceptions/Exception.h"
#include "util/Str.h"

struct ResultSet_S {
    Connection_T connection = nullptr;
    std::unique_ptr<Driver_ResultSet> driver;
    int columns = 0;
    bool onRow = false; // a row is current
};

[[noreturn]] static void _abort(ResultSet_T R, const char *error) {
    ConnectionPool_abort(Connection_getPool(R->connection), error);
}

/* The driver's number of a column numbered from 1, with a current row; else a failure */
static int _column(ResultSet_T R, int column) {
    char error[96];
    if (!R->onRow) {
        snprintf(error, sizeof error, "No current row in the result set");
        _abort(R, error);
    }
    if (column < 1 || column > R->columns) {
        snprintf(error, sizeof error, "Column index %d is out of range (1..%d)", column,
                 R->columns);
        _abort(R, error);
    }
    return column - 1;
}

/* The number of the column named name (case ignored), the first of equal names */
static int _named(ResultSet_T R, const char *name) {
    ASSERT(name);
    for (int i = 0; i < R->columns; i++)
        if (Str_isEqual(R->driver->columnName(i), name)) return i + 1;
    char error[EXCEPTION_MESSAGE_LENGTH];
    snprintf(error, sizeof error, "Invalid column name '%s'", name);
    _abort(R, error);
}

bool ResultSet_next(ResultSet_T R) {
    ASSERT(R);
    try {
        R->onRow = R->driver->next();
    } catch (const Driver_Error &e) {
        R->onRow = false;
        _abort(R, e.message.c_str());
    }
    return R->onRow;
}

const char *ResultSet_getString(ResultSet_T R, int column) {
    ASSERT(R);
    int i = _column(R, column);
    try {
        return R->driver->getString(i);
    } catch (const Driver_Error &e) {
        _abort(R, e.message.c_str());
    }
}

const char *ResultSet_getStringByName(ResultSet_T R, const char *name) {
    ASSERT(R);
    return ResultSet_getString(R, _named(R, name));
}

long long ResultSet_getInt(ResultSet_T R, int column) {
    ASSERT(R);
    int i = _column(R, column);
    try {
        return R->driver->getInt(i);
    } catch (const Driver_Error &e) {
        _abort(R, e.message.c_str());
    }
}

long long ResultSet_getIntByName(ResultSet_T R, const char *name) {
    ASSERT(R);
    return ResultSet_getInt(R, _named(R, name));
}

const void *ResultSet_getBlob(ResultSet_T R, int column, int *size) {
    ASSERT(R);
    ASSERT(size);
    int i = _column(R, column);
    try {
        return R->driver->getBlob(i, size);
    } catch (const Driver_Error &e) {
        _abort(R, e.message.c_str());
    }
}

const void *ResultSet_getBlobByName(ResultSet_T R, const char *name, int *size) {
    ASSERT(R);
    return ResultSet_getBlob(R, _named(R, name), size);
}

ResultSet_T ResultSet_new(Connection_T C, std::unique_ptr<Driver_ResultSet> driver) {
    ASSERT(C);
    ASSERT(driver);
    auto R = new ResultSet_S;
    R->connection = C;
    R->columns = driver->columnCount();
    R->driver = std::move(driver);
    return R;
}

void ResultSet_free(ResultSet_T *R) {
    ASSERT(R);
    delete *R;
    *R = nullptr;
}
