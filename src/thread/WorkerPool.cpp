#include "thread/WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "exceptions/Exception.h"
#include "kernel/Error.h"
#include "system/Mem.h"
#include "system/Net.h"
#include "system/OS.h"
#include "system/Time.h"
#include "thread/Dispatcher.h"

// Workers stop spinning before they sleep after this many spins in a row found nothing
#define SPIN_MISSES 4
// How long the pool keeps the workers it needed, and how often a worker beyond the base
// wakes without events to see whether it is still wanted, in milliseconds
#define WANTED_FOR 250
// Events a worker takes at once
#define BATCH 16
// A worker takes a deferred piece of work at least every this many picks
#define DEFERRED_TURN 4

namespace {

struct Worker {
    std::atomic<bool> used{false};
    std::atomic<int64_t> busySince{0}; // when it took its work; 0 while waiting
    std::atomic<int> tid{0};           // its thread, as the kernel knows it
    // The events of its last wait: it serves batch[next] onwards, one by one; those it has
    // not reached while held up are taken from it (next moved past count) and handed over
    std::atomic<uint64_t> batch[BATCH];
    std::atomic<int> count{0};
    std::atomic<int> next{0};
};

} // namespace

struct WorkerPool_S {
    WorkerPool_Source source;
    int base = 0;
    int max = 0;
    int idle = 0;     // seconds
    int busyPoll = 0; // microseconds
    Dispatcher_T dispatcher = nullptr;
    std::unique_ptr<Worker[]> workers;
    std::atomic<int> live{0}; // workers started and not retired
    // Workers the load needs: the base and those blocked on their work lately (see _grow).
    // A worker above it retires, so that after a burst of blocking work the usual work is
    // not spread over more threads than the processors, each sleeping and waking for a few
    // events
    std::atomic<int> wanted{0};
    // The most needed in the timer's current window of WANTED_FOR and in the one before
    int needed = 0, neededBefore = 0;
    // Likewise the most workers held up; while some were, each worker takes one event per
    // wait (see _worker)
    int held = 0, heldBefore = 0;
    std::atomic<bool> holding{false};
    int64_t neededSince = 0;
    bool starved = false; // at the timer's last call every worker was busy with events waiting
    // Work taken from a held-up worker, for the others
    std::mutex handedLock;
    std::vector<void *> handed;
    std::atomic<int> handedCount{0};
    // While the pool is full, work whose last run held its worker up waits here behind quick
    // work, so that quick requests are not queued behind slow ones for the few workers that
    // come free: a worker takes one from here when no event is ready, and every
    // DEFERRED_TURN picks regardless
    std::mutex deferredLock;
    std::deque<void *> deferred;
    std::atomic<int> deferredCount{0};
    std::atomic<bool> stopping{false};
    // Spinning before a worker sleeps (see _wait): the worker spinning, if any, and the
    // spins in a row that found nothing
    std::atomic<bool> spinning{false};
    std::atomic<int> spinMisses{0};
};

static void _worker(void *item);

WorkerPool_T WorkerPool_new(const WorkerPool_Source *source, int base, int max, int idle,
                            int busyPoll) {
    ASSERT(source);
    ASSERT(base >= 1 && base <= max);
    ASSERT(idle >= 0);
    auto P = std::make_unique<WorkerPool_S>();
    P->source = *source;
    P->base = base;
    P->max = max;
    P->idle = idle;
    P->busyPoll = busyPoll;
    P->wanted.store(base);
    P->workers.reset(new Worker[max]);
    P->dispatcher = Dispatcher_new(max, idle, _worker);
    return P.release();
}

void WorkerPool_free(WorkerPool_T *P) {
    ASSERT(P && *P);
    WorkerPool_stop(*P);
    delete *P;
    *P = nullptr;
}

static void _addWorkers(WorkerPool_T P, int n) {
    for (; n > 0; n--) {
        int live = P->live.load();
        if (live >= P->max) return;
        if (!P->live.compare_exchange_strong(live, live + 1)) continue;
        if (!Dispatcher_add(P->dispatcher, P)) {
            P->live--;
            return;
        }
    }
}

void WorkerPool_start(WorkerPool_T P) {
    ASSERT(P);
    _addWorkers(P, P->base);
}

bool WorkerPool_isFull(WorkerPool_T P) {
    ASSERT(P);
    return P->live.load(std::memory_order_relaxed) >= P->max;
}

void WorkerPool_getLoad(WorkerPool_T P, WorkerPool_Load *load) {
    ASSERT(P);
    ASSERT(load);
    *load = {};
    load->live = P->live.load();
    for (int i = 0; i < P->max; i++)
        if (P->workers[i].busySince.load(std::memory_order_relaxed) > 0) load->busy++;
    load->wanted = P->wanted.load(std::memory_order_relaxed);
}

void WorkerPool_stop(WorkerPool_T P) {
    ASSERT(P);
    if (!P->dispatcher) return;
    P->stopping = true;
    if (!P->source.wake(P->source.data, true))
        Error_error("Connector: cannot wake the workers -- %s\n", System_getLastError());
    // Waits for the workers: each finishes the work it has
    Dispatcher_free(&P->dispatcher);
    // Work handed over or deferred that no worker took ends here
    for (void *work : P->handed) P->source.cancel(P->source.data, work);
    for (void *work : P->deferred) P->source.cancel(P->source.data, work);
    P->handed.clear();
    P->deferred.clear();
}

/* ------------------------------------------------------------------ Workers */

/* Work whose last run was slow waits behind the quick */
static void _defer(WorkerPool_T P, void *work) {
    std::lock_guard<std::mutex> lock(P->deferredLock);
    P->deferred.push_back(work);
    P->deferredCount.store((int)P->deferred.size(), std::memory_order_relaxed);
}

/* The work deferred longest, or null */
static void *_takeDeferred(WorkerPool_T P) {
    std::lock_guard<std::mutex> lock(P->deferredLock);
    if (P->deferred.empty()) return nullptr;
    void *work = P->deferred.front();
    P->deferred.pop_front();
    P->deferredCount.store((int)P->deferred.size(), std::memory_order_relaxed);
    return work;
}

/* The work handed over last, or null */
static void *_takeHanded(WorkerPool_T P) {
    std::lock_guard<std::mutex> lock(P->handedLock);
    if (P->handed.empty()) return nullptr;
    void *work = P->handed.back();
    P->handed.pop_back();
    P->handedCount.store((int)P->handed.size(), std::memory_order_relaxed);
    return work;
}

static void _serve(WorkerPool_T P, Worker *self, void *work) {
    self->busySince.store(Time_coarseMilli(), std::memory_order_relaxed);
    P->source.run(P->source.data, work);
    self->busySince.store(0, std::memory_order_relaxed);
}

static int64_t _nowMicro() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

/* Waits up to wait ms for events. With busyPoll set, a worker that just served events
 * first looks again for that long before it sleeps: a client on a kept-alive connection
 * that sends its next request within that time is served without the worker's sleep and
 * wake-up, the larger part of a quick request's latency. One worker spins at a time,
 * yielding the processor to any other thread ready to run; after SPIN_MISSES spins in a
 * row found nothing, none spins until a sleep ends with events sooner than a spin would
 * have lasted, so that requests further apart than that cost no spinning */
static int _wait(WorkerPool_T P, uint64_t *events, int max, int wait, bool served) {
    const WorkerPool_Source &source = P->source;
    int spin = P->busyPoll;
    if (spin <= 0 || wait == 0) return source.wait(source.data, events, max, wait);
    int n;
    if (served && P->spinMisses.load(std::memory_order_relaxed) < SPIN_MISSES &&
        !P->spinning.exchange(true, std::memory_order_acquire)) {
        int64_t until = _nowMicro() + spin;
        while ((n = source.wait(source.data, events, max, 0)) == 0 && _nowMicro() < until)
            sched_yield();
        P->spinning.store(false, std::memory_order_release);
        if (n > 0) P->spinMisses.store(0, std::memory_order_relaxed);
        if (n == 0) P->spinMisses.fetch_add(1, std::memory_order_relaxed);
        if (n != 0) return n;
    }
    int64_t start = _nowMicro();
    n = source.wait(source.data, events, max, wait);
    if (n > 0 && _nowMicro() - start < spin) P->spinMisses.store(0, std::memory_order_relaxed);
    return n;
}

/* Retires the calling worker when live is still what it saw */
static bool _retire(WorkerPool_T P, Worker *self, int live) {
    if (!P->live.compare_exchange_strong(live, live - 1)) return false;
    self->used = false;
    return true;
}

/* A worker: waits for events and serves the work of each, until the pool stops or,
 * beyond the base, it is no longer wanted or no event came for the idle time */
static void _worker(void *item) {
    WorkerPool_T P = (WorkerPool_T)item;
    const WorkerPool_Source &source = P->source;
    Worker *self = nullptr;
    for (int i = 0; i < P->max && !self; i++) {
        bool unused = false;
        if (P->workers[i].used.compare_exchange_strong(unused, true)) self = &P->workers[i];
    }
    if (!self) {
        P->live--;
        return;
    }
    self->tid.store((int)gettid(), std::memory_order_relaxed);
    int idle = P->idle > 0 ? (int)((int64_t)P->idle * 1000) : 1000;
    unsigned picks = 0;
    int idleFor = 0; // ms waited without events
    bool served = false;
    while (!P->stopping.load(std::memory_order_relaxed)) {
        self->busySince.store(0, std::memory_order_relaxed);
        // Work taken from a held-up worker comes first
        if (P->handedCount.load(std::memory_order_relaxed) > 0) {
            if (void *work = _takeHanded(P)) {
                _serve(P, self, work);
                continue;
            }
        }
        // Above what the load needs: retire
        int live = P->live.load(std::memory_order_relaxed);
        if (live > P->base && live > P->wanted.load(std::memory_order_relaxed) &&
            _retire(P, self, live))
            return;
        // Deferred work: one every DEFERRED_TURN picks, else when no event is ready. A
        // worker beyond the base wakes each WANTED_FOR to see whether the load still wants
        // it: the set wakes the latest waiter first, so after a burst of blocking work the
        // extra workers are never woken by events and would stay until the idle time
        int wait = live > P->base ? std::min(idle, WANTED_FOR) : idle;
        if (P->deferredCount.load(std::memory_order_relaxed) > 0) {
            void *work = ++picks % DEFERRED_TURN == 0 ? _takeDeferred(P) : nullptr;
            if (work) {
                _serve(P, self, work);
                continue;
            }
            wait = 0;
        }
        // A batch waits behind whichever of its pieces blocks until the timer hands the
        // rest over: while work has lately held workers up, one event at a time
        uint64_t events[BATCH];
        bool holding = P->holding.load(std::memory_order_relaxed);
        int n = _wait(P, events, holding ? 1 : BATCH, wait, served);
        served = n > 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            Error_error("Connector: waiting for events failed -- %s\n", System_getLastError());
            break;
        }
        idleFor = n > 0 ? 0 : idleFor + wait;
        if (n == 0 && wait == 0) {
            if (void *work = _takeDeferred(P)) _serve(P, self, work);
            continue;
        }
        if (n == 0) {
            // Idle for the idle time: a worker beyond the base retires (one no longer
            // wanted retires at the top of the loop)
            if (idleFor < idle) continue;
            int now = P->live.load();
            if (now > P->base && _retire(P, self, now)) return;
            idleFor = 0; // a worker of the base counts afresh (an idle server's would overflow)
            continue;
        }
        for (int i = 0; i < n; i++) self->batch[i].store(events[i], std::memory_order_relaxed);
        self->count.store(n, std::memory_order_relaxed);
        self->next.store(0, std::memory_order_release);
        // The rest of the batch is served even when the pool stops meanwhile: nothing taken
        // is left unanswered
        for (int i; (i = self->next.fetch_add(1, std::memory_order_acq_rel)) < n;) {
            void *work = source.take(source.data, self->batch[i].load(std::memory_order_relaxed));
            if (!work) continue;
            if (WorkerPool_isFull(P) && source.slow(source.data, work)) {
                _defer(P, work);
                continue;
            }
            _serve(P, self, work);
        }
    }
    self->busySince.store(0, std::memory_order_relaxed);
    self->used = false;
    P->live--;
}

/* ------------------------------------------------------------------- Timer */

/* Puts work on the handed-over list and wakes a worker for it */
static void _hand(WorkerPool_T P, void *const *work, int count) {
    {
        std::lock_guard<std::mutex> lock(P->handedLock);
        P->handed.insert(P->handed.end(), work, work + count);
        P->handedCount.store((int)P->handed.size(), std::memory_order_relaxed);
    }
    if (!P->source.wake(P->source.data, false))
        Error_error("Connector: cannot wake a worker -- %s\n", System_getLastError());
}

void WorkerPool_give(WorkerPool_T P, void *work) {
    ASSERT(P);
    ASSERT(work);
    _hand(P, &work, 1);
}

/* Takes the events a worker held up on one piece of work has not reached and hands their
 * work to the other workers (waking one), so that work that blocks holds up only itself */
static void _handOver(WorkerPool_T P, Worker &w) {
    const WorkerPool_Source &source = P->source;
    int count = w.count.load(std::memory_order_relaxed);
    if (w.next.load(std::memory_order_relaxed) >= count) return;
    int first = w.next.fetch_add(BATCH, std::memory_order_acq_rel);
    count = w.count.load(std::memory_order_relaxed);
    std::vector<void *> taken;
    bool wake = false;
    for (int i = first; i < count; i++) {
        uint64_t event = w.batch[i].load(std::memory_order_relaxed);
        // The wake-up for work handed over before: another worker must get it
        if (event == source.wakeOne) wake = true;
        // Taken as the event it is: work another worker still has learns of it (the
        // source tells it), and events done with at once (accepting) are done here
        if (void *work = source.take(source.data, event)) taken.push_back(work);
    }
    if (taken.empty() && !wake) return;
    _hand(P, taken.data(), (int)taken.size());
}

/* Whether the thread is running or waits only for a processor: a worker long on one
 * piece of work that is not blocked is busy computing (or its core is busy), and more
 * workers would not serve it sooner. When the kernel does not tell, it counts as blocked. */
static bool _runnable(int tid) {
    char path[64], stat[512];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (n <= 0) return false;
    stat[n] = 0;
    // "tid (name) state ...": the name may hold anything, so the state follows the last ')'
    const char *end = strrchr(stat, ')');
    return end && end[1] == ' ' && end[2] == 'R';
}

/* Adds workers when work holds the pool's up: while fewer than the base are free of long
 * work, and, when every worker is busy with some held up and events are waiting, as many
 * more as are held up */
static void _grow(WorkerPool_T P, int64_t now) {
    int live = P->live.load();
    // Not started
    if (live == 0) return;
    // Busy workers; of them those held up, on their work (in a servlet, mostly) for
    // WORKERPOOL_HELD_UP or longer, whether blocked or computing: a held-up worker no longer
    // counts as one that waits for events, and another takes its place, so that work that
    // computes as long as there are cores does not leave new connections and quick requests
    // unserved. And those briefly on their work but blocked in the kernel (asleep in a
    // servlet, waiting for a socket or a lock), asked of the kernel while the pool has grown
    int held = 0, busy = 0, blocked = 0;
    bool grown = live > P->base;
    for (int i = 0; i < P->max; i++) {
        int64_t since = P->workers[i].busySince.load(std::memory_order_relaxed);
        if (since <= 0) continue;
        busy++;
        if (now - since >= WORKERPOOL_HELD_UP)
            held++;
        else if (grown && !_runnable(P->workers[i].tid.load(std::memory_order_relaxed)))
            blocked++;
    }
    // The pool keeps what it needed in the last window, and shrinks to what it needs after:
    // the base, and while work holds its workers up, one for each held-up worker and each
    // worker blocked however briefly. A worker briefly on its work and runnable (preempted)
    // needs no thread of its own beyond the base: counting those would keep a grown pool
    // grown under load. Nor does one blocked a moment (on a lock, a page) when none is held
    // up: the pool only grew for held-up work, and counting those moments, which some tick
    // of a second nearly always catches under load, kept a worker beyond the base for tens
    // of seconds after the blocking ended
    if (now - P->neededSince >= WANTED_FOR) {
        P->neededBefore = P->needed;
        P->needed = 0;
        P->heldBefore = P->held;
        P->held = 0;
        P->neededSince = now;
    }
    P->held = std::max(P->held, held);
    bool holding = P->held > 0 || P->heldBefore > 0;
    P->holding.store(holding, std::memory_order_relaxed);
    P->needed = std::max(P->needed, P->base + (holding ? held + blocked : 0));
    P->wanted.store(std::max(P->needed, P->neededBefore), std::memory_order_relaxed);
    // No room left to grow
    if (live >= P->max) {
        P->starved = false;
        return;
    }
    int add = 0;
    if (live - held < P->base) add = P->base - (live - held);
    // Every worker busy, some held up, and events waiting: as many more as are held up when
    // it was so at the call before too, else the base. A single such call is mostly the
    // free workers caught on quick work while the blocked ones sleep: adding the held-up
    // count then overshot the pool by tens of workers every few seconds under steady
    // blocking, and each worker beyond the processors slept and woke for a request
    bool starved = held > 0 && busy >= live && P->source.ready(P->source.data);
    if (starved) add = std::max(add, P->starved ? held : P->base);
    P->starved = starved;
    if (add <= 0) return;
    // The pool now needs what it grows to: else the new workers, finding more workers than
    // were wanted at this call, would retire at once, and the pool would grow by its base
    // per call however much work waits
    P->needed = std::max(P->needed, live + add);
    P->wanted.store(std::max(P->needed, P->neededBefore), std::memory_order_relaxed);
    _addWorkers(P, add);
}

void WorkerPool_service(WorkerPool_T P, int64_t now) {
    ASSERT(P);
    if (P->stopping.load()) return;
    for (int i = 0; i < P->max; i++) {
        int64_t since = P->workers[i].busySince.load(std::memory_order_relaxed);
        if (since > 0 && now - since >= WORKERPOOL_HELD_UP) _handOver(P, P->workers[i]);
    }
    _grow(P, now);
}
