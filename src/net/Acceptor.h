#ifndef ACCEPTOR_INCLUDED
#define ACCEPTOR_INCLUDED

#include <cstdint>

/*
 * Accepting on a listening socket watched in a connection set. The worker that takes the
 * socket's event accepts every connection waiting, in one burst, and hands each to the
 * admit function; a worker that finds another accepting leaves it a note instead of
 * waiting. When the process runs out of descriptors, accepting pauses for a moment (the
 * socket leaves the set) instead of waking the workers again and again. Closing takes the
 * socket out of the set before it is closed, so no worker accepts on a closed socket or on
 * a descriptor that came to stand for another file.
 */

typedef struct Acceptor_S *Acceptor_T;
typedef struct ServerSocket_S *ServerSocket_T;
typedef struct ConnectionSet_S *ConnectionSet_T;
typedef struct InetAddress_S *InetAddress_T;

/* Takes an accepted connection (non-blocking): false with errno when it cannot, and the
 * connection is then reset */
typedef bool (*Acceptor_Admit)(void *data, InetAddress_T connection);

/* An acceptor for socket, whose readiness set reports as tag; accepts nothing before
 * Acceptor_listen */
Acceptor_T Acceptor_new(ServerSocket_T socket, ConnectionSet_T set, uint64_t tag,
                        Acceptor_Admit admit, void *data);
/* Frees the acceptor (not the socket) and clears *A */
void Acceptor_free(Acceptor_T *A);
/* Puts the socket in the set: false with errno when the set refuses it */
bool Acceptor_listen(Acceptor_T A);
/* On the socket's event: accepts what waits, on the calling thread */
void Acceptor_accept(Acceptor_T A);
/* The timer's work (now in ms, Time_coarseMilli): accepts again after a pause, and reads a
 * note a worker left while the timer had the lock */
void Acceptor_service(Acceptor_T A, int64_t now);
/* Ends accepting for good: out of the set, then the socket closed */
void Acceptor_close(Acceptor_T A);

#endif
