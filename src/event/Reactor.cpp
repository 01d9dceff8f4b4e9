#include "event/Reactor.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <pthread.h>
#include <vector>

#include <ev.h>

#include "Container.h"
#include "exceptions/Exception.h"
#include "kernel/Error.h"
#include "system/OS.h"

struct EventHandler_S {
    ev_io io;
    ev_timer timer;     // inactivity timeout
    ev_cleanup cleanup; // fires when the loop is destroyed
    double timeout;     // whole seconds; -1 none
    bool persistent;
    int state;
    void *data;
    int handle;
    int priority;
    EventHandler_Callback handle_event;
};

/* A timer, periodic or child record: a libev watcher and the owner's callback. One piece
 * of code below creates, arms, cancels, fires and frees all three kinds; each kind says
 * only what is its own: its name in messages, libev's start and stop for its watcher,
 * whether a firing has spent it, and how its callback is called. */
template <class Watcher, class Callback> struct _Record {
    Watcher watcher;
    int key; // the record's index among those of its kind
    void *data;
    bool isFree;
    Callback handler;
};

struct Timer_S : _Record<ev_timer, Timer_Callback> {
    static constexpr const char *kind = "timer";
    static constexpr auto start = ev_timer_start, stop = ev_timer_stop;
    bool spent() const { return watcher.repeat == 0; } // libev has stopped it
    void call() { handler(this); }
};

struct Periodic_S : _Record<ev_periodic, Periodic_Callback> {
    static constexpr const char *kind = "periodic";
    static constexpr auto start = ev_periodic_start, stop = ev_periodic_stop;
    bool spent() const { return watcher.interval == 0; }
    void call() { handler(this); }
};

struct Child_S : _Record<ev_child, Child_Callback> {
    static constexpr const char *kind = "child";
    static constexpr auto start = ev_child_start, stop = ev_child_stop;
    bool spent() const { return false; } // watched until cancelled
    void call() { handler(this, watcher.rstatus); }
};

struct SignalHandler_S {
    ev_signal watcher;
    void *data;
    bool removed;
    int priority;
    SignalHandler_Callback handler;
};

struct Reactor_S {
    std::atomic<bool> stopped{true};
    int maxConnections = 0;
    // Records live at fixed addresses (libev keeps pointers to their watchers); a
    // record's key is its index here
    std::vector<std::unique_ptr<Child_S>> children;
    std::vector<std::unique_ptr<Periodic_S>> periodics;
    std::vector<std::unique_ptr<SignalHandler_S>> signals;
    std::vector<std::unique_ptr<Timer_S>> timers;
    pthread_mutex_t mutex;
    struct ev_loop *loop = nullptr;
    // Slot i belongs to descriptor i; a slot is made the first time its descriptor is
    // taken, so a large table costs a pointer per descriptor never used
    std::unique_ptr<std::unique_ptr<EventHandler_S>[]> handlers;
};

static std::atomic<Reactor_T> _instance{nullptr};
static pthread_mutex_t _instanceMutex = PTHREAD_MUTEX_INITIALIZER;

/* Holds a mutex for a scope; a failed lock is an assertion failure */
class _Lock {
  public:
    explicit _Lock(pthread_mutex_t *mutex) : mutex_(mutex) {
        int _yystatus = pthread_mutex_lock(mutex_);
        ASSERT(_yystatus == 0);
    }
    ~_Lock() { pthread_mutex_unlock(mutex_); }
    _Lock(const _Lock &) = delete;
    _Lock &operator=(const _Lock &) = delete;

  private:
    pthread_mutex_t *mutex_;
};

/* ------------------------------------------------------------------ Loop hooks */

// The loop gives up the mutex while it blocks in the kernel and takes it back on waking
static void _releaseLoop(struct ev_loop *) noexcept {
    int status = pthread_mutex_unlock(&_instance.load()->mutex);
    if (status != 0 && status != ETIMEDOUT)
        THROW(AssertException, "%s -- %s", "pthread_mutex_unlock(&(Reactor_getInstance()->mutex))",
              System_getError(status));
}

static void _acquireLoop(struct ev_loop *) noexcept {
    int status = pthread_mutex_lock(&_instance.load()->mutex);
    if (status != 0 && status != ETIMEDOUT)
        THROW(AssertException, "%s -- %s", "pthread_mutex_lock(&(Reactor_getInstance()->mutex))",
              System_getError(status));
}

static const char *_backendName(unsigned int backend) {
    switch (backend) {
    case EVBACKEND_SELECT:
        return "select";
    case EVBACKEND_POLL:
        return "poll";
    case EVBACKEND_EPOLL:
        return "epoll";
    case EVBACKEND_KQUEUE:
        return "kqueue";
    case EVBACKEND_DEVPOLL:
        return "devpoll";
    case EVBACKEND_PORT:
        return "port";
    case EVBACKEND_LINUXAIO:
        return "linuxaio";
    case EVBACKEND_IOURING:
        return "iouring";
    default:
        return "unknown";
    }
}

/* ------------------------------------------------------------ Watcher callbacks */

static void _ioCallback(struct ev_loop *loop, ev_io *w, int revents) {
    EventHandler_T h = (EventHandler_T)w->data;
    ASSERT(w->fd == h->handle);
    if (h->persistent) {
        if (h->timeout > 0) {
            // The timeout measures inactivity: every event starts it afresh
            ev_now_update(loop);
            ev_timer_stop(loop, &h->timer);
            ev_timer_set(&h->timer, h->timeout, h->timeout);
            ev_timer_start(loop, &h->timer);
        }
    } else {
        if (h->timeout > 0) ev_timer_stop(loop, &h->timer);
        ev_io_stop(loop, &h->io);
        ev_cleanup_stop(loop, &h->cleanup);
    }
    if (h->handle_event) h->handle_event(h, revents & (EV_READ | EV_WRITE));
}

static void _timeoutCallback(struct ev_loop *loop, ev_timer *w, int) {
    EventHandler_T h = (EventHandler_T)w->data;
    ev_io_stop(loop, &h->io);
    ev_timer_stop(loop, &h->timer);
    ev_cleanup_stop(loop, &h->cleanup);
    if (h->handle_event) h->handle_event(h, EV_TIMER);
}

static void _cleanupCallback(struct ev_loop *loop, ev_cleanup *w, int) {
    EventHandler_T h = (EventHandler_T)w->data;
    ev_cleanup_stop(loop, &h->cleanup);
    if (h->handle_event) h->handle_event(h, EV_CLEANUP);
}

// A timer, periodic or child fires; one that the firing has spent is handed out again
template <class T> static void _recordCallback(struct ev_loop *, decltype(T::watcher) *w, int) {
    T *record = (T *)w->data;
    if (record->spent()) record->isFree = true;
    if (record->handler) record->call();
}

static void _signalCallback(struct ev_loop *, ev_signal *w, int) {
    // The handler may stop the reactor, which frees this record: nothing touches it after
    SignalHandler_T s = (SignalHandler_T)w->data;
    if (s->handler) s->handler(s, w->signum);
}

/* ------------------------------------------------------------------ Records */

// The first free record of a list, else a new one appended with its index as key
template <class T> static T *_takeRecord(std::vector<std::unique_ptr<T>> &list) {
    for (auto &record : list)
        if (record->isFree) return record.get();
    list.push_back(std::make_unique<T>());
    T *record = list.back().get();
    record->key = (int)list.size() - 1;
    return record;
}

// A record of list made ready for its owner: no data, no handler, its watcher unarmed
template <class T> static T *_createRecord(Reactor_T R, std::vector<std::unique_ptr<T>> &list) {
    _Lock lock(&R->mutex);
    T *record = _takeRecord(list);
    record->isFree = false;
    record->data = nullptr;
    record->handler = nullptr;
    ev_init(&record->watcher, _recordCallback<T>);
    record->watcher.data = record;
    return record;
}

// Arms record afresh, set(watcher) giving the times or pid: libev must never see an
// active watcher re-set. The key, or -1 when the record has no handler
template <class T, class Set> static int _armRecord(Reactor_T R, T *record, Set set) {
    _Lock lock(&R->mutex);
    if (!record->handler) {
        Error_debug("No handle_event method set in %s - 0x%p\n", T::kind, (void *)record);
        return -1;
    }
    T::stop(R->loop, &record->watcher);
    set(&record->watcher);
    T::start(R->loop, &record->watcher);
    return record->key;
}

template <class T>
static bool _cancelRecord(Reactor_T R, std::vector<std::unique_ptr<T>> &list, int key) {
    ASSERT(R);
    _Lock lock(&R->mutex);
    if (key < 0 || key >= (int)list.size()) return false;
    T *record = list[key].get();
    T::stop(R->loop, &record->watcher);
    record->isFree = true;
    return true;
}

template <class T, class Stop>
static void _drain(struct ev_loop *loop, std::vector<std::unique_ptr<T>> &list, Stop stop) {
    while (!list.empty()) {
        stop(loop, &list.back()->watcher);
        list.pop_back();
    }
}

// Stops and frees every child, timer, periodic and signal record, in that order
static void _freeRecords(Reactor_T R) {
    _Lock lock(&R->mutex);
    _drain(R->loop, R->children, ev_child_stop);
    _drain(R->loop, R->timers, ev_timer_stop);
    _drain(R->loop, R->periodics, ev_periodic_stop);
    _drain(R->loop, R->signals, ev_signal_stop);
}

/* ------------------------------------------------------------------ Lifecycle */

static Reactor_T _new(void) {
    auto R = std::make_unique<Reactor_S>();
    R->maxConnections = Container_Concurrency;
    R->loop = ev_default_loop(0);
    if (!R->loop) THROW(AssertException, "Cannot create the event loop\n");
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int status = pthread_mutex_init(&R->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (status != 0) {
        ev_loop_destroy(R->loop);
        THROW(AssertException, "%s -- %s", "pthread_mutex_init(&(R->mutex))",
              System_getError(status));
    }
    ev_set_loop_release_cb(R->loop, _releaseLoop, _acquireLoop);
    R->handlers.reset(
        new std::unique_ptr<EventHandler_S>[R->maxConnections > 0 ? R->maxConnections : 0]);
    return R.release();
}

Reactor_T Reactor_getInstance(void) {
    Reactor_T R = _instance.load();
    if (R) return R;
    _Lock lock(&_instanceMutex);
    R = _instance.load();
    if (!R) {
        R = _new();
        _instance.store(R);
    }
    return R;
}

void Reactor_start(Reactor_T R) {
    ASSERT(R);
    bool stopped = true;
    if (!R->stopped.compare_exchange_strong(stopped, false)) return;
    Error_debug("Starting Reactor using %s (max concurrent connections = %d)\n",
                _backendName(ev_backend(R->loop)), R->maxConnections);
    // Marks the loop stopped however it ends, after the mutex is given back
    struct Stopped {
        Reactor_T R;
        ~Stopped() { R->stopped = true; }
    } mark{R};
    _Lock lock(&R->mutex);
    ev_run(R->loop, 0);
}

void Reactor_stop(Reactor_T R) {
    ASSERT(R);
    if (R->stopped) return;
    {
        _Lock lock(&R->mutex);
        // The cleanup watchers stay armed, so owners still hear of the end at Reactor_free
        for (int i = 0; i < R->maxConnections; i++) {
            EventHandler_T h = R->handlers[i].get();
            if (h && ev_is_active(&h->io)) {
                ev_io_stop(R->loop, &h->io);
                ev_timer_stop(R->loop, &h->timer);
            }
        }
        _freeRecords(R);
        ev_break(R->loop, EVBREAK_ALL);
    }
    R->stopped = true;
    Error_debug("Reactor stopped\n");
}

void Reactor_free(void) {
    _Lock lock(&_instanceMutex);
    Reactor_T R = _instance.load();
    if (!R) return;
    Reactor_stop(R);
    // A reactor that never ran still has its records armed: disarm them before the loop
    // goes, so no signal stays routed to a destroyed loop
    _freeRecords(R);
    ev_loop_destroy(R->loop); // every still armed cleanup watcher fires here
    int status = pthread_mutex_destroy(&R->mutex);
    if (status != 0 && status != ETIMEDOUT)
        THROW(AssertException, "%s -- %s", "pthread_mutex_destroy(&(R->mutex))",
              System_getError(status));
    delete R;
    _instance.store(nullptr);
}

/* ------------------------------------------------------------------ I/O handlers */

EventHandler_T Reactor_createHandler(Reactor_T R, int handle) {
    ASSERT(R);
    if (handle >= R->maxConnections) {
        Error_error("Error: Reached max concurrent connection\n");
        errno = EMFILE;
        return nullptr;
    }
    if (handle < 0) {
        Error_error("Error: Invalid value for handle - %d\n", handle);
        errno = EINVAL;
        return nullptr;
    }
    std::unique_ptr<EventHandler_S> &slot = R->handlers[handle];
    if (!slot) {
        slot.reset(new EventHandler_S());
        EventHandler_T h = slot.get();
        ev_init(&h->io, _ioCallback);
        h->io.data = h;
        ev_init(&h->timer, _timeoutCallback);
        h->timer.data = h;
        ev_init(&h->cleanup, _cleanupCallback);
        h->cleanup.data = h;
    }
    EventHandler_T h = slot.get();
    h->persistent = false;
    h->state = 0;
    h->data = nullptr;
    h->handle = handle;
    h->priority = 0;
    h->handle_event = nullptr;
    h->timeout = -1;
    return h;
}

static void _disarm(Reactor_T R, EventHandler_T h) {
    ev_io_stop(R->loop, &h->io);
    ev_cleanup_stop(R->loop, &h->cleanup);
    ev_timer_stop(R->loop, &h->timer);
}

bool Reactor_registerHandler(Reactor_T R, EventHandler_T handler, int events) {
    ASSERT(R);
    ASSERT(handler);
    ASSERT(handler->handle_event);
    ASSERT((events & ~(EV_READ | EV_WRITE)) == 0);
    // Watchers are re-armed from scratch: libev must never see an active one re-set
    _disarm(R, handler);
    ev_io_set(&handler->io, handler->handle, events);
    ev_set_priority(&handler->io, handler->priority);
    ev_io_start(R->loop, &handler->io);
    ev_set_priority(&handler->cleanup, 0);
    ev_cleanup_start(R->loop, &handler->cleanup);
    if (handler->timeout > 0) {
        ev_now_update(R->loop);
        ev_timer_set(&handler->timer, handler->timeout, handler->timeout);
        ev_set_priority(&handler->timer, 0);
        ev_timer_start(R->loop, &handler->timer);
    }
    return true;
}

void Reactor_removeHandler(Reactor_T R, EventHandler_T handler) {
    ASSERT(R);
    ASSERT(handler);
    _disarm(R, handler);
    handler->persistent = false;
    handler->state = 0;
    handler->data = nullptr;
    handler->handle_event = nullptr;
    handler->timeout = -1;
}

int EventHandler_getHandle(EventHandler_T handler) {
    ASSERT(handler);
    return handler->handle;
}

void EventHandler_setState(EventHandler_T handler, int state) {
    ASSERT(handler);
    handler->state = state;
}

int EventHandler_getState(EventHandler_T handler) {
    ASSERT(handler);
    return handler->state;
}

void EventHandler_setPersistent(EventHandler_T handler, bool persistent) {
    ASSERT(handler);
    handler->persistent = persistent;
}

bool EventHandler_getPersistent(EventHandler_T handler) {
    ASSERT(handler);
    return handler->persistent;
}

void EventHandler_setData(EventHandler_T handler, void *data) {
    ASSERT(handler);
    handler->data = data;
}

void *EventHandler_getData(EventHandler_T handler) {
    ASSERT(handler);
    return handler->data;
}

void EventHandler_setTimeout(EventHandler_T handler, long milliseconds) {
    ASSERT(handler);
    handler->timeout = milliseconds < 1 ? -1 : (double)(milliseconds / 1000);
}

long EventHandler_getTimeout(EventHandler_T handler) {
    ASSERT(handler);
    return handler->timeout > 0 ? (long)handler->timeout * 1000 : -1;
}

void EventHandler_setPriority(EventHandler_T handler, int priority) {
    ASSERT(handler);
    handler->priority = priority;
}

int EventHandler_getPriority(EventHandler_T handler) {
    ASSERT(handler);
    return handler->priority;
}

void EventHandler_setHandler(EventHandler_T handler, EventHandler_Callback handle_event) {
    ASSERT(handler);
    handler->handle_event = handle_event;
}

/* ------------------------------------------------------------------ Timers */

Timer_T Reactor_createTimer(Reactor_T R) {
    ASSERT(R);
    return _createRecord(R, R->timers);
}

int Reactor_scheduleTimer(Reactor_T R, Timer_T timer, unsigned long afterMilliseconds,
                          unsigned long repeatMilliseconds) {
    ASSERT(R);
    ASSERT(timer);
    return _armRecord(R, timer, [R, afterMilliseconds, repeatMilliseconds](ev_timer *w) {
        ev_now_update(R->loop); // the delay counts from now, not from the loop's last wake-up
        ev_timer_set(w, afterMilliseconds / 1000.0, repeatMilliseconds / 1000.0);
    });
}

bool Reactor_cancelTimer(Reactor_T R, int key) {
    ASSERT(R);
    return _cancelRecord(R, R->timers, key);
}

void Timer_setData(Timer_T timer, void *data) {
    ASSERT(timer);
    timer->data = data;
}

void *Timer_getData(Timer_T timer) {
    ASSERT(timer);
    return timer->data;
}

void Timer_setHandler(Timer_T timer, Timer_Callback handler) {
    ASSERT(timer);
    timer->handler = handler;
}

/* ------------------------------------------------------------------ Periodics */

Periodic_T Reactor_createPeriodic(Reactor_T R) {
    ASSERT(R);
    return _createRecord(R, R->periodics);
}

int Reactor_schedulePeriodic(Reactor_T R, Periodic_T periodic, unsigned long offsetMilliseconds,
                             unsigned long intervalMilliseconds) {
    ASSERT(R);
    ASSERT(periodic);
    return _armRecord(R, periodic, [offsetMilliseconds, intervalMilliseconds](ev_periodic *w) {
        ev_periodic_set(w, offsetMilliseconds / 1000.0, intervalMilliseconds / 1000.0, nullptr);
    });
}

bool Reactor_cancelPeriodic(Reactor_T R, int key) {
    ASSERT(R);
    return _cancelRecord(R, R->periodics, key);
}

void Periodic_setData(Periodic_T periodic, void *data) {
    ASSERT(periodic);
    periodic->data = data;
}

void *Periodic_getData(Periodic_T periodic) {
    ASSERT(periodic);
    return periodic->data;
}

void Periodic_setHandler(Periodic_T periodic, Periodic_Callback handler) {
    ASSERT(periodic);
    periodic->handler = handler;
}

long Periodic_nextRun(Periodic_T periodic) {
    ASSERT(periodic);
    return (long)ev_periodic_at(&periodic->watcher);
}

/* ------------------------------------------------------------------ Children */

Child_T Reactor_createChild(Reactor_T R) {
    ASSERT(R);
    return _createRecord(R, R->children);
}

int Reactor_watchChild(Reactor_T R, Child_T child, int pid) {
    ASSERT(R);
    ASSERT(child);
    ASSERT(pid >= 0);
    return _armRecord(R, child, [pid](ev_child *w) { ev_child_set(w, pid, 0); });
}

bool Reactor_cancelChild(Reactor_T R, int key) {
    ASSERT(R);
    return _cancelRecord(R, R->children, key);
}

void Child_setData(Child_T child, void *data) {
    ASSERT(child);
    child->data = data;
}

void *Child_getData(Child_T child) {
    ASSERT(child);
    return child->data;
}

void Child_setHandler(Child_T child, Child_Callback handler) {
    ASSERT(child);
    child->handler = handler;
}

/* ------------------------------------------------------------------ Signals */

SignalHandler_T Reactor_createSignalHandler(Reactor_T R) {
    ASSERT(R);
    _Lock lock(&R->mutex);
    R->signals.push_back(std::make_unique<SignalHandler_S>());
    SignalHandler_T s = R->signals.back().get();
    ev_init(&s->watcher, _signalCallback);
    s->watcher.data = s;
    return s;
}

bool Reactor_registerSignalHandler(Reactor_T R, SignalHandler_T handler, int signum) {
    ASSERT(R);
    ASSERT(handler);
    ASSERT(signum > 0 && signum < NSIG);
    if (!handler->handler) {
        Error_debug("No handle_event method set in handler - 0x%p\n", (void *)handler);
        return false;
    }
    ev_signal_stop(R->loop, &handler->watcher);
    ev_signal_set(&handler->watcher, signum);
    ev_set_priority(&handler->watcher, handler->priority);
    ev_signal_start(R->loop, &handler->watcher);
    handler->removed = false;
    return true;
}

bool Reactor_removeSignalHandler(Reactor_T R, SignalHandler_T handler) {
    ASSERT(R);
    ASSERT(handler);
    ev_signal_stop(R->loop, &handler->watcher);
    handler->removed = true;
    return true;
}

void SignalHandler_setPriority(SignalHandler_T handler, int priority) {
    ASSERT(handler);
    handler->priority = priority;
}

int SignalHandler_getPriority(SignalHandler_T handler) {
    ASSERT(handler);
    return handler->priority;
}

void SignalHandler_setData(SignalHandler_T handler, void *data) {
    ASSERT(handler);
    handler->data = data;
}

void *SignalHandler_getData(SignalHandler_T handler) {
    ASSERT(handler);
    return handler->data;
}

void SignalHandler_setHandler(SignalHandler_T handler, SignalHandler_Callback callback) {
    ASSERT(handler);
    handler->handler = callback;
}
