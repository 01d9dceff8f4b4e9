#include "thread/Dispatcher.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <pthread.h>

#include "exceptions/Exception.h"
#include "kernel/Error.h"
#include "system/OS.h"
#include "thread/Thread.h"

struct Dispatcher_S {
    int idle = 0;          // workers waiting for work
    bool shutdown = false; // the pool is being freed
    int workers = 0;       // live workers
    int timeout = 0;       // seconds an idle worker waits before it exits
    std::deque<void *> queue;
    int maxThreads = 0;
    Sem_T cond;
    Mutex_T mutex;
    pthread_attr_t attr;
    void (*engine)(void *) = nullptr;
};

static void *_worker(void *arg);

// Takes the first queued item and runs it without the lock; false when the worker must
// end because the lock could not be released or taken again
static bool _processFirst(Dispatcher_T D) {
    void *item = D->queue.front();
    D->queue.pop_front();
    int status = pthread_mutex_unlock(&D->mutex);
    if (status != 0) {
        D->queue.push_back(item);
        Error_error("Dispatcher: Release lock error -- %s\n", System_getError(status));
        return false;
    }
    D->engine(item);
    status = pthread_mutex_lock(&D->mutex);
    if (status != 0) {
        Error_error("Dispatcher: Acquiring lock error -- %s\n", System_getError(status));
        return false;
    }
    return true;
}

// Ends an idle worker (lock held)
static void _retire(Dispatcher_T D) {
    D->workers--;
    // Only reached with shutdown set when a wait failed; the freeing thread waits for zero
    if (D->workers == 0 && D->shutdown) pthread_cond_broadcast(&D->cond);
    pthread_mutex_unlock(&D->mutex);
}

static void *_worker(void *arg) {
    Dispatcher_T D = static_cast<Dispatcher_T>(arg);
    int status = pthread_mutex_lock(&D->mutex);
    if (status != 0) {
        Error_error("Dispatcher: Acquiring lock error -- %s\n", System_getError(status));
        return nullptr;
    }
    for (;;) {
        while (!D->queue.empty())
            if (!_processFirst(D)) return nullptr;
        if (D->shutdown) break;
        // Wait until the next whole second after timeout seconds from now
        struct timespec deadline = {time(nullptr) + D->timeout, 0};
        D->idle++;
        status = pthread_cond_timedwait(&D->cond, &D->mutex, &deadline);
        D->idle--;
        if (status == 0) continue; // woken: look for work
        if (status != ETIMEDOUT) {
            Error_debug("Dispatcher: thread wait failed, %d(%s)\n", status,
                        System_getError(status));
            _retire(D);
            return nullptr;
        }
        // Timed out. An item may have arrived with a wake-up this worker missed: take it,
        // then retire unless still more work is waiting.
        if (!D->queue.empty()) {
            if (!_processFirst(D)) return nullptr;
            if (!D->queue.empty()) continue;
        }
        if (D->shutdown) break;
        _retire(D);
        return nullptr;
    }
    Error_debug("Processor thread shutting down\n");
    D->workers--;
    if (D->workers == 0) pthread_cond_broadcast(&D->cond);
    pthread_mutex_unlock(&D->mutex);
    return nullptr;
}

Dispatcher_T Dispatcher_new(int threads, int timeout, void (*engine)(void *item)) {
    ASSERT(engine);
    // clang-format off
    ASSERT(threads>0);
    // clang-format on
    Dispatcher_T D = new Dispatcher_S;
    D->maxThreads = threads;
    D->timeout = timeout;
    D->engine = engine;
    int status = pthread_attr_init(&D->attr);
    if (status == 0) {
        status = pthread_attr_setdetachstate(&D->attr, PTHREAD_CREATE_DETACHED);
        if (status == 0) {
            status = pthread_mutex_init(&D->mutex, nullptr);
            if (status == 0) {
                status = pthread_cond_init(&D->cond, nullptr);
                if (status == 0) return D;
                pthread_mutex_destroy(&D->mutex);
            }
        }
        pthread_attr_destroy(&D->attr);
    }
    delete D;
    THROW(AssertException, "Dispatcher: Error initializing -- %s", System_getError(status));
    return nullptr;
}

void Dispatcher_free(Dispatcher_T *D) {
    ASSERT(D && *D);
    Dispatcher_T P = *D;
    int status = pthread_mutex_lock(&P->mutex);
    if (status == 0) {
        if (P->workers > 0) {
            P->shutdown = true;
            if (P->idle > 0) status = pthread_cond_broadcast(&P->cond);
            while (status == 0 && P->workers > 0) status = pthread_cond_wait(&P->cond, &P->mutex);
        }
        int unlocked = pthread_mutex_unlock(&P->mutex);
        if (status == 0) status = unlocked;
    }
    if (status == 0) status = pthread_mutex_destroy(&P->mutex);
    if (status == 0) status = pthread_cond_destroy(&P->cond);
    if (status == 0) status = pthread_attr_destroy(&P->attr);
    if (status != 0) Error_error("Dispatcher: Error finalizing -- %s\n", System_getError(status));
    delete P;
    *D = nullptr;
}

bool Dispatcher_add(Dispatcher_T D, void *data) {
    ASSERT(D);
    ASSERT(data);
    int status = pthread_mutex_lock(&D->mutex);
    if (status != 0) {
        Error_error("Dispatcher: Acquiring lock error -- %s\n", System_getError(status));
        return false;
    }
    D->queue.push_back(data);
    if (D->idle < (int)D->queue.size()) {
        // More items waiting than idle workers: grow by one while below the limit
        if (D->workers < D->maxThreads) {
            Thread_T thread;
            status = pthread_create(&thread, &D->attr, _worker, D);
            if (status == 0)
                D->workers++;
            else
                Error_error("Dispatcher: Error creating new dispatcher thread -- %s\n",
                            System_getError(status));
        }
    } else {
        status = pthread_cond_signal(&D->cond);
        if (status != 0)
            Error_error("Dispatcher: Condition signal error -- %s\n", System_getError(status));
    }
    pthread_mutex_unlock(&D->mutex);
    return true;
}

int Dispatcher_getWorkers(Dispatcher_T D) {
    ASSERT(D);
    int n = 0;
    LOCK(D->mutex) {
        n = D->workers;
    }
    END_LOCK;
    return n;
}

int Dispatcher_getIdle(Dispatcher_T D) {
    ASSERT(D);
    int n = 0;
    LOCK(D->mutex) {
        n = D->idle;
    }
    END_LOCK;
    return n;
}
