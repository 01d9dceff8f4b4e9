// The command's option handling, driven in process to see the paths it sets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

// Renaming main lets the program's source be compiled into this test without clashing with the
// test runner's own main, so its static _handleOptions and the username global can be reached
// directly.
#define main brolixadmin_main
#include "../src/brolixadmin.cpp"
#undef main

namespace {

// The strings live in words while argv points into their buffers, so an Args must outlive any use
// of argv; argv ends with a null pointer, as getopt-style parsing expects, and argc counts only
// the words.
struct Args {
    std::vector<std::string> words;
    std::vector<char *> argv;
    explicit Args(std::vector<std::string> w) : words(std::move(w)) {
        for (auto &s : words) argv.push_back(s.data());
        argv.push_back(nullptr);
    }
    int argc() const { return (int)words.size(); }
};

} // namespace

TEST(BrolixAdminOptions, PidDirectoryWithTrailingSeparatorsAndOverrides) {
    char tmpl[] = "/tmp/brolixadmin-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::string conf = dir + "/server.xml";
    FILE *f = fopen(conf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);

    Container_T C = Container_new();
    // Each path is deliberately indirect: the pid directory has trailing separators, home ends in
    // "/.", and the control file detours through ".." (dir.substr(5) drops the leading "/tmp/");
    // the checks below expect all three resolved to plain paths.
    Args args({"brolixadmin", "-p", dir + "///", "--home", dir + "/.", "-c",
               dir + "/../" + dir.substr(5) + "/server.xml", "Password", "admin"});
    // With glibc getopt, an optind of 0 forces a full rescan, so earlier option parsing in this
    // process cannot leave the scanner part-way through.
    optind = 0;
    _handleOptions(C, args.argc(), args.argv.data());
    EXPECT_EQ(std::string(Container_getPidFile(C)), dir + "/brolix.pid");
    EXPECT_EQ(std::string(Container_getHome(C)), dir);
    EXPECT_EQ(std::string(Container_getControlFile(C)), conf);
    EXPECT_STREQ(username, "admin");
    EXPECT_EQ(username, args.argv[8]); // the argument itself, not a copy
    Container_free(&C);
    EXPECT_EQ(C, nullptr);
    remove(conf.c_str());
    rmdir(dir.c_str());
}
