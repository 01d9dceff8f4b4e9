/*
 * Tests the hashed set twice, once with heap sets and once with arena sets. Members are small
 * numbers stored as non-null pointers that hash to their own value, so where a member lands is
 * known and the iteration order shows both the bucket count and the order within a chain. The
 * fixture records every set it makes, so its destructor can free the heap sets before disposing of
 * the arena. Failed preconditions are checked by comparing the caught exception text with the
 * asserted expression.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "system/Arena.h"
#include "util/Set.h"
#include "util/Str.h"

namespace {

// Members 0, 1, 2, ... as the non-null pointers 1, 2, 3, ...; a member hashes to its
// number, so it lands in bucket number % size
void *K(uintptr_t n) {
    // Adding one keeps member 0 from being the null pointer, which Set_put refuses; for example
    // K(0) is pointer 1, and N maps it back to 0.
    return (void *)(n + 1);
}
uintptr_t N(const void *k) {
    return (uintptr_t)k - 1;
}
// Member n hashes to n, so with 127 buckets members 0 and 127 both land in bucket 0.
unsigned int numberHash(const void *k) {
    return (unsigned int)N(k);
}
// A constant hash puts every member in one chain, which makes the iteration order depend only on
// insertion order.
unsigned int oneBucket(const void *) {
    return 3;
}
// Returns 0, meaning equal, only for the identical pointer; since K gives each number its own
// pointer, equality is equality of numbers.
int same(const void *x, const void *y) {
    return x != y;
}

// The members in iteration (bucket) order
std::vector<uintptr_t> members(Set_T S) {
    std::vector<uintptr_t> v;
    Set_rewind(S);
    // Set_next returns null at the end, and no member can be null, so null reliably ends the loop.
    for (void *m; (m = Set_next(S));) v.push_back(N(m));
    return v;
}

std::vector<uintptr_t> sorted(Set_T S) {
    std::vector<uintptr_t> v = members(S);
    std::sort(v.begin(), v.end());
    return v;
}

struct SetTest : ::testing::TestWithParam<bool> {
    Arena_T A = Arena_new();
    bool heap = GetParam();
    std::vector<Set_T> sets;
    Set_T keep(Set_T S) {
        sets.push_back(S);
        return S;
    }
    Set_T make(int hint, std::vector<uintptr_t> content = {},
               unsigned int (*hash)(const void *) = numberHash,
               int (*cmp)(const void *, const void *) = same) {
        // The parameter picks the form: true builds a heap set, false builds one in the fixture's
        // arena.
        Set_T S = keep(heap ? Set_new(hint, cmp, hash) : Set_alloc(A, hint, cmp, hash));
        for (uintptr_t n : content) Set_put(S, K(n));
        return S;
    }
    // Heap sets must be freed one by one; arena sets go only with the arena, which is disposed
    // last.
    ~SetTest() override {
        if (heap)
            for (Set_T &S : sets) Set_free(&S);
        Arena_dispose(&A);
    }
};

} // namespace

TEST_P(SetTest, BucketCountFromHint) {
    // Members 0 and n share bucket 0 only when the set has n buckets (every count is a
    // prime), and then n, the newer, comes first
    struct {
        int hint, buckets;
    } cases[] = {{0, 127},       {127, 127},     {128, 127},      {509, 127},   {510, 509},
                 {1022, 1021},   {2054, 2053},   {4094, 4093},    {8192, 8191}, {16382, 16381},
                 {32772, 32771}, {65522, 65521}, {1000000, 65521}};
    for (auto &c : cases) {
        // Member 0 goes in first; if n is the bucket count, n joins it in bucket 0 ahead of it,
        // otherwise 0 is listed first.
        Set_T S = make(c.hint, {0, (uintptr_t)c.buckets});
        EXPECT_EQ(members(S), (std::vector<uintptr_t>{(uintptr_t)c.buckets, 0}))
            << "hint " << c.hint;
    }
}

TEST_P(SetTest, PutMemberRemove) {
    Set_T S = heap ? keep(Set_new(0, Str_cmp, Str_hash)) : keep(Set_alloc(A, 0, Str_cmp, Str_hash));
    char first[] = "admin", second[] = "admin";
    Set_put(S, first);
    Set_put(S, "user");
    // Str_cmp compares contents, so this is a duplicate: the length stays 2 and the removal below
    // returns second.
    Set_put(S, second); // equal: replaces the stored pointer
    EXPECT_EQ(Set_length(S), 2);
    EXPECT_TRUE(Set_member(S, "admin"));
    EXPECT_FALSE(Set_member(S, "Admin"));
    // A null lookup or removal just misses, but putting null fails the member assertion.
    EXPECT_FALSE(Set_member(S, nullptr));
    EXPECT_EQ(Set_remove(S, "admin"), second);
    EXPECT_EQ(Set_remove(S, "admin"), nullptr);
    EXPECT_EQ(Set_remove(S, nullptr), nullptr);
    EXPECT_EQ(Set_length(S), 1);
    EXPECT_EQ(CAUGHT(Set_put(S, nullptr)), "AssertException: member");

    Set_T T = make(0);
    // The second round re-puts the 150 odd survivors as duplicates, and the length returning to
    // exactly 300 shows they are not counted twice.
    for (int round = 0; round < 2; round++) {
        for (uintptr_t n = 0; n < 300; n++) Set_put(T, K(n));
        EXPECT_EQ(Set_length(T), 300);
        for (uintptr_t n = 0; n < 300; n += 2) EXPECT_EQ(Set_remove(T, K(n)), K(n));
        EXPECT_EQ(Set_length(T), 150);
        EXPECT_TRUE(Set_member(T, K(299)));
        EXPECT_FALSE(Set_member(T, K(298)));
    }
}

TEST_P(SetTest, RemovalDuringIteration) {
    Set_T S = make(0, {1, 2, 3, 4}, oneBucket); // one chain: 4 3 2 1
    Set_rewind(S);
    EXPECT_EQ(Set_next(S), K(4));
    // The removed member was next in the chain, so iteration skips it; 5 goes at the chain head,
    // behind the cursor, so it is never returned.
    EXPECT_EQ(Set_remove(S, K(3)), K(3)); // the member the iteration would return next
    Set_put(S, K(5));
    EXPECT_EQ(Set_next(S), K(2));
    EXPECT_EQ(Set_next(S), K(1));
    EXPECT_EQ(Set_next(S), nullptr);

    Set_T T = make(0);
    for (uintptr_t n = 0; n < 300; n++) Set_put(T, K(n));
    int seen = 0;
    Set_rewind(T);
    // Removing the member just returned at each step still visits all 300.
    for (void *m; (m = Set_next(T)); seen++) Set_remove(T, m);
    EXPECT_EQ(seen, 300);
    EXPECT_EQ(Set_length(T), 0);
}

TEST_P(SetTest, MapRefusesChanges) {
    Set_T S = make(0, {1, 2, 3});
    uintptr_t sum = 0;
    Set_map(
        S, [](const void *m, void *cl) { *(uintptr_t *)cl += N(m); }, &sum);
    EXPECT_EQ(sum, 6u);
    // Any put or remove inside the callback changes the set's timestamp and fails the check.
    EXPECT_EQ(CAUGHT(Set_map(
                  S, [](const void *, void *cl) { Set_put((Set_T)cl, K(9)); }, S)),
              "AssertException: S->timestamp == stamp");
    EXPECT_EQ(CAUGHT(Set_map(
                  S, [](const void *m, void *cl) { Set_remove((Set_T)cl, m); }, S)),
              "AssertException: S->timestamp == stamp");
}

TEST_P(SetTest, Algebra) {
    using V = std::vector<uintptr_t>;
    Set_T s = make(0, {1, 2, 3, 4});
    Set_T t = make(0, {3, 4, 5});
    Set_T empty = make(0);
    struct {
        const char *name;
        Set_T (*op)(Set_T, Set_T);
        Set_T a, b;
        V expected;
    } cases[] = {
        {"union", Set_union, s, t, {1, 2, 3, 4, 5}}, {"inter", Set_inter, s, t, {3, 4}},
        {"minus", Set_minus, s, t, {1, 2}},          {"minus", Set_minus, t, s, {5}},
        {"diff", Set_diff, s, t, {1, 2, 5}},         {"union", Set_union, s, nullptr, {1, 2, 3, 4}},
        {"union", Set_union, nullptr, t, {3, 4, 5}}, {"inter", Set_inter, s, nullptr, {}},
        {"inter", Set_inter, nullptr, t, {}},        {"minus", Set_minus, s, nullptr, {1, 2, 3, 4}},
        {"minus", Set_minus, nullptr, t, {}},        {"diff", Set_diff, s, nullptr, {1, 2, 3, 4}},
        {"diff", Set_diff, nullptr, t, {3, 4, 5}},   {"diff", Set_diff, s, s, {}},
        {"inter", Set_inter, s, empty, {}},          {"union", Set_union, empty, empty, {}},
    };
    for (auto &c : cases) {
        // Every operation returns a new set even with a null or empty operand; a null operand acts
        // as the empty set.
        Set_T r = keep(c.op(c.a, c.b));
        EXPECT_NE(r, c.a);
        EXPECT_NE(r, c.b);
        EXPECT_EQ(sorted(r), c.expected)
            << c.name << (c.a ? " s" : " null") << (c.b ? " t" : " null");
        EXPECT_EQ(Set_length(r), (int)c.expected.size()) << c.name;
    }
    EXPECT_EQ(sorted(s), (V{1, 2, 3, 4})); // operands unchanged
    EXPECT_EQ(sorted(t), (V{3, 4, 5}));
    EXPECT_EQ(CAUGHT(Set_union(nullptr, nullptr)), "AssertException: s || t");
    // Both operands must share comparison, hash and arena.
    const char *mismatch = "AssertException: s->cmp == t->cmp && s->hash == t->hash && "
                           "s->arena == t->arena";
    EXPECT_EQ(CAUGHT(Set_inter(s, make(0, {}, oneBucket))), mismatch);
    EXPECT_EQ(CAUGHT(Set_diff(s, make(0, {}, numberHash, Str_cmp))), mismatch);
    // Same functions, other arena: the opposite form of the fixture's
    Set_T other = heap ? Set_alloc(A, 0, same, numberHash) : Set_new(0, same, numberHash);
    EXPECT_EQ(CAUGHT(Set_minus(s, other)), mismatch);
    // Only the heap form needs freeing by hand, since other was never passed to keep.
    if (!heap) Set_free(&other);
}

TEST_P(SetTest, UnionKeepsTheFirstOperandsMember) {
    Set_T s = heap ? keep(Set_new(0, Str_cmp, Str_hash)) : keep(Set_alloc(A, 0, Str_cmp, Str_hash));
    Set_T t = heap ? keep(Set_new(0, Str_cmp, Str_hash)) : keep(Set_alloc(A, 0, Str_cmp, Str_hash));
    char a1[] = "a", a2[] = "a";
    Set_put(s, a1);
    Set_put(t, a2);
    // When both operands hold an equal member, union and intersection both keep the pointer from
    // s.
    for (auto op : {Set_union, Set_inter}) {
        Set_T r = keep(op(s, t));
        EXPECT_EQ(Set_remove(r, "a"), a1);
    }
}

TEST_P(SetTest, ResultBucketCount) {
    // The result takes an operand's bucket count as its hint, and a hint picks the
    // largest count strictly below it. Probed on empty results as in BucketCountFromHint
    Set_T big = make(3000);   // 2053 buckets
    // For example, union of big and small gets 1021 buckets whichever operand is first, while
    // intersection, minus and diff of both get 509.
    Set_T small = make(2000); // 1021 buckets
    struct {
        const char *name;
        Set_T result;
        uintptr_t buckets;
    } cases[] = {
        {"union", Set_union(big, small), 1021},
        {"union", Set_union(small, big), 1021},
        {"inter", Set_inter(big, small), 509},
        {"minus", Set_minus(big, small), 509},
        {"diff", Set_diff(small, big), 509},
        {"minus alone", Set_minus(big, nullptr), 1021},
        {"union alone", Set_union(nullptr, small), 509},
    };
    for (auto &c : cases) {
        keep(c.result);
        Set_put(c.result, K(0));
        Set_put(c.result, K(c.buckets));
        EXPECT_EQ(members(c.result), (std::vector<uintptr_t>{c.buckets, 0})) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(HeapAndArena, SetTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Heap" : "Arena"; });

TEST(SetFormTest, ArenaFormAndPreconditions) {
    Arena_T A = Arena_new();
    Set_T S = Set_alloc(A, 0, same, numberHash);
    Set_put(S, K(1));
    // The result is placed in S's arena, so Set_free refuses it.
    Set_T U = Set_union(S, nullptr); // in the operand's arena
    EXPECT_EQ(CAUGHT(Set_free(&U)), "AssertException: (*S)->arena == NULL");
    // Each call breaks one precondition: a null arena, a negative hint, a null hash, a null set.
    EXPECT_EQ(CAUGHT(Set_alloc(nullptr, 0, same, numberHash)), "AssertException: arena");
    EXPECT_EQ(CAUGHT(Set_new(-1, same, numberHash)), "AssertException: hint >= 0");
    EXPECT_EQ(CAUGHT(Set_new(0, same, nullptr)), "AssertException: hash");
    EXPECT_EQ(CAUGHT(Set_length(nullptr)), "AssertException: S");
    Arena_dispose(&A);
}
