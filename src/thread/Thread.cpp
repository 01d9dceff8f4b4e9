/*
 * Process-wide thread set-up and thread helpers. Thread_init runs _init at most once successfully
 * through call_once, building the shared detached attribute and the two thread-specific keys that
 * later detached creations and lookups rely on. An atomic thread keeps its function and argument
 * in a caller-owned record whose active flag is set before the thread starts and cleared when the
 * function returns, so others can poll for completion. Thread_deadline and Thread_timeWait turn a
 * relative microsecond wait into the absolute real-time deadline pthread_cond_timedwait expects.
 */
#include "thread/Thread.h"

#include <mutex>

using std::atomic_load;

ThreadData_T Request_Arena;
ThreadData_T SSLClient_Config;

static pthread_attr_t _detachedAttribute;
static std::once_flag _once;

// Before throwing, each failing step undoes what the earlier steps created, so a failed set-up
// leaves no attribute or key behind; because call_once does not count a throwing call as done, a
// later Thread_init tries again.
static void _init(void) {
    int status = pthread_attr_init(&_detachedAttribute);
    if (status != 0) THROW(AssertException, "pthread_attr_init -- %s", System_getError(status));
    status = pthread_attr_setdetachstate(&_detachedAttribute, PTHREAD_CREATE_DETACHED);
    if (status != 0) {
        pthread_attr_destroy(&_detachedAttribute);
        THROW(AssertException, "pthread_attr_setdetachstate -- %s", System_getError(status));
    }
    status = pthread_key_create(&Request_Arena, nullptr);
    if (status != 0) {
        pthread_attr_destroy(&_detachedAttribute);
        THROW(AssertException, "pthread_key_create -- %s", System_getError(status));
    }
    status = pthread_key_create(&SSLClient_Config, nullptr);
    if (status != 0) {
        pthread_key_delete(Request_Arena);
        pthread_attr_destroy(&_detachedAttribute);
        THROW(AssertException, "pthread_key_create -- %s", System_getError(status));
    }
}

void Thread_init(void) {
    std::call_once(_once, _init);
}

// The keys are not deleted here; only the attribute is destroyed.
void Thread_fini(void) {
    pthread_attr_destroy(&_detachedAttribute);
}

void Thread_createDetached(Thread_T *thread, Thread_Func threadFunc, void *arg) {
    ASSERT(thread);
    ASSERT(threadFunc);
    int status = pthread_create(thread, &_detachedAttribute, threadFunc, arg);
    if (status != 0) THROW(AssertException, "pthread_create -- %s", System_getError(status));
}

void Thread_initAtomicThread(AtomicThread_T *thread) {
    ASSERT(thread);
    Sem_init(thread->sem);
    Mutex_init(thread->mutex);
    thread->active = false;
}

// Runs the thread's function, then tells pollers it has returned
static void *_atomicThread(void *record) {
    AtomicThread_T *thread = static_cast<AtomicThread_T *>(record);
    void *result = thread->threadFunc(thread->arg);
    // The record is read after threadFunc returns, so it must stay valid at least until active
    // reads false.
    thread->active.store(false);
    return result;
}

static void _startAtomic(AtomicThread_T *thread, Thread_Func threadFunc, void *arg,
                         const pthread_attr_t *attribute) {
    ASSERT(thread);
    ASSERT(threadFunc);
    // One record runs one thread at a time.
    ASSERT(atomic_load(&thread->active) == false);
    thread->threadFunc = threadFunc;
    thread->arg = arg;
    // Set before pthread_create so a poll made right after the call already sees the thread as
    // active; cleared again if creation fails.
    thread->active.store(true);
    int status = pthread_create(&thread->value, attribute, _atomicThread, thread);
    if (status != 0) {
        thread->active.store(false);
        THROW(AssertException, "pthread_create -- %s", System_getError(status));
    }
}

void Thread_createAtomicThread(AtomicThread_T *thread, Thread_Func threadFunc, void *arg) {
    _startAtomic(thread, threadFunc, arg, nullptr);
}

void Thread_createAtomicThreadDetached(AtomicThread_T *thread, Thread_Func threadFunc, void *arg) {
    _startAtomic(thread, threadFunc, arg, &_detachedAttribute);
}

bool Thread_isAtomicThreadActive(AtomicThread_T *thread) {
    ASSERT(thread);
    return thread->active.load();
}

void Thread_cleanupAtomicThread(AtomicThread_T *thread) {
    ASSERT(thread);
    Sem_destroy(thread->sem);
    Mutex_destroy(thread->mutex);
    thread->active = false;
}

// now.tv_nsec and the added part each stay below one second, so one carry suffices: now {5,
// 900000000} with usec 250000 gives nsec 1150000000, hence {6, 150000000}. A negative usec yields
// now itself.
struct timespec Thread_deadline(struct timespec now, long long usec) {
    if (usec < 0) usec = 0;
    struct timespec deadline;
    deadline.tv_sec = now.tv_sec + (time_t)(usec / 1000000);
    long long nsec = (long long)now.tv_nsec + (usec % 1000000) * 1000;
    if (nsec > 999999999) {
        deadline.tv_sec += 1;
        nsec -= 1000000000;
    }
    deadline.tv_nsec = (long)nsec;
    return deadline;
}

int Thread_timeWait(Sem_T *sem, Mutex_T *mutex, long long usec) {
    ASSERT(sem);
    ASSERT(mutex);
    struct timespec now;
    // The real-time clock is the default clock of a condition initialised with no attributes, as
    // Sem_init does.
    clock_gettime(CLOCK_REALTIME, &now);
    struct timespec deadline = Thread_deadline(now, usec);
    return pthread_cond_timedwait(sem, mutex, &deadline);
}
