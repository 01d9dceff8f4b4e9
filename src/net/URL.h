#ifndef URL_INCLUDED
#define URL_INCLUDED

#include <stdarg.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A parsed URL: scheme, user and password, host (a name or a bracketed IPv6 address),
 * port with the scheme's default, path, query string, fragment and the parameters of
 * the query string and of the path. The URL owns all its strings; getters return them
 * (null when absent) for as long as the URL lives and no setter replaces them.
 *
 * Known schemes and their default ports (case ignored): http 80, https 443, feed 80,
 * ftp 21, gopher 70, imap 143, imaps 993, ldap 389, ldaps 636, mysql 3306, nntp 119,
 * oracle 1521, pop 110, pops 995, postgresql 5432, ssh 22, telnet 23; file and any other
 * run of letters and digits -1.
 *
 * Also the percent-encoding helpers, path normalisation and the absolute-URL test.
 * A URL and its connection belong to one thread at a time.
 */

typedef struct URL_S *URL_T;
typedef struct URLConnection_S *URLConnection_T;
typedef struct InputStream_S *InputStream_T;

/* Parses text; null for a null or empty text, a text without a scheme followed by "://"
 * or a port number above 65535. Never raises for bad input */
URL_T URL_new(const char *text);
/* URL_new of the formatted text; a null format gives null */
URL_T URL_create(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
URL_T URL_vcreate(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));
/* The "file://" URL of a file path. A relative path is made absolute when it resolves,
 * and the path is escaped so that the URL's decoding gives it back
 * unchanged, spaces and percent signs too. Null for a null or empty path */
URL_T URL_fromPath(const char *path);
/* Frees the URL, its connection (socket, file stream and descriptor), parameters and
 * caches; clears *U */
void URL_free(URL_T *U);

/* The getters the database library binds to at run time: plain C symbols */
/* The scheme as written */
const char *URL_getProtocol(URL_T U);
/* Percent-decoded user and password, or null */
const char *URL_getUser(URL_T U);
const char *URL_getPassword(URL_T U);
/* The host as written, without the brackets of an IPv6 address, or null */
const char *URL_getHost(URL_T U);
/* The port the text named, else the scheme's default (-1 when it has none) */
int URL_getPort(URL_T U);
/* The percent-decoded path ('+' kept as it is), or null */
const char *URL_getPath(URL_T U);
/* The value of the most recently added parameter named name (compared byte for byte), or
 * null. name must not be null */
const char *URL_getParameter(URL_T U, const char *name);
/* The parameter names, newest first, ending with a null pointer; null when there are no
 * parameters. The array belongs to the URL */
const char **URL_getParameterNames(URL_T U);

/* True when the host was written in brackets */
bool URL_isIPv6(URL_T U);
/* The raw query string (not decoded) and the fragment, or null */
const char *URL_getQueryString(URL_T U);
const char *URL_getRef(URL_T U);

/* Replace the stored user, password (null clears) or path (non-null) and drop the cached
 * text of URL_toString */
void URL_setUser(URL_T U, const char *user);
void URL_setPassword(URL_T U, const char *password);
void URL_setPath(URL_T U, const char *path);

/* The URL as text, without the fragment, with user and password as stored (decoded) and
 * the port only when the text named one; built once and cached */
const char *URL_toString(URL_T U);

/* The URL's connection, made on first use. IOException "Cannot create URLConnection --
 * Protocol '%s' not supported" unless the scheme is "file" or starts with "http" */
URLConnection_T URL_getConnection(URL_T U);
/* URLConnection_getInputStream of the URL's connection */
InputStream_T URL_getInputStream(URL_T U);

/* In place: "+" becomes a space and "%" with two hexadecimal digits the byte they give; a
 * "%" followed by fewer than two characters ends the text, a "%" not followed by two
 * hexadecimal digits is kept as it is. Null and empty texts are returned unchanged */
char *URL_unescape(char *s);
/* URL_unescape for a path, where '+' is itself and never a space */
char *URL_unescapePath(char *s);
/* A new heap string with every unsafe byte written as "%" and two upper-case hexadecimal
 * digits; null gives null */
char *URL_escape(const char *s);
/* In place: repeated slashes collapsed, "." segments removed, ".." segments removed with
 * the segment before them, never above the root; a text that is left with no segment
 * becomes "/", except the empty text, which stays empty (its buffer may hold only the
 * terminator). Null gives null */
char *URL_normalize(char *path);
/* True for the bytes 0x00 to 0x20 and 0x7F to 0xFF and for " # % < > [ \ ] ^ ` { | } */
bool URL_isunsafe(int c);
/* True if the first ':' after the first character is followed by "//" */
bool URL_isabsolute(const char *text);

#ifdef __cplusplus
}
#endif

#endif
