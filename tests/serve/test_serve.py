"""telvar serve as a client meets it: the routes and their parameters, the
Host check, the token, the signal switch, the stream and its reconnection,
hostile requests, and a clean stop.

The binary comes from TELVAR_CLI, the public header from TELVAR_HEADER.
"""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(__file__))
from serve_support import TELVAR, EventStream, Server, ServerTest  # noqa: E402

HEADER = os.environ["TELVAR_HEADER"]
SNAPSHOT_KEYS = ["cpu", "memory", "disks", "network", "processes", "gpu", "battery", "system"]

# Arguments a query cannot go without, for the route check.
REQUIRED = {"history": "?metric=cpu", "process": f"?pid={os.getpid()}",
            "threads": f"?pid={os.getpid()}", "open_files": f"?pid={os.getpid()}"}
# Queries served on a route of their own rather than /api/<name>.
ELSEWHERE = {"metrics", "last_error"}


def header_queries():
    with open(HEADER) as f:
        text = f.read()
    return sorted(set(re.findall(r"const char \*telvar_(\w+)\(", text)) - ELSEWHERE)


def error_of(body):
    return json.loads(body)["error"]


class Routes(ServerTest):
    def test_every_query_of_the_header_has_a_route(self):
        queries = header_queries()
        self.assertIn("snapshot", queries)
        for name in queries:
            with self.subTest(query=name):
                status, headers, body = self.server.get(f"/api/{name}{REQUIRED.get(name, '')}")
                self.assertEqual(status, 200, body)
                self.assertEqual(headers["content-type"], "application/json")
                json.loads(body)

    def test_snapshot_route_holds_the_sampled_document(self):
        status, _, body = self.server.get("/api/snapshot")
        self.assertEqual(status, 200)
        self.assertEqual(list(json.loads(body)), SNAPSHOT_KEYS)

    def test_healthz(self):
        status, headers, body = self.server.get("/healthz")
        self.assertEqual((status, body), (200, b"ok\n"))
        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")

    def test_metrics_in_the_format_the_scraper_asks_for(self):
        status, headers, body = self.server.get("/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/plain; version=0.0.4; charset=utf-8")
        text = body.decode()
        self.assertIn("\n# TYPE telvar_", "\n" + text)
        self.assertNotIn("# EOF", text)
        # What Prometheus sends when it prefers OpenMetrics.
        accept = ("application/openmetrics-text;version=1.0.0,application/openmetrics-text;"
                  "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1")
        status, headers, body = self.server.get("/metrics", headers={"Accept": accept})
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"],
                         "application/openmetrics-text; version=1.0.0; charset=utf-8")
        self.assertTrue(body.endswith(b"# EOF\n"), body[-40:])

    def test_processes_take_limit_sort_and_filter(self):
        status, _, body = self.server.get("/api/processes?limit=3&sort=memory")
        self.assertEqual(status, 200)
        listed = json.loads(body)
        self.assertEqual(len(listed), 3)
        memory = [p["memory_bytes"] for p in listed]
        self.assertEqual(memory, sorted(memory, reverse=True))
        token = uuid.uuid4().hex
        child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)", token])
        try:
            deadline = time.monotonic() + 5
            pids = []
            while time.monotonic() < deadline and pids != [child.pid]:
                _, _, body = self.server.get(f"/api/processes?filter={token}")
                pids = [p["pid"] for p in json.loads(body)]
                time.sleep(0.1)
            self.assertEqual(pids, [child.pid])
            # The filter was for that request only.
            _, _, body = self.server.get("/api/processes?limit=0&sort=pid")
            self.assertGreater(len(json.loads(body)), 1)
        finally:
            child.kill()
            child.wait()

    def test_history_takes_metric_and_count(self):
        status, _, body = self.server.get("/api/history?metric=memory&count=2")
        self.assertEqual(status, 200)
        series = json.loads(body)
        self.assertLessEqual(len(series), 2)
        self.assertTrue(all(0 <= v <= 100 for v in series), series)

    def test_bad_parameters_get_400_with_a_json_error(self):
        cases = [
            ("/api/processes?limit=x", "parameter 'limit' is not a whole number"),
            ("/api/processes?limit=-1", "parameter 'limit' is out of range (0 to 1000000)"),
            ("/api/processes?sort=size", "parameter 'sort' must be one of: cpu, memory, pid, name"),
            ("/api/processes?filter=" + "x" * 128, "parameter 'filter' is longer than 127 bytes"),
            ("/api/processes?limit=1&limit=2", "parameter 'limit' given twice"),
            ("/api/cpu?verbose=1", "unknown parameter 'verbose'"),
            # A name that is not UTF-8 is quoted with the replacement character.
            ("/api/cpu?%FF=1", "unknown parameter '\ufffd'"),
            ("/api/history", "parameter 'metric' is required"),
            ("/api/history?metric=cpu&count=0", "parameter 'count' is out of range (1 to 300)"),
            ("/api/history?metric=cpu&count=301", "parameter 'count' is out of range (1 to 300)"),
            ("/api/history?metric=swap", "parameter 'metric' must be one of: cpu, memory, "
             "net-down, net-up, disk-read, disk-write, gpu, cpu-temp"),
            ("/api/cpu_core_history?count=1e3", "parameter 'count' is not a whole number"),
            ("/api/processes?filter=%zz", "bad percent-escape in the request target"),
            ("/api/processes?filter=ab%2", "bad percent-escape in the request target"),
            ("/api/processes?filter=%00", "NUL byte in the request target"),
            ("/api/cpu?" + "&".join(f"p{i}=1" for i in range(65)),
             "more than 64 query parameters"),
        ]
        for path, message in cases:
            with self.subTest(path=path[:60]):
                status, headers, body = self.server.get(path)
                self.assertEqual(status, 400, body)
                self.assertEqual(headers["content-type"], "application/json")
                self.assertEqual(error_of(body), message)

    def test_unknown_routes_get_404(self):
        for path in ["/nope", "/api/nope", "/api/", "/api", "/api/cpu/extra", "/app.js/x"]:
            with self.subTest(path=path):
                status, _, body = self.server.get(path)
                self.assertEqual((status, error_of(body)), (404, "no such route"))

    def test_other_methods_get_405_with_allow(self):
        cases = [("POST", "/api/cpu", "GET, HEAD"), ("DELETE", "/", "GET, HEAD"),
                 ("PUT", "/healthz", "GET, HEAD"), ("OPTIONS", "/api/snapshot", "GET, HEAD"),
                 ("GET", "/api/signal", "POST"), ("POST", "/metrics", "GET, HEAD")]
        for method, path, allow in cases:
            with self.subTest(method=method, path=path):
                status, headers, body = self.server.request(method, path)
                self.assertEqual((status, error_of(body)), (405, "method not allowed"))
                self.assertEqual(headers["allow"], allow)

    def test_head_answers_like_get_without_a_body(self):
        status, headers, body = self.server.request("HEAD", "/api/cpu")
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(headers["content-type"], "application/json")

    def test_host_header_must_name_this_server(self):
        port = self.server.port
        allowed = ["127.0.0.1", f"127.0.0.1:{port}", "localhost", f"LocalHost:{port}",
                   "[::1]", f"[::1]:{port}"]
        refused = ["evil.example", f"evil.example:{port}", "127.0.0.1.evil.example",
                   "localhost:", "localhost:x", "[::1", "", "10.0.0.1"]
        for host in allowed:
            with self.subTest(host=host):
                self.assertEqual(self.server.get("/api/cpu", host=host)[0], 200)
        for host in refused:
            with self.subTest(host=host):
                status, _, body = self.server.get("/api/cpu", host=host)
                self.assertEqual((status, error_of(body)), (403, "host not allowed"))

    def test_page_has_a_strict_policy_and_no_cors(self):
        status, headers, body = self.server.get("/", headers={"Origin": "http://evil.example"})
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        self.assertTrue(headers["content-security-policy"].startswith("default-src 'self';"))
        self.assertEqual(headers["x-frame-options"], "DENY")
        self.assertFalse([h for h in headers if h.startswith("access-control-")])
        self.assertNotIn(b"telvar-signal-token", body)
        # Everything the page loads or links to is on the server itself.
        for asset in re.findall(rb'(?:src|href)="([^"]+)"', body):
            with self.subTest(asset=asset):
                self.assertTrue(asset.startswith(b"/"), asset)
                self.assertNotEqual(self.server.get(asset.decode())[0], 404)

    def test_signals_are_off_without_the_switch(self):
        status, _, body = self.server.request(
            "POST", "/api/signal", headers={"Content-Type": "application/json"},
            body=json.dumps({"pid": 1, "start_ticks": 1, "signal": "TERM"}).encode())
        self.assertEqual(status, 403)
        self.assertEqual(error_of(body), "signals are off: start the server with --allow-signals")


def cgroup_dirs():
    """Where the library's cgroup list looks, for a cgroup of the test's own:
    the v1 memory and cpuacct hierarchies when mounted, else the unified one
    (only hierarchies mounted from their root)."""
    mounts = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            dash = fields.index("-")
            if fields[3] == "/":
                mounts.append((fields[4], fields[dash + 1], fields[dash + 3].split(",")))
    dirs = [d for d, kind, options in mounts
            if kind == "cgroup" and ({"memory", "cpuacct"} & set(options))]
    return dirs or [d for d, kind, _ in mounts if kind == "cgroup2"][:1]


class TestCgroup:
    """One cgroup made under the same path in each of dirs."""

    def __init__(self, dirs, path):
        self.path = path
        self.dirs = [d + path for d in dirs]
        for d in self.dirs:
            os.mkdir(d)

    def add(self, pid):
        for d in self.dirs:
            with open(os.path.join(d, "cgroup.procs"), "w") as f:
                f.write(str(pid))

    def remove(self):
        for d in reversed(self.dirs):
            for _ in range(50):
                try:
                    os.rmdir(d)
                    break
                except OSError:
                    time.sleep(0.1)


class MetricsNames(ServerTest):
    """/metrics takes ?names=, its default from --metrics-names."""

    SERVER_ARGS = ("--metrics-names", "node")

    def test_either_set_of_names_and_bad_words_refused(self):
        for path in ("/metrics", "/metrics?names=node", "/metrics?names=telvar"):
            with self.subTest(path=path):
                status, headers, body = self.server.get(path)
                self.assertEqual(status, 200, body)
                self.assertEqual(headers["content-type"],
                                 "text/plain; version=0.0.4; charset=utf-8")
                self.assertIn(b"# TYPE ", body)
        for path, message in (
                ("/metrics?names=nodes", "parameter 'names' must be one of: node, telvar"),
                ("/metrics?names=node&names=node", "parameter 'names' given twice"),
                ("/metrics?format=1", "unknown parameter 'format'")):
            with self.subTest(path=path):
                status, headers, body = self.server.get(path)
                self.assertEqual(status, 400, body)
                self.assertEqual(error_of(body), message)

    def test_a_bad_word_for_the_default_is_refused_at_start(self):
        done = subprocess.run([TELVAR, "serve", "--metrics-names", "nodes"], capture_output=True,
                              text=True, timeout=30)
        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stderr,
                         "telvar: --metrics-names takes one of telvar or node, not 'nodes'\n")


class CgroupFilter(ServerTest):
    def processes(self, query):
        status, _, body = self.server.get("/api/processes?" + query)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def test_a_made_cgroup_keeps_the_list_to_its_processes_and_those_below(self):
        if os.geteuid() != 0:
            self.skipTest("making cgroups needs root")
        dirs = cgroup_dirs()
        if not dirs:
            self.skipTest("no cgroup hierarchy mounted from its root")
        outer = TestCgroup(dirs, f"/telvar-test-{uuid.uuid4().hex[:12]}")
        inner = TestCgroup(dirs, outer.path + "/inner")
        children = [subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
                    for _ in range(2)]
        try:
            outer.add(children[0].pid)
            inner.add(children[1].pid)
            quoted = outer.path.replace("/", "%2F")
            deadline = time.monotonic() + 5
            listed = []
            while time.monotonic() < deadline and len(listed) != 2:
                status, _, body = self.server.get(f"/api/processes?sort=pid&cgroup={quoted}")
                listed = json.loads(body) if status == 200 else []
                time.sleep(0.1)
            self.assertEqual([p["pid"] for p in listed], sorted(c.pid for c in children))
            # Each record as the library wrote it for the whole list.
            whole = {p["pid"]: p for p in self.processes("limit=0")}
            self.assertEqual(list(listed[0]), list(whole[listed[0]["pid"]]))
            self.assertEqual([p["pid"] for p in self.processes(f"cgroup={inner.path}")],
                             [children[1].pid])
            # The limit counts the cgroup's processes, not the machine's.
            self.assertEqual(len(self.processes(f"sort=pid&limit=1&cgroup={outer.path}")), 1)
            self.assertGreater(len(self.processes("cgroup=/")), 2)
        finally:
            for c in children:
                c.kill()
                c.wait()
            inner.remove()
            outer.remove()

    def test_a_path_the_cgroup_list_does_not_hold_gets_400(self):
        missing = f"/telvar-no-such-{uuid.uuid4().hex}"
        cases = [
            (missing, "parameter 'cgroup' names no cgroup of /api/cgroups"),
            ("/../etc", "parameter 'cgroup' is not a cgroup path"),
            ("/a/../..", "parameter 'cgroup' is not a cgroup path"),
            # Even where the steps lead back to a listed cgroup.
            ("/x/..", "parameter 'cgroup' is not a cgroup path"),
            ("/./", "parameter 'cgroup' is not a cgroup path"),
            ("//", "parameter 'cgroup' is not a cgroup path"),
            ("etc", "parameter 'cgroup' is not a cgroup path"),
            ("/" + "a" * 4095, "parameter 'cgroup' is longer than 4095 bytes"),
        ]
        for path, message in cases:
            with self.subTest(path=path[:40]):
                status, _, body = self.server.get("/api/processes?cgroup=" + path)
                self.assertEqual((status, error_of(body)), (400, message))


class Hostile(ServerTest):
    def head(self, path="/healthz", extra=b""):
        return (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n").encode() + extra + b"\r\n"

    def test_limits(self):
        params = "&".join(f"a{i}=1" for i in range(10000)).encode()
        cases = [
            ("headers of 64 KiB pass", self.head(extra=b"X-Pad: " + b"a" * 60000 + b"\r\n"), 200),
            ("headers over 64 KiB", self.head(extra=b"X-Pad: " + b"a" * 70000 + b"\r\n"), 431),
            ("headers of 1 MiB", self.head(extra=b"X-Pad: " + b"a" * (1 << 20) + b"\r\n"), 431),
            ("a request line of 60 KB", b"GET /api/cpu?" + params[:60000].rsplit(b"&", 1)[0] +
             b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 414),
            ("65 query parameters", b"GET /api/cpu?" + params[:params.index(b"a65=")] +
             b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400),
            # As many as the longest request line holds, beside the longest headers.
            ("4,000 query parameters", b"GET /api/cpu?" + b"a&" * 4080 + b"a HTTP/1.1\r\n"
             b"Host: 127.0.0.1\r\nX-Pad: " + b"a" * 57000 + b"\r\n\r\n", 400),
            ("raw NUL in the query", b"GET /api/cpu?a=b\x00c HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400),
            ("a request line without a version", b"GET /healthz\r\n\r\n", 400),
            ("HTTP/1.1 without Host", b"GET /healthz HTTP/1.1\r\n\r\n", 400),
            ("bad Content-Length", b"POST /api/signal HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             b"Content-Length: 12x\r\n\r\n", 400),
            ("a declared body over 1 MiB", b"POST /api/signal HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             b"Content-Length: 1048577\r\n\r\n", 413),
            ("a chunked body over 1 MiB", b"POST /api/signal HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             b"Transfer-Encoding: chunked\r\n\r\n" + b"80000\r\n" + b"x" * 0x80000 + b"\r\n" +
             b"80001\r\n" + b"x" * 0x80001 + b"\r\n0\r\n\r\n", 413),
        ]
        for name, data, status in cases:
            with self.subTest(case=name):
                self.assertEqual(self.server.raw(data), status)
        self.assertEqual(self.server.get("/healthz")[0], 200)

    def test_idle_connections_do_not_stop_a_new_client(self):
        idle = [socket.create_connection(("127.0.0.1", self.server.port)) for _ in range(100)]
        # Half of them have sent part of a request and stalled.
        for s in idle[:50]:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127")
        try:
            with socket.create_connection(("127.0.0.1", self.server.port), timeout=1) as s:
                s.sendall(self.head())
                self.assertTrue(s.recv(64).startswith(b"HTTP/1.1 200 "))
        finally:
            for s in idle:
                s.close()

    def test_a_client_that_vanishes_mid_answer_does_not_end_the_server(self):
        for _ in range(20):
            s = socket.create_connection(("127.0.0.1", self.server.port))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.sendall(self.head("/api/snapshot"))
            s.close()
        self.assertEqual(self.server.get("/healthz")[0], 200)
        self.assertIsNone(self.server.proc.poll())


class Token(ServerTest):
    TOKEN = "s3cret-token_for.tests"
    SERVER_ENV = {"TELVAR_TOKEN": TOKEN}
    SERVER_ARGS = ("--allow-signals",)

    @classmethod
    def setUpClass(cls):
        cls.server = Server(*cls.SERVER_ARGS, interval=cls.SERVER_INTERVAL, env=cls.SERVER_ENV)

    def test_a_wrong_token_is_refused_on_every_route(self):
        for path in ["/", "/healthz", "/api/cpu", "/api/stream", "/metrics", "/app.js", "/nope"]:
            for headers, query in [({"Authorization": "Bearer wrong-token"}, ""),
                                   ({"Authorization": "Basic " + self.TOKEN}, ""),
                                   ({}, "?token=wrong-token"),
                                   ({"Authorization": "Bearer " + self.TOKEN}, "?token=wrong")]:
                with self.subTest(path=path, headers=headers, query=query):
                    status, response_headers, body = self.server.get(path + query,
                                                                     headers=headers)
                    self.assertEqual((status, error_of(body)), (401, "a valid token is required"))
                    self.assertEqual(response_headers["www-authenticate"], "Bearer")

    def test_the_page_loads_without_the_token_and_the_holder_gets_the_signal_token(self):
        # A browser opened at /#token=... sends no token for the page itself.
        for path in ["/", "/app.js", "/app.css"]:
            with self.subTest(path=path):
                self.assertEqual(self.server.get(path)[0], 200)
        meta = '<meta name="telvar-signal-token"'
        _, _, page = self.server.get("/", headers={"Authorization": "Bearer " + self.TOKEN})
        self.assertIn(f'{meta} content="{self.server.signal_token}">'.encode(), page)

    def test_bearer_and_query_open_the_routes_and_no_cookie_is_set(self):
        bearer = {"Authorization": "Bearer " + self.TOKEN}
        for path in ["/", f"/?token={self.TOKEN}", "/api/cpu", "/api/snapshot",
                     f"/api/history?metric=cpu&token={self.TOKEN}", "/metrics"]:
            with self.subTest(path=path):
                status, headers, _ = self.server.get(path, headers={} if "token=" in path else bearer)
                self.assertEqual(status, 200)
                self.assertNotIn("set-cookie", headers)
        stream = EventStream(self.server, headers=bearer)
        try:
            self.assertEqual(stream.status_line, "HTTP/1.1 200 OK")
            self.assertNotIn("set-cookie", stream.headers)
        finally:
            stream.close()


class Signals(ServerTest):
    SERVER_ARGS = ("--allow-signals",)

    def post(self, payload, token=None, origin=None):
        headers = {"Content-Type": "application/json"}
        if token is not None:
            headers["X-Telvar-Signal-Token"] = token
        if origin is not None:
            headers["Origin"] = origin
        body = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
        return self.server.request("POST", "/api/signal", headers=headers, body=body)

    def test_the_page_alone_receives_the_token(self):
        _, _, page = self.server.get("/")
        self.assertIn(f'<meta name="telvar-signal-token" content="{self.server.signal_token}">'
                      .encode(), page)
        for path in ["/api/snapshot", "/app.js", "/healthz"]:
            self.assertNotIn(self.server.signal_token.encode(), self.server.get(path)[2])

    def test_signal_requests_are_checked(self):
        good = {"pid": 999999, "start_ticks": 1, "signal": "TERM"}
        token = self.server.signal_token
        port = self.server.port
        cases = [
            ("no token", good, None, None, 403, "a valid signal token is required"),
            ("wrong token", good, "0" * 32, None, 403, "a valid signal token is required"),
            ("other origin", good, token, "http://evil.example", 403, "origin not allowed"),
            ("not JSON", b"pid=1", token, None, 400, "the body must be a JSON object"),
            ("no pid", {"start_ticks": 1, "signal": "TERM"}, token, None, 400,
             "'pid' must be a whole number from 1 up"),
            ("pid 0", dict(good, pid=0), token, None, 400, "'pid' must be a whole number from 1 up"),
            ("ticks as text", dict(good, start_ticks="1"), token, None, 400,
             "'start_ticks' must be a whole number"),
            ("unknown signal", dict(good, signal="FOO"), token, f"http://127.0.0.1:{port}", 400,
             "'signal' must be a signal name or number"),
        ]
        for name, payload, tok, origin, status, message in cases:
            with self.subTest(case=name):
                got, _, body = self.post(payload, tok, origin)
                self.assertEqual((got, error_of(body)), (status, message))


class Stream(ServerTest):
    def events(self, blocks):
        return [dict(b) for b in blocks if any(k == "data" for k, _ in b)]

    def test_one_snapshot_per_round_with_ids_and_retry(self):
        stream = EventStream(self.server)
        try:
            self.assertEqual(stream.status_line, "HTTP/1.1 200 OK")
            self.assertEqual(stream.headers["content-type"], "text/event-stream; charset=utf-8")
            blocks = stream.wait_blocks(3)
            self.assertEqual(blocks[0], [("retry", "2000")])
            events = self.events(blocks)
            first, second = int(events[0]["id"]), int(events[1]["id"])
            self.assertEqual(second, first + 1)
            self.assertEqual(list(json.loads(events[0]["data"])), SNAPSHOT_KEYS)
        finally:
            stream.close()

    def test_reconnect_resumes_after_the_last_event(self):
        stream = EventStream(self.server)
        seen = int(self.events(stream.wait_blocks(2))[0]["id"])
        stream.close()
        # A client that saw the latest round gets the next one, not it again.
        again = EventStream(self.server, last_event_id=str(seen))
        try:
            later = self.events(again.wait_blocks(2))
            self.assertGreater(int(later[0]["id"]), seen)
        finally:
            again.close()
        # One that saw an old round gets the latest at once.
        old = EventStream(self.server, last_event_id="1")
        try:
            self.assertGreater(int(self.events(old.wait_blocks(2))[0]["id"]), 1)
        finally:
            old.close()


class OneRound(ServerTest):
    """A server whose second round is an hour away: every answer comes from
    the round taken at start."""

    SERVER_INTERVAL = "3600"

    def body(self, path):
        status, _, body = self.server.get(path)
        self.assertEqual(status, 200, body)
        return body

    def test_requests_take_no_snapshot_of_their_own(self):
        history = "/api/history?metric=cpu"
        first, series = self.body("/api/snapshot"), self.body(history)
        for _ in range(5):
            self.assertEqual(self.body("/api/snapshot"), first)
        # Another snapshot would have advanced the history rings.
        self.assertEqual(self.body(history), series)
        stream = EventStream(self.server)
        try:
            event = [dict(b) for b in stream.wait_blocks(2) if any(k == "data" for k, _ in b)][0]
            self.assertEqual(event["id"], "1")
            self.assertEqual(event["data"].encode(), first)
        finally:
            stream.close()

    def test_queries_without_arguments_answer_once_per_round(self):
        for name in ["cpu", "network", "disks", "load", "memory_detail", "interfaces"]:
            with self.subTest(query=name):
                once = self.body(f"/api/{name}")
                json.loads(once)
                self.assertEqual(self.body(f"/api/{name}"), once)


class Stop(unittest.TestCase):
    def test_stops_within_two_seconds_with_clients_connected(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                server = Server(interval="1")
                stream = EventStream(server)
                stream.wait_blocks(2)
                idle = socket.create_connection(("127.0.0.1", server.port))
                try:
                    status, seconds = server.stop(sig)
                finally:
                    idle.close()
                    stream.close()
                self.assertEqual(status, 0)
                self.assertLess(seconds, 2.0)


class Options(unittest.TestCase):
    def refused(self, args, env=None):
        done = subprocess.run([os.environ["TELVAR_CLI"], "serve", *args], capture_output=True,
                              text=True, timeout=10, env=None if env is None else {**os.environ, **env})
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertEqual(done.stdout, "")
        self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
        return done.stderr

    def test_a_token_file_others_can_read_or_a_bad_token_is_refused(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "token")
            for mode, text, message in [
                    (0o640, "s3cret-token_for.tests\n",
                     f"--token-file: {path} is readable by group or others; make it readable by "
                     "its owner alone (chmod 600)"),
                    (0o604, "s3cret-token_for.tests\n", "is readable by group or others"),
                    (0o600, "short\n", "--token-file: the token must be 8 to 256 of the characters"),
                    (0o600, "has space in it\n", "the token must be 8 to 256 of the characters")]:
                with self.subTest(mode=oct(mode), text=text):
                    with open(path, "w") as f:
                        f.write(text)
                    os.chmod(path, mode)
                    self.assertIn(message, self.refused(["--token-file", path]))
        self.assertIn("TELVAR_TOKEN must be 8 to 256 of the characters",
                      self.refused([], env={"TELVAR_TOKEN": "short"}))

    def test_a_token_made_at_start_is_in_a_file_only_the_server_user_reads(self):
        server = Server()
        try:
            self.assertNotIn(server.token, "\n".join(server.lines))
            info = os.stat(server.token_file)
            self.assertEqual((info.st_mode & 0o777, info.st_uid), (0o600, os.geteuid()))
            self.assertEqual(os.stat(os.path.dirname(server.token_file)).st_mode & 0o077, 0)
            self.assertRegex(server.token, r"^[0-9a-f]{32}$")
            bearer = {"Authorization": "Bearer " + server.token}
            self.assertEqual(server.get("/api/cpu", headers=bearer)[0], 200)
        finally:
            server.stop()
        self.assertFalse(os.path.exists(server.token_file))

    def test_bad_options_exit_2_with_one_line(self):
        cases = [
            (["--listen", "localhost"], "--listen takes ADDRESS:PORT"),
            (["--listen", "127.0.0.1:99999"], "--listen takes ADDRESS:PORT"),
            (["--listen", "example.com:80"], "--listen takes ADDRESS:PORT"),
            (["--token", "s3cret-token_for.tests"],
             "--token would put the token on the command line, which every user of the machine "
             "can read; use --token-file PATH or the TELVAR_TOKEN environment variable"),
            (["--token-file", "/nonexistent/token"], "--token-file: cannot open /nonexistent/token"),
            (["--interval", "0"], "--interval"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                done = subprocess.run([os.environ["TELVAR_CLI"], "serve", *args],
                                      capture_output=True, text=True, timeout=10)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stdout, "")
                self.assertIn(text, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)


if __name__ == "__main__":
    unittest.main()
