"""Server pages served by a started brolix: the ready home's example page, a page of the
test's own with request data, gzip when the client accepts it, and a page whose file
changes between two requests."""
import gzip
import http.client
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from brolixserver import BrolixServer, run_tests  # noqa: E402

BIN = None


class ServerPagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = BrolixServer(BIN)
        cls.server.write("webapps/ROOT/t/page.csp",
                         '<?cs set:Config.VarEscapeMode = "html" ?>'
                         "x=<?cs var:Request.Param.x ?> level=<?cs var:Request.PathLevel ?> "
                         "path=<?cs var:Request.ServletPath ?>"
                         "<?cs loop:i = 1, 200 ?> row <?cs var:i ?><?cs /loop ?>")
        cls.server.write("webapps/ROOT/t/broken.csp", "a<?cs if:1 ?>b")
        # Pages that stop at the work a rendering may do: before anything went out, and
        # after a table of rows did
        exhaust = ('<?cs set:S = "0123456789abcdef" ?><?cs loop:i = 1, 19 ?>'
                   "<?cs set:S = S + S ?><?cs /loop ?><?cs loop:i = 1, 100 ?>"
                   "<?cs if:S == S ?><?cs /if ?><?cs /loop ?>never")
        rows = ("<table><?cs loop:i = 1, 2000 ?><tr><td><?cs var:i ?></td>"
                "<td>a row of the table</td></tr><?cs /loop ?>")
        cls.server.write("webapps/ROOT/t/spent.csp", "<table><tr><td>1</td></tr>" + exhaust)
        cls.server.write("webapps/ROOT/t/cut.csp", rows + exhaust + "</table>")
        cls.server.write("webapps/ROOT/t/session.csp", "id=<?cs var:Request.SessionId ?>")
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def test_page_renders_request_data_escaped(self):
        status, headers, body = self.server.request("GET", "/t/page.csp?x=%3Cb%3E&x=2")
        self.assertEqual(200, status, self.server.log())
        self.assertTrue(headers["content-type"].startswith("text/html"), headers)
        text = body.decode()
        self.assertTrue(text.startswith("x=&lt;b&gt; level=2 path=/t/page.csp row 1 "), text)
        self.assertTrue(text.endswith(" row 200"), text[-40:])

    def test_gzip_when_accepted(self):
        status, headers, plain = self.server.request("GET", "/t/page.csp?x=1")
        self.assertEqual(200, status)
        self.assertNotIn("content-encoding", headers)
        # Both forms tell a shared cache that the answer depends on Accept-Encoding
        self.assertEqual("Accept-Encoding", headers.get("vary"), headers)
        for method in ("GET", "HEAD"):
            status, headers, body = self.server.request(method, "/t/page.csp?x=1",
                                                        headers={"Accept-Encoding": "gzip"})
            self.assertEqual(200, status, method)
            self.assertEqual("gzip", headers.get("content-encoding"), headers)
            self.assertEqual("Accept-Encoding", headers.get("vary"), headers)
            self.assertEqual(plain if method == "GET" else b"",
                             gzip.decompress(body) if body else body)

    def test_example_page_of_the_ready_home(self):
        status, _, body = self.server.request("GET", "/examples/hello.csp?name=%3Cscript%3E")
        self.assertEqual(200, status, self.server.log())
        text = body.decode()
        self.assertIn("Hello, &lt;script&gt;!", text)
        self.assertNotIn("<script>", text)
        status, _, body = self.server.request("GET", "/examples/table.csp?user=%3Ci%3E")
        self.assertEqual(200, status)
        self.assertIn(b"Rows for &lt;i&gt;", body)
        self.assertIn(b"<tr><td>52</td><td>2704</td><td>even</td>", body)

    def test_errors(self):
        status, _, body = self.server.request("GET", "/t/broken.csp")
        self.assertEqual(500, status)
        self.assertTrue(body.startswith(b"ServerPage error:\r\n\r\n"), body)
        self.assertIn(b"'if' not closed", body)
        # The page by its path in the context, not where it lies on disk
        self.assertEqual(b"ServerPage error:\r\n\r\n/t/broken.csp:1: 'if' not closed", body)
        self.assertNotIn(self.server.path("webapps").encode(), body)
        self.assertEqual(404, self.server.request("POST", "/t/missing.csp", body=b"a=1")[0])
        self.assertEqual(405, self.server.request("PUT", "/t/page.csp", body=b"x")[0])
        self.assertTrue(self.server.alive())

    def test_rendering_stopped_at_its_bound_is_a_failure(self):
        status, _, body = self.server.request("GET", "/t/spent.csp")
        self.assertEqual(500, status)
        self.assertNotIn(b"<td>1</td>", body)
        # Once the head went out, the answer ends cut short: no last chunk, the connection
        # closed; the client knows it has only part
        raw = self.server.raw(b"GET /t/cut.csp HTTP/1.1\r\nHost: t\r\n\r\n", timeout=30)
        head, _, rest = raw.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
        self.assertIn(b"Transfer-Encoding: chunked", head)
        self.assertIn(b"<tr><td>1000</td>", rest)
        self.assertFalse(rest.endswith(b"\r\n0\r\n\r\n"), rest[-40:])
        self.assertNotIn(b"never", rest)
        c = self.server.connection(30)
        try:
            c.request("GET", "/t/cut.csp")
            r = c.getresponse()
            with self.assertRaises(http.client.IncompleteRead):
                r.read()
        finally:
            c.close()
        log = self.server.log() + self.server.read("logs/error.log")
        self.assertIn("rendering handles more than", log)
        self.assertIn("the answer was cut short", log)
        self.assertTrue(self.server.alive())

    def test_session_ids_travel_in_cookies_only(self):
        # The ready home keeps session ids out of URLs: an id there is not taken
        sid = "0123456789abcdef0123456789abcdef"
        _, _, body = self.server.request("GET", f"/t/session.csp;xsessionid={sid}")
        self.assertEqual(b"id=", body)
        _, _, body = self.server.request("GET", "/t/session.csp",
                                         headers={"Cookie": f"xsessionid={sid}"})
        self.assertEqual(f"id={sid}".encode(), body)

    def test_changed_file_is_rendered_anew(self):
        self.server.write("webapps/ROOT/t/changing.csp", "first")
        self.assertEqual(b"first", self.server.request("GET", "/t/changing.csp")[2])
        self.assertEqual(b"first", self.server.request("GET", "/t/changing.csp")[2])
        time.sleep(0.01)
        self.server.write("webapps/ROOT/t/changing.csp", "second version")
        self.assertEqual(b"second version", self.server.request("GET", "/t/changing.csp")[2])


if __name__ == "__main__":
    run_tests()
