/*
 * Tests the Table hash map, every parameterized case once with heap tables (Table_new, freed with
 * Table_free, arrays released with Mem_free) and once with arena tables (Table_alloc, released
 * with the arena). Keys and values are small numbers carried as pointers through K and N, and
 * numberHash hashes a key to its number, so bucket placement, chain order and iteration order can
 * be predicted exactly. make records each table so the fixture can free the heap ones at teardown,
 * and the string-key tests use Str_cmp and Str_hash directly.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "system/Arena.h"
#include "system/Mem.h"
#include "util/Str.h"
#include "util/Table.h"

namespace {

// Keys 0, 1, 2, ... as the non-null pointers 1, 2, 3, ...; a key hashes to its number,
// so it lands in bucket number % size
void *K(uintptr_t n) {
    // Offset by one so that key 0 is not the null pointer, which Table_put rejects.
    return (void *)(n + 1);
}
uintptr_t N(const void *k) {
    return (uintptr_t)k - 1;
}
unsigned int numberHash(const void *k) {
    return (unsigned int)N(k);
}
// Sends every key to the same bucket to build a single chain.
unsigned int oneBucket(const void *) {
    return 7;
}
// Table comparators return 0 for equal keys, and here keys are equal only as the same pointer.
int same(const void *x, const void *y) {
    return x != y;
}

// Reads up to the terminating null entry, which no K value can be. Heap arrays are freed here,
// while arena arrays stay until the arena goes.
std::vector<uintptr_t> numbers(void **array, bool heap) {
    std::vector<uintptr_t> v;
    for (void **p = array; *p; p++) v.push_back(N(*p));
    if (heap) Mem_free(array);
    return v;
}

std::vector<uintptr_t> iterate(Table_T H) {
    std::vector<uintptr_t> v;
    // Rewinds first so the walk always starts at the first bucket.
    Table_rewind(H);
    for (void *value; (value = Table_next(H));) v.push_back(N(value));
    return v;
}

struct TableTest : ::testing::TestWithParam<bool> {
    Arena_T A = Arena_new();
    bool heap = GetParam();
    std::vector<Table_T> tables;
    Table_T make(int hint, unsigned int (*hash)(const void *) = numberHash) {
        Table_T H = heap ? Table_new(hint, same, hash) : Table_alloc(A, hint, same, hash);
        tables.push_back(H);
        return H;
    }
    // Arena tables are not freed one by one, because Table_free asserts on them.
    ~TableTest() override {
        if (heap)
            for (Table_T &H : tables) Table_free(&H);
        Arena_dispose(&A);
    }
};

} // namespace

TEST_P(TableTest, BucketCountFromHint) {
    // Keys 0 and n share bucket 0 only when the table has n buckets (every count is a
    // prime), and then n, the newer, comes first
    struct {
        int hint, buckets;
    } cases[] = {{0, 19},        {19, 19},       {20, 19},        {37, 19},       {38, 37},
                 {68, 67},       {128, 127},     {510, 509},      {1000, 509},    {1022, 1021},
                 {2054, 2053},   {4094, 4093},   {8192, 8191},    {16382, 16381}, {32772, 32771},
                 {65521, 32771}, {65522, 65521}, {1000000, 65521}};
    // For example, hint 20 gives 19 buckets, so keys 0 and 19 share bucket 0 (19 % 19 = 0) and 19
    // is listed first. The rows show a count below the hint, but never fewer than 19 or more than
    // 65521.
    for (auto &c : cases) {
        Table_T H = make(c.hint);
        Table_put(H, K(0), K(0));
        Table_put(H, K(c.buckets), K(c.buckets));
        std::vector<uintptr_t> keys = numbers(Table_keys(H), heap);
        EXPECT_EQ(keys, (std::vector<uintptr_t>{(uintptr_t)c.buckets, 0})) << "hint " << c.hint;
    }
}

TEST_P(TableTest, PutGetRemove) {
    Table_T H = make(0);
    EXPECT_EQ(Table_put(H, K(1), K(10)), nullptr);
    EXPECT_EQ(Table_put(H, K(20), K(200)), nullptr); // same bucket as 1
    // Rebinding a key returns the value it replaces and keeps the length at 2.
    EXPECT_EQ(Table_put(H, K(1), K(11)), K(10));
    EXPECT_EQ(Table_length(H), 2);
    EXPECT_EQ(Table_get(H, K(1)), K(11));
    EXPECT_EQ(Table_get(H, K(20)), K(200));
    EXPECT_EQ(Table_get(H, K(39)), nullptr);
    // Looking up or removing a null key returns null instead of asserting.
    EXPECT_EQ(Table_get(H, nullptr), nullptr);
    EXPECT_TRUE(Table_has(H, K(20)));
    EXPECT_FALSE(Table_has(H, nullptr));
    EXPECT_EQ(Table_remove(H, K(20)), K(200));
    EXPECT_EQ(Table_remove(H, K(20)), nullptr);
    EXPECT_EQ(Table_remove(H, nullptr), nullptr);
    EXPECT_FALSE(Table_has(H, K(20)));
    EXPECT_EQ(Table_get(H, K(1)), K(11));
    EXPECT_EQ(Table_length(H), 1);
    // Removed bindings come back in use, in a heap table past the number kept for reuse
    for (int round = 0; round < 2; round++) {
        for (uintptr_t n = 100; n < 400; n++) Table_put(H, K(n), K(n));
        EXPECT_EQ(Table_length(H), 301);
        for (uintptr_t n = 100; n < 400; n++) EXPECT_EQ(Table_remove(H, K(n)), K(n));
    }
    // The array alternates key and value, so the one remaining binding gives key 1 and value 11.
    EXPECT_EQ(numbers(Table_toArray(H), heap), (std::vector<uintptr_t>{1, 11}));
}

TEST_P(TableTest, ArraysAndIterationInBucketOrder) {
    Table_T H = make(0);
    EXPECT_EQ(numbers(Table_keys(H), heap), std::vector<uintptr_t>{});
    EXPECT_EQ(Table_next(H), nullptr);
    for (uintptr_t n : {3, 22, 1, 41, 18}) Table_put(H, K(n), K(n + 1000));
    // buckets 1: 1; 3: 41, 22, 3 (newest first); 18: 18
    std::vector<uintptr_t> order{1, 41, 22, 3, 18};
    EXPECT_EQ(numbers(Table_keys(H), heap), order);
    std::vector<uintptr_t> pairs;
    for (uintptr_t n : order) pairs.insert(pairs.end(), {n, n + 1000});
    EXPECT_EQ(numbers(Table_toArray(H), heap), pairs);
    std::vector<uintptr_t> values;
    for (uintptr_t n : order) values.push_back(n + 1000);
    EXPECT_EQ(iterate(H), values);
    EXPECT_EQ(Table_next(H), nullptr); // stays at the end until rewound
    EXPECT_EQ(iterate(H), values);
}

TEST_P(TableTest, RemovalDuringIteration) {
    Table_T H = make(0, oneBucket);
    for (uintptr_t n = 1; n <= 4; n++) Table_put(H, K(n), K(n)); // one chain: 4 3 2 1
    Table_rewind(H);
    EXPECT_EQ(Table_next(H), K(4));
    EXPECT_EQ(Table_remove(H, K(3)), K(3)); // the one the iteration would return next
    Table_put(H, K(5), K(5));               // reuses the removed binding
    // The iteration goes on from 2 past the removed 3, and 5 is not returned because the walk has
    // already passed its place at the head of the chain.
    EXPECT_EQ(Table_next(H), K(2));
    EXPECT_EQ(Table_remove(H, K(1)), K(1)); // the last of the chain
    EXPECT_EQ(Table_next(H), nullptr);

    // Removing each value as it is returned visits every binding once
    Table_T T = make(0);
    for (uintptr_t n = 0; n < 100; n++) Table_put(T, K(n), K(n));
    std::vector<uintptr_t> seen;
    Table_rewind(T);
    for (void *v; (v = Table_next(T));) {
        seen.push_back(N(v));
        // Values equal their keys, so each returned value can be removed as a key.
        Table_remove(T, v);
    }
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_EQ(Table_length(T), 0);
}

TEST_P(TableTest, MapReplacesValuesButRefusesChanges) {
    Table_T H = make(0);
    for (uintptr_t n = 0; n < 50; n++) Table_put(H, K(n), K(n));
    // The callback gets the address of each value and may overwrite it in place.
    Table_map(
        H, [](const void *key, void **value, void *) { *value = K(N(key) * 2); }, nullptr);
    for (uintptr_t n = 0; n < 50; n++) EXPECT_EQ(Table_get(H, K(n)), K(n * 2));
    struct {
        const char *name;
        void (*apply)(const void *, void **, void *);
    } changes[] = {
        {"put new", [](const void *, void **, void *cl) { Table_put((Table_T)cl, K(99), K(1)); }},
        {"put same", [](const void *k, void **, void *cl) { Table_put((Table_T)cl, k, K(1)); }},
        {"remove", [](const void *k, void **, void *cl) { Table_remove((Table_T)cl, k); }},
    };
    // Any put or remove during map, even one that only rebinds an existing key, changes the
    // table's timestamp and trips the assert.
    for (auto &c : changes)
        EXPECT_EQ(CAUGHT(Table_map(H, c.apply, H)), "AssertException: H->timestamp == stamp")
            << c.name;
}

TEST_P(TableTest, StringKeys) {
    // "TEXT/HTML" gets its own binding and the length is 2, so these keys differ by case. A
    // different pointer to equal text still finds "html".
    Table_T H = heap ? Table_new(100, Str_cmp, Str_hash) : Table_alloc(A, 100, Str_cmp, Str_hash);
    tables.push_back(H);
    char key[] = "text/html";
    Table_put(H, key, (void *)"html");
    Table_put(H, "TEXT/HTML", (void *)"upper");
    std::string copy = "text/html";
    EXPECT_STREQ((char *)Table_get(H, copy.c_str()), "html");
    EXPECT_EQ(Table_length(H), 2);
}

TEST_P(TableTest, EqualKeyKeepsTheStoredKey) {
    // A set takes an equal member's pointer; a table keeps its key and takes the value
    Table_T H = heap ? Table_new(0, Str_cmp, Str_hash) : Table_alloc(A, 0, Str_cmp, Str_hash);
    tables.push_back(H);
    char first[] = "admin", second[] = "admin";
    EXPECT_EQ(Table_put(H, first, K(1)), nullptr);
    EXPECT_EQ(Table_put(H, second, K(2)), K(1));
    void **array = Table_toArray(H);
    // The stored key is still the first pointer, while the value comes from the second put.
    EXPECT_EQ(array[0], (void *)first);
    EXPECT_EQ(array[1], K(2));
    EXPECT_EQ(array[2], nullptr);
    if (heap) Mem_free(array);
    // Removal works through any key equal to the stored one.
    EXPECT_EQ(Table_remove(H, second), K(2));
    EXPECT_EQ(Table_length(H), 0);
}

TEST_P(TableTest, Preconditions) {
    Table_T H = make(0);
    // A null key asserts, a negative hint asserts, and a missing hash function asserts.
    EXPECT_EQ(CAUGHT(Table_put(H, nullptr, K(1))), "AssertException: key");
    EXPECT_EQ(CAUGHT(make(-1)), "AssertException: hint >= 0");
    EXPECT_EQ(CAUGHT(make(0, nullptr)), "AssertException: hash");
    EXPECT_EQ(CAUGHT(Table_length(nullptr)), "AssertException: H");
}

// Runs the suite once per table kind and names the instances Heap and Arena.
INSTANTIATE_TEST_SUITE_P(HeapAndArena, TableTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Heap" : "Arena"; });

TEST(TableFormTest, ArenaTableIsNotFreed) {
    Arena_T A = Arena_new();
    Table_T H = Table_alloc(A, 0, same, numberHash);
    // Freeing an arena table asserts. Table_alloc needs an arena and Table_new needs a comparator.
    EXPECT_EQ(CAUGHT(Table_free(&H)), "AssertException: (*H)->arena == NULL");
    EXPECT_EQ(CAUGHT(Table_alloc(nullptr, 0, same, numberHash)), "AssertException: arena");
    EXPECT_EQ(CAUGHT(Table_new(0, nullptr, numberHash)), "AssertException: cmp");
    Arena_dispose(&A);
    H = Table_new(0, same, numberHash);
    Table_put(H, K(1), K(1));
    Table_free(&H);
    // Table_free clears the handle of a heap table.
    EXPECT_EQ(H, nullptr);
}
