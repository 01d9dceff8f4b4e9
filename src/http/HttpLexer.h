#ifndef HTTPLEXER_INCLUDED
#define HTTPLEXER_INCLUDED

#include <cstdint>

/*
 * The HTTP request syntax the container accepts. HttpLexer_parse scans one request head
 * (request line, header lines and the empty line that ends them) in one pass, in place
 * (it writes zero bytes into the head to cut tokens out), fills the request, creates its
 * response and gives an HTTP status: 200 when the request may proceed, else the error
 * status with a short message for the error page. HttpLexer_parseUrlencoded reads
 * application/x-www-form-urlencoded text into request parameters and
 * HttpLexer_parseMultipart a multipart/form-data body into parts.
 */

typedef struct HttpRequest_S *HttpRequest_T;
typedef struct HttpResponse_S *HttpResponse_T;
typedef struct InetAddress_S *InetAddress_T;

/* Body kinds, by the Content-Type prefix */
#define HTTP_BODY_FORM 0
#define HTTP_BODY_MULTIPART 1
#define HTTP_BODY_XML 2
#define HTTP_BODY_JSON 3

/* One parse: the caller zeroes it and sets head, end, request and connection */
typedef struct HttpLexer_State_T {
    int status;               // the result; 200 when the request may proceed
    char message[64];         // text for the error page, empty unless an error set one
    char *head;               // first byte of the head
    char *end;                // one past its last byte (the empty line included)
    char *cursor;             // where the scan stopped
    bool hostRequired;        // HTTP/1.1 asks for a Host header
    bool keepAlive;           // the client's wish, after the Connection header
    bool closeAsked;          // a Connection header listed "close"
    const char *host;         // the Host value once seen (in the head)
    int port;                 // from the Host value, 0 when it names none
    const char *contentType;  // the Content-Type value (in the head)
    int64_t contentLength;    // the Content-Length value
    bool hasContentLength;    // a Content-Length header was seen
    bool hasBody;             // a POST or PUT with a body to read
    int method;               // method code
    int contentKind;          // body kind
    bool transferEncoding;    // a Transfer-Encoding header was seen
    bool chunked;             // its codings end with a single "chunked"
    bool unknownCoding;       // it names a coding other than chunked
    bool badCodings;          // "chunked" not last, twice, or an empty or malformed list
    bool unknownContentCoding; // Content-Encoding: a coding not inflated, or a second one
    bool unmetExpectation;     // Expect names something other than 100-continue
    bool absoluteForm;        // the target named its authority (it picks the server)
    int parameters;           // parameters added from the query
    HttpRequest_T request;    // a fresh request in the connection's arena
    HttpResponse_T response;  // made at the end of a good head
    InetAddress_T connection; // the connection the head came on (may be null)
} HttpLexer_State_T;

/* Most parameters one query string or form body may add, and most parts one multipart
 * body may hold: past them the request is refused (400), so a small request cannot make
 * the server build huge maps */
extern int HttpLexer_MaxParameters;
extern int HttpLexer_MaxParts;
/* Longest parameter or multipart field name (255 bytes, decoded): a longer one could not
 * be asked for with HttpRequest_getParameter and is refused (400) rather than dropped */
extern int HttpLexer_MaxNameLength;

/* Parses state->head up to state->end into state->request, starting from status (200);
 * the resulting status (also in state) */
int HttpLexer_parse(HttpLexer_State_T *state, int status = 200);

/* Adds the parameters of the form text (length bytes, no terminator needed) to request:
 * values are percent-decoded, names taken literally. False when the text holds more than
 * HttpLexer_MaxParameters parameters or a name longer than HttpLexer_MaxNameLength (those
 * before are added); refused, when given, then points to the message for the 400 page */
bool HttpLexer_parseUrlencoded(HttpRequest_T request, const char *text, int64_t length,
                               const char **refused = nullptr);

/* Adds the parts of a multipart/form-data body (length bytes, boundary from the request's
 * Content-Type) to request, in the order of the body. The parts point into bytes, which must stay
 * valid as long as the parts: each part's content is zero-terminated in place, on the CR
 * of the line break that ends it. The scan never goes past length. A malformed body stops
 * the parse with a debug message; the parts found before it remain. False (after a debug
 * message, with refused as for HttpLexer_parseUrlencoded) when the body holds more than
 * HttpLexer_MaxParts parts or a field name longer than HttpLexer_MaxNameLength. */
bool HttpLexer_parseMultipart(HttpRequest_T request, char *bytes, int64_t length,
                              const char **refused = nullptr);

#endif
