#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "Container.h"
#include "TestUtil.h"
#include "thread/Dispatcher.h"

namespace {

using namespace std::chrono_literals;

// What the workers did, shared by the items of one test
struct Record {
    std::mutex m;
    std::condition_variable cv;
    bool gateOpen = true; // a closed gate holds every worker inside engine
    int inEngine = 0;
    std::vector<int> order;
    std::map<int, pthread_t> threadOf; // the worker that ran each item

    void setGate(bool open) {
        std::lock_guard l(m);
        gateOpen = open;
        cv.notify_all();
    }
    int done() {
        std::lock_guard l(m);
        return (int)order.size();
    }
    int running() {
        std::lock_guard l(m);
        return inEngine;
    }
};

struct Job {
    Record *record;
    int id;
};

void engine(void *item) {
    Job *job = static_cast<Job *>(item);
    Record *r = job->record;
    std::unique_lock l(r->m);
    r->inEngine++;
    r->cv.wait(l, [r] { return r->gateOpen; });
    r->inEngine--;
    r->order.push_back(job->id);
    r->threadOf[job->id] = pthread_self();
}

// Polls until the condition holds; false if it still fails after a generous bound
bool eventually(const std::function<bool()> &condition) {
    auto end = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A failed check leaves no worker held inside engine and no pool behind
struct DispatcherTest : ::testing::Test {
    Record r;
    Dispatcher_T D = nullptr;
    void TearDown() override {
        r.setGate(true);
        if (D) Dispatcher_free(&D);
    }
};

} // namespace

TEST_F(DispatcherTest, ArgumentsAreChecked) {
    EXPECT_EQ(CAUGHT(D = Dispatcher_new(0, 1, engine)), "AssertException: threads>0");
    EXPECT_EQ(CAUGHT(D = Dispatcher_new(1, 1, nullptr)), "AssertException: engine");
    EXPECT_EQ(D, nullptr);
    D = Dispatcher_new(1, 1, engine);
    EXPECT_EQ(CAUGHT(Dispatcher_add(D, nullptr)), "AssertException: data");
    // A pool that never had a worker frees at once
    EXPECT_EQ(Dispatcher_getWorkers(D), 0);
    Dispatcher_free(&D);
    EXPECT_EQ(D, nullptr);
    EXPECT_EQ(CAUGHT(Dispatcher_free(&D)), "AssertException: D && *D");
}

TEST_F(DispatcherTest, WakesAnIdleWorkerAndGrowsOnlyWhenNoneIdles) {
    Job jobs[4] = {{&r, 1}, {&r, 2}, {&r, 3}, {&r, 4}};
    D = Dispatcher_new(4, 60, engine);
    r.setGate(false);
    ASSERT_TRUE(Dispatcher_add(D, &jobs[0]));
    EXPECT_EQ(Dispatcher_getWorkers(D), 1);
    r.setGate(true);
    ASSERT_TRUE(eventually([&] { return r.done() == 1 && Dispatcher_getIdle(D) == 1; }));

    // The idle worker takes the next item; no thread is added
    r.setGate(false);
    ASSERT_TRUE(Dispatcher_add(D, &jobs[1]));
    EXPECT_EQ(Dispatcher_getWorkers(D), 1);
    ASSERT_TRUE(eventually([&] { return Dispatcher_getIdle(D) == 0; }));

    // With the only worker busy, the next item gets a worker of its own, and both items
    // are inside engine at once
    ASSERT_TRUE(Dispatcher_add(D, &jobs[2]));
    EXPECT_EQ(Dispatcher_getWorkers(D), 2);
    EXPECT_TRUE(eventually([&] { return r.running() == 2; }));
    r.setGate(true);
    ASSERT_TRUE(eventually([&] { return r.done() == 3; }));
    EXPECT_EQ(r.threadOf[1], r.threadOf[2]);
    EXPECT_NE(r.threadOf[2], r.threadOf[3]);

    Dispatcher_free(&D);
    EXPECT_EQ(D, nullptr);
}

TEST_F(DispatcherTest, OneWorkerRunsBackToBackItemsInOrder) {
    Job jobs[2] = {{&r, 1}, {&r, 2}};
    D = Dispatcher_new(1, 60, engine);
    r.setGate(false);
    ASSERT_TRUE(Dispatcher_add(D, &jobs[0]));
    ASSERT_TRUE(Dispatcher_add(D, &jobs[1]));
    EXPECT_EQ(Dispatcher_getWorkers(D), 1);
    r.setGate(true);
    ASSERT_TRUE(eventually([&] { return r.done() == 2; }));
    EXPECT_EQ(r.order, (std::vector<int>{1, 2}));
    EXPECT_EQ(r.threadOf[1], r.threadOf[2]);
    Dispatcher_free(&D);
}

TEST_F(DispatcherTest, IdleWorkersRetireAfterTimeoutAndReturnOnDemand) {
    Job jobs[3] = {{&r, 1}, {&r, 2}, {&r, 3}};
    D = Dispatcher_new(2, 1, engine);
    r.setGate(false);
    ASSERT_TRUE(Dispatcher_add(D, &jobs[0]));
    ASSERT_TRUE(Dispatcher_add(D, &jobs[1]));
    EXPECT_EQ(Dispatcher_getWorkers(D), 2);
    r.setGate(true);
    ASSERT_TRUE(eventually([&] { return r.done() == 2; }));
    ASSERT_TRUE(eventually([&] { return Dispatcher_getWorkers(D) == 0; }));
    EXPECT_EQ(Dispatcher_getIdle(D), 0);

    // Held inside engine, the new worker cannot retire before it is counted
    r.setGate(false);
    ASSERT_TRUE(Dispatcher_add(D, &jobs[2]));
    EXPECT_EQ(Dispatcher_getWorkers(D), 1);
    r.setGate(true);
    ASSERT_TRUE(eventually([&] { return r.done() == 3; }));
    Dispatcher_free(&D);
}

TEST_F(DispatcherTest, FreeReturnsOnlyAfterQueuedItemsAreProcessed) {
    std::vector<Job> jobs;
    for (int i = 1; i <= 5; i++) jobs.push_back({&r, i});
    D = Dispatcher_new(1, 60, engine);
    r.setGate(false);
    for (Job &job : jobs) ASSERT_TRUE(Dispatcher_add(D, &job));
    std::atomic<bool> freed{false};
    std::thread stopper([&] {
        Dispatcher_free(&D);
        freed = true;
    });
    EXPECT_TRUE(eventually([&] { return r.running() == 1; }));
    std::this_thread::sleep_for(50ms); // give the stopper time to block
    EXPECT_FALSE(freed);               // the worker is still held inside engine
    r.setGate(true);
    stopper.join();
    EXPECT_TRUE(freed);
    EXPECT_EQ(D, nullptr);
    EXPECT_EQ(r.order, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST_F(DispatcherTest, EveryItemOfABurstRunsExactlyOnce) {
    static constexpr int N = 2000;
    static std::atomic<int> runs[N];
    for (auto &n : runs) n = 0;
    D = Dispatcher_new(4, 60,
                       [](void *item) { static_cast<std::atomic<int> *>(item)->fetch_add(1); });
    for (int i = 0; i < N; i++) {
        ASSERT_TRUE(Dispatcher_add(D, &runs[i]));
        if (i % 97 == 0) std::this_thread::yield(); // let some workers go idle between adds
    }
    EXPECT_LE(Dispatcher_getWorkers(D), 4);
    Dispatcher_free(&D);
    for (int i = 0; i < N; i++) ASSERT_EQ(runs[i].load(), 1) << "item " << i;
}

TEST_F(DispatcherTest, UncaughtExceptionInEngineEndsTheProcess) {
    Container_Debug = 0;
    EXPECT_EXIT(
        {
            D = Dispatcher_new(
                1, 1, [](void *) { THROW(AssertException, "engine failed on %s", "item"); });
            static int item;
            Dispatcher_add(D, &item);
            for (;;) std::this_thread::sleep_for(1s);
        },
        ::testing::ExitedWithCode(1), "AssertException: engine failed on item");
}
