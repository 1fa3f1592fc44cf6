"""The telvar command as its users rely on it: JSON on standard output, one
clear line on standard error with a non-zero status for bad input, repeated
output that stops cleanly, and process signalling.

The binary comes from the environment variable TELVAR_CLI.
"""

import json
import os
import signal
import subprocess
import sys
import time
import unittest
import uuid


def walk_reaches(pid):
    """Whether a walk, which reads at most 2048 processes in /proc order
    (ascending pids), gets as far as pid on this machine."""
    before = sum(1 for n in os.listdir("/proc") if n.isdigit() and int(n) < pid)
    return before < 2000


TELVAR = os.environ["TELVAR_CLI"]
VERSION = os.environ.get("TELVAR_EXPECTED_VERSION", "")

CPU_KEYS = ["name", "cores", "threads", "total_usage", "frequency_mhz", "per_core",
            "temperature_c"]
MEMORY_KEYS = ["total", "used", "available", "cached", "swap_total", "swap_used"]
GPU_KEYS = ["name", "usage_percent", "vram_total", "vram_used", "temperature_c", "driver",
            "power_watts"]
BATTERY_KEYS = ["present", "percent", "status", "time_remaining_min", "power_draw_watts",
                "health_percent"]
SYSTEM_KEYS = ["hostname", "os", "kernel", "uptime_seconds", "boot_time", "cpu_arch"]
SNAPSHOT_KEYS = ["cpu", "memory", "disks", "network", "processes", "gpu", "battery", "system"]
PROCESS_KEYS = ["pid", "name", "cpu_percent", "memory_bytes", "memory_percent", "status",
                "command", "ppid", "user", "threads", "read_bytes_sec", "write_bytes_sec"]


def run(*args, timeout=30):
    return subprocess.run([TELVAR, *args], capture_output=True, text=True, timeout=timeout)


def parse_lines(stdout):
    """Each line of stdout as a JSON document (order of keys kept)."""
    assert stdout.endswith("\n"), repr(stdout[-80:])
    return [json.loads(line) for line in stdout.splitlines()]


def sleeper(*extra):
    """A child process that waits to be signalled; extra words end up in its
    command line."""
    if not extra:
        return subprocess.Popen(["sleep", "60"])
    return subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)", *extra])


class OneDocument(unittest.TestCase):
    """Each query subcommand prints exactly one line of JSON and nothing else."""

    CASES = [
        (["snapshot"], dict, SNAPSHOT_KEYS),
        (["cpu"], dict, CPU_KEYS),
        (["memory"], dict, MEMORY_KEYS),
        (["disks"], list, None),
        (["network"], list, None),
        (["gpu"], dict, GPU_KEYS),
        (["battery"], dict, BATTERY_KEYS),
        (["system"], dict, SYSTEM_KEYS),
        (["processes"], list, None),
        (["processes", "--limit", "3", "--sort", "name", "--filter", "x"], list, None),
        (["tree"], list, None),
        (["tree", "--limit", "1"], list, None),
        (["history", "cpu", "--every", "0.1", "--times", "2"], list, None),
        (["history", "cores", "--every", "0.1", "--times", "2"], list, None),
    ]

    def test_each_subcommand_prints_one_json_document(self):
        for args, kind, keys in self.CASES:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, "")
                docs = parse_lines(r.stdout)
                self.assertEqual(len(docs), 1)
                self.assertIsInstance(docs[0], kind)
                if keys is not None:
                    self.assertEqual(list(docs[0]), keys)

    def test_snapshot_members_have_their_area_keys(self):
        doc = parse_lines(run("snapshot").stdout)[0]
        self.assertEqual(list(doc["cpu"]), CPU_KEYS)
        self.assertEqual(list(doc["memory"]), MEMORY_KEYS)
        self.assertEqual(list(doc["gpu"]), GPU_KEYS)
        self.assertEqual(list(doc["battery"]), BATTERY_KEYS)
        self.assertEqual(list(doc["system"]), SYSTEM_KEYS)
        self.assertLessEqual(len(doc["processes"]), 50)
        for proc in doc["processes"]:
            self.assertEqual(list(proc), PROCESS_KEYS)

    def test_pretty_indents_and_keeps_key_order(self):
        for args in (["memory", "--pretty"], ["--pretty", "memory"]):
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stdout.startswith('{\n  "total": '), r.stdout)
                self.assertEqual(list(json.loads(r.stdout)), MEMORY_KEYS)

    def test_pretty_snapshot_is_one_document(self):
        r = run("snapshot", "--pretty")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertGreater(r.stdout.count("\n"), 10)
        self.assertEqual(list(json.loads(r.stdout)), SNAPSHOT_KEYS)


class Processes(unittest.TestCase):
    """The process views with their options (need the process collector)."""

    def test_limit_and_sort(self):
        r = run("processes", "--limit", "3", "--sort", "pid")
        self.assertEqual(r.returncode, 0, r.stderr)
        procs = parse_lines(r.stdout)[0]
        self.assertEqual(len(procs), 3)
        pids = [p["pid"] for p in procs]
        self.assertEqual(pids, sorted(pids))
        self.assertEqual(list(procs[0]), PROCESS_KEYS)

    def test_filter_keeps_the_matching_process(self):
        marker = "telvar-probe-" + uuid.uuid4().hex[:12]
        child = sleeper(marker)
        try:
            if not walk_reaches(child.pid):
                self.skipTest("more processes come before the child than one walk reads")
            procs = parse_lines(run("processes", "--filter", marker.upper()).stdout)[0]
            # telvar's own command line holds the filter text too.
            self.assertIn(child.pid, [p["pid"] for p in procs])
            for p in procs:
                self.assertIn(marker, (p["name"] + p["command"]).lower())
            roots = parse_lines(run("tree", "--filter", marker).stdout)[0]
            # Its parent (this test) is filtered out, so it is a root.
            self.assertIn(child.pid, [node["pid"] for node in roots])
            for node in roots:
                self.assertEqual(list(node), PROCESS_KEYS + ["children"])
        finally:
            child.kill()
            child.wait()


class Repetition(unittest.TestCase):
    """--every and --times: JSON Lines, and a clean stop on a signal."""

    def test_every_and_times_print_that_many_lines(self):
        for args in (["memory", "--every", "0.2", "--times", "3"],
                     ["--every", "0.2", "--times", "3", "cpu"],
                     ["processes", "--limit", "2", "--every", "0.2", "--times", "3"]):
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(len(parse_lines(r.stdout)), 3)

    def test_signal_ends_repetition_with_status_zero(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                p = subprocess.Popen([TELVAR, "memory", "--every", "0.1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                first = p.stdout.readline()
                second = p.stdout.readline()
                p.send_signal(sig)
                rest, err = p.communicate(timeout=10)
                self.assertEqual(p.returncode, 0, err)
                self.assertEqual(err, "")
                lines = parse_lines(first + second + rest)
                self.assertGreaterEqual(len(lines), 2)
                for doc in lines:
                    self.assertEqual(list(doc), MEMORY_KEYS)

    def test_history_counts_the_snapshots_it_took(self):
        r = run("history", "memory", "--every", "0.1", "--times", "3")
        self.assertEqual(r.returncode, 0, r.stderr)
        series = parse_lines(r.stdout)[0]
        self.assertEqual(len(series), 3)
        self.assertTrue(all(0 < v <= 100 for v in series), series)
        r = run("history", "memory", "--every", "0.1", "--times", "3", "--count", "2")
        self.assertEqual(len(parse_lines(r.stdout)[0]), 2)

    def test_history_without_times_samples_until_a_signal(self):
        p = subprocess.Popen([TELVAR, "history", "cpu", "--every", "0.1"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(1.5)  # well past the start, when SIGINT is caught
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=10)
        self.assertEqual(p.returncode, 0, err)
        series = parse_lines(out)[0]
        self.assertGreaterEqual(len(series), 1)
        self.assertTrue(all(isinstance(v, float) for v in series))

    def test_core_history_has_one_series_per_logical_cpu(self):
        # Needs the CPU collector: one ring per logical CPU.
        cores = len(parse_lines(run("cpu").stdout)[0]["per_core"])
        r = run("history", "cores", "--every", "0.1", "--times", "2")
        series = parse_lines(r.stdout)[0]
        self.assertGreater(cores, 0)
        self.assertEqual(len(series), cores)
        self.assertTrue(all(len(s) == 2 for s in series), series)


class BadInput(unittest.TestCase):
    """Bad input: nothing on stdout, one line on stderr, status 2."""

    CASES = [
        ([], "A subcommand is required"),
        (["frobnicate"], "unknown subcommand 'frobnicate'"),
        (["cpu", "--frob"], "--frob"),
        (["cpu", "extra"], "extra"),
        (["processes", "--limit", "abc"], "--limit: 'abc' is not a whole number"),
        (["processes", "--limit", "-1"], "--limit: '-1' is out of range"),
        (["processes", "--limit", "99999999999"], "--limit: '99999999999' is out of range"),
        (["processes", "--sort", "size"], "--sort: size not in"),
        (["memory", "--every", "0"], "--every: '0' is out of range"),
        (["memory", "--every", "soon"], "--every: 'soon' is not a number of seconds"),
        (["memory", "--every", "nan"], "--every: 'nan' is not a number of seconds"),
        (["memory", "--times", "0"], "--times: '0' is out of range"),
        (["memory", "--times", "2.5"], "--times: '2.5' is not a whole number"),
        (["history"], "METRIC is required"),
        (["history", "load"], "METRIC: load not in"),
        (["history", "cpu", "--count", "0"], "--count: '0' is out of range"),
        (["kill"], "PID is required"),
        (["kill", "12x"], "PID: '12x' is not a whole number"),
        (["kill", "1", "--signal", "FROB"], "unknown signal 'FROB'"),
        (["kill", "1", "--signal", "0"], "unknown signal '0'"),
        (["kill", "1", "--signal", "-9"], "unknown signal '-9'"),
        (["--every", "1", "kill", "1"], "kill does not repeat"),
    ]

    def test_bad_input_gives_one_line_and_status_2(self):
        for args, message in self.CASES:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertTrue(r.stderr.startswith("telvar: "), r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertIn(message, r.stderr)


class Kill(unittest.TestCase):
    """kill sends the signal it was given, or reports the library's reason.
    (Needs the library's signalling.)"""

    def test_kill_sends_the_named_signal(self):
        for extra, sig in (([], signal.SIGTERM), (["--signal", "KILL"], signal.SIGKILL),
                           (["--signal", "sigint"], signal.SIGINT),
                           (["--signal", "1"], signal.SIGHUP)):
            with self.subTest(signal=sig.name):
                child = sleeper()
                try:
                    r = run("kill", str(child.pid), *extra)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stderr, "")
                    self.assertEqual(parse_lines(r.stdout),
                                     [{"pid": child.pid, "signal": int(sig)}])
                    self.assertEqual(child.wait(timeout=10), -int(sig))
                finally:
                    if child.poll() is None:
                        child.kill()
                        child.wait()

    def test_pid_zero_fails_with_the_library_message(self):
        # In a session of its own: a faulty library that signalled pid 0
        # would hit only telvar's own process group.
        r = subprocess.run([TELVAR, "kill", "0"], capture_output=True, text=True, timeout=30,
                           start_new_session=True)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr, "telvar: Invalid pid: 0\n")

    def test_a_process_that_is_gone_fails_with_the_kernel_reason(self):
        child = subprocess.Popen(["true"])
        child.wait()
        r = run("kill", str(child.pid))
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr, f"telvar: kill({child.pid}, 15) failed: No such process\n")

    def test_unknown_signal_sends_nothing(self):
        child = sleeper()
        try:
            r = run("kill", str(child.pid), "--signal", "TERMINATE")
            self.assertEqual(r.returncode, 2)
            self.assertIsNone(child.poll())
        finally:
            child.kill()
            child.wait()


class HelpAndVersion(unittest.TestCase):
    SUBCOMMANDS = ["snapshot", "cpu", "memory", "disks", "network", "gpu", "battery", "system",
                   "processes", "tree", "history", "kill"]

    def test_help_for_the_command_and_each_subcommand(self):
        top = run("--help")
        self.assertEqual(top.returncode, 0)
        self.assertIn("Usage: telvar", top.stdout)
        self.assertIn("Examples:", top.stdout)
        for sub in self.SUBCOMMANDS:
            self.assertIn("\n  " + sub + " ", top.stdout)
            with self.subTest(subcommand=sub):
                r = run(sub, "--help")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(f"Usage: telvar {sub}", r.stdout)
                self.assertIn("Examples:\n  telvar " + sub, r.stdout)

    def test_version(self):
        r = run("--version")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"^telvar \d+\.\d+\.\d+\n$")
        if VERSION:
            self.assertEqual(r.stdout, f"telvar {VERSION}\n")


if __name__ == "__main__":
    unittest.main()
