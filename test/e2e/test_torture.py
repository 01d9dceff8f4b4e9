"""Random traffic against a started brolix, plain and TLS, every answer checked in order.

Many clients at once keep connections alive and send random sequences of requests: single
ones, several written at once, several written with short gaps (the next arrives while the
one before is still in its servlet), heads and bodies split over several writes, bodies
with a Content-Length or chunked, some waiting for 100-continue. They ask a servlet that
sleeps, one that computes, static files and a server page; each request carries an id its
answer must echo (a static file is known by its bytes). Some connections are abandoned
half-way: inside a head, inside a body, or with answers still unread. The traffic comes
in waves: in the pauses between them the worker pools shrink back to their base, and each
wave begins with one client alone whose next request comes while its own and a second
connection's requests sleep, every worker of the pool asleep. The pools are small, so that
sleeping servlets fill them at times.

Each answer must come within a few seconds, in order, none missing and none extra; a
failure names the seed, the client, the connection and the request. Afterwards the
server must still answer, stop cleanly, and have logged no crash or sanitizer report.

    test_torture.py --bin DIR [--seed N] [--seconds S] [--clients N]

or TORTURE_SEED, TORTURE_SECONDS, TORTURE_CLIENTS. The seed is random unless given and is
printed first: the same seed replays the same client choices (not the same timing).
"""
import argparse
import os
import random
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from brolixserver import BrolixServer, free_port, run_tests  # noqa: E402

BIN = None
ECHO = os.path.join(os.getcwd(), "servlets", "e2e", "echo.clazz")

SEED = None
SECONDS = 20.0
CLIENTS = 32
# Each read must bring bytes within this many seconds: a lost answer fails here, well
# before the server's keep-alive timeout (15 s) closes the connection
READ_TIMEOUT = 8.0
# Worker pools that sleeping servlets fill at times; the plain one grows far past its base
PROCESSORS = 16
TLS_PROCESSORS = 6

WEB_XML = """<web-app>
  <servlet><servlet-name>echo</servlet-name><servlet-class>echo.clazz</servlet-class></servlet>
  <servlet-mapping><servlet-name>echo</servlet-name><url-pattern>/echo/*</url-pattern></servlet-mapping>
</web-app>
"""
PAGE = "id=<?cs var:Request.Param.id ?>;<?cs loop:i = 1, 60 ?> <?cs var:i ?><?cs /loop ?>"
PAGE_TAIL = "".join(f" {i}" for i in range(1, 61))
# Sizes of the static files: empty, around the socket's and the server's buffers, large
STATIC_SIZES = [0, 1, 700, 4096, 8193, 33000, 65536, 140000, 400000]
CRASH_MARKS = ("AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer",
               "runtime error:", "SIGSEGV", "SIGABRT", "Segmentation fault", "raised in")


class Failure(Exception):
    pass


class Reader:
    """Buffered reads of one connection, each recv bounded by the read timeout."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _more(self):
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            raise Failure(f"nothing came for {READ_TIMEOUT:.0f} s (lost answer?); "
                          f"bytes pending: {self.buf[:200]!r}")
        except (ConnectionError, ssl.SSLError) as e:
            raise Failure(f"connection failed: {e!r}; bytes pending: {self.buf[:200]!r}")
        if not data:
            raise Failure(f"the server closed the connection; bytes pending: {self.buf[:200]!r}")
        self.buf += data

    def line(self):
        while b"\r\n" not in self.buf:
            if len(self.buf) > 65536:
                raise Failure(f"no line end: {self.buf[:200]!r}")
            self._more()
        line, _, self.buf = self.buf.partition(b"\r\n")
        return line

    def exactly(self, n):
        while len(self.buf) < n:
            self._more()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def response(self, head_only=False):
        """(status, headers with lower-case names, body); interim 1xx answers skipped."""
        while True:
            status_line = self.line().decode("latin-1")
            parts = status_line.split(" ", 2)
            if len(parts) < 2 or parts[0] != "HTTP/1.1" or not parts[1].isdigit():
                raise Failure(f"bad status line {status_line!r}; then {self.buf[:200]!r}")
            headers = {}
            while True:
                line = self.line().decode("latin-1")
                if not line:
                    break
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            status = int(parts[1])
            if 100 <= status < 200:
                continue
            break
        if head_only or status in (204, 304):
            return status, headers, b""
        if headers.get("transfer-encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.line().split(b";")[0], 16)
                if size == 0:
                    while self.line():  # trailers
                        pass
                    return status, headers, body
                body += self.exactly(size)
                if self.exactly(2) != b"\r\n":
                    raise Failure("chunk not ended by CRLF")
        if "content-length" in headers:
            return status, headers, self.exactly(int(headers["content-length"]))
        raise Failure(f"an answer without framing: {status_line!r} {headers}")

    def closed(self):
        """True when the server closes the connection with nothing more to read."""
        try:
            self._more()
        except Failure as e:
            return "closed the connection" in str(e) or "connection failed" in str(e)
        return False


class Request:
    """One request: its bytes (head, then body), what its answer must be, and a name."""

    def __init__(self, rid, kind, head, body, expect, name, head_only=False):
        self.id, self.kind, self.head, self.body = rid, kind, head, body
        self.expect, self.name, self.head_only = expect, name, head_only

    @property
    def data(self):
        return self.head + self.body


class Client(threading.Thread):
    """Connection after connection until the deadline, one random session each."""

    def __init__(self, torture, index, secure, rank):
        """rank: the client's place among those of its connector"""
        super().__init__(name=f"client-{index}", daemon=True)
        self.torture, self.index, self.secure, self.rank = torture, index, secure, rank
        self.rng = random.Random(f"{SEED}/{index}")
        self.scheme = "https" if secure else "http"
        self.port = torture.tls_port if secure else torture.port
        self.answered = 0
        self.sessions = 0
        self.abandoned = 0
        self.slowest = 0.0

    # ------------------------------------------------------------ requests

    def make(self, rid, last, sleeper=False):
        """A random request; a sleeper sleeps long enough for the next to come meanwhile"""
        rng = self.rng
        close = "Connection: close\r\n" if last else ""
        kind = rng.choices(["sleep", "spin", "quick", "post", "chunked", "static", "head", "page"],
                           [24, 12, 10, 12, 8, 18, 4, 12])[0] if not sleeper else "sleep"
        host = "Host: localhost\r\n"
        if kind in ("static", "head"):
            k = rng.randrange(len(STATIC_SIZES))
            method = "HEAD" if kind == "head" else "GET"
            head = f"{method} /t/s{k}.bin?id={rid} HTTP/1.1\r\n{host}{close}\r\n"
            return Request(rid, kind, head.encode(), b"", ("static", k), f"{method} /t/s{k}.bin",
                           head_only=kind == "head")
        if kind == "page":
            head = f"GET /t/id.csp?id={rid} HTTP/1.1\r\n{host}{close}\r\n"
            return Request(rid, kind, head.encode(), b"", ("page", rid), "GET /t/id.csp")
        query = f"id={rid}"
        if sleeper:
            query += f"&sleep={rng.choice([100, 200, 300, 400])}"
        elif kind == "sleep" or (kind in ("post", "chunked") and rng.random() < 0.3):
            query += f"&sleep={rng.choice([10, 30, 60, 100, 150, 200, 300, 400])}"
        if kind == "spin" or (kind == "quick" and rng.random() < 0.2):
            query += f"&spin={rng.choice([2, 5, 10, 20, 30])}"
        path = f"/echo/{kind}"
        if kind not in ("post", "chunked"):
            head = f"GET {path}?{query} HTTP/1.1\r\n{host}{close}\r\n"
            return Request(rid, kind, head.encode(), b"", ("echo", "GET", path, rid, None),
                           f"GET {path}?{query}")
        size = rng.choice([1, 10, 200, 1500, 5000, 20000]) if rng.random() < 0.85 else \
            rng.choice([40000, 70000, 120000])
        payload = rng.randbytes(size)
        crc = f"{zlib.crc32(payload):08x}"
        head = f"POST {path}?{query} HTTP/1.1\r\n{host}Content-Type: application/json\r\n{close}"
        if kind == "post":
            head += f"Content-Length: {size}\r\n"
            body = payload
        else:
            head += "Transfer-Encoding: chunked\r\n"
            body, at = b"", 0
            while at < size:
                n = min(size - at, rng.choice([1, 7, 100, 1000, 4096, 16384]))
                body += (f"{n:x}" if rng.random() < 0.5 else f"{n:X}").encode() + b"\r\n" + \
                    payload[at:at + n] + b"\r\n"
                at += n
            body += b"0\r\n\r\n"
        return Request(rid, kind, (head + "\r\n").encode(), body,
                       ("echo", "POST", path, rid, (size, crc)), f"POST {path}?{query} ({size} B)")

    def check(self, req, answer):
        """The failure text when the answer is not the one req must get, else None."""
        status, headers, body = answer
        if status != 200:
            return f"status {status}, body {body[:300]!r}"
        what = req.expect
        if what[0] == "static":
            data = self.torture.static[what[1]]
            if req.head_only:
                # The answer to HEAD names the file by its ETag: "<mtime>-<size>"
                if not headers.get("etag", "").endswith(f'-{len(data)}"'):
                    return f"HEAD: ETag {headers.get('etag')!r}, file {len(data)} B"
                return None
            if body != data:
                return (f"{len(body)} bytes, not the {len(data)} bytes of s{what[1]}.bin "
                        f"(first: {body[:80]!r})")
            return None
        if what[0] == "page":
            text = f"id={what[1]};{PAGE_TAIL}".encode()
            return None if body == text else f"page {body[:200]!r}"
        _, method, path, rid, posted = what
        lines = dict(x.split(": ", 1) for x in body.decode("latin-1").splitlines() if ": " in x)
        want = {"method": method, "uri": path, "scheme": self.scheme, "id": rid}
        if posted:
            want["body"] = f"{posted[0]} {posted[1]}"
        for name, value in want.items():
            if lines.get(name) != value:
                return f"{name}: {lines.get(name)!r}, not {value!r} (body {body[:300]!r})"
        if not posted and "body" in lines:
            return f"a body line for a request without body: {body[:300]!r}"
        return None

    # ------------------------------------------------------------ one connection

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=READ_TIMEOUT)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.secure:
            try:
                sock = self.torture.tls.wrap_socket(sock, server_hostname="localhost")
            except (OSError, ssl.SSLError):
                sock.close()
                raise
        return sock

    def send(self, sock, data, pieces=1):
        """Writes data, in pieces with short gaps when pieces > 1."""
        if pieces <= 1 or len(data) < 2:
            sock.sendall(data)
            return
        cuts = sorted(self.rng.sample(range(1, len(data)), min(pieces - 1, len(data) - 1)))
        at = 0
        for cut in cuts + [len(data)]:
            sock.sendall(data[at:cut])
            at = cut
            time.sleep(self.rng.choice([0, 0.002, 0.01, 0.03]))

    def session(self, number):
        rng = self.rng
        count = rng.choice([1, 2, 3, 5, 8, 12, 20])
        ending = rng.choices(["close", "quiet", "abandon"], [55, 30, 15])[0]
        prefix = f"c{self.index}n{number}r"
        where = f"{self.scheme} client {self.index} connection {number}"
        try:
            sock = self.connect()
        except (OSError, ssl.SSLError) as e:
            self.torture.report(f"{where}: cannot connect: {e!r}")
            return
        reader = Reader(sock)
        try:
            if ending == "abandon":
                self.abandoned += 1
                served = rng.randrange(count)  # requests before it are served and read
                self.rounds(sock, reader, served, prefix, False)
                self.abandon(sock, [self.make(f"{prefix}{served + j}", False)
                                    for j in range(count - served)])
                return
            self.rounds(sock, reader, count, prefix, ending == "close")
            if ending == "close" and not self.torture.stopping.is_set() and not reader.closed():
                raise Failure(f"after the answer to Connection: close the server neither "
                              f"closed nor stayed quiet: {reader.buf[:200]!r}")
        except Failure as e:
            self.torture.report(f"{where} {e}")
        except (OSError, ssl.SSLError) as e:
            self.torture.report(f"{where}: {e!r}")
        finally:
            sock.close()

    def rounds(self, sock, reader, count, prefix, close_last):
        """Sends count requests in random rounds and checks every answer in order"""
        rng = self.rng
        i = 0
        while i < count and not self.torture.stopping.is_set():
            # A wave begins on each connector with one client alone, its first round a pair
            lag = 0.0 if self.rank == 0 else rng.uniform(0.15, 0.6)
            if self.torture.pace(lag) and self.rank == 0:
                how = "pair"
            else:
                how = rng.choices(["single", "burst", "staggered", "behind", "split",
                                   "continue", "pair"], [25, 15, 15, 20, 15, 10, 5])[0]
            if how == "pair" and i == 0:
                how = "behind"
            k = 1 if how in ("single", "split", "continue") else rng.randint(2, 5)
            k = min(k, count - i)
            group = [self.make(f"{prefix}{i + j}", close_last and i + j == count - 1,
                               sleeper=how == "behind" and j == 0) for j in range(k)]
            sent = time.monotonic()
            if how == "pair":
                # The connection's request sleeps; a few ms later one on a second connection
                # does too, and then the next request comes on the first: every worker of
                # the pool, shrunk to its base in a pause, is asleep when it comes
                first = Request(f"{prefix}{i}q", "quick", f"GET /echo/quick?id={prefix}{i}q "
                                f"HTTP/1.1\r\nHost: localhost\r\n\r\n".encode(), b"",
                                ("echo", "GET", "/echo/quick", f"{prefix}{i}q", None),
                                "GET /echo/quick")
                side = self.make(f"{prefix}{i}p", False, sleeper=True)
                other = self.connect()
                try:
                    # Accepted and idle first: its next request is one event only
                    other.sendall(first.data)
                    other_reader = Reader(other)
                    self.expect(other_reader, first, "on a second connection", count)
                    sock.sendall(group[0].data)
                    time.sleep(0.004)
                    other.sendall(side.data)
                    for r in group[1:]:
                        sock.sendall(r.data)
                    self.expect(other_reader, side, "on a second connection", count)
                finally:
                    other.close()
            elif how == "burst":
                sock.sendall(b"".join(r.data for r in group))
            elif how in ("staggered", "behind"):
                # The next request comes while the one before is in its servlet; behind a
                # sleeper, before the server's timer has seen that servlet hold up its worker
                for j, r in enumerate(group):
                    sock.sendall(r.data)
                    if how == "behind" and j == 0:
                        time.sleep(rng.choice([0.001, 0.003, 0.006]))
                    elif j < len(group) - 1:
                        time.sleep(rng.choice([0, 0.001, 0.005, 0.02, 0.06]))
            elif how == "split":
                self.send(sock, group[0].data, rng.randint(2, 4))
            elif how == "continue" and group[0].body:
                r = group[0]
                sock.sendall(r.head.replace(b"\r\n\r\n", b"\r\nExpect: 100-continue\r\n\r\n", 1))
                line = reader.line()
                if not line.startswith(b"HTTP/1.1 100"):
                    raise Failure(f"request {i} ({r.name}, id {r.id}): expected 100 Continue "
                                  f"before the body, received {line!r}")
                while reader.line():
                    pass
                sock.sendall(r.body)
            else:
                sock.sendall(group[0].data)
            for j, r in enumerate(group):
                self.expect(reader, r, f"{i + j} of {count}, sent {how} as {j + 1} of "
                            f"{len(group)}", count)
            self.slowest = max(self.slowest, time.monotonic() - sent)
            i += len(group)
            if rng.random() < 0.15:
                time.sleep(rng.choice([0.01, 0.05, 0.2]))

    def expect(self, reader, r, place, count):
        """Reads the answer to r and checks it"""
        about = f"request {place} ({r.name}, id {r.id})"
        try:
            answer = reader.response(r.head_only)
        except Failure as e:
            raise Failure(f"{about}: {e}")
        wrong = self.check(r, answer)
        if wrong:
            raise Failure(f"{about}: expected the answer to id {r.id}, received {wrong}")
        closing = answer[1].get("connection", "").lower() == "close"
        if closing != (b"Connection: close" in r.head):
            raise Failure(f"{about}: Connection header {answer[1].get('connection')!r}")
        self.answered += 1

    def abandon(self, sock, reqs):
        """Leaves the connection half-way: inside a head, inside a body, or unread."""
        rng = self.rng
        r = reqs[0]
        how = rng.choice(["head", "body", "unread", "unread"])
        try:
            if how == "head":
                sock.sendall(r.head[:rng.randrange(1, len(r.head) - 2)])
            elif how == "body" and r.body:
                sock.sendall(r.head + r.body[:rng.randrange(len(r.body))])
            else:
                sock.sendall(b"".join(x.data for x in reqs[:rng.randint(1, 4)]))
            time.sleep(rng.choice([0, 0.01, 0.1]))
        except OSError:
            pass  # the server may close first

    def run(self):
        number = 0
        while time.monotonic() < self.torture.deadline and not self.torture.stopping.is_set():
            self.session(number)
            number += 1
            self.sessions += 1


class TortureTest(unittest.TestCase):
    def setUp(self):
        self.server = BrolixServer(BIN)
        s = self.server
        s.write("webapps/ROOT/WEB-INF/web.xml", WEB_XML)
        os.makedirs(s.path("webapps/ROOT/WEB-INF/classes"), exist_ok=True)
        shutil.copy(ECHO, s.path("webapps/ROOT/WEB-INF/classes/echo.clazz"))
        s.write("webapps/ROOT/t/id.csp", PAGE)
        files = random.Random(f"{SEED}/files")
        self.static = [files.randbytes(n) for n in STATIC_SIZES]
        for k, data in enumerate(self.static):
            s.write(f"webapps/ROOT/t/s{k}.bin", data)
        # A throwaway certificate for the TLS connector
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                        "-keyout", s.path("conf/tls.key"), "-out", s.path("conf/tls.pem"),
                        "-subj", "/CN=localhost"], check=True, capture_output=True)
        self.tls_port = free_port()
        while self.tls_port == s.port:
            self.tls_port = free_port()
        s.edit_server_xml('processors="128"', f'processors="{PROCESSORS}"')
        s.edit_server_xml(
            "        <Engine",
            f'        <Connector port="{self.tls_port}" Secure="true" '
            f'processors="{TLS_PROCESSORS}" connectionTimeout="30s" processorTimeout="30s"/>\n'
            "        <Engine")
        s.edit_server_xml('<Host name="localhost" appBase="webapps"',
                          '<Host name="localhost" appBase="webapps" certificate="conf/tls.pem" '
                          'certificateKey="conf/tls.key"')
        s.start(timeout=60)
        deadline = time.time() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.tls_port), timeout=1).close()
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.05)
        self.port = s.port
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.tls.check_hostname = False
        self.tls.verify_mode = ssl.CERT_NONE
        self.failures = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()

    def tearDown(self):
        self.server.cleanup()

    def pace(self, lag):
        """Waits while the traffic pauses, and lag seconds after: true when it waited. The
        traffic comes in waves, so that the worker pools shrink back to their base, and a
        few clients start each wave alone"""
        now = time.monotonic()
        for start, end in self.pauses:
            if start <= now < end + lag:
                time.sleep(end + lag - now)
                return True
        return False

    def report(self, message):
        """A client's failure: kept, and every client ends its session"""
        with self.lock:
            self.failures.append(f"seed {SEED}: {message}")
        self.stopping.set()

    def test_random_traffic_every_answer_in_order(self):
        print(f"torture: seed {SEED}, {SECONDS:g} s, {CLIENTS} clients "
              f"(replay with --seed {SEED})", file=sys.stderr, flush=True)
        tls_clients = CLIENTS * 3 // 8
        clients = [Client(self, i, i < tls_clients, i if i < tls_clients else i - tls_clients)
                   for i in range(CLIENTS)]
        now = time.monotonic()
        self.deadline = now + SECONDS
        waves = random.Random(f"{SEED}/waves")
        self.pauses = []
        while now < self.deadline:
            now += waves.uniform(1.5, 3.0)
            self.pauses.append((now, now + waves.uniform(1.8, 2.2)))
            now = self.pauses[-1][1]
        for c in clients:
            c.start()
        # Each client ends its session after the deadline: a few seconds of requests, or
        # a read timeout per round when answers are lost
        end = time.monotonic() + SECONDS + 120
        for c in clients:
            c.join(max(0.0, end - time.monotonic()))
            if c.is_alive():
                self.failures.append(f"seed {SEED}: client {c.index} did not end")
        answered = sum(c.answered for c in clients)
        print(f"torture: {answered} answers checked on {sum(c.sessions for c in clients)} "
              f"connections ({sum(c.abandoned for c in clients)} abandoned); slowest round "
              f"{max(c.slowest for c in clients):.2f} s", file=sys.stderr, flush=True)
        if self.failures:
            self.fail(f"{len(self.failures)} failures (the first 10 below), seed {SEED}:\n" +
                      "\n".join(self.failures[:10]))
        self.assertGreater(answered, CLIENTS * SECONDS / 4, "too few requests were served")

        # Still serving on both connectors, then a clean stop with nothing alarming logged
        self.assertTrue(self.server.alive(), self.server.log()[-3000:])
        status, _, body = self.server.request("GET", "/echo/final?id=last", timeout=30)
        self.assertEqual((200, True), (status, b"id: last\n" in body))
        with self.tls.wrap_socket(socket.create_connection(("127.0.0.1", self.tls_port),
                                                           timeout=30),
                                  server_hostname="localhost") as t:
            t.sendall(b"GET /t/s3.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            self.assertEqual(self.static[3], Reader(t).response()[2])
        self.assertEqual(0, self.server.stop(), self.server.tmp)
        for log in ("logs/error.log", os.path.join(self.server.tmp, "server.out")):
            with open(log if log.startswith("/") else self.server.path(log), errors="replace") as f:
                text = f.read()
            marks = [m for m in CRASH_MARKS if m in text]
            self.assertEqual([], marks, f"seed {SEED}: {log}:\n{text[-4000:]}")


def main():
    global SEED, SECONDS, CLIENTS
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--seed", type=int, default=os.environ.get("TORTURE_SEED"))
    parser.add_argument("--seconds", type=float,
                        default=float(os.environ.get("TORTURE_SECONDS", SECONDS)))
    parser.add_argument("--clients", type=int,
                        default=int(os.environ.get("TORTURE_CLIENTS", CLIENTS)))
    opts, rest = parser.parse_known_args()
    SEED = int(opts.seed) if opts.seed is not None else random.randrange(1, 10 ** 9)
    SECONDS, CLIENTS = opts.seconds, max(2, opts.clients)
    sys.argv = [sys.argv[0], *rest]
    run_tests()


if __name__ == "__main__":
    main()
