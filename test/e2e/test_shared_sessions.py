"""Two brolix servers share their sessions through one throwaway PostgreSQL server, behind
nginx with a round-robin upstream and no stickiness: a FORM login through nginx, requests
alternating between the servers stay logged in, a note kept in the session on one is
read on the other, a logout on one ends the session on both, a session expires on both,
and after SIGKILL of one the next requests (nginx failing over) stay logged in; while the
database is away the servers answer from the sessions they hold. Exits 77
(skipped) when the PostgreSQL server binaries or nginx are not installed
(scripts/install-deps.sh installs them)."""
import argparse
import re
import shutil
import signal
import sys
import time
import unittest

import loginsite
from brolixserver import Nginx, PostgresServer, postgres_skip_reason
from loginsite import Client, protected_site, title

BIN = None


class Balanced:
    """What a Client needs of a server: the port to talk to (nginx's)"""

    def __init__(self, port):
        self.port = port


def note(body):
    m = re.search(r'<p id="note">(.*?)</p>', body)
    return m.group(1) if m else None


class SharedSessionTest(unittest.TestCase):
    def setUp(self):
        self.db = PostgresServer()
        self.addCleanup(self.db.stop)
        self.db.load_schema()
        self.db.add_users({"admin": (loginsite.ADMIN_PASSWORD, ["admin"])})

        def shared(server):
            server.edit_server_xml('url="sqlite:///db/users.db"', f'url="{self.db.url}"')
            server.edit_server_xml('<Context path="" docBase="ROOT"',
                                   '<Context path="" docBase="ROOT" sharedSessions="true" '
                                   'sessionAccessInterval="1s"')

        self.servers = []
        for _ in range(2):
            server = protected_site(BIN, "", prepare=shared)
            self.servers.append(server)
            self.addCleanup(server.cleanup)
        self.nginx = Nginx([s.port for s in self.servers])
        self.addCleanup(self.nginx.stop)
        self.upstream = {f"127.0.0.1:{s.port}": i for i, s in enumerate(self.servers)}

    def served_by(self, headers):
        """The server (0 or 1) nginx passed the request to: the last upstream it tried"""
        return self.upstream[headers["x-upstream"].split(",")[-1].strip()]

    def login(self):
        """A client logged in through nginx"""
        client = Client(Balanced(self.nginx.port))
        status, _, body = client.get("/admin/")
        self.assertEqual((status, title(body)), (200, "Login"), body)
        before = client.session
        status, headers, body = client.post("/x_security_check", {
            "x_username": "admin", "x_password": loginsite.ADMIN_PASSWORD})
        self.assertEqual(status, 302, body)
        self.assertNotEqual(client.session, before)
        return client

    def assert_logged_in(self, client, times=4):
        """Requests through nginx find the user logged in; the servers that answered"""
        seen = set()
        for _ in range(times):
            status, headers, body = client.get("/admin/")
            self.assertEqual((status, title(body)), (200, "Protected"), body)
            self.assertIn('<p id="user">admin</p>', body)
            seen.add(self.served_by(headers))
        return seen

    def assert_logged_out(self, session):
        """The session opens nothing on either server, asked directly"""
        for i, server in enumerate(self.servers):
            status, _, body = Client(server, session).get("/admin/")
            self.assertEqual((status, title(body)), (200, "Login"), f"server {i}: {body}")

    def rows(self, where="1 = 1"):
        return int(self.db.query(f"SELECT count(*) FROM session WHERE {where}")[0][0])

    def test_sessions_are_shared(self):
        # Login through nginx; requests alternate and stay logged in on both servers
        client = self.login()
        self.assertEqual(self.assert_logged_in(client), {0, 1})
        self.assertEqual(self.rows(f"id = '{client.session}' AND principal = 'admin'"), 1)

        # A note kept on one server is read on the other, each asked directly
        a, b = (Client(s, client.session) for s in self.servers)
        status, _, body = a.get("/session/x?note=kept-on-a")
        self.assertEqual((status, note(body)), (200, "kept-on-a"), body)
        self.assertEqual(note(b.get("/session/x")[2]), "kept-on-a")
        b.get("/session/x?note=then-on-b")
        self.assertEqual(note(a.get("/session/x")[2]), "then-on-b")
        self.assertEqual(a.session, client.session)  # no new session on the way

        # Logout on one ends the session on both
        status, _, body = b.get("/logout")
        self.assertEqual((status, title(body)), (200, "Logged out"), body)
        self.assert_logged_out(client.session)
        self.assertEqual(self.rows(f"id = '{client.session}'"), 0)

        # A session expires on both: both hold it, then its interval passes
        client = self.login()
        for server in self.servers:
            status, _, body = Client(server, client.session).get("/session/x?timeout=3")
            self.assertEqual(status, 200, body)
        self.assert_logged_in(client, 2)
        time.sleep(5)
        self.assert_logged_out(client.session)

        # SIGKILL of one server loses nothing: nginx fails over and the user stays in
        client = self.login()
        self.assert_logged_in(client, 2)
        victim = self.servers[0]
        victim.process.send_signal(signal.SIGKILL)
        victim.process.wait()
        self.assertEqual(self.assert_logged_in(client), {1})
        status, _, body = client.get("/session/x")
        self.assertEqual(status, 200, body)
        self.assertIn(client.session, body)

    def test_database_going_away(self):
        client = self.login()
        self.assertEqual(self.assert_logged_in(client), {0, 1})  # both hold a copy now
        self.db.pause()
        try:
            # Requests are answered from the copies; each server says so once
            self.assert_logged_in(client, 6)
            status, _, body = client.get("/session/x?note=while-away")
            self.assertEqual((status, note(body)), (200, "while-away"), body)
        finally:
            self.db.resume()
        # Broken connections are dropped as they fail: a few requests bring each back
        for _ in range(40):
            self.assert_logged_in(client, 1)
            if all("are in the database again" in s.log() for s in self.servers):
                break
        for i, server in enumerate(self.servers):
            log = server.log()
            self.assertEqual(log.count("Shared sessions of Context '' are local until the "
                                       "database returns -- "), 1, f"server {i}: {log}")
            self.assertEqual(log.count("Shared sessions of Context '' are in the database "
                                       "again"), 1, f"server {i}: {log}")
        # The change made while the database was away reached it
        self.assertEqual(self.rows(f"id = '{client.session}'"), 1)
        self.assertEqual(note(Client(self.servers[0], client.session).get("/session/x")[2]),
                         "while-away")
        self.assertEqual(note(Client(self.servers[1], client.session).get("/session/x")[2]),
                         "while-away")

    def test_forged_and_unknown_ids_get_new_sessions(self):
        for forged in ("0" * 32, "1234", "g" * 32, "' OR '1'='1"):
            with self.subTest(forged=forged):
                client = Client(Balanced(self.nginx.port), forged)
                status, _, body = client.get("/admin/")
                self.assertEqual((status, title(body)), (200, "Login"), body)
                self.assertNotEqual(client.session, forged)
                self.assertRegex(client.session, r"^[0-9a-f]{32}$")
        for server in self.servers:
            self.assertNotIn("Shared sessions", server.log())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    opts, rest = parser.parse_known_args()
    BIN = opts.bin
    reason = postgres_skip_reason()
    if not reason and not (shutil.which("nginx") or shutil.which("/usr/sbin/nginx")):
        reason = "no nginx (scripts/install-deps.sh installs nginx-light)"
    if reason:
        print(f"skipped: {reason}")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
