"""The Debian package on this machine: built by scripts/package.sh from the built programs,
installed with dpkg -i, the admin password set by root and by the brolix user, the unit's
command line run as the brolix user in the foreground, / fetched, the server stopped, the
package removed (data kept) and purged (nothing left but the system user).

Runs only as root with dpkg, and only when no brolix package or its directories are on the
machine already; it never starts anything through systemd. Skipped (77) otherwise."""
import configparser
import fcntl
import http.client
import os
import pwd
import shlex
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from brolixserver import free_port, run_tests  # noqa: E402
from test_password import FIRST, SECOND, Terminal  # noqa: E402

BIN = None
ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PLACES = ["/etc/brolix", "/var/lib/brolix", "/var/log/brolix", "/run/brolix", "/usr/lib/brolix",
          "/usr/share/brolix", "/usr/bin/brolix", "/usr/bin/brolixadmin",
          "/lib/systemd/system/brolix.service", "/usr/lib/tmpfiles.d/brolix.conf",
          "/usr/share/doc/brolix"]
PATH = "/usr/local/bin:/usr/bin:/bin"


def run(*argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=300, **kw)


def dpkg(*args):
    """dpkg, waiting while another package manager holds its lock"""
    for _ in range(600):
        p = run("dpkg", *args)
        if p.returncode == 0 or "lock" not in p.stderr:
            return p
        time.sleep(0.5)
    return p


def installed():
    p = run("dpkg-query", "-W", "-f=${Status}", "brolix")
    return p.returncode == 0 and "not-installed" not in p.stdout and p.stdout.strip() != ""


def as_user(name):
    user = pwd.getpwnam(name)

    def switch():
        os.initgroups(name, user.pw_gid)
        os.setgid(user.pw_gid)
        os.setuid(user.pw_uid)
    return switch


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = None
        if os.geteuid() == 0:
            # One package test at a time on this machine (other work trees run theirs)
            cls.lock = open("/run/lock/brolix-package-test", "w")
            fcntl.flock(cls.lock, fcntl.LOCK_EX)
        if os.geteuid() != 0:
            reason = "not root"
        elif not all(shutil.which(t, path="/usr/sbin:/sbin:/usr/bin:/bin")
                     for t in ("dpkg", "dpkg-deb", "dpkg-shlibdeps", "sqlite3", "runuser")):
            reason = "dpkg, dpkg-deb, dpkg-shlibdeps, sqlite3 or runuser missing"
        elif installed() or any(os.path.lexists(p) for p in PLACES):
            reason = "a brolix package or its files are already on this machine"
        if reason:
            print(f"skipped: the package test needs root and a machine without brolix: {reason}",
                  file=sys.stderr)
            sys.exit(77)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brolix-package-")
        self.server = None
        self.addCleanup(self.clean)

    def clean(self):
        if self.server and self.server.poll() is None:
            self.server.kill()
            self.server.wait()
        if installed() or run("dpkg-query", "-W", "brolix").returncode == 0:
            dpkg("--purge", "brolix")
        shutil.rmtree(self.tmp, ignore_errors=True)

    def set_password(self, user, password):
        argv = ["brolixadmin", "password", "admin"]
        if user != "root":
            argv = [shutil.which("runuser", path="/usr/sbin:/sbin:/usr/bin:/bin"), "-u", user,
                    "--", *argv]
        t = Terminal(argv, path=PATH)
        self.assertTrue(t.read_until(FIRST), t.transcript)
        t.type(f"{password}\n")
        self.assertTrue(t.read_until(SECOND), t.transcript)
        t.type(f"{password}\n")
        self.assertEqual(t.finish(), 0, t.transcript)
        self.assertIn("Password successfully updated!", t.transcript)

    def test_install_run_remove_purge(self):
        p = run(os.path.join(ROOT, "scripts", "package.sh"), "--bin", BIN, "--out", self.tmp)
        self.assertEqual(p.returncode, 0, p.stderr)
        deb = p.stdout.strip().splitlines()[-1]
        fields = run("dpkg-deb", "-f", deb, "Depends").stdout
        for library in ("libssl3", "libsqlite3-0", "libev4", "libsodium23", "libpq5", "zlib1g"):
            self.assertIn(library, fields)

        p = dpkg("-i", deb)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        brolix = pwd.getpwnam("brolix")
        self.assertEqual(os.path.realpath("/usr/bin/brolix"), "/usr/lib/brolix/bin/brolix")
        for link, target in (("conf", "/etc/brolix"), ("webapps", "/var/lib/brolix/webapps"),
                             ("db", "/var/lib/brolix/db"), ("logs", "/run/brolix")):
            self.assertEqual(os.readlink(f"/usr/lib/brolix/{link}"), target)
        self.assertEqual(os.stat("/usr/lib/brolix/bin/brolix").st_uid, brolix.pw_uid)
        self.assertEqual(os.stat("/var/lib/brolix/db/users.db").st_uid, brolix.pw_uid)
        self.assertTrue(os.path.isfile("/var/lib/brolix/webapps/ROOT/index.html"))
        conffiles = run("dpkg-query", "-W", "-f=${Conffiles}", "brolix").stdout
        for name in ("server.xml", "web.xml"):
            self.assertIn(f"/etc/brolix/{name}", conffiles)
        with sqlite3.connect("/var/lib/brolix/db/users.db") as c:
            self.assertEqual(c.execute(
                "SELECT u.password, r.role FROM users u JOIN userroles ur ON ur.userid = u.id "
                "JOIN roles r ON r.id = ur.roleid WHERE u.uname = 'admin'").fetchall(),
                [("", "admin")])

        # Bare names through PATH, no options: root, then the service's user
        self.set_password("root", "first-secret")
        self.set_password("brolix", "second-secret")
        self.assertEqual(run("brolixadmin", "-v", env={"PATH": PATH}).returncode, 0)

        # The unit's command line, as the brolix user, on a free port
        unit = configparser.ConfigParser(strict=False, interpolation=None)
        unit.read("/lib/systemd/system/brolix.service")
        self.assertEqual(unit["Service"]["User"], "brolix")
        self.assertIn("CAP_NET_BIND_SERVICE", unit["Service"]["AmbientCapabilities"])
        self.assertTrue(unit["Service"]["LimitNOFILE"])
        port = free_port()
        with open("/etc/brolix/server.xml") as f:
            xml = f.read()
        with open("/etc/brolix/server.xml", "w") as f:
            f.write(xml.replace('port="8080"', f'port="{port}"', 1))
        env = {"PATH": PATH, **{k: v for k, v in os.environ.items()
                                if k.startswith(("ASAN_", "UBSAN_"))}}
        log = open(os.path.join(self.tmp, "server.out"), "w+")
        self.addCleanup(log.close)
        self.server = subprocess.Popen(shlex.split(unit["Service"]["ExecStart"]), cwd="/",
                                       stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                                       env=env, preexec_fn=as_user("brolix"))
        answer = None
        for _ in range(300):
            if self.server.poll() is not None:
                break
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                c.request("GET", "/")
                r = c.getresponse()
                answer = (r.status, r.read())
                c.close()
                break
            except OSError:
                time.sleep(0.1)
        log.seek(0)
        self.assertIsNotNone(answer, log.read())
        self.assertEqual(answer[0], 200)
        with open("/run/brolix/brolix.pid") as f:
            self.assertEqual(int(f.read()), self.server.pid)
        self.server.send_signal(signal.SIGTERM)
        self.assertEqual(self.server.wait(timeout=60), 0)
        self.assertFalse(os.path.exists("/run/brolix/brolix.pid"))
        self.assertTrue(os.listdir("/var/log/brolix"), "no log written")

        # Remove keeps configuration, applications, the user database and the logs
        p = dpkg("-r", "brolix")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertFalse(os.path.lexists("/usr/bin/brolix"))
        for kept in ("/etc/brolix/server.xml", "/var/lib/brolix/db/users.db",
                     "/var/lib/brolix/webapps/ROOT/index.html", "/var/log/brolix"):
            self.assertTrue(os.path.exists(kept), kept)

        # Purge takes everything but the system user
        p = dpkg("--purge", "brolix")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        left = [place for place in PLACES if os.path.lexists(place)]
        self.assertEqual(left, [])
        self.assertEqual(run("dpkg-statoverride", "--list", "/usr/lib/brolix/bin/*").stdout, "")
        self.assertEqual(pwd.getpwnam("brolix").pw_uid, brolix.pw_uid)


if __name__ == "__main__":
    run_tests()
