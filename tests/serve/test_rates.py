"""Rates through telvar serve: right after each event of the stream (the
sampler has just taken its snapshot), `/api/processes` and `/api/cpu` see a
one-CPU burner pinned to one CPU at about one CPU, not 0 % or 300 % over the
few milliseconds since the sampler's reading.

The binary comes from TELVAR_CLI.
"""

import json
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from serve_support import EventStream, Server  # noqa: E402

# Wide bounds, for a loaded machine; a window of milliseconds gives 0 or 300.
LOW, HIGH = 30.0, 115.0


def start_burner(cpu):
    pid = os.fork()
    if pid == 0:
        try:
            os.sched_setaffinity(0, {cpu})
            while True:
                pass
        finally:
            os._exit(1)
    return pid


class RatesRightAfterEachEvent(unittest.TestCase):
    def setUp(self):
        self.cpu = max(os.sched_getaffinity(0))
        self.burner = start_burner(self.cpu)
        self.server = Server(interval="1")

    def tearDown(self):
        self.server.stop()
        os.kill(self.burner, signal.SIGKILL)
        os.waitpid(self.burner, 0)

    def share(self, processes):
        for p in processes:
            if p["pid"] == self.burner:
                return p["cpu_percent"]
        self.fail(f"burner {self.burner} not listed")

    def test_processes_and_cpu_after_each_event(self):
        stream = EventStream(self.server)
        try:
            stream.wait_blocks(2, timeout=15)  # the first window may hold the burner's start
            for event in range(4):
                # The next event to arrive: the sampler's snapshot has just been taken.
                stream.wait_blocks(len(stream.fields()) + 1, timeout=15)
                status, _, body = self.server.get("/api/processes")
                self.assertEqual(status, 200)
                listed = self.share(json.loads(body))
                status, _, body = self.server.get("/api/cpu")
                core = json.loads(body)["per_core"][self.cpu]
                print(f"event {event}: /api/processes {listed:.2f}, core {self.cpu} {core:.2f}",
                      flush=True)
                self.assertGreaterEqual(listed, LOW)
                self.assertLessEqual(listed, HIGH)
                self.assertGreaterEqual(core, LOW)
        finally:
            stream.close()


if __name__ == "__main__":
    unittest.main()
