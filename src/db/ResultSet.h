#ifndef RESULTSET_INCLUDED
#define RESULTSET_INCLUDED

#include "db/Connection.h"
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The rows of a query, read forward one at a time. Columns are numbered from 1 or found
 * by name (case ignored). A column out of range, an unknown name, a read with no current
 * row and an integer read of a text that is not a number are database failures. Texts
 * and blobs stay valid until the next row.
 */

/* Moves to the next row: true while a row is available */
bool ResultSet_next(ResultSet_T R);
/* The column as text, null for NULL */
const char *ResultSet_getString(ResultSet_T R, int column);
const char *ResultSet_getStringByName(ResultSet_T R, const char *name);
/* The column as an integer, 0 for NULL */
long long ResultSet_getInt(ResultSet_T R, int column);
long long ResultSet_getIntByName(ResultSet_T R, const char *name);
/* The column's bytes with their number in *size; null and 0 for NULL */
const void *ResultSet_getBlob(ResultSet_T R, int column, int *size);
const void *ResultSet_getBlobByName(ResultSet_T R, const char *name, int *size);

/* -- Used by connections and statements */
void ResultSet_free(ResultSet_T *R);

#ifdef __cplusplus
}

#include <memory>

class Driver_ResultSet;

ResultSet_T ResultSet_new(Connection_T C, std::unique_ptr<Driver_ResultSet> driver);
#endif

#endif
