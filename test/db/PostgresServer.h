#ifndef POSTGRESSERVER_INCLUDED
#define POSTGRESSERVER_INCLUDED

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

/*
 * A throwaway PostgreSQL server for one run of the test program: made with initdb in a
 * temporary directory and started with pg_ctl on a free loopback port and a private
 * socket directory, on first use. It is stopped and its directory removed when the
 * program's tests end, and also when the program dies: a small watchdog shell waits for
 * the end of a pipe only this process holds, then stops the server.
 *
 * initdb refuses to run as root; then the server runs as the user "postgres" or
 * "nobody", through setpriv or runuser. Without server binaries or a way to drop root
 * the server is unavailable and url() is empty; skipReason() says why. A server that
 * could be made but did not start is a failure (failed()).
 */
class PostgresServer {
  public:
    static PostgresServer &instance() {
        PostgresServer &server = _get();
        if (!server.tried) server.start();
        return server;
    }

    /* Stops the server if one was started */
    static void stopIfStarted() { _get().stop(); }

    /* postgresql://brolix:<password>@127.0.0.1:<port>/postgres, or empty */
    const std::string &url() const { return url_; }
    /* The directory of the server's Unix socket */
    const std::string &socketDirectory() const { return dir; }
    /* Why url() is empty */
    const std::string &skipReason() const { return reason; }
    /* True when the server could be made but did not start: a failure, not a skip */
    bool failed() const { return failed_; }

    /* Stops the server and removes its directory (through the watchdog) */
    void stop() {
        if (watchdogInput >= 0) {
            close(watchdogInput);
            watchdogInput = -1;
            int status;
            waitpid(watchdog, &status, 0);
        }
        url_.clear();
    }

  private:
    static PostgresServer &_get() {
        static PostgresServer server;
        return server;
    }
    PostgresServer() = default;
    ~PostgresServer() { stop(); }

    static std::string _quote(const std::string &s) {
        std::string q = "'";
        for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    }

    bool _run(const std::string &command) {
        std::string line =
            "cd / && " + command + " </dev/null >>" + _quote(dir + "/setup.log") + " 2>&1";
        int status = system(line.c_str());
        return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    /* The end of a log file, for a report */
    static std::string _tail(const std::string &path) {
        std::string text;
        if (FILE *f = fopen(path.c_str(), "r")) {
            char buffer[4096];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
            fclose(f);
        }
        return text.size() > 800 ? text.substr(text.size() - 800) : text;
    }

    static int _freePort() {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        int port = 0;
        if (s >= 0 && bind(s, (struct sockaddr *)&a, length) == 0 &&
            getsockname(s, (struct sockaddr *)&a, &length) == 0)
            port = ntohs(a.sin_port);
        if (s >= 0) close(s);
        return port;
    }

    /* The watchdog: a shell reading the pipe; at its end it stops the server and removes
     * the directory */
    bool _startWatchdog(const std::string &stop) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        std::string script = "read _; cd /; " + stop + " >/dev/null 2>&1; rm -rf " + _quote(dir);
        watchdog = fork();
        if (watchdog == 0) {
            dup2(fds[0], 0);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            close_range(3, ~0U, 0);
            execl("/bin/sh", "sh", "-c", script.c_str(), (char *)nullptr);
            _exit(127);
        }
        close(fds[0]);
        if (watchdog < 0) {
            close(fds[1]);
            return false;
        }
        watchdogInput = fds[1];
        return true;
    }

    void start() {
        tried = true;
        glob_t g = {};
        if (glob("/usr/lib/postgresql/*/bin/pg_ctl", 0, nullptr, &g) != 0 || g.gl_pathc == 0) {
            globfree(&g);
            reason = "no PostgreSQL server binaries under /usr/lib/postgresql";
            return;
        }
        // The newest version: the directory names are version numbers
        std::string bin;
        double newest = -1;
        for (size_t i = 0; i < g.gl_pathc; i++) {
            double version = atof(g.gl_pathv[i] + strlen("/usr/lib/postgresql/"));
            if (version > newest) {
                newest = version;
                bin = g.gl_pathv[i];
            }
        }
        globfree(&g);
        bin.resize(bin.size() - strlen("pg_ctl"));
        // initdb refuses root: run the server as an unprivileged user
        std::string as;
        const struct passwd *pw = nullptr;
        if (geteuid() == 0) {
            pw = getpwnam("postgres");
            if (!pw) pw = getpwnam("nobody");
            if (!pw) {
                reason = "running as root and no user postgres or nobody to run the server as";
                return;
            }
            if (access("/usr/bin/setpriv", X_OK) == 0)
                as = "/usr/bin/setpriv --reuid=" + std::to_string(pw->pw_uid) +
                     " --regid=" + std::to_string(pw->pw_gid) + " --clear-groups -- ";
            else if (access("/usr/sbin/runuser", X_OK) == 0)
                as = "/usr/sbin/runuser -u " + std::string(pw->pw_name) + " -- ";
            else {
                reason = "running as root and neither setpriv nor runuser to drop privileges";
                return;
            }
        }
        char tmp[] = "/tmp/brolix-pg-XXXXXX";
        if (!mkdtemp(tmp)) {
            reason = "cannot create a temporary directory";
            return;
        }
        dir = tmp;
        if (pw && chown(tmp, pw->pw_uid, pw->pw_gid) != 0) {
            reason = "cannot give the server directory to " + std::string(pw->pw_name);
            rmdir(tmp);
            return;
        }
        std::string data = dir + "/data";
        std::string pgctl = as + _quote(bin + "pg_ctl") + " -D " + _quote(data);
        if (!_startWatchdog(pgctl + " -m immediate -w stop")) {
            reason = "cannot start the server's watchdog";
            rmdir(tmp);
            return;
        }
        std::string password = "p@ss:w/rd";
        FILE *f = fopen((dir + "/password").c_str(), "w");
        if (f) {
            fputs(password.c_str(), f);
            fclose(f);
            if (pw) chown((dir + "/password").c_str(), pw->pw_uid, pw->pw_gid);
        }
        bool ready = f && _run(as + _quote(bin + "initdb") + " -D " + _quote(data) +
                               " -U brolix -A scram-sha-256 --pwfile=" + _quote(dir + "/password") +
                               " -E UTF8 --locale=C -N");
        // Another program may take the free port before the server binds it: try again
        for (int attempt = 0; ready && attempt < 3 && url_.empty(); attempt++) {
            int port = _freePort();
            std::string options = "-c listen_addresses=127.0.0.1 -c port=" + std::to_string(port) +
                                  " -c unix_socket_directories=" + dir +
                                  " -c fsync=off -c full_page_writes=off -c shared_buffers=16MB"
                                  " -c max_connections=40";
            if (port && _run(pgctl + " -l " + _quote(dir + "/server.log") + " -w -t 60 -o " +
                             _quote(options) + " start"))
                // The password travels percent-encoded in the URL
                url_ = "postgresql://brolix:p%40ss%3Aw%2Frd@127.0.0.1:" + std::to_string(port) +
                       "/postgres";
        }
        if (url_.empty()) {
            reason = "the throwaway PostgreSQL server did not start: " + _tail(dir + "/setup.log") +
                     _tail(dir + "/server.log");
            failed_ = true;
        }
    }

    bool tried = false;
    bool failed_ = false;
    std::string dir;
    std::string url_;
    std::string reason;
    pid_t watchdog = -1;
    int watchdogInput = -1;
};

/* Stops the server, if one was started, when the program's tests end */
class PostgresServerEnvironment : public ::testing::Environment {
  public:
    void TearDown() override { PostgresServer::stopIfStarted(); }
};

inline const bool PostgresServer_registered =
    (::testing::AddGlobalTestEnvironment(new PostgresServerEnvironment), true);

#endif
