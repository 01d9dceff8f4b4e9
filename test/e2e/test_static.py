"""Static files from a started brolix on a copy of the ready home, over real TCP: file
answers and their headers, conditional requests, gzip, byte ranges, welcome files and
redirects, paths that try to leave the document base, files changed under the server, and
a large download."""
import gzip
import hashlib
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from brolixserver import BrolixServer, parse_responses, run_tests  # noqa: E402

BIN = None
ROOT = "webapps/ROOT/"
RANGE_DATA = bytes((i * 7 + 3) % 256 for i in range(10000))
# Texts that only files outside the document base (or under WEB-INF) hold
SECRETS = (b"<Server", b"SECRET-OUTSIDE", b"<web-app", b"root:x:")


class StaticFileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        s = cls.server = BrolixServer(BIN)
        s.write(ROOT + "a.txt", "hello, static world\n")
        s.write(ROOT + "README", "no extension here\n")
        s.write(ROOT + "h1024.html", "<p>" + "x" * 1017 + "</p>")
        s.write(ROOT + "h1025.html", "<p>" + "y" * 1018 + "</p>")
        s.write(ROOT + "r.txt", RANGE_DATA)
        s.write(ROOT + "g.html", "<p>" + "compressible text " * 200 + "</p>")
        s.write(ROOT + "g.json", '{"list": [' + "1, " * 1000 + "1]}")
        s.write(ROOT + "docs/index.html", "<h1>docs</h1>")
        s.write(ROOT + "both/index.htm", "htm")
        s.write(ROOT + "both/index.html", "html")
        s.write("outside/sub/index.html", "SECRET-OUTSIDE")
        s.write(ROOT + "pages/index.csp", "<?cs var:x ?>")
        os.makedirs(s.path(ROOT + "empty"))
        s.write("outside/secret.txt", "SECRET-OUTSIDE\n")
        os.symlink(s.path(ROOT + "a.txt"), s.path(ROOT + "link.txt"))
        os.symlink(s.path("outside"), s.path(ROOT + "linkdir"))
        # '+' in a path is itself, a space only as %20
        s.write(ROOT + "a b.txt", "the file with a space")
        s.write(ROOT + "a+b.txt", "the file with a plus")
        s.write(ROOT + "c d.txt", "only with a space")
        # Names starting with a dot: hidden in the root context, which does not allow them
        for name in (".env", ".git/config", ".htpasswd", "sub/.hidden.txt", ".hidden/page.csp",
                     ".well-known/.secret"):
            s.write(ROOT + name, "SECRET-DOT")
        s.write(ROOT + ".well-known/security.txt", "Contact: mailto:security@example.com\n")
        s.write(ROOT + "dir.d/x.txt", "dots inside names are fine")
        # A second context whose only welcome file is a server page, allowing dot names
        s.edit_server_xml('<Context path="" docBase="ROOT"',
                          '<Context path="/app" docBase="app" allowDotFiles="true"/>\n'
                          '<Context path="" docBase="ROOT"')
        s.write("webapps/app/.env", "dot files allowed here")
        s.write("webapps/app/index.csp", "<?cs var:x ?>")
        s.write("webapps/app/WEB-INF/web.xml", "<web-app>\n</web-app>\n")
        s.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def get(self, path, method="GET", **headers):
        return self.server.request(method, path, headers=headers)

    def etag(self, path):
        return self.get(path, "HEAD")[1]["etag"]

    def test_file_answers(self):
        st = os.stat(self.server.path(ROOT + "a.txt"))
        status, h, body = self.get("/a.txt")
        self.assertEqual((status, body), (200, b"hello, static world\n"))
        self.assertEqual(h["etag"], f'"{int(st.st_mtime)}-{st.st_size}"')
        self.assertEqual(h["accept-ranges"], "bytes")
        self.assertEqual(h["content-type"], "text/plain")
        self.assertEqual(h["content-length"], str(st.st_size))
        self.assertEqual(h["last-modified"],
                         time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(st.st_mtime)))
        # HEAD: the length GET sends, no body
        status, hh, body = self.get("/a.txt", "HEAD")
        self.assertEqual((status, hh["content-length"], body), (200, str(st.st_size), b""))
        self.assertEqual((hh["etag"], hh["last-modified"]), (h["etag"], h["last-modified"]))
        # The type by extension, and text/plain without one
        for path, status, kind in (("/README", 200, "text/plain"),
                                   ("/index.html", 200, "text/html"),
                                   ("/style.css", 200, "text/css"),
                                   ("/brolix.svg", 200, "image/svg+xml"),
                                   ("/favicon.ico", 200, "image/x-icon")):
            s, hd, _ = self.get(path)
            self.assertEqual((s, hd["content-type"]), (status, kind), path)
        # Methods that may not change files; OPTIONS answers headers only
        for method, expected in (("PUT", 403), ("DELETE", 403), ("TRACE", 403),
                                 ("OPTIONS", 200), ("POST", 200)):
            status, h, body = self.get("/a.txt", method)
            self.assertEqual(status, expected, method)
            if method == "OPTIONS":
                self.assertEqual((h["content-length"], body), ("0", b""))
        # OPTIONS for the server as a whole: the ranges it takes, no file
        status, h, body = parse_responses(self.server.raw(
            b"OPTIONS * HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"))[0]
        self.assertEqual((status, h["accept-ranges"], h["content-length"], body),
                         (200, "bytes", "0", b""))

    def test_conditional_requests(self):
        tag = self.etag("/a.txt")
        modified = self.get("/a.txt")[1]["last-modified"]
        mtime = int(os.stat(self.server.path(ROOT + "a.txt")).st_mtime)
        earlier = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(mtime - 1))
        later = time.gmtime(time.time() + 86400)
        tomorrow = time.strftime("%a, %d %b %Y %H:%M:%S GMT", later)
        # The obsolete forms of the same date
        rfc850 = time.strftime("%A, %d-%b-%y %H:%M:%S GMT", time.gmtime(mtime))
        asctime = time.asctime(time.gmtime(mtime))
        cases = [
            # method, headers, status
            ("GET", {"If-None-Match": tag}, 304),
            ("HEAD", {"If-None-Match": tag}, 304),
            ("GET", {"If-None-Match": "W/" + tag}, 304),
            ("GET", {"If-None-Match": f'"x", {tag}'}, 304),
            ("GET", {"If-None-Match": "*"}, 304),
            ("POST", {"If-None-Match": tag}, 412),
            # Parts of a tag are not the tag
            ("GET", {"If-None-Match": "1"}, 200),
            ("GET", {"If-None-Match": "-"}, 200),
            ("GET", {"If-None-Match": '"'}, 200),
            ("GET", {"If-None-Match": tag[1:-1]}, 200),
            ("GET", {"If-None-Match": '"abc'}, 200),
            ("GET", {"If-Match": tag}, 200),
            ("GET", {"If-Match": "*"}, 200),
            ("GET", {"If-Match": '"other"'}, 412),
            ("GET", {"If-Match": "W/" + tag}, 412),
            ("GET", {"If-Match": '"abc'}, 412),
            ("GET", {"If-Modified-Since": modified}, 304),
            ("GET", {"If-Modified-Since": earlier}, 200),
            ("GET", {"If-Modified-Since": modified, "If-None-Match": '"other"'}, 200),
            ("GET", {"If-Modified-Since": "not a date"}, 200),
            ("GET", {"If-Unmodified-Since": earlier}, 412),
            ("GET", {"If-Unmodified-Since": modified}, 200),
            ("GET", {"If-Unmodified-Since": "Feb 30 garbage"}, 200),
            ("GET", {"If-Modified-Since": rfc850}, 304),
            ("GET", {"If-Modified-Since": asctime}, 304),
            # Not an HTTP date, or one later than now: no condition at all
            ("GET", {"If-Modified-Since": "Mon, 99 Nov 2026 99:99:99 GMT"}, 200),
            ("GET", {"If-Modified-Since": "Mon, 01 Nov 2100 10:00:00 GMT"}, 200),
            ("GET", {"If-Modified-Since": tomorrow}, 200),
            ("GET", {"If-Modified-Since": modified + " junk"}, 200),
            ("GET", {"If-Modified-Since": modified.replace("GMT", "UTC")}, 200),
            ("GET", {"If-Unmodified-Since": earlier + " junk"}, 200),
            ("GET", {"If-Unmodified-Since": earlier.replace(":", ":9", 1)}, 200),
            ("GET", {"If-Unmodified-Since": "Mon, 01 Jan 2001 00:00:61 GMT"}, 200),
            # If-Match turns If-Unmodified-Since off; If-Unmodified-Since comes before the 304
            # of If-None-Match; If-Modified-Since is for GET and HEAD only
            ("GET", {"If-Match": tag, "If-Unmodified-Since": earlier}, 200),
            ("GET", {"If-None-Match": tag, "If-Unmodified-Since": earlier}, 412),
            ("HEAD", {"If-Modified-Since": modified, "If-Unmodified-Since": earlier}, 412),
            ("POST", {"If-Modified-Since": modified}, 200),
        ]
        for method, headers, expected in cases:
            with self.subTest(method=method, headers=headers):
                status, h, body = self.get("/a.txt", method, **headers)
                self.assertEqual(status, expected)
                if expected == 304:
                    self.assertEqual(body, b"")
        # A date header sent twice is no condition, whatever its values say
        for name, first, second in (("If-Modified-Since", modified, modified),
                                    ("If-Unmodified-Since", earlier, earlier)):
            with self.subTest(twice=name):
                raw = self.server.raw(f"GET /a.txt HTTP/1.1\r\nHost: t\r\n{name}: {first}\r\n"
                                      f"{name}: {second}\r\nConnection: close\r\n\r\n".encode())
                self.assertEqual(parse_responses(raw)[0][0], 200)

    def test_compression_from_1025_bytes(self):
        for name, encoded in (("h1024.html", False), ("h1025.html", True)):
            with open(self.server.path(ROOT + name), "rb") as f:
                data = f.read()
            status, h, body = self.get("/" + name, **{"Accept-Encoding": "gzip"})
            self.assertEqual(status, 200, name)
            self.assertEqual(h.get("content-encoding") == "gzip", encoded, name)
            self.assertEqual(gzip.decompress(body) if encoded else body, data, name)
            self.assertEqual(int(h["content-length"]), len(body), name)

    def test_gzip_form_has_its_own_tag_and_varies(self):
        with open(self.server.path(ROOT + "g.html"), "rb") as f:
            data = f.read()
        plain = self.etag("/g.html")
        packed = plain[:-1] + '-gzip"'
        modified = self.get("/g.html", "HEAD")[1]["last-modified"]
        gz = {"Accept-Encoding": "gzip"}
        cases = [
            # method, headers, (status, ETag, compressed body, Content-Range)
            ("GET", {}, (200, plain, False, None)),
            ("GET", gz, (200, packed, True, None)),
            ("HEAD", gz, (200, packed, None, None)),
            ("HEAD", {}, (200, plain, None, None)),
            # A 304 names the form the client's tag matched
            ("GET", {**gz, "If-None-Match": packed}, (304, packed, None, None)),
            ("GET", {**gz, "If-None-Match": plain}, (304, plain, None, None)),
            ("GET", {**gz, "If-None-Match": f"{plain}, {packed}"}, (304, packed, None, None)),
            ("GET", {**gz, "If-None-Match": "W/" + packed}, (304, packed, None, None)),
            ("GET", {**gz, "If-None-Match": "*"}, (304, packed, None, None)),
            ("GET", {"If-None-Match": plain}, (304, plain, None, None)),
            ("GET", {"If-None-Match": packed}, (200, plain, False, None)),
            ("GET", {**gz, "If-None-Match": '"other"'}, (200, packed, True, None)),
            # Either tag is the version the client holds
            ("GET", {**gz, "If-Match": packed}, (200, packed, True, None)),
            ("GET", {**gz, "If-Match": plain}, (200, packed, True, None)),
            ("GET", {"If-Match": packed}, (200, plain, False, None)),
            ("GET", {**gz, "If-Match": '"other"'}, (412, None, None, None)),
            # Ranges are of the plain form; If-Range with the gzip tag, or a date that both
            # forms share, sends the whole of the client's form
            ("GET", {**gz, "Range": "bytes=0-9"}, (206, plain, False, "bytes 0-9")),
            ("GET", {**gz, "Range": "bytes=0-9", "If-Range": plain},
             (206, plain, False, "bytes 0-9")),
            ("GET", {**gz, "Range": "bytes=0-9", "If-Range": packed}, (200, packed, True, None)),
            ("GET", {**gz, "Range": "bytes=0-9", "If-Range": modified}, (200, packed, True, None)),
            ("GET", {"Range": "bytes=0-9", "If-Range": modified}, (206, plain, False, "bytes 0-9")),
        ]
        for method, headers, (status, tag, compressed, content_range) in cases:
            with self.subTest(method=method, headers=headers):
                s, h, body = self.get("/g.html", method, **headers)
                self.assertEqual(s, status)
                self.assertEqual(h.get("vary"), "Accept-Encoding")
                if tag:
                    self.assertEqual(h.get("etag"), tag)
                if method == "HEAD":
                    # The headers GET would send, its length too, and no body
                    self.assertEqual(h.get("content-encoding"), "gzip" if tag == packed else None)
                    same = self.get("/g.html", "GET", **headers)[1]
                    self.assertEqual((h["content-length"], body),
                                     (same["content-length"], b""))
                if compressed is not None:
                    self.assertEqual(h.get("content-encoding"), "gzip" if compressed else None)
                if compressed is not None and not content_range:
                    self.assertEqual(gzip.decompress(body) if compressed else body, data)
                if content_range:
                    self.assertEqual(h["content-range"], f"{content_range}/{len(data)}")
                    self.assertEqual(body, data[:10])
        # Answers that are never compressed do not vary: a small file, an application type
        for path in ("/a.txt", "/h1024.html", "/g.json"):
            for headers in ({}, gz):
                s, h, _ = self.get(path, **headers)
                self.assertEqual((s, h.get("vary"), h.get("content-encoding")), (200, None, None),
                                 (path, headers))
                self.assertFalse(h["etag"].endswith('-gzip"'), path)

    def multipart(self, h, body):
        boundary = re.search(r"boundary=(\S+)", h["content-type"]).group(1).encode()
        self.assertTrue(h["content-type"].startswith("multipart/byteranges"))
        parts = []
        for chunk in body.split(b"--" + boundary)[1:-1]:
            head, _, data = chunk[2:].partition(b"\r\n\r\n")
            self.assertTrue(data.endswith(b"\r\n"))
            rng = re.search(rb"Content-Range: bytes (\d+)-(\d+)/(\d+)", head).groups()
            parts.append((tuple(int(x) for x in rng), data[:-2]))
        self.assertTrue(body.endswith(b"--" + boundary + b"--\r\n"))
        return parts

    def test_byte_ranges(self):
        tag = self.etag("/r.txt")
        size = len(RANGE_DATA)
        old_date = "Mon, 01 Jan 2001 00:00:00 GMT"
        modified = self.get("/r.txt", "HEAD")[1]["last-modified"]
        whole = (200, None, RANGE_DATA)
        cases = [
            # Range, other headers, (status, Content-Range, body)
            ("bytes=0-99", {}, (206, f"bytes 0-99/{size}", RANGE_DATA[:100])),
            ("bytes=-500", {}, (206, f"bytes 9500-9999/{size}", RANGE_DATA[-500:])),
            ("bytes=100-", {}, (206, f"bytes 100-9999/{size}", RANGE_DATA[100:])),
            ("bytes=9990-20000", {}, (206, f"bytes 9990-9999/{size}", RANGE_DATA[9990:])),
            ("bytes=-20000", {}, (206, f"bytes 0-9999/{size}", RANGE_DATA)),
            ("bytes=5-5", {"Accept-Encoding": "gzip"}, (206, f"bytes 5-5/{size}", RANGE_DATA[5:6])),
            ("bytes=10000-", {}, (416, f"bytes */{size}", None)),
            ("bytes=999999999999999999999-", {}, (416, f"bytes */{size}", None)),
            ("bytes=-0", {}, (416, f"bytes */{size}", None)),
            ("bytes=0-9", {"If-Range": '"1-2"'}, whole),
            ("bytes=0-9", {"If-Range": tag}, (206, f"bytes 0-9/{size}", RANGE_DATA[:10])),
            ("bytes=0-9", {"If-Range": "W/" + tag}, whole),
            ("bytes=0-9", {"If-Range": modified}, (206, f"bytes 0-9/{size}", RANGE_DATA[:10])),
            ("bytes=0-9", {"If-Range": old_date}, whole),
            ("bytes=0-9", {"If-Range": modified + " junk"}, whole),
            ("bytes=0-9", {"If-Range": modified.replace(modified[5:7], "99", 1)}, whole),
            # Malformed or absurd: the whole file
            ("bytes=abc", {}, whole),
            ("bytes=5-1", {}, whole),
            ("items=0-9", {}, whole),
            ("bytes=", {}, whole),
            ("bytes=0-10,5-15", {}, whole),
            ("bytes=" + ",".join(f"{i}-{i}" for i in range(1000)), {}, whole),
        ]
        for rng, headers, (status, content_range, data) in cases:
            with self.subTest(range=rng[:40], headers=headers):
                s, h, body = self.get("/r.txt", Range=rng, **headers)
                self.assertEqual(s, status)
                self.assertEqual(h.get("content-range"), content_range)
                self.assertNotIn("content-encoding", h)
                if data is not None:
                    self.assertEqual(body, data)
                    self.assertEqual(int(h["content-length"]), len(body))
        # Several ranges: one multipart body, parts in the order asked
        s, h, body = self.get("/r.txt", Range="bytes=0-9, 200-299,-5")
        self.assertEqual(s, 206)
        self.assertEqual(int(h["content-length"]), len(body))
        self.assertEqual(self.multipart(h, body), [
            ((0, 9, size), RANGE_DATA[:10]),
            ((200, 299, size), RANGE_DATA[200:300]),
            ((9995, 9999, size), RANGE_DATA[-5:])])

    def test_directories_welcome_files_and_web_inf(self):
        base = f"http://127.0.0.1:{self.server.port}"
        cases = [
            # path, status, Location or body
            ("/docs", 302, "/docs/"),
            ("/docs/", 200, b"<h1>docs</h1>"),
            ("/both/", 200, b"html"),
            ("/pages/", 302, "/pages/index.csp"),
            ("/pages", 302, "/pages/"),
            ("/app", 302, "/app/index.csp"),
            ("/app/", 302, "/app/index.csp"),
            ("/empty/", 404, None),
            ("/nothing-here.txt", 404, None),
            ("/WEB-INF/web.xml", 404, None),
            ("/web-inf/x", 404, None),
            ("/WEB-INF/", 404, None),
            ("/link.txt", 404, None),
            ("/linkdir/secret.txt", 404, None),
            ("/linkdir", 404, None),
            ("/linkdir/sub", 404, None),
            ("/linkdir/sub/", 404, None),
        ]
        for path, status, expected in cases:
            with self.subTest(path=path):
                s, h, body = self.get(path)
                self.assertEqual(s, status)
                if status == 302:
                    self.assertEqual(h["location"], base + expected)
                elif expected is not None:
                    self.assertEqual(body, expected)
                if status == 404:
                    self.assertIn(b"The requested URL was not found on this server", body)
        status, h, body = self.get("/")
        with open(self.server.path(ROOT + "index.html"), "rb") as f:
            self.assertEqual((status, h["content-type"], body), (200, "text/html", f.read()))

    def test_plus_in_a_path_is_a_plus(self):
        for path, status, body in (("/a+b.txt", 200, b"the file with a plus"),
                                   ("/a%2Bb.txt", 200, b"the file with a plus"),
                                   ("/a%20b.txt", 200, b"the file with a space"),
                                   ("/c%20d.txt", 200, b"only with a space"),
                                   ("/c+d.txt", 404, None),
                                   ("/a+b.txt?x=a+b", 200, b"the file with a plus")):
            with self.subTest(path=path):
                s, _, b = self.get(path)
                self.assertEqual(s, status)
                if body:
                    self.assertEqual(b, body)

    def test_dot_names_are_hidden_unless_allowed(self):
        for path in ("/.env", "/.git/config", "/.git/", "/.git", "/.htpasswd", "/sub/.hidden.txt",
                     "/%2eenv", "/.hidden/page.csp", "/.well-known/.secret", "/sub/../.env"):
            for method in ("GET", "HEAD"):
                with self.subTest(path=path, method=method):
                    s, _, body = self.get(path, method)
                    self.assertEqual(s, 404)
                    self.assertNotIn(b"SECRET-DOT", body)
        for path, body in (("/.well-known/security.txt", b"Contact: mailto:security@example.com\n"),
                           ("/dir.d/x.txt", b"dots inside names are fine"),
                           ("/app/.env", b"dot files allowed here")):
            with self.subTest(path=path):
                self.assertEqual(self.get(path)[::2], (200, body))

    def test_nothing_escapes_the_document_base(self):
        paths = [
            "/%2e%2e/conf/server.xml",
            "/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
            "/..%2f..%2fconf%2fserver.xml",
            "/%2e%2e%2f%2e%2e%2foutside%2fsecret.txt",
            "/..\\..\\conf\\server.xml",
            "/a.txt%00.html",
            "/WEB-INF%00/web.xml",
            "/%00/../conf/server.xml",
            "//WEB-INF/web.xml",
            "/%2fWEB-INF/web.xml",
            "/%57EB-INF/web.xml",
            "/./WEB-INF/web.xml",
            "/docs/..%2fWEB-INF%2fweb.xml",
            "/docs/%2e%2e/WEB-INF/web.xml",
            "/WEB-INF%5cweb.xml",
            "/linkdir/../linkdir/secret.txt",
            "/" + "a/" * 600 + "x",
        ]
        for path in paths:
            with self.subTest(path=path[:60]):
                raw = self.server.raw(f"GET {path} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"
                                      .encode("latin-1"))
                status, _, body = parse_responses(raw)[0]
                self.assertIn(status, (400, 404, 414) if "%00" not in path else (200, 400, 404))
                for secret in SECRETS:
                    self.assertNotIn(secret, body)
        self.assertTrue(self.server.alive())
        self.assertEqual(self.get("/a.txt")[0], 200)

    def test_files_changed_while_cached(self):
        path = self.server.path(ROOT + "changing.txt")
        with open(path, "w") as f:
            f.write("first version\n")
        self.assertEqual(self.get("/changing.txt")[2], b"first version\n")
        with open(path, "w") as f:
            f.write("the second, longer version\n")
        st = os.stat(path)
        os.utime(path, (st.st_atime, st.st_mtime + 5))
        for _ in range(2):
            status, h, body = self.get("/changing.txt")
            self.assertEqual((status, body), (200, b"the second, longer version\n"))
            self.assertEqual(h["etag"], f'"{int(st.st_mtime) + 5}-{st.st_size}"')
        # Truncated in place while its map is cached: an answer of the current contents,
        # then the server goes on serving
        data = os.urandom(256 * 1024)
        path = self.server.write(ROOT + "shrinking.bin", data)
        for new_size in (100 * 1024, 0):
            self.assertEqual(self.get("/shrinking.bin")[0], 200)
            with open(path, "r+b") as f:
                f.truncate(new_size)
            st = os.stat(path)
            os.utime(path, (st.st_atime, st.st_mtime + new_size + 7))
            status, h, body = self.get("/shrinking.bin")
            self.assertEqual((status, body), (200, data[:new_size]), new_size)
            self.assertEqual(h["content-length"], str(new_size))
            self.assertTrue(self.server.alive())
        self.assertEqual(self.get("/a.txt")[0], 200)

    def test_large_file_streams_from_the_map(self):
        size = 100 << 20
        block = os.urandom(1 << 20)
        digest = hashlib.sha256()
        with open(self.server.path(ROOT + "big.bin"), "wb") as f:
            for i in range(100):
                chunk = bytes([i]) + block[1:]
                f.write(chunk)
                digest.update(chunk)
        before = self.server.rss_kib()
        c = self.server.connection(timeout=120)
        try:
            c.request("GET", "/big.bin")
            r = c.getresponse()
            self.assertEqual((r.status, r.getheader("Content-Length")), (200, str(size)))
            received = hashlib.sha256()
            total, peak = 0, before
            while True:
                chunk = r.read(1 << 20)
                if not chunk:
                    break
                received.update(chunk)
                total += len(chunk)
                peak = max(peak, self.server.rss_kib())
        finally:
            c.close()
        self.assertEqual((total, received.hexdigest()), (size, digest.hexdigest()))
        # The file's pages are let go as they are sent: far below the file's 100 MiB
        self.assertLess(peak - before, 32 * 1024, f"resident memory grew from {before} KiB")
        self.assertTrue(self.server.alive())


if __name__ == "__main__":
    run_tests()
