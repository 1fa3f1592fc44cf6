"""Who sees and does what through `telvar serve`: a root server, a user the
test makes (useradd) whose client runs through setpriv, a peer in a network
namespace of the test's own, a /proc mounted hidepid=2 in a private mount
namespace, and 270 clients trickling their headers.

Needs root (CI runs as root); skipped otherwise. The binary comes from
TELVAR_CLI.
"""

import json
import os
import pwd
import select
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(__file__))
from serve_support import Server  # noqa: E402

# One request, printed as JSON: run as another user or in another network
# namespace. For the stream, the body is the first event's data.
CLIENT = r"""
import http.client, json, sys
host, port, method, path, headers, body = sys.argv[1:7]
conn = http.client.HTTPConnection(host, int(port), timeout=10)
conn.request(method, path, body=body.encode() or None, headers=json.loads(headers))
r = conn.getresponse()
if r.getheader("Content-Type", "").startswith("text/event-stream") and r.status == 200:
    data = ""
    while not data:
        line = r.readline().decode()
        if line.startswith("data: "):
            data = line[6:]
else:
    data = r.read().decode("utf-8", "replace")
print(json.dumps({"status": r.status, "headers": {k.lower(): v for k, v in r.getheaders()},
                  "body": data}))
"""

# Listens on a loopback port the kernel picks, prints the port and the
# socket's descriptor, and waits.
LISTENER = r"""
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
print(s.getsockname()[1], s.fileno(), flush=True)
time.sleep(600)
"""

needs_root = unittest.skipUnless(os.geteuid() == 0, "needs root to make users and namespaces")


def run_client(prefix, host, port, method, path, headers=None, body=""):
    done = subprocess.run([*prefix, sys.executable, "-c", CLIENT, host, str(port), method, path,
                           json.dumps({"Host": f"localhost:{port}", **(headers or {})}), body],
                          capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise AssertionError(f"client failed: {done.stderr}")
    answer = json.loads(done.stdout)
    try:
        answer["json"] = json.loads(answer["body"])
    except ValueError:
        answer["json"] = None
    return answer


class TestUser:
    """A user made for the test, removed at the end."""

    def __init__(self):
        self.name = "tv" + uuid.uuid4().hex[:10]
        subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", self.name],
                       check=True, capture_output=True)
        entry = pwd.getpwnam(self.name)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid
        self.setpriv = ["setpriv", f"--reuid={self.uid}", f"--regid={self.gid}", "--init-groups"]

    def remove(self):
        subprocess.run(["userdel", self.name], capture_output=True)


def token_file(directory, token):
    path = os.path.join(directory, "token")
    with open(path, "w") as f:
        f.write(token + "\n")
    os.chmod(path, 0o600)
    return path


@needs_root
class LocalUser(unittest.TestCase):
    """A root server with signals on; the test user's client has no token."""

    @classmethod
    def setUpClass(cls):
        cls.user = TestUser()
        cls.directory = tempfile.mkdtemp()
        cls.token = uuid.uuid4().hex
        cls.server = Server("--allow-signals", "--token-file", token_file(cls.directory, cls.token))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.user.remove()
        os.unlink(os.path.join(cls.directory, "token"))
        os.rmdir(cls.directory)

    def as_user(self, method, path, headers=None, body=""):
        return run_client(self.user.setpriv, "127.0.0.1", self.server.port, method, path,
                          headers, body)

    def sleeper(self, as_user):
        prefix = self.user.setpriv if as_user else []
        child = subprocess.Popen([*prefix, "sleep", "600"], cwd="/tmp")
        self.addCleanup(lambda: (child.kill(), child.wait()))
        return child

    def listener(self, as_user):
        """A process listening on loopback: (process, port, its socket's fd)."""
        prefix = self.user.setpriv if as_user else []
        child = subprocess.Popen([*prefix, sys.executable, "-c", LISTENER], cwd="/tmp",
                                 stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (child.kill(), child.wait(), child.stdout.close()))
        port, fd = map(int, child.stdout.readline().split())
        return child, port, fd

    def detail(self, pid, via):
        answer = via("GET", f"/api/process?pid={pid}")
        self.assertEqual(answer["status"], 200, answer["body"])
        return answer["json"]

    def holder(self, method, path, headers=None, body=""):
        return self.as_user(method, path, {"Authorization": "Bearer " + self.token,
                                           **(headers or {})}, body)

    def signal(self, via, child, name, headers=None):
        ticks = self.detail(child.pid, self.holder)["start_ticks"]
        return via("POST", "/api/signal", {"Content-Type": "application/json", **(headers or {})},
                   json.dumps({"pid": child.pid, "start_ticks": ticks, "signal": name}))

    def signal_token(self):
        return {"X-Telvar-Signal-Token": self.server.signal_token}

    def test_the_page_loads_for_the_user(self):
        answer = self.as_user("GET", "/")
        self.assertEqual(answer["status"], 200)
        self.assertIn(f'<meta name="telvar-signal-token" content="{self.server.signal_token}">',
                      answer["body"])
        self.assertNotIn("set-cookie", answer["headers"])

    def test_the_user_sees_what_the_kernel_shows_it_of_root_and_of_its_own(self):
        root = self.sleeper(as_user=False)
        own = self.sleeper(as_user=True)
        time.sleep(0.3)
        seen = self.detail(root.pid, self.as_user)
        self.assertEqual((seen["cwd"], seen["exe"], seen["fds"]), (None, None, None))
        self.assertEqual(set(seen["io"].values()), {None})
        self.assertEqual(seen["memory"]["pss"], None)
        for key in ["exe", "cwd", "fds", "io", "memory.pss"]:
            self.assertIn(key, seen["denied"])
        self.assertEqual(seen["cmdline"], ["sleep", "600"])
        # The token's holder sees what the root server sees.
        full = self.detail(root.pid, self.holder)
        self.assertEqual((full["cwd"], full["denied"]), ("/tmp", []))
        self.assertIsNotNone(full["io"]["read_chars_total"])
        # The user's own process in full, as its own /proc shows it.
        mine = self.detail(own.pid, self.as_user)
        self.assertEqual((mine["cwd"], mine["exe"], mine["denied"]),
                         ("/tmp", os.path.realpath("/usr/bin/sleep"), []))
        # In the lists and the stream, root's processes without their I/O.
        answer = self.as_user("GET", f"/api/processes?filter=sleep")
        rows = {row["pid"]: row for row in answer["json"]}
        self.assertEqual(rows[root.pid]["read_bytes_sec"], None)
        self.assertIsNotNone(rows[own.pid]["read_bytes_sec"])
        event = json.loads(self.as_user("GET", "/api/stream")["body"])
        for row in event["processes"]:
            if row["user"] != self.user.name:
                self.assertEqual((row["read_bytes_sec"], row["write_bytes_sec"]), (None, None))

    def test_sockets_threads_and_files_as_far_as_the_kernel_lets_the_user_in(self):
        root, root_port, root_fd = self.listener(as_user=False)
        own, own_port, own_fd = self.listener(as_user=True)
        time.sleep(0.3)
        # Another user's descriptors are refused, even to a user that sees the process.
        refused = self.as_user("GET", f"/api/open_files?pid={root.pid}")
        self.assertEqual((refused["status"], refused["json"]),
                         (403, {"error": f"Permission denied: {root.pid}"}))
        files = self.as_user("GET", f"/api/open_files?pid={own.pid}")
        self.assertEqual(files["status"], 200, files["body"])
        self.assertEqual((files["json"]["pid"], files["json"]["denied"]), (own.pid, []))
        by_fd = {f["fd"]: f for f in files["json"]["files"]}
        self.assertEqual(set(by_fd), {int(fd) for fd in os.listdir(f"/proc/{own.pid}/fd")})
        self.assertEqual((by_fd[own_fd]["type"], by_fd[own_fd]["connection"]["local_port"]),
                         ("socket", own_port))
        # Threads are world-readable in /proc/PID/task.
        threads = self.as_user("GET", f"/api/threads?pid={root.pid}")
        self.assertEqual(threads["status"], 200, threads["body"])
        self.assertEqual({t["tid"] for t in threads["json"]["threads"]},
                         {int(tid) for tid in os.listdir(f"/proc/{root.pid}/task")})

        def listening(via, port):
            answer = via("GET", "/api/connections")
            self.assertEqual(answer["status"], 200, answer["body"])
            found = [c for c in answer["json"] if c["local_port"] == port and
                     c["local_address"] == "127.0.0.1" and c["state"] == "LISTEN"]
            self.assertEqual(len(found), 1, found)
            return found[0]

        def holder(child, fd):
            with open(f"/proc/{child.pid}/comm") as f:
                return [{"pid": child.pid, "name": f.read().strip(), "fd": fd}]

        # Every socket's addresses are public in /proc/net; its holders only
        # to whom may read their descriptors.
        theirs = listening(self.as_user, root_port)
        self.assertEqual((theirs["uid"], theirs["processes"]), (0, []))
        mine = listening(self.as_user, own_port)
        self.assertEqual((mine["uid"], mine["processes"]), (self.user.uid, holder(own, own_fd)))
        self.assertEqual(listening(self.holder, root_port)["processes"], holder(root, root_fd))

    def test_the_user_signals_what_kill_lets_it_signal_and_the_holder_anything(self):
        root = self.sleeper(as_user=False)
        own = self.sleeper(as_user=True)
        time.sleep(0.3)
        refused = self.signal(self.as_user, root, "KILL", self.signal_token())
        self.assertEqual((refused["status"], refused["json"]), (403, {"error": "Permission denied"}))
        time.sleep(0.3)
        self.assertIsNone(root.poll())
        sent = self.signal(self.as_user, own, "TERM", self.signal_token())
        self.assertEqual(sent["status"], 200, sent["body"])
        self.assertEqual(own.wait(timeout=5), -15)
        # Without the page's signal token a local user's post is refused.
        self.assertEqual(self.signal(self.as_user, root, "KILL")["status"], 403)
        # The token in the Authorization header is a right no other page can send.
        sent = self.signal(self.holder, root, "KILL")
        self.assertEqual(sent["status"], 200, sent["body"])
        self.assertEqual(root.wait(timeout=5), -9)


@needs_root
class HiddenPids(unittest.TestCase):
    """The server's /proc mounted hidepid=2 in a mount namespace of its own."""

    @classmethod
    def setUpClass(cls):
        cls.user = TestUser()
        cls.token = uuid.uuid4().hex
        mount = 'mount -t proc -o hidepid=2 proc /proc && exec "$0" "$@"'
        cls.server = Server(env={"TELVAR_TOKEN": cls.token},
                            prefix=["unshare", "--mount", "--propagation", "private",
                                    "sh", "-c", mount])

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.user.remove()

    def test_the_user_sees_its_own_processes_alone(self):
        own = subprocess.Popen([*self.user.setpriv, "sleep", "600"])
        self.addCleanup(lambda: (own.kill(), own.wait()))
        time.sleep(0.3)
        get = lambda path, headers=None: run_client(self.user.setpriv, "127.0.0.1",  # noqa: E731
                                                    self.server.port, "GET", path, headers)
        mine = get("/api/processes")["json"]
        self.assertEqual({row["user"] for row in mine}, {self.user.name})
        self.assertIn(own.pid, {row["pid"] for row in mine})
        tree = json.dumps(get("/api/process_tree")["json"])
        self.assertIn(f'"pid": {own.pid},', tree)
        self.assertNotIn('"user": "root"', tree)
        self.assertEqual(get("/api/process?pid=1")["status"], 404)
        self.assertEqual(get("/api/cgroup?pid=1")["status"], 404)
        self.assertEqual(get("/api/threads?pid=1")["status"], 404)
        self.assertEqual(get("/api/open_files?pid=1")["status"], 404)
        self.assertEqual(get(f"/api/threads?pid={own.pid}")["json"]["threads"][0]["tid"], own.pid)
        everyone = get("/api/processes", {"Authorization": "Bearer " + self.token})["json"]
        self.assertIn("root", {row["user"] for row in everyone})


@needs_root
class OtherNetworkNamespace(unittest.TestCase):
    """A peer beyond loopback, on a veth pair into a namespace of the test's."""

    @classmethod
    def setUpClass(cls):
        tag = uuid.uuid4().hex[:6]
        cls.netns, here, there = f"tv{tag}", f"tva{tag}", f"tvb{tag}"
        # A /30 of its own, drawn with the tag, so that a run beside this one
        # or the pair a killed run left behind holds another address.
        block = int(tag, 16) % (256 * 64)
        third, base = block // 64, block % 64 * 4
        cls.address = f"10.231.{third}.{base + 1}"
        peer = f"10.231.{third}.{base + 2}"
        steps = [["ip", "netns", "add", cls.netns],
                 ["ip", "link", "add", here, "type", "veth", "peer", "name", there],
                 ["ip", "link", "set", there, "netns", cls.netns],
                 ["ip", "addr", "add", cls.address + "/30", "dev", here],
                 ["ip", "link", "set", here, "up"],
                 ["ip", "-n", cls.netns, "addr", "add", peer + "/30", "dev", there],
                 ["ip", "-n", cls.netns, "link", "set", there, "up"],
                 ["ip", "-n", cls.netns, "link", "set", "lo", "up"]]
        cls.here = here
        for step in steps:
            subprocess.run(step, check=True, capture_output=True)
        cls.token = uuid.uuid4().hex
        cls.server = Server("--allow-signals", listen=cls.address + ":0",
                            env={"TELVAR_TOKEN": cls.token})

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        subprocess.run(["ip", "link", "del", cls.here], capture_output=True)
        subprocess.run(["ip", "netns", "del", cls.netns], capture_output=True)

    def peer(self, method, path, headers=None, body=""):
        return run_client(["ip", "netns", "exec", self.netns], self.address, self.server.port,
                          method, path, headers, body)

    def test_without_the_token_the_machine_figures_alone(self):
        self.assertEqual(self.peer("GET", "/healthz")["status"], 200)
        metrics = self.peer("GET", "/metrics")
        self.assertEqual(metrics["status"], 200)
        self.assertIn("telvar_", metrics["body"])
        cookie = {"Cookie": f"telvar_token_{self.server.port}={self.token}"}
        for method, path, headers in [("GET", "/api/cpu", {}), ("GET", "/api/processes", {}),
                                      ("GET", "/api/process?pid=1", {}), ("GET", "/api/stream", {}),
                                      ("GET", "/api/snapshot", cookie),
                                      ("POST", "/api/signal", {}), ("GET", "/nope", {})]:
            with self.subTest(path=path, headers=headers):
                answer = self.peer(method, path, headers,
                                   '{"pid":1,"start_ticks":1,"signal":"KILL"}' if method == "POST" else "")
                self.assertEqual((answer["status"], answer["json"]),
                                 (401, {"error": "a valid token is required"}))
        # The page's files, without the signal token: a browser opens the page
        # and hands it the token.
        page = self.peer("GET", "/")
        self.assertEqual(page["status"], 200)
        self.assertNotIn("telvar-signal-token", page["body"])

    def test_with_the_token_everything(self):
        bearer = {"Authorization": "Bearer " + self.token}
        self.assertEqual(self.peer("GET", "/api/processes?limit=1", bearer)["status"], 200)
        self.assertEqual(self.peer("GET", f"/api/cpu?token={self.token}")["status"], 200)
        self.assertIn(self.server.signal_token, self.peer("GET", "/", bearer)["body"])


@needs_root
class SlowClients(unittest.TestCase):
    """270 connections sending one header byte every 5 s for 25 s."""

    CLIENTS = 270

    def test_healthz_answers_while_they_trickle(self):
        server = Server()
        self.addCleanup(server.stop)
        trickling = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(self.CLIENTS)]
        self.addCleanup(lambda: [s.close() for s in trickling])
        # A few send whole headers, then trickle a body: past 15 s they are let go too.
        bodies = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(8)]
        self.addCleanup(lambda: [s.close() for s in bodies])
        for s in bodies:
            s.sendall(f"POST /api/signal HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n"
                      "Content-Length: 1000\r\n\r\n".encode())
        bodies_closed = set()
        head = f"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\nX-Slow: ".encode()
        worst, probes, closed = 0.0, 0, set()
        start = time.monotonic()
        step = 0
        while time.monotonic() - start < 25:
            if time.monotonic() - start >= step * 5:
                for i, s in enumerate(trickling):
                    if i in closed:
                        continue
                    try:
                        s.send(head[step:step + 1] or b"a")
                    except OSError:
                        closed.add(i)
                for i, s in enumerate(bodies):
                    try:
                        s.send(b"x")
                    except OSError:
                        bodies_closed.add(i)
                step += 1
            began = time.monotonic()
            with socket.create_connection(("127.0.0.1", server.port), timeout=10) as probe:
                probe.sendall(f"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n\r\n"
                              .encode())
                ready, _, _ = select.select([probe], [], [], 10)
                answer = probe.recv(64) if ready else b""
            took = time.monotonic() - began
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), f"probe {probes}: {answer!r}")
            worst = max(worst, took)
            probes += 1
            time.sleep(0.25)
        print(f"\n/healthz under {self.CLIENTS} trickling clients: {probes} probes, slowest "
              f"{worst * 1000:.1f} ms; {len(closed)} trickling connections closed by the server",
              file=sys.stderr)
        # A generous bound, only to tell a server that stalls from one that answers.
        self.assertLess(worst, 5.0)
        # Closed already: their last byte came 5 s ago, half the idle timeout.
        for s in bodies:
            s.settimeout(1)
            try:
                self.assertEqual(s.recv(64), b"")
            except ConnectionResetError:
                pass


if __name__ == "__main__":
    unittest.main(verbosity=2)
