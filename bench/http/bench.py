#!/usr/bin/env python3
"""Brolix side by side with nginx (and Tomcat 10 and Kore when installed) under wrk.

Started by bench/http/run.sh, which builds the Release server and the servlet modules
first; run.sh --help lists the options. Every server runs alone on loopback; each round
starts every server configuration in turn and measures its cases, so the rounds
interleave the servers; the table shows the medians of the rounds. Python 3 standard
library only.
"""
import argparse
import hashlib
import http.client
import os
import re
import resource
import selectors
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE_DIR, "test", "e2e"))
import brolixserver as e2e  # noqa: E402 (the throwaway PostgreSQL server and nginx in front)
HELLO = b"Hello, World!"
ADMIN_PASSWORD = "bench-admin"
CLK_TCK = os.sysconf("SC_CLK_TCK")

# ------------------------------------------------------------------ processes and cleanup

_processes = []
_tmpdirs = []


def _cleanup():
    for p in reversed(_processes):
        _end(p)
    _processes.clear()
    for d in _tmpdirs:
        shutil.rmtree(d, ignore_errors=True)
    _tmpdirs.clear()


def _end(p, sig=signal.SIGTERM, wait=15):
    """Ends a process this script started, and its process group (nginx's workers)."""
    if p.poll() is not None:
        return
    try:
        os.killpg(p.pid, sig)
    except OSError:
        p.send_signal(sig)
    try:
        p.wait(timeout=wait)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except OSError:
            p.kill()
        p.wait()


def _on_signal(signum, frame):
    raise KeyboardInterrupt


def _raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY:
        hard = 1 << 20
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (ValueError, OSError):
        pass


def spawn(argv, log, env=None, cwd=None):
    """Starts a program in its own process group with the descriptor limit raised."""
    out = open(log, "a")
    p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                         env=env, cwd=cwd, start_new_session=True, preexec_fn=_raise_nofile)
    out.close()
    _processes.append(p)
    return p


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, process, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if process.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def tail(path, lines=6):
    try:
        with open(path, errors="replace") as f:
            return " | ".join(f.read().strip().splitlines()[-lines:])
    except OSError:
        return ""


# ------------------------------------------------------------------ /proc readings

def process_tree(pid):
    """The pid and its descendants (nginx's and Kore's workers)."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime of every thread
        except (OSError, IndexError, ValueError):
            pass
    return total / CLK_TCK


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def _task_switches(pids, seen):
    """Records every live thread's voluntary and involuntary switch counts in seen."""
    for pid in pids:
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for t in tasks:
            vol = invol = None
            try:
                with open(f"/proc/{pid}/task/{t}/status") as f:
                    for line in f:
                        if line.startswith("voluntary_ctxt_switches:"):
                            vol = int(line.split()[1])
                        elif line.startswith("nonvoluntary_ctxt_switches:"):
                            invol = int(line.split()[1])
            except OSError:
                continue
            if vol is not None and invol is not None:
                seen[(pid, t)] = (vol, invol)


class SwitchCounter:
    """Context switches of a server's threads over a run. Threads come and go (a worker
    pool grows and shrinks), so every thread is sampled while the run lasts and a thread
    that ends keeps its last reading; perf stat, when it works, gives the exact total."""

    def __init__(self, pids):
        import threading
        self.pids = pids
        self.before, self.seen = {}, {}
        _task_switches(pids, self.before)
        self.stop_event = threading.Event()
        self.sampler = threading.Thread(target=self._sample, daemon=True)
        self.perf = None
        if shutil.which("perf"):
            self.perf_out = tempfile.mktemp(prefix="brolix-bench-perf-")
            argv = ["perf", "stat", "-x,", "-e", "context-switches", "-o", self.perf_out,
                    "-p", ",".join(str(p) for p in pids)]
            self.perf = subprocess.Popen(argv, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, start_new_session=True)
            _processes.append(self.perf)
            time.sleep(0.5)
        self.sampler.start()

    def _sample(self):
        while not self.stop_event.wait(0.1):
            _task_switches(self.pids, self.seen)

    def stop(self):
        """(voluntary, involuntary, exact total or None)"""
        self.stop_event.set()
        self.sampler.join()
        _task_switches(self.pids, self.seen)
        vol = invol = 0
        for key, (v, i) in self.seen.items():
            v0, i0 = self.before.get(key, (0, 0))
            vol += v - v0
            invol += i - i0
        total = None
        if self.perf:
            _end(self.perf, signal.SIGINT)
            _processes.remove(self.perf)
            try:
                with open(self.perf_out) as f:
                    for line in f:
                        fields = line.split(",")
                        if len(fields) > 2 and "context-switches" in fields[2]:
                            total = int(fields[0])
                os.unlink(self.perf_out)
            except (OSError, ValueError):
                pass
        return vol, invol, total


def thread_count(pids):
    n = 0
    for pid in pids:
        try:
            n += len(os.listdir(f"/proc/{pid}/task"))
        except OSError:
            pass
    return n


# ------------------------------------------------------------------ HTTP helpers

def fetch(port, method, path, body=None, headers=None, timeout=10):
    """One request on a new connection: (status, headers list, body); status 0 and the
    error text as body when the connection fails."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        return r.status, r.getheaders(), r.read()
    except (OSError, http.client.HTTPException) as e:
        return 0, [], str(e).encode()
    finally:
        c.close()


def session_cookie(headers, cookie="xsessionid"):
    for name, value in headers:
        if name.lower() == "set-cookie":
            m = re.match(rf"\s*((?:__Secure-)?{cookie}=[A-Za-z0-9.]+)", value)
            if m:
                return m.group(1)
    return None


REDIRECTS = (301, 302, 303, 307)


def login_env(page, action, user_field, password_field, cookie):
    """login.lua's variables: the protected page, the login action, the form's fields, the
    bench user and the session cookie's name."""
    return {"BENCH_LOGIN_PAGE": page, "BENCH_LOGIN_ACTION": action,
            "BENCH_LOGIN_USER_FIELD": user_field, "BENCH_LOGIN_PASSWORD_FIELD": password_field,
            "BENCH_LOGIN_USER": "admin", "BENCH_LOGIN_PASSWORD": ADMIN_PASSWORD,
            "BENCH_LOGIN_COOKIE": cookie}


def brief(status, body):
    m = re.search(rb"<title>(.*?)</title>", body, re.I | re.S)
    text = (m.group(1) if m else body[:60]).decode("latin-1")
    text = " ".join(text.split())
    return f"{status} {text}" if status else f"no answer ({text})"


# ------------------------------------------------------------------ wrk

_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 6e4, "h": 3.6e6}


def _ms(text):
    m = re.match(r"([\d.]+)(us|ms|s|m|h)$", text)
    return float(m.group(1)) * _UNITS[m.group(2)] if m else None


def parse_wrk(out):
    r = {"rps": None, "requests": 0, "p50": None, "p99": None, "errors": 0, "non2xx": 0}
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if m:
        r["rps"] = float(m.group(1))
    m = re.search(r"(\d+) requests in", out)
    if m:
        r["requests"] = int(m.group(1))
    for pct, key in (("50", "p50"), ("99", "p99")):
        m = re.search(rf"^\s+{pct}(?:\.000)?%\s+(\S+)", out, re.M)
        if m:
            r[key] = _ms(m.group(1))
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        r["errors"] = sum(int(x) for x in m.groups())
        r["error_text"] = m.group(0)
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        r["non2xx"] = int(m.group(1))
    return r


def run_wrk_counted(argv, env, threads, wait=None):
    """Runs wrk with count.lua and ends it (SIGINT: it prints its summary) as soon as every
    thread has had its answers, instead of after the whole duration."""
    done = tempfile.mkdtemp(prefix="brolix-bench-done-")
    env = dict(env)
    env["BENCH_DONE_DIR"] = done
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         env=env)
    started = time.time()
    try:
        while p.poll() is None and len(os.listdir(done)) < threads:
            if wait is not None and time.time() - started > wait:
                break
            time.sleep(0.02)
        if p.poll() is None:
            p.send_signal(signal.SIGINT)
        out, _ = p.communicate(timeout=30)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        shutil.rmtree(done, ignore_errors=True)
    r = parse_wrk(out)
    if r["rps"] is None:
        r["failure"] = "wrk failed: " + " ".join(out.split())[:160]
    return r


def wrk_argv(port, path, conns, threads, duration, script=None, cookie=None, timeout="5s",
             cpu=None):
    argv = []
    if cpu is not None:
        argv += ["taskset", "-c", str(cpu)]
    argv += ["wrk", f"-t{threads}", f"-c{conns}", f"-d{duration}s", "--latency",
             f"--timeout={timeout}"]
    if cookie:
        argv += ["-H", f"Cookie: {cookie}"]
    if script:
        argv += ["-s", os.path.join(HERE, script)]
    argv.append(f"http://127.0.0.1:{port}{path}")
    return argv


def wrk_env(cookie=None, **extra):
    env = dict(os.environ)
    env["BENCH_COOKIE"] = cookie or ""
    env.update({k: str(v) for k, v in extra.items()})
    return env


def parse_logins(out):
    """login.lua's count: (logins, login pages, other answers, seconds) or None"""
    m = re.search(r"logins: (\d+) redirects, (\d+) login pages, (\d+) other answers in "
                  r"(\d+) us", out)
    if not m:
        return None
    return int(m.group(1)), int(m.group(2)), int(m.group(3)), int(m.group(4)) / 1e6


def run_wrk(argv, env=None, wait=None):
    p = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=wait)
    out = p.stdout + p.stderr
    r = parse_wrk(out)
    if r["rps"] is None:
        r["failure"] = "wrk failed: " + " ".join(out.split())[:160]
    return r


class AcceptProbe:
    """While a row runs: every ~50 ms a new connection asks GET /hello, timed from the
    connect to the whole answer, so a server that accepts late under load shows it. Ends
    by itself after duration seconds; a probe gives up after timeout seconds."""
    INTERVAL = 0.05
    REQUEST = b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"

    def __init__(self, port, duration, timeout=10):
        import threading
        self.port, self.timeout = port, timeout
        self.deadline = time.monotonic() + duration
        self.times, self.failures = [], 0  # milliseconds of the complete answers
        self.stop_event = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _probe(self):
        end = time.monotonic() + self.timeout
        data = b""
        with socket.create_connection(("127.0.0.1", self.port), timeout=self.timeout) as s:
            s.sendall(self.REQUEST)
            while not _complete(data) and time.monotonic() < end:
                s.settimeout(max(0.001, end - time.monotonic()))
                b = s.recv(65536)
                if not b:
                    break
                data += b
        return data.startswith(b"HTTP/1.1 200") and _complete(data)

    def _run(self):
        due = time.monotonic()
        while not self.stop_event.is_set() and time.monotonic() < self.deadline:
            t0 = time.monotonic()
            try:
                ok = self._probe()
            except OSError:
                ok = False
            if ok:
                self.times.append((time.monotonic() - t0) * 1000)
            else:
                self.failures += 1
            due = max(due + self.INTERVAL, time.monotonic())
            self.stop_event.wait(due - time.monotonic())

    def stop(self):
        """The figures for the row's notes"""
        self.stop_event.set()
        self.thread.join(self.timeout + 5)
        t = sorted(self.times)
        if not t:
            return f"accept probe: no answer to {self.failures} new connections"
        p99 = t[min(len(t) - 1, int(len(t) * 0.99))]
        slow = sum(1 for v in t if v > 10)
        return (f"accept probe: {len(t)} new connections, connect to answer p50 "
                f"{fmt_ms(statistics.median(t))}, p99 {fmt_ms(p99)}, max {fmt_ms(t[-1])}; "
                f"{slow} over 10 ms, {self.failures} failed")


# ------------------------------------------------------------------ the document base

def page_template(rows=56):
    """A server page rendering about 4 KiB: a table of rows with escaped values."""
    return ("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
            "<title>Benchmark page</title></head>\n<body>\n"
            "<?cs set:Title = \"Fish & chips <daily>\" ?>"
            "<h1><?cs var:html_escape(Title) ?></h1>\n<table>\n"
            f"<?cs loop:i = 1, {rows} ?>"
            "<tr><td><?cs var:i ?></td><td><?cs var:html_escape(Title) ?></td>"
            "<td><?cs var:#i * 7 ?></td></tr>\n"
            "<?cs /loop ?></table>\n</body></html>\n")


def page_expected(rows=56):
    """What page_template renders, written as a static file for the static rows (replaced
    by the server's own rendering when it serves server pages)."""
    title = "Fish &amp; chips &lt;daily&gt;"
    out = ["<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
           "<title>Benchmark page</title></head>\n<body>\n"
           f"<h1>{title}</h1>\n<table>\n"]
    for i in range(1, rows + 1):
        out.append(f"<tr><td>{i}</td><td>{title}</td><td>{i * 7}</td></tr>\n")
    out.append("</table>\n</body></html>\n")
    return "".join(out).encode()


WEB_XML = """<?xml version="1.0" encoding="UTF-8"?>
<web-app>
  <servlet-mapping><servlet-name>hello</servlet-name><url-pattern>/admin/hello</url-pattern></servlet-mapping>
  <security-constraint>
    <web-resource-collection><url-pattern>/admin/*</url-pattern></web-resource-collection>
    <auth-constraint><role-name>admin</role-name></auth-constraint>
  </security-constraint>
  <login-config>
    <auth-method>FORM</auth-method><realm-name>Bench</realm-name>
    <form-login-config><form-login-page>/login</form-login-page><form-error-page>/login</form-error-page></form-login-config>
  </login-config>
</web-app>
"""


# The built-in status servlet mapped beside the rest: what its counters cost the hello case
STATUS_MAPPING = ("  <servlet-mapping><servlet-name>StatusServlet</servlet-name>"
                  "<url-pattern>/status</url-pattern></servlet-mapping>\n")
WEB_XML_STATUS = WEB_XML.replace("<web-app>\n", "<web-app>\n" + STATUS_MAPPING, 1)


def make_docbase(docbase, servlets):
    os.makedirs(os.path.join(docbase, "WEB-INF", "classes"), exist_ok=True)
    for name in ("hello", "sleep", "compute", "login"):
        shutil.copy(os.path.join(servlets, f"{name}.clazz"),
                    os.path.join(docbase, "WEB-INF", "classes", f"{name}.clazz"))
    with open(os.path.join(docbase, "WEB-INF", "web.xml"), "w") as f:
        f.write(WEB_XML)
    seed = hashlib.sha256(b"bench").digest()
    with open(os.path.join(docbase, "static1k.txt"), "wb") as f:
        f.write((seed.hex() * 16)[:1023].encode() + b"\n")
    with open(os.path.join(docbase, "static1m.bin"), "wb") as f:
        f.write(hashlib.sha256(b"one").digest() * (1 << 15))
    with open(os.path.join(docbase, "page.csp"), "w") as f:
        f.write(page_template())
    with open(os.path.join(docbase, "page.html"), "wb") as f:
        f.write(page_expected())
    with open(os.path.join(docbase, "hello.txt"), "wb") as f:
        f.write(HELLO)


# ------------------------------------------------------------------ servers

class Server:
    """One server configuration: started and stopped once per round."""
    name = "?"
    peer = False

    def __init__(self, bench):
        self.bench = bench
        self.process = None
        self.port = None
        self.log = None
        self.unavailable = None  # why this configuration cannot run at all

    def pids(self):
        return process_tree(self.process.pid) if self.alive() else []

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def stop(self):
        if self.process:
            _end(self.process)
            if self.process in _processes:
                _processes.remove(self.process)
            self.process = None

    def prepare(self, path, cookie=None):
        """Checks that path answers 2xx before it is measured; returns why not, else None."""
        status, _, body = fetch(self.port, "GET", path,
                                headers={"Cookie": cookie} if cookie else None)
        if not 200 <= status < 300:
            return f"GET {path} answers {brief(status, body)}"
        return None


class Brolix(Server):
    def __init__(self, bench, keepalive, status=False, busy_poll=0, sessions=None):
        super().__init__(bench)
        self.keepalive = keepalive
        self.status = status  # the status servlet mapped
        self.busy_poll = busy_poll  # the connector's busyPoll, microseconds
        # The context's sessionTimeout and maxActiveSessions, when not 30m and 10000
        self.sessions = sessions
        self.name = "Brolix" if keepalive == 100 else f"Brolix, keep-alive {keepalive}"
        if status:
            self.name += ", status servlet"
        if busy_poll:
            self.name += f", busyPoll {busy_poll}"
        if sessions:
            self.name += f", sessions {sessions[0]}"
        self.budget_accepted = None
        self.cookie = None
        self.login_failure = None
        self.login_action = None

    def write_conf(self, home=None, port=None, realm="sqlite:///db/users.db", context=""):
        home = home or self.bench.brolix_home
        port = port or self.port
        attr = self.bench.args.keepalive_attribute
        busy = f' busyPoll="{self.busy_poll}"' if self.busy_poll else ""
        timeout, most = self.sessions or ("30m", 10000)
        with open(os.path.join(home, "conf", "server.xml"), "w") as f:
            f.write(f"""<?xml version="1.0" encoding="UTF-8"?>
<Server>
  <Service>
    <Connector port="{port}" address="127.0.0.1" connectionTimeout="30s"
               processors="{self.bench.args.processors}" processorTimeout="30s"
               contentLengthLimit="50MB" contentLengthBufferLimit="32KiB"
               {attr}="{self.keepalive}"{busy}/>
    <Engine defaultHost="localhost" fileCache="64MB">
      <ErrorLogger directory="logs" fileName="error.log"/>
      <Realm url="{realm}" minConnections="2" maxConnections="10"
             reapConnections="300"/>
      <Host name="localhost" appBase="webapps">
        <Logger directory="logs" fileName="localhost.log"/>
        <Context path="" docBase="ROOT" sessionTimeout="{timeout}" maxActiveSessions="{most}"{context}/>
      </Host>
    </Engine>
  </Service>
</Server>
""")

    def write_web_xml(self, text):
        with open(os.path.join(self.bench.docbase, "WEB-INF", "web.xml"), "w") as f:
            f.write(text)

    def stop(self):
        super().stop()
        if self.status:
            self.write_web_xml(WEB_XML)

    def start(self):
        self.port = free_port()
        self.write_conf()
        # The configurations share the home: the status one maps its servlet while it runs
        self.write_web_xml(WEB_XML_STATUS if self.status else WEB_XML)
        self.log = os.path.join(self.bench.tmp,
                                f"brolix-{self.keepalive}{'-status' if self.status else ''}"
                                f"{f'-busy{self.busy_poll}' if self.busy_poll else ''}"
                                f"{'-sessions' if self.sessions else ''}.out")
        brolix = os.path.join(self.bench.args.bin, "brolix")
        self.process = spawn([brolix, "-r", self.bench.brolix_home, "-i"], self.log)
        if not wait_listening(self.port, self.process):
            why = tail(self.log)
            self.stop()
            return f"brolix did not start: {why}"
        attr = self.bench.args.keepalive_attribute
        with open(self.log, errors="replace") as f:
            self.budget_accepted = f"Unknown configure parameter '{attr}'" not in f.read()
        self.cookie = None
        self.login_failure = None
        self.login_action = None
        return None

    def login(self):
        """Logs in through the FORM login once per start; the session cookie for the
        protected page, or None with login_failure saying why."""
        if self.cookie or self.login_failure:
            return self.cookie
        status, headers, body = fetch(self.port, "GET", "/admin/hello")
        if status == 200 and body == HELLO:
            self.login_failure = ("the protected page is served without a login "
                                  "(this build does not enforce the security constraint)")
            return None
        cookie = session_cookie(headers)
        if not cookie:
            self.login_failure = (f"GET /admin/hello without a login answers "
                                  f"{brief(status, body)} and no session cookie")
            return None
        form = f"x_username=admin&x_password={ADMIN_PASSWORD}"
        # The context's own login action, else the one relative to the protected page
        for action in ("/x_security_check", "/admin/x_security_check"):
            status, headers, body = fetch(self.port, "POST", action, form, {
                "Cookie": cookie, "Content-Type": "application/x-www-form-urlencoded"})
            if status in REDIRECTS:
                break
        if status not in REDIRECTS:
            self.login_failure = f"the login answers {brief(status, body)}"
            return None
        self.login_action = action
        cookie = session_cookie(headers) or cookie
        status, _, body = fetch(self.port, "GET", "/admin/hello", headers={"Cookie": cookie})
        if status != 200 or body != HELLO:
            self.login_failure = f"after the login the page answers {brief(status, body)}"
            return None
        self.cookie = cookie
        return cookie

    def login_flow(self):
        """The FORM login the login case repeats (login.lua's variables), once it has
        worked here; None with login_failure saying why not."""
        if not self.login():
            return None
        return login_env("/admin/hello", self.login_action, "x_username", "x_password",
                         self.cookie.split("=", 1)[0])


class SharedBrolix(Brolix):
    """Brolix with sessions shared through a throwaway PostgreSQL server: two servers
    behind nginx (round robin, no stickiness), or one of them asked directly. The
    PostgreSQL server and nginx come from the end-to-end tests' fixtures."""

    def __init__(self, bench, balanced):
        super().__init__(bench, 100)
        self.balanced = balanced
        self.name = "2 Brolix, nginx, PostgreSQL" if balanced else "1 Brolix, PostgreSQL"
        self.db = None
        self.lb = None
        self.group = []  # (process, port)
        self.unavailable = e2e.postgres_skip_reason()
        if not self.unavailable and not shutil.which("nginx"):
            self.unavailable = "nginx is not installed (scripts/install-deps.sh)"

    def pids(self):
        return [pid for p, _ in self.group if p.poll() is None for pid in process_tree(p.pid)]

    def alive(self):
        return bool(self.group) and all(p.poll() is None for p, _ in self.group)

    def start(self):
        self.cookie = None
        self.login_failure = None
        self.db = e2e.PostgresServer()
        self.db.load_schema()
        self.db.add_users({"admin": (ADMIN_PASSWORD, ["admin"])})
        for i in range(2 if self.balanced else 1):
            home = os.path.join(self.bench.tmp, f"shared-{i}")
            shutil.rmtree(home, ignore_errors=True)
            shutil.copytree(self.bench.brolix_home, home, ignore=shutil.ignore_patterns("*.db", "*.log*"))
            port = free_port()
            self.write_conf(home, port, self.db.url, ' sharedSessions="true"')
            log = os.path.join(self.bench.tmp, f"shared-{i}.out")
            process = spawn([os.path.join(self.bench.args.bin, "brolix"), "-r", home, "-i"], log)
            self.group.append((process, port))
            self.log = log
            if not wait_listening(port, process):
                why = tail(log)
                self.stop()
                return f"brolix did not start: {why}"
        self.process = self.group[0][0]
        if self.balanced:
            self.lb = e2e.Nginx([port for _, port in self.group])
            self.port = self.lb.port
        else:
            self.port = self.group[0][1]
        return None

    def stop(self):
        for p, _ in self.group:
            _end(p)
            if p in _processes:
                _processes.remove(p)
        self.group = []
        self.process = None
        if self.lb:
            self.lb.stop()
            self.lb = None
        if self.db:
            self.db.stop()
            self.db = None

    def transactions(self):
        """Transactions the database has counted (each statement of the servers is one)"""
        rows = self.db.query("SELECT xact_commit + xact_rollback FROM pg_stat_database "
                             "WHERE datname = 'postgres'")
        return int(rows[0][0])


class Nginx(Server):
    peer = True

    def __init__(self, bench, keepalive):
        super().__init__(bench)
        self.keepalive = keepalive
        self.name = "nginx" if keepalive == 100 else f"nginx, keep-alive {keepalive}"
        if not shutil.which("nginx"):
            self.unavailable = "nginx is not installed (scripts/install-deps.sh bench)"

    def start(self):
        self.port = free_port()
        prefix = os.path.join(self.bench.tmp, f"nginx-{self.keepalive}")
        os.makedirs(prefix, exist_ok=True)
        conf = os.path.join(prefix, "nginx.conf")
        docbase = self.bench.docbase
        with open(conf, "w") as f:
            f.write(f"""daemon off;
master_process on;
worker_processes 2;
worker_rlimit_nofile 30000;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log;
events {{ worker_connections 12000; multi_accept on; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  open_file_cache max=1000 inactive=60s;
  open_file_cache_valid 60s;
  keepalive_requests {self.keepalive};
  keepalive_timeout 30s;
  client_body_temp_path {prefix}/body;
  types {{ text/plain txt; text/html html; application/octet-stream bin; }}
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{self.port};
    root {docbase};
    location = /hello {{ default_type text/plain; return 200 "Hello, World!"; }}
  }}
}}
""")
        self.log = os.path.join(prefix, "nginx.out")
        self.process = spawn(["nginx", "-p", prefix, "-e", f"{prefix}/error.log", "-c", conf],
                             self.log)
        if not wait_listening(self.port, self.process):
            why = tail(self.log) or tail(f"{prefix}/error.log")
            self.stop()
            return f"nginx did not start: {why}"
        return None


TOMCAT_HOME = "/usr/share/tomcat10"
TOMCAT_SERVLET_JAR = "/usr/share/tomcat10/lib/servlet-api.jar"

TOMCAT_HELLO = """import java.io.IOException;
import jakarta.servlet.http.*;
public class %s extends HttpServlet {
  protected void doGet(HttpServletRequest q, HttpServletResponse r) throws IOException {
    %s
    r.setContentType("text/plain");
    byte[] b = "%s".getBytes();
    r.setContentLength(b.length);
    r.getOutputStream().write(b);
  }
}
"""

TOMCAT_JSP = """<%@ page contentType="text/html; charset=UTF-8" session="false" %><%!
static String esc(String s) { return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;"); }
%><% String title = esc("Fish & chips <daily>"); %><!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Benchmark page</title></head>
<body>
<h1><%= title %></h1>
<table>
<% for (int i = 1; i <= 56; i++) { %><tr><td><%= i %></td><td><%= title %></td><td><%= i * 7 %></td></tr>
<% } %></table>
</body></html>
"""


# Spins for 200 ms as the computing servlet does; the sum is used, so the JIT keeps the work
TOMCAT_COMPUTE = """long end = System.nanoTime() + 200000000L;
    long x = end;
    do {
      for (int i = 0; i < 1000; i++) x = x * 6364136223846793005L + 1442695040888963407L;
    } while (System.nanoTime() < end);
    if (x == 42) r.setHeader("X-Sum", Long.toString(x));"""

TOMCAT_LOGIN_PAGE = """<html><body><form method="POST" action="j_security_check">
<input name="j_username"><input name="j_password" type="password"><input type="submit">
</form></body></html>
"""


class Tomcat(Server):
    """Tomcat 10 from Debian's files on a base directory of its own (no system service):
    a hello servlet, the sleeping and the computing servlet (compiled with javac here), a
    JSP of the server page's output, and the hello servlet behind FORM login with the bench
    user in a MemoryRealm. Its maxThreads is Brolix's processors."""
    name = "Tomcat"
    peer = True

    def __init__(self, bench):
        super().__init__(bench)
        if not os.path.exists(os.path.join(TOMCAT_HOME, "bin", "catalina.sh")):
            self.unavailable = "Tomcat not installed (scripts/install-deps.sh bench-peers)"
        elif not shutil.which("javac") or not os.path.exists(TOMCAT_SERVLET_JAR):
            self.unavailable = "javac or the servlet jar missing (scripts/install-deps.sh bench-peers)"
        self.base = None
        self.login_failure = None

    def _make_base(self):
        base = os.path.join(self.bench.tmp, "tomcat")
        root = os.path.join(base, "webapps", "ROOT")
        classes = os.path.join(root, "WEB-INF", "classes")
        os.makedirs(classes, exist_ok=True)
        for d in ("logs", "temp", "work", "conf"):
            os.makedirs(os.path.join(base, d), exist_ok=True)
        sources = []
        for cls, pause, text in (("Hello", "", "Hello, World!"),
                                 ("Sleep", "try { Thread.sleep(50); } catch (InterruptedException e) {}",
                                  "Slept 50 ms\\n"),
                                 ("Compute", TOMCAT_COMPUTE, "Computed 200 ms\\n")):
            src = os.path.join(classes, f"{cls}.java")
            with open(src, "w") as f:
                f.write(TOMCAT_HELLO % (cls, pause, text))
            sources.append(src)
        p = subprocess.run(["javac", "-cp", TOMCAT_SERVLET_JAR, "-d", classes, *sources],
                           capture_output=True, text=True)
        if p.returncode != 0:
            raise RuntimeError("javac failed: " + " ".join(p.stderr.split())[:200])
        with open(os.path.join(root, "WEB-INF", "web.xml"), "w") as f:
            f.write("""<?xml version="1.0" encoding="UTF-8"?>
<web-app xmlns="https://jakarta.ee/xml/ns/jakartaee" version="6.0">
  <servlet><servlet-name>jsp</servlet-name>
    <servlet-class>org.apache.jasper.servlet.JspServlet</servlet-class>
    <init-param><param-name>development</param-name><param-value>false</param-value></init-param>
    <load-on-startup>1</load-on-startup></servlet>
  <servlet-mapping><servlet-name>jsp</servlet-name><url-pattern>*.jsp</url-pattern></servlet-mapping>
  <servlet><servlet-name>default</servlet-name>
    <servlet-class>org.apache.catalina.servlets.DefaultServlet</servlet-class></servlet>
  <servlet-mapping><servlet-name>default</servlet-name><url-pattern>/</url-pattern></servlet-mapping>
  <servlet><servlet-name>hello</servlet-name><servlet-class>Hello</servlet-class></servlet>
  <servlet><servlet-name>sleep</servlet-name><servlet-class>Sleep</servlet-class></servlet>
  <servlet><servlet-name>compute</servlet-name><servlet-class>Compute</servlet-class></servlet>
  <servlet-mapping><servlet-name>hello</servlet-name><url-pattern>/hello</url-pattern>
    <url-pattern>/admin/hello</url-pattern></servlet-mapping>
  <servlet-mapping><servlet-name>sleep</servlet-name><url-pattern>/sleep</url-pattern></servlet-mapping>
  <servlet-mapping><servlet-name>compute</servlet-name><url-pattern>/compute</url-pattern></servlet-mapping>
  <security-constraint>
    <web-resource-collection><web-resource-name>admin</web-resource-name>
      <url-pattern>/admin/*</url-pattern></web-resource-collection>
    <auth-constraint><role-name>admin</role-name></auth-constraint>
  </security-constraint>
  <login-config>
    <auth-method>FORM</auth-method><realm-name>Bench</realm-name>
    <form-login-config><form-login-page>/login.html</form-login-page>
      <form-error-page>/error.html</form-error-page></form-login-config>
  </login-config>
  <security-role><role-name>admin</role-name></security-role>
</web-app>
""")
        with open(os.path.join(root, "page.jsp"), "w") as f:
            f.write(TOMCAT_JSP)
        with open(os.path.join(root, "login.html"), "w") as f:
            f.write(TOMCAT_LOGIN_PAGE)
        with open(os.path.join(root, "error.html"), "w") as f:
            f.write("<html><body>Login failed</body></html>\n")
        # The bench user in plain text, which Tomcat's MemoryRealm compares as it is
        with open(os.path.join(base, "conf", "tomcat-users.xml"), "w") as f:
            f.write(f"""<?xml version="1.0" encoding="UTF-8"?>
<tomcat-users>
  <role rolename="admin"/>
  <user username="admin" password="{ADMIN_PASSWORD}" roles="admin"/>
</tomcat-users>
""")
        return base

    def start(self):
        if self.base is None:
            self.base = self._make_base()
        self.port = free_port()
        with open(os.path.join(self.base, "conf", "server.xml"), "w") as f:
            f.write(f"""<?xml version="1.0" encoding="UTF-8"?>
<Server port="-1" shutdown="SHUTDOWN">
  <Service name="Catalina">
    <Connector port="{self.port}" address="127.0.0.1" protocol="HTTP/1.1"
               maxThreads="{self.bench.args.processors}" maxKeepAliveRequests="100"
               maxConnections="20000" acceptCount="1024" connectionTimeout="30000"/>
    <Engine name="Catalina" defaultHost="localhost">
      <Realm className="org.apache.catalina.realm.MemoryRealm"/>
      <Host name="localhost" appBase="webapps" unpackWARs="false" autoDeploy="false"/>
    </Engine>
  </Service>
</Server>
""")
        env = dict(os.environ, CATALINA_HOME=TOMCAT_HOME, CATALINA_BASE=self.base,
                   CATALINA_TMPDIR=os.path.join(self.base, "temp"))
        self.log = os.path.join(self.base, "catalina.out")
        self.process = spawn([os.path.join(TOMCAT_HOME, "bin", "catalina.sh"), "run"],
                             self.log, env=env)
        if not wait_listening(self.port, self.process, timeout=120):
            why = tail(self.log)
            self.stop()
            return f"Tomcat did not start: {why}"
        # The JIT compiles the hot paths first: a warm-up the other servers do not need
        for path in ("/hello", "/page.jsp"):
            run_wrk(wrk_argv(self.port, path, 64, 2, self.bench.args.tomcat_warmup))
        self.login_failure = None
        return None

    def login_flow(self):
        """The FORM login the login case repeats (login.lua's variables), tried once here;
        None with login_failure saying why it does not work. Its sessions stay for
        Tomcat's default 30 minutes: its session table has no limit."""
        env = login_env("/admin/hello", "/j_security_check", "j_username", "j_password",
                        "JSESSIONID")
        status, headers, body = fetch(self.port, "GET", "/admin/hello")
        cookie = session_cookie(headers, "JSESSIONID")
        if status != 200 or not cookie:
            self.login_failure = (f"GET /admin/hello without a login answers "
                                  f"{brief(status, body)} and no session cookie")
            return None
        form = f"j_username=admin&j_password={ADMIN_PASSWORD}"
        status, headers, body = fetch(self.port, "POST", "/j_security_check", form, {
            "Cookie": cookie, "Content-Type": "application/x-www-form-urlencoded"})
        if status not in REDIRECTS:
            self.login_failure = f"the login answers {brief(status, body)}"
            return None
        return env


KORE_MODULE = """#include <kore/kore.h>
#include <kore/http.h>

int page(struct http_request *);

int page(struct http_request *req) {
    http_response_header(req, "content-type", "text/plain");
    http_response(req, 200, "Hello, World!", 13);
    return (KORE_RESULT_OK);
}
"""


class Kore(Server):
    """Kore from Debian: a C hello page module with 2 workers."""
    name = "Kore"
    peer = True

    def __init__(self, bench):
        super().__init__(bench)
        if not shutil.which("kore"):
            self.unavailable = "Kore not installed (scripts/install-deps.sh bench-peers)"
        elif not os.path.exists("/usr/include/kore/kore.h"):
            self.unavailable = "Kore's module headers are missing"
        self.dir = None

    def start(self):
        if self.dir is None:
            self.dir = os.path.join(self.bench.tmp, "kore")
            os.makedirs(self.dir, exist_ok=True)
            with open(os.path.join(self.dir, "hello.c"), "w") as f:
                f.write(KORE_MODULE)
            p = subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", "hello.so", "hello.c"],
                               cwd=self.dir, capture_output=True, text=True)
            if p.returncode != 0:
                raise RuntimeError("the Kore module did not build: " + " ".join(p.stderr.split())[:200])
        self.port = free_port()
        conf = os.path.join(self.dir, "kore.conf")
        with open(conf, "w") as f:
            f.write(f"""server bench {{
  bind 127.0.0.1 {self.port}
  tls no
}}
load {self.dir}/hello.so
workers 2
worker_max_connections 12000
worker_rlimit_nofiles 30000
http_keepalive_time 30
domain * {{
  attach bench
  route /hello page
}}
""")
        self.log = os.path.join(self.dir, "kore.out")
        self.process = spawn(["kore", "-f", "-n", "-r", "-c", conf], self.log, cwd=self.dir)
        if not wait_listening(self.port, self.process):
            why = tail(self.log)
            self.stop()
            return f"Kore did not start: {why}"
        return None


# ------------------------------------------------------------------ cases

class Background:
    """The load beside a row's own wrk: conns connections of a wrk -t2 on path, from 2 s
    before the row to 2 s after it; with login.lua, FORM logins on the server's protected
    page (path unused)."""

    def __init__(self, conns, path="/sleep", script=None):
        self.conns, self.path, self.script = conns, path, script

    def prepare(self, server):
        """(the wrk's environment, None), or (None, why the server cannot take this load)"""
        if self.script != "login.lua":
            return wrk_env(), server.prepare(self.path)
        flow = server.login_flow() if hasattr(server, "login_flow") else None
        if not flow:
            return None, getattr(server, "login_failure", None) or "no FORM login here"
        return wrk_env(**flow), None

    def start(self, server, env, duration, log):
        path = env.get("BENCH_LOGIN_PAGE", self.path)
        with open(log, "w") as out:
            p = subprocess.Popen(
                wrk_argv(server.port, path, self.conns, 2, duration, self.script,
                         timeout="60s"), stdout=out, stderr=subprocess.STDOUT, env=env,
                start_new_session=True)
        _processes.append(p)
        return p

    def result(self, log):
        with open(log) as f:
            out = f.read()
        r = parse_wrk(out)
        r["logins"] = parse_logins(out) if self.script == "login.lua" else None
        return r

    def note(self, r):
        """What the load did, for the notes; None when wrk gave no figures"""
        if r["rps"] is None:
            return None
        wrk_text = (f"{r['rps']:,.0f} req/s, p50 {fmt_ms(r['p50'])}, p99 {fmt_ms(r['p99'])}, "
                    f"errors {r['errors'] + r['non2xx']}")
        if r["errors"]:
            wrk_text += f" ({r['error_text']})"
        if self.script != "login.lua":
            return f"{self.path} meanwhile {wrk_text}"
        if not r["logins"]:
            return f"FORM logins meanwhile: login.lua gave no count; wrk {wrk_text}"
        logins, pages, other, seconds = r["logins"]
        return (f"FORM logins meanwhile ({self.conns} conns): {logins / seconds:,.0f} logins/s "
                f"(POSTs answered with a redirect), {pages / seconds:,.0f} login pages/s, "
                f"{other} other answers; wrk {wrk_text}")


class Row:
    """One measured line of the table: a server configuration, a URL and a load."""

    def __init__(self, case, server, label, path, conns=None, threads=None, script=None,
                 cookie=False, pinned=False, background=None, expect=None, timeout="5s",
                 probe=False):
        self.case, self.server, self.label, self.path = case, server, label, path
        self.conns, self.threads, self.script = conns, threads, script
        self.cookie, self.pinned, self.background = cookie, pinned, background
        self.expect, self.timeout = expect, timeout
        self.probe = probe  # an AcceptProbe runs beside the row's wrk
        self.results = []
        self.skipped = None
        self.notes = []


class Bench:
    CASES = ["hello", "hello1000", "static1k", "static1m", "page", "pipeline", "single",
             "protected", "shared", "blocking", "blocking256", "compute", "login", "idle", "many",
             "syscalls", "status"]

    def __init__(self, args):
        self.args = args
        self.tmp = tempfile.mkdtemp(prefix="brolix-bench-")
        _tmpdirs.append(self.tmp)
        os.chmod(self.tmp, 0o755)  # nginx's workers run as nobody
        self.brolix_home = os.path.join(self.tmp, "home")
        self.docbase = os.path.join(self.brolix_home, "webapps", "ROOT")
        self.figures = []  # (case, server, figure, note)
        self.page_rendered = False

    # --- setup

    def make_home(self):
        home = self.brolix_home
        for d in ("conf", "logs", "db", "webapps/ROOT"):
            os.makedirs(os.path.join(home, d), exist_ok=True)
        shutil.copy(os.path.join(SOURCE_DIR, "home", "conf", "web.xml"),
                    os.path.join(home, "conf", "web.xml"))
        schema = os.path.join(SOURCE_DIR, "home", "conf", "schema.sql")
        shutil.copy(schema, os.path.join(home, "conf", "schema.sql"))
        con = sqlite3.connect(os.path.join(home, "db", "users.db"))
        with open(schema) as f:
            con.executescript(f.read())
        # The form the administration command stores: '#', 32 hexadecimal characters of
        # salt, '#', and the SHA-256 of the salt text followed by the password
        salt = os.urandom(16).hex()
        digest = hashlib.sha256((salt + ADMIN_PASSWORD).encode()).hexdigest()
        cur = con.execute("INSERT INTO users(uname, password) VALUES('admin', ?)",
                          (f"#{salt}#{digest}",))
        con.execute("INSERT OR IGNORE INTO roles(role) VALUES('admin')")
        con.execute("INSERT INTO userroles SELECT ?, id FROM roles WHERE role = 'admin'",
                    (cur.lastrowid,))
        con.commit()
        con.close()
        make_docbase(self.docbase, self.args.servlets)

    def build_rows(self):
        a = self.args
        self.brolix = Brolix(self, 100)
        self.brolix1000 = Brolix(self, 1000)
        self.nginx = Nginx(self, 100)
        self.nginx1000 = Nginx(self, 1000)
        self.tomcat = Tomcat(self)
        self.kore = Kore(self)
        self.shared2 = SharedBrolix(self, True)
        self.shared1 = SharedBrolix(self, False)
        self.brolixStatus = Brolix(self, 100, status=True)
        self.brolixBusy = Brolix(self, 100, busy_poll=100)
        # Each FORM login leaves a logged-in session that nobody uses again: with sessions
        # ending 2 s after their last request, the table of 100000 holds up to ~50000 logins
        # a second without filling (with the table full, the protected page answers 500)
        self.brolixLogin = Brolix(self, 100, sessions=("2s", 100000))
        self.servers = [self.brolix, self.nginx, self.tomcat, self.kore, self.brolix1000,
                        self.nginx1000, self.shared2, self.shared1, self.brolixStatus,
                        self.brolixBusy, self.brolixLogin]
        rows = []
        want = set(a.cases)

        def add(case, *specs):
            if case in want:
                for server, label, path, kw in specs:
                    rows.append(Row(case, server, label, path, **kw))

        add("hello",
            (self.brolix, "hello servlet", "/hello", {}),
            (self.nginx, "return 200", "/hello", {}),
            (self.tomcat, "hello servlet", "/hello", {}),
            (self.kore, "hello page", "/hello", {}),
            (self.brolixBusy, "hello servlet", "/hello", {}))
        add("hello1000",
            (self.brolix1000, "hello servlet", "/hello", {}),
            (self.nginx1000, "return 200", "/hello", {}))
        add("static1k",
            (self.brolix, "static 1 KiB", "/static1k.txt", {"expect": 1024}),
            (self.nginx, "static 1 KiB", "/static1k.txt", {"expect": 1024}))
        add("static1m",
            (self.brolix, "static 1 MiB", "/static1m.bin", {"expect": 1 << 20}),
            (self.nginx, "static 1 MiB", "/static1m.bin", {"expect": 1 << 20}))
        add("page",
            (self.brolix, "server page", "/page.csp", {}),
            (self.brolix, "same bytes static", "/page.html", {}),
            (self.nginx, "same bytes static", "/page.html", {}),
            (self.tomcat, "JSP, same output", "/page.jsp", {}))
        add("pipeline",
            (self.brolix, "hello, depth 16", "/hello", {"script": "pipeline.lua"}),
            (self.brolix, "hello, no pipelining", "/hello", {}),
            (self.nginx, "return 200, depth 16", "/hello", {"script": "pipeline.lua"}),
            (self.nginx, "return 200, no pipelining", "/hello", {}))
        add("single",
            (self.brolix, "hello, -c1 pinned", "/hello", {"conns": 1, "threads": 1, "pinned": True}),
            (self.nginx, "return 200, -c1 pinned", "/hello", {"conns": 1, "threads": 1, "pinned": True}),
            (self.brolixBusy, "hello, -c1 pinned", "/hello", {"conns": 1, "threads": 1, "pinned": True}))
        add("protected",
            (self.brolix, "protected, logged in", "/admin/hello", {"cookie": True}),
            (self.brolix, "unprotected, same cookie", "/hello", {"cookie": True}))
        add("shared",
            (self.brolix, "logged in, one server, SQLite", "/admin/hello", {"cookie": True}),
            (self.shared2, "logged in, round robin", "/admin/hello", {"cookie": True}),
            (self.shared1, "logged in, one server direct", "/admin/hello", {"cookie": True}))
        add("blocking",
            (self.brolix, "hello, 64 conns on /sleep", "/hello", {"background": Background(64)}),
            (self.brolix, "hello alone", "/hello", {}))
        add("blocking256",
            (self.brolix, "hello, 256 conns on /sleep", "/hello",
             {"background": Background(256), "timeout": "30s"}),
            (self.tomcat, "hello, 256 conns on /sleep", "/hello",
             {"background": Background(256), "timeout": "30s"}))
        for n in (2, 8):
            add("compute",
                *((server, f"hello, {n} conns on /compute", "/hello",
                   {"background": Background(n, "/compute"), "timeout": "30s", "probe": True})
                  for server in (self.brolix, self.tomcat)))
        add("login",
            *((server, "hello, FORM logins at -c16", "/hello",
               {"background": Background(16, script="login.lua"), "timeout": "30s",
                "probe": True})
              for server in (self.brolixLogin, self.tomcat)))
        add("status",
            (self.brolix, "hello servlet", "/hello", {}),
            (self.brolixStatus, "hello servlet", "/hello", {}),
            (self.brolixStatus, "status, Prometheus text", "/status?format=prometheus", {}))
        self.rows = rows

    # --- measuring

    def measure(self, server, row, first_round):
        if row.skipped:
            return
        if server.unavailable:
            row.skipped = server.unavailable
            return
        if isinstance(server, Brolix) and server.keepalive != 100 and server.budget_accepted is False:
            row.skipped = (f"this build ignores the connector attribute "
                           f"{self.args.keepalive_attribute} (its budget stays 100)")
            return
        cookie = None
        if row.cookie:
            cookie = server.login()
            if not cookie:
                row.skipped = server.login_failure
                return
        why = server.prepare(row.path, cookie)
        if not why and row.expect is not None:
            status, _, body = fetch(server.port, "GET", row.path)
            if len(body) != row.expect:
                why = f"GET {row.path} answers {len(body)} bytes, not {row.expect}"
        bg_env = None
        if not why and row.background:
            bg_env, why = row.background.prepare(server)
        if not why and row.script == "pipeline.lua":
            n = pipelined_answers(server.port, row.path, self.args.pipeline, cookie)
            if n != self.args.pipeline:
                why = f"{n} answers to {self.args.pipeline} pipelined requests"
        if why:
            row.skipped = why
            return
        a = self.args
        conns = row.conns or a.connections
        threads = row.threads or a.threads
        env = wrk_env(cookie, BENCH_PIPELINE=a.pipeline)
        background = None
        if row.background:
            bg_log = os.path.join(self.tmp, "background.out")
            background = row.background.start(server, bg_env, a.duration + 4, bg_log)
            time.sleep(2)
        pinned = []
        if row.pinned:
            pinned = server.pids()
            for pid in pinned:
                subprocess.run(["taskset", "-a", "-p", "-c", "0", str(pid)],
                               capture_output=True)
        pids = server.pids()
        counted = getattr(server, "transactions", None)
        xact0 = counted() if counted else None
        cpu0 = cpu_seconds(pids)
        probe = AcceptProbe(server.port, a.duration) if row.probe else None
        r = run_wrk(wrk_argv(server.port, row.path, conns, threads, a.duration, row.script,
                             cookie, row.timeout, cpu=1 if row.pinned else None), env)
        r["cpu"] = cpu_seconds(pids) - cpu0
        if probe:
            r["probe"] = probe.stop()
        r["threads"] = thread_count(pids)
        if counted and r.get("requests"):
            time.sleep(1.5)  # the database publishes its counts within a second
            row.notes.append(f"{(counted() - xact0) / r['requests']:.2f} database statements "
                             f"per request")
        for pid in pinned:
            subprocess.run(["taskset", "-a", "-p", "-c", f"0-{os.cpu_count() - 1}", str(pid)],
                           capture_output=True)
        if background:
            try:
                background.wait(timeout=a.duration + 30)
            except subprocess.TimeoutExpired:
                _end(background, signal.SIGINT)
            _processes.remove(background)
            r["background"] = row.background.result(bg_log)
        if r.get("failure"):
            row.notes.append(r["failure"])
            return
        if not server.alive():
            row.notes.append("the server ended during the run: " + tail(server.log))
        row.results.append(r)

    def session(self, server, rows, first_round):
        why = server.unavailable
        if not why:
            try:
                why = server.start()
            except (OSError, RuntimeError, subprocess.SubprocessError) as e:
                why = str(e)
        if why:
            if first_round:
                server.unavailable = why
            for row in rows:
                if row.results:
                    row.notes.append(f"a round could not start the server: {why}")
                else:
                    row.skipped = row.skipped or why
            self.special_skip(server, why, first_round)
            return
        try:
            if isinstance(server, Brolix) and server.keepalive != 100 and first_round:
                attr = self.args.keepalive_attribute
                self.note(f"Brolix keep-alive budget: {attr}=\"{server.keepalive}\" is "
                          + ("accepted by this build" if server.budget_accepted else
                             "NOT accepted by this build (unknown attribute): its budget stays 100"))
            self.warm(server)
            # The figures of the first round come first, from a server that has served only
            # the warm-up: after the rows (the blocking ones last) a server would still be
            # settling, its worker pool grown, and the traced calls would count that
            if first_round:
                self.specials(server)
            for row in rows:
                if not server.alive():
                    row.notes.append("the server was not running")
                    continue
                try:
                    self.measure(server, row, first_round)
                except (OSError, subprocess.SubprocessError, ValueError) as e:
                    row.notes.append(f"the run failed: {e}")
        finally:
            server.stop()

    def warm(self, server):
        status, _, _ = fetch(server.port, "GET", "/hello")
        if 200 <= status < 300:
            run_wrk(wrk_argv(server.port, "/hello", self.args.connections, self.args.threads, 1))
        if isinstance(server, Brolix) and not self.page_rendered:
            status, _, body = fetch(server.port, "GET", "/page.csp")
            if status == 200:
                # The static rows serve exactly what the server page renders
                with open(os.path.join(self.docbase, "page.html"), "wb") as f:
                    f.write(body)
                self.page_rendered = True
                self.note(f"server page: {len(body)} bytes rendered, served as "
                          f"page.html for the static rows")

    # --- figures that are not throughput

    def special_cases(self, server):
        """The figures other than throughput that this server configuration gives."""
        want = set(self.args.cases)
        cases = []
        if "syscalls" in want and server in (self.brolix, self.nginx, self.kore):
            cases.append("syscalls")
        if "idle" in want and server in (self.brolix, self.nginx, self.kore, self.tomcat):
            cases.append("idle")
        if "many" in want and server in (self.brolix, self.nginx, self.kore, self.tomcat):
            cases.append("many")
        return cases

    def specials(self, server):
        for case in self.special_cases(server):
            try:
                {"syscalls": self.syscalls, "idle": self.idle_memory,
                 "many": self.many_connections}[case](server)
            except (OSError, subprocess.SubprocessError, ValueError) as e:
                self.figures.append((case, server.name, f"failed: {e}", ""))

    def special_skip(self, server, why, first_round):
        if first_round:
            for case in self.special_cases(server):
                self.figures.append((case, server.name, f"skipped: {why}", ""))

    def syscalls(self, server):
        a = self.args
        if not 200 <= fetch(server.port, "GET", "/hello")[0] < 300:
            self.figures.append(("syscalls", server.name, "skipped: /hello does not answer 2xx", ""))
            return
        per_thread = max(1, a.syscall_requests // a.threads)
        env = wrk_env(BENCH_REQUESTS=per_thread)
        argv = wrk_argv(server.port, "/hello", a.connections, a.threads, 60, "count.lua")
        pids = server.pids()
        counter = SwitchCounter(pids)
        r = run_wrk_counted(argv, env, a.threads)
        vol, invol, total = counter.stop()
        n = r["requests"] or 1
        switches = f"{vol / n:.2f} voluntary + {invol / n:.2f} involuntary switches"
        if total is not None:
            switches += f" ({total / n:.2f} counted by perf)"
        if not shutil.which("strace"):
            self.figures.append(("syscalls", server.name, f"{switches} per request",
                                 "strace missing: no system call count"))
            return
        out = os.path.join(self.tmp, f"strace-{server.name}.txt")
        argv_s = ["strace", "-c", "-f", "-o", out]
        for pid in pids:
            argv_s += ["-p", str(pid)]
        st = subprocess.Popen(argv_s, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              start_new_session=True)
        _processes.append(st)
        time.sleep(1.5)
        rs = run_wrk_counted(argv, env, a.threads)
        _end(st, signal.SIGINT, wait=60)
        _processes.remove(st)
        calls, top = parse_strace(out)
        ns = rs["requests"] or 1
        if calls is None:
            self.figures.append(("syscalls", server.name, f"{switches} per request",
                                 "strace gave no summary (ptrace not permitted?)"))
            return
        detail = ", ".join(f"{name} {c / ns:.2f}" for name, c, _ in top[:7])
        failing = sum(e for _, _, e in top)
        self.figures.append(("syscalls", server.name,
                             f"{calls / ns:.2f} system calls, {switches} per request",
                             f"{detail}; {failing / ns:.2f} failing; "
                             f"{ns} requests traced, {n} counted for switches"))

    def idle_memory(self, server):
        n = self.args.idle_connections
        path = "/hello"
        if not 200 <= fetch(server.port, "GET", path)[0] < 300:
            self.figures.append(("idle", server.name, "skipped: /hello does not answer 2xx", ""))
            return
        pids = server.pids()
        before = rss_kib(pids)
        r = hold_connections(server.port, n, path, rounds=1, timeout=60)
        time.sleep(1)
        after = rss_kib(server.pids())
        r["close"]()
        if r["answered"][0] < n:
            self.figures.append(("idle", server.name,
                                 f"only {r['answered'][0]} of {n} connections answered",
                                 r["summary"]))
            return
        self.figures.append(("idle", server.name, f"{(after - before) / n:.2f} KiB per idle connection",
                             f"{n} kept-alive connections, RSS {before} -> {after} KiB"))

    def many_connections(self, server):
        n = self.args.many_connections
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < n + 100:
            self.figures.append(("many", server.name,
                                 f"skipped: the descriptor limit ({hard}) is below {n}", ""))
            return
        r = hold_connections(server.port, n, "/hello", rounds=2, timeout=self.args.many_timeout)
        rss = rss_kib(server.pids())
        r["close"]()
        alive = server.alive()
        figure = (f"connected {r['connected']}/{n} in {r['connect_time']:.2f} s, answered "
                  f"{r['answered'][0]} in {r['answer_time'][0]:.2f} s, again "
                  f"{r['answered'][1]} in {r['answer_time'][1]:.2f} s")
        note = r["summary"] + f"; server RSS {rss} KiB"
        if not alive:
            note += "; the server ENDED: " + tail(server.log, 3)
        self.figures.append(("many", server.name, figure, note))

    def note(self, text):
        if text not in self.notes:
            self.notes.append(text)

    # --- the whole run

    def run(self):
        self.notes = []
        a = self.args
        self.make_home()
        self.build_rows()
        load = open("/proc/loadavg").read().split()[:3]
        print(f"brolix bench: {a.runs} round(s), wrk -t{a.threads} -c{a.connections} "
              f"-d{a.duration}s on loopback, {os.cpu_count()} CPUs, load average {' '.join(load)}",
              flush=True)
        for n in range(a.runs):
            first = n == 0
            for server in self.servers:
                rows = [r for r in self.rows if r.server is server]
                if not rows and not (first and self.special_cases(server)):
                    continue
                print(f"  round {n + 1}/{a.runs}: {server.name} ...", flush=True)
                self.session(server, rows, first)
        self.report()

    def report(self):
        a = self.args
        print()
        if self.rows:
            print("Throughput (medians of the rounds; ratio = the case's first row ÷ this row;"
                  " CPU = server CPU time per request)")
        header = ("case", "server", "what", "req/s", "p50", "p99", "CPU/req", "ratio")
        lines = [header]
        notes = []
        refs = {}
        for row in self.rows:
            med = self.medians(row)
            ref = refs.setdefault(row.case, med["rps"] if med else None)
            if row.skipped or not med:
                why = row.skipped or "; ".join(row.notes) or "no successful run"
                if len(why) > 100:
                    notes.append(f"  {row.case} / {row.server.name} / {row.label}: skipped: {why}")
                    why = why[:97] + "..."
                lines.append((row.case, row.server.name, row.label, f"skipped: {why}", "", "", "", ""))
                continue
            ratio = f"{ref / med['rps']:.2f}" if ref and med["rps"] else "-"
            errors = sum(r["errors"] + r["non2xx"] for r in row.results)
            mark = " !" if errors else ""
            lines.append((row.case, row.server.name, row.label, f"{med['rps']:,.0f}{mark}",
                          fmt_ms(med["p50"]), fmt_ms(med["p99"]),
                          f"{med['cpu_us']:.1f} µs" if med["cpu_us"] is not None else "-", ratio))
            if errors:
                detail = "; ".join(r.get("error_text", "") + (f", {r['non2xx']} non-2xx" if r["non2xx"] else "")
                                   for r in row.results)
                notes.append(f"! {row.case} / {row.server.name} / {row.label}: errors: {detail}")
            for r in row.results:
                bg = r.get("background") and row.background.note(r["background"])
                if bg:
                    # Answers to the logins other than a redirect or the login page
                    failed = (r["background"]["logins"] or (0, 0, 0))[2]
                    notes.append(f"{'!' if failed else ' '} {row.case} / {row.server.name}: {bg}")
                if r.get("probe"):
                    notes.append(f"  {row.case} / {row.server.name} / {row.label}: {r['probe']}")
            notes.extend(f"  {row.case} / {row.server.name} / {row.label}: {n}" for n in row.notes)
        if self.rows:
            print_table(lines)
        if self.figures:
            print()
            print("Other figures (first round)")
            print_table([("case", "server", "figure", "details")] +
                        [tuple(f) for f in self.figures])
        print()
        for n in self.notes + notes:
            print(n)
        print("Brolix runs without an access log, as nginx does (access_log off).")

    @staticmethod
    def medians(row):
        ok = [r for r in row.results if r["rps"]]
        if not ok:
            return None

        def med(key):
            values = [r[key] for r in ok if r.get(key) is not None]
            return statistics.median(values) if values else None

        cpu = [r["cpu"] / r["requests"] * 1e6 for r in ok if r["requests"]]
        return {"rps": med("rps"), "p50": med("p50"), "p99": med("p99"),
                "cpu_us": statistics.median(cpu) if cpu else None}


def fmt_ms(v):
    if v is None:
        return "-"
    return f"{v * 1000:.0f} µs" if v < 1 else f"{v:.2f} ms"


def print_table(lines):
    widths = [max(len(str(line[i])) for line in lines) for i in range(len(lines[0]))]
    for n, line in enumerate(lines):
        print("  ".join(str(c).ljust(w) for c, w in zip(line, widths)).rstrip())
        if n == 0:
            print("  ".join("-" * w for w in widths))


def parse_strace(path):
    """strace -c's summary: (total calls, [(name, calls, errors)] by calls)."""
    try:
        text = open(path).read()
    except OSError:
        return None, []
    rows = []
    total = None
    for line in text.splitlines():
        f = line.split()
        if len(f) >= 5 and f[-1] == "total":
            total = int(f[3])
        elif len(f) >= 5 and re.match(r"[\d.]+$", f[0]) and f[3].isdigit():
            errors = int(f[4]) if len(f) == 6 else 0
            rows.append((f[-1], int(f[3]), errors))
    rows.sort(key=lambda r: -r[1])
    return total, rows


def hold_connections(port, n, path, rounds=1, timeout=60):
    """Opens n connections at once, then sends one keep-alive request on each per round
    and reads every answer. Returns times, counts and a close() for the connections."""
    sel = selectors.DefaultSelector()
    socks = []
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    failed = {"connect": 0, "reset": 0, "closed": 0, "timeout": 0}
    start = time.time()
    pending = set()
    for _ in range(n):
        try:
            s = socket.socket()
        except OSError:  # the client's own descriptor limit
            failed["connect"] += 1
            continue
        s.setblocking(False)
        err = s.connect_ex(("127.0.0.1", port))
        if err not in (0, 115):  # EINPROGRESS
            failed["connect"] += 1
            s.close()
            continue
        socks.append(s)
        pending.add(s)
        sel.register(s, selectors.EVENT_WRITE)
    deadline = start + timeout
    while pending and time.time() < deadline:
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            sel.unregister(s)
            pending.discard(s)
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                failed["connect"] += 1
                socks.remove(s)
                s.close()
    for s in pending:
        sel.unregister(s)
        socks.remove(s)
        s.close()
        failed["timeout"] += 1
    connect_time = time.time() - start
    connected = len(socks)
    answered, answer_time = [], []
    live = list(socks)
    for rnd in range(rounds):
        t0 = time.time()
        buffers = {}
        for s in list(live):
            try:
                s.send(request)
                buffers[s] = b""
                sel.register(s, selectors.EVENT_READ)
            except OSError:
                failed["reset"] += 1
                live.remove(s)
        done = 0
        deadline = t0 + timeout
        while buffers and time.time() < deadline:
            for key, _ in sel.select(timeout=1):
                s = key.fileobj
                try:
                    data = s.recv(65536)
                except OSError:
                    data = None
                if not data:
                    failed["reset" if data is None else "closed"] += 1
                    sel.unregister(s)
                    del buffers[s]
                    live.remove(s)
                    continue
                buffers[s] += data
                if _complete(buffers[s]):
                    done += 1
                    sel.unregister(s)
                    del buffers[s]
        for s in list(buffers):
            sel.unregister(s)
            failed["timeout"] += 1
            live.remove(s)
        answered.append(done)
        answer_time.append(time.time() - t0)
        if rnd + 1 < rounds:
            time.sleep(1)

    def close():
        for s in socks:
            s.close()
        sel.close()

    summary = ", ".join(f"{v} {k}" for k, v in failed.items() if v) or "no failures"
    return {"connected": connected, "connect_time": connect_time, "answered": answered,
            "answer_time": answer_time, "summary": summary, "close": close}


def pipelined_answers(port, path, depth, cookie=None, timeout=5):
    """Sends depth requests in one write and counts the complete answers."""
    extra = f"Cookie: {cookie}\r\n" if cookie else ""
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{extra}\r\n".encode()
    data = b""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request * depth)
        try:
            while _count_answers(data) < depth:
                b = s.recv(65536)
                if not b:
                    break
                data += b
        except OSError:
            pass
    return _count_answers(data)


def _count_answers(data):
    n = 0
    while _complete(data):
        head, _, body = data.partition(b"\r\n\r\n")
        m = re.search(rb"\r\ncontent-length:\s*(\d+)", head, re.I)
        if not m:
            return n + 1
        data = body[int(m.group(1)):]
        n += 1
    return n


def _complete(data):
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        return False
    m = re.search(rb"\r\ncontent-length:\s*(\d+)", head, re.I)
    if m:
        return len(body) >= int(m.group(1))
    if re.search(rb"\r\ntransfer-encoding:\s*chunked", head, re.I):
        return body.endswith(b"0\r\n\r\n")
    return True


def main():
    p = argparse.ArgumentParser(
        prog="bench/http/run.sh",
        description="Brolix against nginx (and Tomcat, Kore when installed) under wrk.")
    p.add_argument("--bin", required=True, help="directory of the built brolix")
    p.add_argument("--servlets", required=True, help="directory of the built servlet modules")
    p.add_argument("--cases", default=",".join(Bench.CASES),
                   help="comma-separated cases (default: all): " + ", ".join(Bench.CASES))
    p.add_argument("-d", "--duration", type=int, default=10, help="seconds per wrk run (10)")
    p.add_argument("-r", "--runs", type=int, default=3, help="interleaved rounds (3)")
    p.add_argument("-c", "--connections", type=int, default=64, help="wrk connections (64)")
    p.add_argument("-t", "--threads", type=int, default=2, help="wrk threads (2)")
    p.add_argument("--pipeline", type=int, default=16, help="pipelining depth (16)")
    p.add_argument("--processors", type=int, default=128,
                   help="Brolix's processors and Tomcat's maxThreads (128)")
    p.add_argument("--keepalive-attribute", default="maxKeepAliveRequests",
                   help="the Connector attribute carrying Brolix's keep-alive budget")
    p.add_argument("--idle-connections", type=int, default=2000,
                   help="idle keep-alive connections for the memory figure (2000)")
    p.add_argument("--many-connections", type=int, default=10000,
                   help="concurrent keep-alive connections held and answered (10000)")
    p.add_argument("--many-timeout", type=int, default=60,
                   help="seconds allowed to open or answer them (60)")
    p.add_argument("--syscall-requests", type=int, default=50000,
                   help="requests counted for system calls and switches (50000: fewer "
                        "measure mostly the start of the load)")
    p.add_argument("--tomcat-warmup", type=int, default=15,
                   help="seconds of load warming Tomcat's JIT per start (15)")
    p.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = p.parse_args()
    args.cases = [c.strip() for c in args.cases.split(",") if c.strip()]
    unknown = [c for c in args.cases if c not in Bench.CASES]
    if unknown:
        p.error("unknown case(s): " + ", ".join(unknown))
    if not shutil.which("wrk"):
        p.error("wrk is not installed (scripts/install-deps.sh bench)")
    _raise_nofile()
    signal.signal(signal.SIGTERM, _on_signal)
    signal.signal(signal.SIGHUP, _on_signal)
    bench = Bench(args)
    if args.keep:
        _tmpdirs.remove(bench.tmp)
        print(f"temporary directory kept: {bench.tmp}")
    try:
        bench.run()
    except KeyboardInterrupt:
        _cleanup()
        print("\ninterrupted; servers stopped; the rounds measured so far:", file=sys.stderr)
        if getattr(bench, "rows", None) is not None:
            bench.report()
        return 130
    finally:
        _cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
