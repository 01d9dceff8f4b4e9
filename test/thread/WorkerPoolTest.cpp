/*
 * Exercises WorkerPool against a fake event source built from plain callbacks. FakeSource hands
 * the pool event batches through wait, turns each event into one of 32 Items through take, and
 * records in run which thread started the item, in what sequence, when it ended and how often it
 * ran. The fixture starts the pool and drives WorkerPool_service from a timer thread every 20 ms.
 * Tests post events, then poll with eventually until the recorded fields show the expected spread
 * across workers, growth, shrinking, slow-work ordering or cancellation on stop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "system/Time.h"
#include "thread/WorkerPool.h"

/*
 * The pool with fake work: a queue of events stands for the set, each event names an item
 * that sleeps, waits for a gate or returns at once, and records where and when it ran.
 */

namespace {

// Both wake-up values sit at the top of the 64-bit range, far past the 32 item indices, so take
// turns either one into a null work pointer.
constexpr uint64_t WAKE_ALL = UINT64_MAX, WAKE_ONE = UINT64_MAX - 1;

// One unit of fake work, chosen by event value. order stays 0 until the item starts and runs stays
// 0 until it returns, so order > 0 means started and runs == 1 means finished.
struct Item {
    int sleepMs = 0;
    bool slow = false;
    std::atomic<bool> *gate = nullptr; // runs until it opens
    std::atomic<int> runs{0};
    std::atomic<int64_t> ranAt{0};
    std::atomic<std::thread::id> thread{};
    std::atomic<int> order{0};
};

struct FakeSource {
    std::mutex lock;
    std::condition_variable arrived;
    std::deque<uint64_t> events;
    bool stopped = false;
    // Thirty-two default-built items, never resized, so take can index without the lock; events
    // 0..31 have an item.
    std::vector<Item> items{32};
    std::atomic<int> cancelled{0};
    std::atomic<int> sequence{0};

    // The whole batch is queued under one lock with a single notify, so one wait call can hand it
    // over as one batch, up to its max.
    void post(std::initializer_list<int> which) {
        std::lock_guard<std::mutex> g(lock);
        for (int i : which) events.push_back((uint64_t)i);
        arrived.notify_one();
    }
    // Once stopped, reports only WAKE_ALL, even with events still queued. A timeout with nothing
    // queued returns 0.
    static int wait(void *data, uint64_t *out, int max, int ms) {
        FakeSource *s = (FakeSource *)data;
        std::unique_lock<std::mutex> g(s->lock);
        s->arrived.wait_for(g, std::chrono::milliseconds(ms),
                            [&] { return s->stopped || !s->events.empty(); });
        if (s->stopped) {
            out[0] = WAKE_ALL;
            return 1;
        }
        int n = 0;
        while (n < max && !s->events.empty()) {
            out[n++] = s->events.front();
            s->events.pop_front();
        }
        return n;
    }
    static bool ready(void *data) {
        FakeSource *s = (FakeSource *)data;
        std::lock_guard<std::mutex> g(s->lock);
        return !s->events.empty();
    }
    static void *take(void *data, uint64_t event) {
        FakeSource *s = (FakeSource *)data;
        return event < s->items.size() ? &s->items[event] : nullptr;
    }
    // Thread and start order are set before any sleep or gate wait, so a blocked item already
    // counts as started; ranAt and runs change only when it returns.
    static void run(void *data, void *work) {
        FakeSource *s = (FakeSource *)data;
        Item *item = (Item *)work;
        item->thread = std::this_thread::get_id();
        item->order = ++s->sequence;
        if (item->sleepMs) std::this_thread::sleep_for(std::chrono::milliseconds(item->sleepMs));
        while (item->gate && !item->gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        item->ranAt = Time_milli();
        item->runs++;
    }
    static bool slow(void *, void *work) { return ((Item *)work)->slow; }
    static void cancel(void *data, void *) { ((FakeSource *)data)->cancelled++; }
    // all=true sets stopped for good, so every later wait returns WAKE_ALL. all=false queues one
    // WAKE_ONE so one waiter returns early. Either way every waiter is notified, and the call
    // reports true.
    static bool wake(void *data, bool all) {
        FakeSource *s = (FakeSource *)data;
        std::lock_guard<std::mutex> g(s->lock);
        if (all)
            s->stopped = true;
        else
            s->events.push_back(WAKE_ONE);
        s->arrived.notify_all();
        return true;
    }
    WorkerPool_Source source() {
        return {this, wait, ready, take, run, slow, cancel, wake, WAKE_ONE};
    }
};

struct WorkerPoolTest : ::testing::Test {
    FakeSource fake;
    WorkerPool_T P = nullptr;
    std::atomic<bool> ticking{false};
    std::thread timer;

    // Growth and shrinking checks rely on these 20 ms service ticks with the coarse clock. idle
    // defaults to 30.
    void start(int base, int max, int idle = 30) {
        WorkerPool_Source source = fake.source();
        P = WorkerPool_new(&source, base, max, idle, 0);
        WorkerPool_start(P);
        ticking = true;
        timer = std::thread([this] {
            while (ticking) {
                WorkerPool_service(P, Time_coarseMilli());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    // The timer thread reads P, so it is stopped and joined before the pool is freed.
    void TearDown() override {
        ticking = false;
        if (timer.joinable()) timer.join();
        if (P) WorkerPool_free(&P);
    }
    // Waits up to ms for cond
    template <class F> bool eventually(F cond, int ms = 3000) {
        // Polls every 5 ms, ms/5 times, with one last check; the default gives 600 tries over
        // about 3 s.
        for (int i = 0; i < ms / 5; i++) {
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return cond();
    }
    int live() {
        WorkerPool_Load load;
        WorkerPool_getLoad(P, &load);
        return load.live;
    }
};

} // namespace

TEST_F(WorkerPoolTest, WorkThatBlocksHoldsUpOnlyItself) {
    start(1, 4);
    fake.items[1].sleepMs = 600;
    int64_t posted = Time_milli();
    // One batch: the blocking item first, then two quick ones behind it
    fake.post({1, 2, 3});
    ASSERT_TRUE(eventually([&] { return fake.items[2].runs == 1 && fake.items[3].runs == 1; }));
    // Item 1 sleeps 600 ms. Items 2 and 3 finishing within 400 ms of posting is only possible on
    // another worker.
    EXPECT_LT(fake.items[3].ranAt - posted, 400) << "quick work waited for the blocking one";
    EXPECT_NE(fake.items[1].thread.load(), fake.items[2].thread.load());
    ASSERT_TRUE(eventually([&] { return fake.items[1].runs == 1; }));
    for (int i = 1; i <= 3; i++) EXPECT_EQ(1, fake.items[i].runs.load()) << i;
}

TEST_F(WorkerPoolTest, GrowsWhileWorkHoldsTheBaseUpAndShrinksBackAfter) {
    start(1, 8);
    std::atomic<bool> gate{false};
    for (int i = 1; i <= 4; i++) fake.items[i].gate = &gate;
    // Posted one at a time, so each blocker arrives as its own batch.
    for (int i = 1; i <= 4; i++) fake.post({i});
    // Each held-up worker gets another beside it until every blocker has its own
    ASSERT_TRUE(eventually([&] {
        int running = 0;
        for (int i = 1; i <= 4; i++) running += fake.items[i].order > 0;
        return running == 4;
    })) << "live workers " << live();
    // Four gated workers plus at least one free one: grown from a base of 1 to 5 or more, within
    // the max of 8.
    EXPECT_TRUE(eventually([&] { return live() >= 5; })) << "live workers " << live();
    // and quick work still finds a worker
    fake.post({5});
    EXPECT_TRUE(eventually([&] { return fake.items[5].runs == 1; }, 1000));
    gate = true;
    // Back to the base once nothing holds it up
    EXPECT_TRUE(eventually([&] { return live() == 1; }, 5000)) << "live workers " << live();
}

TEST_F(WorkerPoolTest, WhileFullSlowWorkWaitsBehindQuickAndStopCancelsWhatNoWorkerTook) {
    // Base and max are both 1, so the pool has a single worker.
    start(1, 1);
    std::atomic<bool> gate{false};
    fake.items[1].slow = true;
    fake.items[1].gate = &gate;
    fake.items[2].slow = true;
    // Slow, slow, quick in one batch: the quick one runs first
    fake.post({1, 2, 3});
    ASSERT_TRUE(eventually([&] { return fake.items[1].order > 0; }));
    // order counts starts from 1, so the quick item, posted last, started first.
    EXPECT_EQ(1, fake.items[3].order.load());
    EXPECT_EQ(2, fake.items[1].order.load());
    // The pool stops while the first slow item runs: that one finishes, the other, taken
    // but never run, is cancelled
    std::thread stopper([&] { WorkerPool_stop(P); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gate = true;
    stopper.join();
    EXPECT_EQ(1, fake.items[1].runs.load());
    EXPECT_EQ(0, fake.items[2].runs.load());
    // The cancel callback only counts, so this single cancel is item 2's: taken, never run.
    EXPECT_EQ(1, fake.cancelled.load());
}
