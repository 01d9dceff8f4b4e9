#ifndef THREAD_INCLUDED
#define THREAD_INCLUDED

#include <atomic>
#include <cerrno>
#include <ctime>
#include <pthread.h>

#include "exceptions/Exception.h"
#include "system/OS.h"

/*
 * Threads, mutexes, condition variables and thread-specific keys. The process-wide
 * set-up (Thread_init) creates the shared detached attribute and the keys through which
 * request-scoped state reaches code that has no request handle.
 *
 * The wrappers below raise AssertException "%s -- %s" with the call's source text and
 * the system's error text when a call fails; a timed wait that times out is not a
 * failure. LOCK/END_LOCK hold a mutex over a block:
 *
 *   LOCK(mutex)
 *       ...
 *   END_LOCK;
 *
 * A lock or unlock failure raises AssertException "_yystatus == 0". An exception leaving
 * the block releases the mutex.
 */

typedef pthread_t Thread_T;
typedef pthread_cond_t Sem_T;
typedef pthread_mutex_t Mutex_T;
typedef pthread_key_t ThreadData_T;
typedef void *(*Thread_Func)(void *);

/* A single background thread whose completion can be polled through `active` */
typedef struct AtomicThread_T {
    Sem_T sem;
    Mutex_T mutex;
    Thread_T value;
    std::atomic<bool> active{false};
    Thread_Func threadFunc = nullptr;
    void *arg = nullptr;
} AtomicThread_T;

/* The arena of the request the calling thread is processing */
extern ThreadData_T Request_Arena;
/* The outbound TLS client configuration of the host serving the current request */
extern ThreadData_T SSLClient_Config;

#define Thread_wrapper(F)                                                                          \
    do {                                                                                           \
        int _status = (F);                                                                         \
        if (_status != 0 && _status != ETIMEDOUT)                                                  \
            THROW(AssertException, "%s -- %s", #F, System_getError(_status));                      \
    } while (0)

#define Thread_create(thread, threadFunc, arg)                                                     \
    Thread_wrapper(pthread_create(&(thread), NULL, threadFunc, (void *)(arg)))
#define Thread_join(thread) Thread_wrapper(pthread_join((thread), NULL))
#define Thread_self() pthread_self()

#define Sem_init(sem) Thread_wrapper(pthread_cond_init(&(sem), NULL))
#define Sem_wait(sem, mutex) Thread_wrapper(pthread_cond_wait(&(sem), &(mutex)))
#define Sem_signal(sem) Thread_wrapper(pthread_cond_signal(&(sem)))
#define Sem_broadcast(sem) Thread_wrapper(pthread_cond_broadcast(&(sem)))
#define Sem_destroy(sem) Thread_wrapper(pthread_cond_destroy(&(sem)))
/* Waits at most usec microseconds; the result is 0, ETIMEDOUT or another error code */
#define Sem_timeWait(sem, mutex, usec) Thread_timeWait(&(sem), &(mutex), (usec))

#define Mutex_init(mutex) Thread_wrapper(pthread_mutex_init(&(mutex), NULL))
#define Mutex_destroy(mutex) Thread_wrapper(pthread_mutex_destroy(&(mutex)))
#define Mutex_lock(mutex) Thread_wrapper(pthread_mutex_lock(&(mutex)))
#define Mutex_unlock(mutex) Thread_wrapper(pthread_mutex_unlock(&(mutex)))

#define ThreadData_create(key) Thread_wrapper(pthread_key_create(&(key), NULL))
#define ThreadData_set(key, value) pthread_setspecific((key), (value))
#define ThreadData_get(key) pthread_getspecific((key))

/* Holds a mutex for a LOCK block; unlocks on the way out if END_LOCK was not reached */
struct Thread_Lock {
    explicit Thread_Lock(Mutex_T *mutex) noexcept : mutex(mutex) {
        status = pthread_mutex_lock(mutex);
        held = status == 0;
    }
    ~Thread_Lock() {
        if (held) pthread_mutex_unlock(mutex);
    }
    Thread_Lock(const Thread_Lock &) = delete;
    Thread_Lock &operator=(const Thread_Lock &) = delete;
    int unlock() noexcept {
        held = false;
        return pthread_mutex_unlock(mutex);
    }
    Mutex_T *mutex;
    int status;
    bool held;
};

#define LOCK(mutex)                                                                                \
    do {                                                                                           \
        Thread_Lock _yylock(&(mutex));                                                             \
        int _yystatus = _yylock.status;                                                            \
        ASSERT(_yystatus == 0);

#define END_LOCK                                                                                   \
    _yystatus = _yylock.unlock();                                                                  \
    ASSERT(_yystatus == 0);                                                                        \
    }                                                                                              \
    while (0)

/* One-time set-up: the detached attribute, then the keys Request_Arena and
 * SSLClient_Config (no destructors) */
void Thread_init(void);
/* Destroys the detached attribute (process exit) */
void Thread_fini(void);
/* Starts threadFunc(arg) on a detached thread; its identifier is stored in *thread */
void Thread_createDetached(Thread_T *thread, Thread_Func threadFunc, void *arg);

void Thread_initAtomicThread(AtomicThread_T *thread);
/* Starts threadFunc(arg) on a joinable thread (join thread->value); `active` is set
 * until threadFunc returns */
void Thread_createAtomicThread(AtomicThread_T *thread, Thread_Func threadFunc, void *arg);
void Thread_createAtomicThreadDetached(AtomicThread_T *thread, Thread_Func threadFunc, void *arg);
bool Thread_isAtomicThreadActive(AtomicThread_T *thread);
void Thread_cleanupAtomicThread(AtomicThread_T *thread);

/* The absolute real-time deadline usec microseconds after now */
struct timespec Thread_deadline(struct timespec now, long long usec);
/* Waits on sem with mutex held until signalled or usec microseconds have passed on the
 * real-time clock; returns the wait's result code (0, ETIMEDOUT, ...) */
int Thread_timeWait(Sem_T *sem, Mutex_T *mutex, long long usec);

#endif
