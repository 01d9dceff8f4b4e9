#ifndef CONNECTIONSET_INCLUDED
#define CONNECTIONSET_INCLUDED

#include <cstdint>

/*
 * The open connections of a server and who owns each, over one epoll set that the workers
 * wait on themselves. A connection is put in once, edge-triggered: every arrival of bytes
 * (or the peer's close) is one event, whoever has the connection, and waiting again costs no
 * system call. The set knows descriptors and opaque connection pointers, nothing of what
 * is spoken on them.
 *
 * A slot per descriptor holds the connection, its generation and its state:
 *
 *   free     no connection on the descriptor.
 *   arming   being put in (ConnectionSet_enter): a worker woken by its event may take it,
 *            a sweep of deadlines (ConnectionSet_sweep) may not yet.
 *   armed    in the set, owned by nobody: the first of a worker woken by its event
 *            (ConnectionSet_claim) or a sweep finding its deadline passed takes it.
 *   busy     one thread owns it and alone touches it; it stays busy until that thread
 *            arms it (ConnectionSet_arm, ConnectionSet_release) or gives the slot up.
 *   pending  busy, and an event came meanwhile: the owner learns it when it lets go
 *            (the release answers "still yours") and reads again, so no event is lost
 *            while nobody waits for the connection.
 *
 * Invariants:
 *   1. At most one thread owns a connection: every change of owner is one compare-and-swap
 *      of the slot's word, from armed (or arming, for an event) to busy.
 *   2. An event is never lost: one that finds the connection busy marks it pending, and
 *      the owner's release then keeps the connection instead of arming it.
 *   3. An event names the generation of the connection it was made for; once the slot is
 *      given up (ConnectionSet_vacate) the generation moves on, so a late event of a closed
 *      connection never takes the next connection on the same descriptor.
 *   4. A sweep takes only armed connections whose deadline passed: never one a thread owns,
 *      never one being put in.
 *   5. What the owner wrote before letting go is seen by the next owner (release and
 *      acquire on the slot's word), so the connection's own fields need no lock.
 *
 * Descriptors that are not connections (a listening socket, the set's wake-ups) are
 * watched with a tag: the set reports the tag as their event. Tags are the top of the
 * range and never equal a connection's event.
 */

typedef struct ConnectionSet_S *ConnectionSet_T;

/* The n-th tag; the set's own wake-ups are the first two */
#define CONNECTIONSET_TAG(n) (UINT64_MAX - (uint64_t)(n))
#define CONNECTIONSET_WAKE_ALL CONNECTIONSET_TAG(0)
#define CONNECTIONSET_WAKE_ONE CONNECTIONSET_TAG(1)
#define CONNECTIONSET_FIRST_TAG 2

/* A set for descriptors 0 to slots - 1; raises IOException when the system refuses one */
ConnectionSet_T ConnectionSet_new(int slots);
/* Closes the set and frees it (the connections are the caller's) and clears *S */
void ConnectionSet_free(ConnectionSet_T *S);
int ConnectionSet_getSlots(ConnectionSet_T S);

/* Reports fd's readiness as tag, edge-triggered: each arrival wakes one waiter, and being
 * put in reports what is already there. False with errno when the set refuses it */
bool ConnectionSet_watch(ConnectionSet_T S, int fd, uint64_t tag);
void ConnectionSet_unwatch(ConnectionSet_T S, int fd);
/* Wakes every waiter for good (CONNECTIONSET_WAKE_ALL, reported to each wait from then
 * on), or one waiter (CONNECTIONSET_WAKE_ONE, once per call); false with errno on failure */
bool ConnectionSet_wake(ConnectionSet_T S, bool all);
/* Up to max events, waiting up to ms (0 looks without waiting, -1 waits on): the count,
 * 0 when none came, -1 with errno */
int ConnectionSet_wait(ConnectionSet_T S, uint64_t *events, int max, int ms);
/* Whether events wait to be taken */
bool ConnectionSet_isReady(ConnectionSet_T S);

/* Whether no connection is on fd; what the last one wrote before it gave the slot up is
 * seen after (an acquire), so a new connection's fields may be written then */
bool ConnectionSet_isFree(ConnectionSet_T S, int fd);
/* Puts the new connection on fd in the set, its wait ending at deadline (ms since the
 * epoch), and leaves it armed; false with errno when the set refused it (the slot is
 * then busy: the caller gives it up with ConnectionSet_vacate) */
bool ConnectionSet_enter(ConnectionSet_T S, int fd, void *connection, int64_t deadline);
/* The connection of event, now the caller's, or null: another thread owns it (then
 * marked pending), it is gone, or the event is a tag */
void *ConnectionSet_claim(ConnectionSet_T S, uint64_t event);
/* The owner's: when the wait that follows the next arming ends, ms since the epoch */
void ConnectionSet_setDeadline(ConnectionSet_T S, int fd, int64_t deadline);
/* Whether the connection, once armed, merely waits for its next request to begin; a
 * stop need not wait for such a one (see ConnectionSet_census) */
void ConnectionSet_setIdle(ConnectionSet_T S, int fd, bool idle);
bool ConnectionSet_isIdle(ConnectionSet_T S, int fd);
/* Lets the owned connection on fd go to wait for its events, writability too when
 * write (from the first such wait on). 1 when an event came while it was owned: it stays
 * the caller's, who reads again; 0 when let go; -1 with errno when the set refused the
 * change (still the caller's, who ends it) */
int ConnectionSet_arm(ConnectionSet_T S, int fd, bool write);
/* Gives the slot up as the connection closes: its generation moves on */
void ConnectionSet_vacate(ConnectionSet_T S, int fd);
/* Whether the slot of fd holds connection */
bool ConnectionSet_holds(ConnectionSet_T S, int fd, void *connection);

/* Takes every armed connection whose deadline is at or before now and passes it to
 * expired, on the calling thread (INT64_MAX takes every armed one) */
void ConnectionSet_sweep(ConnectionSet_T S, int64_t now, void (*expired)(void *connection,
                                                                        void *data),
                         void *data);

/* What the connections do: open ones, those armed waiting for a request to begin with
 * nothing to read (idle), and those armed with bytes waiting for a worker (queued) */
typedef struct {
    int open;
    int idle;
    int queued;
} ConnectionSet_Census;
void ConnectionSet_census(ConnectionSet_T S, ConnectionSet_Census *census);

#endif
