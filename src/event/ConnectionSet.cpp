#include "event/ConnectionSet.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "exceptions/Exception.h"
#include "system/Mem.h"
#include "system/Net.h"
#include "system/OS.h"

enum { SLOT_FREE = 0, SLOT_ARMED = 1, SLOT_BUSY = 2, SLOT_ARMING = 3, SLOT_PENDING = 0x10 };

namespace {

struct Slot {
    std::atomic<uint64_t> word{0};    // generation << 8 | state
    std::atomic<int64_t> deadline{0}; // when the armed wait runs out, ms since the epoch
    // Armed waiting for a request that has not begun
    std::atomic<bool> idle{false};
    void *connection = nullptr;
    uint32_t events = 0; // what the set reports for it (EPOLLOUT once a write waited)
};

} // namespace

struct ConnectionSet_S {
    int epoll = -1;
    int wakeAll = -1; // an event descriptor, readable for good once written
    int wakeOne = -1; // an event descriptor whose every write wakes one waiter
    int slotCount = 0;
    std::unique_ptr<Slot[]> slots;
    std::atomic<int> maxSocket{-1}; // the highest descriptor ever entered
};

static inline uint64_t _word(uint64_t generation, int state) {
    return (generation << 8) | (uint64_t)state;
}

static inline uint64_t _generation(uint64_t word) {
    return (word >> 8) & 0xffffffffull;
}

static inline uint64_t _event(uint64_t generation, int fd) {
    return (generation << 32) | (uint32_t)fd;
}

/* Takes the slot for the caller: false when another took it or it is gone. An event
 * also takes a slot still being armed, and marks a busy one pending so that its owner
 * reads again */
static bool _claim(Slot &s, uint64_t generation, bool event) {
    uint64_t w = s.word.load(std::memory_order_relaxed);
    for (;;) {
        if (_generation(w) != generation) return false;
        int state = (int)(w & 0xff);
        uint64_t next;
        if (state == SLOT_ARMED || (event && state == SLOT_ARMING))
            next = _word(generation, SLOT_BUSY);
        else if (event && state == SLOT_BUSY)
            next = _word(generation, SLOT_BUSY | SLOT_PENDING);
        else
            return false;
        if (s.word.compare_exchange_weak(w, next, std::memory_order_acquire,
                                         std::memory_order_relaxed))
            return next == _word(generation, SLOT_BUSY);
    }
}

ConnectionSet_T ConnectionSet_new(int slots) {
    ASSERT(slots > 0);
    auto S = std::make_unique<ConnectionSet_S>();
    S->epoll = epoll_create1(EPOLL_CLOEXEC);
    S->wakeAll = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    S->wakeOne = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (S->epoll < 0 || S->wakeAll < 0 || S->wakeOne < 0) {
        int error = errno;
        if (S->epoll >= 0) close(S->epoll);
        if (S->wakeAll >= 0) close(S->wakeAll);
        if (S->wakeOne >= 0) close(S->wakeOne);
        errno = error;
        THROW(IOException, "Cannot create the connection poller -- %s\n", System_getLastError());
    }
    struct epoll_event all = {};
    all.events = EPOLLIN; // level-triggered: every waiter sees it
    all.data.u64 = CONNECTIONSET_WAKE_ALL;
    epoll_ctl(S->epoll, EPOLL_CTL_ADD, S->wakeAll, &all);
    ConnectionSet_watch(S.get(), S->wakeOne, CONNECTIONSET_WAKE_ONE);
    S->slotCount = slots;
    S->slots.reset(new Slot[slots]);
    return S.release();
}

void ConnectionSet_free(ConnectionSet_T *S) {
    ASSERT(S && *S);
    close((*S)->epoll);
    close((*S)->wakeAll);
    close((*S)->wakeOne);
    delete *S;
    *S = nullptr;
}

int ConnectionSet_getSlots(ConnectionSet_T S) {
    ASSERT(S);
    return S->slotCount;
}

bool ConnectionSet_watch(ConnectionSet_T S, int fd, uint64_t tag) {
    ASSERT(S);
    struct epoll_event event = {};
    event.events = EPOLLIN | EPOLLET;
    event.data.u64 = tag;
    return epoll_ctl(S->epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

void ConnectionSet_unwatch(ConnectionSet_T S, int fd) {
    ASSERT(S);
    epoll_ctl(S->epoll, EPOLL_CTL_DEL, fd, nullptr);
}

bool ConnectionSet_wake(ConnectionSet_T S, bool all) {
    ASSERT(S);
    uint64_t one = 1;
    // A wake-one counter already written wakes the next waiter anyway
    return write(all ? S->wakeAll : S->wakeOne, &one, sizeof one) >= 0 || errno == EAGAIN;
}

int ConnectionSet_wait(ConnectionSet_T S, uint64_t *events, int max, int ms) {
    ASSERT(S);
    ASSERT(max > 0 && max <= 64);
    struct epoll_event ready[64];
    int n = epoll_wait(S->epoll, ready, max, ms);
    for (int i = 0; i < n; i++) events[i] = ready[i].data.u64;
    return n;
}

bool ConnectionSet_isReady(ConnectionSet_T S) {
    ASSERT(S);
    struct pollfd ready = {S->epoll, POLLIN, 0};
    return poll(&ready, 1, 0) == 1;
}

bool ConnectionSet_isFree(ConnectionSet_T S, int fd) {
    ASSERT(S);
    ASSERT(fd >= 0 && fd < S->slotCount);
    return (S->slots[fd].word.load(std::memory_order_acquire) & 0xff) == SLOT_FREE;
}

bool ConnectionSet_enter(ConnectionSet_T S, int fd, void *connection, int64_t deadline) {
    ASSERT(S);
    ASSERT(fd >= 0 && fd < S->slotCount);
    Slot &s = S->slots[fd];
    // The descriptor's last connection let go of the slot (a release): its writes come
    // before ours
    uint64_t generation = _generation(s.word.load(std::memory_order_acquire));
    s.connection = connection;
    s.idle.store(true, std::memory_order_relaxed);
    s.deadline.store(deadline, std::memory_order_relaxed);
    s.events = EPOLLIN | EPOLLET;
    int max = S->maxSocket.load();
    while (fd > max && !S->maxSocket.compare_exchange_weak(max, fd)) {
    }
    struct epoll_event event = {};
    event.events = s.events;
    event.data.u64 = _event(generation, fd);
    uint64_t arming = _word(generation, SLOT_ARMING);
    s.word.store(arming, std::memory_order_release);
    int rc = epoll_ctl(S->epoll, EPOLL_CTL_ADD, fd, &event);
    if (rc != 0 && errno == EEXIST) {
        // A descriptor closed while duplicated elsewhere can stay in the set: take it anew
        epoll_ctl(S->epoll, EPOLL_CTL_DEL, fd, nullptr);
        rc = epoll_ctl(S->epoll, EPOLL_CTL_ADD, fd, &event);
    }
    if (rc == 0) {
        // Now a sweep may take it too (unless a worker already has it)
        s.word.compare_exchange_strong(arming, _word(generation, SLOT_ARMED),
                                       std::memory_order_release, std::memory_order_relaxed);
        return true;
    }
    int error = errno;
    s.word.store(_word(generation, SLOT_BUSY), std::memory_order_relaxed);
    errno = error;
    return false;
}

void *ConnectionSet_claim(ConnectionSet_T S, uint64_t event) {
    ASSERT(S);
    int fd = (int)(uint32_t)event;
    if (fd < 0 || fd >= S->slotCount) return nullptr; // a tag, or nothing of ours
    Slot &s = S->slots[fd];
    return _claim(s, event >> 32, true) ? s.connection : nullptr;
}

void ConnectionSet_setDeadline(ConnectionSet_T S, int fd, int64_t deadline) {
    S->slots[fd].deadline.store(deadline, std::memory_order_relaxed);
}

void ConnectionSet_setIdle(ConnectionSet_T S, int fd, bool idle) {
    S->slots[fd].idle.store(idle, std::memory_order_relaxed);
}

bool ConnectionSet_isIdle(ConnectionSet_T S, int fd) {
    return S->slots[fd].idle.load(std::memory_order_relaxed);
}

int ConnectionSet_arm(ConnectionSet_T S, int fd, bool write) {
    Slot &s = S->slots[fd];
    if (write && !(s.events & EPOLLOUT)) {
        // The first wait for the socket to take more: writability joins the events (once
        // writable meanwhile, the set reports it at once)
        struct epoll_event event = {};
        event.events = s.events | EPOLLOUT;
        event.data.u64 = _event(_generation(s.word.load(std::memory_order_relaxed)), fd);
        if (epoll_ctl(S->epoll, EPOLL_CTL_MOD, fd, &event) != 0) return -1;
        s.events = event.events;
    }
    uint64_t w = s.word.load(std::memory_order_relaxed);
    for (;;) {
        uint64_t generation = _generation(w);
        if ((w & 0xff) == (SLOT_BUSY | SLOT_PENDING)) {
            if (s.word.compare_exchange_weak(w, _word(generation, SLOT_BUSY),
                                             std::memory_order_relaxed))
                return 1;
        } else if (s.word.compare_exchange_weak(w, _word(generation, SLOT_ARMED),
                                                std::memory_order_release,
                                                std::memory_order_relaxed)) {
            return 0;
        }
    }
}

void ConnectionSet_vacate(ConnectionSet_T S, int fd) {
    ASSERT(S);
    if (fd < 0 || fd >= S->slotCount) return;
    Slot &s = S->slots[fd];
    s.connection = nullptr;
    uint64_t generation = _generation(s.word.load(std::memory_order_relaxed));
    s.word.store(_word((generation + 1) & 0xffffffffull, SLOT_FREE), std::memory_order_release);
}

bool ConnectionSet_holds(ConnectionSet_T S, int fd, void *connection) {
    ASSERT(S);
    return fd >= 0 && fd < S->slotCount && connection && S->slots[fd].connection == connection;
}

void ConnectionSet_sweep(ConnectionSet_T S, int64_t now,
                         void (*expired)(void *connection, void *data), void *data) {
    ASSERT(S);
    int max = S->maxSocket.load();
    for (int fd = 0; fd <= max; fd++) {
        Slot &s = S->slots[fd];
        uint64_t w = s.word.load(std::memory_order_acquire);
        if ((w & 0xff) != SLOT_ARMED || s.deadline.load(std::memory_order_relaxed) > now)
            continue;
        if (_claim(s, _generation(w), false)) expired(s.connection, data);
    }
}

void ConnectionSet_census(ConnectionSet_T S, ConnectionSet_Census *census) {
    ASSERT(S);
    ASSERT(census);
    *census = {};
    // Armed connections are asked in one call whether bytes wait for a worker
    std::vector<struct pollfd> armed;
    std::vector<bool> idle;
    int max = S->maxSocket.load();
    for (int fd = 0; fd <= max; fd++) {
        Slot &s = S->slots[fd];
        int state = (int)(s.word.load(std::memory_order_acquire) & 0xff);
        if (state == SLOT_FREE) continue;
        census->open++;
        if (state != SLOT_ARMED) continue;
        armed.push_back({fd, POLLIN, 0});
        idle.push_back(s.idle.load(std::memory_order_relaxed));
    }
    if (!armed.empty() && poll(armed.data(), armed.size(), 0) < 0)
        for (auto &p : armed) p.revents = 0;
    for (size_t i = 0; i < armed.size(); i++) {
        if (armed[i].revents & POLLIN)
            census->queued++;
        else if (idle[i])
            census->idle++;
    }
}
