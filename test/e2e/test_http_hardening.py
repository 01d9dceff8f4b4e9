"""Hostile and odd HTTP/1.1 input against a started brolix: exact bytes in over a raw
socket, status and framing out, and whether the connection then serves the next request
or is closed. Also a gzip bomb, a form with tens of thousands of names and forged
access-log lines."""
import glob
import os
import shutil
import socket
import sys
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from brolixserver import BrolixServer, parse_responses, run_tests  # noqa: E402

BIN = None
ECHO = os.path.join(os.getcwd(), "servlets", "e2e", "echo.clazz")

WEB_XML = """<web-app>
  <servlet><servlet-name>echo</servlet-name><servlet-class>echo.clazz</servlet-class></servlet>
  <servlet-mapping><servlet-name>echo</servlet-name><url-pattern>/echo/*</url-pattern></servlet-mapping>
</web-app>
"""

NEXT = b"GET /echo/next HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"


def read_response(sock, head_only=False):
    """One response from sock: (status, headers, body, raw bytes); the body by its
    Content-Length or chunked framing, else up to the close."""
    data = b""
    while b"\r\n\r\n" not in data:
        b = sock.recv(65536)
        if not b:
            break
        data += b
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines[0] else 0
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    if head_only:
        return status, headers, b"", lines[0]
    if "content-length" in headers:
        n = int(headers["content-length"])
        while len(rest) < n:
            b = sock.recv(65536)
            if not b:
                break
            rest += b
        return status, headers, rest[:n], lines[0]
    if headers.get("transfer-encoding") == "chunked":
        while not rest.endswith(b"0\r\n\r\n"):
            b = sock.recv(65536)
            if not b:
                break
            rest += b
        body = parse_responses(head + b"\r\n\r\n" + rest)[0][2]
        return status, headers, body, lines[0]
    while True:
        b = sock.recv(65536)
        if not b:
            break
        rest += b
    return status, headers, rest, lines[0]


def closed(sock):
    """True when the server closed the connection (nothing more comes)."""
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


class HttpHardeningTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = BrolixServer(BIN)
        cls.server.write("webapps/ROOT/WEB-INF/web.xml", WEB_XML)
        os.makedirs(cls.server.path("webapps/ROOT/WEB-INF/classes"), exist_ok=True)
        shutil.copy(ECHO, cls.server.path("webapps/ROOT/WEB-INF/classes/echo.clazz"))
        # A second virtual host without the echo servlet: there /echo is not found
        cls.server.write("webapps2/ROOT/index.html", "other")
        cls.server.edit_server_xml(
            "        </Engine>",
            '            <Host name="127.0.0.2" appBase="webapps2">\n'
            '                <Context path="" docBase="ROOT"/>\n'
            "            </Host>\n        </Engine>")
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def exchange(self, request, head_only=False):
        """Sends request, reads one answer, then sends NEXT: (status, headers, body,
        status line, whether the connection had closed instead of answering NEXT)."""
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=10)
        try:
            s.sendall(request)
            status, headers, body, line = read_response(s, head_only)
            s.settimeout(2)
            try:
                s.sendall(NEXT)
            except OSError:
                return status, headers, body, line, True
            s.settimeout(10)
            try:
                following = read_response(s)
            except (ConnectionResetError, IndexError):
                return status, headers, body, line, True
            if following[0] == 0:
                return status, headers, body, line, True
            self.assertEqual(200, following[0])
            self.assertIn(b"uri: /echo/next", following[2])
            return status, headers, body, line, False
        finally:
            s.close()

    def test_raw_requests(self):
        host = b"Host: localhost\r\n"
        big_head = b"".join(b"X-H%d: %s\r\n" % (i, b"v" * 90) for i in range(100))
        cases = [
            # (bytes in, status, connection closed after it, text the body must hold)
            # -- smuggling
            (b"POST /echo HTTP/1.1\r\n" + host + b"Transfer-Encoding : chunked\r\n"
             b"Content-Length: 3\r\n\r\nabc", 400, True, None),
            (b"GET /echo HTTP/1.1\r\n" + host + b"Transfer-Encoding: xchunked\r\n\r\n",
             400, True, None),
            (b"GET /echo HTTP/1.1\r\n" + host + b"Transfer-Encoding: chunked, identity\r\n\r\n",
             400, True, None),
            (b"GET /echo HTTP/1.1\r\n" + host + b"Transfer-Encoding: gzip, chunked\r\n\r\n",
             501, True, None),
            (b"POST /echo HTTP/1.1\r\n" + host + b"Transfer-Encoding: chunked\r\n"
             b"Content-Length: 5\r\n\r\n0\r\n\r\n", 400, True, None),
            (b"POST /echo HTTP/1.1\r\n" + host + b"Content-Length: 6abc\r\n\r\nabcdef",
             400, True, None),
            (b"POST /echo HTTP/1.1\r\n" + host + b"Content-Length: +6\r\n\r\nabcdef",
             400, True, None),
            (b"POST /echo HTTP/1.1\r\n" + host + b"Content-Length: 6 6\r\n\r\nabcdef",
             400, True, None),
            (b"POST /echo HTTP/1.1\r\n" + host + b"Content-Length: 3\r\n"
             b"Content-Type: application/x-www-form-urlencoded\r\n\r\na=1", 200, False,
             b"parameters: 1"),
            # a GET's chunked body is never read, so the connection closes after it
            (b"GET /echo HTTP/1.1\r\n" + host + b"Transfer-Encoding: chunked\r\n\r\n"
             b"0\r\n\r\n", 200, True, b"method: GET"),
            # -- Host and routing
            (b"GET /echo HTTP/1.1\r\n" + host + host + b"\r\n", 400, True, None),
            (b"GET /echo HTTP/1.1\r\nHost: a b\r\n\r\n", 400, True, None),
            (b"GET /echo HTTP/1.1\r\nHost: localhost:99999\r\n\r\n", 400, True, None),
            (b"GET /echo HTTP/1.1\r\n\r\n", 400, True, None),
            (b"GET http://localhost:81/echo/abs HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n", 200,
             False, b"server: localhost\nport: 81"),
            # the other host has no echo servlet: its default servlet answers
            (b"GET http://127.0.0.2/echo HTTP/1.1\r\n" + host + b"\r\n", (404, 405), None,
             None),
            (b"GET /echo HTTP/1.1\r\n" + host + b"X-Forwarded-Proto: https\r\n"
             b"X-Forwarded-Port: 443\r\n\r\n", 200, False, b"scheme: http\n"),
            # -- paths
            (b"GET /echo%00.txt HTTP/1.1\r\n" + host + b"\r\n", 400, True, None),
            (b"GET /echo/..%2F..%2Fetc HTTP/1.1\r\n" + host + b"\r\n", 400, True, None),
            (b"GET /WEB-INF%2fweb.xml HTTP/1.1\r\n" + host + b"\r\n", 400, True, None),
            (b"GET /echo/a%20b HTTP/1.1\r\n" + host + b"\r\n", 200, False, b"uri: /echo/a b"),
            # -- protocol details
            (b"GET /echo HTTP/1.1\r\n" + host + b"Connection: keep-alive, close\r\n\r\n",
             200, True, None),
            (b"GET /echo HTTP/1.1\r\n" + host + b"X-Folded: a\r\n  b\r\n\r\n", 200, False,
             None),
            (b"GET /echo HTTP/1.1\r\n" + host + b"X-Bad: a\x7fb\r\n\r\n", 400, True, None),
            (b"GET /echo HTTP/1.1\r\n" + host + b"X-Empty:\r\n\r\n", 200, False, None),
            (b"GET /echo HTTP/1.1\r\n" + host + big_head + b"\r\n", 431, True, None),
            (b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\n" + host + b"\r\n", 414, True, None),
            (b"GET /" + b"a" * 2000 + b" HTTP/1.1\r\n" + host + b"\r\n", 414, True, None),
        ]
        for request, status, close, text in cases:
            with self.subTest(request=request[:90]):
                got, headers, body, _, was_closed = self.exchange(request)
                self.assertIn(got, status if isinstance(status, tuple) else (status,), body[:300])
                if close is not None:
                    self.assertEqual(close, was_closed)
                if text:
                    self.assertIn(text, body)
        self.assertTrue(self.server.alive())

    def test_strict_parsing(self):
        """Leniency a proxy in front may not share is refused, and the connection closes;
        the accepted neighbour of each refusal is answered and the connection kept."""
        host = b"Host: localhost\r\n"
        form = b"Content-Type: application/x-www-form-urlencoded\r\n"

        def post(headers, body):
            return (b"POST /echo HTTP/1.1\r\n" + host + form + headers +
                    b"Content-Length: %d\r\n\r\n" % len(body) + body)

        def chunked(trailer):
            return (b"POST /echo HTTP/1.1\r\n" + host + form +
                    b"Transfer-Encoding: chunked\r\n\r\n3\r\na=1\r\n0\r\n" + trailer + b"\r\n")

        def multipart(name):
            body = (b"--XB\r\nContent-Disposition: form-data; name=\"" + name + b"\"\r\n\r\n"
                    b"v\r\n--XB--\r\n")
            return (b"POST /echo HTTP/1.1\r\n" + host +
                    b"Content-Type: multipart/form-data; boundary=XB\r\n"
                    b"Content-Length: %d\r\n\r\n" % len(body) + body)

        gzipped = zlib.compressobj(6, zlib.DEFLATED, 31)
        gzipped = gzipped.compress(b"a=1") + gzipped.flush()
        cases = [
            # (bytes in, status, text the body must hold); every error closes
            # -- methods are case-sensitive: "get" is as unknown as "FOO"
            (b"FOO /echo HTTP/1.1\r\n" + host + b"\r\n", 501, None),
            (b"get /echo HTTP/1.1\r\n" + host + b"\r\n", 501, None),
            (b"Get /echo HTTP/1.1\r\n" + host + b"\r\n", 501, None),
            # -- so is the protocol name
            (b"GET /echo hTTP/1.1\r\n" + host + b"\r\n", 400, None),
            (b"GET /echo http/1.0\r\n\r\n", 400, None),
            # -- a bare CR never ends a line
            (b"GET /echo HTTP/1.1\r" + host.replace(b"\n", b"") + b"\r", 400, None),
            (b"GET /echo HTTP/1.1\rX: y\r\n" + host + b"\r\n", 400, None),
            (b"GET /echo HTTP/1.1\r\n" + host + b"X-A: 1\rX-B: 2\r\n\r\n", 400, None),
            (b"GET /echo HTTP/1.1\r\n" + host + b"\r\r\n", 400, None),
            # -- Expect: 100-continue only, its case ignored
            (post(b"Expect: 100-Continue\r\n", b"a=1"), 200, b"parameters: 1"),
            (post(b"Expect: 100-continue-x\r\n", b"a=1"), 417, None),
            (post(b"Expect: 100-continue, fancy\r\n", b"a=1"), 417, None),
            (b"GET /echo HTTP/1.1\r\n" + host + b"Expect: fancy\r\n\r\n", 417, None),
            # -- a body in a coding that is inflated, once
            (post(b"Content-Encoding: gzip\r\n", gzipped), 200, b"parameters: 1"),
            (post(b"Content-Encoding: Deflate\r\n", zlib.compress(b"a=1")), 200,
             b"parameters: 1"),
            (post(b"Content-Encoding: identity\r\n", b"a=1"), 200, b"parameters: 1"),
            (post(b"Content-Encoding: br\r\n", b"a=1"), 415, None),
            (post(b"Content-Encoding: gzip, gzip\r\n", gzipped), 415, None),
            (post(b"Content-Encoding: gzip\r\nContent-Encoding: deflate\r\n", gzipped),
             415, None),
            # -- trailer fields have a name and a colon
            (chunked(b"X-Sum: 1\r\n"), 200, b"parameters: 1"),
            (chunked(b"NoColon\r\n"), 400, None),
            (chunked(b": no name\r\n"), 400, None),
            (chunked(b" X-Folded: 1\r\n"), 400, None),
            # -- the framing headers are never folded (others are, into one space)
            (b"POST /echo HTTP/1.1\r\n" + host + form + b"Content-Length:\r\n 3\r\n\r\na=1",
             400, None),
            (b"POST /echo HTTP/1.1\r\n" + host + form +
             b"Transfer-Encoding:\r\n chunked\r\n\r\n3\r\na=1\r\n0\r\n\r\n", 400, None),
            (b"GET /echo HTTP/1.1\r\n" + host + b"X-Folded: a\r\n b\r\n\r\n", 200, None),
            # -- a name getParameter could not ask for is refused, not dropped
            (post(b"", b"n" * 255 + b"=1"), 200, b"parameters: 1"),
            (post(b"", b"a=1&" + b"n" * 256 + b"=1"), 400, None),
            (b"GET /echo?" + b"n" * 256 + b"=1 HTTP/1.1\r\n" + host + b"\r\n", 400, None),
            (b"GET /echo;" + b"n" * 256 + b"=1 HTTP/1.1\r\n" + host + b"\r\n", 400, None),
            (multipart(b"n" * 255), 200, None),
            (multipart(b"n" * 256), 400, None),
        ]
        for request, status, text in cases:
            with self.subTest(request=request[:90]):
                got, _, body, _, was_closed = self.exchange(request)
                self.assertEqual(status, got, body[:300])
                self.assertEqual(status >= 400, was_closed)
                if text:
                    self.assertIn(text, body)
        self.assertTrue(self.server.alive())

    def test_head_http10_and_405(self):
        # HEAD without doHead runs doGet: the GET's length, no body, connection kept
        _, get_headers, get_body, _, _ = self.exchange(
            b"GET /echo HTTP/1.1\r\nHost: localhost\r\n\r\n")
        status, headers, body, _, was_closed = self.exchange(
            b"HEAD /echo HTTP/1.1\r\nHost: localhost\r\n\r\n", head_only=True)
        self.assertEqual(200, status)
        # the echo names the method, one letter longer
        self.assertEqual(str(len(get_body) + 1), headers["content-length"])
        self.assertEqual(get_headers["content-length"], str(len(get_body)))
        self.assertFalse(was_closed, "the HEAD answer had no body bytes to confuse the next")
        # A large HEAD answer is counted, never sent
        status, headers, _, _, was_closed = self.exchange(
            b"HEAD /echo?big=1 HTTP/1.1\r\nHost: localhost\r\n\r\n", head_only=True)
        self.assertEqual(200, status)
        self.assertGreater(int(headers["content-length"]), 50000)
        self.assertFalse(was_closed)
        # An HTTP/1.0 keep-alive client never gets chunks: a long answer closes instead
        status, headers, body, line, was_closed = self.exchange(
            b"GET /echo?big=1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
        self.assertEqual(200, status)
        self.assertTrue(line.startswith("HTTP/1.0 "), line)
        self.assertNotIn("transfer-encoding", headers)
        self.assertIn(b"00001999 padding", body)
        self.assertTrue(was_closed)
        # Every 405 names the methods there are
        status, headers, _, _, _ = self.exchange(
            b"PUT /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n")
        self.assertEqual(405, status)
        self.assertEqual("GET, HEAD, POST", headers.get("allow"))

    def test_gzip_bomb_is_refused_and_leaves_no_file(self):
        bomb = zlib.compressobj(9, zlib.DEFLATED, 31)
        body = bomb.compress(bytes(200 * 1024 * 1024)) + bomb.flush()
        self.assertLess(len(body), 300 * 1024)
        before = set(glob.glob("/tmp/*-postdata-*"))
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=30)
        try:
            s.sendall(b"POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Encoding: gzip\r\n"
                      b"Content-Type: application/x-www-form-urlencoded\r\n"
                      b"Content-Length: %d\r\n\r\n" % len(body))
            try:
                s.sendall(body)
            except OSError:
                pass  # the server answers and closes before it has it all
            status, _, _, _ = read_response(s)
        finally:
            s.close()
        self.assertEqual(413, status)
        left = set(glob.glob("/tmp/*-postdata-*")) - before
        self.assertEqual(set(), left)
        self.assertTrue(self.server.alive())

    def test_forms_with_many_names(self):
        def post(names):
            form = "&".join("name%d=%d" % (i, i) for i in range(names)).encode()
            return self.exchange(
                b"POST /echo HTTP/1.1\r\nHost: localhost\r\n"
                b"Content-Type: application/x-www-form-urlencoded\r\n"
                b"Content-Length: %d\r\n\r\n" % len(form) + form)
        status, _, body, _, was_closed = post(9000)
        self.assertEqual(200, status)
        self.assertIn(b"parameters: 9000", body)
        self.assertFalse(was_closed)
        status, _, _, _, was_closed = post(40000)
        self.assertEqual(400, status)
        self.assertTrue(was_closed)

    def test_access_log_lines_cannot_be_forged(self):
        status, _, _, _, _ = self.exchange(
            b"GET /echo/x%0d%0a127.0.0.1%20-%20-%20%22GET%1b[31m HTTP/1.1\r\nHost: localhost\r\n"
            b"User-Agent: ua\" \\ x\r\nReferer: ref\tx\r\n\r\n")
        self.assertEqual(200, status)
        self.server.stop()  # flushes the access log
        try:
            log = self.server.read("logs/localhost_access.log")
        finally:
            self.server.start()
        line = [x for x in log.splitlines() if "/echo/x" in x]
        self.assertEqual(1, len(line), log[-2000:])
        self.assertIn('"GET /echo/x\\x0d\\x0a127.0.0.1 - - \\"GET\\x1b[31m HTTP/1.1"', line[0])
        self.assertIn('"ref\\x09x" "ua\\" \\\\ x"', line[0])


if __name__ == "__main__":
    run_tests()
