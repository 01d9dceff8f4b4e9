"""Runs the built brolixadmin as a user would and checks its output and exit status."""
import os
import pwd
import shutil
import subprocess
import tempfile
import unittest

from brolixserver import run_tests

BIN = None

HELP = (
    "Usage: brolixadmin [options] {arguments}\n"
    "Options are as follows:\n"
    "  -c file   Specify an alternate server.xml control file\n"
    "  -r dir    Specify an alternate brolix home directory\n"
    "  -p dir    Specify a directory for the brolix.pid lock file\n"
    "  -v        Print version number\n"
    "  -h        Print this text\n"
    "Arguments are as follows:\n"
    "  password <user> Set password for user (Brolix must be stopped)\n"
)


def make_home(root, logs=True, conf=True, server_xml="<Server/>\n"):
    os.makedirs(root, exist_ok=True)
    if logs:
        os.mkdir(os.path.join(root, "logs"))
    if conf:
        os.mkdir(os.path.join(root, "conf"))
        if server_xml is not None:
            with open(os.path.join(root, "conf", "server.xml"), "w") as f:
                f.write(server_xml)
    return root


class BrolixAdminTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brolixadmin-")
        os.chmod(self.tmp, 0o755)
        # The program lives in <home>/bin, so its default home is <home>
        self.home = make_home(os.path.join(self.tmp, "home"))
        os.mkdir(os.path.join(self.home, "bin"))
        self.program = os.path.join(self.home, "bin", "brolixadmin")
        shutil.copy2(os.path.join(BIN, "brolixadmin"), self.program)
        for d in (self.home, os.path.join(self.home, "bin")):
            os.chmod(d, 0o755)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_admin(self, *args, **kw):
        env = {"PATH": "/bin:/usr/bin"}
        p = subprocess.run([kw.pop("argv0", self.program), *args], capture_output=True, text=True,
                           env=env, timeout=60, stdin=subprocess.DEVNULL,
                           executable=kw.pop("executable", self.program), **kw)
        return p.returncode, p.stdout, p.stderr

    def check(self, args, status, stdout="", stderr=""):
        got = self.run_admin(*args)
        self.assertEqual(got, (status, stdout, stderr), msg=f"brolixadmin {' '.join(args)}")

    def test_help_version_and_arguments(self):
        version = "Brolix 4.2.2 Copyright (C) 2026 The Brolix developers. All rights reserved.\n"
        cases = [
            ([], 1, HELP, ""),
            (["-h"], 0, HELP, ""),
            (["--help"], 0, HELP, ""),
            (["-v"], 0, version, ""),
            (["--version"], 0, version, ""),
            (["passwd", "admin"], 1, HELP, ""),
            (["PASSWORD"], 1, "", "Error: Missing <user> argument\n"),
            (["password"], 1, "", "Error: Missing <user> argument\n"),
            (["-x"], 1, "", "brolixadmin: invalid option -- x (-h will show valid options)\n"),
            (["-c"], 1, "", "brolixadmin: option c -- requires an argument\n"),
            (["-r"], 1, "", "brolixadmin: option r -- requires an argument\n"),
            (["--pidfile"], 1, "", "brolixadmin: option p -- requires an argument\n"),
            # -h and -v act where they stand: later options are never looked at
            (["-h", "-c", "/nonexistent"], 0, HELP, ""),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                self.check(args, status, out, err)

    def test_option_checks(self):
        long_dir = os.path.join(self.tmp, "a" * 70)
        long_shown = long_dir[:53] + "..."
        cases = [
            (["-c", self.tmp, "password", "u"],
             f"AssertException: The control file '{self.tmp}' is not a file\n"),
            (["--conf", self.tmp],
             f"AssertException: The control file '{self.tmp}' is not a file\n"),
            (["-r", long_dir, "password", "u"],
             f"AssertException: The new Brolix home '{long_shown}' is not a directory\n"),
            (["--home", "/nonexistent"],
             "AssertException: The new Brolix home '/nonexistent' is not a directory\n"),
            (["-p", "/nonexistent/", "password", "u"],
             "AssertException: The specified pid file directory '/nonexistent/' is not a directory\n"),
            # an earlier option is validated before a later -h acts
            (["-c", "/nonexistent", "-h"],
             "AssertException: The control file '/nonexistent' is not a file\n"),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                self.check(args, 1, "", err)

    def test_home_checks(self):
        no_logs = make_home(os.path.join(self.tmp, "nologs"), logs=False)
        no_conf = make_home(os.path.join(self.tmp, "noconf"), conf=False)
        no_both = make_home(os.path.join(self.tmp, "none"), logs=False, conf=False)
        no_xml = make_home(os.path.join(self.tmp, "noxml"), server_xml=None)
        cases = [
            (no_logs, f"The directory 'logs' does not exist in the brolix home directory '{no_logs}'"),
            (no_conf, f"The directory 'conf' does not exist in the brolix home directory '{no_conf}'"),
            (no_both, f"The directory 'logs' does not exist in the brolix home directory '{no_both}'"),
            (no_xml, f"The control file '{no_xml}/conf/server.xml' does not exist"),
        ]
        for home, msg in cases:
            with self.subTest(home=home):
                self.check(["-r", home + "///", "password", "admin"], 1, "", f"AssertException: {msg}\n")

    def test_configuration_without_realm_database(self):
        expected = "AssertException: Realm database not specified in server.xml\n"
        self.check(["password", "admin"], 1, "", expected)
        other = make_home(os.path.join(self.tmp, "other"))
        self.check(["--home", other, "--pidfile", self.tmp + "///", "password", "admin"], 1, "", expected)
        self.check(["-c", os.path.join(other, "conf", "server.xml"), "password", "admin"], 1, "", expected)

    def test_configuration_faults_name_file_and_line(self):
        conf = os.path.join(self.home, "conf", "server.xml")
        os.makedirs(os.path.join(self.home, "webapps"))
        engine = ('<Server>\n<Service>\n<Engine defaultHost="localhost">\n'
                  '<ErrorLogger directory="logs" fileName="error.log"/>\n{}'
                  '<Host name="localhost" appBase="webapps"/>\n</Engine>\n</Service>\n</Server>\n')
        cases = [
            (engine.format('<Connector port="8080"/>\n'),
             "XML parse error -- element <Connector> not allowed inside <Engine>", 5),
            (engine.format('<Realm url="sqlite:///db/users.db"/>\n'),
             f"Realm database '{self.home}/db/users.db' does not exist", 5),
            (engine.format('<Realm url="sqlite:///db/users.db" minConnections="30"/>\n'),
             "minConnections is greater than maxConnections (30 > 20) in <Realm>\n", 5),
        ]
        for xml, message, line in cases:
            with self.subTest(message=message):
                with open(conf, "w") as f:
                    f.write(xml)
                expected = f"AssertException: {message} -- in '{conf}' near line {line}\n"
                self.check(["password", "admin"], 1, "", expected)
                # The error log, opened before the fault, has the report too
                with open(os.path.join(self.home, "logs", "error.log")) as f:
                    self.assertTrue(f.read().endswith(expected))
        # Read to the end, the file still names no realm database
        with open(conf, "w") as f:
            f.write(engine.format(""))
        self.check(["password", "admin"], 1, "",
                   "AssertException: Realm database not specified in server.xml\n")

    def test_default_home_from_the_program_location(self):
        version = "Brolix 4.2.2 Copyright (C) 2026 The Brolix developers. All rights reserved.\n"
        bin_dir = os.path.join(self.home, "bin")
        path = bin_dir + ":/bin:/usr/bin"
        cases = [
            # A bare name found through PATH: the home comes from the program's real place
            (dict(args=["-v"], argv0="brolixadmin", executable=None, path=path), (0, version, "")),
            (dict(args=["-h"], argv0="brolixadmin", executable=None, path=path), (0, HELP, "")),
            (dict(args=["password"], argv0="brolixadmin", executable=None, path=path),
             (1, "", "Error: Missing <user> argument\n")),
            # Run by a path that names no file, the home cannot be computed, as before
            (dict(args=["-v"], argv0="nowhere/brolixadmin", executable=self.program, path=None),
             (1, "", "AssertException: Cannot compute the brolix home directory\n")),
        ]
        for kw, expected in cases:
            with self.subTest(**kw):
                env = {"PATH": kw["path"] or "/bin:/usr/bin"}
                p = subprocess.run([kw["argv0"], *kw["args"]], capture_output=True, text=True,
                                   env=env, timeout=60, stdin=subprocess.DEVNULL, cwd=self.tmp,
                                   executable=kw["executable"])
                self.assertEqual((p.returncode, p.stdout, p.stderr), expected)

    def test_only_root_or_owner_may_run(self):
        message = "Error: Only the owner of the 'brolixadmin' program is allowed to run this command\n"
        if os.geteuid() != 0:
            st = os.stat(self.program)
            if st.st_uid == os.geteuid():
                self.skipTest("the tests run as the program's owner and cannot switch to another user")
        try:
            nobody = pwd.getpwnam("nobody")
        except KeyError:
            self.skipTest("no unprivileged user 'nobody' to switch to")
        def as_nobody():
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)
        for args in (["password", "admin"], ["-r", self.home, "-p", self.tmp, "password", "admin"]):
            with self.subTest(args=args):
                p = subprocess.run([self.program, *args], capture_output=True, text=True,
                                   env={"PATH": "/bin:/usr/bin"}, timeout=60,
                                   stdin=subprocess.DEVNULL, preexec_fn=as_nobody)
                self.assertEqual((p.returncode, p.stdout, p.stderr), (1, "", message))


if __name__ == "__main__":
    run_tests()
