"""Runs the built brolix server program as a user would: help, refused arguments, and a
server started in the foreground and as a daemon, asked for its status and stopped."""
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from brolixserver import free_port, run_tests

BIN = None

SERVER_XML = """<Server>
  <Service>
    <Connector port="{port}"/>
    <Engine defaultHost="localhost">
      <Host name="localhost" appBase="webapps">
        <Context path="" docBase="ROOT"/>
      </Host>
    </Engine>
  </Service>
</Server>
"""


class BrolixTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brolix-")
        os.chmod(self.tmp, 0o755)
        # The program lives in <home>/bin, so its default home is <home>
        self.home = os.path.join(self.tmp, "home")
        for d in ("bin", "logs", "conf", "webapps/ROOT"):
            os.makedirs(os.path.join(self.home, d))
        self.port = free_port()
        with open(os.path.join(self.home, "conf", "server.xml"), "w") as f:
            f.write(SERVER_XML.format(port=self.port))
        self.program = os.path.join(self.home, "bin", "brolix")
        shutil.copy2(os.path.join(BIN, "brolix"), self.program)
        self.pid_file = os.path.join(self.home, "logs", "brolix.pid")
        self.server = None

    def tearDown(self):
        if self.server and self.server.poll() is None:
            self.server.kill()
            self.server.wait()
        if os.path.exists(self.pid_file):
            try:
                os.kill(self.read_pid(), 9)
            except (ValueError, OSError):
                pass
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_brolix(self, *args):
        p = subprocess.run([self.program, *args], capture_output=True, text=True,
                           env={"PATH": "/bin:/usr/bin"}, timeout=60, stdin=subprocess.DEVNULL)
        return p.returncode, p.stdout, p.stderr

    def read_pid(self):
        with open(self.pid_file) as f:
            return int(f.read())

    def answers(self):
        """Whether a request on the server's port is answered."""
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=2) as c:
                c.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                return c.recv(9) == b"HTTP/1.1 "
        except OSError:
            return False

    def wait_for(self, condition, what):
        for _ in range(500):
            if condition():
                return
            time.sleep(0.02)
        self.fail(f"timed out waiting for {what}")

    def test_help_and_refused_arguments(self):
        status, out, err = self.run_brolix("-h")
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith("Usage: brolix [options] {arguments}\n"))
        for word in ("start", "stop", "status", "-i", "-d level"):
            self.assertIn(word, out)
        # The help and the README give the same debug levels
        self.assertIn("-d level  Debug level 0 to 3: 0 (the default) reports errors only", out)
        readme = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
            os.path.abspath(__file__)))), "README.md")
        with open(readme) as f:
            self.assertIn("sets the debug level, 0 to 3: 0 (the default) reports errors only",
                          f.read())
        version = "Brolix 4.2.2 Copyright (C) 2026 The Brolix developers. All rights reserved.\n"
        self.assertEqual(self.run_brolix("--version"), (0, version, ""))
        cases = [
            (["restart"], "brolix: unknown argument 'restart' (-h will show valid arguments)\n"),
            (["start", "now"], "brolix: one argument at most -- 'now' is one too many\n"),
            (["-x"], "brolix: invalid option -- x (-h will show valid options)\n"),
            (["-d"], "brolix: option d -- requires an argument\n"),
            (["-d", "9"], "AssertException: The debug level '9' is not a number from 0 to 3\n"),
            (["-r", "/nonexistent"],
             "AssertException: The new Brolix home '/nonexistent' is not a directory\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertEqual(self.run_brolix(*args), (1, "", message))

    def test_bare_name_through_path(self):
        # Found through PATH by its bare name, from another directory, without -r: the
        # home is the one around the program's real location
        env = {"PATH": os.path.join(self.home, "bin") + ":/bin:/usr/bin"}
        for args, status, first in ((["-h"], 0, "Usage: brolix [options] {arguments}\n"),
                                    (["status"], 1, "brolix is not running\n")):
            with self.subTest(args=args):
                p = subprocess.run(["brolix", *args], capture_output=True, text=True, env=env,
                                   cwd=self.tmp, timeout=60, stdin=subprocess.DEVNULL)
                self.assertEqual((p.returncode, p.stderr), (status, ""))
                self.assertTrue(p.stdout.startswith(first), p.stdout)

    def test_status_and_stop_when_not_running(self):
        self.assertEqual(self.run_brolix("status"), (1, "brolix is not running\n", ""))
        self.assertEqual(self.run_brolix("STOP"), (1, "", "brolix is not running\n"))

    def test_foreground_server_runs_until_stopped(self):
        log = open(os.path.join(self.tmp, "server.out"), "w+")
        self.addCleanup(log.close)
        self.server = subprocess.Popen([self.program, "-i"], stdout=log, stderr=log,
                                       stdin=subprocess.DEVNULL, env={"PATH": "/bin:/usr/bin"})
        self.wait_for(lambda: os.path.exists(self.pid_file), "the pid file")
        pid = self.read_pid()
        self.assertEqual(pid, self.server.pid)
        self.assertEqual(self.run_brolix("status"), (0, f"brolix is running with pid {pid}\n", ""))
        self.assertEqual(self.run_brolix("start"),
                         (1, "", f"brolix is already running with pid {pid}\n"))
        status, out, err = self.run_brolix("stop")
        self.assertEqual((status, out), (0, ""), msg=err)
        # stop returns once the server has ended and removed its pid file
        self.assertEqual(self.server.wait(timeout=30), 0)
        self.assertFalse(os.path.exists(self.pid_file))
        log.seek(0)
        self.assertIn("brolix 4.2.2 started\n", log.read())

    def test_server_that_cannot_listen_leaves_no_pid_file(self):
        # Its port is taken: it fails at once and names no process in its pid file, so that
        # status, stop and a later start are not misled by a process that never served
        with socket.socket() as taken:
            taken.bind(("0.0.0.0", self.port))
            taken.listen()
            status, out, err = self.run_brolix("-i")
        self.assertEqual((status, out), (1, ""))
        self.assertIn(f"port {self.port} -- Address already in use", err)
        logs = os.path.dirname(self.pid_file)
        self.assertEqual([f for f in os.listdir(logs) if f.startswith("brolix.pid")], [])
        self.assertEqual(self.run_brolix("status"), (1, "brolix is not running\n", ""))

    def test_daemon_detaches_and_stops(self):
        status, out, err = self.run_brolix("start")
        self.assertEqual(status, 0, msg=out + err)
        self.wait_for(lambda: os.path.exists(self.pid_file), "the daemon's pid file")
        pid = self.read_pid()
        # The daemon answers on its port (its workers started after it detached)
        self.wait_for(self.answers, "the daemon's answer on its port")
        self.assertEqual(self.run_brolix("status"), (0, f"brolix is running with pid {pid}\n", ""))
        self.assertEqual(self.run_brolix("stop")[0], 0)
        self.assertFalse(os.path.exists(self.pid_file))
        self.assertEqual(self.run_brolix("status")[0], 1)


if __name__ == "__main__":
    run_tests()
