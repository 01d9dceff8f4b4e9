#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestUtil.h"
#include "util/LRU.h"

namespace {

using Strings = std::vector<std::string>;

struct LRUTest : ::testing::Test {
    LRU_T L = LRU_new(100);
    // Keys double as values: "a" is stored under "a"
    void put(std::initializer_list<const char *> keys) {
        for (const char *k : keys) EXPECT_EQ(LRU_put(L, k, (void *)k), nullptr) << k;
    }
    // The values from the eldest to the most recent
    Strings order() {
        Strings v;
        LRU_rewind(L);
        for (void *e; (e = LRU_next(L));) v.push_back((const char *)e);
        EXPECT_EQ(LRU_length(L), (int)v.size());
        return v;
    }
    ~LRUTest() override { LRU_free(&L); }
};

} // namespace

TEST_F(LRUTest, GetRefreshesPutDoesNot) {
    put({"a", "b", "c"});
    EXPECT_STREQ((char *)LRU_get(L, "a"), "a");
    EXPECT_EQ(order(), (Strings{"b", "c", "a"}));
    EXPECT_STREQ((char *)LRU_removeEldest(L), "b");

    EXPECT_STREQ((char *)LRU_put(L, "c", (void *)"c2"), "c"); // replaced in place
    EXPECT_EQ(order(), (Strings{"c2", "a"}));
    EXPECT_EQ(LRU_get(L, "A"), nullptr); // keys match exactly
    EXPECT_EQ(LRU_get(L, "absent"), nullptr);
    EXPECT_EQ(LRU_get(L, nullptr), nullptr);
    EXPECT_EQ(order(), (Strings{"c2", "a"}));
    std::string key = "c";
    EXPECT_STREQ((char *)LRU_get(L, key.c_str()), "c2"); // by content, not by pointer
    EXPECT_EQ(order(), (Strings{"a", "c2"}));
    EXPECT_STREQ((char *)LRU_get(L, "c"), "c2"); // already the most recent
    EXPECT_EQ(order(), (Strings{"a", "c2"}));
}

TEST_F(LRUTest, RemoveAndRemoveEldest) {
    EXPECT_EQ(LRU_removeEldest(L), nullptr);
    EXPECT_EQ(order(), Strings{});
    put({"a", "b", "c", "d"});
    EXPECT_STREQ((char *)LRU_remove(L, "c"), "c");
    EXPECT_EQ(LRU_remove(L, "c"), nullptr);
    EXPECT_EQ(LRU_remove(L, nullptr), nullptr);
    EXPECT_STREQ((char *)LRU_remove(L, "d"), "d"); // the head
    EXPECT_EQ(order(), (Strings{"a", "b"}));
    EXPECT_STREQ((char *)LRU_removeEldest(L), "a");
    EXPECT_STREQ((char *)LRU_removeEldest(L), "b");
    EXPECT_EQ(LRU_removeEldest(L), nullptr);
    EXPECT_EQ(LRU_length(L), 0);
    put({"e"}); // an emptied ring starts again
    EXPECT_EQ(order(), (Strings{"e"}));

    // Many entries, past the nodes kept for reuse: without gets the eldest is the first put
    std::vector<std::string> keys;
    for (int i = 0; i < 2000; i++) keys.push_back("user" + std::to_string(i));
    for (int round = 0; round < 2; round++) {
        for (auto &k : keys) LRU_put(L, k.c_str(), (void *)k.c_str());
        EXPECT_EQ(LRU_length(L), 2001);
        EXPECT_STREQ((char *)LRU_removeEldest(L), "e");
        for (auto &k : keys) ASSERT_EQ(LRU_removeEldest(L), (void *)k.c_str());
        put({"e"});
    }
}

TEST_F(LRUTest, RemovalDuringIteration) {
    // Evict as a cache does: walk from the eldest and remove what was just returned
    struct {
        const char *name;
        std::vector<std::string> removed; // values to remove once returned
        Strings seen, left;
    } cases[] = {
        {"first", {"a"}, {"a", "b", "c", "d"}, {"b", "c", "d"}},
        {"middle", {"b", "c"}, {"a", "b", "c", "d"}, {"a", "d"}},
        {"head", {"d"}, {"a", "b", "c", "d"}, {"a", "b", "c"}},
        {"all", {"a", "b", "c", "d"}, {"a", "b", "c", "d"}, {}},
    };
    for (auto &c : cases) {
        while (LRU_removeEldest(L)) {
        }
        put({"a", "b", "c", "d"});
        Strings seen;
        LRU_rewind(L);
        for (void *e; (e = LRU_next(L));) {
            seen.push_back((const char *)e);
            for (auto &r : c.removed)
                if (r == (const char *)e) LRU_remove(L, r.c_str());
        }
        EXPECT_EQ(seen, c.seen) << c.name;
        EXPECT_EQ(order(), c.left) << c.name;
    }
    // Removing the entry that comes next, and the eldest by position
    LRU_rewind(L);
    put({"a", "b", "c", "d"});
    EXPECT_STREQ((char *)LRU_next(L), "a");
    LRU_remove(L, "b");
    EXPECT_STREQ((char *)LRU_next(L), "c");
    LRU_removeEldest(L); // a
    EXPECT_STREQ((char *)LRU_next(L), "d");
    EXPECT_EQ(LRU_next(L), nullptr);
    EXPECT_EQ(LRU_next(L), nullptr);
}

TEST_F(LRUTest, ChangesDuringIterationEndIt) {
    // Gets move returned entries to the head; each entry still comes once
    put({"a", "b", "c"});
    Strings seen;
    LRU_rewind(L);
    for (void *e; (e = LRU_next(L));) {
        seen.push_back((const char *)e);
        LRU_get(L, (const char *)e);
    }
    EXPECT_EQ(seen, (Strings{"a", "b", "c"}));
    // An entry moved ahead of the walk and one put meanwhile come at the end
    LRU_rewind(L);
    EXPECT_STREQ((char *)LRU_next(L), "a");
    LRU_get(L, "b");
    put({"d"});
    EXPECT_STREQ((char *)LRU_next(L), "c");
    EXPECT_STREQ((char *)LRU_next(L), "b");
    EXPECT_STREQ((char *)LRU_next(L), "d");
    EXPECT_EQ(LRU_next(L), nullptr);
}

TEST(LRUFormTest, Preconditions) {
    LRU_T L = LRU_new(0);
    EXPECT_EQ(CAUGHT(LRU_put(L, nullptr, nullptr)), "AssertException: key");
    LRU_put(L, "a", nullptr); // a null value is a value
    EXPECT_EQ(LRU_length(L), 1);
    LRU_free(&L);
    EXPECT_EQ(L, nullptr);
    EXPECT_EQ(CAUGHT(LRU_new(-1)), "AssertException: hint >= 0");
    EXPECT_EQ(CAUGHT(LRU_length(nullptr)), "AssertException: L");
}
