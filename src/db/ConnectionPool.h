#ifndef CONNECTIONPOOL_INCLUDED
#define CONNECTIONPOOL_INCLUDED

#include "Container.h"
#include "db/Connection.h"
#include "db/PreparedStatement.h"
#include "db/ResultSet.h"
#include "net/URL.h"
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A pool of connections to one database, named by a URL:
 *
 *   sqlite:///path/to/file.db                      (embedded; the file is created when
 *                                                   missing)
 *   postgresql://user:password@host:port/database  (libpq; parameters of the query
 *                                                   string are passed on as libpq
 *                                                   connection options, e.g.
 *                                                   ?sslmode=require or ?host=/socket/dir)
 *
 * Set up with the setters (initial connections 5, maximum 20, no reaper, no abort
 * handler), then started. Every database failure in this layer calls the abort handler
 * with the driver's error text; the handler is expected to throw SQLException with it.
 * Without a handler, or when the handler returns, SQLException is thrown with the text.
 *
 * The pool is safe to use from many threads; a connection and everything made from it
 * belong to one thread at a time until Connection_close returns it.
 */

/* The library's debug switch: when non-zero, connections opened and closed, reaping and
 * failures are reported on standard error */
extern int ConnectionPool_Debug;

/* True when a driver exists for the URL scheme (case ignored): "sqlite", "postgresql" */
bool Connection_isSupported(const char *protocol);

/* A pool for url, which the pool keeps but does not free (take it back with
 * ConnectionPool_getURL). SQLException "Database protocol '%s' not supported" for a scheme
 * without a driver */
ConnectionPool_T ConnectionPool_new(URL_T url);
/* Closes every connection (also those still out: none may be used afterwards), stops the
 * reaper and frees the pool; clears *P. The URL is not freed */
void ConnectionPool_free(ConnectionPool_T *P);
URL_T ConnectionPool_getURL(ConnectionPool_T P);

/* Connections opened by ConnectionPool_start and kept by the reaper (not negative) */
void ConnectionPool_setInitialConnections(ConnectionPool_T P, int n);
/* Upper bound on open connections (not negative) */
void ConnectionPool_setMaxConnections(ConnectionPool_T P, int n);
/* Every `seconds` (above 0) a background sweep closes connections that were idle that
 * long, down to the initial number, and drops idle connections that stopped working.
 * Takes effect at start */
void ConnectionPool_setReaper(ConnectionPool_T P, int seconds);
/* handler(error) is called with the driver's error text of every database failure */
void ConnectionPool_setAbortHandler(ConnectionPool_T P, void (*handler)(const char *error));

/* Opens the initial connections and starts the reaper when one is set. A connection
 * that cannot be opened is a failure, "Failed to start connection pool -- %s" through
 * the abort handler. Starting a started pool does nothing */
void ConnectionPool_start(ConnectionPool_T P);

/* An idle connection that still works, else a new one while the maximum allows; null
 * when none can be had (the cause is reported under the debug switch). Never waits for
 * a connection to be returned */
Connection_T ConnectionPool_getConnection(ConnectionPool_T P);

/* Open connections, and those of them currently handed out */
int ConnectionPool_size(ConnectionPool_T P);
int ConnectionPool_active(ConnectionPool_T P);

/* -- Used by the connections */

/* Takes a connection back (Connection_close) */
void ConnectionPool_returnConnection(ConnectionPool_T P, Connection_T C);
/* Passes error to the abort handler, then throws SQLException with it */
__attribute__((noreturn)) void ConnectionPool_abort(ConnectionPool_T P, const char *error);

#ifdef __cplusplus
}
#endif

#endif
