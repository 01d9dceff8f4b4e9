/*
 * Exercises the Str string library with table-driven gtest cases: in-place transforms, predicates,
 * searches, hashing, number parsing, replacement on the heap and in an arena, bounded copies and
 * joins, formatting, and entity and backslash escaping. In-place transforms run through inPlace,
 * which also checks that each one returns its own buffer. Arena cases use the StrArenaTest
 * fixture, so their strings are released together when the arena is disposed, while heap results
 * from Str_dup, Str_ndup, Str_cat and Str_replace are released with FREE. Calls expected to raise
 * are wrapped in CAUGHT and compared with the exception's name and message, and an empty string is
 * expected when the call returns normally.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "TestUtil.h"
#include "system/Arena.h"
#include "system/Mem.h"
#include "util/Str.h"

namespace {

// Runs an in-place transform on a writable copy of input; "<null>" stands for null
std::string inPlace(const std::function<char *(char *)> &f, const char *input) {
    // With no buffer to compare, a null input only reports whether the transform returned null.
    if (!input) return f(nullptr) ? "<not null>" : "<null>";
    // The transforms write into their argument, so they get a writable std::string copy rather
    // than the read-only literal.
    std::string copy(input);
    char *result = f(copy.data());
    // The same pointer must come back, which shows the transform edited the buffer instead of
    // allocating a new string.
    EXPECT_EQ(result, copy.data()) << input;
    // Converting to std::string reads up to the terminator the transform wrote, so a shortened
    // result compares at its new length even though copy keeps its old size.
    return result;
}

// Each test gets a fresh arena, and the destructor disposes it so every arena string of that test
// goes with it.
struct StrArenaTest : ::testing::Test {
    Arena_T A = Arena_new();
    ~StrArenaTest() override { Arena_dispose(&A); }
};

} // namespace

// Lambdas bind the extra arguments so every transform fits char *(char *). For Str_trunc on the
// 8-character "abcdefgh", n = 6 keeps three characters and adds "...", n = 3 leaves only "...", n
// = 2 is too short for the dots and plainly cuts to "ab", and n = 8 leaves the string as it is.
// Str_curtail finds "WORLD" case-insensitively and cuts at its first occurrence, after "Hello ".
TEST(StrTest, InPlaceTransforms) {
    struct {
        std::function<char *(char *)> f;
        const char *input;
        const char *expected;
    } cases[] = {
        {Str_chomp, "abc\r\ndef", "abc"},
        {Str_chomp, "abc\ndef\r", "abc"},
        {Str_chomp, "abc", "abc"},
        {Str_trim, " \t a b \r\n", "a b"},
        {Str_trim, "   ", ""},
        {Str_trim, "", ""},
        {Str_ltrim, "  a ", "a "},
        {Str_rtrim, "  a ", "  a"},
        {Str_wstrim, " a b\tc\n", "abc"},
        {Str_unquote, "\" 'value' \"", "value"},
        {Str_unquote, "'a\"b'", "a\"b"},
        {Str_unquote, "\"\"", ""},
        {Str_toLower, "AbC-1", "abc-1"},
        {Str_toUpper, "AbC-1", "ABC-1"},
        {Str_toalnum, "a-b_c 1\xe9Z", "abc1Z"},
        {[](char *s) { return Str_replaceChar(s, '/', '\\'); }, "/a/b", "\\a\\b"},
        {[](char *s) { return Str_curtail(s, "WORLD"); }, "Hello world, world", "Hello "},
        {[](char *s) { return Str_curtail(s, ""); }, "Hello", "Hello"},
        {[](char *s) { return Str_curtail(s, "x"); }, "Hello", "Hello"},
        {[](char *s) { return Str_trunc(s, 6); }, "abcdefgh", "abc..."},
        {[](char *s) { return Str_trunc(s, 2); }, "abcdefgh", "ab"},
        {[](char *s) { return Str_trunc(s, 3); }, "abcdefgh", "..."},
        {[](char *s) { return Str_trunc(s, 0); }, "abcdefgh", ""},
        {[](char *s) { return Str_trunc(s, 8); }, "abcdefgh", "abcdefgh"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(inPlace(c.f, c.input), c.expected) << c.input;
        // Every transform must also accept null and give null back.
        EXPECT_EQ(inPlace(c.f, nullptr), "<null>") << c.input;
    }
}

// For Str_parseBool, a leading word counts only when it is not followed by a letter or digit, so
// "yes please" and "1\t" are true while "yesterday", "truely" and "11" are false. Str_isInt needs
// only leading digits but fails on overflow. Str_startsWith is false for an empty prefix, yet
// Str_endsWith is true for an empty suffix. Str_lim is true when the length exceeds the limit.
// Str_match takes the pattern first, is case-sensitive and unanchored, and fails on an empty
// subject even for ".*".
TEST(StrTest, Predicates) {
    struct {
        const char *name;
        std::function<bool(const char *)> f;
        const char *input;
        bool expected;
    } cases[] = {
        {"parseBool", Str_parseBool, "  Yes", true},
        {"parseBool", Str_parseBool, "yes please", true},
        {"parseBool", Str_parseBool, "TRUE", true},
        {"parseBool", Str_parseBool, "1\t", true},
        {"parseBool", Str_parseBool, "yesterday", false},
        {"parseBool", Str_parseBool, "truely", false},
        {"parseBool", Str_parseBool, "11", false},
        {"parseBool", Str_parseBool, "0", false},
        {"parseBool", Str_parseBool, "on", false},
        {"parseBool", Str_parseBool, "", false},
        {"parseBool", Str_parseBool, nullptr, false},
        {"isInt", Str_isInt, "12abc", true},
        {"isInt", Str_isInt, " -7", true},
        {"isInt", Str_isInt, "abc", false},
        {"isInt", Str_isInt, "-", false},
        {"isInt", Str_isInt, "99999999999999999999", false},
        {"isInt", Str_isInt, "", false},
        {"isInt", Str_isInt, nullptr, false},
        {"isalnum", Str_isalnum, "abcXYZ019", true},
        {"isalnum", Str_isalnum, "abc d", false},
        {"isalnum", Str_isalnum, "caf\xe9", false},
        {"isalnum", Str_isalnum, "", false},
        {"isalnum", Str_isalnum, nullptr, false},
        {"startsWith", [](const char *s) { return Str_startsWith(s, "HTTP/"); }, "http/1.1", true},
        {"startsWith", [](const char *s) { return Str_startsWith(s, "HTTP/"); }, "HTTP", false},
        {"startsWith", [](const char *s) { return Str_startsWith(s, ""); }, "abc", false},
        {"startsWith", [](const char *s) { return Str_startsWith(s, "a"); }, nullptr, false},
        {"endsWith", [](const char *s) { return Str_endsWith(s, ".CSP"); }, "index.csp", true},
        {"endsWith", [](const char *s) { return Str_endsWith(s, "index.csp"); }, "csp", false},
        {"endsWith", [](const char *s) { return Str_endsWith(s, ""); }, "abc", true},
        {"endsWith", [](const char *s) { return Str_endsWith(s, ""); }, "", true},
        {"endsWith", [](const char *s) { return Str_endsWith(s, nullptr); }, "abc", false},
        {"isEqual", [](const char *s) { return Str_isEqual(s, "Content-Type"); }, "content-TYPE",
         true},
        {"isEqual", [](const char *s) { return Str_isEqual(s, nullptr); }, "a", false},
        {"isByteEqual", [](const char *s) { return Str_isByteEqual(s, "abc"); }, "abc", true},
        {"isByteEqual", [](const char *s) { return Str_isByteEqual(s, "abc"); }, "ABC", false},
        {"isByteEqual", [](const char *s) { return Str_isByteEqual(s, nullptr); }, "a", false},
        {"has", [](const char *s) { return Str_has(s, "<>&"); }, "a&b", true},
        {"has", [](const char *s) { return Str_has(s, "<>&"); }, "ab", false},
        {"has", [](const char *s) { return Str_has(s, "a"); }, nullptr, false},
        {"lim", [](const char *s) { return Str_lim(s, 2); }, "abc", true},
        {"lim", [](const char *s) { return Str_lim(s, 3); }, "abc", false},
        {"lim", [](const char *s) { return Str_lim(s, 0); }, nullptr, false},
        {"vmember", [](const char *s) { return Str_vmember(s, "GET", "HEAD", "POST"); }, "head",
         true},
        {"vmember", [](const char *s) { return Str_vmember(s, "GET", "HEAD"); }, "PUT", false},
        {"vmember", [](const char *s) { return Str_vmember(s, "", "x"); }, "", false},
        {"member",
         [](const char *s) {
             // Str_member reads the array until the nullptr entry, so the list must end with one.
             static const char *const methods[] = {"GET", "HEAD", nullptr};
             return Str_member(s, methods);
         },
         "Get", true},
        {"member",
         [](const char *s) {
             static const char *const methods[] = {"GET", "HEAD", nullptr};
             return Str_member(s, methods);
         },
         "GETX", false},
        {"match", [](const char *s) { return Str_match("^[0-9]+$", s); }, "123", true},
        {"match", [](const char *s) { return Str_match("b+c", s); }, "abbbcd", true},
        {"match", [](const char *s) { return Str_match("^b", s); }, "abc", false},
        {"match", [](const char *s) { return Str_match("ABC", s); }, "abc", false},
        {"match", [](const char *s) { return Str_match("(gif|png)$", s); }, "a.png", true},
        {"match", [](const char *s) { return Str_match(".*", s); }, "", false},
        {"match", [](const char *s) { return Str_match(".*", s); }, nullptr, false},
    };
    // The name and input go into the failure message so that a failing row can be told apart from
    // its neighbours.
    for (auto &c : cases)
        EXPECT_EQ(c.f(c.input), c.expected) << c.name << "(" << (c.input ? c.input : "null") << ")";
}

TEST(StrTest, Searches) {
    // Str_sub matches case-insensitively and returns a pointer into s at the first match: "WORLD"
    // at offset 6 and "o" at offset 4, the o of "Hello".
    const char *s = "Hello World";
    EXPECT_EQ(Str_sub(s, "WORLD"), s + 6);
    EXPECT_EQ(Str_sub(s, "o"), s + 4);
    EXPECT_EQ(Str_sub(s, "Worlds"), nullptr);
    EXPECT_EQ(Str_sub(s, ""), nullptr);
    EXPECT_EQ(Str_sub(nullptr, "a"), nullptr);
    EXPECT_EQ(Str_sub(s, nullptr), nullptr);
    EXPECT_EQ(Str_countChar("a/b/c/", '/'), 3);
    EXPECT_EQ(Str_countChar("abc", 'x'), 0);
    EXPECT_EQ(Str_countChar(nullptr, 'x'), 0);

    // Str_authcompare gives 0 only for byte-identical strings of the same length, and -1 for a
    // single differing byte, a case difference, a length difference, two empty strings or any
    // null.
    struct {
        const char *a, *b;
        int expected;
    } auth[] = {{"d41d8cd9", "d41d8cd9", 0},
                {"d41d8cd9", "d41d8cd8", -1},
                {"d41d8cd9", "D41D8CD9", -1},
                {"abc", "abcd", -1},
                {"", "", -1},
                {nullptr, "a", -1},
                {"a", nullptr, -1}};
    for (auto &c : auth)
        EXPECT_EQ(Str_authcompare(c.a, c.b), c.expected)
            << (c.a ? c.a : "null") << " " << (c.b ? c.b : "null");
}

// These fixed values pin Str_hash exactly, and the last row feeds it bytes with the high bit set.
TEST(StrTest, HashIsTheElfHash) {
    struct {
        const char *s;
        unsigned int expected;
    } cases[] = {{"", 0},
                 {"a", 97},
                 {"ab", 1650},
                 {"Content-Type", 30735013},
                 {"xsessionid-abcdefghijklmnop", 176495264},
                 {"\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8", 249350776}};
    for (auto &c : cases) EXPECT_EQ(Str_hash(c.s), c.expected) << c.s;
    EXPECT_EQ(Str_cmp("abc", "abd") < 0, true);
    EXPECT_EQ(Str_cmp("abc", "abc"), 0);
}

// Parsers accept leading whitespace and ignore trailing text, as with "42abc" and "1.5e3x". On
// failure they raise NumberFormatException naming the input, and both an empty string and null are
// reported as "null". Values out of range fail: 2^63 for Str_parseLLong, 1e999 for Str_parseDouble
// and 1e39 for Str_parseFloat.
TEST(StrTest, NumberParsers) {
    struct {
        std::function<double(const char *)> f;
        const char *input;
        double value;
        const char *error;
    } cases[] = {
        {Str_parseInt, "42abc", 42, ""},
        {Str_parseInt, "  -17 ", -17, ""},
        {Str_parseInt, "4294967297", 1, ""}, // narrowed to 32 bits
        {Str_parseInt, "abc", 0, "NumberFormatException: For input string abc"},
        {Str_parseInt, "   ", 0, "NumberFormatException: For input string    "},
        {Str_parseInt, "", 0, "NumberFormatException: For input string null"},
        {Str_parseInt, nullptr, 0, "NumberFormatException: For input string null"},
        {Str_parseInt, "99999999999999999999", 0,
         "NumberFormatException: For input string 99999999999999999999"},
        {[](const char *s) { return (double)Str_parseLLong(s); }, "9007199254740992x",
         9007199254740992.0, ""},
        {[](const char *s) { return (double)Str_parseLLong(s); }, "9223372036854775808", 0,
         "NumberFormatException: For input string 9223372036854775808"},
        {[](const char *s) { return (double)Str_parseLLong(s); }, nullptr, 0,
         "NumberFormatException: For input string null"},
        {Str_parseDouble, "1.5e3x", 1500, ""},
        {Str_parseDouble, "1e999", 0, "NumberFormatException: For input string 1e999"},
        {Str_parseDouble, "x1", 0, "NumberFormatException: For input string x1"},
        {Str_parseFloat, "2.5", 2.5, ""},
        {Str_parseFloat, "1e39", 0, "NumberFormatException: For input string 1e39"},
        {Str_parseFloat, "", 0, "NumberFormatException: For input string null"},
    };
    for (auto &c : cases) {
        // Reset for each row so that a throwing call, which never assigns, leaves a known value.
        double value = 0;
        EXPECT_EQ(CAUGHT(value = c.f(c.input)), c.error) << (c.input ? c.input : "null");
        // The value is compared only for rows where no exception is expected.
        if (!*c.error) {
            EXPECT_EQ(value, c.value) << c.input;
        }
    }
}

// Cases shared by the heap and arena replace tests.
struct ReplaceCase {
    const char *s, *old, *new_, *expected;
};
// Matching is case-sensitive and scans left to right without overlap, so "aaaa" with "aa" gives
// "bb" and "aaa" leaves a trailing "a". An empty or null old string, or a null new string, leaves
// the input unchanged. The last row checks that '%' in the replacement is copied as text.
static const ReplaceCase replaceCases[] = {
    {"a.b.c", ".", "::", "a::b::c"},
    {"aaaa", "aa", "b", "bb"},
    {"aaa", "aa", "xyz", "xyza"},
    {"abc", "x", "yy", "abc"},
    {"abc", "b", "", "ac"},
    {"ABC", "b", "x", "ABC"},
    {"", "a", "b", ""},
    {"abc", "", "x", "abc"},
    {"abc", nullptr, "x", "abc"},
    {"abc", "b", nullptr, "abc"},
    {"%s%s", "%s", "%%s", "%%s%%s"},
};

TEST(StrTest, ReplaceOnTheHeap) {
    for (auto &c : replaceCases) {
        // Str_replace takes the address of the string because the result may live in a new heap
        // block, so it needs a heap copy of the literal.
        char *s = Str_dup(c.s);
        char *r = Str_replace(&s, c.old, c.new_);
        // The returned pointer must be the one now stored in s.
        EXPECT_EQ(r, s);
        EXPECT_STREQ(s, c.expected) << c.s << " " << (c.old ? c.old : "null");
        FREE(s);
    }
    char *none = nullptr;
    // A null string is left null, but a null address asserts.
    EXPECT_EQ(Str_replace(&none, "a", "b"), nullptr);
    EXPECT_EQ(CAUGHT(Str_replace(nullptr, "a", "b")), "AssertException: s");
}

TEST_F(StrArenaTest, ReplaceInTheArena) {
    for (auto &c : replaceCases) {
        char *s = Str_dup_arena(A, c.s);
        std::string before(s);
        char *r = Str_replace_arena(A, s, c.old, c.new_);
        // For rows with a null old or new string the expected text equals the input, so the strcmp
        // check below is false first and strlen never sees the null.
        EXPECT_STREQ(r, c.expected) << c.s;
        // A longer replacement builds a new string and leaves s alone
        if (strcmp(c.expected, c.s) != 0 && strlen(c.new_) > strlen(c.old)) {
            EXPECT_NE(r, s);
            // The original arena string keeps its old text after a replacement that grows the
            // result.
            EXPECT_EQ(before, s);
        } else {
            EXPECT_EQ(r, s);
        }
    }
    EXPECT_EQ(CAUGHT(Str_replace_arena(nullptr, nullptr, "a", "b")), "AssertException: A");
}

TEST(StrTest, CopiesJoinsAndFormats) {
    char buf[16];
    struct {
        const char *src;
        int n;
        const char *expected;
    } copies[] = {{"abcdef", 3, "abc"}, {"abc", 10, "abc"}, {"abc", 0, ""},
                  {"abc", -1, ""},      {"", 5, ""},        {nullptr, 5, ""}};
    for (auto &c : copies) {
        // Filling buf with 'x' first shows that Str_copy writes its own terminator instead of
        // relying on leftover zeros.
        memset(buf, 'x', sizeof buf);
        // Str_copy copies at most n characters, always terminates and returns dest. A negative n,
        // a zero n or a null source all give "".
        EXPECT_EQ(Str_copy(buf, c.src, c.n), buf);
        EXPECT_STREQ(buf, c.expected);
    }

    // Str_join stops after n characters in total: "ab" + "cd" + the first character of "ef" gives
    // "abcde". A null argument ends the list, so "cd" after it is never joined. With a 16-byte
    // buf, 15 leaves room for the terminator.
    EXPECT_STREQ(Str_join(buf, 5, "ab", "cd", "ef"), "abcde");
    EXPECT_STREQ(Str_join(buf, 15, "ab", nullptr, "cd"), "ab");
    EXPECT_STREQ(Str_join(buf, 0, "ab"), "");
    EXPECT_STREQ(Str_join(buf, 15, nullptr), "");
    EXPECT_EQ(CAUGHT(Str_join(nullptr, 5, "ab")), "AssertException: dest");

    char *d = Str_dup("hello");
    EXPECT_STREQ(d, "hello");
    FREE(d);
    EXPECT_EQ(Str_dup(nullptr), nullptr);
    d = Str_ndup("hello", 3);
    EXPECT_STREQ(d, "hel");
    FREE(d);
    d = Str_ndup("hi", 100);
    EXPECT_STREQ(d, "hi");
    FREE(d);
    // Precondition failures surface as AssertException carrying the failed condition's text.
    EXPECT_EQ(CAUGHT(Str_ndup("hi", -1)), "AssertException: n >= 0");
    EXPECT_EQ(CAUGHT(Str_trunc(buf, -1)), "AssertException: n >= 0");
    EXPECT_EQ(CAUGHT(Str_lim("a", -1)), "AssertException: limit >= 0");
    EXPECT_EQ(CAUGHT(Str_hash(nullptr)), "AssertException: x");
    EXPECT_EQ(CAUGHT(Str_match(nullptr, "a")), "AssertException: pattern");
    // rfind with position 0 returning 0 means the message starts with the prefix, which is
    // followed by the regex library's own error text.
    EXPECT_EQ(CAUGHT(Str_match("(", "a")).rfind("AssertException: regular expression error -- ", 0),
              0u);

    // Str_cat formats printf-style into a new heap string, and the 5000-character case forces the
    // result past any small first buffer.
    char *cat = Str_cat("%s-%03d", "a", 5);
    EXPECT_STREQ(cat, "a-005");
    FREE(cat);
    std::string big(5000, 'z');
    cat = Str_cat("<%s>", big.c_str());
    EXPECT_EQ(cat, "<" + big + ">");
    FREE(cat);
    EXPECT_EQ(Str_cat(nullptr), nullptr);
}

TEST_F(StrArenaTest, ArenaCopiesAndFormats) {
    EXPECT_STREQ(Str_dup_arena(A, "abc"), "abc");
    EXPECT_EQ(Str_dup_arena(A, nullptr), nullptr);
    EXPECT_STREQ(Str_ndup_arena(A, "abcdef", 4), "abcd");
    EXPECT_EQ(CAUGHT(Str_ndup_arena(A, "a", -1)), "AssertException: n >= 0");
    EXPECT_EQ(CAUGHT(Str_dup_arena(nullptr, "a")), "AssertException: A");
    // Around the 256-byte scratch buffer: short results are copied, longer ones formatted
    // again in place
    for (size_t n : {0, 1, 254, 255, 256, 257, 4000}) {
        // The boundary lengths show that formatting is correct on both sides of the 256-byte
        // buffer.
        std::string s(n, 'q');
        EXPECT_EQ(Str_cat_arena(A, "%s", s.c_str()), s) << n;
        // The "[7]" prefix adds three characters, so the boundary moves: n = 254 already gives a
        // 257-character result.
        EXPECT_EQ(Str_cat_arena(A, "[%d]%s", 7, s.c_str()), "[7]" + s) << n;
    }
    EXPECT_EQ(Str_cat_arena(A, nullptr), nullptr);
    EXPECT_EQ(CAUGHT(Str_cat_arena(nullptr, "x")), "AssertException: A");
}

TEST_F(StrArenaTest, EscapeAndEntityify) {
    // Str_entityify_arena leaves an '&' alone when it starts an entity made of a name or '#'
    // number followed by ';', and also "&;". It escapes any other '&', such as one followed by a
    // space, with no ';' ("&x") or with a hyphen in the name ("&a-b;"). '<', '>', '"' and '\'' are
    // always escaped.
    struct {
        const char *input, *expected;
    } entities[] = {
        {"&amp;", "&amp;"},
        {"R&D", "R&amp;D"},
        {"<b>", "&lt;b&gt;"},
        {"\"x'", "&#34;x&#39;"},
        {"&#169; &copy; &;", "&#169; &copy; &;"},
        {"a & b;", "a &amp; b;"},
        {"&x", "&amp;x"},
        {"&a-b;", "&amp;a-b;"},
        {"<&lt;>", "&lt;&lt;&gt;"},
    };
    for (auto &c : entities) EXPECT_STREQ(Str_entityify_arena(A, c.input), c.expected);
    const char *plain = "nothing to do";
    // With nothing to escape, the input pointer itself is returned and no arena copy is made.
    EXPECT_EQ(Str_entityify_arena(A, plain), plain);
    EXPECT_EQ(Str_entityify_arena(A, nullptr), nullptr);

    // Every character found in the set gets a backslash: the text say "hi\" becomes say \"hi\\\".
    EXPECT_STREQ(Str_escape_arena(A, "\"\\", "say \"hi\\\""), "say \\\"hi\\\\\\\"");
    EXPECT_EQ(Str_escape_arena(A, "\"", plain), plain);
    EXPECT_EQ(Str_escape_arena(A, "\"", nullptr), nullptr);
    EXPECT_EQ(CAUGHT(Str_entityify_arena(nullptr, "a")), "AssertException: A");
}
