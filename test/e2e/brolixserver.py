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
import argparse
import hashlib
import http.client
import os
import random
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
READY_HOME = os.path.join(SOURCE_DIR, "home")
ADMIN_PASSWORD = "secret-admin"


def free_port():
    """A port free on every address, below the range the system gives to outgoing
    connections: a port from that range can be taken by a client of another test before the
    server binds it."""
    low, high = 32768, 61000
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
    except (OSError, ValueError):
        pass
    start, end = (10000, low) if low - 10000 >= 1000 else (high + 1, 65536)
    for _ in range(200):
        port = random.randrange(start, end)
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
                return port
            except OSError:
                continue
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


# -------------------------------------------------------------------- a shared database

def postgres_skip_reason():
    """Why no throwaway PostgreSQL server can be made here, or None"""
    import glob
    if not glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"):
        return "no PostgreSQL server binaries under /usr/lib/postgresql"
    if not shutil.which("psql"):
        return "no psql"
    if os.geteuid() == 0 and not shutil.which("setpriv"):
        return "running as root and no setpriv to run the server as another user"
    return None


class PostgresServer:
    """A throwaway PostgreSQL server on a free loopback port, for a brolix realm:

        db = PostgresServer()           # initdb and start; db.url for the Realm element
        db.load_schema()                # the ready home's schema
        db.add_users({"admin": (ADMIN_PASSWORD, ["admin"])})
        db.query("SELECT count(*) FROM session")
        db.stop()                       # also removes its directory

    Run as root, the server runs as the user postgres (or nobody) through setpriv."""

    PASSWORD = "brolix-e2e"

    def __init__(self):
        import glob
        import pwd
        bins = sorted(glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"),
                      key=lambda p: float(p.split("/")[4]))
        self.bin = os.path.dirname(bins[-1])
        self.tmp = tempfile.mkdtemp(prefix="brolix-e2e-pg-")
        self.data = os.path.join(self.tmp, "data")
        self.as_user = []
        if os.geteuid() == 0:
            try:
                pw = pwd.getpwnam("postgres")
            except KeyError:
                pw = pwd.getpwnam("nobody")
            os.chown(self.tmp, pw.pw_uid, pw.pw_gid)
            self.as_user = ["setpriv", f"--reuid={pw.pw_uid}", f"--regid={pw.pw_gid}",
                            "--clear-groups", "--"]
        pwfile = os.path.join(self.tmp, "password")
        with open(pwfile, "w") as f:
            f.write(self.PASSWORD)
        if self.as_user:
            os.chown(pwfile, pw.pw_uid, pw.pw_gid)
        self._run([os.path.join(self.bin, "initdb"), "-D", self.data, "-U", "brolix",
                   "-A", "scram-sha-256", f"--pwfile={pwfile}", "-E", "UTF8", "--locale=C", "-N"])
        self.port = None
        for _ in range(3):  # another program may take the free port first
            port = free_port()
            try:
                self._start(port)
                self.port = port
                break
            except RuntimeError:
                continue
        if self.port is None:
            self.stop()
            raise RuntimeError("the throwaway PostgreSQL server did not start")
        self.url = f"postgresql://brolix:{self.PASSWORD}@127.0.0.1:{self.port}/postgres"

    def _start(self, port):
        options = (f"-c listen_addresses=127.0.0.1 -c port={port} "
                   f"-c unix_socket_directories={self.tmp} -c fsync=off "
                   "-c full_page_writes=off -c max_connections=60")
        self._run([os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-l",
                   os.path.join(self.tmp, "server.log"), "-w", "-t", "60", "-o", options, "start"])

    def pause(self):
        """Stops the server (its clients' connections break); resume() starts it again on
        the same port"""
        self._run([os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-m", "fast", "-w", "stop"])

    def resume(self):
        self._start(self.port)

    def _run(self, command):
        r = subprocess.run(self.as_user + command, cwd="/", stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0:
            raise RuntimeError(" ".join(command) + " failed:\n" + r.stdout)

    def query(self, sql):
        """Runs SQL with psql; the rows as lists of texts"""
        r = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-F", "\t", "-v", "ON_ERROR_STOP=1",
                            "-h", "127.0.0.1", "-p", str(self.port), "-U", "brolix",
                            "-d", "postgres", "-c", sql],
                           env={**os.environ, "PGPASSWORD": self.PASSWORD},
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(f"psql failed: {r.stderr}")
        return [line.split("\t") for line in r.stdout.splitlines() if line]

    def load_schema(self):
        with open(os.path.join(READY_HOME, "conf/schema.sql")) as f:
            self.query(f.read())

    def add_users(self, users):
        """users: {name: (password, [roles])}, stored as the realm's MD5 form"""
        for name, (password, roles) in users.items():
            md5 = hashlib.md5(password.encode()).hexdigest() if password else ""
            q = lambda s: "'" + s.replace("'", "''") + "'"  # noqa: E731
            self.query(f"INSERT INTO users(id, uname, password) VALUES("
                       f"(SELECT coalesce(max(id), 0) + 1 FROM users), {q(name)}, {q(md5)})")
            for role in roles:
                self.query(f"INSERT INTO roles(id, role) SELECT (SELECT coalesce(max(id), 0) + 1 "
                           f"FROM roles), {q(role)} WHERE NOT EXISTS (SELECT 1 FROM roles WHERE "
                           f"role = {q(role)})")
                self.query(f"INSERT INTO userroles SELECT u.id, r.id FROM users u, roles r "
                           f"WHERE u.uname = {q(name)} AND r.role = {q(role)}")

    def stop(self):
        if self.port is not None:
            try:
                self._run([os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-m", "immediate",
                           "-w", "stop"])
            except RuntimeError:
                pass
            self.port = None
        shutil.rmtree(self.tmp, ignore_errors=True)


# -------------------------------------------------------------------- a load balancer

class Nginx:
    """nginx from the system in front of brolix servers: a round-robin upstream over the
    ports, on a free port of its own, with its configuration in a temporary directory.
    Each answer carries the upstream that served it in the header X-Upstream."""

    def __init__(self, ports):
        self.tmp = tempfile.mkdtemp(prefix="brolix-e2e-nginx-")
        os.chmod(self.tmp, 0o755)
        self.port = free_port()
        upstreams = "".join(f"        server 127.0.0.1:{p} max_fails=1 fail_timeout=60s;\n"
                            for p in ports)
        self.conf = os.path.join(self.tmp, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(f"""worker_processes 1;
daemon off;
pid {self.tmp}/nginx.pid;
error_log {self.tmp}/error.log;
events {{ worker_connections 256; }}
http {{
    access_log off;
    client_body_temp_path {self.tmp}/body;
    proxy_temp_path {self.tmp}/proxy;
    fastcgi_temp_path {self.tmp}/fastcgi;
    uwsgi_temp_path {self.tmp}/uwsgi;
    scgi_temp_path {self.tmp}/scgi;
    upstream brolix {{
{upstreams}    }}
    server {{
        listen 127.0.0.1:{self.port};
        location / {{
            proxy_pass http://brolix;
            proxy_set_header Host $http_host;
            proxy_next_upstream error timeout;
            proxy_connect_timeout 5s;
            add_header X-Upstream $upstream_addr always;
        }}
    }}
}}
""")
        self.process = subprocess.Popen(
            [shutil.which("nginx") or "/usr/sbin/nginx", "-c", self.conf, "-p", self.tmp,
             "-e", os.path.join(self.tmp, "error.log")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("nginx ended at start:\n" + self.log())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("nginx did not listen in time:\n" + self.log())

    def log(self):
        try:
            with open(os.path.join(self.tmp, "error.log")) as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


def run_tests(skip_reason=None):
    """The entry point of an end-to-end test file: `--bin DIR` (the built programs) becomes
    the file's BIN, the other arguments go to unittest. `skip_reason`, when given, is called
    first; a text it returns skips the whole file (exit status 77, which ctest reports as
    skipped)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    opts, rest = parser.parse_known_args()
    sys.modules["__main__"].BIN = os.path.abspath(opts.bin)
    reason = skip_reason() if skip_reason else None
    if reason:
        print("skipped: " + reason)
        sys.exit(77)
    unittest.main(module="__main__", argv=[sys.argv[0], *rest], verbosity=2)
