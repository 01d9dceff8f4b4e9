/*
 * Checks the allocation wrappers and how they fail: broken preconditions raise AssertException
 * with the condition text and the caller's file and line, ALLOC, CALLOC, RESIZE and FREE keep or
 * zero contents, and exhaustion raises MemoryException. The helper thrown runs a callable inside a
 * TRY block and copies any exception into a Thrown record, so tests compare plain strings. An
 * empty record means the call returned normally. The exhaustion test runs in a forked child whose
 * sanitizer options are set before the fork.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "TestUtil.h"
#include "system/Arena.h"
#include "system/Mem.h"

namespace {

// A copy of a caught exception; what holds the name and message joined by ": ", and stays empty
// when nothing was thrown.
struct Thrown {
    std::string what;
    std::string file;
    int line = 0;
};

// The frame's name, message, file and line are copied inside ELSE, before END_TRY closes the
// frame; a null file is stored as an empty string.
Thrown thrown(const std::function<void()> &f) {
    Thrown t;
    TRY
        { f(); }
        ELSE {
            t.what = std::string(Exception_frame.exception->name) + ": " + Exception_frame.message;
            t.file = Exception_frame.file ? Exception_frame.file : "";
            t.line = Exception_frame.line;
        }
    END_TRY;
    return t;
}

} // namespace

TEST(MemTest, PreconditionsAreAssertionsWithTheConditionText) {
    // A real block lets the Mem_resize case get past the pointer check and reach the size check.
    char *block = (char *)ALLOC(8);
    struct {
        std::function<void()> call;
        const char *expected;
    } cases[] = {
        {[] { ALLOC(0); }, "AssertException: nbytes > 0"},
        {[] { ALLOC(-1); }, "AssertException: nbytes > 0"},
        {[] { CALLOC(0, 8); }, "AssertException: count > 0"},
        {[] { CALLOC(8, 0); }, "AssertException: nbytes > 0"},
        {[] { Mem_resize(nullptr, 8); }, "AssertException: p"},
        {[&] { Mem_resize(block, 0); }, "AssertException: nbytes > 0"},
    };
    for (auto &c : cases) EXPECT_EQ(thrown(c.call).what, c.expected);
    FREE(block);
    // FREE also sets the variable it is given to null, which is why block reads null here.
    EXPECT_EQ(block, nullptr);
}

TEST(MemTest, FailuresNameTheCallersLocation) {
    // __LINE__ + 1 is the line of the call below, the position the exception must report.
    int line = __LINE__ + 1;
    Thrown t = thrown([] { ALLOC(0); });
    EXPECT_EQ(t.file, __FILE__);
    EXPECT_EQ(t.line, line);
    // The default arguments carry the call site too
    line = __LINE__ + 1;
    // Mem_calloc is called directly, not through a macro, so its file and line come from its
    // default arguments.
    t = thrown([] { Mem_calloc(1, 0); });
    EXPECT_EQ(t.file, __FILE__);
    EXPECT_EQ(t.line, line);
}

TEST(MemTest, AllocCallocResizeFree) {
    char *p = (char *)ALLOC(5);
    memcpy(p, "hello", 5);
    // Growing to 100000 bytes may move the block, but the first five bytes must come along.
    RESIZE(p, 100000);
    EXPECT_EQ(std::string(p, 5), "hello");
    RESIZE(p, 3);
    EXPECT_EQ(std::string(p, 3), "hel");
    FREE(p);
    EXPECT_EQ(p, nullptr);
    // The second FREE gets the null that the first one left behind.
    FREE(p); // a null block is ignored
    Mem_free(nullptr);

    struct Record {
        int64_t a;
        char b[40];
    } * r;
    NEW(r);
    // NEW must hand back a zeroed record, so every byte of b and the field a read 0.
    for (size_t i = 0; i < sizeof r->b; i++) EXPECT_EQ(r->b[i], 0);
    EXPECT_EQ(r->a, 0);
    FREE(r);
    unsigned char *z = (unsigned char *)CALLOC(1000, 3);
    // 1000 × 3 gives 3000 bytes, all zero; ASSERT stops at the first bad byte and prints its
    // index.
    for (int i = 0; i < 3000; i++) ASSERT_EQ(z[i], 0) << i;
    FREE(z);
}

// Exhaustion runs in a child process: the sanitizer's allocator must be told to fail
// impossible requests instead of aborting, and that is read only at start-up.
TEST(MemTest, ExhaustionThrowsMemoryExceptionAndKeepsTheOldBlock) {
    // The current value is saved so the parent's environment can be restored after the child runs.
    const char *old = getenv("ASAN_OPTIONS");
    std::string saved = old ? old : "";
    // The option is read only when the child starts, which is why it is set before EXPECT_EXIT
    // forks.
    setenv("ASAN_OPTIONS", (saved + ":allocator_may_return_null=1").c_str(), 1);
    // The child puts every result on one stderr line, separated by "|", for the regex to match;
    // "@1" shows the reported line matched. The "abc" field shows that a failed RESIZE to
    // INT64_MAX left the old block readable. The arena cases ask for 1 << 50 bytes, INT64_MAX
    // bytes and an overflowing count times size.
    EXPECT_EXIT(
        {
            std::string report;
            int line = __LINE__ + 1;
            Thrown t = thrown([] { ALLOC(INT64_MAX); });
            report += t.what + "@" + std::to_string(t.line == line) + "|";
            report += thrown([] { CALLOC(INT64_MAX / 2, 4); }).what + "|";
            char *p = (char *)ALLOC(4);
            memcpy(p, "abc", 4);
            report += thrown([&] { RESIZE(p, INT64_MAX); }).what + "|";
            report += std::string(p) + "|";
            FREE(p);
            Arena_T A = Arena_new();
            report += thrown([&] { Arena_alloc(A, INT64_C(1) << 50); }).what + "|";
            report += thrown([&] { Arena_alloc(A, INT64_MAX); }).what + "|";
            report += thrown([&] { Arena_calloc(A, INT64_MAX / 2, 4); }).what;
            Arena_dispose(&A);
            fprintf(stderr, "%s\n", report.c_str());
            exit(0);
        },
        ::testing::ExitedWithCode(0),
        "MemoryException: Cannot allocate memory@1\\|"
        "MemoryException: Cannot allocate memory\\|"
        "MemoryException: Cannot allocate memory\\|abc\\|"
        "MemoryException: Cannot allocate memory\\|"
        "MemoryException: Cannot allocate memory\\|"
        "MemoryException: Cannot allocate memory\n");
    if (old)
        setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
}
