"""The telvar command as its users rely on it: JSON on standard output, one
clear line on standard error with a non-zero status for bad input, repeated
output that stops cleanly, and process signalling.

The binary comes from the environment variable TELVAR_CLI.
"""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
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
SOURCE = os.environ.get("TELVAR_SOURCE_DIR",
                        os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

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
                "command", "ppid", "user", "threads", "read_bytes_sec", "write_bytes_sec",
                "nice", "start_ticks", "cpu_seconds"]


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
            # telvar's own command line holds the text too, but it leaves
            # itself out, as pgrep does.
            self.assertEqual([p["pid"] for p in procs], [child.pid])
            roots = parse_lines(run("tree", "--filter", marker).stdout)[0]
            # Its parent (this test) is filtered out, so it is a root.
            self.assertEqual([node["pid"] for node in roots], [child.pid])
            self.assertEqual(list(roots[0]), PROCESS_KEYS + ["children"])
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


SIGNALS = ("a signal name such as TERM, KILL or RTMIN+1, or a number from 1 to "
           f"{signal.SIGRTMAX} (see 'telvar kill --list')")
WHOLE = "a whole number from {} to 2147483647"

def subcommand_names():
    """The subcommands as the top-level help lists them, in its order."""
    top = subprocess.run([TELVAR, "--help"], capture_output=True, text=True, timeout=30).stdout
    block = top.split("Subcommands:\n")[1].split("\n\n")[0]
    return re.findall(r"^  (\S+)  ", block, re.M)


def listing(words, last):
    return ", ".join(words[:-1]) + f" {last} " + words[-1]


NAMES = subcommand_names()
SUBCOMMANDS = listing(NAMES, "or")


class BadInput(unittest.TestCase):
    """Bad input: nothing on stdout, one sentence on stderr naming the option
    and what it accepts, status 2."""

    CASES = [
        ([], f"a subcommand is required: one of {SUBCOMMANDS} (see 'telvar --help')"),
        (["frobnicate"], "unknown subcommand 'frobnicate' (see 'telvar --help')"),
        (["--bogus"], "unknown option '--bogus' (see 'telvar --help')"),
        (["-V"], "unknown option '-V' (see 'telvar --help')"),
        (["--bogus", "cpu"], "unknown option '--bogus' (see 'telvar --help')"),
        (["cpu", "--frob"], "unknown option '--frob' (see 'telvar cpu --help')"),
        (["cpu", "extra"], "unexpected argument 'extra': cpu takes no arguments"),
        (["kill", "1", "2"], "unexpected argument '2': kill takes only PID"),
        (["--sort", "memory", "cpu"],
         "--sort does not apply to cpu; it is an option of processes and cgroups"),
        (["tree", "--sort", "pid"],
         "--sort does not apply to tree; it is an option of processes and cgroups"),
        (["cpu", "--human"],
         "--human does not apply to cpu; it is an option of memory and memory-detail"),
        # Every subcommand but kill, serve and top (which refresh by --interval)
        # repeats.
        (["--every", "1", "kill", "1"],
         "--every does not apply to kill; it is an option of " +
         listing([n for n in NAMES if n not in ("kill", "serve", "top")], "and")),
        # A close misspelling is named; a word far from every name is not.
        (["proceses"], "unknown subcommand 'proceses'; did you mean 'processes'? "
                       "(see 'telvar --help')"),
        (["hepl"], "unknown subcommand 'hepl'; did you mean 'help'? (see 'telvar --help')"),
        (["--pertty", "cpu"], "unknown option '--pertty'; did you mean '--pretty'? "
                              "(see 'telvar --help')"),
        (["processes", "--limt", "3"], "unknown option '--limt'; did you mean '--limit'? "
                                       "(see 'telvar processes --help')"),
        (["help", "proccess"], "unknown subcommand 'proccess'; did you mean 'process'? "
                           "(see 'telvar --help')"),
        (["help", "cpu", "memory"], "help takes at most one SUBCOMMAND"),
        # The library keeps 127 bytes of a filter: a longer one would match
        # what was not asked for.
        (["processes", "--filter", "a" * 127 + "ZZZ"],
         "--filter takes at most 127 bytes, not 130"),
        (["tree", "--filter", "\u00e9" * 64], "--filter takes at most 127 bytes, not 128"),
        (["serve", "--port", "0"], "--port takes a whole number from 1 to 65535, not '0'"),
        (["serve", "--port", "8080", "--listen", "127.0.0.1:9"],
         "--port and --listen do not go together (see 'telvar serve --help')"),
        (["kill", "-s"], f"--signal needs a value: {SIGNALS}"),
        (["kill", "-FROB", "1"], "unknown option '-FROB' (see 'telvar kill --help')"),
        (["kill", "-9", "-15", "1"], f"--signal is given twice; give it once: {SIGNALS}"),
        (["processes", "--limit", "abc"], "--limit takes " + WHOLE.format(0) + ", not 'abc'"),
        (["processes", "--limit", "-1"], "--limit takes " + WHOLE.format(0) + ", not '-1'"),
        (["--limit", "99999999999", "processes"],
         "--limit takes " + WHOLE.format(0) + ", not '99999999999'"),
        (["processes", "--sort"], "--sort needs a value: one of cpu, memory, pid or name"),
        (["processes", "--sort", "--limit", "3"],
         "--sort needs a value: one of cpu, memory, pid or name"),
        (["processes", "--sort", "size"], "--sort takes one of cpu, memory, pid or name, not 'size'"),
        (["processes", "--sort=size"], "--sort takes one of cpu, memory, pid or name, not 'size'"),
        (["processes", "--pretty=yes"], "--pretty takes no value"),
        (["cpu", "--times", "2", "--times", "3"],
         "--times is given twice; give it once: " + WHOLE.format(1)),
        (["--times", "2", "cpu", "--times", "3"],
         "--times is given twice; give it once: " + WHOLE.format(1)),
        (["memory", "--every", "0"],
         "--every takes a number of seconds above 0 and at most 1000000, not '0'"),
        (["memory", "--every", "soon"],
         "--every takes a number of seconds above 0 and at most 1000000, not 'soon'"),
        (["memory", "--every", "nan"],
         "--every takes a number of seconds above 0 and at most 1000000, not 'nan'"),
        (["memory", "--times", "0"], "--times takes " + WHOLE.format(1) + ", not '0'"),
        (["memory", "--times", "2.5"], "--times takes " + WHOLE.format(1) + ", not '2.5'"),
        (["memory", "--human", "--pretty"],
         "--pretty indents JSON and does not go with --table or --human"),
        (["disks", "--table", "--pretty"],
         "--pretty indents JSON and does not go with --table or --human"),
        (["history"],
         "history needs METRIC: one of cpu, memory, net-down, net-up, disk-read, disk-write, "
         "gpu, cpu-temp or cores"),
        (["history", "load"],
         "history METRIC takes one of cpu, memory, net-down, net-up, disk-read, disk-write, "
         "gpu, cpu-temp or cores, not 'load'"),
        (["history", "cpu", "--count", "0"], "--count takes " + WHOLE.format(1) + ", not '0'"),
        (["kill"], "kill needs PID: a whole number (or --list for the signal names)"),
        (["kill", "12x"], "kill PID takes " + WHOLE.format(-2147483648) + ", not '12x'"),
        (["process"], "process needs PID: " + WHOLE.format(-2147483648)),
        (["kill", "1", "--start-ticks", "-1"],
         "--start-ticks takes a whole number from 0 to 9223372036854775807, not '-1'"),
        (["cgroups", "--sort", "size"],
         "--sort takes one of cpu, memory, io or path, not 'size'"),
        (["kill", "--list", "1"], "kill --list takes no PID"),
        (["kill", "1", "--table"], "--table goes with --list in kill"),
        (["kill", "1", "--signal", "FROB"], f"--signal takes {SIGNALS}, not 'FROB'"),
        (["kill", "1", "--signal", "0"], f"--signal takes {SIGNALS}, not '0'"),
        (["kill", "1", "--signal", "-9"], f"--signal takes {SIGNALS}, not '-9'"),
        (["kill", "1", "--signal", "65"], f"--signal takes {SIGNALS}, not '65'"),
        (["kill", "1", "--signal", "RTMIN+31"], f"--signal takes {SIGNALS}, not 'RTMIN+31'"),
        (["kill", "1", "--signal", "RTMAX-31"], f"--signal takes {SIGNALS}, not 'RTMAX-31'"),
    ]

    def test_bad_input_gives_one_sentence_and_status_2(self):
        for args, message in self.CASES:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr, "telvar: " + message + "\n")


class OptionsBeforeTheSubcommand(unittest.TestCase):
    """Every subcommand's options mean the same before or after its name."""

    def test_the_same_documents_either_way(self):
        for before, after in ((["--sort", "pid", "--limit", "3", "processes"],
                               ["processes", "--sort", "pid", "--limit", "3"]),
                              (["--limit=2", "processes", "--sort=pid"],
                               ["processes", "--limit", "2", "--sort", "pid"]),
                              (["--count", "1", "--times", "2", "--every", "0.1", "history",
                                "memory"],
                               ["history", "memory", "--count", "1", "--times", "2", "--every",
                                "0.1"])):
            with self.subTest(args=before):
                first, second = run(*before), run(*after)
                self.assertEqual(first.returncode, 0, first.stderr)
                self.assertEqual(second.returncode, 0, second.stderr)
                a, b = parse_lines(first.stdout)[0], parse_lines(second.stdout)[0]
                self.assertEqual(len(a), len(b))
                if a and isinstance(a[0], dict):
                    # The oldest pids stay; their figures may move between runs.
                    self.assertEqual([p["pid"] for p in a], [p["pid"] for p in b])

    def test_signal_before_kill(self):
        child = sleeper()
        try:
            r = run("--signal", "KILL", "kill", str(child.pid))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(child.wait(timeout=10), -signal.SIGKILL)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()


class Kill(unittest.TestCase):
    """kill sends the signal it was given, or reports the library's reason.
    (Needs the library's signalling.)"""

    def test_kill_sends_the_named_signal(self):
        for extra, sig in (([], signal.SIGTERM), (["--signal", "KILL"], signal.SIGKILL),
                           (["--signal", "sigint"], signal.SIGINT),
                           (["--signal", "1"], signal.SIGHUP),
                           (["--signal", "RTMIN"], signal.SIGRTMIN),
                           (["--signal", "RTMIN+2"], signal.SIGRTMIN + 2),
                           (["--signal", "SIGRTMAX-1"], signal.SIGRTMAX - 1),
                           (["--signal", str(int(signal.SIGRTMAX))], signal.SIGRTMAX)):
            with self.subTest(signal=extra):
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

    def test_start_ticks_signal_only_the_same_process(self):
        child = sleeper()
        try:
            r = run("process", str(child.pid))
            self.assertEqual(r.returncode, 0, r.stderr)
            doc = parse_lines(r.stdout)[0]
            self.assertEqual(doc["pid"], child.pid)
            ticks = doc["start_ticks"]
            r = run("kill", str(child.pid), "--start-ticks", str(ticks + 1))
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stdout, "")
            self.assertEqual(r.stderr, f"telvar: Process {child.pid} is not the one that "
                                       f"started at {ticks + 1}\n")
            self.assertIsNone(child.poll())
            r = run("--start-ticks", str(ticks), "kill", str(child.pid), "--signal", "INT")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(parse_lines(r.stdout), [{"pid": child.pid, "signal": 2}])
            self.assertEqual(child.wait(timeout=10), -signal.SIGINT)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()

    def test_a_process_that_is_gone_is_not_described(self):
        child = subprocess.Popen(["true"])
        child.wait()
        for args in (["process", str(child.pid)], ["cgroup", str(child.pid)]):
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, "")
                self.assertTrue(r.stderr.startswith("telvar: "), r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
        self.assertEqual(run("process", str(child.pid)).stderr,
                         f"telvar: No such process: {child.pid}\n")

    def test_unknown_signal_sends_nothing(self):
        child = sleeper()
        try:
            r = run("kill", str(child.pid), "--signal", "TERMINATE")
            self.assertEqual(r.returncode, 2)
            self.assertIsNone(child.poll())
        finally:
            child.kill()
            child.wait()


def probe_link(directory):
    """A link to this Python named zz-probe: processes started through it are
    named zz-probe, which sorts after telvar."""
    link = os.path.join(directory, "zz-probe")
    os.symlink(sys.executable, link)
    return link


class OwnProcessLeftOut(unittest.TestCase):
    """With --filter the command leaves itself out, and --limit still counts
    only the others."""

    def test_limit_counts_the_others_when_telvar_sorts_first(self):
        marker = "telvar-probe-" + uuid.uuid4().hex[:12]
        with tempfile.TemporaryDirectory() as tmp:
            child = subprocess.Popen([probe_link(tmp), "-c", "import time; time.sleep(60)",
                                      marker])
            try:
                if not walk_reaches(child.pid):
                    self.skipTest("more processes come before the child than one walk reads")
                # By name telvar comes first: the one kept must be the child.
                for args in (["processes", "--filter", marker, "--sort", "name", "--limit", "1"],
                             ["tree", "--filter", marker, "--limit", "1"]):
                    with self.subTest(args=args):
                        r = run(*args)
                        self.assertEqual(r.returncode, 0, r.stderr)
                        self.assertEqual([p["pid"] for p in parse_lines(r.stdout)[0]],
                                         [child.pid])
            finally:
                child.kill()
                child.wait()


class Tables(unittest.TestCase):
    """--table: titles, one aligned row per item, human units."""

    TITLES = {
        "processes": ["PID", "USER", "STATUS", "CPU%", "MEM", "MEM%", "THREADS", "READ",
                      "WRITE", "NAME", "COMMAND"],
        "tree": ["PID", "USER", "CPU%", "MEM", "NAME", "COMMAND"],
        "disks": ["DEVICE", "MOUNT", "FS", "SIZE", "USED", "FREE", "READ", "WRITE"],
        "network": ["NAME", "IP", "DOWN", "UP", "RECEIVED", "SENT"],
        "interfaces": ["NAME", "UP", "STATE", "MTU", "RX", "TX", "RECEIVED", "SENT", "MAC",
                       "IPV4"],
        "filesystems": ["DEVICE", "FS", "SIZE", "USED", "FREE", "USE%", "INODES%", "MOUNT"],
        "block-devices": ["NAME", "SIZE", "READ", "WRITE", "READS/s", "WRITES/s", "BUSY%",
                          "R_MS", "W_MS"],
        "cgroups": ["CPU%", "MEM", "READ", "WRITE", "PIDS", "PROCS", "PATH"],
    }
    HUMAN = re.compile(r"^(\d+B|\d+\.\d[KMGTPE]|\d+[KMGTPE])$")

    def table(self, *args):
        r = run(*args, "--table")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        return r.stdout.splitlines()

    def test_titles_of_each_list(self):
        for sub, titles in self.TITLES.items():
            with self.subTest(subcommand=sub):
                lines = self.table(sub, "--limit", "3") if sub in ("processes", "tree", "cgroups") \
                    else self.table(sub)
                self.assertEqual(lines[0].split(), titles)

    def test_rows_follow_the_json(self):
        for sub, keys, sizes in (("disks", ["name", "mount", "fs"], [3, 4, 5]),
                                 ("network", ["name", "ip"], [4, 5]),
                                 ("filesystems", ["device", "fs"], [2, 3, 4]),
                                 ("block-devices", ["name"], [1])):
            with self.subTest(subcommand=sub):
                items = parse_lines(run(sub).stdout)[0]
                lines = self.table(sub)
                self.assertEqual(len(lines), 1 + len(items))
                for item, line in zip(items, lines[1:]):
                    cells = line.split()
                    self.assertEqual(cells[:len(keys)], [item[k] for k in keys])
                    for i in sizes:
                        self.assertRegex(cells[i], self.HUMAN)
                # Numbers are right-aligned: with a number last, every row
                # ends at the same place as its title line.
                if sub in ("disks", "network", "block-devices"):
                    self.assertEqual({len(line) for line in lines}, {len(lines[0])})

    def test_process_rows_and_the_tree_indents_children(self):
        marker = "telvar-probe-" + uuid.uuid4().hex[:12]
        with tempfile.TemporaryDirectory() as tmp:
            link = probe_link(tmp)
            code = ("import subprocess, sys, time\n"
                    "p = subprocess.Popen([sys.argv[1], '-c', 'import time; time.sleep(60)', "
                    "sys.argv[2]])\n"
                    "print(p.pid, flush=True)\ntime.sleep(60)\n")
            parent = subprocess.Popen([link, "-c", code, link, marker], stdout=subprocess.PIPE,
                                      text=True, start_new_session=True)
            try:
                grandchild = int(parent.stdout.readline())
                if not walk_reaches(grandchild):
                    self.skipTest("more processes come before the child than one walk reads")
                lines = self.table("processes", "--filter", marker, "--sort", "pid")
                self.assertEqual(len(lines), 3, lines)
                for line, pid in zip(lines[1:], (parent.pid, grandchild)):
                    cells = line.split()
                    self.assertEqual(cells[0], str(pid))
                    self.assertEqual(cells[9], "zz-probe")
                    # The whole command line when piped, its line breaks inert.
                    self.assertTrue(line.endswith(marker), line)
                    self.assertIn(f"{link} -c ", line)
                    self.assertRegex(cells[4], self.HUMAN)
                    self.assertRegex(cells[7], r"^\d+(\.\d)?[BKMGTPE]?B?/s$")
                lines = self.table("tree", "--filter", marker)
                self.assertEqual(len(lines), 3, lines)
                self.assertEqual([line.split()[0] for line in lines[1:]],
                                 [str(parent.pid), str(grandchild)])
                self.assertEqual(lines[2].index(link), lines[1].index(link) + 2)
                self.assertIn("import subprocess, sys, time?p = ", lines[1])
            finally:
                os.killpg(parent.pid, signal.SIGKILL)
                parent.wait()

    def test_memory_human(self):
        r = run("memory", "--human")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual([line.split()[0] for line in lines], MEMORY_KEYS)
        for line in lines:
            self.assertRegex(line.split()[1], self.HUMAN)
        # The values stand in one column.
        self.assertEqual(len({len(line) - len(line.split()[1]) for line in lines}), 1)

    def test_memory_detail_human(self):
        doc = parse_lines(run("memory-detail").stdout)[0]
        r = run("memory-detail", "--human")
        self.assertEqual(r.returncode, 0, r.stderr)
        cells = [line.split() for line in r.stdout.splitlines()]
        self.assertEqual([c[0] for c in cells], list(doc))
        values = dict(cells)
        self.assertRegex(values["total"], self.HUMAN)
        self.assertRegex(values["swap_in_bytes_sec"], r"^\d+(\.\d)?[BKMGTPE]?B?/s$")
        self.assertRegex(values["percent"], r"^\d+\.\d\d$")

    def test_repeated_tables_are_set_apart(self):
        r = run("network", "--table", "--every", "0.1", "--times", "2")
        self.assertEqual(r.returncode, 0, r.stderr)
        first, second = r.stdout.split("\n\n")
        # Each table has its own widths, fitted to its own figures.
        self.assertEqual(first.splitlines()[0].split(), self.TITLES["network"])
        self.assertEqual(second.splitlines()[0].split(), self.TITLES["network"])


class SocketsThreadsFiles(unittest.TestCase):
    """connections with its filters and ss-like table, threads and files of a
    child that listens on TCP and UDP with three threads."""

    CHILD = (
        "import socket, sys, threading, time\n"
        "t = socket.socket(); t.bind(('127.0.0.1', 0)); t.listen(3)\n"
        "u = socket.socket(type=socket.SOCK_DGRAM); u.bind(('127.0.0.1', 0))\n"
        "c = socket.create_connection(t.getsockname())\n"
        "for _ in range(2): threading.Thread(target=time.sleep, args=(60,), daemon=True).start()\n"
        "print(t.getsockname()[1], u.getsockname()[1], c.getsockname()[1], flush=True)\n"
        "time.sleep(60)\n")

    def setUp(self):
        self.child = subprocess.Popen([sys.executable, "-c", self.CHILD], stdout=subprocess.PIPE,
                                      text=True)
        self.tcp, self.udp, self.client = map(int, self.child.stdout.readline().split())

    def tearDown(self):
        self.child.kill()
        self.child.wait()
        self.child.stdout.close()

    def test_listening_sockets_of_one_process(self):
        pid = str(self.child.pid)
        [doc] = parse_lines(run("connections", "--listening", "--pid", pid).stdout)
        self.assertEqual(sorted((r["protocol"], r["state"], r["local_port"]) for r in doc),
                         [("tcp", "LISTEN", self.tcp), ("udp", "UNCONN", self.udp)])
        [every] = parse_lines(run("connections", "--pid", pid).stdout)
        # The client end of the connection; the other waits unaccepted (Recv-Q 1).
        self.assertIn(("ESTAB", self.client), [(r["state"], r["local_port"]) for r in every])
        table = run("connections", "--listening", "--pid", pid, "--table").stdout.splitlines()
        self.assertEqual(table[0].split(), ["Netid", "State", "Recv-Q", "Send-Q", "Local",
                                            "Address:Port", "Peer", "Address:Port", "Process"])
        self.assertEqual(sorted(line.split()[:6] for line in table[1:]),
                         [["tcp", "LISTEN", "1", "3", f"127.0.0.1:{self.tcp}", "0.0.0.0:*"],
                          ["udp", "UNCONN", "0", "0", f"127.0.0.1:{self.udp}", "0.0.0.0:*"]])
        for line in table[1:]:
            self.assertIn(f"pid={pid},", line)

    def test_threads_and_files(self):
        pid = str(self.child.pid)
        [doc] = parse_lines(run("threads", pid).stdout)
        self.assertEqual(len(doc["threads"]), 3)
        rows = run("threads", pid, "--table").stdout.splitlines()
        self.assertEqual(rows[0].split(), ["TID", "STATUS", "CPU%", "CPU", "NICE", "PRI", "NAME"])
        self.assertEqual(sorted(int(r.split()[0]) for r in rows[1:]),
                         sorted(int(t) for t in os.listdir(f"/proc/{pid}/task")))
        [files] = parse_lines(run("files", pid).stdout)
        self.assertEqual(sorted(f["fd"] for f in files["files"]),
                         sorted(int(fd) for fd in os.listdir(f"/proc/{pid}/fd")))
        ports = {f["connection"]["local_port"] for f in files["files"] if f["connection"]}
        self.assertEqual(ports, {self.tcp, self.udp, self.client})

    def test_no_such_process(self):
        for sub in ("threads", "files"):
            with self.subTest(sub=sub):
                r = run(sub, "0")
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr, "telvar: No such process: 0\n")


class ControlCharactersInTables(unittest.TestCase):
    """A name with control characters neither moves the terminal's cursor nor
    splits a row: every table shows them as '?', as ps does; JSON keeps them
    escaped."""

    def test_process_names_and_command_lines(self):
        name = "x\x1b]0;PWNED\x07\x1b[2J\u0085" + uuid.uuid4().hex[:8]
        child = subprocess.Popen(["bash", "-c", "sleep 60; :", name])
        try:
            for sub in ("processes", "tree"):
                with self.subTest(subcommand=sub):
                    r = run(sub, "--filter", name[-8:], "--table")
                    self.assertEqual(r.returncode, 0, r.stderr)
                    lines = r.stdout.splitlines()
                    self.assertEqual(len(lines), 2, lines)
                    self.assertTrue(lines[1].endswith(
                        "bash -c sleep 60; : x?]0;PWNED??[2J?" + name[-8:]), lines[1])
                    self.assertIsNone(re.search("[\x00-\x1f\x7f\x80-\x9f]", r.stdout[:-1]
                                                .replace("\n", "")))
            # (Python's splitlines would split at U+0085.)
            doc = json.loads(run("processes", "--filter", name[-8:]).stdout)
            self.assertEqual(doc[0]["command"], "bash -c sleep 60; : " + name)
        finally:
            child.kill()
            child.wait()

    @unittest.skipUnless(os.geteuid() == 0, "mounting needs root")
    def test_a_mount_point_with_a_line_break_keeps_one_row(self):
        with tempfile.TemporaryDirectory() as tmp:
            point = os.path.join(tmp, "one\ntwo")
            os.mkdir(point)
            if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "telvar-nl", point],
                              capture_output=True).returncode != 0:
                self.skipTest("cannot mount a tmpfs here")
            try:
                r = run("filesystems", "--table")
                rows = [l for l in r.stdout.splitlines() if l.startswith("telvar-nl")]
                self.assertEqual(len(rows), 1, r.stdout)
                self.assertTrue(rows[0].endswith(os.path.join(tmp, "one?two")), rows[0])
                doc = parse_lines(run("filesystems").stdout)[0]
                self.assertIn(point, [f["mount"] for f in doc])
            finally:
                subprocess.run(["umount", point], check=True)


class KillForms(unittest.TestCase):
    """kill takes kill(1)'s spellings of the signal."""

    def test_each_form_sends_its_signal(self):
        for words, sig in ((["-9"], signal.SIGKILL), (["-KILL"], signal.SIGKILL),
                           (["-SIGKILL"], signal.SIGKILL), (["-s", "HUP"], signal.SIGHUP),
                           (["-s", "SIGUSR1"], signal.SIGUSR1), (["-n", "2"], signal.SIGINT),
                           (["-RTMIN+1"], signal.SIGRTMIN + 1)):
            with self.subTest(words=words):
                child = sleeper()
                try:
                    r = run("kill", *words, str(child.pid))
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(parse_lines(r.stdout), [{"pid": child.pid,
                                                              "signal": int(sig)}])
                    self.assertEqual(child.wait(timeout=10), -int(sig))
                finally:
                    if child.poll() is None:
                        child.kill()
                        child.wait()

    def test_l_lists_as_list_does(self):
        self.assertEqual(run("kill", "-l").stdout, run("kill", "--list").stdout)
        self.assertEqual(run("kill", "-L").stdout, run("kill", "--list", "--table").stdout)


class Reverse(unittest.TestCase):
    """--reverse turns every sorted list around before --limit keeps its
    first N."""

    def test_reverse_and_limit(self):
        children = [sleeper("telvar-reverse-probe") for _ in range(3)]
        try:
            pids = sorted(c.pid for c in children)
            for args, expected in (([], pids), (["--reverse"], pids[::-1]),
                                   (["--reverse", "--limit", "2"], pids[::-1][:2])):
                with self.subTest(args=args):
                    r = run("processes", "--filter", "telvar-reverse-probe", "--sort", "pid",
                            *args)
                    self.assertEqual([p["pid"] for p in parse_lines(r.stdout)[0]], expected)
            # Other tests make and remove cgroups meanwhile: the reversed list
            # is judged once the whole list read before and after it agree.
            def paths():
                return [c["path"] for c in parse_lines(run("cgroups", "--sort", "path").stdout)[0]]
            for _ in range(5):
                full = paths()
                back = parse_lines(run("cgroups", "--sort", "path", "--reverse", "--limit",
                                       "2").stdout)[0]
                if paths() == full:
                    break
            self.assertEqual([c["path"] for c in back], full[::-1][:2])
        finally:
            for c in children:
                c.kill()
                c.wait()


class ServePort(unittest.TestCase):
    def test_port_is_loopback_on_that_port(self):
        import socket
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        server = subprocess.Popen([TELVAR, "serve", "--port", str(port)],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            # The file of the token the server made comes first, the address last.
            self.assertTrue(server.stdout.readline().startswith("access token in: "))
            self.assertEqual(server.stdout.readline(), f"telvar serve: http://127.0.0.1:{port}/\n")
            with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
                c.sendall(b"GET /api/memory HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          b"Connection: close\r\n\r\n")
                self.assertTrue(c.recv(64).startswith(b"HTTP/1.1 200"))
        finally:
            server.terminate()
            server.communicate(timeout=10)


class Metrics(unittest.TestCase):
    """metrics prints the exposition text as the library gives it."""

    def test_both_formats(self):
        for args, last in ((["metrics"], None), (["metrics", "--format", "openmetrics"], "# EOF")):
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, "")
                self.assertIn("# TYPE telvar_", r.stdout)
                self.assertTrue(r.stdout.endswith("\n"))
                if last:
                    self.assertEqual(r.stdout.splitlines()[-1], last)
        r = run("metrics", "--format", "json")
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr,
                         "telvar: --format takes one of text or openmetrics, not 'json'\n")

    def test_either_set_of_names(self):
        for names in ("telvar", "node"):
            with self.subTest(names=names):
                r = run("metrics", "--names", names, "--format", "openmetrics")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.splitlines()[-1], "# EOF")
        r = run("metrics", "--names", "nodes")
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr, "telvar: --names takes one of telvar or node, not 'nodes'\n")
        r = run("cpu", "--names", "node")
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr,
                         "telvar: --names does not apply to cpu; it is an option of metrics\n")


class SignalList(unittest.TestCase):
    """kill --list: every signal this system knows, by the names kill uses."""

    def test_numbers_and_names_agree_with_python(self):
        r = run("kill", "--list")
        self.assertEqual(r.returncode, 0, r.stderr)
        listed = parse_lines(r.stdout)[0]
        numbers = [s["signal"] for s in listed]
        self.assertEqual(numbers, sorted(int(n) for n in signal.valid_signals()
                                         if 1 <= n <= signal.SIGRTMAX))
        names = {s["signal"]: s["name"] for s in listed}
        for sig in signal.Signals:
            if sig.name in ("SIGIOT", "SIGPOLL", "SIGCLD"):
                continue
            self.assertEqual("SIG" + names[int(sig)], sig.name)
        rt = int(signal.SIGRTMIN)
        self.assertEqual(names[rt + 1], "RTMIN+1")
        self.assertEqual(names[int(signal.SIGRTMAX) - 1], "RTMAX-1")

    def test_table(self):
        r = run("kill", "--list", "--table")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "SIGNAL  NAME")
        self.assertIn(f"{int(signal.SIGTERM):>6}  TERM", lines)
        self.assertIn(f"{int(signal.SIGRTMIN) + 2:>6}  RTMIN+2", lines)
        self.assertEqual(len(lines), 1 + len(parse_lines(run("kill", "--list").stdout)[0]))


class EveryQueryHasASubcommand(unittest.TestCase):
    """Each JSON query of the public header has a subcommand that calls it,
    named after it: the function name without telvar_, '_' written '-'
    (tree and history keep their older short names, and open_files is files,
    as lsof users say it)."""

    SHORT_NAMES = {"process_tree": "tree", "cpu_core_history": "history", "open_files": "files"}

    def test_header_queries_against_the_help(self):
        with open(os.path.join(SOURCE, "include", "telvar.h")) as header:
            queries = re.findall(r"const\s+char\s*\*\s*telvar_(\w+)\s*\(", header.read())
        # The error text is the one such function that is not a query.
        queries.remove("last_error")
        self.assertIn("snapshot", queries)
        top = run("--help").stdout
        subcommands = re.findall(r"^  (\S+)  ", top.split("Subcommands:\n")[1].split("\n\n")[0],
                                 re.M)
        calls = {}
        for sub in subcommands:
            text = run(sub, "--help").stdout
            line = re.search(r"^Library call: (.*)$", text, re.M).group(1)
            calls[sub] = re.findall(r"telvar_(\w+)\(", line)
        for query in queries:
            with self.subTest(query=query):
                expected = self.SHORT_NAMES.get(query, query.replace("_", "-"))
                self.assertIn(expected, calls, f"telvar_{query} has no subcommand")
                self.assertIn(query, calls[expected])


class Scripts(unittest.TestCase):
    """The scripts print nothing but the document on standard output: the
    package installer speaks on standard error."""

    def test_installer_lines_go_to_stderr(self):
        with tempfile.TemporaryDirectory() as tmp:
            fakes = {"dpkg-query": "exit 1", "id": "echo 0",
                     "apt-get": "echo \"Get:1 fake $*\"; echo 'Setting up fake'"}
            for name, body in fakes.items():
                path = os.path.join(tmp, name)
                with open(path, "w") as f:
                    f.write("#!/bin/sh\n" + body + "\n")
                os.chmod(path, 0o755)
            env = dict(os.environ, PATH=tmp + ":/usr/bin:/bin")
            r = subprocess.run(["bash", "-c", ". scripts/deps.sh && install_missing nosuchpkg"],
                               cwd=SOURCE, env=env, capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, "")
            self.assertIn("installing: nosuchpkg\n", r.stderr)
            self.assertIn("Setting up fake\n", r.stderr)


class HelpAndVersion(unittest.TestCase):
    SUBCOMMANDS = ["snapshot", "cpu", "memory", "disks", "network", "gpu", "battery", "system",
                   "processes", "tree", "history", "kill", "top"]

    def test_help_subcommand_is_its_help(self):
        self.assertEqual(run("help").stdout, run("--help").stdout)
        for sub in ("kill", "serve", "top"):
            with self.subTest(subcommand=sub):
                r = run("help", sub)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, run(sub, "--help").stdout)

    def test_pretty_only_where_json_is_printed(self):
        for sub, listed in (("cpu", True), ("kill", True), ("serve", False), ("top", False),
                            ("metrics", False)):
            with self.subTest(subcommand=sub):
                self.assertEqual("--pretty" in run(sub, "--help").stdout, listed)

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
