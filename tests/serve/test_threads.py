"""telvar serve's own threads (the sampler and the server's) with 16 clients
at once: sampled routes, routes with arguments, the stream, the metrics and
refused signals, while the sampler runs a round every 0.1 s. Run under
ThreadSanitizer by the test script; in every build the server must stop
cleanly and report nothing on its standard error.

The binary comes from TELVAR_CLI; TELVAR_THREAD_ROUNDS scales the requests.
"""

import http.client
import json
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from serve_support import EventStream, Server  # noqa: E402

ROUNDS = int(os.environ.get("TELVAR_THREAD_ROUNDS", "40"))
CLIENTS = 16


class Threads(unittest.TestCase):
    def test_16_clients_with_the_sampler_running(self):
        server = Server("--allow-signals", interval="0.1")
        paths = ["/api/snapshot", "/api/cpu", "/api/processes?limit=5&sort=memory",
                 "/api/history?metric=cpu&count=3", "/metrics", "/healthz",
                 f"/api/process?pid={os.getpid()}", "/api/processes?limit=3"]
        failures = []

        def client(n):
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
            try:
                for i in range(ROUNDS):
                    if n % 4 == 3 and i % 10 == 0:
                        # A stream opened and dropped after two events.
                        stream = EventStream(server)
                        stream.wait_blocks(2, timeout=30)
                        stream.close()
                        continue
                    if n % 4 == 2 and i % 5 == 0:
                        body = json.dumps({"pid": 999999999 - n, "start_ticks": 1,
                                           "signal": "TERM"})
                        conn.request("POST", "/api/signal", body=body, headers={
                            "X-Telvar-Signal-Token": server.signal_token,
                            "Content-Type": "application/json"})
                        expected = (404, 400)
                    else:
                        conn.request("GET", paths[(n + i) % len(paths)])
                        expected = (200,)
                    response = conn.getresponse()
                    response.read()
                    if response.status not in expected:
                        failures.append((n, i, response.status))
            except Exception as err:  # noqa: BLE001 - every failure is reported
                failures.append((n, repr(err)))
            finally:
                conn.close()

        threads = [threading.Thread(target=client, args=(n,)) for n in range(CLIENTS)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + 150
        for t in threads:
            t.join(max(0.0, deadline - time.monotonic()))
        alive = any(t.is_alive() for t in threads)
        server.proc.send_signal(signal.SIGTERM)
        try:
            _, stderr = server.proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            server.proc.kill()
            _, stderr = server.proc.communicate()
        status = server.proc.returncode
        self.assertFalse(alive, "clients still running")
        self.assertEqual(failures, [])
        self.assertEqual(status, 0)
        self.assertNotIn("ThreadSanitizer", stderr)


if __name__ == "__main__":
    unittest.main()
