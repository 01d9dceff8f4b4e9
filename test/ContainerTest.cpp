/*
 * Checks the Container object inside the test process: defaults, setter validation and its
 * messages, path normalisation, bootstrapping from a home and the globals it publishes, the
 * pid-file running check, and the abort handler. The fixture sets Container_Name to "brolix"
 * before creating C, so derived paths and messages use that name, and restores "Xelt" afterwards.
 * home() builds a home with any of logs, conf and conf/server.xml left out, and server.xml is
 * written only when conf exists.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <pwd.h>
#include <unistd.h>

#include "Container.h"
#include "TestUtil.h"
#include "authenticate/Realm.h"
#include "io/File.h"
#include "kernel/Build.h"

namespace fs = std::filesystem;

namespace {

struct ContainerTest : ::testing::Test {
    TempDir temp{"container"};
    const std::string root = temp.path;
    Container_T C = nullptr;
    void SetUp() override {
        // The name is set before Container_new, and the derived pid file name (brolix.pid) depends
        // on it.
        Container_Name = "brolix";
        C = Container_new();
        Container_setIsDaemon(C, false);
    }
    void TearDown() override {
        // Container_free clears the pointer, so tests that free C themselves leave it null and
        // this check prevents a second free.
        if (C) Container_free(&C);
        Container_Name = "Xelt";
    }
    std::string home(bool logs = true, bool conf = true, bool xml = true) {
        std::string h = root + "/home";
        fs::create_directories(h);
        if (logs) fs::create_directories(h + "/logs");
        if (conf) fs::create_directories(h + "/conf");
        if (conf && xml) touch(h + "/conf/server.xml", "<Server/>\n");
        return h;
    }
    static void touch(const std::string &path, const char *content = "") {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(content, f);
        fclose(f);
    }
};

} // namespace

TEST_F(ContainerTest, NewContainerDefaults) {
    Container_T D = Container_new();
    EXPECT_TRUE(Container_isDaemon(D));
    EXPECT_STREQ(Container_getWorkDir(D), "/tmp");
    // The global Container_WorkDir is the same pointer the getter returns, not a separate copy.
    EXPECT_EQ(Container_WorkDir, Container_getWorkDir(D));
    EXPECT_EQ(Container_getHome(D), nullptr);
    EXPECT_EQ(Container_getPidFile(D), nullptr);
    EXPECT_EQ(Container_getControlFile(D), nullptr);
    EXPECT_EQ(Container_getBuild(D), nullptr);
    Container_free(&D);
    EXPECT_EQ(D, nullptr);
}

TEST_F(ContainerTest, SetterChecksAndMessages) {
    std::string file = root + "/file";
    touch(file);
    std::string missing = root + "/missing";
    // Each expected string is the full exception text; the last three show that argument
    // assertions name the failed condition.
    struct {
        std::function<void()> call;
        std::string expected;
    } cases[] = {
        {[&] { Container_setHome(C, missing.c_str()); },
         "AssertException: Container Home '" + missing + "' does not exist"},
        {[&] { Container_setHome(C, file.c_str()); },
         "AssertException: Container Home '" + file + "' is not a directory"},
        {[&] { Container_setControlFile(C, missing.c_str()); },
         "AssertException: The control file '" + missing + "' does not exist"},
        {[&] { Container_setControlFile(C, root.c_str()); },
         "AssertException: The control file '" + root + "' is not a regular file"},
        {[&] { Container_setWorkDir(C, file.c_str()); },
         "AssertException: Temporary working directory '" + file + "' is not a directory"},
        {[&] { Container_setHome(C, nullptr); }, "AssertException: home"},
        {[&] { Container_setHome(nullptr, "/"); }, "AssertException: C"},
        {[&] { Container_free(nullptr); }, "AssertException: C && *C"},
    };
    for (auto &c : cases) EXPECT_EQ(CAUGHT(c.call()), c.expected);
}

TEST_F(ContainerTest, WorkDirMustBeWritable) {
    std::string ro = root + "/ro";
    fs::create_directories(ro);
    // root must remain traversable so ro can be reached, while mode 0555 takes write permission
    // away from ro.
    chmod(root.c_str(), 0755);
    chmod(ro.c_str(), 0555);
    std::string expected =
        "AssertException: Temporary working directory '" + ro + "' is not writable by this process";
    // Root may write everywhere: check as an unprivileged user in a forked child, which
    // shares this fixture's directory instead of making one of its own
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Root ignores permission bits, so a child running as root drops to nobody first; exit 2
        // means the drop failed and 1 means the wrong message, while a non-root run checks as
        // itself.
        struct passwd *pw = getpwnam("nobody");
        if (geteuid() == 0 && (!pw || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0))
            _exit(2);
        // _exit ends the child without running the parent's exit handlers or test-framework
        // teardown a second time.
        _exit(CAUGHT(Container_setWorkDir(C, ro.c_str())) == expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST_F(ContainerTest, PathsLoseTrailingSeparators) {
    std::string h = home();
    // Trailing separators are stripped from home and the work directory alike, and the
    // Container_Home global follows the setter; a bare "/" is kept as it is.
    Container_setHome(C, (h + "//").c_str());
    EXPECT_EQ(std::string(Container_getHome(C)), h);
    EXPECT_EQ(std::string(Container_Home), h);
    Container_setWorkDir(C, (root + "///").c_str());
    EXPECT_EQ(std::string(Container_getWorkDir(C)), root);
    Container_setHome(C, "/");
    EXPECT_STREQ(Container_getHome(C), "/");
}

TEST_F(ContainerTest, BootstrapDerivesPathsAndRefusesSecondTime) {
    std::string h = home();
    Container_setHome(C, h.c_str());
    // Bootstrap fills in unset paths from the home: <home>/logs/<name>.pid and
    // <home>/conf/server.xml.
    Build_T B = Container_bootstrap(C);
    EXPECT_NE(B, nullptr);
    EXPECT_EQ(Container_getBuild(C), B);
    EXPECT_EQ(std::string(Container_getPidFile(C)), h + "/logs/brolix.pid");
    EXPECT_EQ(std::string(Container_getControlFile(C)), h + "/conf/server.xml");
    EXPECT_EQ(CAUGHT(Container_bootstrap(C)), "AssertException: ! C->isbootstrapped");
}

/* The started server's servlets reach the user database through Connection_Pool: the
 * bootstrap publishes the tree, the realm and its pool, and freeing the container takes
 * them back */
TEST_F(ContainerTest, BootstrapPublishesTheTreeRealmAndPool) {
    std::string h = home();
    touch(h + "/users.db"); // an empty database, under the home
    fs::create_directories(h + "/webapps");
    touch(h + "/conf/server.xml", "<Server><Service><Engine defaultHost=\"localhost\">"
                                  "<Realm url=\"sqlite:///users.db\"/>"
                                  "<Host name=\"localhost\" appBase=\"webapps\"/>"
                                  "</Engine></Service></Server>\n");
    Container_setHome(C, h.c_str());
    Build_T B = Container_bootstrap(C);
    // Bootstrap publishes the build, its realm and the realm's database through globals, and
    // freeing the container resets all three to null.
    EXPECT_EQ(Container_Build, B);
    ASSERT_NE(Container_Realm, nullptr);
    EXPECT_EQ(Container_Realm, Build_realm(B));
    ASSERT_NE(Connection_Pool, nullptr);
    EXPECT_EQ(Connection_Pool, Realm_getDatabase(Container_Realm));
    Container_free(&C);
    EXPECT_EQ(Container_Build, nullptr);
    EXPECT_EQ(Container_Realm, nullptr);
    EXPECT_EQ(Connection_Pool, nullptr);
}

TEST_F(ContainerTest, BootstrapHomeChecksInOrder) {
    // The checks run in a fixed order (home set, logs, conf, then the control file), and each call
    // below fixes only the previous fault to reach the next one.
    EXPECT_EQ(CAUGHT(Container_bootstrap(C)), "AssertException: Container Home not set");
    std::string h = home(false, false);
    Container_setHome(C, h.c_str());
    EXPECT_EQ(
        CAUGHT(Container_bootstrap(C)),
        "AssertException: The directory 'logs' does not exist in the brolix home directory '" + h +
            "'");
    fs::create_directories(h + "/logs");
    EXPECT_EQ(
        CAUGHT(Container_bootstrap(C)),
        "AssertException: The directory 'conf' does not exist in the brolix home directory '" + h +
            "'");
    fs::create_directories(h + "/conf");
    EXPECT_EQ(CAUGHT(Container_bootstrap(C)),
              "AssertException: The control file '" + h + "/conf/server.xml' does not exist");
}

TEST_F(ContainerTest, ExplicitPathsAreUsedAsGiven) {
    // conf holds no server.xml, so bootstrap succeeds only because the explicit control file is
    // used and not replaced.
    std::string h = home(true, true, false);
    std::string control = root + "/other.xml";
    touch(control, "<Server/>\n");
    Container_setHome(C, h.c_str());
    // The pid file is not checked for existence when set, and bootstrap keeps it unchanged.
    Container_setPidFile(C, "/var/run/custom.pid");
    Container_setControlFile(C, control.c_str());
    Container_bootstrap(C);
    EXPECT_STREQ(Container_getPidFile(C), "/var/run/custom.pid");
    EXPECT_EQ(std::string(Container_getControlFile(C)), control);
}

TEST_F(ContainerTest, RunningCheckFollowsThePidFile) {
    std::string h = home();
    Container_setHome(C, h.c_str());
    // Without a pid file the result is 0, and the pid file path is derived from the home even
    // though no bootstrap has run.
    EXPECT_EQ(Container_isRunning(C), 0);
    EXPECT_EQ(std::string(Container_getPidFile(C)), h + "/logs/brolix.pid");
    FILE *f = fopen((h + "/logs/brolix.pid").c_str(), "w");
    // Writing this process's own pid makes the check report it, since that process is alive.
    fprintf(f, "%d\n", (int)getpid());
    fclose(f);
    EXPECT_EQ(Container_isRunning(C), getpid());
}

TEST(ContainerAbort, AbortHandlerExitsOrAborts) {
    // Without debugging, the handler prints its formatted message and exits with status 1; with
    // Container_Debug set inside the death-test statement, which changes only the child, it aborts
    // instead.
    EXPECT_EXIT(Container_AbortHandler("%s: %s\n", "AssertException", "x"),
                ::testing::ExitedWithCode(1), "^AssertException: x\n$");
    EXPECT_DEATH(
        {
            Container_Debug = 1;
            Container_AbortHandler(nullptr);
        },
        "");
}
