/*
 * Tests util/List twice through a bool parameter, once with heap lists from List_new and once with
 * arena lists from List_alloc. The fixture's make records every list it creates, and values reads
 * a list both through List_toArray and through an iterator, checking that the two agree with
 * List_length. The tests cover push, append and pop with the tail pointer, removal by pointer
 * identity, concatenation, reversal, clearing, find, map and iteration. A separate test checks the
 * assertions that keep arena lists from List_free.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestUtil.h"
#include "system/Arena.h"
#include "system/Mem.h"
#include "util/List.h"

namespace {

using Strings = std::vector<std::string>;

// true means heap lists from List_new; false means lists in the fixture's arena.
struct ListTest : ::testing::TestWithParam<bool> {
    Arena_T A = Arena_new();
    bool heap = GetParam();
    std::vector<List_T> lists;
    // Each list is recorded so the destructor can free the heap ones; arena lists go with
    // Arena_dispose.
    List_T make(std::vector<const char *> content = {}) {
        List_T L = heap ? List_new() : List_alloc(A);
        lists.push_back(L);
        for (const char *e : content) List_append(L, (void *)e);
        return L;
    }
    // The values head to tail, through List_toArray and through an iterator
    Strings values(List_T L) {
        Strings viaArray, viaIterator;
        // The array is null-terminated, so a null element would end the walk; these tests store
        // only non-null strings. Heap mode frees the array, arena mode leaves it to the arena.
        void **array = List_toArray(L);
        for (void **p = array; *p; p++) viaArray.push_back((const char *)*p);
        if (heap) Mem_free(array);
        for (List_Iterator_T it = List_iterator(L); List_hasNext(it);)
            viaIterator.push_back((const char *)List_next(&it));
        EXPECT_EQ(viaArray, viaIterator);
        EXPECT_EQ(List_length(L), (int)viaArray.size());
        return viaArray;
    }
    ~ListTest() override {
        if (heap)
            for (List_T &L : lists) List_free(&L);
        Arena_dispose(&A);
    }
};

} // namespace

TEST_P(ListTest, PushAppendPop) {
    List_T L = make();
    // Popping an empty list gives null rather than failing.
    EXPECT_EQ(List_pop(L), nullptr);
    List_append(L, (void *)"b");
    List_push(L, (void *)"a");
    List_append(L, (void *)"c");
    EXPECT_EQ(values(L), (Strings{"a", "b", "c"}));
    EXPECT_STREQ((char *)List_pop(L), "a");
    EXPECT_STREQ((char *)List_pop(L), "b");
    EXPECT_STREQ((char *)List_pop(L), "c");
    EXPECT_EQ(List_pop(L), nullptr);
    List_append(L, (void *)"d"); // the tail was reset with the last pop
    List_push(L, (void *)"e");
    EXPECT_EQ(values(L), (Strings{"e", "d"}));
}

TEST_P(ListTest, RemoveBySamePointer) {
    char copy[] = "b";
    const char *b = "b";
    List_T L = make({"a", b, "c", b});
    // Removal compares pointers: copy holds the same text as b at another address and matches
    // nothing.
    EXPECT_EQ(List_remove(L, copy), nullptr); // equal text, other pointer
    // Only the first of the two b entries goes.
    EXPECT_EQ(List_remove(L, (void *)b), b);
    EXPECT_EQ(values(L), (Strings{"a", "c", "b"}));
    // Removing the tail and then appending shows the tail moved back to "c".
    EXPECT_EQ(List_remove(L, (void *)b), b); // the tail
    List_append(L, (void *)"d");
    EXPECT_EQ(values(L), (Strings{"a", "c", "d"}));
    EXPECT_EQ(List_remove(L, (void *)b), nullptr);
    static const char x[] = "x";
    // A one-element list is head and tail at once; after its removal an append must start the list
    // anew.
    List_T one = make({x}); // head and tail at once
    EXPECT_EQ(List_remove(one, (void *)x), x);
    EXPECT_EQ(values(one), Strings{});
    List_append(one, (void *)"y");
    EXPECT_EQ(values(one), Strings{"y"});
}

TEST_P(ListTest, Cat) {
    List_T L = make({"a", "b"});
    List_T other = make({"c", "d"});
    // List_cat copies other's elements onto L, and other keeps its own.
    List_cat(L, other);
    EXPECT_EQ(values(L), (Strings{"a", "b", "c", "d"}));
    EXPECT_EQ(values(other), (Strings{"c", "d"}));
    // Joining a list to itself leaves it unchanged.
    List_cat(L, L);
    EXPECT_EQ(values(L), (Strings{"a", "b", "c", "d"}));
    List_T empty = make();
    List_cat(L, empty);
    // An empty target takes other's elements and a working tail, as the append after it shows.
    List_cat(empty, other);
    List_append(empty, (void *)"e");
    EXPECT_EQ(values(empty), (Strings{"c", "d", "e"}));
    EXPECT_EQ(CAUGHT(List_cat(L, nullptr)), "AssertException: list");
}

TEST_P(ListTest, ReverseClearAndReuse) {
    struct {
        std::vector<const char *> content;
        Strings reversed;
    } cases[] = {{{}, {}}, {{"a"}, {"a"}}, {{"a", "b", "c"}, {"c", "b", "a"}}};
    for (auto &c : cases) {
        List_T L = make(c.content);
        List_reverse(L);
        EXPECT_EQ(values(L), c.reversed);
        List_append(L, (void *)"z"); // the tail follows the reversal
        Strings expected = c.reversed;
        expected.push_back("z");
        EXPECT_EQ(values(L), expected);
    }
    List_T L = make({"a", "b", "c"});
    // A cleared list must act like a new one: pop gives null and appends start a fresh chain.
    List_clear(L);
    EXPECT_EQ(values(L), Strings{});
    EXPECT_EQ(List_pop(L), nullptr);
    for (const char *e : {"x", "y", "z", "w"}) List_append(L, (void *)e);
    EXPECT_EQ(values(L), (Strings{"x", "y", "z", "w"}));
}

TEST_P(ListTest, FindMapAndIteration) {
    List_T L = make({"apple", "banana", "blueberry"});
    // Returns the first element the predicate accepts, so "banana" comes before "blueberry"; no
    // match gives null.
    EXPECT_STREQ((char *)List_find(L, [](void *e) { return *(char *)e == 'b'; }), "banana");
    EXPECT_EQ(List_find(L, [](void *e) { return *(char *)e == 'z'; }), nullptr);
    EXPECT_EQ(CAUGHT(List_find(L, nullptr)), "AssertException: predicate");

    std::string joined;
    List_map(
        L, [](void *e, void *cl) { *(std::string *)cl += (char *)e; }, &joined);
    EXPECT_EQ(joined, "applebananablueberry");
    struct {
        const char *name;
        void (*apply)(void *, void *);
    } changes[] = {
        {"append", [](void *e, void *cl) { List_append((List_T)cl, e); }},
        {"push", [](void *e, void *cl) { List_push((List_T)cl, e); }},
        {"remove", [](void *e, void *cl) { List_remove((List_T)cl, e); }},
        {"reverse", [](void *, void *cl) { List_reverse((List_T)cl); }},
    };
    // Each change made from inside the List_map callback trips the stamp check.
    for (auto &c : changes)
        EXPECT_EQ(CAUGHT(List_map(L, c.apply, L)), "AssertException: L->timestamp == stamp")
            << c.name;

    List_T M = make({"1", "2"});
    List_Iterator_T it = List_iterator(M);
    EXPECT_STREQ((char *)List_next(&it), "1");
    EXPECT_STREQ((char *)List_next(&it), "2");
    EXPECT_FALSE(List_hasNext(it));
    // Rewinding resets an exhausted iterator to the head.
    List_rewind(M, &it);
    EXPECT_STREQ((char *)List_next(&it), "1");
    EXPECT_FALSE(List_hasNext(List_iterator(make())));
}

INSTANTIATE_TEST_SUITE_P(HeapAndArena, ListTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Heap" : "Arena"; });

// List_free refuses an arena list, whose memory goes with Arena_dispose instead. A heap list, even
// one emptied by pop, is freed and its handle set to null.
TEST(ListFormTest, ArenaListIsNotFreed) {
    Arena_T A = Arena_new();
    List_T L = List_alloc(A);
    List_append(L, (void *)"a");
    EXPECT_EQ(CAUGHT(List_free(&L)), "AssertException: (*L)->arena == NULL");
    EXPECT_EQ(CAUGHT(List_alloc(nullptr)), "AssertException: arena");
    EXPECT_EQ(CAUGHT(List_length(nullptr)), "AssertException: L");
    Arena_dispose(&A);
    L = List_new();
    List_append(L, (void *)"a");
    List_pop(L);
    List_free(&L);
    EXPECT_EQ(L, nullptr);
}
