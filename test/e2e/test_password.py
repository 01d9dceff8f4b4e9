"""Sets a password end to end as a user would: brolixadmin on a copy of the ready home,
its user database made from the shipped schema, typed at on a pseudo-terminal; and the
refusal while brolix runs on that home."""
import os
import pty
import select
import shutil
import sqlite3
import subprocess
import tempfile
import time
import unittest

from brolixserver import free_port, run_tests

BIN = None
HOME = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                     "home"))
FIRST = "Please enter the new password (maximum 128 characters): "
SECOND = "Enter the password again for confirmation: "


class Terminal:
    """A program whose standard input, output and error are a new pseudo-terminal"""

    def __init__(self, argv, path="/bin:/usr/bin"):
        self.master, slave = pty.openpty()
        self.process = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave,
                                        env={"PATH": path}, start_new_session=True)
        os.close(slave)
        self.transcript = ""

    def read_until(self, text, seconds=30):
        deadline = time.monotonic() + seconds
        while text not in self.transcript and time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                try:
                    data = os.read(self.master, 4096)
                except OSError:  # the program ended and closed the terminal
                    break
                if not data:
                    break
                self.transcript += data.decode(errors="replace")
        return text in self.transcript

    def type(self, keys):
        os.write(self.master, keys.encode())

    def finish(self):
        status = self.process.wait(timeout=60)
        self.read_until("\0", seconds=0.2)  # whatever is left
        os.close(self.master)
        return status


class PasswordTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brolix-password-")
        self.home = os.path.join(self.tmp, "home")
        shutil.copytree(HOME, self.home)
        # Its own port, so that servers of tests run side by side do not collide
        xml = os.path.join(self.home, "conf", "server.xml")
        with open(xml) as f:
            text = f.read()
        with open(xml, "w") as f:
            f.write(text.replace('port="8080"', f'port="{free_port()}"', 1))
        self.db = os.path.join(self.home, "db", "users.db")
        with sqlite3.connect(self.db) as c:
            with open(os.path.join(self.home, "conf", "schema.sql")) as f:
                c.executescript(f.read())
            c.execute("INSERT INTO users (uname) VALUES ('admin')")
        self.server = None

    def tearDown(self):
        if self.server and self.server.poll() is None:
            self.server.kill()
            self.server.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def stored(self, user):
        with sqlite3.connect(self.db) as c:
            return c.execute("SELECT password FROM users WHERE uname = ?", (user,)).fetchone()

    def admin(self, *args):
        return Terminal([os.path.join(BIN, "brolixadmin"), "-r", self.home, *args])

    def test_password_is_stored_in_its_salted_form(self):
        t = self.admin("password", "admin")
        self.assertTrue(t.read_until(FIRST), t.transcript)
        t.type("s3cret\n")
        self.assertTrue(t.read_until(SECOND), t.transcript)
        t.type("s3cret\n")
        self.assertEqual(t.finish(), 0, t.transcript)
        self.assertEqual(t.transcript, FIRST + "******\r\n" + SECOND + "******\r\n"
                         "Password successfully updated!\r\n")
        (form,) = self.stored("admin")
        self.assertEqual(len(form), 98)
        self.assertTrue(form.startswith("#"))

    def test_bare_name_through_path_finds_its_home(self):
        # Installed the usual way: the program in <home>/bin, a link to it in a directory
        # of PATH, run by its bare name from elsewhere, without -r
        os.mkdir(os.path.join(self.home, "bin"))
        program = os.path.join(self.home, "bin", "brolixadmin")
        shutil.copy2(os.path.join(BIN, "brolixadmin"), program)
        links = os.path.join(self.tmp, "path")
        os.mkdir(links)
        os.symlink(program, os.path.join(links, "brolixadmin"))
        t = Terminal(["brolixadmin", "password", "admin"], path=links + ":/bin:/usr/bin")
        self.assertTrue(t.read_until(FIRST), t.transcript)
        t.type("s3cret\ns3cret\n")
        self.assertEqual(t.finish(), 0, t.transcript)
        self.assertIn("Password successfully updated!", t.transcript)
        self.assertTrue(self.stored("admin")[0].startswith("#"))

    def test_unknown_user_fails_and_stores_nothing(self):
        t = self.admin("password", "nobody")
        self.assertTrue(t.read_until(FIRST), t.transcript)
        t.type("x\nx\n")
        self.assertEqual(t.finish(), 1, t.transcript)
        self.assertIn("Error: Cannot update password", t.transcript)
        self.assertEqual(self.stored("admin"), ("",))

    def test_refused_while_the_server_runs(self):
        self.server = subprocess.Popen([os.path.join(BIN, "brolix"), "-r", self.home, "-i"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       stdin=subprocess.DEVNULL, env={"PATH": "/bin:/usr/bin"})
        pid_file = os.path.join(self.home, "logs", "brolix.pid")
        for _ in range(500):
            if os.path.exists(pid_file):
                break
            time.sleep(0.02)
        t = self.admin("password", "admin")
        self.assertEqual(t.finish(), 1, t.transcript)
        self.assertEqual(t.transcript, f"Brolix is running with pid ({self.server.pid})\r\n"
                         "Please stop Brolix first before updating user password\r\n")
        self.server.terminate()
        self.assertEqual(self.server.wait(timeout=30), 0)
        self.assertEqual(self.stored("admin"), ("",))


if __name__ == "__main__":
    run_tests()
