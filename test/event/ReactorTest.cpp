#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Container.h"
#include "TestUtil.h"
#include "event/Reactor.h"

namespace {

using Clock = std::chrono::steady_clock;

// What a handler saw: every event mask, in order
struct Probe {
    int fd = -1;
    std::vector<int> events;
    Clock::time_point last;
    std::function<void(EventHandler_T, int)> also;
};

void record(EventHandler_T h, int events) {
    Probe *p = (Probe *)EventHandler_getData(h);
    p->events.push_back(events);
    p->last = Clock::now();
    if (p->also) p->also(h, events);
}

// A timer whose data is a std::function run when it fires
void runClosure(Timer_T t) {
    (*(std::function<void(Timer_T)> *)Timer_getData(t))(t);
}

struct ReactorTest : ::testing::Test {
    Reactor_T R = nullptr;
    std::vector<int> fds;
    std::vector<std::unique_ptr<std::function<void(Timer_T)>>> closures;
    bool guardFired = false;
    std::deque<Probe> probes; // outlive the reactor: armed handlers hear of its end

    Probe &probe() { return probes.emplace_back(); }

    void SetUp() override {
        Container_Debug = 0;
        R = Reactor_getInstance();
    }
    void TearDown() override {
        Reactor_free();
        Container_Debug = 0;
        for (int fd : fds) close(fd);
    }
    // A pipe whose ends are closed after the test; [0] read, [1] write
    std::pair<int, int> makePipe() {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        fds.push_back(p[0]);
        fds.push_back(p[1]);
        return {p[0], p[1]};
    }
    Timer_T at(unsigned long ms, std::function<void(Timer_T)> f, unsigned long repeat = 0) {
        closures.push_back(std::make_unique<std::function<void(Timer_T)>>(std::move(f)));
        Timer_T t = Reactor_createTimer(R);
        Timer_setData(t, closures.back().get());
        Timer_setHandler(t, runClosure);
        EXPECT_GE(Reactor_scheduleTimer(R, t, ms, repeat), 0);
        return t;
    }
    void stopAfter(unsigned long ms) {
        at(ms, [](Timer_T) { Reactor_stop(Reactor_getInstance()); });
    }
    // Ends a loop that a fault would keep running
    void guard(unsigned long ms = 5000) {
        at(ms, [this](Timer_T) {
            guardFired = true;
            Reactor_stop(Reactor_getInstance());
        });
    }
    EventHandler_T watch(int fd, Probe &probe, int events, bool persistent, long timeoutMs = -1) {
        EventHandler_T h = Reactor_createHandler(R, fd);
        EXPECT_NE(h, nullptr);
        probe.fd = fd;
        EventHandler_setData(h, &probe);
        EventHandler_setHandler(h, record);
        EventHandler_setPersistent(h, persistent);
        EventHandler_setTimeout(h, timeoutMs);
        EXPECT_TRUE(Reactor_registerHandler(R, h, events));
        return h;
    }
};

TEST_F(ReactorTest, HandlerSlotIsRefusedOutsideTheTable) {
    struct Case {
        int handle;
        int err;
        std::string report;
    } cases[] = {
        {Container_Concurrency, EMFILE, "Error: Reached max concurrent connection\n"},
        {Container_Concurrency + 10, EMFILE, "Error: Reached max concurrent connection\n"},
        {-1, EINVAL, "Error: Invalid value for handle - -1\n"},
        {-4096, EINVAL, "Error: Invalid value for handle - -4096\n"},
    };
    for (const Case &c : cases) {
        errno = 0;
        testing::internal::CaptureStderr();
        EventHandler_T h = Reactor_createHandler(R, c.handle);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(h, nullptr) << c.handle;
        EXPECT_EQ(errno, c.err) << c.handle;
        EXPECT_EQ(err, c.report);
    }
    // The last slot is served, and taking a slot resets what the previous owner left
    EventHandler_T h = Reactor_createHandler(R, Container_Concurrency - 1);
    ASSERT_NE(h, nullptr);
    EventHandler_setState(h, 7);
    EventHandler_setPersistent(h, true);
    EventHandler_setData(h, this);
    EventHandler_setPriority(h, 2);
    EventHandler_setTimeout(h, 5000);
    EventHandler_T again = Reactor_createHandler(R, Container_Concurrency - 1);
    EXPECT_EQ(again, h);
    EXPECT_EQ(EventHandler_getHandle(h), Container_Concurrency - 1);
    EXPECT_EQ(EventHandler_getState(h), 0);
    EXPECT_FALSE(EventHandler_getPersistent(h));
    EXPECT_EQ(EventHandler_getData(h), nullptr);
    EXPECT_EQ(EventHandler_getPriority(h), 0);
    EXPECT_EQ(EventHandler_getTimeout(h), -1);
}

TEST_F(ReactorTest, TimeoutIsKeptInWholeSeconds) {
    struct {
        long set, get;
    } cases[] = {{-5, -1},     {0, -1},      {1, -1},        {500, -1},     {999, -1},
                 {1000, 1000}, {1999, 1000}, {15000, 15000}, {15500, 15000}};
    EventHandler_T h = Reactor_createHandler(R, 3);
    for (auto c : cases) {
        EventHandler_setTimeout(h, c.set);
        EXPECT_EQ(EventHandler_getTimeout(h), c.get) << c.set;
    }
}

TEST_F(ReactorTest, MissingCallbackIsRefused) {
    auto [in, out] = makePipe();
    (void)out;
    EventHandler_T h = Reactor_createHandler(R, in);
    EXPECT_EQ(CAUGHT(Reactor_registerHandler(R, h, 1)), "AssertException: handler->handle_event");

    Container_Debug = 1;
    Timer_T t = Reactor_createTimer(R);
    Periodic_T p = Reactor_createPeriodic(R);
    Child_T c = Reactor_createChild(R);
    SignalHandler_T s = Reactor_createSignalHandler(R);
    char expected[512];
    snprintf(expected, sizeof expected,
             "No handle_event method set in timer - 0x%p\n"
             "No handle_event method set in periodic - 0x%p\n"
             "No handle_event method set in child - 0x%p\n"
             "No handle_event method set in handler - 0x%p\n",
             (void *)t, (void *)p, (void *)c, (void *)s);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Reactor_scheduleTimer(R, t, 10, 0), -1);
    EXPECT_EQ(Reactor_schedulePeriodic(R, p, 10, 0), -1);
    EXPECT_EQ(Reactor_watchChild(R, c, 0), -1);
    EXPECT_FALSE(Reactor_registerSignalHandler(R, s, SIGUSR1));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

TEST_F(ReactorTest, NullReactorOrRecordIsAnAssertion) {
    std::vector<std::function<void()>> calls = {
        [] { Reactor_start(nullptr); },
        [] { Reactor_stop(nullptr); },
        [] { Reactor_createHandler(nullptr, 1); },
        [this] { Reactor_registerHandler(R, nullptr, 1); },
        [this] { Reactor_removeHandler(R, nullptr); },
        [] { EventHandler_setTimeout(nullptr, 1000); },
        [] { Reactor_createTimer(nullptr); },
        [this] { Reactor_scheduleTimer(R, nullptr, 1, 0); },
        [] { Reactor_cancelTimer(nullptr, 0); },
        [] { Timer_setHandler(nullptr, nullptr); },
        [this] { Reactor_schedulePeriodic(R, nullptr, 1, 0); },
        [] { Periodic_nextRun(nullptr); },
        [this] { Reactor_watchChild(R, nullptr, 0); },
        [this] { Reactor_registerSignalHandler(R, nullptr, SIGUSR1); },
        [this] { Reactor_removeSignalHandler(R, nullptr); },
        [] { SignalHandler_getData(nullptr); },
    };
    for (size_t i = 0; i < calls.size(); i++)
        EXPECT_EQ(CAUGHT(calls[i]()).rfind("AssertException: ", 0), 0u) << "call " << i;
}

TEST_F(ReactorTest, OneShotHandlerIsCalledOncePerRegistration) {
    auto [in, out] = makePipe();
    ASSERT_EQ(write(out, "x", 1), 1); // stays readable: nothing consumes it
    Probe &probe = this->probe();
    probe.also = [](EventHandler_T h, int) {
        Probe *p = (Probe *)EventHandler_getData(h);
        if (p->events.size() < 3) Reactor_registerHandler(Reactor_getInstance(), h, 1);
    };
    watch(in, probe, 1, false);
    stopAfter(150);
    guard();
    Reactor_start(R);
    EXPECT_FALSE(guardFired);
    EXPECT_EQ(probe.events, (std::vector<int>{1, 1, 1}));
}

TEST_F(ReactorTest, PersistentHandlerTimesOutOnlyWhenIdle) {
    auto [busyIn, busyOut] = makePipe();
    auto [idleIn, idleOut] = makePipe();
    Probe &busy = probe(), &idle = probe();
    busy.also = [](EventHandler_T h, int events) {
        char c;
        if (events & 1) {
            EXPECT_EQ(read(EventHandler_getHandle(h), &c, 1), 1);
        }
    };
    // Once timed out, the idle handler is disarmed: data arriving later is not reported
    idle.also = [idleOut = idleOut](EventHandler_T, int events) {
        if (events == 256) {
            EXPECT_EQ(write(idleOut, "y", 1), 1);
        }
    };
    watch(busyIn, busy, 1, true, 1000);
    watch(idleIn, idle, 1, true, 1000);
    at(
        250, [busyOut = busyOut](Timer_T) { EXPECT_EQ(write(busyOut, "x", 1), 1); }, 250);
    stopAfter(1700);
    guard();
    Clock::time_point started = Clock::now();
    Reactor_start(R);
    EXPECT_FALSE(guardFired);
    EXPECT_GE(busy.events.size(), 5u);
    for (int e : busy.events) EXPECT_EQ(e, 1);
    EXPECT_EQ(idle.events, std::vector<int>{256});
    EXPECT_GE(idle.last - started, std::chrono::milliseconds(900));
}

TEST_F(ReactorTest, FreeingTellsEveryStillArmedHandlerOfTheStop) {
    auto [a, aOut] = makePipe(); // persistent, disarmed for I/O by the stop
    auto [b, bOut] = makePipe(); // one-shot that fired: no longer armed
    auto [c, cOut] = makePipe(); // removed by its owner
    auto [d, dOut] = makePipe(); // registered after the loop ended, never ran
    (void)cOut, (void)dOut;
    ASSERT_EQ(write(bOut, "x", 1), 1);
    Probe &pa = probe(), &pb = probe(), &pc = probe(), &pd = probe();
    // An owner may give its slot back while hearing of the stop
    pa.also = [](EventHandler_T h, int events) {
        if (events == 262144) Reactor_removeHandler(Reactor_getInstance(), h);
    };
    watch(a, pa, 1, true, 2000);
    watch(b, pb, 1, false);
    Reactor_removeHandler(R, watch(c, pc, 1, true));
    stopAfter(50);
    guard();
    Reactor_start(R);
    EXPECT_FALSE(guardFired);
    // The stop disarmed a for I/O: data arriving now is not reported when the loop runs again
    ASSERT_EQ(write(aOut, "x", 1), 1);
    stopAfter(50);
    Reactor_start(R);
    watch(d, pd, 1, false);
    EXPECT_TRUE(pa.events.empty());
    Reactor_free();
    EXPECT_EQ(pa.events, std::vector<int>{262144});
    EXPECT_EQ(pb.events, std::vector<int>{1});
    EXPECT_TRUE(pc.events.empty());
    EXPECT_EQ(pd.events, std::vector<int>{262144});
}

TEST_F(ReactorTest, TimerRecordsAreReusedByKey) {
    EXPECT_FALSE(Reactor_cancelTimer(R, 0)); // no record yet
    int fired = 0, repeats = 0;
    bool reusedWhileFiring = false;
    int rescheduledKey = -2;
    Timer_T once = at(0, [&](Timer_T t) {
        if (++fired > 1) return Reactor_stop(Reactor_getInstance());
        // A one-shot timer is free before its handler runs: it is handed out again at once
        reusedWhileFiring = Reactor_createTimer(Reactor_getInstance()) == t;
        Timer_setHandler(t, runClosure);
        Timer_setData(t, closures[0].get());
        rescheduledKey = Reactor_scheduleTimer(Reactor_getInstance(), t, 150, 0);
    });
    Timer_T repeating = at(
        10,
        [&](Timer_T) {
            if (++repeats == 3) {
                EXPECT_TRUE(Reactor_cancelTimer(Reactor_getInstance(), 1));
            }
        },
        10);
    EXPECT_NE(once, repeating);
    // A cancelled record is the next one handed out, with its key
    Timer_T spare = at(100000, [](Timer_T) {});
    EXPECT_TRUE(Reactor_cancelTimer(R, 2));
    EXPECT_EQ(Reactor_createTimer(R), spare);
    for (int key : {3, -1, 1000}) EXPECT_FALSE(Reactor_cancelTimer(R, key)) << key;
    guard();
    Reactor_start(R);
    EXPECT_FALSE(guardFired);
    EXPECT_EQ(fired, 2);
    EXPECT_TRUE(reusedWhileFiring);
    EXPECT_EQ(rescheduledKey, 0);
    EXPECT_EQ(repeats, 3);
    // Stopping freed every record: keys start again from 0
    Timer_T fresh = Reactor_createTimer(R);
    Timer_setHandler(fresh, [](Timer_T) {});
    EXPECT_EQ(Reactor_scheduleTimer(R, fresh, 100000, 0), 0);
}

TEST_F(ReactorTest, PeriodicsFireOnTheWallClock) {
    struct State {
        int onceFired = 0, ticks = 0;
        bool reused = false;
        Periodic_T once = nullptr;
    } st;
    struct timeval now;
    gettimeofday(&now, nullptr);
    unsigned long nowMs = (unsigned long)now.tv_sec * 1000 + now.tv_usec / 1000;

    st.once = Reactor_createPeriodic(R);
    Periodic_setData(st.once, &st);
    Periodic_setHandler(st.once, [](Periodic_T p) {
        State *s = (State *)Periodic_getData(p);
        s->onceFired++;
        s->reused = Reactor_createPeriodic(Reactor_getInstance()) == p;
    });
    EXPECT_EQ(Reactor_schedulePeriodic(R, st.once, nowMs + 3000, 0), 0);
    EXPECT_EQ(Periodic_nextRun(st.once), (long)((nowMs + 3000) / 1000));
    EXPECT_TRUE(Reactor_cancelPeriodic(R, 0));
    EXPECT_EQ(Reactor_createPeriodic(R), st.once);
    Periodic_setData(st.once, &st);
    Periodic_setHandler(st.once, [](Periodic_T p) {
        State *s = (State *)Periodic_getData(p);
        s->onceFired++;
        s->reused = Reactor_createPeriodic(Reactor_getInstance()) == p;
    });
    EXPECT_EQ(Reactor_schedulePeriodic(R, st.once, nowMs + 30, 0), 0);

    Periodic_T tick = Reactor_createPeriodic(R);
    Periodic_setData(tick, &st);
    Periodic_setHandler(tick, [](Periodic_T p) {
        State *s = (State *)Periodic_getData(p);
        if (++s->ticks == 3) {
            EXPECT_TRUE(Reactor_cancelPeriodic(Reactor_getInstance(), 1));
            Reactor_stop(Reactor_getInstance());
        }
    });
    EXPECT_EQ(Reactor_schedulePeriodic(R, tick, 0, 40), 1);
    EXPECT_GE(Periodic_nextRun(tick), (long)now.tv_sec);
    EXPECT_FALSE(Reactor_cancelPeriodic(R, 2));
    guard();
    Reactor_start(R);
    EXPECT_FALSE(guardFired);
    EXPECT_EQ(st.onceFired, 1);
    EXPECT_TRUE(st.reused);
    EXPECT_EQ(st.ticks, 3);
}

TEST_F(ReactorTest, ChildWatcherReportsTheWaitStatus) {
    struct State {
        int status = -1;
        void *data = nullptr;
    } st;
    Child_T child = Reactor_createChild(R);
    Child_setData(child, &st);
    Child_setHandler(child, [](Child_T c, int status) {
        State *s = (State *)Child_getData(c);
        s->status = status;
        s->data = c;
        Reactor_stop(Reactor_getInstance());
    });
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(7);
    EXPECT_EQ(Reactor_watchChild(R, child, pid), 0);
    EXPECT_FALSE(Reactor_cancelChild(R, 1));
    EXPECT_EQ(CAUGHT(Reactor_watchChild(R, child, -1)), "AssertException: pid >= 0");
    guard();
    Reactor_start(R);
    EXPECT_FALSE(guardFired);
    ASSERT_TRUE(WIFEXITED(st.status));
    EXPECT_EQ(WEXITSTATUS(st.status), 7);
    EXPECT_EQ(st.data, child);
}

TEST_F(ReactorTest, SignalHandlerRunsOnTheLoop) {
    struct State {
        int signum = 0;
        std::thread::id thread;
    } st;
    SignalHandler_T s = Reactor_createSignalHandler(R);
    EXPECT_EQ(SignalHandler_getPriority(s), 0);
    SignalHandler_setPriority(s, 2);
    EXPECT_EQ(SignalHandler_getPriority(s), 2);
    SignalHandler_setData(s, &st);
    SignalHandler_setHandler(s, [](SignalHandler_T h, int signum) {
        State *state = (State *)SignalHandler_getData(h);
        state->signum = signum;
        state->thread = std::this_thread::get_id();
        Reactor_stop(Reactor_getInstance());
    });
    ASSERT_TRUE(Reactor_registerSignalHandler(R, s, SIGUSR1));
    // Raised from another thread, handled on the loop's
    at(10, [](Timer_T) { std::thread([] { kill(getpid(), SIGUSR1); }).join(); });
    guard();
    Reactor_start(R);
    EXPECT_FALSE(guardFired);
    EXPECT_EQ(st.signum, SIGUSR1);
    EXPECT_EQ(st.thread, std::this_thread::get_id());
    // Stopping handed the signal back to its default disposition
    struct sigaction sa;
    sigaction(SIGUSR1, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

TEST_F(ReactorTest, RemovedOrFreedSignalHandlerLetsTheSignalGo) {
    for (bool freeInstead : {false, true}) {
        R = Reactor_getInstance();
        SignalHandler_T s = Reactor_createSignalHandler(R);
        SignalHandler_setHandler(s, [](SignalHandler_T, int) {});
        ASSERT_TRUE(Reactor_registerSignalHandler(R, s, SIGUSR2));
        struct sigaction sa;
        sigaction(SIGUSR2, nullptr, &sa);
        EXPECT_NE(sa.sa_handler, SIG_DFL);
        if (freeInstead)
            Reactor_free(); // a reactor that never ran
        else
            EXPECT_TRUE(Reactor_removeSignalHandler(R, s));
        sigaction(SIGUSR2, nullptr, &sa);
        EXPECT_EQ(sa.sa_handler, SIG_DFL) << (freeInstead ? "freed" : "removed");
    }
}

TEST_F(ReactorTest, StartAndStopOnlyActWhenTheyChangeTheState) {
    Container_Debug = 1;
    testing::internal::CaptureStdout();
    // Not running: stopping frees nothing, the timer still fires once the loop runs
    bool fired = false, nestedRan = false, inside = false;
    at(0, [&](Timer_T) {
        fired = true;
        inside = true;
        Reactor_start(Reactor_getInstance()); // already running: returns at once
        inside = false;
    });
    at(1, [&](Timer_T) { nestedRan = inside; });
    Reactor_stop(R);
    stopAfter(20);
    Reactor_start(R);
    // A stopped reactor runs again
    int second = 0;
    at(0, [&](Timer_T) { second++; });
    stopAfter(20);
    Reactor_start(R);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fired);
    EXPECT_FALSE(nestedRan);
    EXPECT_EQ(second, 1);
    std::string start = "Starting Reactor using epoll (max concurrent connections = " +
                        std::to_string(Container_Concurrency) + ")\n";
    EXPECT_EQ(out, start + "Reactor stopped\n" + start + "Reactor stopped\n");
}

TEST_F(ReactorTest, LoopHoldsItsMutexExceptWhileWaiting) {
    auto [in, out] = makePipe();
    std::atomic<bool> workerLocked{false};
    bool heldDuringCallback = false, workerTimerFired = false;
    std::thread worker;
    static std::function<void()> onWorkerTimer;
    onWorkerTimer = [&] {
        workerTimerFired = true;
        Reactor_stop(Reactor_getInstance());
    };
    Probe &wake = probe();
    watch(in, wake, 1, true);
    at(10, [&, out = out](Timer_T) {
        // A thread wanting the mutex gets it only once this callback is over and the
        // loop waits; its timer is seen when the loop next wakes
        worker = std::thread([&, out] {
            Reactor_T r = Reactor_getInstance();
            Timer_T t = Reactor_createTimer(r);
            workerLocked = true;
            Timer_setHandler(t, [](Timer_T) { onWorkerTimer(); });
            Reactor_scheduleTimer(r, t, 0, 0);
            EXPECT_EQ(write(out, "w", 1), 1);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        heldDuringCallback = !workerLocked;
    });
    // The pipe only wakes the loop; the worker's timer may run first and end it
    wake.also = [](EventHandler_T h, int) {
        char c;
        EXPECT_EQ(read(EventHandler_getHandle(h), &c, 1), 1);
    };
    guard();
    Reactor_start(R);
    if (worker.joinable()) worker.join();
    EXPECT_FALSE(guardFired);
    EXPECT_TRUE(heldDuringCallback);
    EXPECT_TRUE(workerTimerFired);
}

} // namespace
