/*
 * Tests StringBuffer, a growable text buffer filled printf-style, covering growth from small size
 * hints, appending and setting, checked indexing, replace, trim and search, precondition asserts,
 * and gzip rendering. The fixture's sb starts empty and is freed at teardown only if still
 * non-null, because StringBuffer_free clears the handle. Compressed output is checked by its gzip
 * header bytes and by inflating it back with gunzip to compare with the buffer's content.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <zlib.h>

#include "TestUtil.h"
#include "util/StringBuffer.h"

namespace {

struct StringBufferTest : ::testing::Test {
    // Shared empty buffer for the tests that need one.
    StringBuffer_T sb = StringBuffer_new("");
    ~StringBufferTest() override {
        if (sb) StringBuffer_free(&sb);
    }
};

} // namespace

TEST_F(StringBufferTest, GrowsFromTheSmallestHint) {
    // A hint of 1 is the smallest accepted, so the 2000 appends below must grow the buffer many
    // times while keeping the text and its length exact.
    StringBuffer_T b = StringBuffer_create(1);
    EXPECT_STREQ(StringBuffer_toString(b), "");
    StringBuffer_append(b, "hello %d", 42);
    EXPECT_STREQ(StringBuffer_toString(b), "hello 42");
    std::string expected = "hello 42";
    for (int i = 0; i < 2000; i++) {
        StringBuffer_append(b, "[%d:%s]", i, i % 7 ? "x" : "a longer piece of text");
        expected += "[" + std::to_string(i) + ":" + (i % 7 ? "x" : "a longer piece of text") + "]";
    }
    EXPECT_EQ(StringBuffer_toString(b), expected);
    EXPECT_EQ(StringBuffer_length(b), (int)expected.size());
    // Reading at index length is allowed and yields the terminator.
    EXPECT_EQ(StringBuffer_charAt(b, StringBuffer_length(b)), 0);
    StringBuffer_free(&b);
    // Freeing through the handle's address sets the handle to null.
    EXPECT_EQ(b, nullptr);
}

TEST_F(StringBufferTest, AppendSetAndNew) {
    // A null format appends nothing, and an empty expansion leaves the length at 0.
    StringBuffer_append(sb, nullptr);
    StringBuffer_append(sb, "%s", "");
    EXPECT_EQ(StringBuffer_length(sb), 0);
    StringBuffer_append(sb, "a%cc", 'b');
    EXPECT_STREQ(StringBuffer_toString(sb), "abc");
    // StringBuffer_set discards the old contents, and it returns the buffer so the calls can be
    // chained.
    EXPECT_STREQ(StringBuffer_toString(StringBuffer_set(sb, "%05.1f", 2.25)), "002.2");
    // The argument of StringBuffer_new is copied as plain text: "% s" would be a conversion if it
    // were treated as a format.
    StringBuffer_T b = StringBuffer_new("100% sure");
    EXPECT_STREQ(StringBuffer_toString(b), "100% sure");
    StringBuffer_free(&b);
    b = StringBuffer_new(nullptr);
    EXPECT_STREQ(StringBuffer_toString(b), "");
    StringBuffer_free(&b);
    // Exactly filling the initial 256 bytes needs room for the terminator too
    std::string s255(255, 'a'), s256(256, 'b');
    // 255 characters plus the terminator exactly fill the initial 256 bytes.
    b = StringBuffer_new(s255.c_str());
    EXPECT_EQ(StringBuffer_toString(b), s255);
    // 256 characters leave no room for the terminator, so set must grow the buffer.
    StringBuffer_set(b, "%s", s256.c_str());
    EXPECT_EQ(StringBuffer_toString(b), s256);
    StringBuffer_free(&b);
}

// charAt accepts 0 through length, setCharAt only 0 through length - 1, and delete and substring 0
// through length, where delete at length changes nothing and substring at length gives "". delete
// cuts the text from the index to the end.
TEST_F(StringBufferTest, IndexesAreChecked) {
    StringBuffer_set(sb, "abc");
    EXPECT_EQ(StringBuffer_charAt(sb, 0), 'a');
    EXPECT_EQ(StringBuffer_charAt(sb, 3), 0);
    StringBuffer_setCharAt(sb, 2, 'C');
    EXPECT_STREQ(StringBuffer_substring(sb, 1), "bC");
    EXPECT_STREQ(StringBuffer_substring(sb, 3), "");
    StringBuffer_delete(sb, 3);
    EXPECT_STREQ(StringBuffer_toString(sb), "abC");
    std::function<void()> bad[] = {
        [&] { StringBuffer_charAt(sb, -1); },        [&] { StringBuffer_charAt(sb, 4); },
        [&] { StringBuffer_setCharAt(sb, 3, 'x'); }, [&] { StringBuffer_setCharAt(sb, -1, 'x'); },
        [&] { StringBuffer_delete(sb, 4); },         [&] { StringBuffer_delete(sb, -1); },
        [&] { StringBuffer_substring(sb, 4); },      [&] { StringBuffer_substring(sb, -1); },
    };
    // Every out-of-range call asserts, and the next check shows the contents stay as they were.
    for (auto &call : bad) EXPECT_EQ(CAUGHT(call()), "AssertException: Index out of bounds");
    EXPECT_STREQ(StringBuffer_toString(sb), "abC");
    StringBuffer_delete(sb, 1);
    EXPECT_STREQ(StringBuffer_toString(sb), "a");
    EXPECT_EQ(StringBuffer_length(sb), 1);
}

// Every function asserts on a null buffer. Free also needs the handle it points to to be non-null,
// create needs a positive hint, and compression levels must be 0 through 9.
TEST_F(StringBufferTest, PreconditionsAndNullHandles) {
    size_t length;
    struct {
        std::function<void()> call;
        const char *expected;
    } cases[] = {
        {[] { StringBuffer_create(0); }, "AssertException: Illegal hint value"},
        {[] { StringBuffer_create(-5); }, "AssertException: Illegal hint value"},
        {[&] { StringBuffer_toCompressed(sb, 10, &length); },
         "AssertException: level >= 0 && level <= 9"},
        {[&] { StringBuffer_toCompressed(sb, -1, &length); },
         "AssertException: level >= 0 && level <= 9"},
        {[] { StringBuffer_append(nullptr, "x"); }, "AssertException: S"},
        {[] { StringBuffer_set(nullptr, "x"); }, "AssertException: S"},
        {[] { StringBuffer_charAt(nullptr, 0); }, "AssertException: S"},
        {[] { StringBuffer_setCharAt(nullptr, 0, 'x'); }, "AssertException: S"},
        {[] { StringBuffer_replace(nullptr, "a", "b"); }, "AssertException: S"},
        {[] { StringBuffer_trim(nullptr); }, "AssertException: S"},
        {[] { StringBuffer_delete(nullptr, 0); }, "AssertException: S"},
        {[] { StringBuffer_indexOf(nullptr, "a"); }, "AssertException: S"},
        {[] { StringBuffer_lastIndexOf(nullptr, "a"); }, "AssertException: S"},
        {[] { StringBuffer_substring(nullptr, 0); }, "AssertException: S"},
        {[] { StringBuffer_length(nullptr); }, "AssertException: S"},
        {[] { StringBuffer_clear(nullptr); }, "AssertException: S"},
        {[] { StringBuffer_toString(nullptr); }, "AssertException: S"},
        {[&] { StringBuffer_toCompressed(nullptr, 6, &length); }, "AssertException: S"},
        {[] { StringBuffer_free(nullptr); }, "AssertException: S && *S"},
        {[] {
             StringBuffer_T none = nullptr;
             StringBuffer_free(&none);
         },
         "AssertException: S && *S"},
    };
    for (auto &c : cases) EXPECT_EQ(CAUGHT(c.call()), c.expected);
}

// StringBuffer_replace returns the number of replacements, which are taken left to right without
// overlap and case-sensitively. An empty or null search string, or a null replacement, changes
// nothing. The hint 5 row grows a buffer that starts only just large enough.
TEST_F(StringBufferTest, ReplaceTrimAndSearch) {
    struct {
        int hint;
        const char *initial, *a, *b, *expected;
        int count;
    } cases[] = {
        {256, "a.b.c", ".", "::", "a::b::c", 2},
        {5, "abab", "b", "xyz", "axyzaxyz", 2}, // grows a tight buffer
        {256, "aaaa", "aa", "b", "bb", 2},
        {256, "aaa", "aa", "xyz", "xyza", 1},
        {256, "abcabc", "abc", "", "", 2},
        {256, "ABC", "b", "x", "ABC", 0},
        {256, "abc", "", "y", "abc", 0},
        {256, "abc", nullptr, "y", "abc", 0},
        {256, "abc", "b", nullptr, "abc", 0},
        {256, "", "a", "b", "", 0},
    };
    for (auto &c : cases) {
        StringBuffer_T b = StringBuffer_create(c.hint);
        StringBuffer_append(b, "%s", c.initial);
        EXPECT_EQ(StringBuffer_replace(b, c.a, c.b), c.count) << c.initial;
        EXPECT_STREQ(StringBuffer_toString(b), c.expected) << c.initial;
        EXPECT_EQ(StringBuffer_length(b), (int)strlen(c.expected));
        // Still appendable at the right place
        StringBuffer_append(b, "!");
        EXPECT_EQ(std::string(StringBuffer_toString(b)), std::string(c.expected) + "!");
        StringBuffer_free(&b);
    }

    // trim strips whitespace from both ends and updates the length used by later appends.
    StringBuffer_set(sb, "  \t a b \r\n");
    EXPECT_STREQ(StringBuffer_toString(StringBuffer_trim(sb)), "a b");
    EXPECT_EQ(StringBuffer_length(sb), 3);
    StringBuffer_set(sb, " \n ");
    EXPECT_STREQ(StringBuffer_toString(StringBuffer_trim(sb)), "");
    EXPECT_EQ(StringBuffer_length(sb), 0);

    // In "abcabc aaa", "bc" is found at 1 and 4, and "aa" is found at 7 and, by overlap, at 8.
    // Empty, null or longer-than-content strings give -1.
    StringBuffer_set(sb, "abcabc aaa");
    struct {
        const char *s;
        int first, last;
    } searches[] = {{"bc", 1, 4}, {"abcabc", 0, 0},  {"aa", 7, 8},           {"x", -1, -1},
                    {"", -1, -1}, {nullptr, -1, -1}, {"abcabc aaaa", -1, -1}};
    for (auto &c : searches) {
        EXPECT_EQ(StringBuffer_indexOf(sb, c.s), c.first) << (c.s ? c.s : "null");
        EXPECT_EQ(StringBuffer_lastIndexOf(sb, c.s), c.last) << (c.s ? c.s : "null");
    }
}

TEST_F(StringBufferTest, GzipRenderingInflatesBackToTheContent) {
    // Starting length at 99 shows that a call on an empty buffer still writes 0.
    size_t length = 99;
    EXPECT_EQ(StringBuffer_toCompressed(sb, 6, &length), nullptr);
    EXPECT_EQ(length, 0u);
    std::string repetitive, varied = "short";
    for (int i = 0; i < 20000; i++) repetitive += "line " + std::to_string(i % 10) + "\n";
    std::string noisy;
    // Linear congruential steps give bytes from 1 to 255, so the content has no zero that would
    // end the %s copy early.
    unsigned x = 12345;
    for (int i = 0; i < 50000; i++) {
        x = x * 1103515245 + 12345;
        noisy += (char)(1 + (x >> 16) % 255); // no zero bytes
    }
    for (const std::string *content : {&varied, &repetitive, &noisy})
        for (int level : {0, 1, 6, 9}) {
            StringBuffer_set(sb, "%s", content->c_str());
            const unsigned char *gz = StringBuffer_toCompressed(sb, level, &length);
            ASSERT_NE(gz, nullptr);
            // A gzip stream's fixed header and trailer alone take 18 bytes.
            ASSERT_GT(length, 18u);
            // The gzip magic bytes.
            EXPECT_EQ(gz[0], 0x1f);
            EXPECT_EQ(gz[1], 0x8b);
            EXPECT_EQ(gunzip(gz, length), *content) << level;
            // A second rendering replaces the first
            gz = StringBuffer_toCompressed(sb, level, &length);
            EXPECT_EQ(gunzip(gz, length), *content) << level;
        }
    // length now belongs to the last rendering, the noisy content at level 9, and data that barely
    // compresses must not grow by 100 bytes or more.
    EXPECT_LT(length, noisy.size() + 100);
    StringBuffer_clear(sb);
    EXPECT_EQ(StringBuffer_length(sb), 0);
    // After clear, the empty buffer again renders to null with length 0.
    EXPECT_EQ(StringBuffer_toCompressed(sb, 6, &length), nullptr);
    EXPECT_EQ(length, 0u);
}
