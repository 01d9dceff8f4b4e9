#ifndef HTTP1_INCLUDED
#define HTTP1_INCLUDED

#include "http/Channel.h"

/*
 * HTTP/1.1 on a channel: the head (read as its bytes come, whole within the connection
 * timeout of its first byte), the body (exactly the declared length or the chunks, into a
 * store, at a minimum average rate; 100-continue), the request run on the owning worker,
 * the answer written without waiting on the worker, the access-log line, and the next
 * request on the kept-alive connection, at once when its bytes are already here. Errors
 * the connector answers itself get its own page and close the connection in order.
 */

extern const Protocol Http1_Protocol;

/* Makes the channel wait for a first head */
void Http1_open(Channel *c);

#endif
