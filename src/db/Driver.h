#ifndef DRIVER_INCLUDED
#define DRIVER_INCLUDED

#include <memory>
#include <string>

#include "net/URL.h"

/*
 * What a database driver offers the pool: a connection, its prepared statements and the
 * result sets they produce. A driver reports a failure by throwing Driver_Error with its
 * own error text; the public layer hands that text to the pool's abort handler. Columns
 * and parameters are numbered from 0 here; the public layer checks the ranges.
 */

/* A driver failure and the driver's error text */
struct Driver_Error {
    std::string message;
};

class Driver_ResultSet {
  public:
    virtual ~Driver_ResultSet() = default;
    /* Moves to the next row; false at the end */
    virtual bool next() = 0;
    virtual int columnCount() = 0;
    virtual const char *columnName(int column) = 0;
    /* The column of the current row as text (zero-terminated) or null for NULL; valid
     * until the next row */
    virtual const char *getString(int column) = 0;
    /* The column as an integer; NULL is 0 */
    virtual long long getInt(int column) = 0;
    /* The column's bytes and their number, or null and 0 for NULL; valid until the next
     * row */
    virtual const void *getBlob(int column, int *size) = 0;
};

class Driver_Statement {
  public:
    virtual ~Driver_Statement() = default;
    virtual int parameterCount() = 0;
    /* Bindings are copied and stay set across executions */
    virtual void setString(int parameter, const char *text) = 0;
    virtual void setInt(int parameter, long long value) = 0;
    virtual void setBlob(int parameter, const void *bytes, int size) = 0;
    virtual void setNull(int parameter) = 0;
    virtual void execute() = 0;
    /* The rows of one execution; a later execution of the statement ends them */
    virtual std::unique_ptr<Driver_ResultSet> executeQuery() = 0;
};

class Driver_Connection {
  public:
    virtual ~Driver_Connection() = default;
    /* A cheap check, without a round trip where possible, that the connection still
     * works */
    virtual bool ping() = 0;
    /* Ends a transaction the user left open; false when the connection is unusable */
    virtual bool reset() = 0;
    /* Runs one or more statements, discarding rows */
    virtual void execute(const char *sql) = 0;
    virtual std::unique_ptr<Driver_ResultSet> executeQuery(const char *sql) = 0;
    virtual std::unique_ptr<Driver_Statement> prepare(const char *sql) = 0;
};

/* Open a connection to the database the URL names; Driver_Error when that fails */
std::unique_ptr<Driver_Connection> SQLiteConnection_open(URL_T url);
std::unique_ptr<Driver_Connection> PostgresqlConnection_open(URL_T url);

/* Parses a whole column text as a decimal integer (surrounding whitespace allowed);
 * Driver_Error otherwise */
long long Driver_parseInt(const char *text, int column);

#endif
