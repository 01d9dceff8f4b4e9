/*
 * Tests util/Map, a multimap with case-insensitive string keys, on a heap map and an arena map
 * through a bool parameter. The helper strings reads the null-terminated arrays that Map_gets,
 * Map_keys and Map_values return and frees them in heap mode. vget and vgets reach the va_list
 * lookups. The tests pin down key and value order under Map_put (newest first), Map_append
 * (arrival order) and Map_set (one value, key kept in place). They also cover null arguments,
 * value search, removal, clearing, the Map_map change guard, Map_list output, and lookups kept
 * through the hash index from 16 keys on.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "system/Arena.h"
#include "system/Mem.h"
#include "util/Map.h"

namespace {

// The strings of a null-terminated array; a heap array is freed
std::vector<std::string> strings(void **array, bool heap) {
    std::vector<std::string> v;
    // An absent key yields a null array; the "<null array>" marker tells that apart from an empty
    // one.
    if (!array) return {"<null array>"};
    for (void **p = array; *p; p++) v.push_back((const char *)*p);
    if (heap) Mem_free(array);
    return v;
}

using Strings = std::vector<std::string>;

// The key is built from fmt and its arguments, as "%s%s" with "HO", "ST" looks up HOST.
void *vget(Map_T M, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    void *v = Map_vget(M, fmt, ap);
    va_end(ap);
    return v;
}

void **vgets(Map_T M, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    void **v = Map_vgets(M, fmt, ap);
    va_end(ap);
    return v;
}

// Runs each test on a heap map and on an arena map
struct MapTest : ::testing::TestWithParam<bool> {
    Arena_T A = Arena_new();
    bool heap = GetParam();
    // A is declared before M, so the arena already exists when M may be allocated in it.
    Map_T M = heap ? Map_new() : Map_alloc(A);
    // The heap map is freed first, then the arena, which also takes any arena map.
    ~MapTest() override {
        if (heap) Map_free(&M);
        Arena_dispose(&A);
    }
};

} // namespace

TEST_P(MapTest, KeysIgnoreCaseAndNewestComesFirst) {
    Map_put(M, "Accept", "text/html");
    Map_put(M, "accept", "*/*");
    EXPECT_EQ(Map_length(M), 1);
    EXPECT_STREQ((char *)Map_get(M, "ACCEPT"), "*/*");
    EXPECT_EQ(strings(Map_gets(M, "Accept"), heap), (Strings{"*/*", "text/html"}));
    EXPECT_EQ(strings((void **)Map_keys(M), heap), (Strings{"Accept"})); // first spelling stays

    Map_put(M, "Host", "a");
    Map_put(M, "Cookie", "c1");
    Map_put(M, "host", "b");
    Map_put(M, "Empty", nullptr);
    EXPECT_EQ(Map_length(M), 4);
    // New keys go to the front; "host" only adds a value to Host.
    EXPECT_EQ(strings((void **)Map_keys(M), heap), (Strings{"Empty", "Cookie", "Host", "Accept"}));
    // Values follow the keys newest first and, within a key, newest first; Empty's null adds
    // nothing.
    EXPECT_EQ(strings(Map_values(M), heap), (Strings{"c1", "b", "a", "*/*", "text/html"}));
    EXPECT_STREQ((char *)vget(M, "%s%s", "HO", "ST"), "b");
    EXPECT_EQ(strings(vgets(M, "cook%s", "IE"), heap), (Strings{"c1"}));
}

TEST_P(MapTest, KeyWithoutValuesAndNullArguments) {
    Map_put(M, "Empty", nullptr);
    EXPECT_TRUE(Map_has(M, "empty"));
    EXPECT_EQ(Map_get(M, "Empty"), nullptr);
    EXPECT_EQ(strings(Map_gets(M, "Empty"), heap), Strings{}); // present: an empty array
    EXPECT_EQ(strings(Map_gets(M, "Absent"), heap), Strings{"<null array>"});
    // Put and set ignore a null key, and lookups by null find nothing.
    Map_put(M, nullptr, "x");
    Map_set(M, nullptr, "x");
    EXPECT_EQ(Map_length(M), 1);
    EXPECT_EQ(Map_get(M, nullptr), nullptr);
    EXPECT_FALSE(Map_has(M, nullptr));
    EXPECT_FALSE(Map_has(M, "Absent"));
    EXPECT_EQ(CAUGHT(Map_put(nullptr, "a", "b")), "AssertException: M");
}

TEST_P(MapTest, SetLeavesOneValue) {
    Map_set(M, "New", "only");
    EXPECT_EQ(strings(Map_gets(M, "new"), heap), (Strings{"only"}));
    Map_put(M, "Multi", "1");
    Map_put(M, "Multi", "2");
    // Map_set drops every earlier value of the key, whatever its case.
    Map_set(M, "MULTI", "3");
    EXPECT_EQ(strings(Map_gets(M, "Multi"), heap), (Strings{"3"}));
    // Setting null leaves the key present with no value, so the length stays 2.
    Map_set(M, "Multi", nullptr);
    EXPECT_TRUE(Map_has(M, "Multi"));
    EXPECT_EQ(Map_get(M, "Multi"), nullptr);
    EXPECT_EQ(Map_length(M), 2);
}

// Appended keys and values keep their order of arrival, also mixed with Map_put and
// Map_set and after the end of the list was removed or cleared away
TEST_P(MapTest, AppendKeepsTheOrderOfArrival) {
    auto keys = [&] { return strings((void **)Map_keys(M), heap); };
    auto values = [&] { return strings(Map_values(M), heap); };
    Map_append(M, "sel", "b");
    Map_append(M, "x", "1");
    // "SEL" joins "sel" behind "b", and a null value still adds the key "empty".
    Map_append(M, "SEL", "a");
    Map_append(M, "empty", nullptr);
    EXPECT_EQ(keys(), (Strings{"sel", "x", "empty"}));
    EXPECT_EQ(strings(Map_gets(M, "sel"), heap), (Strings{"b", "a"}));
    EXPECT_STREQ((char *)Map_get(M, "Sel"), "b") << "the first value";
    EXPECT_EQ(values(), (Strings{"b", "a", "1"}));
    // Map_put still adds at the front, Map_set keeps the key's place
    Map_put(M, "first", "0");
    Map_put(M, "sel", "c");
    Map_set(M, "x", "2");
    Map_append(M, "sel", "d");
    EXPECT_EQ(keys(), (Strings{"first", "sel", "x", "empty"}));
    // Map_put on "sel" puts "c" before its older values, Map_set changes x in place, and the
    // appended "d" comes after "a".
    EXPECT_EQ(values(), (Strings{"0", "c", "b", "a", "d", "2"}));
    // Removing the last key, then appending, links the new key after the one before it
    Map_remove(M, "empty");
    Map_append(M, "y", "3");
    Map_remove(M, "y");
    Map_remove(M, "x");
    Map_append(M, "z", "4");
    // After empty, y and x go, the appended z links on after sel.
    EXPECT_EQ(keys(), (Strings{"first", "sel", "z"}));
    Map_set(M, "z", "5");
    Map_append(M, "z", "6");
    // Set then append gives 5, then 6.
    EXPECT_EQ(strings(Map_gets(M, "z"), heap), (Strings{"5", "6"}));
    // From empty, either way of adding starts the list
    Map_clear(M);
    Map_append(M, "a", "1");
    Map_put(M, "b", "2");
    Map_append(M, "c", "3");
    // a is appended, b put in front and c appended at the end: b, a, c.
    EXPECT_EQ(keys(), (Strings{"b", "a", "c"}));
    Map_clear(M);
    Map_put(M, "a", "1");
    Map_append(M, "b", "2");
    EXPECT_EQ(keys(), (Strings{"a", "b"}));
    // With enough keys for the index, order and lookups still hold
    Map_clear(M);
    std::vector<std::string> many;
    // The keys arrive K39 down to K0, so arrival order differs from numeric order; 40 keys are
    // past the 16 that bring in the index.
    for (int i = 0; i < 40; i++) many.push_back("K" + std::to_string(39 - i));
    for (auto &k : many) Map_append(M, k.c_str(), k.c_str());
    EXPECT_EQ(keys(), many);
    // A lowercase lookup through the index finds "K0".
    EXPECT_STREQ((char *)Map_get(M, "k0"), "K0");
}

TEST_P(MapTest, HasValue) {
    Map_put(M, "Accept-Encoding", "identity");
    Map_put(M, "Accept-Encoding", "gzip, deflate");
    Map_put(M, "Empty", nullptr);
    struct {
        const char *key, *text;
        bool expected;
    } cases[] = {
        {"accept-encoding", "GZIP", true}, {"Accept-Encoding", "ident", true},
        {"Accept-Encoding", "br", false},  {"Accept-Encoding", nullptr, false},
        {nullptr, "gzip", false},          {"Empty", "x", false},
        {"Absent", "gzip", false},
    };
    // Text matches any value of the key as a substring without regard to case: "GZIP" finds "gzip,
    // deflate" and "ident" finds "identity". A null key or text, a key with only a null value, or
    // an absent key gives false.
    for (auto &c : cases)
        EXPECT_EQ(Map_hasValue(M, c.key, c.text), c.expected)
            << (c.key ? c.key : "null") << " " << (c.text ? c.text : "null");
}

TEST_P(MapTest, RemoveAndClear) {
    for (const char *k : {"a", "b", "c"}) {
        Map_put(M, k, "1");
        Map_put(M, k, "2");
    }
    // Removal ignores case and drops all of a key's values; absent and null keys change nothing.
    Map_remove(M, "B");
    Map_remove(M, "absent");
    Map_remove(M, nullptr);
    EXPECT_EQ(Map_length(M), 2);
    EXPECT_FALSE(Map_has(M, "b"));
    EXPECT_EQ(strings((void **)Map_keys(M), heap), (Strings{"c", "a"}));
    Map_remove(M, "c"); // the first key
    Map_remove(M, "a"); // the last one
    EXPECT_EQ(Map_length(M), 0);
    Map_put(M, "x", "1");
    Map_put(M, "y", "2");
    Map_clear(M);
    EXPECT_EQ(Map_length(M), 0);
    EXPECT_EQ(Map_get(M, "x"), nullptr);
    Map_put(M, "z", "3");
    EXPECT_EQ(strings((void **)Map_keys(M), heap), (Strings{"z"}));
}

TEST_P(MapTest, MapVisitsEveryValueAndRefusesChanges) {
    Map_put(M, "a", "1");
    Map_put(M, "a", "2");
    Map_put(M, "b", nullptr);
    std::vector<std::string> seen;
    Map_map(
        M,
        [](const char *key, void *value, void *cl) {
            ((std::vector<std::string> *)cl)
                ->push_back(std::string(key) + "=" + (value ? (char *)value : "null"));
        },
        &seen);
    // Keys come newest first and each key's values newest first, with a null value passed as null.
    EXPECT_EQ(seen, (Strings{"b=null", "a=2", "a=1"}));

    struct {
        const char *name;
        void (*apply)(const char *, void *, void *);
    } changes[] = {
        {"put", [](const char *, void *, void *cl) { Map_put((Map_T)cl, "c", "3"); }},
        {"set", [](const char *k, void *, void *cl) { Map_set((Map_T)cl, k, "3"); }},
        {"remove", [](const char *k, void *, void *cl) { Map_remove((Map_T)cl, k); }},
        {"clear", [](const char *, void *, void *cl) { Map_clear((Map_T)cl); }},
    };
    // Any change from inside the callback trips the stamp assertion.
    for (auto &c : changes)
        EXPECT_EQ(CAUGHT(Map_map(M, c.apply, M)), "AssertException: M->timestamp == stamp")
            << c.name;
}

TEST_P(MapTest, ListPrintsKeysAndValueAddresses) {
    // Static arrays give fixed addresses to compare with the printed pointers.
    static const char v1[] = "1", v2[] = "2", v3[] = "3";
    Map_put(M, "a", v1);
    Map_put(M, "a", v2);
    Map_put(M, "b", nullptr);
    Map_put(M, "c", v3);
    char expected[256];
    // Keys newest first, each key's values newest first, printed as addresses, and "null" for a
    // key without a value.
    snprintf(expected, sizeof expected, "{c={%p}, b={null}, a={%p, %p}}\n", (const void *)v3,
             (const void *)v2, (const void *)v1);
    testing::internal::CaptureStdout();
    Map_list(M);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
    Map_clear(M);
    testing::internal::CaptureStdout();
    Map_list(M);
    // An empty map prints "{}".
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "{}\n");
}

// From 16 keys a map also keeps a hash index: lookups in any case, removals anywhere in
// the key order (and in a probe run), re-adding, dropping below 16 and clearing all keep
// every key reachable and the order newest first
TEST_P(MapTest, ManyKeysStayReachableThroughRemovalsAndReuse) {
    std::vector<std::string> keys;
    for (int i = 0; i < 100; i++) keys.push_back("Key-" + std::to_string(i));
    // Key-0 to Key-99 go in in order, each value its own key's text, so Key-99 is the newest.
    auto fill = [&] {
        for (auto &k : keys) Map_put(M, k.c_str(), k.c_str());
    };
    // The expected key order runs from 99 down. Each key is looked up in upper case: present keys
    // must give their own text, removed ones null.
    auto expectPresent = [&](const std::vector<bool> &present) {
        Strings order;
        for (int i = 99; i >= 0; i--)
            if (present[(size_t)i]) order.push_back(keys[(size_t)i]);
        EXPECT_EQ(strings((void **)Map_keys(M), heap), order);
        for (int i = 0; i < 100; i++) {
            std::string upper = "KEY-" + std::to_string(i);
            void *v = Map_get(M, upper.c_str());
            if (present[(size_t)i])
                EXPECT_STREQ((const char *)v, keys[(size_t)i].c_str()) << upper;
            else
                EXPECT_EQ(v, nullptr) << upper;
        }
    };
    fill();
    std::vector<bool> present(100, true);
    expectPresent(present);
    // The newest, the oldest, one in the middle, then every third
    for (int i : {99, 0, 50}) {
        Map_remove(M, keys[(size_t)i].c_str());
        present[(size_t)i] = false;
    }
    // Removes every third key from 1 (1, 4, 7 … 97), spelled in mixed case.
    for (int i = 1; i < 100; i += 3) {
        Map_remove(M, ("kEY-" + std::to_string(i)).c_str());
        present[(size_t)i] = false;
    }
    expectPresent(present);
    // Removed keys come back as the newest
    Map_put(M, keys[50].c_str(), keys[50].c_str());
    EXPECT_EQ(strings((void **)Map_keys(M), heap).front(), "Key-50");
    EXPECT_STREQ((const char *)Map_get(M, "key-50"), "Key-50");
    Map_remove(M, "key-50");
    // Below 16 keys the index goes; lookups go on through the list
    for (int i = 0; i < 100; i++)
        if (i >= 10 && present[(size_t)i]) {
            Map_remove(M, keys[(size_t)i].c_str());
            present[(size_t)i] = false;
        }
    expectPresent(present);
    // Cleared and filled again, the index is built anew
    Map_clear(M);
    fill();
    expectPresent(std::vector<bool>(100, true));
}

INSTANTIATE_TEST_SUITE_P(HeapAndArena, MapTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Heap" : "Arena"; });

TEST(MapFormTest, ArenaMapIsNotFreed) {
    Arena_T A = Arena_new();
    Map_T M = Map_alloc(A);
    EXPECT_EQ(CAUGHT(Map_free(&M)), "AssertException: (*M)->arena == NULL");
    // The refused free leaves M as it was; Arena_dispose then frees it.
    EXPECT_NE(M, nullptr);
    EXPECT_EQ(CAUGHT(Map_alloc(nullptr)), "AssertException: arena");
    Arena_dispose(&A);
    M = Map_new();
    Map_free(&M);
    EXPECT_EQ(M, nullptr);
}
