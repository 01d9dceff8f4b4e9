#ifndef URLCONNECTION_INCLUDED
#define URLCONNECTION_INCLUDED

#include <cstdarg>

#include "net/URL.h"

/*
 * Opens what a URL names: a file, read through a heap InputStream, or an http or https
 * resource fetched with a minimal HTTP/1.1 client over a Socket (TLS verification per
 * the thread's SSLClient_Config). A connection belongs to its URL, which creates it
 * (URL_getConnection) and frees it (URL_free).
 */

/* A connection for U with method GET, no extra headers and status 503 */
URLConnection_T URLConnection_new(URL_T U);
/* Closes the socket or the file and its stream, frees the headers; clears *C */
void URLConnection_free(URLConnection_T *C);

/* "GET" or "POST" (case ignored); anything else is AssertException "Method not
 * supported". POST sends the query string as a form body */
void URLConnection_setMethod(URLConnection_T C, const char *method);
const char *URLConnection_getMethod(URLConnection_T C);
/* Adds, or replaces (name compared without regard to case), an extra request header
 * with the formatted value */
void URLConnection_addHeader(URLConnection_T C, const char *name, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
/* The value of an extra request header, or null; name must not be null */
const char *URLConnection_getHeader(URLConnection_T C, const char *name);
/* The response status; 503 until a status line has been read */
int URLConnection_status(URLConnection_T C);

/* The stream of what the URL names; the same stream on later calls. For a file, the
 * file opened for reading; for http and https, the response body after the request has
 * been made and the response head read. Failures raise IOException */
InputStream_T URLConnection_getInputStream(URLConnection_T C);

#endif
