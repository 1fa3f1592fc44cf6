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
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from serve_support import EventStream, Server  # noqa: E402

# A loaded machine (the suite runs in parallel) may give the burner less than
# its CPU: each share is held against the burner's own CPU time since the
# previous event; a window of milliseconds gives 0 or 300.
NEAR, HIGH = 15.0, 115.0
HZ = os.sysconf("SC_CLK_TCK")


def own_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(") ", 1)[1].split()
    return int(fields[11]) + int(fields[12])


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
            before, at = own_ticks(self.burner), time.monotonic()
            checked = 0
            for event in range(4):
                # The next event to arrive: the sampler's snapshot has just been taken.
                stream.wait_blocks(len(stream.fields()) + 1, timeout=15)
                now, at_now = own_ticks(self.burner), time.monotonic()
                own = (now - before) / HZ / (at_now - at) * 100
                before, at = now, at_now
                asked = time.monotonic()
                status, _, body = self.server.get("/api/processes")
                # A walk over the thousands of processes another test makes
                # meanwhile reads the burner and the machine a long time apart.
                long_walk = time.monotonic() - asked > 0.1
                self.assertEqual(status, 200)
                listed = self.share(json.loads(body))
                status, _, body = self.server.get("/api/cpu")
                core = json.loads(body)["per_core"][self.cpu]
                print(f"event {event}: /api/processes {listed:.2f}, its own {own:.2f}, "
                      f"core {self.cpu} {core:.2f}", flush=True)
                if own < 2 * NEAR or long_walk:
                    continue  # too little CPU to tell a sound window from a short one
                checked += 1
                self.assertAlmostEqual(listed, own, delta=NEAR)
                self.assertLessEqual(listed, HIGH)
                self.assertGreaterEqual(core, own - NEAR)
        finally:
            stream.close()
        if checked == 0:
            self.skipTest("the machine gave the burner too little CPU to tell")


if __name__ == "__main__":
    unittest.main()
