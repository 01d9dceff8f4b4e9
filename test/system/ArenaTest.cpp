#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "system/Arena.h"

namespace {

// A new thread starts with an empty chunk cache, so chunk placement is predictable
template <class F> void onFreshThread(F f) {
    std::thread t(f);
    t.join();
}

ptrdiff_t distance(void *from, void *to) {
    return (char *)to - (char *)from;
}

} // namespace

TEST(ArenaTest, AllocationsAreRoundedTo16AndChunksKeep10240Spare) {
    onFreshThread([] {
        Arena_T A = Arena_new();
        char *base = (char *)Arena_alloc(A, 1);
        EXPECT_EQ((uintptr_t)base % 16, 0u);
        // The first chunk has room for 16 + 10240 bytes
        struct {
            int64_t size;
            ptrdiff_t offset;
        } cases[] = {{1, 16}, {15, 32}, {16, 48}, {17, 64}, {10256 - 96, 96}};
        for (auto &c : cases) {
            void *p = Arena_alloc(A, c.size);
            EXPECT_EQ(distance(base, p), c.offset) << c.size;
            EXPECT_EQ((uintptr_t)p % 16, 0u);
        }
        // The chunk is full: a new one, sized for the request plus 10240
        char *big = (char *)Arena_alloc(A, 20000);
        EXPECT_TRUE(big < base || big >= base + 10256);
        EXPECT_EQ(distance(big, Arena_alloc(A, 10240)), 20000);
        void *next = Arena_alloc(A, 1);
        EXPECT_TRUE((char *)next < big || (char *)next >= big + 30240);
        Arena_dispose(&A);
        EXPECT_EQ(A, nullptr);
    });
}

TEST(ArenaTest, OneMegabyteAllocation) {
    onFreshThread([] {
        Arena_T A = Arena_new();
        const int64_t mb = 1 << 20;
        char *p = (char *)Arena_alloc(A, mb);
        memset(p, 0x5a, mb);
        EXPECT_EQ(distance(p, Arena_alloc(A, 10240)), mb);
        Arena_dispose(&A);
    });
}

TEST(ArenaTest, ReleasedChunksAreReusedAndTheCacheKeepsTen) {
    onFreshThread([] {
        EXPECT_EQ(Arena_cacheSize(), 0);
        std::vector<Arena_T> arenas;
        std::vector<void *> chunks;
        for (int i = 0; i < 12; i++) {
            arenas.push_back(Arena_new());
            chunks.push_back(Arena_alloc(arenas.back(), 1));
        }
        for (int i = 0; i < 12; i++) {
            Arena_free(arenas[i]);
            EXPECT_EQ(Arena_cacheSize(), i < 10 ? i + 1 : 10);
        }
        // The cache hands out the last released chunk first; the two beyond ten went
        // back to the heap
        for (int i = 9; i >= 0; i--) {
            EXPECT_EQ(Arena_alloc(arenas[9 - i], 1), chunks[i]);
            EXPECT_EQ(Arena_cacheSize(), i);
        }
        Arena_alloc(arenas[10], 1);
        EXPECT_EQ(Arena_cacheSize(), 0);
        for (auto &A : arenas) Arena_dispose(&A);
        EXPECT_EQ(Arena_cacheSize(), 10);
    });
}

TEST(ArenaTest, FreedArenaIsUsableAndLargeRequestsSkipSmallCachedChunks) {
    onFreshThread([] {
        Arena_T A = Arena_new();
        Arena_alloc(A, 100);
        Arena_alloc(A, 10241); // more than the 10240 left: a second chunk
        Arena_alloc(A, 10241); // a third
        Arena_free(A);
        EXPECT_EQ(Arena_cacheSize(), 3);
        // The arena is empty and takes the most recently released chunk again
        void *again = Arena_alloc(A, 100);
        EXPECT_NE(again, nullptr);
        EXPECT_EQ(Arena_cacheSize(), 2);
        Arena_free(A);
        EXPECT_EQ(Arena_cacheSize(), 3);
        // A request no cached chunk can hold drains them and gets a fresh chunk
        const int64_t mb = 1 << 20;
        char *p = (char *)Arena_alloc(A, mb);
        memset(p, 1, mb);
        EXPECT_EQ(Arena_cacheSize(), 0);
        Arena_free(A);
        EXPECT_EQ(Arena_cacheSize(), 4);
        Arena_dispose(&A);
    });
}

TEST(ArenaTest, CallocZeroesReusedChunks) {
    onFreshThread([] {
        Arena_T A = Arena_new();
        unsigned char *dirty = (unsigned char *)Arena_alloc(A, 4096);
        memset(dirty, 0xab, 4096);
        Arena_free(A);
        unsigned char *clean = (unsigned char *)Arena_calloc(A, 64, 64);
        EXPECT_EQ(clean, dirty);
        for (int i = 0; i < 4096; i++) ASSERT_EQ(clean[i], 0) << i;
        Arena_dispose(&A);
    });
}

TEST(ArenaTest, ChunksGoToTheCacheOfTheReleasingThread) {
    Arena_T A = Arena_new();
    Arena_alloc(A, 1);
    onFreshThread([&] {
        // A thread that never made an arena keeps the chunks it releases too (a worker
        // frees the arenas of connections the loop thread made) and draws on them
        Arena_T B = Arena_new();
        Arena_alloc(B, 1);
        std::thread([&] {
            Arena_free(B);
            EXPECT_EQ(Arena_cacheSize(), 1);
            Arena_alloc(B, 1);
            EXPECT_EQ(Arena_cacheSize(), 0);
            Arena_free(B);
        }).join();
        EXPECT_EQ(Arena_cacheSize(), 0);
        Arena_free(A);
        EXPECT_EQ(Arena_cacheSize(), 1);
        Arena_dispose(&B);
    });
    Arena_dispose(&A);
}

TEST(ArenaTest, PreconditionsAndExhaustion) {
    Arena_T A = Arena_new();
    Arena_T none = nullptr;
    struct {
        std::function<void()> call;
        const char *expected;
    } cases[] = {
        {[] { Arena_alloc(nullptr, 1); }, "AssertException: A"},
        {[&] { Arena_alloc(A, 0); }, "AssertException: nbytes > 0"},
        {[&] { Arena_alloc(A, -16); }, "AssertException: nbytes > 0"},
        {[&] { Arena_calloc(A, 0, 1); }, "AssertException: count > 0"},
        {[&] { Arena_calloc(A, 1, 0); }, "AssertException: nbytes > 0"},
        {[] { Arena_free(nullptr); }, "AssertException: A"},
        {[] { Arena_dispose(nullptr); }, "AssertException: A && *A"},
        {[&] { Arena_dispose(&none); }, "AssertException: A && *A"},
        // Sizes whose rounding would overflow are refused before the heap is asked
        {[&] { Arena_alloc(A, INT64_MAX); }, "MemoryException: Cannot allocate memory"},
        {[&] { Arena_calloc(A, INT64_MAX, 2); }, "MemoryException: Cannot allocate memory"},
    };
    for (auto &c : cases) EXPECT_EQ(CAUGHT(c.call()), c.expected);
    // The arena is still sound after the failures
    EXPECT_NE(Arena_alloc(A, 1), nullptr);
    Arena_dispose(&A);
    EXPECT_EQ(A, nullptr);
}
