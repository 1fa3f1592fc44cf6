"""The server's history of the charted series: the hour of samples, the day
of minute buckets, and the SQLite file that keeps them across a restart.
Tiers are shortened for the tests: a "minute" of one second makes the hour
a minute and the day 24 minutes."""

import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_support import Server  # noqa: E402

SHORT = {"TELVAR_SERVE_MINUTE_SECONDS": "1"}
NAMES = ["cpu", "cpu-user", "cpu-system", "cpu-iowait", "cpu-steal", "cpu-irq", "load-1", "memory",
         "swap-in", "swap-out", "psi-cpu", "psi-memory", "psi-io", "psi-memory-full",
         "psi-io-full", "net-down", "net-up", "disk-read", "disk-write", "gpu", "cpu-temp",
         "block-iops", "block-busy"]


def series(server, query):
    status, _, body = server.get("/api/series?" + query)
    return status, json.loads(body)


def wait_for(predicate, seconds=15):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError("timed out")


class Tiers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(interval="0.25", env=SHORT)
        # More than the short range (5 s) and some buckets of the day.
        time.sleep(7)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_ranges_hold_their_span_at_their_step(self):
        status, five = series(self.server, "range=5m&names=cpu,memory")
        self.assertEqual(status, 200)
        self.assertEqual((five["range"], five["span"], five["step"]), ("5m", 5, 0.25))
        self.assertEqual(sorted(five["series"]), ["cpu", "memory"])
        t = five["t"]
        self.assertLessEqual(t[-1] - t[0], 5)
        self.assertGreaterEqual(len(t), 15)
        self.assertEqual(t, sorted(t))
        self.assertTrue(all(len(v) == len(t) for v in five["series"].values()))
        self.assertTrue(all(0 <= v <= 100 for v in five["series"]["memory"]))

        _, hour = series(self.server, "range=1h")
        self.assertEqual(sorted(hour["series"]), sorted(NAMES))
        self.assertGreater(hour["t"][-1] - hour["t"][0], 5)  # longer than the short range

        _, day = series(self.server, "range=24h&names=cpu")
        self.assertEqual((day["span"], day["step"]), (1440, 1))
        self.assertGreaterEqual(len(day["t"]), 6)
        self.assertTrue(all(b - a >= 1 for a, b in zip(day["t"], day["t"][1:])))
        cpu = day["series"]["cpu"]
        for low, mean, high in zip(cpu["min"], cpu["mean"], cpu["max"]):
            self.assertLessEqual(low, mean + 1e-6)
            self.assertLessEqual(mean, high + 1e-6)

    def test_since_gives_only_newer_points(self):
        _, hour = series(self.server, "range=1h&names=cpu")
        since = hour["t"][-3]
        _, newer = series(self.server, f"range=1h&names=cpu&since={since}")
        self.assertTrue(newer["t"])
        self.assertGreater(newer["t"][0], since)
        self.assertEqual(newer["t"][:2], hour["t"][-2:])

    def test_no_gpu_and_no_sensor_are_null_not_zero(self):
        _, hour = series(self.server, "range=1h&names=gpu,cpu-temp")
        status, _, gpu = self.server.get("/api/gpu")
        if json.loads(gpu)["name"] in ("", "unknown"):
            self.assertEqual(set(hour["series"]["gpu"]), {None})
        status, _, cpu = self.server.get("/api/cpu")
        if json.loads(cpu)["temperature_c"] == 0:
            self.assertEqual(set(hour["series"]["cpu-temp"]), {None})

    def test_bad_parameters_are_refused(self):
        cases = [
            ("range=2h", "parameter 'range' must be one of: 5m, 1h, 24h"),
            ("names=cpu,nope", "unknown series 'nope'"),
            ("since=yesterday", "parameter 'since' must be a time in seconds since the epoch"),
            ("range=5m&range=1h", "parameter 'range' given twice"),
            ("limit=3", "unknown parameter 'limit'"),
        ]
        for query, message in cases:
            with self.subTest(query=query):
                status, body = series(self.server, query)
                self.assertEqual((status, body), (400, {"error": message}))


class File(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "history.db")

    def tearDown(self):
        self.dir.cleanup()

    def test_a_restart_keeps_the_history(self):
        first = Server("--history-file", self.path, interval="0.25", env=SHORT)
        try:
            wait_for(lambda: len(series(first, "range=24h&names=cpu")[1]["t"]) >= 4)
            _, before_day = series(first, "range=24h&names=cpu")
            _, before_hour = series(first, "range=1h&names=cpu")
        finally:
            self.assertEqual(first.stop()[0], 0)
        with sqlite3.connect(self.path) as db:
            self.assertEqual(db.execute("PRAGMA application_id").fetchone()[0], 0x74766873)
        second = Server("--history-file", self.path, interval="0.25", env=SHORT)
        try:
            _, day = series(second, "range=24h&names=cpu")
            _, hour = series(second, "range=1h&names=cpu")
        finally:
            second.stop()
        # Every bucket and sample seen before the restart is there after it.
        kept = dict(zip(day["t"], day["series"]["cpu"]["mean"]))
        for t, mean in zip(before_day["t"][:-1], before_day["series"]["cpu"]["mean"][:-1]):
            self.assertAlmostEqual(kept[t], mean, places=3)
        self.assertEqual(hour["t"][:len(before_hour["t"])], before_hour["t"])

    def test_a_foreign_or_damaged_file_is_refused_and_left_as_it_is(self):
        other = os.path.join(self.dir.name, "other.db")
        with sqlite3.connect(other) as db:
            db.execute("CREATE TABLE notes(text)")
        damaged = os.path.join(self.dir.name, "damaged.db")
        first = Server("--history-file", damaged, interval="0.25", env=SHORT)
        time.sleep(1.5)
        first.stop()
        size = os.path.getsize(damaged)
        with open(damaged, "r+b") as f:  # the header kept, every table's pages garbled
            f.seek(100)
            f.write(b"\xff" * (size - 100))
        text = os.path.join(self.dir.name, "notes.txt")
        with open(text, "w") as f:
            f.write("not a database\n" * 100)
        cases = [
            (other, "is a database of another program, not a telvar history file"),
            (damaged, "is damaged"),
            (text, "is not a telvar history file (file is not a database)"),
            (self.dir.name, "is not a regular file"),
        ]
        for path, message in cases:
            with self.subTest(path=os.path.basename(path)):
                before = open(path, "rb").read() if os.path.isfile(path) else None
                done = subprocess.run(
                    [os.environ["TELVAR_CLI"], "serve", "--listen", "127.0.0.1:0",
                     "--history-file", path], capture_output=True, text=True, timeout=20)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(done.stdout, "")
                self.assertIn(f"telvar: --history-file: {path} {message}", done.stderr)
                if before is not None:
                    self.assertEqual(open(path, "rb").read(), before)


if __name__ == "__main__":
    unittest.main()
