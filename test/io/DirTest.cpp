/*
 * Exercises the Dir API against a fresh temporary directory holding two .clazz files, a text file
 * and a subdirectory. It covers opening, iterating, rewinding, globbing, mapping a callback, and
 * creating, entering and removing directories. SetUp builds the tree for each test, and drain
 * pulls every remaining entry so results compare as sorted path lists. Tests that rely on the
 * working directory switch it through InDirectory, whose destructor restores it even when an
 * assertion leaves early. Failures are checked either as a null or false return plus errno, or as
 * the assertion text that CAUGHT captures.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "TestUtil.h"
#include "io/Dir.h"
#include "io/File.h"

namespace fs = std::filesystem;

namespace {

struct DirTest : ::testing::Test {
    TempDir temp{"dirtest"};
    // Canonicalised so comparisons still hold when the temporary location sits behind a symlink,
    // since Dir_getPath is expected to give the resolved path.
    const std::string dir = fs::canonical(temp.path); // real path, no trailing separator
    void SetUp() override {
        // Empty files are enough, because only names and types are checked.
        for (const char *name : {"a.clazz", "b.clazz", "notes.txt"})
            std::ofstream(dir + "/" + name);
        fs::create_directory(dir + "/sub");
    }
};

// Every entry path left in the Dir until the end, sorted
std::vector<std::string> drain(Dir_T D) {
    std::vector<std::string> paths;
    // Dir_next returns null at the end, which stops the loop; the order in which entries are read
    // is not assumed, hence the sort.
    for (File_T f; (f = Dir_next(D));) paths.push_back(File_getPath(f));
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Changes the working directory for the length of a test
struct InDirectory {
    // Members initialise before the constructor body runs, so this records the directory in effect
    // before the switch.
    std::string saved = fs::current_path();
    explicit InDirectory(const std::string &d) { fs::current_path(d); }
    ~InDirectory() { fs::current_path(saved); }
};

} // namespace

TEST_F(DirTest, ListsEveryEntryWithItsPosition) {
    Dir_T D = Dir_new("%s", dir.c_str());
    ASSERT_NE(D, nullptr);
    EXPECT_EQ(std::string(Dir_getPath(D)), dir + "/");
    EXPECT_EQ(Dir_pos(D), 0);
    // Six entries, because the dot entries are listed too, each joined to the directory path with
    // a single separator.
    std::vector<std::string> want = {dir + "/.",       dir + "/..",        dir + "/a.clazz",
                                     dir + "/b.clazz", dir + "/notes.txt", dir + "/sub"};
    EXPECT_EQ(drain(D), want);
    // Dir_pos counts the entries returned so far, so after draining it equals the six entries.
    EXPECT_EQ(Dir_pos(D), 6);
    EXPECT_EQ(Dir_next(D), nullptr); // the end stays the end
    EXPECT_EQ(Dir_pos(D), 6);

    // The entry is a File stat'ed at its path
    Dir_rewind(D);
    EXPECT_EQ(Dir_pos(D), 0);
    for (File_T f; (f = Dir_next(D));) {
        std::string name = File_basename(File_getPath(f));
        EXPECT_TRUE(File_exist(f)) << name;
        // 'd' is expected for the subdirectory and both dot entries, and 'r' for the three empty
        // files.
        EXPECT_EQ(File_getType(f), name == "sub" || name == "." || name == ".." ? 'd' : 'r');
    }
    EXPECT_EQ(Dir_pos(D), 6);
    Dir_free(&D);
    // Dir_free clears the caller's handle through the pointer it is given.
    EXPECT_EQ(D, nullptr);

    // A separator already present is not doubled
    D = Dir_new("%s/", dir.c_str());
    ASSERT_NE(D, nullptr);
    EXPECT_EQ(std::string(Dir_getPath(D)), dir + "/");
    Dir_free(&D);
}

TEST_F(DirTest, RelativePathIsResolved) {
    InDirectory in(dir + "/sub");
    // From inside sub, '..' names the fixture directory, and the stored path is its absolute form
    // with a trailing separator.
    Dir_T D = Dir_new("..");
    ASSERT_NE(D, nullptr);
    EXPECT_EQ(std::string(Dir_getPath(D)), dir + "/");
    // The same six entries as listing the directory directly, dot entries included.
    EXPECT_EQ(drain(D).size(), 6u);
    Dir_free(&D);
}

TEST_F(DirTest, DirectoriesThatCannotBeOpened) {
    struct Case {
        std::string path;
        int errnoValue;
    };
    // '/' plus 1022 characters makes 1023, which passes the length check; the separator Dir_new
    // appends would make 1024, so opening fails with ENAMETOOLONG instead of an assertion.
    const Case cases[] = {
        {dir + "/missing", ENOENT},
        {dir + "/notes.txt", ENOTDIR},
        {"missing-relative", ENOENT},
        {"", ENOENT},
        // Fits the limit, but not with the separator added
        {"/" + std::string(1022, 'x'), ENAMETOOLONG},
    };
    for (const Case &c : cases) {
        // Cleared each round so a code left by an earlier case cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(Dir_new("%s", c.path.c_str()), nullptr) << c.path;
        EXPECT_EQ(errno, c.errnoValue) << c.path;
    }
}

TEST_F(DirTest, Glob) {
    Dir_T D = Dir_glob("%s/*.%s", dir.c_str(), "clazz");
    ASSERT_NE(D, nullptr);
    EXPECT_EQ(std::string(Dir_getPath(D)), dir + "/");
    std::vector<std::string> want = {dir + "/a.clazz", dir + "/b.clazz"};
    EXPECT_EQ(drain(D), want);
    // For a glob, the position counts matches rather than directory entries: two here.
    EXPECT_EQ(Dir_pos(D), 2);
    Dir_rewind(D);
    EXPECT_EQ(Dir_pos(D), 0);
    EXPECT_EQ(drain(D), want);
    Dir_free(&D);

    // The directory part of an absolute pattern is resolved
    D = Dir_glob("%s/sub/../*.txt", dir.c_str());
    ASSERT_NE(D, nullptr);
    EXPECT_EQ(std::string(Dir_getPath(D)), dir + "/");
    // The stored directory is resolved, but the entry keeps the pattern's own spelling with sub/..
    // in it.
    EXPECT_EQ(drain(D), std::vector<std::string>{dir + "/sub/../notes.txt"});
    Dir_free(&D);

    // A relative pattern is taken from the working directory
    {
        InDirectory in(dir);
        D = Dir_glob("*.txt");
        ASSERT_NE(D, nullptr);
        EXPECT_EQ(std::string(Dir_getPath(D)), dir + "/");
        EXPECT_EQ(drain(D), std::vector<std::string>{dir + "/notes.txt"});
        Dir_free(&D);
    }

    // Both no match and a missing directory give null with errno set; the exact code is not pinned
    // down.
    for (std::string none : {dir + "/*.none", dir + "/missing/*"}) {
        errno = 0;
        EXPECT_EQ(Dir_glob("%s", none.c_str()), nullptr) << none;
        EXPECT_NE(errno, 0) << none;
    }
}

TEST_F(DirTest, MapVisitsEveryEntryThenRewinds) {
    for (bool glob : {false, true}) {
        SCOPED_TRACE(glob ? "glob" : "directory");
        Dir_T D = glob ? Dir_glob("%s/*", dir.c_str()) : Dir_new("%s", dir.c_str());
        ASSERT_NE(D, nullptr);
        Dir_next(D); // started already: the map still begins at the first entry
        std::vector<std::string> seen;
        Dir_map(
            D,
            [](File_T f, void *data) {
                ((std::vector<std::string> *)data)->push_back(File_getPath(f));
            },
            &seen);
        // The '*' pattern leaves out the two dot entries, so four matches against six directory
        // entries.
        EXPECT_EQ(seen.size(), glob ? 4u : 6u);
        // Dir_map rewinds when it finishes, so the drain below sees every entry it visited.
        EXPECT_EQ(Dir_pos(D), 0);
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(drain(D), seen);
        // A null callback is rejected by assertion.
        EXPECT_EQ(CAUGHT(Dir_map(D, nullptr, nullptr)), "AssertException: apply");
        Dir_free(&D);
    }
}

TEST(Dir, BadArguments) {
    // 1024 characters is one past what fits, and both constructors report it by assertion rather
    // than errno.
    std::string tooLong(1024, 'a');
    EXPECT_EQ(CAUGHT(Dir_new("%s", tooLong.c_str())), "AssertException: path too long");
    // The '/' prefix plus the remaining 1023 characters formats to 1024 again.
    EXPECT_EQ(CAUGHT(Dir_glob("/%s", tooLong.c_str() + 1)), "AssertException: path too long");
    // Through pointers, which carry no format attribute to warn about
    Dir_T (*dirNew)(const char *, ...) = Dir_new, (*dirGlob)(const char *, ...) = Dir_glob;
    EXPECT_EQ(CAUGHT(dirNew(nullptr)), "AssertException: Illegal parameter value - null");
    EXPECT_EQ(CAUGHT(dirGlob(nullptr)), "AssertException: Illegal parameter value - null");
    Dir_T D = nullptr;
    // A null handle fails by assertion, and the message text is the asserted expression.
    EXPECT_EQ(CAUGHT(Dir_next(D)), "AssertException: D");
    EXPECT_EQ(CAUGHT(Dir_pos(D)), "AssertException: D");
    EXPECT_EQ(CAUGHT(Dir_free(&D)), "AssertException: D && *D");
    // Unary plus turns each captureless lambda into a plain function pointer so the list has one
    // element type; these helpers report a null argument as a false or null return with EINVAL.
    for (auto fails :
         {+[] { return !Dir_mkdir(nullptr, 0); }, +[] { return !Dir_delete(nullptr); },
          +[] { return !Dir_chdir(nullptr); }, +[] { return Dir_cwd(nullptr, 10) == nullptr; }}) {
        errno = 0;
        EXPECT_TRUE(fails());
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST_F(DirTest, MakeChangeAndRemoveDirectories) {
    // Under umask 022, mode 0 comes out as 0755, while an explicit 0700 is kept as given.
    mode_t saved = File_setUmask(022);
    std::string made = dir + "/made", locked = dir + "/locked";
    EXPECT_TRUE(Dir_mkdir(made.c_str(), 0));
    EXPECT_EQ(File_mod(made.c_str()) & 0777, (mode_t)0755);
    EXPECT_TRUE(Dir_mkdir(locked.c_str(), 0700));
    EXPECT_EQ(File_mod(locked.c_str()) & 0777, (mode_t)0700);
    File_setUmask(saved);
    errno = 0;
    EXPECT_FALSE(Dir_mkdir(made.c_str(), 0));
    EXPECT_EQ(errno, EEXIST); // the system's reason is kept

    {
        // Saves the current directory so the change made by Dir_chdir is undone when the block
        // ends.
        InDirectory in(fs::current_path());
        ASSERT_TRUE(Dir_chdir(made.c_str()));
        char cwd[PATH_MAX];
        ASSERT_NE(Dir_cwd(cwd, sizeof cwd), nullptr);
        EXPECT_EQ(std::string(cwd), made);
        // A two-byte buffer cannot hold the path, so Dir_cwd returns null.
        EXPECT_EQ(Dir_cwd(cwd, 2), nullptr);
    }
    EXPECT_FALSE(Dir_delete(dir.c_str())); // not empty
    EXPECT_TRUE(Dir_delete(made.c_str()));
    EXPECT_FALSE(File_existFile(made.c_str()));
    // Once the directory is removed, changing into it fails.
    EXPECT_FALSE(Dir_chdir(made.c_str()));
}
