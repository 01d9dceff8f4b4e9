"""The built-in status servlet on the ready home: refused without a login, its counters
move as requests are made, its Prometheus output parses with the prometheus_client text
parser, and request data on its page comes out escaped."""
import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from brolixserver import ADMIN_PASSWORD, BrolixServer, run_tests  # noqa: E402
from loginsite import Client  # noqa: E402

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    # The Debian package's module, when the tests run under another Python
    sys.path.append("/usr/lib/python3/dist-packages")
    try:
        from prometheus_client.parser import text_string_to_metric_families
    except ImportError:
        text_string_to_metric_families = None

BIN = None


def samples(text):
    """{(name, frozenset(labels)): value} of every sample, through the real parser"""
    found = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            found[(s.name, frozenset(s.labels.items()))] = s.value
    return found


class StatusServletTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if text_string_to_metric_families is None:
            print("skipped: the Python prometheus_client (python3-prometheus-client) is "
                  "not installed", file=sys.stderr)
            sys.exit(77)
        cls.server = BrolixServer(BIN)
        cls.server.start()
        cls.admin = Client(cls.server)
        cls.admin.get("/admin/")
        status, _, body = cls.admin.post("/x_security_check",
                                         {"x_username": "admin", "x_password": ADMIN_PASSWORD})
        assert status == 302, (status, body)

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def metrics(self):
        status, headers, body = self.admin.get("/admin/status?format=prometheus")
        self.assertEqual(status, 200, body)
        self.assertTrue(headers["content-type"].startswith("text/plain; version=0.0.4"))
        return samples(body)

    def test_unauthenticated_requests_are_refused(self):
        for path in ("/admin/status", "/admin/status?format=prometheus"):
            with self.subTest(path=path):
                status, _, body = Client(self.server).get(path)
                # The constraint answers with the login page, never the status
                self.assertIn(status, (200, 401, 403))
                self.assertNotIn("brolix_requests_total", body)
                self.assertNotIn("Connectors", body)
                self.assertIn("x_password", body)

    def test_counters_move_and_parse(self):
        before = self.metrics()
        port = str(self.server.port)
        for name in ("brolix_uptime_seconds", "brolix_sent_bytes_total",
                     "brolix_file_cache_files", "brolix_file_cache_bytes",
                     "brolix_database_pool_size", "brolix_database_pool_active"):
            self.assertIn((name, frozenset()), before)
        for name in ("brolix_connections_open", "brolix_connections_idle",
                     "brolix_queue_length", "brolix_workers_busy", "brolix_workers_idle"):
            self.assertIn((name, frozenset({("port", port), ("scheme", "http")})), before)
        self.assertIn(("brolix_sessions_active",
                       frozenset({("host", "localhost"), ("context", "/")})), before)
        # Two pages found, three not found, one refused head
        for path in ("/", "/style.css", "/none", "/none2", "/none3"):
            Client(self.server).get(path)
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as s:
            s.sendall(b"GET /" + b"x" * 9000 + b" HTTP/1.1\r\nHost: localhost\r\n\r\n")
            while s.recv(65536):
                pass
        after = self.metrics()

        def moved(name, **labels):
            key = (name, frozenset(labels.items()))
            return after[key] - before[key]

        # The status request made for before is counted in after
        self.assertEqual(moved("brolix_requests_total", **{"class": "2xx"}), 3)
        self.assertEqual(moved("brolix_requests_total", **{"class": "4xx"}), 4)
        self.assertEqual(moved("brolix_requests_total", **{"class": "5xx"}), 0)
        self.assertGreater(moved("brolix_sent_bytes_total"), 0)
        self.assertGreater(moved("brolix_uptime_seconds"), 0)
        # This very request holds a worker and a connection
        self.assertGreaterEqual(after[("brolix_workers_busy",
                                       frozenset({("port", port), ("scheme", "http")}))], 1)
        self.assertGreaterEqual(after[("brolix_connections_open",
                                       frozenset({("port", port), ("scheme", "http")}))], 1)
        # The logged-in admin's session is an active one; style.css went through the cache
        self.assertGreaterEqual(after[("brolix_sessions_active",
                                       frozenset({("host", "localhost"), ("context", "/")}))], 1)
        self.assertGreaterEqual(after[("brolix_file_cache_files", frozenset())], 1)
        self.assertGreaterEqual(after[("brolix_database_pool_size", frozenset())], 1)

    def test_page_escapes_request_data(self):
        # The page shows its own address, which the client chose
        status, headers, body = self.admin.get("/admin/status/%3Cscript%3Ealert(1)%3C/script%3E%22")
        self.assertEqual(status, 200, body)
        self.assertIn("&lt;script&gt;alert(1)&lt;/script&gt;&quot;", body)
        self.assertTrue(headers["content-type"].startswith("text/html"))
        self.assertIn("<h2>Connectors</h2>", body)
        self.assertNotIn("<script>", body)


if __name__ == "__main__":
    run_tests()
