#ifndef CHAIN_INCLUDED
#define CHAIN_INCLUDED

#include <stdarg.h>
#include <sys/uio.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A list of buffer nodes holding bytes waiting to be sent. The nodes from the first to
 * the last hold pending data; nodes after the last are empty and free for reuse. Every
 * node keeps CHAIN_RESERVE bytes in front of its data, where a chunk-size line can be
 * written in place just before the node is sent. Ordinary writes fill nodes of 1450
 * data bytes; while gzip compression is on, the compressed bytes go to nodes of 16394.
 *
 * When the pending length reaches the limit, the chain calls notify(chain, argument),
 * which sends what it can and returns the bytes sent, or -1 to stop the write (the rest
 * of the bytes is then dropped). One thread uses a chain at a time.
 */

typedef struct Chain_S *Chain_T;
typedef struct Arena_S *Arena_T;

#define CHAIN_RESERVE 10
#define CHAIN_NODE_SIZE 1450
#define CHAIN_COMPRESS_NODE_SIZE 16394
/* Mapped files from this size on are let go from memory as they are sent */
#define CHAIN_RELEASE_SIZE (4L << 20)

/* One buffer node. pos is the first unsent byte, start the start of the storage, avail
 * the end of the data written so far, limit the end of the storage. A fresh node has
 * pos = avail = start + CHAIN_RESERVE. */
typedef struct ChainNode_S {
    char *pos;
    char *start;
    char *avail;
    char *limit;
    struct ChainNode_S *next;
    bool sealed;  // framed or a response head: no more data may be appended to it
    bool mapped;  // points at a mapped file instead of its own storage
    bool release; // mapped: its pages are let go from memory as they are sent
    bool heap;    // allocated on the heap, freed with its chain
} * ChainNode_T;

typedef long (*Chain_Notify)(Chain_T C, void *argument);

/* A chain with heap nodes */
Chain_T Chain_new(void);
/* A chain living in the arena, with arena nodes */
Chain_T Chain_alloc(Arena_T arena);
/* Frees a heap chain and its heap nodes, clears *C (an arena chain is an assertion failure) */
void Chain_free(Chain_T *C);

/* Appends len bytes; returns the result of the notify run after the last byte when one
 * ran, -1 when a notify stopped the write, else 0 */
long Chain_write(Chain_T C, const void *bytes, long len);
long Chain_print(Chain_T C, const char *s, ...) __attribute__((format(printf, 2, 3)));
long Chain_vprint(Chain_T C, const char *s, va_list ap) __attribute__((format(printf, 2, 0)));

/* A node with room for at least n data bytes, linked as the new last node */
ChainNode_T Chain_append(Chain_T C, int n);

/* Sets the limit and the callback run when the pending length reaches it */
void Chain_setLimit(Chain_T C, long limit, Chain_Notify notify, void *argument);
long Chain_getLimit(Chain_T C);

void Chain_startCompress(Chain_T C, int level);
void Chain_stopCompress(Chain_T C);
bool Chain_isCompressed(Chain_T C);

/* Discards every pending byte (stopping compression first); mapped nodes are dropped */
void Chain_clear(Chain_T C);

/* Pending bytes */
long Chain_length(Chain_T C);
/* Adds n (possibly negative) to the pending length, for bytes placed in a node's reserve
 * or storage directly */
void Chain_addLength(Chain_T C, long n);
/* The first and last node holding pending data (null when the chain has no node) */
ChainNode_T Chain_first(Chain_T C);
ChainNode_T Chain_last(Chain_T C);

/* Fills iov with the pending ranges of up to max consecutive nodes from the first,
 * stopping at an empty node; returns the number of ranges */
int Chain_gather(Chain_T C, struct iovec *iov, int max);
/* Takes n sent bytes off the front: a node sent in part has its pos advanced, a node sent
 * whole is emptied and moved behind the last node (a mapped node is dropped) */
void Chain_consume(Chain_T C, long n);
/* Moves the pending nodes of head in front of the pending nodes of C, sealing them so no
 * body byte is appended to them; head is left empty. Returns head's last node moved, or
 * null when head held nothing */
ChainNode_T Chain_prepend(Chain_T C, Chain_T head);

#ifdef __cplusplus
}
#endif

#endif
