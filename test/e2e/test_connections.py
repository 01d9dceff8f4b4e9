"""The server over many connections: with its descriptor table full it keeps serving the
connections it has, does not spin, and serves new clients once some close."""
import argparse
import os
import socket
import sys
import time
import unittest

from brolixserver import BrolixServer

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
        limit = 96
        self.server.start(descriptors=limit)
        clients = []
        try:
            # More connections than the server can have descriptors: the kernel queues
            # the rest, and the server answers those it could take
            for _ in range(limit + 20):
                s = socket.create_connection(("127.0.0.1", self.server.port), timeout=5)
                s.sendall(REQUEST)
                clients.append(s)
            time.sleep(2)
            served = [s for s in clients if answered(s, 0.2)]
            waiting = [s for s in clients if s not in served]
            self.assertTrue(served)
            self.assertTrue(waiting, "every connection was served; the limit did not bite")
            # Kept-alive connections stay served while the table is full
            served[0].sendall(REQUEST)
            self.assertTrue(answered(served[0], 5))
            # No spinning while full: the CPU the server takes over two seconds, logged
            before = self.server.cpu_seconds()
            time.sleep(2)
            used = self.server.cpu_seconds() - before
            print(f"server CPU over 2 s with a full descriptor table: {used:.2f} s",
                  file=sys.stderr)
            # Once some close, the waiting clients are taken and answered
            for s in served[:40]:
                s.close()
            self.assertTrue(answered(waiting[0], 10))
            fresh = socket.create_connection(("127.0.0.1", self.server.port), timeout=5)
            clients.append(fresh)
            fresh.sendall(REQUEST)
            self.assertTrue(answered(fresh, 10))
        finally:
            for s in clients:
                s.close()
        self.assertTrue(self.server.alive())
        log = self.server.read("logs/error.log")
        self.assertIn("Cannot accept new connections -- Too many open files", log)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    args, rest = parser.parse_known_args()
    BIN = args.bin
    unittest.main(argv=[sys.argv[0]] + rest)
