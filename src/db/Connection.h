#ifndef CONNECTION_INCLUDED
#define CONNECTION_INCLUDED

#include "Container.h"
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A database connection handed out by a pool. Its statements and result sets belong to
 * it and are freed when it goes back to the pool with Connection_close.
 */

typedef struct Connection_S *Connection_T;
typedef struct PreparedStatement_S *PreparedStatement_T;
typedef struct ResultSet_S *ResultSet_T;

/* Returns the connection to its pool: its statements and result sets are freed and a
 * transaction left open is rolled back; a connection that stopped working is closed */
void Connection_close(Connection_T C);

/* A statement of sql with '?' parameters, numbered from 1 */
PreparedStatement_T Connection_prepareStatement(Connection_T C, const char *sql);
/* Run the SQL formatted printf-style; execute runs every statement of the text */
void Connection_execute(Connection_T C, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
ResultSet_T Connection_executeQuery(Connection_T C, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/* -- Used by the pool and the statements */

void Connection_free(Connection_T *C);
ConnectionPool_T Connection_getPool(Connection_T C);
/* A cheap check that the connection still works */
bool Connection_ping(Connection_T C);
/* Frees statements and result sets and ends an open transaction; false when the
 * connection is no longer usable */
bool Connection_clear(Connection_T C);
/* Whether the connection is idle in its pool, and since when (steady clock, seconds) */
bool Connection_isAvailable(Connection_T C);
void Connection_setAvailable(Connection_T C, bool available);
long long Connection_getLastAccessedTime(Connection_T C);

#ifdef __cplusplus
}

#include <string>

class Driver_Connection;

/* Opens a connection to the pool's database; null and the driver's text in error when
 * that fails */
Connection_T Connection_new(ConnectionPool_T P, std::string &error);
#endif

#endif
