"""A long run of telvar serve as it is used: a real Prometheus scraping it
every second, two stream clients reading every event, and the dashboard open
in headless chromium. After a warm-up the server's resident memory and
descriptors stay flat, no scrape fails, the streams keep receiving and the
page reports no problem.

TELVAR_SOAK_SECONDS sets the length (60 by default). Needs TELVAR_CLI,
TELVAR_WEB_MODULES (the dashboard's npm packages), prometheus, node and
chromium. Everything listens on 127.0.0.1.
"""

import json
import os
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "serve"))
sys.path.insert(0, os.path.join(HERE, "..", "prometheus"))
from serve_support import EventStream, Server  # noqa: E402
from test_prometheus import PROMETHEUS, Prometheus, wait_until  # noqa: E402

SECONDS = float(os.environ.get("TELVAR_SOAK_SECONDS", "60"))
WARM_UP = min(15.0, SECONDS / 4)
# Growth allowed between the end of the warm-up and the end of the run: the
# allocator settling its arenas and a busy moment's peak, not a leak (a leak
# of one document per round would pass this within minutes).
MEMORY_SLACK_KIB = 4096
DESCRIPTOR_SLACK = 4


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {key} for {pid}")


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Reader(threading.Thread):
    """A stream client that reads until told to stop and counts events."""

    def __init__(self, server):
        super().__init__(daemon=True)
        self.stream = EventStream(server)
        self.stop = threading.Event()
        self.error = None

    def run(self):
        self.stream.sock.settimeout(10)
        try:
            while not self.stop.is_set():
                data = self.stream.sock.recv(65536)
                if not data:
                    self.error = "stream ended"
                    return
                self.stream.buffer += data
        except OSError as err:
            if not self.stop.is_set():
                self.error = repr(err)

    def events(self):
        return len(self.stream.fields())


@unittest.skipUnless(PROMETHEUS, "the prometheus package is not installed")
class ServeSoak(unittest.TestCase):
    def test_memory_and_descriptors_stay_flat_and_no_scrape_fails(self):
        server = Server(interval="1")
        self.addCleanup(server.stop)
        pid = server.proc.pid
        prom = Prometheus([f"127.0.0.1:{server.port}"])
        self.addCleanup(prom.stop)
        readers = [Reader(server) for _ in range(2)]
        for r in readers:
            r.start()
        page = subprocess.Popen(["node", os.path.join(HERE, "page.mjs"), server.url],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: page.poll() is None and page.kill())
        self.assertEqual(page.stdout.readline().strip(), "ready")
        wait_until("first scrape", lambda: prom.query('up{job="telvar"} == 1'))

        start = time.monotonic()
        readings = []  # (seconds since start, VmRSS KiB, descriptors)
        while time.monotonic() - start < SECONDS:
            readings.append((time.monotonic() - start, status_kib(pid, "VmRSS"), descriptors(pid)))
            time.sleep(1)
        self.assertIsNone(server.proc.poll())

        after = [r for r in readings if r[0] >= WARM_UP]
        base_rss, base_fds = after[0][1], after[0][2]
        print(f"VmRSS after the warm-up {base_rss} KiB, at the end {after[-1][1]} KiB, "
              f"highest {max(r[1] for r in after)} KiB; descriptors {base_fds} -> {after[-1][2]}",
              file=sys.stderr)
        # The level at the end, not a single busy moment, is held against the start.
        end_rss = sorted(r[1] for r in after[-5:])[len(after[-5:]) // 2]
        self.assertLessEqual(end_rss, base_rss + MEMORY_SLACK_KIB)
        self.assertLessEqual(max(r[2] for r in after), base_fds + DESCRIPTOR_SLACK)
        self.assertGreaterEqual(min(r[2] for r in after), base_fds - DESCRIPTOR_SLACK)

        window = int(SECONDS)
        self.assertEqual(prom.query(f'min_over_time(up{{job="telvar"}}[{window}s]) == 0'), [])
        scrapes = prom.query(f'count_over_time(up{{job="telvar"}}[{window}s])')
        self.assertGreaterEqual(int(scrapes[0]["value"][1]), int(SECONDS * 0.8))

        for r in readers:
            self.assertIsNone(r.error)
            # One event a round: the streams kept up for the whole run.
            self.assertGreaterEqual(r.events(), int(SECONDS * 0.8))
            r.stop.set()
            r.stream.close()
        out, _ = page.communicate("", timeout=30)
        report = json.loads(out.strip().splitlines()[-1])
        self.assertEqual(report["problems"], [])
        self.assertGreaterEqual(report["events"], int(SECONDS * 0.8))


if __name__ == "__main__":
    unittest.main()
