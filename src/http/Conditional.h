#ifndef CONDITIONAL_INCLUDED
#define CONDITIONAL_INCLUDED

#include <cstdint>

/*
 * Conditional and range requests, decided from the request's header values and the
 * facts of the representation alone: nothing here reads a request, writes a response or
 * looks at a file, so the file servlet, the page servlet and any protocol ask the same
 * questions and get the same answers.
 *
 * Conditional_preconditions weighs If-Match (or, without it, If-Unmodified-Since), then
 * If-None-Match (or, without it and for GET and HEAD only, If-Modified-Since), and tells
 * whether the answer goes on (200), is "not modified" (304) or fails its precondition
 * (412). Conditional_ranges then weighs Range and If-Range for a GET and tells whether
 * the whole representation goes out (200), some ranges of it (206), or none of what was
 * asked exists (416).
 *
 * Entity tags are compared as whole quoted tags in comma-separated lists: strongly for
 * If-Match and If-Range (a weak tag "W/..." never matches), weakly for If-None-Match (the
 * "W/" is ignored). A list that is not made of entity tags matches nothing. A date is an
 * HTTP date (Time_parseHttp against now); a value that is not one, or a header sent with
 * several values, is no condition.
 *
 * A representation may have a gzip form beside its plain one, negotiated on
 * Accept-Encoding, with a tag of its own. Either tag names the version, so If-Match takes
 * both; If-None-Match takes the tag of the form the answer would be in and the plain one,
 * and a 304 names the tag matched. Ranges are always of the plain form.
 */

/* Most ranges one Range header may ask for: with more, it is ignored (the whole answer) */
#define CONDITIONAL_MAX_RANGES 32

/* The representation the answer is about */
typedef struct Conditional_Entity_T {
    const char *etag;     // the entity tag of the plain form, quotes included
    const char *gzipEtag; // that of the gzip form when the answer is negotiated, else null
    bool gzip;            // the answer would be the gzip form (gzipEtag is then set)
    int64_t modified;     // the modification time (Last-Modified), seconds
    int64_t size;         // bytes of the plain form
} Conditional_Entity_T;

/* The request's conditional header values; a null pointer for a header it did not send */
typedef struct Conditional_Request_T {
    int method;                     // method code (HTTP_GET, HTTP_HEAD, ... of HttpRequest)
    const char **ifMatch;           // every If-Match line, null-terminated
    const char **ifNoneMatch;       // every If-None-Match line, null-terminated
    const char **ifModifiedSince;   // every If-Modified-Since line, null-terminated
    const char **ifUnmodifiedSince; // every If-Unmodified-Since line, null-terminated
    const char *range;              // a Range value
    const char *ifRange;            // an If-Range value
} Conditional_Request_T;

/* What the preconditions make of the answer */
typedef struct Conditional_Decision_T {
    int status;       // 200: answer as asked; 304: not modified; 412: precondition failed
    const char *etag; // the tag the answer names: for a 304 of If-None-Match the one it
                      // matched, else that of the form the answer would be in
} Conditional_Decision_T;

/* A range of bytes, both ends included */
typedef struct Conditional_Range_T {
    int64_t first;
    int64_t last;
} Conditional_Range_T;

/* What Range and If-Range make of the answer */
typedef struct Conditional_Ranges_T {
    int status;       // 200: the whole representation; 206: the ranges; 416: none satisfiable
    bool gzip;        // the answer is the gzip form (a 200 only)
    const char *etag; // the tag of the form the answer is in
    int count;        // ranges of a 206, in the order asked, none overlapping
    Conditional_Range_T ranges[CONDITIONAL_MAX_RANGES];
} Conditional_Ranges_T;

/* The preconditions of request on entity at time now (seconds): 200, 304 or 412. The
 * request and entity are non-null and entity has its tag */
Conditional_Decision_T Conditional_preconditions(const Conditional_Request_T *request,
                                                 const Conditional_Entity_T *entity, int64_t now);
/* The ranges a request (that passed its preconditions) asks of entity at time now:
 * 206 with the satisfiable ranges when Range is a valid byte-range set of a GET whose
 * If-Range, if any, holds; 416 when none of them is satisfiable; else 200. A Range that is
 * not valid, has more than CONDITIONAL_MAX_RANGES ranges or overlapping ones, or asks
 * anything of an empty representation is ignored */
Conditional_Ranges_T Conditional_ranges(const Conditional_Request_T *request,
                                        const Conditional_Entity_T *entity, int64_t now);

#endif
