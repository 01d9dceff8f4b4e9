#ifndef HTTPLEXER_INCLUDED
#define HTTPLEXER_INCLUDED

#include <cstdint>

/*
 * The HTTP request syntax the container accepts. HttpLexer_parse scans one request head
 * (request line, header lines and the empty line that ends them) in one pass, in place
 * (it writes zero bytes into the head to cut tokens out), fills the request, creates its
 * response and gives an HTTP status: 200 when the request may proceed, else the error
 * status with a short message for the error page. HttpLexer_parseUrlencoded reads
 * application/x-www-form-urlencoded text into request parameters.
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
    const char *host;         // the Host value once seen (in the head)
    int port;                 // from the Host value, 0 when it names none
    const char *contentType;  // the Content-Type value (in the head)
    int64_t contentLength;    // the Content-Length value
    bool hasContentLength;    // a Content-Length header was seen
    bool hasBody;             // a POST or PUT with a body to read
    int method;               // method code
    int contentKind;          // body kind
    HttpRequest_T request;    // a fresh request in the connection's arena
    HttpResponse_T response;  // made at the end of a good head
    InetAddress_T connection; // the connection the head came on (may be null)
} HttpLexer_State_T;

/* Parses state->head up to state->end into state->request, starting from status (200);
 * the resulting status (also in state) */
int HttpLexer_parse(HttpLexer_State_T *state, int status = 200);

/* Adds the parameters of the form text (length bytes, no terminator needed) to request:
 * values are percent-decoded, names taken literally */
void HttpLexer_parseUrlencoded(HttpRequest_T request, const char *text, int64_t length);

#endif
