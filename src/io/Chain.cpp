#include "io/Chain.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include "exceptions/Exception.h"
#include "kernel/Error.h"
#include "system/Arena.h"
#include "system/Mem.h"

static const int chain_chunk_size = CHAIN_RESERVE;

struct Chain_S {
    ChainNode_T first;
    ChainNode_T last;
    long length;
    Arena_T arena;
    long limit;
    Chain_Notify notify;
    void *argument;
    bool compressed;
    bool deflating; // the deflate state is initialised
    z_stream zstream;
};

/* Node header and storage are one allocation; the storage follows the header */
static ChainNode_T _newNode(Chain_T C, int n) {
    int64_t size = (int64_t)sizeof(struct ChainNode_S) + CHAIN_RESERVE + n;
    ChainNode_T node = (ChainNode_T)(C->arena ? Arena_alloc(C->arena, size) : ALLOC(size));
    node->start = (char *)(node + 1);
    node->pos = node->avail = node->start + CHAIN_RESERVE;
    node->limit = node->start + CHAIN_RESERVE + n;
    node->next = nullptr;
    node->sealed = false;
    node->mapped = false;
    node->release = false;
    node->heap = !C->arena;
    return node;
}

static void _dropNode(ChainNode_T node) {
    if (node->heap) Mem_free(node);
}

static void _empty(ChainNode_T node) {
    node->pos = node->avail = node->start + CHAIN_RESERVE;
    node->sealed = false;
}

static bool _isEmpty(ChainNode_T node) {
    return !node->mapped && node->avail == node->start + CHAIN_RESERVE;
}

/* Room for new data: none in a sealed or mapped node */
static long _room(ChainNode_T node) {
    return (node->sealed || node->mapped) ? 0 : node->limit - node->avail;
}

/* Data capacity of an empty node */
static long _capacity(ChainNode_T node) {
    return node->limit - (node->start + CHAIN_RESERVE);
}

static Chain_T _init(Chain_T C, Arena_T arena) {
    memset((void *)C, 0, sizeof *C);
    C->arena = arena;
    return C;
}

Chain_T Chain_new(void) {
    return _init((Chain_T)ALLOC((int64_t)sizeof(struct Chain_S)), nullptr);
}

Chain_T Chain_alloc(Arena_T arena) {
    ASSERT(arena);
    return _init((Chain_T)Arena_alloc(arena, (int64_t)sizeof(struct Chain_S)), arena);
}

void Chain_free(Chain_T *C) {
    ASSERT(C && *C);
    // clang-format off
    ASSERT(! (*C)->arena); // heap objects only
    // clang-format on
    if ((*C)->deflating) deflateEnd(&(*C)->zstream);
    for (ChainNode_T n = (*C)->first, next; n; n = next) {
        next = n->next;
        _dropNode(n);
    }
    FREE(*C);
}

ChainNode_T Chain_append(Chain_T C, int n) {
    ASSERT(C);
    ASSERT(n > 0);
    if (!C->first) {
        C->first = C->last = _newNode(C, n);
        return C->last;
    }
    if (_isEmpty(C->last) && !C->last->sealed) {
        // An empty last node (the chain's only node, or behind a spliced head) is used
        // when it has room, else replaced in its place by a free node or a new one
        ChainNode_T empty = C->last;
        if (_capacity(empty) >= n) return empty;
        ChainNode_T node = nullptr;
        for (ChainNode_T prev = empty, p = prev->next; p; prev = p, p = p->next) {
            if (_capacity(p) >= n) {
                prev->next = p->next;
                node = p;
                break;
            }
        }
        if (!node) node = _newNode(C, n);
        node->next = empty;
        if (C->first == empty) {
            C->first = node;
        } else {
            ChainNode_T prev = C->first;
            while (prev->next != empty) prev = prev->next;
            prev->next = node;
        }
        C->last = node;
        return node;
    }
    if (!C->last->mapped) ASSERT((C->last->avail - (C->last->start + chain_chunk_size)) > 0);
    for (ChainNode_T prev = C->last, p = prev->next; p; prev = p, p = p->next) {
        if (_capacity(p) >= n) {
            if (prev != C->last) {
                prev->next = p->next;
                p->next = C->last->next;
                C->last->next = p;
            }
            C->last = p;
            return p;
        }
    }
    ChainNode_T node = _newNode(C, n);
    node->next = C->last->next;
    C->last->next = node;
    C->last = node;
    return node;
}

void Chain_setLimit(Chain_T C, long limit, Chain_Notify notify, void *argument) {
    ASSERT(C);
    ASSERT(notify);
    C->limit = limit;
    C->notify = notify;
    C->argument = argument;
}

long Chain_getLimit(Chain_T C) {
    ASSERT(C);
    return C->limit;
}

/* Runs deflate over the input with the given flush mode, the output going into the last
 * node and into fresh compression nodes as nodes fill. A full node is handed to notify
 * at once when the limit is no larger than a node. -1 when a notify stopped it. */
static long _deflate(Chain_T C, const void *bytes, long len, int flush) {
    z_stream *z = &C->zstream;
    z->next_in = (Bytef *)bytes;
    z->avail_in = (uInt)len;
    if (!C->first) Chain_append(C, CHAIN_COMPRESS_NODE_SIZE);
    for (;;) {
        ChainNode_T node = C->last;
        long room = _room(node);
        if (room == 0) {
            Chain_append(C, CHAIN_COMPRESS_NODE_SIZE);
            continue;
        }
        z->next_out = (Bytef *)node->avail;
        z->avail_out = (uInt)room;
        int r = deflate(z, flush);
        long produced = room - (long)z->avail_out;
        node->avail += produced;
        C->length += produced;
        if (r == Z_STREAM_ERROR) return 0; // no usable deflate state: nothing can be produced
        if (flush == Z_FINISH ? r == Z_STREAM_END : (z->avail_in == 0 && z->avail_out > 0))
            return 0;
        if (z->avail_out == 0 && C->notify && C->limit <= CHAIN_COMPRESS_NODE_SIZE) {
            if (C->notify(C, C->argument) < 0) return -1;
        }
    }
}

void Chain_startCompress(Chain_T C, int level) {
    ASSERT(C);
    if (C->compressed) return;
    memset(&C->zstream, 0, sizeof C->zstream);
    int r = deflateInit2(&C->zstream, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    if (r != Z_OK) {
        Error_debug("Error: deflateInit2: %s", C->zstream.msg ? C->zstream.msg : zError(r));
        return;
    }
    C->deflating = true;
    C->compressed = true;
    Chain_append(C, CHAIN_COMPRESS_NODE_SIZE);
}

void Chain_stopCompress(Chain_T C) {
    ASSERT(C);
    if (!C->compressed) return;
    C->compressed = false; // a notify run from here sees a plain chain
    _deflate(C, nullptr, 0, Z_FINISH);
    deflateEnd(&C->zstream);
    C->deflating = false;
}

bool Chain_isCompressed(Chain_T C) {
    ASSERT(C);
    return C->compressed;
}

long Chain_write(Chain_T C, const void *bytes, long len) {
    ASSERT(C);
    if (!bytes || len <= 0) return 0;
    if (C->compressed) {
        if (_deflate(C, bytes, len, Z_NO_FLUSH) < 0) return -1;
    } else {
        if (!C->first) Chain_append(C, CHAIN_NODE_SIZE);
        const char *p = (const char *)bytes;
        while (len > 0) {
            ChainNode_T node = C->last;
            long room = _room(node);
            if (room > 0) {
                long k = len < room ? len : room;
                memcpy(node->avail, p, (size_t)k);
                node->avail += k;
                C->length += k;
                p += k;
                len -= k;
                continue;
            }
            if (node->next) { // a free node follows
                C->last = node->next;
                continue;
            }
            if (C->notify && C->length >= C->limit) {
                if (C->notify(C, C->argument) < 0) return -1;
                if (_room(C->last) > 0 || C->last->next) continue;
            }
            Chain_append(C, CHAIN_NODE_SIZE);
        }
    }
    if (C->notify && C->length >= C->limit) return C->notify(C, C->argument);
    return 0;
}

long Chain_vprint(Chain_T C, const char *s, va_list ap) {
    ASSERT(C);
    ASSERT(s);
    char scratch[CHAIN_NODE_SIZE];
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(scratch, sizeof scratch, s, ap);
    long r = 0;
    if (n < 0) {
        r = 0;
    } else if (n < (int)sizeof scratch) {
        r = Chain_write(C, scratch, n);
    } else {
        char *big = (char *)ALLOC((int64_t)n + 1);
        vsnprintf(big, (size_t)n + 1, s, ap2);
        TRY
            r = Chain_write(C, big, n);
            FINALLY
            FREE(big);
        END_TRY;
    }
    va_end(ap2);
    return r;
}

long Chain_print(Chain_T C, const char *s, ...) {
    va_list ap;
    va_start(ap, s);
    long r = Chain_vprint(C, s, ap);
    va_end(ap);
    return r;
}

void Chain_clear(Chain_T C) {
    ASSERT(C);
    if (C->compressed) Chain_stopCompress(C);
    ChainNode_T *link = &C->first;
    while (*link) {
        ChainNode_T node = *link;
        if (node->mapped) {
            *link = node->next;
            _dropNode(node);
        } else {
            _empty(node);
            link = &node->next;
        }
    }
    C->last = C->first;
    C->length = 0;
}

long Chain_length(Chain_T C) {
    ASSERT(C);
    return C->length;
}

void Chain_addLength(Chain_T C, long n) {
    ASSERT(C);
    C->length += n;
}

ChainNode_T Chain_first(Chain_T C) {
    ASSERT(C);
    return C->first;
}

ChainNode_T Chain_last(Chain_T C) {
    ASSERT(C);
    return C->last;
}

int Chain_gather(Chain_T C, struct iovec *iov, int max) {
    ASSERT(C);
    int count = 0;
    for (ChainNode_T node = C->first; node && count < max; node = node->next) {
        if (node->avail <= node->pos) break;
        iov[count].iov_base = node->pos;
        iov[count].iov_len = (size_t)(node->avail - node->pos);
        count++;
        if (node == C->last) break;
    }
    return count;
}

/* A large mapped file would otherwise stay resident in the process as it is sent: the
 * pages of a releasing node wholly sent are let go (a later reader maps them in again
 * from the page cache). start moves past them so each page is let go once */
static void _releaseSent(ChainNode_T node, const char *sentEnd) {
    static const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    uintptr_t from = ((uintptr_t)node->start + page - 1) & ~(page - 1);
    uintptr_t to = (uintptr_t)sentEnd & ~(page - 1);
    if (to <= from) return;
    madvise((void *)from, to - from, MADV_DONTNEED);
    node->start = (char *)to;
}

void Chain_consume(Chain_T C, long n) {
    ASSERT(C);
    C->length -= n;
    while (n > 0 && C->first) {
        ChainNode_T node = C->first;
        long pending = node->avail - node->pos;
        if (n < pending) {
            node->pos += n;
            if (node->release) _releaseSent(node, node->pos);
            return;
        }
        n -= pending;
        if (node->release) _releaseSent(node, node->avail);
        if (node == C->last) {
            if (node->mapped) { // never reused: the free nodes behind it become the chain
                C->first = C->last = node->next;
                _dropNode(node);
            } else {
                _empty(node);
            }
            return;
        }
        C->first = node->next;
        if (node->mapped) {
            _dropNode(node);
        } else {
            _empty(node);
            node->next = C->last->next;
            C->last->next = node;
        }
    }
}

ChainNode_T Chain_prepend(Chain_T C, Chain_T head) {
    ASSERT(C);
    ASSERT(head);
    if (!head->first || head->length <= 0) return nullptr;
    ChainNode_T headLast = head->last;
    ChainNode_T spare = headLast->next;
    for (ChainNode_T n = head->first;; n = n->next) {
        n->sealed = true;
        if (n == headLast) break;
    }
    headLast->next = C->first;
    if (!C->last) C->last = headLast;
    C->first = head->first;
    C->length += head->length;
    if (spare) { // the head's free nodes join the free nodes at the end
        ChainNode_T tail = C->last;
        while (tail->next) tail = tail->next;
        tail->next = spare;
    }
    head->first = head->last = nullptr;
    head->length = 0;
    return headLast;
}
