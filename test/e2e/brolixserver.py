"""A started brolix on a copy of the ready home, for end-to-end tests over real sockets.

    server = BrolixServer(bin_dir)          # copies home/, picks a free port
    server.write("webapps/ROOT/a.txt", "x") # files under the copy
    server.start()
    status, headers, body = server.request("GET", "/a.txt")
    raw = server.raw(b"GET / HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n")
    server.stop()

The copy's user database holds the user `admin` (role `admin`) with the password
`ADMIN_PASSWORD`. Tests import this module from test/e2e; it is not a test itself.
"""
import hashlib
import http.client
import os
import re
import shutil
import socket
import sqlite3
import subprocess
import tempfile
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
READY_HOME = os.path.join(SOURCE_DIR, "home")
ADMIN_PASSWORD = "secret-admin"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class BrolixServer:
    def __init__(self, bin_dir, home=READY_HOME, users=None):
        """users: {name: (password, [roles])}; admin is always there."""
        self.bin_dir = os.path.abspath(bin_dir)
        self.tmp = tempfile.mkdtemp(prefix="brolix-e2e-")
        os.chmod(self.tmp, 0o755)
        self.home = os.path.join(self.tmp, "home")
        shutil.copytree(home, self.home, ignore=shutil.ignore_patterns("*.db", "*.log*", "*.pid", "*.clazz"))
        os.makedirs(os.path.join(self.home, "logs"), exist_ok=True)
        os.makedirs(os.path.join(self.home, "db"), exist_ok=True)
        self.port = free_port()
        self.set_port(self.port)
        all_users = {"admin": (ADMIN_PASSWORD, ["admin"])}
        all_users.update(users or {})
        self.make_users(all_users)
        self.process = None
        self.output = None

    # ---------------------------------------------------------------- the home

    def path(self, relative):
        return os.path.join(self.home, relative)

    def write(self, relative, data, mode="w"):
        """Writes a file under the home (text or bytes), making its directories."""
        p = self.path(relative)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        if isinstance(data, bytes) and "b" not in mode:
            mode += "b"
        with open(p, mode) as f:
            f.write(data)
        return p

    def read(self, relative):
        with open(self.path(relative), errors="replace") as f:
            return f.read()

    def set_port(self, port):
        conf = self.path("conf/server.xml")
        with open(conf) as f:
            text = f.read()
        text = re.sub(r'port="8080"', f'port="{port}"', text, count=1)
        with open(conf, "w") as f:
            f.write(text)

    def edit_server_xml(self, old, new):
        conf = self.path("conf/server.xml")
        with open(conf) as f:
            text = f.read()
        assert old in text, old
        with open(conf, "w") as f:
            f.write(text.replace(old, new, 1))

    def make_users(self, users):
        db = self.path("db/users.db")
        if os.path.exists(db):
            os.remove(db)
        con = sqlite3.connect(db)
        with open(self.path("conf/schema.sql")) as f:
            con.executescript(f.read())
        for name, (password, roles) in users.items():
            # The MD5 form is the simplest stored form the realm accepts
            md5 = hashlib.md5(password.encode()).hexdigest() if password else ""
            cur = con.execute("INSERT INTO users(uname, password) VALUES(?, ?)", (name, md5))
            for role in roles:
                con.execute("INSERT OR IGNORE INTO roles(role) VALUES(?)", (role,))
                con.execute("INSERT INTO userroles SELECT ?, id FROM roles WHERE role = ?",
                            (cur.lastrowid, role))
        con.commit()
        con.close()

    # ---------------------------------------------------------------- the process

    def start(self, *args, timeout=30, descriptors=None):
        """descriptors: a lower limit on the server's open files (soft and hard)."""
        self.output = open(os.path.join(self.tmp, "server.out"), "w+")
        limit = None
        if descriptors:
            import resource

            def limit():
                resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))
        self.process = subprocess.Popen(
            [os.path.join(self.bin_dir, "brolix"), "-r", self.home, "-i", *args],
            stdout=self.output, stderr=self.output, stdin=subprocess.DEVNULL, preexec_fn=limit,
            env={"PATH": "/bin:/usr/bin", **{k: v for k, v in os.environ.items()
                                             if k.startswith(("ASAN_", "UBSAN_", "TSAN_"))}})
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("brolix ended at start:\n" + self.log())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("brolix did not listen in time:\n" + self.log())

    def stop(self):
        """Stops the server; returns its exit status (0 for a clean stop)."""
        status = None
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                status = self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                status = self.process.wait()
        elif self.process:
            status = self.process.returncode
        if self.output:
            self.output.close()
            self.output = None
        return status

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def log(self):
        """The server's standard output and error so far."""
        if not self.output:
            return ""
        self.output.flush()
        self.output.seek(0)
        text = self.output.read()
        self.output.seek(0, 2)
        return text

    def cpu_seconds(self):
        """User and system CPU time the server has used so far."""
        with open(f"/proc/{self.process.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def rss_kib(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    # ---------------------------------------------------------------- requests

    def connection(self, timeout=30):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, timeout=30):
        """One request on a new connection: (status, headers as a dict with lower-case
        names, body bytes)."""
        c = self.connection(timeout)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            data = r.read()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, data
        finally:
            c.close()

    def raw(self, data, timeout=5, until_close=True):
        """Sends bytes as they are and returns every byte the server answers until it
        closes the connection (or the timeout passes with nothing more)."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        try:
            s.sendall(data)
            chunks = []
            while True:
                try:
                    b = s.recv(65536)
                except socket.timeout:
                    break
                if not b:
                    break
                chunks.append(b)
                if not until_close:
                    break
            return b"".join(chunks)
        finally:
            s.close()


def parse_responses(data, methods=()):
    """Splits raw bytes into responses: a list of (status, headers dict, body). Handles
    Content-Length and chunked bodies; a response without either takes the rest. methods
    lists the requests' methods in order where some are HEAD (whose answers have no body)."""
    out = []
    methods = list(methods)
    while data:
        head, sep, rest = data.partition(b"\r\n\r\n")
        if not sep:
            break
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        is_head = len(out) < len(methods) and methods[len(out)].upper() == "HEAD"
        if is_head:
            body = b""
        elif headers.get("transfer-encoding", "").lower() == "chunked":
            body = b""
            while True:
                size_line, _, rest = rest.partition(b"\r\n")
                size = int(size_line.split(b";")[0], 16)
                if size == 0:
                    _, _, rest = rest.partition(b"\r\n")
                    break
                body += rest[:size]
                rest = rest[size + 2:]
        elif "content-length" in headers:
            n = int(headers["content-length"])
            body, rest = rest[:n], rest[n:]
        elif status in (204, 304) or 100 <= status < 200:
            body = b""
        else:
            body, rest = rest, b""
        out.append((status, headers, body))
        data = rest
    return out
