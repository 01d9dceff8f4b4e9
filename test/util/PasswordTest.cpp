#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "db/DatabaseFixture.h"
#include "ssl/Crypto.h"
#include "util/Password.h"

/* The password command run as a user meets it: in a child process on a pseudo-terminal,
 * typed at, against a real user database. */

namespace {

const std::string FIRST = "Please enter the new password (maximum 128 characters): ";
const std::string SECOND = "Enter the password again for confirmation: ";
const std::string DONE = "Password successfully updated!\r\n";
const std::string EMPTY = "Error: An empty password is not allowed\r\n";
const std::string MISMATCH = "Error: Passwords do not match\r\n";

/* A child process whose standard input, output and error are a new pseudo-terminal; the
 * test types on the master side and collects everything written there */
class Terminal {
  public:
    template <class F> explicit Terminal(F body) {
        fflush(stdout); // nothing of ours may reach the child's terminal
        fflush(stderr);
        // The terminal starts with known settings: the child may change them before the
        // test gets to look
        initial.c_iflag = ICRNL | IXON;
        initial.c_oflag = OPOST | ONLCR;
        initial.c_cflag = CS8 | CREAD;
        initial.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
        initial.c_cc[VINTR] = 3;
        initial.c_cc[VQUIT] = 28;
        initial.c_cc[VERASE] = 127;
        initial.c_cc[VKILL] = 21;
        initial.c_cc[VEOF] = 4;
        initial.c_cc[VSUSP] = 26;
        initial.c_cc[VMIN] = 1;
        cfsetspeed(&initial, B38400);
        pid = forkpty(&master, nullptr, &initial, nullptr);
        if (pid == 0) {
            body();
            _exit(99); // the command must end the process itself
        }
        EXPECT_GT(pid, 0) << strerror(errno);
    }
    ~Terminal() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (master >= 0) close(master);
    }
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    /* Reads until the output so far ends with text; false when the child's side closed
     * first (a generous guard keeps a broken command from hanging the test) */
    bool waitFor(const std::string &text) {
        while (transcript.size() < text.size() ||
               transcript.compare(transcript.size() - text.size(), text.size(), text) != 0)
            if (!_read()) return false;
        return true;
    }
    void type(const std::string &text) {
        ASSERT_EQ(write(master, text.data(), text.size()), (ssize_t)text.size());
    }
    /* Reads everything up to the child's end; its wait status */
    int finish() {
        while (_read()) {
        }
        int status = -1;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        pid = -1;
        return status;
    }
    struct termios settings() const {
        struct termios t = {};
        EXPECT_EQ(tcgetattr(master, &t), 0);
        return t;
    }

    pid_t pid = -1;
    int master = -1;
    struct termios initial = {};
    std::string transcript;

  private:
    bool _read() {
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) {
            ADD_FAILURE() << "no output from the command; so far: " << transcript;
            return false;
        }
        char buffer[512];
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) return false; // EIO once the child's side is closed
        transcript.append(buffer, (size_t)n);
        return true;
    }
};

bool exitedWith(int status, int code) {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

/* How the child is set up before the command runs */
struct Launch {
    bool pool = true;
    int maxConnections = 20;
    bool failingGenerator = false;
    bool inputAtEnd = false; // standard input is /dev/null instead of the terminal
    bool asJob = false;      // run as a job of a small shell, which can be suspended
    bool ignoreHangup = false;
};

/* Plays the job-control shell for body: runs it in the foreground process group of its
 * own, and when it stops, takes the terminal back, reports whether the terminal echoes,
 * waits for a line, resumes the job and reports once the job has turned echo off again.
 * (A session leader cannot be suspended: the system discards the stop signal.) */
template <class F> void runAsJob(F body) {
    pid_t job = fork();
    if (job == 0) {
        setpgid(0, 0);
        while (tcgetpgrp(STDIN_FILENO) != getpid()) usleep(1000);
        body();
        _exit(99);
    }
    setpgid(job, job);
    signal(SIGTTOU, SIG_IGN);
    tcsetpgrp(STDIN_FILENO, job);
    int status;
    while (waitpid(job, &status, WUNTRACED) == job && WIFSTOPPED(status)) {
        tcsetpgrp(STDIN_FILENO, getpgrp());
        struct termios t;
        tcgetattr(STDIN_FILENO, &t);
        printf("[stopped, echo %s]\n", t.c_lflag & ECHO ? "on" : "off");
        fflush(stdout);
        char line[64];
        if (read(STDIN_FILENO, line, sizeof line) <= 0) _exit(98);
        tcsetpgrp(STDIN_FILENO, job);
        kill(-job, SIGCONT);
        do {
            usleep(1000);
            tcgetattr(STDIN_FILENO, &t);
        } while (t.c_lflag & ECHO);
        printf("[resumed]\n");
        fflush(stdout);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 97);
}

class PasswordTest : public DatabaseTest {
  protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(mkdir(home.file("logs").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(home.file("conf").c_str(), 0755), 0);
        withConnection([](Connection_T c) {
            Connection_execute(c, "CREATE TABLE users(id INTEGER PRIMARY KEY, uname TEXT, "
                                  "password TEXT);"
                                  "INSERT INTO users VALUES(1, 'admin', 'old');"
                                  "INSERT INTO users VALUES(2, 'guest', 'guest');");
        });
    }

    /* The stored password of user, "(none)" when there is no row */
    std::string stored(const char *user) {
        std::string value = "(none)";
        withConnection([&](Connection_T c) {
            PreparedStatement_T s =
                Connection_prepareStatement(c, "SELECT password FROM users WHERE uname=?;");
            PreparedStatement_setString(s, 1, user);
            ResultSet_T r = PreparedStatement_executeQuery(s);
            if (ResultSet_next(r)) value = ResultSet_getString(r, 1);
        });
        return value;
    }

    /* Runs the command for user in a child on a new terminal */
    std::unique_ptr<Terminal> run(const char *user, Launch setup = {}) {
        std::string u = url;
        std::string h = home.path;
        auto command = [=]() {
            if (setup.inputAtEnd) {
                int in = open("/dev/null", O_RDONLY);
                dup2(in, STDIN_FILENO);
                close(in);
            }
            if (setup.ignoreHangup) signal(SIGHUP, SIG_IGN);
            Container_Name = "brolix";
            Container_T C = Container_new();
            Container_setHome(C, h.c_str());
            if (setup.pool) {
                ConnectionPool_T P = ConnectionPool_new(URL_new(u.c_str()));
                ConnectionPool_setInitialConnections(P, 0);
                ConnectionPool_setMaxConnections(P, setup.maxConnections);
                ConnectionPool_start(P);
                Connection_Pool = P;
            }
            if (setup.failingGenerator)
                Crypto_RandomSource = [](unsigned char *, int) { return false; };
            Password_update(C, user);
        };
        return std::make_unique<Terminal>([=]() {
            if (setup.asJob) runAsJob(command);
            command();
        });
    }

    TempDir home{"brolix-password"};
};

/* The stored value is a fresh salted SHA-256 form of exactly the password typed */
void expectForm(const std::string &form, const std::string &password) {
    EXPECT_EQ(form.size(), 98u) << form;
    EXPECT_EQ(form[0], '#') << form;
    EXPECT_TRUE(Crypto_shaAuth(password.c_str(), form.c_str())) << form;
    EXPECT_FALSE(Crypto_shaAuth((password + "x").c_str(), form.c_str()));
}

} // namespace

/* -- On each driver */

class PasswordUpdate : public PasswordTest {};

TEST_P(PasswordUpdate, StoresTheSaltedFormOfTheTypedAndCorrectedPassword) {
    auto t = run("admin");
    ASSERT_TRUE(t->waitFor(FIRST));
    t->type("abd");
    ASSERT_TRUE(t->waitFor("***"));
    t->type("\x7f"); // delete takes back the last character
    ASSERT_TRUE(t->waitFor("\b \b"));
    t->type("c\r"); // the terminal turns Enter into a line feed
    ASSERT_TRUE(t->waitFor(SECOND));
    t->type("abc\n");
    int status = t->finish();
    EXPECT_EQ(t->transcript, FIRST + "***\b \b*\r\n" + SECOND + "***\r\n" + DONE);
    EXPECT_TRUE(exitedWith(status, 0)) << status;
    expectForm(stored("admin"), "abc");
    EXPECT_EQ(stored("guest"), "guest");
}

INSTANTIATE_DATABASE_TEST(PasswordUpdate);

/* -- The dialogue and its failures, on SQLite */

class PasswordCommand : public PasswordTest {};

TEST_P(PasswordCommand, AsksAgainAfterEmptyEntriesAndMismatches) {
    auto t = run("admin");
    ASSERT_TRUE(t->waitFor(FIRST));
    t->type("\b\n"); // backspace with nothing typed is ignored; then an empty entry
    ASSERT_TRUE(t->waitFor(EMPTY + FIRST));
    t->type("one\n");
    ASSERT_TRUE(t->waitFor(SECOND));
    t->type("\n"); // an empty confirmation starts over at the first prompt
    ASSERT_TRUE(t->waitFor(EMPTY + FIRST));
    t->type("one\n");
    ASSERT_TRUE(t->waitFor(SECOND));
    t->type("onE\n");
    ASSERT_TRUE(t->waitFor(MISMATCH + FIRST));
    t->type("on"); // a prefix of the confirmation is no match either
    t->type("\n");
    ASSERT_TRUE(t->waitFor(SECOND));
    t->type("one\n");
    ASSERT_TRUE(t->waitFor(MISMATCH + FIRST));
    t->type("two words\n");
    ASSERT_TRUE(t->waitFor(SECOND));
    t->type("two words\n");
    int status = t->finish();
    EXPECT_EQ(t->transcript, FIRST + "\r\n" + EMPTY +                          //
                                 FIRST + "***\r\n" + SECOND + "\r\n" + EMPTY + //
                                 FIRST + "***\r\n" + SECOND + "***\r\n" + MISMATCH + FIRST +
                                 "**\r\n" + SECOND + "***\r\n" + MISMATCH + //
                                 FIRST + "*********\r\n" + SECOND + "*********\r\n" + DONE);
    EXPECT_TRUE(exitedWith(status, 0)) << status;
    expectForm(stored("admin"), "two words");
}

TEST_P(PasswordCommand, EntryEndsAtItsLimitAndTheRestReachesTheNextPrompt) {
    const std::string longest(128, 'p');
    auto t = run("admin");
    ASSERT_TRUE(t->waitFor(FIRST));
    t->type(longest + "qq\n"); // 130 characters: the last two and Enter confirm
    ASSERT_TRUE(t->waitFor(MISMATCH + FIRST));
    t->type(longest); // ends without Enter
    ASSERT_TRUE(t->waitFor(SECOND));
    t->type(longest);
    int status = t->finish();
    const std::string stars(128, '*');
    EXPECT_EQ(t->transcript, FIRST + stars + "\r\n" + SECOND + "**\r\n" + MISMATCH + //
                                 FIRST + stars + "\r\n" + SECOND + stars + "\r\n" + DONE);
    EXPECT_TRUE(exitedWith(status, 0)) << status;
    expectForm(stored("admin"), longest);
    EXPECT_FALSE(Crypto_shaAuth(longest.substr(0, 127).c_str(), stored("admin").c_str()));
}

TEST_P(PasswordCommand, FailuresToStoreAreReportedAndEndWithStatusOne) {
    struct Case {
        const char *name;
        const char *user;
        Launch setup;
        const char *dropTable; // SQL run before, or null
        std::string output;    // what follows the confirmation (a prefix for database errors)
    } cases[] = {
        {"unknown user",
         "nobody",
         {},
         nullptr,
         "Error: Cannot update password -- the given user does not exist\r\n"},
        {"no pool",
         "admin",
         {.pool = false},
         nullptr,
         "Cannot update password -- database connection not available"},
        {"no connection",
         "admin",
         {.maxConnections = 0},
         nullptr,
         "Cannot update password -- database connection not available"},
        {"no salt",
         "admin",
         {.failingGenerator = true},
         nullptr,
         "Error: Cannot update password -- the password could not be hashed\r\n"},
        // last: the table goes
        {"database error", "admin", {}, "DROP TABLE users;", "Error: Cannot update password -- "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.dropTable)
            withConnection([&](Connection_T k) { Connection_execute(k, "%s", c.dropTable); });
        auto t = run(c.user, c.setup);
        ASSERT_TRUE(t->waitFor(FIRST));
        t->type("secret\n");
        ASSERT_TRUE(t->waitFor(SECOND));
        t->type("secret\n");
        int status = t->finish();
        std::string head = FIRST + "******\r\n" + SECOND + "******\r\n";
        if (c.dropTable) {
            EXPECT_EQ(t->transcript.rfind(head + c.output, 0), 0u) << t->transcript;
            EXPECT_EQ(t->transcript.back(), '\n');
            EXPECT_EQ(t->transcript.find("successfully"), std::string::npos);
        } else {
            EXPECT_EQ(t->transcript, head + c.output);
            EXPECT_EQ(stored("admin"), "old");
        }
        EXPECT_TRUE(exitedWith(status, 1)) << status;
    }
}

TEST_P(PasswordCommand, RefusesBeforeAnyPromptWhileTheServerRuns) {
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    struct Case {
        std::string pidFile;
        std::string output;
        int status;
    } cases[] = {
        {std::to_string(getpid()) + "\n",
         "Brolix is running with pid (" + std::to_string(getpid()) +
             ")\r\nPlease stop Brolix first before updating user password\r\n",
         1},
        {"abc\n",
         "AssertException: Failed to read pid from '" + home.file("logs/brolix.pid") +
             "' -- invalid pid file content\r\n",
         1},
        // A stale pid file does not stop the command
        {std::to_string(gone) + "\n", FIRST, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pidFile);
        home.write("logs/brolix.pid", c.pidFile);
        auto t = run("admin");
        if (c.status < 0) {
            ASSERT_TRUE(t->waitFor(FIRST));
            t->type("x\nx\n");
            EXPECT_TRUE(exitedWith(t->finish(), 0));
            EXPECT_EQ(t->transcript, FIRST + "*\r\n" + SECOND + "*\r\n" + DONE);
            continue;
        }
        int status = t->finish();
        EXPECT_EQ(t->transcript, c.output);
        EXPECT_TRUE(exitedWith(status, c.status)) << status;
        EXPECT_EQ(stored("admin"), "old");
    }
}

TEST_P(PasswordCommand, TerminalSettingsComeBackOnEveryWayOut) {
    struct Case {
        const char *name;
        int signal;       // sent with kill, or 0
        const char *keys; // typed at the first prompt
        int status;       // exit status, or -1 when ended by signal
    } cases[] = {
        {"success", 0, "pw\npw\n", 0},     {"failure", 0, "pw\npw\n", 1},
        {"interrupt key", 0, "p\x03", -1}, {"SIGTERM", SIGTERM, "p", -1},
        {"SIGHUP", SIGHUP, "", -1},        {"SIGABRT", SIGABRT, "", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto t = run(c.status == 1 ? "nobody" : "admin");
        struct termios before = t->initial;
        ASSERT_TRUE(t->waitFor(FIRST));
        struct termios during = t->settings();
        EXPECT_FALSE(during.c_lflag & (ECHO | ICANON));
        t->type(c.keys);
        if (c.signal && *c.keys) {
            ASSERT_TRUE(t->waitFor("*")); // killed in the middle of an entry
        }
        if (c.signal) kill(t->pid, c.signal);
        int status = t->finish();
        if (c.status < 0) {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), c.signal ? c.signal : SIGINT);
        } else {
            EXPECT_TRUE(exitedWith(status, c.status)) << status;
        }
        struct termios after = t->settings();
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
        EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
    }
}

TEST_P(PasswordCommand, SuspendedCommandGivesTheTerminalBackAndResumesQuietly) {
    auto t = run("admin", {.asJob = true});
    ASSERT_TRUE(t->waitFor(FIRST));
    t->type("ab");
    ASSERT_TRUE(t->waitFor("**"));
    t->type("\x1a"); // the suspend key
    ASSERT_TRUE(t->waitFor("[stopped, echo on]\r\n"));
    t->type("\n");
    ASSERT_TRUE(t->waitFor("[resumed]\r\n"));
    t->type("c\nabc\n");
    int status = t->finish();
    EXPECT_TRUE(exitedWith(status, 0)) << status;
    EXPECT_EQ(t->transcript,
              FIRST + "**[stopped, echo on]\r\n\r\n[resumed]\r\n*\r\n" + SECOND + "***\r\n" + DONE);
    expectForm(stored("admin"), "abc");
}

TEST_P(PasswordCommand, SignalIgnoredByTheCallerStaysIgnored) {
    auto t = run("admin", {.ignoreHangup = true});
    ASSERT_TRUE(t->waitFor(FIRST));
    t->type("a");
    ASSERT_TRUE(t->waitFor("*"));
    ASSERT_EQ(kill(t->pid, SIGHUP), 0);
    t->type("b\nab\n");
    int status = t->finish();
    EXPECT_TRUE(exitedWith(status, 0)) << status;
    expectForm(stored("admin"), "ab");
}

TEST_P(PasswordCommand, EndOfInputEndsWithoutStoring) {
    auto t = run("admin", {.inputAtEnd = true});
    int status = t->finish();
    EXPECT_TRUE(exitedWith(status, 1)) << status;
    EXPECT_EQ(t->transcript, FIRST + "\r\n");
    EXPECT_EQ(stored("admin"), "old");
}

INSTANTIATE_TEST_SUITE_P(Driver, PasswordCommand, ::testing::Values("sqlite"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });
