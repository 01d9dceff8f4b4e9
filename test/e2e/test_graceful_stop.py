"""The server stops gracefully on SIGTERM: it refuses new connections at once, finishes the
requests in progress, closes idle connections, and exits 0; a second signal ends it at once."""
import os
import shutil
import signal
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from brolixserver import BrolixServer, run_tests  # noqa: E402
from test_http_hardening import WEB_XML, read_response  # noqa: E402

BIN = None
ECHO = os.path.join(os.getcwd(), "servlets", "e2e", "echo.clazz")


def request(path, keep_alive=False):
    return (f"GET {path} HTTP/1.1\r\nHost: localhost\r\n"
            f"Connection: {'keep-alive' if keep_alive else 'close'}\r\n\r\n").encode()


class GracefulStopTest(unittest.TestCase):
    def setUp(self):
        self.server = BrolixServer(BIN)
        self.server.write("webapps/ROOT/WEB-INF/web.xml", WEB_XML)
        os.makedirs(self.server.path("webapps/ROOT/WEB-INF/classes"), exist_ok=True)
        shutil.copy(ECHO, self.server.path("webapps/ROOT/WEB-INF/classes/echo.clazz"))
        # A grace time far beyond what the test waits for the server to end
        self.server.edit_server_xml('processorTimeout="30s"', 'processorTimeout="120s"')
        self.server.start()
        self.pid_file = self.server.path("logs/brolix.pid")
        self.sockets = []

    def tearDown(self):
        for s in self.sockets:
            s.close()
        self.server.cleanup()

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=30)
        self.sockets.append(s)
        return s

    def in_servlet(self, sock, path):
        """Sends a request that sleeps in the servlet, and waits until it is there."""
        sock.sendall(request(path))
        time.sleep(0.5)

    def wait_refused(self):
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.server.port), timeout=5).close()
            except ConnectionRefusedError:
                return True
            except ConnectionResetError:
                pass  # it was in the backlog of the socket being closed: try again
            time.sleep(0.05)
        return False

    def test_request_in_progress_completes_and_new_connections_are_refused(self):
        # An idle kept-alive connection must not hold up the stop
        idle = self.connect()
        idle.sendall(request("/echo/first", keep_alive=True))
        self.assertEqual(read_response(idle)[0], 200)
        slow = self.connect()
        self.in_servlet(slow, "/echo/slow?sleep=2500")
        self.server.process.send_signal(signal.SIGTERM)
        self.assertTrue(self.wait_refused(), "a new connection was accepted after SIGTERM")
        status, headers, body, _ = read_response(slow)
        self.assertEqual(status, 200, self.server.log())
        self.assertIn(b"uri: /echo/slow", body)
        self.assertEqual(headers.get("connection"), "close")
        self.assertEqual(self.server.process.wait(timeout=60), 0, self.server.log())
        try:
            self.assertEqual(idle.recv(1), b"")
        except ConnectionResetError:
            pass  # closed without an answer, as an idle connection may be
        self.assertFalse(os.path.exists(self.pid_file))

    def test_second_signal_stops_at_once(self):
        slow = self.connect()
        self.in_servlet(slow, "/echo/slow?sleep=100000")
        self.server.process.send_signal(signal.SIGTERM)
        self.assertTrue(self.wait_refused())
        self.assertIsNone(self.server.process.poll(), "ended without finishing the request")
        self.server.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.server.process.wait(timeout=60), 1)
        self.assertFalse(os.path.exists(self.pid_file))


if __name__ == "__main__":
    run_tests()
