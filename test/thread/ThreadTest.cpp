/*
 * Checks the Thread module: Thread_deadline's timespec arithmetic, Sem_timeWait timing out and
 * waking under a held Mutex_T, the per-thread ThreadData keys, the text raised when a pthread call
 * fails, null argument assertions, detached creation and the AtomicThread cycle. For an
 * AtomicThread_T the active flag is set while its function runs, and a new start is refused until
 * it clears.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "TestUtil.h"
#include "thread/Thread.h"

namespace {

// timespec has no comparison of its own; this one serves the EXPECT_TRUE checks of deadlines.
bool operator==(const timespec &a, const timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Runs in a new thread: it records both keys before setting anything, then sets its own value and
// reads it back; the caller prefills seen, so a null proves a fresh thread starts with empty
// slots.
void *setKeys(void *arg) {
    auto *seen = static_cast<void **>(arg);
    seen[0] = ThreadData_get(Request_Arena);
    seen[1] = ThreadData_get(SSLClient_Config);
    static int mine;
    ThreadData_set(Request_Arena, &mine);
    seen[2] = ThreadData_get(Request_Arena);
    return nullptr;
}

} // namespace

// The microseconds are split into whole seconds and a remainder of nanoseconds, carrying when they
// reach 1e9: 10.999999999 plus 1 microsecond is {11, 999}. A negative amount leaves now unchanged.
TEST(ThreadTest, DeadlineCarriesNanosecondsIntoSeconds) {
    struct Case {
        timespec now;
        long long usec;
        timespec deadline;
    } cases[] = {
        {{10, 0}, 0, {10, 0}},
        {{10, 0}, 2500000, {12, 500000000}},
        {{10, 999999999}, 0, {10, 999999999}},
        {{10, 999999999}, 1, {11, 999}},
        {{10, 500000000}, 500000, {11, 0}},
        {{10, 500000000}, 1499999, {11, 999999000}},
        {{10, 0}, -5, {10, 0}},
    };
    for (const Case &c : cases) {
        timespec got = Thread_deadline(c.now, c.usec);
        EXPECT_TRUE(got == c.deadline) << c.now.tv_sec << "." << c.now.tv_nsec << " + " << c.usec
                                       << "us -> " << got.tv_sec << "." << got.tv_nsec;
    }
}

TEST(ThreadTest, TimedWaitTimesOutAfterDeadlineAndWakesWhenSignalled) {
    Sem_T sem;
    Mutex_T mutex;
    Sem_init(sem);
    Mutex_init(mutex);
    timespec start, end;
    clock_gettime(CLOCK_REALTIME, &start);
    // The deadline is taken from a reading before the wait, so the end reading must not fall
    // before it.
    timespec deadline = Thread_deadline(start, 20000);
    int status = 0;
    LOCK(mutex) {
        do status = Sem_timeWait(sem, mutex, 20000);
        while (status == 0); // a spurious wake-up is not the answer
    }
    END_LOCK;
    clock_gettime(CLOCK_REALTIME, &end);
    EXPECT_EQ(status, ETIMEDOUT);
    EXPECT_TRUE(end.tv_sec > deadline.tv_sec ||
                (end.tv_sec == deadline.tv_sec && end.tv_nsec >= deadline.tv_nsec));

    // The signaller can take the mutex only once the waiter is waiting
    bool ready = false;
    status = -1;
    std::thread signaller;
    // The waiter holds the mutex while starting the signaller, which blocks in its LOCK until
    // Sem_timeWait releases it.
    LOCK(mutex) {
        signaller = std::thread([&] {
            LOCK(mutex) {
                ready = true;
                Sem_signal(sem);
            }
            END_LOCK;
        });
        // The 60 s bound only keeps the test from hanging; ready, set under the mutex, ends the
        // loop.
        do status = Sem_timeWait(sem, mutex, 60 * 1000000LL);
        while (!ready);
    }
    END_LOCK;
    signaller.join();
    EXPECT_EQ(status, 0);
    Sem_destroy(sem);
    Mutex_destroy(mutex);
}

TEST(ThreadTest, KeysExistAndHoldOneValuePerThread) {
    static int arena, config;
    ASSERT_NE(Request_Arena, SSLClient_Config);
    ASSERT_EQ(ThreadData_set(Request_Arena, &arena), 0);
    ASSERT_EQ(ThreadData_set(SSLClient_Config, &config), 0);
    // Non-null values in the first two slots show that the new thread overwrote them.
    void *seen[3] = {&arena, &arena, nullptr};
    Thread_T thread;
    Thread_create(thread, setKeys, seen);
    Thread_join(thread);
    EXPECT_EQ(seen[0], nullptr);
    EXPECT_EQ(seen[1], nullptr);
    EXPECT_NE(seen[2], nullptr);
    // The new thread's value is its own static, not the one the main thread set.
    EXPECT_NE(seen[2], &arena);
    // Setting the key in the other thread left the main thread's values alone.
    EXPECT_EQ(ThreadData_get(Request_Arena), &arena);
    EXPECT_EQ(ThreadData_get(SSLClient_Config), &config);
    // Clearing both keys keeps these values out of later tests on this thread.
    ThreadData_set(Request_Arena, nullptr);
    ThreadData_set(SSLClient_Config, nullptr);
}

TEST(ThreadTest, FailingCallsRaiseTheirTextAndTheSystemError) {
    Mutex_T mutex;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    // An error-checking mutex makes a second lock by the same thread return an error instead of
    // deadlocking.
    pthread_mutex_init(&mutex, &attr);
    pthread_mutexattr_destroy(&attr);

    Thread_T self = Thread_self();
    // The raised text is the failing call followed by strerror of its result, here EDEADLK for
    // joining oneself.
    EXPECT_EQ(CAUGHT(Thread_join(self)),
              std::string("AssertException: pthread_join((self), NULL) -- ") + strerror(EDEADLK));
    Mutex_lock(mutex);
    // Locking again on the same thread fails; the outer hold is kept
    EXPECT_EQ(CAUGHT(LOCK(mutex) {} END_LOCK), "AssertException: _yystatus == 0");
    Mutex_unlock(mutex);

    // An exception leaving a LOCK block releases the mutex
    EXPECT_EQ(CAUGHT(LOCK(mutex) { THROW(IOException, "inside"); } END_LOCK),
              "IOException: inside");
    // trylock succeeding proves the throwing block released the mutex.
    EXPECT_EQ(pthread_mutex_trylock(&mutex), 0);
    Mutex_unlock(mutex);
    Mutex_destroy(mutex);
}

TEST(ThreadTest, NullArgumentsAreAssertions) {
    static auto func = [](void *) -> void * { return nullptr; };
    Thread_T thread;
    AtomicThread_T atomic;
    struct Case {
        std::string thrown;
        std::string expected;
    } cases[] = {
        {CAUGHT(Thread_createDetached(nullptr, func, nullptr)), "AssertException: thread"},
        {CAUGHT(Thread_createDetached(&thread, nullptr, nullptr)), "AssertException: threadFunc"},
        {CAUGHT(Thread_createAtomicThread(&atomic, nullptr, nullptr)),
         "AssertException: threadFunc"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.thrown, c.expected);
}

TEST(ThreadTest, DetachedThreadRunsDetached) {
    static std::atomic<int> state{-1};
    Thread_T thread;
    Thread_createDetached(
        &thread,
        [](void *) -> void * {
            pthread_attr_t attr;
            int detach = -2;
            // pthread_getattr_np is a GNU extension; if it fails, -2 is reported, which can never
            // match the expected state.
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                pthread_attr_getdetachstate(&attr, &detach);
                pthread_attr_destroy(&attr);
            }
            state = detach;
            state.notify_one();
            return nullptr;
        },
        nullptr);
    // Blocks until the new thread changes state away from -1.
    state.wait(-1);
    EXPECT_EQ(state, PTHREAD_CREATE_DETACHED);
}

TEST(ThreadTest, AtomicThreadIsActiveUntilItsFunctionReturns) {
    struct Gate {
        std::atomic<bool> open{false};
    } gate;
    auto func = [](void *arg) -> void * {
        auto *g = static_cast<Gate *>(arg);
        // Holds the thread inside its function until the test opens the gate.
        g->open.wait(false);
        return arg;
    };
    AtomicThread_T thread;
    // A freshly initialised AtomicThread_T is not active.
    Thread_initAtomicThread(&thread);
    EXPECT_FALSE(Thread_isAtomicThreadActive(&thread));
    Thread_createAtomicThread(&thread, func, &gate);
    EXPECT_TRUE(Thread_isAtomicThreadActive(&thread));
    // A second start while the first run is active is refused by assertion.
    EXPECT_EQ(CAUGHT(Thread_createAtomicThread(&thread, func, &gate)),
              "AssertException: atomic_load(&thread->active) == false");
    gate.open = true;
    gate.open.notify_one();
    void *result = nullptr;
    // A non-detached atomic thread is joined through its value, and the function's return value
    // comes back unchanged.
    ASSERT_EQ(pthread_join(thread.value, &result), 0);
    EXPECT_EQ(result, &gate);
    EXPECT_FALSE(Thread_isAtomicThreadActive(&thread));

    // Once it has returned it may be started again, here detached
    gate.open = true;
    // The gate is already open, so the function returns at once.
    Thread_createAtomicThreadDetached(&thread, func, &gate);
    while (Thread_isAtomicThreadActive(&thread)) std::this_thread::yield();
    // Cleanup after a detached run leaves the handle inactive.
    Thread_cleanupAtomicThread(&thread);
    EXPECT_FALSE(Thread_isAtomicThreadActive(&thread));
}
