#ifndef NET_INCLUDED
#define NET_INCLUDED

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

/* Stateless socket calls. Descriptors are non-blocking; a call that would block waits
 * through poll for at most the given number of milliseconds; EINTR is retried. None
 * raises an exception except where noted. */

typedef struct ServerSocket_S *ServerSocket_T;
typedef struct InetAddress_S *InetAddress_T;
typedef struct Socket_S *Socket_T;

/* A listening socket for the server socket's port, bind address and IP version:
 * the descriptor, -1 on a socket error, -2 when the address cannot be resolved */
int Net_createServerSocket(ServerSocket_T S);
/* An outbound connection for the socket's host and port: the descriptor, -1 on
 * failure (errno set), -2 when the host cannot be resolved (errno EHOSTUNREACH) */
int Net_createSocket(Socket_T S);
/* One pending connection on the listening socket, or null */
InetAddress_T Net_accept(ServerSocket_T S);

/* One read or write, waiting up to timeoutMs for readiness on EAGAIN (0 = no wait):
 * the bytes transferred, 0 when the wait ran out (errno EAGAIN) or at end of file,
 * -1 on an error */
long Net_read(int fd, void *buf, long size, long timeoutMs);
long Net_write(int fd, const void *data, long len, long timeoutMs);
long Net_writev(int fd, const struct iovec *iov, int count, long timeoutMs);
bool Net_canRead(int fd, long timeoutMs);
bool Net_canWrite(int fd, long timeoutMs);

bool Net_close(int fd);
/* Close with linger 0, so the peer sees a reset */
bool Net_abort(int fd);
void Net_lingerClose(int fd);
void Net_setLingerClose(int fd);
bool Net_shutdown(int fd, int how);
bool Net_setNonBlocking(int fd);
bool Net_setBlocking(int fd);
bool Net_setNoDelay(int fd, bool on);
void Net_cork(int fd);
void Net_uncork(int fd);
bool Net_isSocket(int fd);

/* Address and name formatting: 0 on success, else the lookup's error code */
int Net_getAddrInfo(const struct sockaddr *addr, socklen_t len, char *buf, int size);
int Net_getNameInfo(const struct sockaddr *addr, socklen_t len, char *buf, int size);
int Net_getRemotePort(const struct sockaddr *addr, socklen_t len, char *buf, int size);
int Net_getLocalAddrInfo(int fd, char *buf, int size);
int Net_getLocalNameInfo(int fd, char *buf, int size);
int Net_getLocalPort(int fd);
int Net_getPort(const struct sockaddr *addr);
int Net_getIPVersion(const struct sockaddr *addr);
int Net_getHostName(char *buf, int size);

int Net_resolve(const char *host);
int Net_vresolve(const char *host, int version);
char *Net_getAddressOfHost(const char *host, int version, char *buf, int size);

long Net_sendfileb(const char *path, int fd);
long Net_sendfile(const char *path, int fd, long *offset, long len);

#endif
