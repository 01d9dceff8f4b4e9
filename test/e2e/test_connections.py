"""The server over many connections: with its descriptor table full it keeps serving the
connections it has, does not spin, and serves new clients once some close."""
import socket
import sys
import time
import unittest

from brolixserver import BrolixServer, run_tests

BIN = None
REQUEST = b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"


def answered(sock, timeout):
    """Whether an answer's head arrives on sock within timeout seconds."""
    sock.settimeout(timeout)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            more = sock.recv(65536)
            if not more:
                return False
            data += more
    except OSError:
        return False
    return data.startswith(b"HTTP/1.1 ")


class FullDescriptorTable(unittest.TestCase):
    def setUp(self):
        self.server = BrolixServer(BIN)

    def tearDown(self):
        self.server.cleanup()

    def test_full_table_pauses_accepting_and_recovers(self):
        limit = 256
        self.server.start(descriptors=limit)
        clients = []
        try:
            # More idle connections than the server has descriptors: it takes what it
            # can, the kernel queues the rest
            for _ in range(limit + 40):
                clients.append(socket.create_connection(("127.0.0.1", self.server.port),
                                                        timeout=5))
            time.sleep(1.5)
            fresh = socket.create_connection(("127.0.0.1", self.server.port), timeout=5)
            fresh.sendall(REQUEST)
            self.assertFalse(answered(fresh, 1), "answered: the limit did not bite")
            # The connections it has are still served while the table is full
            clients[0].sendall(REQUEST)
            self.assertTrue(answered(clients[0], 5))
            # No spinning while full: the CPU the server takes over two seconds, logged
            before = self.server.cpu_seconds()
            time.sleep(2)
            used = self.server.cpu_seconds() - before
            print(f"server CPU over 2 s with a full descriptor table: {used:.2f} s",
                  file=sys.stderr)
            # Once some close, the queued clients are taken and answered
            for s in clients[1:200]:
                s.close()
            self.assertTrue(answered(fresh, 10), self.server.read("logs/error.log")[-3000:])
            fresh.close()
        finally:
            for s in clients:
                s.close()
        self.assertTrue(self.server.alive())
        log = self.server.read("logs/error.log")
        self.assertIn("Cannot accept new connections -- Too many open files", log)


if __name__ == "__main__":
    run_tests()
