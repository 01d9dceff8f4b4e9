"""A throwaway PostgreSQL server for end-to-end tests: made with initdb in a temporary
directory and started with pg_ctl on a free loopback port and a private socket directory;
stopped and removed by stop() (also at exit). As root the server runs as the user postgres
(or nobody) through setpriv or runuser, since initdb refuses root.

    pg = PostgresServer()
    if not pg.url: skip(pg.reason)
    pg.psql("CREATE TABLE ...") ; pg.psql_file(path)
    pg.stop()
"""
import atexit
import glob
import os
import pwd
import shutil
import socket
import subprocess
import tempfile

PASSWORD = "p@ss:w/rd"


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PostgresServer:
    def __init__(self):
        self.url = ""  # postgresql://brolix:...@127.0.0.1:<port>/postgres when running
        self.reason = ""  # why there is no server
        self.failed = False  # the server could be made but did not start
        self.dir = None
        self.pg_ctl = None
        bins = sorted(glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"),
                      key=lambda p: float(p.split("/")[4]))
        if not bins:
            self.reason = "no PostgreSQL server binaries under /usr/lib/postgresql"
            return
        bin_dir = os.path.dirname(bins[-1])
        self.psql_bin = shutil.which("psql") or os.path.join(bin_dir, "psql")
        self.as_user, user = [], None
        if os.geteuid() == 0:
            for name in ("postgres", "nobody"):
                try:
                    user = pwd.getpwnam(name)
                    break
                except KeyError:
                    pass
            if not user:
                self.reason = "running as root and no user postgres or nobody"
                return
            if os.access("/usr/bin/setpriv", os.X_OK):
                self.as_user = ["/usr/bin/setpriv", "--reuid=%d" % user.pw_uid,
                                "--regid=%d" % user.pw_gid, "--clear-groups", "--"]
            elif os.access("/usr/sbin/runuser", os.X_OK):
                self.as_user = ["/usr/sbin/runuser", "-u", user.pw_name, "--"]
            else:
                self.reason = "running as root and neither setpriv nor runuser"
                return
        self.dir = tempfile.mkdtemp(prefix="brolix-pg-")
        atexit.register(self.stop)
        if user:
            os.chown(self.dir, user.pw_uid, user.pw_gid)
        password_file = os.path.join(self.dir, "password")
        with open(password_file, "w") as f:
            f.write(PASSWORD)
        if user:
            os.chown(password_file, user.pw_uid, user.pw_gid)
        data = os.path.join(self.dir, "data")
        log = open(os.path.join(self.dir, "setup.log"), "w")
        try:
            subprocess.run(self.as_user + [os.path.join(bin_dir, "initdb"), "-D", data, "-U",
                                           "brolix", "-A", "scram-sha-256",
                                           "--pwfile=" + password_file, "-E", "UTF8",
                                           "--locale=C", "-N"],
                           cwd="/", stdout=log, stderr=log, stdin=subprocess.DEVNULL, check=True)
            self.pg_ctl = self.as_user + [os.path.join(bin_dir, "pg_ctl"), "-D", data]
            for _ in range(3):  # another program may take the free port first
                port = _free_port()
                options = ("-c listen_addresses=127.0.0.1 -c port=%d -c unix_socket_directories=%s"
                           " -c fsync=off -c full_page_writes=off -c shared_buffers=16MB"
                           " -c max_connections=40" % (port, self.dir))
                started = subprocess.run(self.pg_ctl + ["-l", os.path.join(self.dir, "server.log"),
                                                        "-w", "-t", "60", "-o", options, "start"],
                                         cwd="/", stdout=log, stderr=log,
                                         stdin=subprocess.DEVNULL)
                if started.returncode == 0:
                    self.url = "postgresql://brolix:p%%40ss%%3Aw%%2Frd@127.0.0.1:%d/postgres" % port
                    break
        except subprocess.CalledProcessError:
            pass
        finally:
            log.close()
        if not self.url:
            with open(os.path.join(self.dir, "setup.log")) as f:
                self.reason = "the throwaway PostgreSQL server did not start: " + f.read()[-800:]
            self.failed = True

    def psql(self, sql):
        subprocess.run([self.psql_bin, "-v", "ON_ERROR_STOP=1", "-q", self.url, "-c", sql],
                       check=True, stdout=subprocess.DEVNULL)

    def psql_file(self, path):
        subprocess.run([self.psql_bin, "-v", "ON_ERROR_STOP=1", "-q", self.url, "-f", path],
                       check=True, stdout=subprocess.DEVNULL)

    def stop(self):
        if self.pg_ctl and self.url:
            subprocess.run(self.pg_ctl + ["-m", "immediate", "-w", "stop"], cwd="/",
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.url = ""
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None
