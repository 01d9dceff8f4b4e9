"""The example servlets of the ready home answer as the README documents: hello, the
form that echoes parameters and uploads, the JSON endpoint, and the guestbook round trip
(CSRF token, entry stored in the user database, page rendered) on SQLite and on a
throwaway PostgreSQL server."""
import glob
import html
import json
import os
import re
import shutil
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from brolixserver import BrolixServer, run_tests  # noqa: E402
from pgserver import PostgresServer  # noqa: E402

BIN = None
CLASSES = "webapps/ROOT/WEB-INF/classes/"
FORM = {"Content-Type": "application/x-www-form-urlencoded"}


def examples_server(database_url=None):
    s = BrolixServer(BIN)
    os.makedirs(s.path(CLASSES), exist_ok=True)
    modules = glob.glob(os.path.join(BIN, "examples", "*.clazz"))
    assert len(modules) == 4, modules
    for module in modules:
        shutil.copy(module, s.path(CLASSES))
    if database_url:
        s.edit_server_xml('url="sqlite:///db/users.db"', 'url="%s"' % database_url)
    return s


class GuestbookRoundTrip:
    """The guestbook on the server of the test class: sign it with the page's token"""

    def test_guestbook_round_trip(self):
        s = self.server
        status, head, page = s.request("GET", "/guestbook")
        self.assertEqual(status, 200)
        cookie = head["set-cookie"].split(";")[0]
        token = re.search(rb'name="CSRFToken" value="([0-9a-f]+)"', page).group(1).decode()
        # The token is derived from the session, not the session id itself
        self.assertRegex(token, r"^[0-9a-f]{64}$")
        self.assertNotIn(token, cookie)
        entry = {"name": "Ada <3", "message": "first & best"}
        # Without the token, or with another (the session id too), the post is refused and
        # nothing is stored
        for extra, reason in (({}, b"Missing required CSRF Token"),
                              ({"CSRFToken": "0" * 32}, b"Invalid CSRF Token"),
                              ({"CSRFToken": cookie.split("=", 1)[1]}, b"Invalid CSRF Token")):
            with self.subTest(reason=reason):
                status, _, data = s.request("POST", "/guestbook", headers={**FORM, "Cookie": cookie},
                                            body=urllib.parse.urlencode({**entry, **extra}))
                self.assertEqual(status, 403)
                self.assertIn(reason, data)
        status, head, _ = s.request("POST", "/guestbook", headers={**FORM, "Cookie": cookie},
                                    body=urllib.parse.urlencode({**entry, "CSRFToken": token}))
        self.assertEqual(status, 302)
        self.assertTrue(head["location"].endswith("/guestbook"))
        # Entries are ordered by their request's millisecond: the next one comes in a later one
        time.sleep(0.005)
        s.request("POST", "/guestbook", headers={**FORM, "Cookie": cookie},
                  body=urllib.parse.urlencode({"name": "Bo", "message": "second",
                                               "CSRFToken": token}))
        status, _, page = s.request("GET", "/guestbook", headers={"Cookie": cookie})
        self.assertEqual(status, 200)
        entries = re.findall(rb"<li><strong>(.*?)</strong>: (.*?)</li>", page)
        self.assertEqual(entries, [(b"Bo", b"second"),
                                   (html.escape("Ada <3").encode(),
                                    html.escape("first & best").encode())])
        # An empty post is the servlet's own 400
        status, _, _ = s.request("POST", "/guestbook", headers={**FORM, "Cookie": cookie},
                                 body=urllib.parse.urlencode({"name": "", "CSRFToken": token}))
        self.assertEqual(status, 400)


class ExamplesTest(GuestbookRoundTrip, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = examples_server().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def test_hello(self):
        for path, body in (("/hello", b"Hello, world!\n"), ("/hello?name=Ada", b"Hello, Ada!\n")):
            with self.subTest(path=path):
                status, head, data = self.server.request("GET", path)
                self.assertEqual((status, data), (200, body))
                self.assertEqual(head["content-type"], "text/plain; charset=utf-8")

    def test_form_echoes_parameters_and_uploads(self):
        status, _, page = self.server.request("GET", "/form")
        self.assertEqual(status, 200)
        self.assertIn(b'enctype="multipart/form-data"', page)
        # Names in the order they first appear, each with its values in order: the query's,
        # then the body's
        for path, body, lines in (
                ("/form", "a=1&b=2", ["a=1", "b=2"]),
                ("/form", "b=1&a=2&b=x%20y", ["b=1", "b=x y", "a=2"]),
                ("/form?sel=z&a=0", "sel=b&a=1&sel=a", ["sel=z", "sel=b", "sel=a", "a=0", "a=1"])):
            with self.subTest(path=path, body=body):
                status, _, data = self.server.request("POST", path, headers=FORM, body=body)
                self.assertEqual(status, 200)
                self.assertEqual(data.decode().splitlines(), lines)
        boundary = "----brolix-example"
        upload = ("--{b}\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nAda\r\n"
                  "--{b}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
                  "Content-Type: text/plain\r\n\r\nhello upload\r\n--{b}--\r\n").format(b=boundary)
        status, _, data = self.server.request(
            "POST", "/form", body=upload,
            headers={"Content-Type": "multipart/form-data; boundary=" + boundary})
        self.assertEqual(status, 200)
        text = data.decode()
        self.assertIn("file file: a.txt, text/plain, 12 bytes\n", text)
        self.assertRegex(text, r"(name=Ada|part name=Ada)\n")
        self.assertLess(text.index("name=Ada"), text.index("file file"), "parts in order")

    def test_json(self):
        status, head, data = self.server.request("GET", "/json?name=" + urllib.parse.quote('A"\\B'))
        self.assertEqual(status, 200)
        self.assertEqual(head["content-type"], "application/json")
        self.assertEqual(json.loads(data),
                         {"greeting": 'Hello, A"\\B!', "method": "GET", "parameters": 1})
        body = json.dumps({"x": [1, 2]})
        status, _, data = self.server.request("POST", "/json", body=body,
                                              headers={"Content-Type": "application/json"})
        self.assertEqual((status, json.loads(data)), (200, {"received": len(body)}))
        status, _, _ = self.server.request("POST", "/json", body="x",
                                           headers={"Content-Type": "text/plain"})
        self.assertEqual(status, 415)


class PostgresGuestbookTest(GuestbookRoundTrip, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pg = PostgresServer()
        if not cls.pg.url:
            if cls.pg.failed:
                raise RuntimeError(cls.pg.reason)
            raise unittest.SkipTest(cls.pg.reason)
        cls.server = examples_server(cls.pg.url)
        cls.pg.psql_file(cls.server.path("conf/schema.sql"))
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        cls.pg.stop()


if __name__ == "__main__":
    run_tests()
