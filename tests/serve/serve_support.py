"""Starting `telvar serve` on a free loopback port and talking plain HTTP to
it, for the tests of the server and of the dashboard."""

import http.client
import os
import re
import signal
import socket
import subprocess
import time
import unittest

TELVAR = os.environ["TELVAR_CLI"]


class Server:
    """One `telvar serve` process on 127.0.0.1 with a port the kernel chose."""

    def __init__(self, *args, interval="0.2", env=None, prefix=(), listen="127.0.0.1:0"):
        """env: added to the server's environment; prefix: the command that
        runs it (setpriv, unshare)."""
        command = [*prefix, TELVAR, "serve", "--listen", listen, "--interval", interval, *args]
        self.proc = subprocess.Popen(
            command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=None if env is None else {**os.environ, **env})
        self.lines = []
        self.signal_token = None
        self.token = (env or {}).get("TELVAR_TOKEN")
        self.token_file = None
        # The token file and the signal token first, the address last, once
        # the server answers.
        while True:
            found = self._read_line(r"^(access token in|signal token|telvar serve): (\S+)$")
            if found.group(1) == "access token in":
                self.token_file = found.group(2)
                with open(self.token_file) as f:
                    self.token = f.read().strip()
            elif found.group(1) == "signal token":
                self.signal_token = found.group(2)
            else:
                break
        self.url = found.group(2)
        self.port = int(re.search(r":(\d+)/$", self.url).group(1))

    def _read_line(self, pattern):
        line = self.proc.stdout.readline()
        if line:
            self.lines.append(line.rstrip("\n"))
            found = re.match(pattern, self.lines[-1])
            if found:
                return found
        self.proc.kill()
        raise AssertionError(f"no line {pattern!r}; stdout {self.lines}, "
                             f"stderr {self.proc.stderr.read()}")

    def request(self, method, path, headers=None, body=None, host=None):
        """(status, headers as a dict of lower-case names, body bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            conn.putheader("Host", host if host is not None else f"127.0.0.1:{self.port}")
            for name, value in (headers or {}).items():
                conn.putheader(name, value)
            if body is not None:
                conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body)
            response = conn.getresponse()
            data = response.read()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, data
        finally:
            conn.close()

    def get(self, path, **kwargs):
        return self.request("GET", path, **kwargs)

    def raw(self, data, timeout=5):
        """Sends bytes as they are; returns the status line's code (0: closed
        without an answer)."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            try:
                s.sendall(data)
            except (BrokenPipeError, ConnectionResetError):
                pass
            received = b""
            while b"\r\n" not in received:
                try:
                    chunk = s.recv(4096)
                except ConnectionResetError:
                    break
                if not chunk:
                    break
                received += chunk
        found = re.match(rb"HTTP/1\.[01] (\d{3}) ", received)
        return int(found.group(1)) if found else 0

    def stop(self, sig=signal.SIGTERM):
        """Sends sig and waits; returns (exit status, seconds it took)."""
        if self.proc.poll() is not None:
            return self.proc.returncode, 0.0
        start = time.monotonic()
        self.proc.send_signal(sig)
        try:
            status = self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return status, time.monotonic() - start


class ServerTest(unittest.TestCase):
    """Test cases that share one server, started with SERVER_ARGS."""

    SERVER_ARGS = ()
    SERVER_INTERVAL = "0.2"

    @classmethod
    def setUpClass(cls):
        cls.server = Server(*cls.SERVER_ARGS, interval=cls.SERVER_INTERVAL)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()


class EventStream:
    """A client of /api/stream that reads events one at a time."""

    def __init__(self, server, last_event_id=None, headers=None):
        self.sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        head = f"GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\nAccept: text/event-stream\r\n"
        if last_event_id is not None:
            head += f"Last-Event-ID: {last_event_id}\r\n"
        for name, value in (headers or {}).items():
            head += f"{name}: {value}\r\n"
        self.sock.sendall((head + "\r\n").encode())
        self.buffer = b""
        self.status_line, self.headers = self._read_head()
        self.chunks = b""

    def _read_head(self):
        while b"\r\n\r\n" not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                raise AssertionError("stream closed before its headers")
            self.buffer += data
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        return lines[0], headers

    def _decoded(self):
        """The chunked body received so far, without the chunk framing."""
        out = b""
        rest = self.buffer
        while True:
            line_end = rest.find(b"\r\n")
            if line_end < 0:
                break
            size = int(rest[:line_end].split(b";")[0], 16)
            if len(rest) < line_end + 2 + size + 2:
                break
            out += rest[line_end + 2:line_end + 2 + size]
            rest = rest[line_end + 2 + size + 2:]
            if size == 0:
                break
        return out

    def fields(self):
        """Each complete block of the stream as a list of (field, value)."""
        text = self._decoded().decode()
        blocks = text.split("\n\n")[:-1]
        return [[tuple(line.split(": ", 1)) for line in block.split("\n") if line] for block in blocks]

    def wait_blocks(self, count, timeout=10):
        deadline = time.monotonic() + timeout
        while len(self.fields()) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"only {len(self.fields())} blocks in the stream")
            self.sock.settimeout(left)
            data = self.sock.recv(65536)
            if not data:
                raise AssertionError("stream ended")
            self.buffer += data
        return self.fields()

    def close(self):
        self.sock.close()
