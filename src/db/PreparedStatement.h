#ifndef PREPAREDSTATEMENT_INCLUDED
#define PREPAREDSTATEMENT_INCLUDED

#include "db/Connection.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A statement with '?' parameters numbered from 1, made by Connection_prepareStatement
 * and freed with its connection. Bound values are copied and stay bound for later
 * executions; binding anew may end the rows of the last execution. A parameter number
 * out of range is a database failure.
 */

/* A null text binds NULL */
void PreparedStatement_setString(PreparedStatement_T S, int parameter, const char *text);
void PreparedStatement_setInt(PreparedStatement_T S, int parameter, long long value);
/* An empty blob (null bytes or size 0) binds NULL */
void PreparedStatement_setBlob(PreparedStatement_T S, int parameter, const void *bytes, int size);
/* Runs the statement, discarding any rows */
void PreparedStatement_execute(PreparedStatement_T S);
/* Runs the statement; the result set lives until the statement runs again or the
 * connection is closed */
ResultSet_T PreparedStatement_executeQuery(PreparedStatement_T S);

/* -- Used by the connection */
void PreparedStatement_free(PreparedStatement_T *S);

#ifdef __cplusplus
}

#include <memory>

class Driver_Statement;

PreparedStatement_T PreparedStatement_new(Connection_T C, std::unique_ptr<Driver_Statement> driver);
#endif

#endif
