#ifndef NET_INCLUDED
#define NET_INCLUDED

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

/* Stateless socket calls. Descriptors are non-blocking; a call that would block waits
 * through poll for at most the given number of milliseconds; EINTR is retried. None
 * raises an exception except where noted: an IP version other than 4 or 6 raises
 * IOException "Invalid IP-version '%d'". */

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

/* Bytes written to the socket fd that its peer has not taken yet (not sent, or not
 * acknowledged), -1 when the system does not tell */
long Net_unsent(int fd);
/* One read or write, waiting up to timeoutMs for readiness on EAGAIN (0 = no wait):
 * the bytes transferred, 0 when the wait ran out (errno EAGAIN) or at end of file,
 * -1 on an error. A write's wait counts only time in which the peer took none of the
 * bytes already queued for it */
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

/* Address and name formatting: 0 on success, else the lookup's error code (-1 for a
 * failed system call or a negative size, errno set) with an empty string in buf. The
 * local name falls back to the system host name. Ports: -1 unless IPv4 or IPv6. */
int Net_getAddrInfo(const struct sockaddr *addr, socklen_t len, char *buf, int size);
int Net_getNameInfo(const struct sockaddr *addr, socklen_t len, char *buf, int size);
int Net_getRemotePort(const struct sockaddr *addr, socklen_t len, char *buf, int size);
int Net_getLocalAddrInfo(int fd, char *buf, int size);
int Net_getLocalNameInfo(int fd, char *buf, int size);
int Net_getLocalPort(int fd);
int Net_getPort(const struct sockaddr *addr);
int Net_getIPVersion(const struct sockaddr *addr);
int Net_getHostName(char *buf, int size);

/* Number of TCP addresses host resolves to (0 when it does not); of IP version 4 or 6 */
int Net_resolve(const char *host);
int Net_vresolve(const char *host, int version);
/* buf with the numeric text of host's first address of that version, or null with the
 * resolver's message in buf ("ai_family not supported" when none has that version) */
char *Net_getAddressOfHost(const char *host, int version, char *buf, int size);

/* Writes the whole of the file at path from its plain map in the file cache (mapped there
 * when not yet cached), each write waiting up to 3000 ms: the bytes written, -1 when the
 * file cannot be cached or when a write brings nothing */
long Net_sendfileb(const char *path, int fd);
/* One write of up to len bytes of the file's plain cached map from *offset (never past
 * its end), advancing *offset: the bytes written, 0 on EAGAIN, -1 on an error, a bad
 * offset or when the file cannot be cached. Each call takes and gives back its own
 * reference to the map */
long Net_sendfile(const char *path, int fd, long *offset, long len);

#endif
