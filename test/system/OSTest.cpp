/*
 * Tests the process-level helpers: reading and writing the pid file, checking for and signalling a
 * running server, sizing the descriptor budget from resource limits, clearing the environment,
 * daemonizing, changing identity, and the termination-signal callback inside a running Container.
 * Anything that changes process-wide state runs in a child through inChild, which reports the
 * child's exit status. verdict prints a mismatch to stderr and turns it into status 1. The OSTest
 * fixture gives each test a fresh temporary directory and a Container whose pid file lives there.
 * Afterwards it frees the Container and the Reactor.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Container.h"
#include "TestUtil.h"
#include "event/Reactor.h"
#include "system/OS.h"

namespace {

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string &path, const std::string &content) {
    std::ofstream(path) << content;
}

// Runs f in a forked child and gives its exit status (128 + signal when killed)
int inChild(const std::function<int()> &f) {
    // Flushing before fork keeps buffered output from being written by both processes.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int rc = f();
        fflush(nullptr);
        // _exit skips atexit handlers and the test framework's teardown in the child, so output is
        // flushed by hand first.
        _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Example: a child killed by SIGTERM (15) reports 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Says what differs, in a child, and turns it into an exit status
int verdict(const std::string &got, const std::string &want) {
    if (got == want) return 0;
    fprintf(stderr, "got  [%s]\nwant [%s]\n", got.c_str(), want.c_str());
    return 1;
}

// A process that is gone and reaped
pid_t deadPid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    // Once reaped, the number names no process, unless the system reuses it.
    waitpid(pid, nullptr, 0);
    return pid;
}

bool dropToNobody() {
    struct passwd *pw = getpwnam("nobody");
    // Groups and gid are changed before the uid, because after setuid the process may no longer
    // change them; the chain stops at the first failure.
    return pw && setgroups(0, nullptr) == 0 && setgid(pw->pw_gid) == 0 && setuid(pw->pw_uid) == 0;
}

struct OSTest : ::testing::Test {
    TempDir temp{"brolix-os"};
    const std::string dir = temp.path;
    std::string pidFile;
    Container_T C = nullptr;

    void SetUp() override {
        pidFile = dir + "/server.pid";
        C = Container_new();
        Container_setPidFile(C, pidFile.c_str());
        // The flag is cleared in SetUp and TearDown, so a test that sets it cannot affect the
        // others.
        Container_Debug = 0;
    }
    void TearDown() override {
        if (C) Container_free(&C);
        // Releases the Reactor instance that any test created through Reactor_getInstance.
        Reactor_free();
        Container_Debug = 0;
    }
};

TEST_F(OSTest, RunningCheckReadsThePidFile) {
    struct Case {
        const char *name;
        std::function<void()> prepare;
        pid_t pid;
        std::string error; // what is thrown, "" when nothing is
    } cases[] = {
        {"no pid file", [] {}, 0, ""},
        {"this process", [&] { writeFile(pidFile, std::to_string(getpid()) + "\n"); }, getpid(),
         ""},
        {"stale pid", [&] { writeFile(pidFile, std::to_string(deadPid()) + "\n"); }, 0, ""},
        {"not a regular file", [&] { std::filesystem::create_directory(pidFile); }, 0, ""},
        {"abc", [&] { writeFile(pidFile, "abc\n"); }, 0,
         "AssertException: Failed to read pid from '" + pidFile + "' -- "},
        {"empty", [&] { writeFile(pidFile, ""); }, 0,
         "AssertException: Failed to read pid from '" + pidFile + "' -- "},
        {"-1", [&] { writeFile(pidFile, "-1\n"); }, 0,
         "AssertException: Pidfile '" + pidFile + "' does not contain a valid pid number"},
    };
    for (const Case &c : cases) {
        std::error_code ec;
        // remove_all deletes either a file or the directory left by an earlier case; ec absorbs
        // the error when nothing is there.
        std::filesystem::remove_all(pidFile, ec);
        c.prepare();
        // -2 is never an expected result, so it shows when OS_isRunning threw before the
        // assignment.
        pid_t pid = -2;
        std::string caught = CAUGHT(pid = OS_isRunning(C));
        if (c.error.empty()) {
            EXPECT_EQ(caught, "") << c.name;
            EXPECT_EQ(pid, c.pid) << c.name;
        } else {
            // A message ending in "-- " is followed by the reason
            if (c.error.ends_with("-- ")) {
                // rfind with position 0 matches only at the start, so this is a prefix test.
                EXPECT_EQ(caught.rfind(c.error, 0), 0u) << c.name << ": " << caught;
                EXPECT_GT(caught.size(), c.error.size()) << c.name << ": the reason is missing";
            } else {
                EXPECT_EQ(caught, c.error) << c.name;
            }
        }
    }
    Container_setPidFile(C, "");
    // An empty pid file path breaks OS_isRunning's precondition.
    EXPECT_EQ(CAUGHT(OS_isRunning(C)), "AssertException: pidfile && *pidfile");
}

TEST_F(OSTest, ProcessOfAnotherUserCountsAsRunning) {
    if (getuid() != 0) {
        struct stat sb;
        if (stat("/proc/1", &sb) != 0 || sb.st_uid == getuid())
            GTEST_SKIP() << "needs root, or a pid 1 owned by another user";
        // Without root, pid 1 must belong to someone else; the pid counts as running and is
        // returned.
        writeFile(pidFile, "1\n");
        EXPECT_EQ(OS_isRunning(C), 1);
        return;
    }
    int ready[2], hold[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(hold), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(hold[1]);
        char c = dropToNobody() ? 'y' : 'n';
        // The child reports through ready whether it became nobody, then blocks on hold.
        if (write(ready[1], &c, 1) != 1) _exit(1);
        (void)read(hold[0], &c, 1); // lives until the test closes the pipe
        _exit(0);
    }
    // Each side closes the ends it does not use, so closing hold[1] later gives the child end of
    // file and lets it exit.
    close(ready[1]);
    close(hold[0]);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    writeFile(pidFile, std::to_string(pid) + "\n");
    // A live process owned by nobody counts as running, and its pid is returned.
    EXPECT_EQ(OS_isRunning(C), pid);
    close(hold[1]);
    close(ready[0]);
    waitpid(pid, nullptr, 0);
}

TEST_F(OSTest, UnreadablePidFileIsAnError) {
    writeFile(pidFile, "123\n");
    // Mode 0 makes the file unreadable, while 0755 on the directory lets nobody reach it, so the
    // error concerns opening the file itself.
    ASSERT_EQ(chmod(pidFile.c_str(), 0), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    EXPECT_EQ(inChild([&] {
                  // Root ignores file modes, so a root child first drops to nobody; 2 means it
                  // could not.
                  if (getuid() == 0 && !dropToNobody()) return 2;
                  return verdict(CAUGHT(OS_isRunning(C)),
                                 "AssertException: Error opening the pidfile '" + pidFile +
                                     "' -- Permission denied");
              }),
              0);
}

TEST_F(OSTest, PidFileHoldsThePidAndALineEnd) {
    // The old content is longer than any pid, so it shows whether the file is truncated.
    writeFile(pidFile, "1234567890123\nleft over\n");
    // The new file's mode goes through the umask: with 027 the result is 0640.
    mode_t old = umask(027);
    std::filesystem::remove(pidFile);
    OS_createPidFile(C);
    umask(old);
    EXPECT_EQ(readFile(pidFile), std::to_string(getpid()) + "\n");
    struct stat sb;
    ASSERT_EQ(stat(pidFile.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0640u);
    // An existing file is truncated
    writeFile(pidFile, "1234567890123\nleft over\n");
    OS_createPidFile(C);
    EXPECT_EQ(readFile(pidFile), std::to_string(getpid()) + "\n");
    EXPECT_EQ(OS_isRunning(C), getpid());

    std::string missing = dir + "/no/such/dir/x.pid";
    Container_setPidFile(C, missing.c_str());
    EXPECT_EQ(CAUGHT(OS_createPidFile(C)), "AssertException: Error creating the pidfile '" +
                                               missing + "' -- No such file or directory");
    Container_setPidFile(C, "");
    EXPECT_EQ(CAUGHT(OS_createPidFile(C))
                  .rfind("AssertException: Error creating the pidfile "
                         "'null' -- ",
                         0),
              0u);
}

TEST_F(OSTest, FinalizeSignalsTheRunningServer) {
    // With no pid file, OS_finalize only reports that the server is not running.
    testing::internal::CaptureStderr();
    OS_finalize(C);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(Container_Name) + " is not running\n");

    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The child waits until a signal kills it; its exit status shows which signal OS_finalize
        // sent.
        for (;;) pause();
    }
    writeFile(pidFile, std::to_string(pid) + "\n");
    testing::internal::CaptureStderr();
    OS_finalize(C);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(Container_Name) +
                                                          " server process with pid [" +
                                                          std::to_string(pid) + "] killed\n");
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST_F(OSTest, DescriptorBudgetFollowsTheOpenFilesLimit) {
    const std::string warning = "Warning: Failed to set the requested file descriptor limit\n";
    // Each row gives the limits set, the request, the expected budget and soft limit afterwards,
    // the expected error, and whether the warning is printed. Request 129 gives a budget of 129,
    // while 128 is rejected.
    struct Row {
        rlim_t soft, hard;
        int request;
        int budget; // when nothing is thrown
        rlim_t softAfter;
        std::string error;
        bool warns;
    } rows[] = {
        // The default takes as many as the hard limit allows (up to 65536), quietly
        {512, 1024, 0, 1024, 1024, "", false},
        {50, 100, 0, 0, 100, "AssertException: (nfiles - SPARE_DESCRIPTORS) > 0", false},
        {1024, 8192, 0, 8192, 8192, "", false},
        {1024, 8192, -1, 8192, 8192, "", false},
        {4096, 4096, 0, 4096, 4096, "", false},
        // A figure asked for that the hard limit does not allow is warned about
        {512, 1024, 2048, 1024, 1024, "", true},
        {8192, 8192, 200, 200, 200, "", false},
        {1024, 8192, 129, 129, 129, "", false},
        {1024, 8192, 128, 0, 1024, "AssertException: request > SPARE_DESCRIPTORS", false},
    };
    struct rlimit now;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    for (const Row &row : rows) {
        // Without root, a hard limit cannot be raised above the current one, so those rows cannot
        // be set up.
        if (getuid() != 0 && row.hard > now.rlim_max) {
            printf("skipped the row with a hard limit of %lu: above this user's limit\n",
                   (unsigned long)row.hard);
            continue;
        }
        int rc = inChild([&] {
            struct rlimit rl = {row.soft, row.hard};
            // Status 2 marks a row the child could not set up, as distinct from a wrong result.
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 2;
            int budget = 0;
            testing::internal::CaptureStderr();
            std::string caught = CAUGHT(budget = OS_concurrency(row.request));
            std::string err = testing::internal::GetCapturedStderr();
            getrlimit(RLIMIT_NOFILE, &rl);
            char got[256], want[256];
            // The budget is printed as 0 when OS_concurrency threw, which matches the 0 in the
            // error rows.
            snprintf(got, sizeof got, "budget=%d soft=%lu warned=%d error=%s",
                     caught.empty() ? budget : 0, (unsigned long)rl.rlim_cur, err == warning,
                     caught.c_str());
            snprintf(want, sizeof want, "budget=%d soft=%lu warned=%d error=%s", row.budget,
                     (unsigned long)row.softAfter, row.warns, row.error.c_str());
            // Any stderr output in a row that expects no warning fails, even if every other field
            // matches.
            if (!row.warns && !err.empty()) return verdict(err, "");
            return verdict(got, want);
        });
        EXPECT_EQ(rc, 0) << "soft " << row.soft << " hard " << row.hard << " request "
                         << row.request;
    }
}

TEST_F(OSTest, DescriptorsAreBoundByTheSystemMaximum) {
    int max = (int)sysconf(_SC_OPEN_MAX);
    struct {
        int n, want;
    } cases[] = {{0, max}, {-1, max}, {10, 10}, {max - 1, max - 1}, {max, max}, {max + 1, max}};
    // A count of 0, a negative count or one above the system maximum gives the maximum; anything
    // else is returned as it is.
    for (auto c : cases) EXPECT_EQ(OS_descriptors(c.n), c.want) << c.n;
}

TEST_F(OSTest, EnvironmentHoldsOnlyPath) {
    EXPECT_EQ(inChild([] {
                  setenv("BROLIX_SECRET", "1", 1);
                  setenv("HOME", "/root", 1);
                  // After OS_initialize the variables set above must be gone.
                  OS_initialize();
                  if (getenv("BROLIX_SECRET") || getenv("HOME")) return 3;
                  int p[2];
                  if (pipe(p) != 0) return 2;
                  pid_t pid = fork();
                  if (pid == 0) {
                      // The pipe replaces env's standard output, so the parent reads the
                      // environment a newly started program sees.
                      dup2(p[1], 1);
                      execl("/usr/bin/env", "env", (char *)nullptr);
                      _exit(127);
                  }
                  // The write end is closed here, so the read loop ends once env exits.
                  close(p[1]);
                  std::string out;
                  char buf[256];
                  ssize_t n;
                  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
                  waitpid(pid, nullptr, 0);
                  return verdict(out, "PATH=/bin:/usr/bin:/sbin:/usr/sbin\n");
              }),
              0);
}

TEST_F(OSTest, DaemonizeDetachesIntoANewSession) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t parentSession = getsid(0);
    int rc = inChild([&] {
        close(p[0]);
        // The first child returns from here only by exiting with status 0, which is what inChild
        // reports.
        OS_daemonize();
        // Only the detached grandchild gets here
        struct stat null, sb;
        stat("/dev/null", &null);
        std::string facts;
        // umask(0) returns the mask the daemon had.
        facts += "umask=" + std::to_string(umask(0));
        char cwd[PATH_SIZE];
        facts += std::string(" cwd=") + (getcwd(cwd, sizeof cwd) ? cwd : "?");
        facts += " newsession=" + std::to_string(getsid(0) != parentSession);
        facts += " leader=" + std::to_string(getsid(0) == getpid());
        facts += " null=";
        for (int fd = 0; fd < 3; fd++)
            facts += (fstat(fd, &sb) == 0 && sb.st_rdev == null.st_rdev &&
                      (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR)
                         ? "1"
                         : "0";
        struct sigaction sa;
        sigaction(SIGHUP, nullptr, &sa);
        facts += std::string(" hup=") + (sa.sa_handler == SIG_IGN ? "ign" : "other");
        if (write(p[1], facts.data(), facts.size()) != (ssize_t)facts.size()) return 1;
        return 0;
    });
    // The parent closes its write end so the read below ends once the grandchild exits.
    close(p[1]);
    EXPECT_EQ(rc, 0); // the first child leaves at once with status 0
    std::string facts;
    char buf[256];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) facts.append(buf, (size_t)n);
    close(p[0]);
    // leader=0 means the grandchild is in a new session but does not lead it.
    EXPECT_EQ(facts, "umask=0 cwd=/ newsession=1 leader=0 null=111 hup=ign");
}

TEST_F(OSTest, ChangeIdentityOnlyAsRoot) {
    if (getuid() != 0) {
        // Without root, the change fails and returns false.
        EXPECT_FALSE(System_changeIdentity("nobody", "nogroup"));
        return;
    }
    struct passwd *pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    struct group *gr = getgrgid(pw->pw_gid);
    ASSERT_NE(gr, nullptr);
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    std::string user = pw->pw_name, group = gr->gr_name;
    EXPECT_EQ(inChild([&] {
                  testing::internal::CaptureStderr();
                  // An unknown user or group must fail without printing anything and without
                  // changing the uid.
                  bool noUser = System_changeIdentity("no-such-user-brolix", group.c_str());
                  bool noGroup = System_changeIdentity(user.c_str(), "no-such-group-brolix");
                  std::string quiet = testing::internal::GetCapturedStderr();
                  if (noUser || noGroup || !quiet.empty() || getuid() != 0) return 3;
                  // Root is given the supplementary groups 0 and 4, so the check below can see
                  // whether they are dropped.
                  gid_t rootGroups[] = {0, 4};
                  if (setgroups(2, rootGroups) != 0) return 2;
                  if (!System_changeIdentity(user.c_str(), group.c_str())) return 4;
                  gid_t groups[64];
                  int n = getgroups(64, groups);
                  // Root's own supplementary groups must not survive the change
                  for (int i = 0; i < n; i++)
                      if (groups[i] != gid) return 5;
                  // Each return code marks a different failing step, so a nonzero status names it.
                  return getuid() == uid && geteuid() == uid && getgid() == gid ? 0 : 6;
              }),
              0);
}

// No fixture: the exit runs in a fresh process that would leave the fixture's directory
TEST(OSSystemTest, Wrappers) {
    EXPECT_STREQ(System_getError(EACCES), "Permission denied");
    errno = ENOENT;
    EXPECT_STREQ(System_getLastError(), "No such file or directory");
    // The formatted message goes to stderr and the process exits with the code given.
    EXPECT_EXIT(System_exit(3, "bye %d\n", 5), testing::ExitedWithCode(3), "bye 5");
}

TEST_F(OSTest, TermSignalCallbackNeedsItsContainer) {
    SignalHandler_T s = Reactor_createSignalHandler(Reactor_getInstance());
    // A signal handler without data has no Container, which breaks the callback's precondition.
    EXPECT_EQ(CAUGHT(_handleTermSignals(s, SIGTERM)), "AssertException: C");
}

TEST_F(OSTest, UnexpectedSignalIsReportedAndTheServerKeepsRunning) {
    // A minimal server home, with one host whose root application has an empty web.xml, is enough
    // for Container_start to run.
    std::filesystem::create_directories(dir + "/home/logs");
    std::filesystem::create_directories(dir + "/home/conf");
    std::filesystem::create_directories(dir + "/home/webapps/ROOT/WEB-INF");
    std::ofstream(dir + "/home/webapps/ROOT/WEB-INF/web.xml") << "<web-app/>\n";
    writeFile(dir + "/home/conf/server.xml",
              "<Server><Service><Engine defaultHost=\"localhost\"><Host name=\"localhost\" "
              "appBase=\"webapps\"/></Engine></Service></Server>\n");
    Container_setHome(C, (dir + "/home").c_str());
    Container_setIsDaemon(C, false);
    Container_Debug = 1;
    // Timer callbacks are captureless lambdas, so their shared state travels through
    // Timer_setData.
    struct State {
        Container_T C;
        bool runningBeforeTerm = false;
        bool guardFired = false;
        std::string pidFile;
    } st{C, false, false, pidFile};
    // Container_start blocks in the reactor until shutdown. The 150 ms timer records whether the
    // pid file exists and then raises SIGTERM. The 5000 ms timer stops the reactor only if
    // shutdown never comes, and guardFired shows that it did.
    Reactor_T R = Reactor_getInstance();
    auto timer = [&](unsigned long ms, Timer_Callback cb) {
        Timer_T t = Reactor_createTimer(R);
        Timer_setData(t, &st);
        Timer_setHandler(t, cb);
        Reactor_scheduleTimer(R, t, ms, 0);
    };
    // Once the termination signals are set up, route SIGUSR2 to their callback
    timer(10, [](Timer_T t) {
        State *s = (State *)Timer_getData(t);
        SignalHandler_T h = Reactor_createSignalHandler(Reactor_getInstance());
        SignalHandler_setData(h, s->C);
        SignalHandler_setHandler(h, _handleTermSignals);
        Reactor_registerSignalHandler(Reactor_getInstance(), h, SIGUSR2);
        kill(getpid(), SIGUSR2);
    });
    timer(150, [](Timer_T t) {
        State *s = (State *)Timer_getData(t);
        s->runningBeforeTerm = access(s->pidFile.c_str(), F_OK) == 0;
        kill(getpid(), SIGTERM);
    });
    timer(5000, [](Timer_T t) {
        ((State *)Timer_getData(t))->guardFired = true;
        Reactor_stop(Reactor_getInstance());
    });
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Container_start(C);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(st.guardFired);
    EXPECT_TRUE(st.runningBeforeTerm);
    // The SIGUSR2 report must come before the SIGTERM one, so the unknown signal was ignored while
    // the server kept running.
    EXPECT_NE(out.find("Unknow signal " + std::to_string(SIGUSR2) +
                       " received -- ignored\nReceived SIGTERM -- initiating shutdown\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(err, std::string(Container_Name) + " " + Container_Version +
                       " is shutting down.. (please wait)\n");
    // Shutdown removes the pid file that existed while the server ran.
    EXPECT_FALSE(std::filesystem::exists(pidFile));
    // Ignored signals stay ignored
    for (int signum : {SIGHUP, SIGUSR1, SIGPIPE}) {
        struct sigaction sa;
        sigaction(signum, nullptr, &sa);
        EXPECT_EQ(sa.sa_handler, SIG_IGN) << signum;
    }
}

} // namespace
