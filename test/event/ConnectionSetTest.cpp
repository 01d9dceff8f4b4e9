#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

#include "event/ConnectionSet.h"
#include "io/SocketPair.h"

/*
 * The set's ownership rules, one test per rule, on real socket pairs: the connection on
 * `near` is in the set, the test writes on `far` to make its events.
 */

namespace {

struct Conn {
    int value = 0; // written by whichever thread owns the connection
};

struct ConnectionSetTest : ::testing::Test {
    ConnectionSet_T S = nullptr;
    void SetUp() override { S = ConnectionSet_new(1024); }
    void TearDown() override { ConnectionSet_free(&S); }

    // The next connection event, waiting up to ms
    uint64_t nextEvent(int ms = 1000) {
        uint64_t events[8];
        int n = ConnectionSet_wait(S, events, 8, ms);
        for (int i = 0; i < n; i++)
            if (events[i] < CONNECTIONSET_TAG(CONNECTIONSET_FIRST_TAG)) return events[i];
        return 0;
    }
    static void poke(SocketPair &p) { ASSERT_EQ(1, write(p.far, "x", 1)); }
};

} // namespace

TEST_F(ConnectionSetTest, AConnectionHasOneOwnerAtATime) {
    SocketPair p;
    Conn conn;
    ASSERT_TRUE(ConnectionSet_enter(S, p.near, &conn, INT64_MAX));
    poke(p);
    uint64_t event = nextEvent();
    ASSERT_NE(0u, event);
    // Many threads claim the same event: one gets the connection
    std::atomic<int> owners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&] {
            if (ConnectionSet_claim(S, event) == &conn) owners++;
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(1, owners.load());
    // Nor does a sweep take it from its owner, even past its deadline
    ConnectionSet_setDeadline(S, p.near, 0);
    int swept = 0;
    ConnectionSet_sweep(S, INT64_MAX, [](void *, void *n) { ++*(int *)n; }, &swept);
    EXPECT_EQ(0, swept);
}

TEST_F(ConnectionSetTest, AnEventWhileOwnedIsKeptForTheOwner) {
    SocketPair p;
    Conn conn;
    ASSERT_TRUE(ConnectionSet_enter(S, p.near, &conn, INT64_MAX));
    poke(p);
    uint64_t event = nextEvent();
    ASSERT_EQ(&conn, ConnectionSet_claim(S, event));
    // More bytes come while it is owned: the event's claim marks it pending
    poke(p);
    uint64_t second = nextEvent();
    ASSERT_EQ(event, second);
    EXPECT_EQ(nullptr, ConnectionSet_claim(S, second));
    // The owner letting go learns of it and keeps the connection; the next time it lets go
    EXPECT_EQ(1, ConnectionSet_arm(S, p.near, false));
    EXPECT_EQ(0, ConnectionSet_arm(S, p.near, false));
    // Armed again, it is the next event's
    poke(p);
    EXPECT_EQ(&conn, ConnectionSet_claim(S, nextEvent()));
}

TEST_F(ConnectionSetTest, ALateEventOfAClosedConnectionTakesNotTheNextOnItsDescriptor) {
    SocketPair first;
    Conn a, b;
    int fd = first.near;
    ASSERT_TRUE(ConnectionSet_enter(S, fd, &a, INT64_MAX));
    poke(first);
    uint64_t stale = nextEvent();
    ASSERT_NE(0u, stale);
    // The connection closes before its event is served; the descriptor is used again
    ConnectionSet_vacate(S, fd);
    EXPECT_TRUE(ConnectionSet_isFree(S, fd));
    SocketPair second;
    ASSERT_EQ(fd, dup2(second.near, fd));
    ASSERT_TRUE(ConnectionSet_enter(S, fd, &b, INT64_MAX));
    EXPECT_EQ(nullptr, ConnectionSet_claim(S, stale));
    EXPECT_TRUE(ConnectionSet_holds(S, fd, &b));
    ASSERT_EQ(1, write(second.far, "x", 1));
    EXPECT_EQ(&b, ConnectionSet_claim(S, nextEvent()));
    ConnectionSet_vacate(S, fd);
}

TEST_F(ConnectionSetTest, ASweepTakesOnlyArmedConnectionsPastTheirDeadline) {
    SocketPair late, early, owned;
    Conn a, b, c;
    ASSERT_TRUE(ConnectionSet_enter(S, late.near, &a, 1000));
    ASSERT_TRUE(ConnectionSet_enter(S, early.near, &b, 5000));
    ASSERT_TRUE(ConnectionSet_enter(S, owned.near, &c, 1000));
    poke(owned);
    uint64_t events[8];
    int n = ConnectionSet_wait(S, events, 8, 1000);
    ASSERT_EQ(1, n);
    ASSERT_EQ(&c, ConnectionSet_claim(S, events[0]));
    std::vector<void *> swept;
    auto collect = [](void *conn, void *list) { ((std::vector<void *> *)list)->push_back(conn); };
    ConnectionSet_sweep(S, 2000, collect, &swept);
    ASSERT_EQ(1u, swept.size());
    EXPECT_EQ(&a, swept[0]);
    // Taken, it is the sweeper's: a second sweep finds it no more
    ConnectionSet_sweep(S, 2000, collect, &swept);
    EXPECT_EQ(1u, swept.size());
    ConnectionSet_sweep(S, INT64_MAX, collect, &swept);
    ASSERT_EQ(2u, swept.size());
    EXPECT_EQ(&b, swept[1]);
}

TEST_F(ConnectionSetTest, EachOwnerSeesWhatTheOneBeforeWrote) {
    // Two threads serve one connection in turn, each adding to a plain field: every event
    // is served once, none lost (the sum) and the writes pass between owners in order
    // (checked by ThreadSanitizer)
    SocketPair p;
    Conn conn;
    ASSERT_TRUE(ConnectionSet_enter(S, p.near, &conn, INT64_MAX));
    const int rounds = 2000;
    std::atomic<bool> done{false};
    auto serve = [&] {
        while (!done) {
            uint64_t events[4];
            int n = ConnectionSet_wait(S, events, 4, 50);
            for (int i = 0; i < n; i++) {
                Conn *c = (Conn *)ConnectionSet_claim(S, events[i]);
                if (!c) continue;
                do {
                    char buffer[64];
                    ssize_t got;
                    while ((got = read(p.near, buffer, sizeof buffer)) > 0) c->value += (int)got;
                } while (ConnectionSet_arm(S, p.near, false) == 1);
            }
        }
    };
    std::thread a(serve), b(serve);
    for (int i = 0; i < rounds; i++) {
        poke(p);
        if (i % 64 == 0) std::this_thread::yield();
    }
    // Served once the connection is armed with nothing left to read
    for (int i = 0; i < 500; i++) {
        ConnectionSet_Census census;
        ConnectionSet_census(S, &census);
        if (census.idle == 1) break;
        usleep(10000);
    }
    done = true;
    a.join();
    b.join();
    EXPECT_EQ(rounds, conn.value);
}

TEST_F(ConnectionSetTest, CensusAndWakeUps) {
    SocketPair waiting, queued, busy;
    Conn a, b, c;
    ASSERT_TRUE(ConnectionSet_enter(S, waiting.near, &a, INT64_MAX));
    ASSERT_TRUE(ConnectionSet_enter(S, queued.near, &b, INT64_MAX));
    ASSERT_TRUE(ConnectionSet_enter(S, busy.near, &c, INT64_MAX));
    ConnectionSet_setIdle(S, busy.near, false);
    poke(busy);
    ASSERT_EQ(&c, ConnectionSet_claim(S, nextEvent()));
    poke(queued);
    ConnectionSet_Census census;
    ConnectionSet_census(S, &census);
    EXPECT_EQ(3, census.open);
    EXPECT_EQ(1, census.idle);
    EXPECT_EQ(1, census.queued);
    // One wake-up wakes one wait; the stop's is seen by every wait from then on
    (void)nextEvent(0);
    ASSERT_TRUE(ConnectionSet_wake(S, false));
    uint64_t events[8];
    ASSERT_EQ(1, ConnectionSet_wait(S, events, 8, 1000));
    EXPECT_EQ(CONNECTIONSET_WAKE_ONE, events[0]);
    EXPECT_EQ(0, ConnectionSet_wait(S, events, 8, 0));
    ASSERT_TRUE(ConnectionSet_wake(S, true));
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(1, ConnectionSet_wait(S, events, 8, 1000));
        EXPECT_EQ(CONNECTIONSET_WAKE_ALL, events[0]);
    }
}
