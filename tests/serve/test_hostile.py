"""telvar serve against clients that misbehave: many at once, idle ones,
malformed requests, clients that vanish mid-stream. Whatever they do, the
server answers the next client and holds a bounded number of threads and
descriptors (read from its own /proc/PID/task and /proc/PID/fd).

The binary comes from TELVAR_CLI. Every client is on 127.0.0.1, every wait is
bounded.
"""

import http.client
import os
import select
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from serve_support import EventStream, Server, ServerTest  # noqa: E402

# The server's connection limit, and what it keeps open besides connections
# (standard streams, listening socket, epoll and wake-up descriptors).
MAX_CONNECTIONS = 256
FIXED_DESCRIPTORS = 32
# The library keeps a statvfs worker for each mount it measures at once, up
# to eight: a mount that appears meanwhile (other tests make some) may add
# one, which no client has a part in.
STATVFS_WAVE = 8


def tasks(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def settle(what, check, seconds=10):
    """Waits (bounded) until check() is true; fails with its last value."""
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value is True:
            return
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {seconds} s (last {value!r})")
        time.sleep(0.05)


class Crowd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        pid = cls.server.proc.pid
        # The library starts the threads it keeps with the first exposition
        # (its crew, a statvfs worker per mount): the count is from then.
        cls.server.get("/metrics")
        cls.server.get("/metrics?names=node")
        cls.base_tasks = tasks(pid)
        cls.base_fds = descriptors(pid)

    @classmethod
    def tearDownClass(cls):
        status, _ = cls.server.stop()
        assert status == 0, status

    def assert_tasks_bounded(self, count):
        self.assertGreaterEqual(count, self.base_tasks)
        self.assertLessEqual(count, self.base_tasks + STATVFS_WAVE)

    def assert_bounded(self):
        pid = self.server.proc.pid
        self.assert_tasks_bounded(tasks(pid))
        self.assertLessEqual(descriptors(pid), MAX_CONNECTIONS + FIXED_DESCRIPTORS)

    def assert_back_to_base(self):
        pid = self.server.proc.pid
        self.assertIsNone(self.server.proc.poll())
        settle("descriptors back to the idle count",
               lambda: descriptors(pid) == self.base_fds or descriptors(pid))
        self.assert_tasks_bounded(tasks(pid))

    def test_200_clients_making_50_requests_each_get_no_error(self):
        paths = ["/healthz", "/api/cpu", "/api/memory", "/api/snapshot", "/metrics"]
        failures = []
        peak = {"tasks": 0, "fds": 0}
        done = threading.Event()
        gate = threading.Barrier(200, timeout=30)

        def client(n):
            conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=20)
            try:
                gate.wait()
                for i in range(50):
                    conn.request("GET", paths[(n + i) % len(paths)])
                    response = conn.getresponse()
                    response.read()
                    if response.status != 200:
                        failures.append((n, i, response.status))
            except Exception as err:  # noqa: BLE001 - every failure is reported
                failures.append((n, repr(err)))
            finally:
                conn.close()

        def watch():
            pid = self.server.proc.pid
            while not done.wait(0.05):
                try:
                    peak["tasks"] = max(peak["tasks"], tasks(pid))
                    peak["fds"] = max(peak["fds"], descriptors(pid))
                except FileNotFoundError:
                    return

        watcher = threading.Thread(target=watch)
        watcher.start()
        clients = [threading.Thread(target=client, args=(n,)) for n in range(200)]
        for t in clients:
            t.start()
        deadline = time.monotonic() + 120
        for t in clients:
            t.join(max(0.0, deadline - time.monotonic()))
        done.set()
        watcher.join(5)
        self.assertFalse(any(t.is_alive() for t in clients), "clients still running")
        self.assertEqual(failures, [])
        self.assert_tasks_bounded(peak["tasks"])
        self.assertLessEqual(peak["fds"], MAX_CONNECTIONS + FIXED_DESCRIPTORS)
        self.assertGreaterEqual(peak["fds"], self.base_fds)
        self.assert_back_to_base()

    def test_more_connections_than_the_limit_are_turned_away_and_the_server_lives_on(self):
        held = []
        try:
            for _ in range(MAX_CONNECTIONS + 64):
                held.append(socket.create_connection(("127.0.0.1", self.server.port), timeout=5))
            for s in held[:100]:
                s.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127")
            time.sleep(0.5)  # lets the server accept what it will
            self.assert_bounded()
        finally:
            for s in held:
                s.close()
        settle("healthz after the crowd left", lambda: self.healthz_ok())
        self.assert_back_to_base()

    def healthz_ok(self):
        try:
            return self.server.get("/healthz")[0] == 200
        except OSError as err:
            return repr(err)

    def test_clients_that_vanish_mid_stream_cost_nothing(self):
        for _ in range(3):
            streams = [EventStream(self.server) for _ in range(10)]
            for s in streams:
                self.assertEqual(s.status_line, "HTTP/1.1 200 OK")
                s.wait_blocks(1)
            self.assert_bounded()
            for s in streams:
                # A reset rather than a clean close: the next write fails.
                s.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                  b"\x01\x00\x00\x00\x00\x00\x00\x00")
                s.close()
            self.assert_back_to_base()
        # Readers that stop reading while events keep coming are dropped too.
        stalled = [EventStream(self.server) for _ in range(5)]
        for s in stalled:
            s.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        time.sleep(1)
        for s in stalled:
            s.sock.shutdown(socket.SHUT_RDWR)
            s.close()
        self.assert_back_to_base()
        self.assertEqual(self.server.get("/healthz")[0], 200)


class Places(unittest.TestCase):
    """Connections that have sent nothing yet keep their places while there
    is room, however long they wait (within the time for their headers).
    With every place taken, the oldest gives way to each new connection, once
    it has waited a second, and only as many as come."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.base_fds = descriptors(cls.server.proc.pid)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=10)
        self.addCleanup(s.close)
        return s

    def ask(self, s):
        """Sends a request on s; the status line of its answer."""
        s.sendall(f"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:{self.server.port}\r\n\r\n".encode())
        received = b""
        while b"\r\n" not in received:
            chunk = s.recv(4096)
            if not chunk:
                break
            received += chunk
        return received.split(b"\r\n", 1)[0]

    def test_silent_connections_keep_their_places_until_every_place_is_taken(self):
        pid = self.server.proc.pid
        silent = [self.connect() for _ in range(MAX_CONNECTIONS)]
        settle("the gate holding every connection",
               lambda: descriptors(pid) == self.base_fds + MAX_CONNECTIONS or descriptors(pid))
        time.sleep(1.2)  # past the second a silent connection keeps its place

        closed = set()

        def given_way():
            """Notes the silent connections the server has closed since."""
            ready = select.select([s for i, s in enumerate(silent) if i not in closed], [], [], 0)[0]
            closed.update(silent.index(s) for s in ready if s.recv(1) == b"")
            return len(closed)

        # Ten more come, silent too: the ten oldest give way to them, no more.
        newcomers = [self.connect() for _ in range(10)]
        settle("ten silent connections given way", lambda: given_way() >= 10 or given_way())
        for s in newcomers:
            self.assertEqual(self.ask(s), b"HTTP/1.1 200 OK")
        given_way()
        self.assertEqual(sorted(closed), list(range(10)))
        # The others kept their places: each is answered.
        self.assertEqual([i for i, s in enumerate(silent) if i not in closed
                          and self.ask(s) != b"HTTP/1.1 200 OK"], [])


class Malformed(ServerTest):
    def test_malformed_requests_get_400_and_the_server_lives_on(self):
        host = b"\r\nHost: 127.0.0.1\r\n\r\n"
        many = b"&".join(b"a" for _ in range(10000))
        cases = [
            ("no target", b"GET HTTP/1.1" + host),
            ("two spaces", b"GET  /healthz HTTP/1.1" + host),
            ("target without a slash", b"GET healthz HTTP/1.1" + host),
            ("absolute form with a bad scheme", b"GET ftp://x/healthz HTTP/1.1" + host),
            ("garbage version", b"GET /healthz HTTQ/1.1" + host),
            ("trailing word", b"GET /healthz HTTP/1.1 extra" + host),
            ("NUL in the method", b"G\x00T /healthz HTTP/1.1" + host),
            ("NUL in the path", b"GET /heal\x00thz HTTP/1.1" + host),
            ("NUL in a header value", b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             b"X-A: a\x00b\r\n\r\n"),
            ("header without a colon", b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             b"Broken\r\n\r\n"),
            ("escape cut short in the path", b"GET /healthz%2 HTTP/1.1" + host),
            ("escape at the end of the path", b"GET /healthz% HTTP/1.1" + host),
            ("escape not hex", b"GET /%gghealthz HTTP/1.1" + host),
            ("escaped NUL in the path", b"GET /healthz%00 HTTP/1.1" + host),
            ("escape not hex in a name", b"GET /api/cpu?%x1=2 HTTP/1.1" + host),
            ("escaped NUL in a name", b"GET /api/cpu?a%00=2 HTTP/1.1" + host),
        ]
        for name, data in cases:
            with self.subTest(case=name):
                self.assertEqual(self.server.raw(data), 400)
        # Past the limits the parser is not reached: an answer all the same.
        oversized = [
            ("10,000 query parameters", b"GET /api/cpu?" + many + b" HTTP/1.1" + host, 414),
            ("12,000 query parameters", b"GET /api/cpu?" + b"a&" * 12000 + b" HTTP/1.1" + host, 414),
            ("10,000 empty parameters", b"GET /api/cpu?" + b"=&" * 10000 + b" HTTP/1.1" + host, 414),
            ("a request line of 9 KiB", b"GET /" + b"a" * 9216 + b" HTTP/1.1" + host, 414),
            ("headers past 64 KiB", b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
             b"X-Pad: " + b"a" * 70000 + b"\r\n\r\n", 431),
        ]
        for name, data, status in oversized:
            with self.subTest(case=name):
                self.assertEqual(self.server.raw(data), status)
        # A well-formed request of a version the server does not speak.
        self.assertEqual(self.server.raw(b"GET /healthz HTTP/9.9" + host), 505)
        self.assertEqual(self.server.get("/healthz")[0], 200)
        self.assertIsNone(self.server.proc.poll())


if __name__ == "__main__":
    unittest.main()
