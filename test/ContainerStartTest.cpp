/*
 * Runs a real container in a forked child against a minimal home and checks how it ends: on each
 * termination signal, on SIGABRT while debugging, and when another process stops it. startServer
 * forks, sends the child's output to a log file, and polls that file until the "started" line
 * appears; waitServer polls for the child's exit. The child exits 0 only if the pid file is gone
 * once Container_start returns. TearDown kills any child still recorded in server, so every path
 * that reaps the child resets server to -1.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Container.h"
#include "TestUtil.h"
#include "event/Reactor.h"

namespace {

// A missing file reads as empty, which the polling loops rely on before the child has written
// anything.
std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Covers only the signals these tests send; the names match the server's debug text, such as
// "Received SIGTERM".
const char *signalName(int signum) {
    switch (signum) {
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    case SIGQUIT:
        return "SIGQUIT";
    case SIGABRT:
        return "SIGABRT";
    default:
        return "?";
    }
}

// A home with logs/, webapps/ROOT and a conf/server.xml with one host; the server started
// in a child writes its standard output and error into log
struct ContainerStartTest : ::testing::Test {
    std::string home, log, pidFile;
    // -1 means there is no child for TearDown to kill.
    pid_t server = -1;

    void SetUp() override {
        char tmpl[] = "/tmp/brolix-home-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home = tmpl;
        std::filesystem::create_directory(home + "/logs");
        std::filesystem::create_directory(home + "/conf");
        std::filesystem::create_directories(home + "/webapps/ROOT");
        std::ofstream(home + "/conf/server.xml")
            << "<Server><Service><Engine defaultHost=\"localhost\">"
               "<Host name=\"localhost\" appBase=\"webapps\"/></Engine></Service></Server>\n";
        log = home + "/output";
        // This is the pid file the container derives from its home and name when none is set.
        pidFile = home + "/logs/" + Container_Name + ".pid";
    }
    void TearDown() override {
        if (server > 0) {
            kill(server, SIGKILL);
            waitpid(server, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }

    // Forks a container that runs until a termination signal; returns once its loop is
    // about to run (the signals are routed to it by then)
    void startServer(int debug) {
        // Flushing before fork keeps buffered output from being written twice, once by each
        // process.
        fflush(nullptr);
        server = fork();
        ASSERT_GE(server, 0);
        if (server == 0) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
            // A zero core limit keeps the SIGABRT cases from leaving core dumps.
            struct rlimit noCore = {0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            Container_Debug = debug;
            Container_Standalone = true;
            Container_T C = Container_new();
            Container_setHome(C, home.c_str());
            Container_setIsDaemon(C, false);
            Container_start(C);
            // Checked before Container_free, because the pid file path belongs to C; exit status 3
            // marks a pid file left behind, which the parent reports as a failure.
            bool pidFileGone = access(Container_getPidFile(C), F_OK) != 0;
            Container_free(&C);
            exit(pidFileGone ? 0 : 3);
        }
        std::string started = std::string(Container_Name) + " " + Container_Version + " started\n";
        // Polls up to 2000 times at 5 ms, about 10 seconds, before giving up.
        for (int i = 0; i < 2000; i++) {
            if (readFile(log).find(started) != std::string::npos) return;
            // A child that ends early is reaped here and server is reset, so TearDown never
            // signals a reused pid.
            if (waitpid(server, nullptr, WNOHANG) == server) {
                server = -1;
                FAIL() << "the server ended before it ran: " << readFile(log);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        FAIL() << "the server did not start: " << readFile(log);
    }
    // The server's wait status; one still running after 10 s is killed and reported
    int waitServer() {
        int status = 0;
        for (int i = 0; i < 2000; i++) {
            if (waitpid(server, &status, WNOHANG) == server) {
                server = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "the server did not end: " << readFile(log);
        // Killing the child and then blocking in waitpid ensures it is reaped before server is
        // cleared.
        kill(server, SIGKILL);
        waitpid(server, &status, 0);
        server = -1;
        return status;
    }
};

TEST_F(ContainerStartTest, StopsOnEachTerminationSignal) {
    struct Case {
        int signum;
        int debug;
    } cases[] = {{SIGTERM, 0}, {SIGINT, 1}, {SIGQUIT, 1}, {SIGTERM, 1}, {SIGABRT, 0}};
    std::string shuttingDown = std::string(Container_Name) + " " + Container_Version +
                               " is shutting down.. (please wait)\n";
    for (const Case &c : cases) {
        // The log is removed so each case reads only its own child's output.
        std::filesystem::remove(log);
        startServer(c.debug);
        // FAIL inside startServer returns only from the helper, so the test must check
        // HasFatalFailure itself.
        if (HasFatalFailure()) return;
        EXPECT_EQ(readFile(pidFile), std::to_string(server) + "\n");
        pid_t pid = server;
        kill(server, c.signum);
        int status = waitServer();
        std::string out = readFile(log);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << signalName(c.signum) << " status " << status << ": " << out;
        EXPECT_FALSE(std::filesystem::exists(pidFile)) << signalName(c.signum);
        EXPECT_NE(out.find(shuttingDown), std::string::npos) << out;
        if (c.debug) {
            std::string received =
                std::string("Received ") + signalName(c.signum) + " -- initiating shutdown\n";
            // The received line must come immediately before the shutting-down line, with the
            // engine and reactor stop lines after both.
            size_t at = out.find(received + shuttingDown);
            EXPECT_NE(at, std::string::npos) << out;
            EXPECT_NE(out.find("Engine stopped\nReactor stopped\n", at), std::string::npos) << out;
        }
        // Another start finds no server running under that pid
        EXPECT_NE(kill(pid, 0), 0);
    }
}

TEST_F(ContainerStartTest, AbortSignalWhileDebuggingAbortsAtOnce) {
    startServer(1);
    if (HasFatalFailure()) return;
    kill(server, SIGABRT);
    int status = waitServer();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    std::string out = readFile(log);
    EXPECT_NE(out.find("Received SIGABRT -- aborting now\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("shutting down"), std::string::npos) << out;
    // An immediate abort runs no shutdown, so the pid file stays in place.
    EXPECT_TRUE(std::filesystem::exists(pidFile)); // nothing was shut down
}

TEST_F(ContainerStartTest, StopFromAnotherProcessEndsTheServer) {
    startServer(0);
    if (HasFatalFailure()) return;
    // A second container in this process, given the same home, finds the child through the pid
    // file the child wrote.
    Container_T C = Container_new();
    Container_setHome(C, home.c_str());
    Container_setIsDaemon(C, false);
    EXPECT_EQ(Container_isRunning(C), server);
    // A second start only reports the running one
    testing::internal::CaptureStderr();
    Container_start(C);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(Container_Name) +
                                                          " is already running with pid " +
                                                          std::to_string(server) + "\n");
    // A start that finds a running server returns without bootstrapping, so no build is made.
    EXPECT_EQ(Container_getBuild(C), nullptr);

    pid_t pid = server;
    testing::internal::CaptureStderr();
    // Stop signals the pid read from the pid file; the child then shuts down normally, exits 0 and
    // removes the file.
    Container_stop(C);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(Container_Name) +
                                                          " server process with pid [" +
                                                          std::to_string(pid) + "] killed\n");
    int status = waitServer();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << readFile(log);
    EXPECT_EQ(Container_isRunning(C), 0);
    testing::internal::CaptureStderr();
    Container_stop(C);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(Container_Name) + " is not running\n");
    Container_free(&C);
}

} // namespace
