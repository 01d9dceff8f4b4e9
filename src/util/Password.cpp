#include "util/Password.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include "authenticate/UserStore.h"
#include "db/ConnectionPool.h"
#include "exceptions/Exception.h"
#include "kernel/Error.h"
#include "ssl/Crypto.h"

/* Longest password, in characters; the buffers hold it and the terminating null byte */
#define PASSWORD_MAX 128
#define PASSWORD_SIZE (PASSWORD_MAX + 1)

/* The descriptor the password is typed on */
#define INPUT STDIN_FILENO

/* ------------------------------------------------------------------ Terminal */

/*
 * While the password is typed the terminal neither echoes nor edits lines: every
 * character reaches the reader at once and is answered with a '*'. Echo stays off for
 * the whole dialogue, so characters typed ahead of the reader are never shown in clear.
 * The settings found at the start are put back on every way out: the normal end, exit
 * (also through the abort handler of an uncaught exception), and the signals that end
 * or suspend the process.
 */

namespace {

struct Terminal_S {
    struct termios saved;
    struct termios quiet;
    std::atomic<bool> active{false};
};

Terminal_S _terminal;

const int _signals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGABRT, SIGTSTP};
struct sigaction _previous[sizeof _signals / sizeof _signals[0]];

// At exit the output is let out first; a signal handler must not wait for it
void _restoreTerminal(void) {
    if (_terminal.active) tcsetattr(INPUT, TCSADRAIN, &_terminal.saved);
}

void _restoreTerminalNow(void) {
    if (_terminal.active) tcsetattr(INPUT, TCSANOW, &_terminal.saved);
}

// Puts the terminal back before the signal takes its usual effect
void _handleSignal(int sig) {
    int saved = errno;
    _restoreTerminalNow();
    struct sigaction standard = {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(sig, &standard, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig); // ends the process, or suspends it until SIGCONT for SIGTSTP
    // Continued after a stop: handle the next stop again and go quiet again
    struct sigaction again = {};
    again.sa_handler = _handleSignal;
    sigemptyset(&again.sa_mask);
    again.sa_flags = SA_RESTART;
    sigaction(sig, &again, nullptr);
    if (_terminal.active) tcsetattr(INPUT, TCSANOW, &_terminal.quiet);
    errno = saved;
}

/* Switches echo and line editing off for the life of the object when the input is a
 * terminal; other input is read as it is */
class QuietTerminal {
  public:
    QuietTerminal() {
        if (tcgetattr(INPUT, &_terminal.saved) != 0) return; // not a terminal
        static std::atomic<bool> registered{false};
        if (!registered.exchange(true)) atexit(_restoreTerminal);
        _terminal.quiet = _terminal.saved;
        _terminal.quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHOE | ECHOK | ECHONL | ICANON);
        _terminal.quiet.c_cc[VMIN] = 1;
        _terminal.quiet.c_cc[VTIME] = 0;
        struct sigaction action = {};
        action.sa_handler = _handleSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (size_t i = 0; i < sizeof _signals / sizeof _signals[0]; i++) {
            sigaction(_signals[i], nullptr, &_previous[i]);
            // A signal ignored by whoever started us (nohup) stays ignored
            if (_previous[i].sa_handler != SIG_IGN) sigaction(_signals[i], &action, nullptr);
        }
        _terminal.active = true;
        if (tcsetattr(INPUT, TCSANOW, &_terminal.quiet) != 0) end();
    }
    ~QuietTerminal() { end(); }
    QuietTerminal(const QuietTerminal &) = delete;
    QuietTerminal &operator=(const QuietTerminal &) = delete;

    void end() {
        if (!_terminal.active) return;
        _restoreTerminal();
        _terminal.active = false;
        for (size_t i = 0; i < sizeof _signals / sizeof _signals[0]; i++)
            sigaction(_signals[i], &_previous[i], nullptr);
    }
};

} // namespace

/* ------------------------------------------------------------------ Private */

typedef enum { Entry_typed = 0, Entry_empty, Entry_endOfInput } Entry_T;

// The next byte of input, or -1 at the end of input or on a read error
static int _readCharacter(void) {
    unsigned char c;
    for (;;) {
        ssize_t n = read(INPUT, &c, 1);
        if (n == 1) return c;
        if (n < 0 && errno == EINTR) continue;
        return -1;
    }
}

/* Reads one password into password (PASSWORD_SIZE bytes, cleared by the caller). A line
 * feed ends it, and so does its PASSWORD_MAX-th character; what is typed beyond stays for
 * the next read. Backspace and delete take back the last character. */
static Entry_T _readPassword(char *password) {
    int length = 0;
    for (;;) {
        int c = _readCharacter();
        if (c < 0) return Entry_endOfInput;
        if (c == '\n') break;
        if (c == 8 || c == 127) {
            if (length > 0) {
                password[--length] = 0;
                Error_info("\b \b");
            }
            continue;
        }
        if (c == 0) continue; // a null byte would silently cut the password short
        password[length++] = (char)c;
        Error_info("*");
        if (length == PASSWORD_MAX) break;
    }
    password[length] = 0;
    Error_info("\n");
    if (length == 0) {
        Error_warn("Error: An empty password is not allowed\n");
        return Entry_empty;
    }
    return Entry_typed;
}

/* Asks for the password and its confirmation until both agree; false at the end of
 * input */
static bool _readConfirmedPassword(char *password, char *confirmation) {
    QuietTerminal quiet;
    for (;;) {
        sodium_memzero(password, PASSWORD_SIZE);
        sodium_memzero(confirmation, PASSWORD_SIZE);
        Error_info("Please enter the new password (maximum %d characters): ", PASSWORD_MAX);
        Entry_T entry = _readPassword(password);
        if (entry == Entry_endOfInput) break;
        if (entry == Entry_empty) continue;
        Error_info("Enter the password again for confirmation: ");
        entry = _readPassword(confirmation);
        if (entry == Entry_endOfInput) break;
        if (entry == Entry_empty) continue;
        if (Crypto_compare(password, confirmation, PASSWORD_MAX) == 0) return true;
        Error_warn("Error: Passwords do not match\n");
    }
    Error_info("\n");
    return false;
}

/* Stores form as the password of user; false when it was not stored (reported) */
static bool _updatePassword(const char *user, const char *form) {
    Connection_T c = Connection_Pool ? ConnectionPool_getConnection(Connection_Pool) : nullptr;
    if (!c) {
        Error_warn("Cannot update password -- database connection not available");
        exit(1);
    }
    bool updated = false;
    // clang-format off
    TRY
        if (!UserStore_setPassword(c, user, form))
            THROW(AssertException, "the given user does not exist");
        updated = true;
        Error_info("Password successfully updated!\n");
    ELSE
        Error_warn("Error: Cannot update password -- %s\n", Exception_frame.message);
    FINALLY
        Connection_close(c);
    END_TRY;
    // clang-format on
    return updated;
}

/* ------------------------------------------------------------------- Public */

void Password_update(Container_T C, const char *user) {
    ASSERT(C);
    ASSERT(user);
    pid_t pid = Container_isRunning(C);
    if (pid) {
        Error_info("Brolix is running with pid (%d)\nPlease stop Brolix first before updating "
                   "user password\n",
                   (int)pid);
        exit(1);
    }
    char password[PASSWORD_SIZE];
    char form[PASSWORD_SIZE];
    if (!_readConfirmedPassword(password, form)) {
        sodium_memzero(password, sizeof password);
        sodium_memzero(form, sizeof form);
        exit(1);
    }
    sodium_memzero(form, sizeof form);
    bool hashed = Crypto_shaPassword(password, form) != nullptr;
    sodium_memzero(password, sizeof password);
    // A form the realm could not verify is never stored
    if (!hashed) {
        Error_warn("Error: Cannot update password -- the password could not be hashed\n");
        exit(1);
    }
    bool updated = _updatePassword(user, form);
    // A password that was not stored is a failure for the caller, also when reported
    exit(updated ? 0 : 1);
}
