"""The Python host: every query comes back as parsed objects, arguments are
checked before they reach the library, and kill reports the library's reason.

The library comes from the environment variable TELVAR_LIBRARY, the header
from TELVAR_HEADER (else the source tree's).
"""

import ctypes
import inspect
import os
import re
import signal
import subprocess
import time
import sys
import threading
import unittest
import uuid

import telvar

HEADER = os.environ.get("TELVAR_HEADER") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "include", "telvar.h")

def walk_reaches(pid):
    """Whether a walk, which reads at most 2048 processes in /proc order
    (ascending pids), gets as far as pid on this machine."""
    before = sum(1 for n in os.listdir("/proc") if n.isdigit() and int(n) < pid)
    return before < 2000


MEMORY_KEYS = ["total", "used", "available", "cached", "swap_total", "swap_used"]
SNAPSHOT_KEYS = ["cpu", "memory", "disks", "network", "processes", "gpu", "battery", "system"]


def wait_for_exec(pid, cmdline, seconds=10):
    """Waits until the child's command line is the one it was started with."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            if f.read() == cmdline:
                return
        time.sleep(0.01)
    raise AssertionError(f"process {pid} did not show {cmdline!r}")


class Loading(unittest.TestCase):
    def test_explicit_path_loads_the_library(self):
        lib = telvar.load_library(os.environ["TELVAR_LIBRARY"])
        self.assertEqual(telvar.platform(), 0)
        self.assertIs(telvar._library(), lib)

    def test_a_missing_library_raises_oserror(self):
        with self.assertRaises(OSError):
            telvar.load_library("/nonexistent/libtelvar.so.0")
        telvar.load_library()  # back to the one named by the environment
        self.assertEqual(telvar.init(), 0)

    def test_a_query_the_library_lacks_is_named(self):
        lib, path = telvar._lib, telvar._lib_path
        # An older build: a library without the newer functions.
        telvar._lib, telvar._lib_path = object(), "old/libtelvar.so.0"
        try:
            with self.assertRaises(OSError) as caught:
                telvar.sensors()
        finally:
            telvar._lib, telvar._lib_path = lib, path
        self.assertEqual(str(caught.exception),
                         "the telvar library old/libtelvar.so.0 has no telvar_sensors: it is "
                         "older than this module; build it again from the same source")


class Queries(unittest.TestCase):
    def test_each_query_returns_its_parsed_document(self):
        cases = [
            (telvar.snapshot, dict), (telvar.cpu, dict), (telvar.memory, dict),
            (telvar.disks, list), (telvar.network, list), (telvar.gpu, dict),
            (telvar.battery, dict), (telvar.system, dict), (telvar.processes, list),
            (telvar.tree, list), (lambda: telvar.history("cpu"), list),
            (telvar.core_history, list),
        ]
        for query, kind in cases:
            with self.subTest(query=getattr(query, "__name__", "history")):
                self.assertIsInstance(query(), kind)
        self.assertEqual(list(telvar.memory()), MEMORY_KEYS)
        self.assertEqual(list(telvar.snapshot()), SNAPSHOT_KEYS)
        self.assertGreater(telvar.memory()["total"], 0)

    def test_history_grows_one_sample_per_snapshot(self):
        telvar.cleanup()  # empties the history
        self.assertEqual(telvar.history("memory"), [])
        for _ in range(3):
            telvar.snapshot()
        series = telvar.history("memory")
        self.assertEqual(len(series), 3)
        self.assertTrue(all(0 < v <= 100 for v in series), series)
        self.assertEqual(telvar.history("memory", count=2), series[1:])
        self.assertEqual(telvar.history(telvar.METRICS["memory"], 3), series)

    def test_core_history_has_one_series_per_logical_cpu(self):
        # Needs the CPU collector.
        telvar.cleanup()
        telvar.snapshot()
        telvar.snapshot()
        cores = len(telvar.cpu()["per_core"])
        series = telvar.core_history(5)
        self.assertGreater(cores, 0)
        self.assertEqual(len(series), cores)
        self.assertTrue(all(len(s) == 2 for s in series), series)

    def test_processes_limit_and_sort(self):
        # Needs the process list.
        procs = telvar.processes(limit=4, sort="pid")
        self.assertEqual(len(procs), 4)
        pids = [p["pid"] for p in procs]
        self.assertEqual(pids, sorted(pids))
        by_memory = telvar.processes(limit=3, sort="memory")
        sizes = [p["memory_bytes"] for p in by_memory]
        self.assertEqual(sizes, sorted(sizes, reverse=True))

    def test_filter_narrows_processes_and_tree(self):
        # Needs the process list and tree.
        marker = "telvar-host-probe-" + uuid.uuid4().hex[:12]
        child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)", marker])
        try:
            if not walk_reaches(child.pid):
                self.skipTest("more processes come before the child than one walk reads")
            telvar.set_process_filter(marker.upper())
            self.assertEqual([p["pid"] for p in telvar.processes()], [child.pid])
            self.assertEqual([n["pid"] for n in telvar.tree()], [child.pid])
            telvar.set_process_filter(None)
            self.assertGreater(len(telvar.processes()), 1)
        finally:
            telvar.set_process_filter(None)
            child.kill()
            child.wait()

    def test_a_filter_of_one_call_leaves_the_module_filter_as_it_was(self):
        marker = "telvar-host-probe-" + uuid.uuid4().hex[:12]
        other = "telvar-host-other-" + uuid.uuid4().hex[:12]
        children = [subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)", m])
                    for m in (marker, other)]
        try:
            if not walk_reaches(max(c.pid for c in children)):
                self.skipTest("more processes come before the child than one walk reads")
            telvar.set_process_filter(other)
            self.assertEqual([p["pid"] for p in telvar.processes(filter=marker.upper())],
                             [children[0].pid])
            self.assertEqual([n["pid"] for n in telvar.tree(filter=marker)], [children[0].pid])
            self.assertEqual([p["pid"] for p in telvar.processes()], [children[1].pid])
            telvar.set_process_filter(None)
            self.assertEqual([p["pid"] for p in telvar.processes(filter=other)],
                             [children[1].pid])
            self.assertGreater(len(telvar.processes()), 2)
        finally:
            telvar.set_process_filter(None)
            for c in children:
                c.kill()
                c.wait()

    def test_queries_from_several_threads(self):
        errors = []

        def worker():
            try:
                for _ in range(20):
                    self.assertEqual(list(telvar.snapshot()), SNAPSHOT_KEYS)
                    self.assertEqual(list(telvar.memory()), MEMORY_KEYS)
            except Exception as e:  # reported below, in the main thread
                errors.append(e)

        threads = [threading.Thread(target=worker) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])


class Arguments(unittest.TestCase):
    """Bad arguments are refused in Python: ctypes would wrap large ints."""

    CASES = [
        (lambda: telvar.processes(sort="size"), ValueError),
        (lambda: telvar.processes(limit=2 ** 31), ValueError),
        (lambda: telvar.processes(limit="5"), TypeError),
        (lambda: telvar.history("load"), ValueError),
        (lambda: telvar.history("cpu", count=1.5), TypeError),
        (lambda: telvar.tree(limit=-2 ** 31 - 1), ValueError),
        (lambda: telvar.set_interval(2 ** 40), ValueError),
        (lambda: telvar.set_process_filter("a\0b"), ValueError),
        (lambda: telvar.kill(2 ** 32 + 1), ValueError),
        (lambda: telvar.kill(os.getpid(), 0), ValueError),
        (lambda: telvar.kill(os.getpid(), True), TypeError),
    ]

    def test_bad_arguments_raise_before_the_library_is_called(self):
        for call, error in self.CASES:
            with self.subTest(error=error.__name__):
                with self.assertRaises(error):
                    call()


class WrongTypes(unittest.TestCase):
    """A wrong type raises TypeError naming the type expected."""

    CASES = [
        (lambda: telvar.set_process_filter(123), "text must be a str, bytes or None, not int"),
        (lambda: telvar.set_process_filter(["a"]), "text must be a str, bytes or None, not list"),
        (lambda: telvar.processes(limit=None), "limit must be an int, not NoneType"),
        (lambda: telvar.processes(limit=True), "limit must be an int, not bool"),
        (lambda: telvar.processes(sort=1.5),
         "sort must be a str (cpu, memory, pid, name) or an int, not float"),
        (lambda: telvar.tree("3"), "limit must be an int, not str"),
        (lambda: telvar.history(None),
         "metric must be a str (cpu, memory, net-down, net-up, disk-read, disk-write, gpu, "
         "cpu-temp) or an int, not NoneType"),
        (lambda: telvar.history("cpu", "10"), "count must be an int, not str"),
        (lambda: telvar.core_history(2.0), "count must be an int, not float"),
        (lambda: telvar.set_interval("1000"), "ms must be an int, not str"),
        (lambda: telvar.kill("1"), "pid must be an int, not str"),
        (lambda: telvar.kill(1, 15.0), "sig must be an int or a signal name, not float"),
        (lambda: telvar.load_library(5), "path must be a str or os.PathLike, not int"),
    ]

    def test_each_wrong_type_names_the_expected_one(self):
        for call, message in self.CASES:
            with self.subTest(message=message):
                with self.assertRaises(TypeError) as caught:
                    call()
                self.assertEqual(str(caught.exception), message)


class OneListOfQueries(unittest.TestCase):
    """Every function of the header has its Python function, bound with the
    header's argument types (the collectors, which fill C records, and
    telvar_set_error, the library's own, are left out), and each query's
    function reaches its own query."""

    C_TYPES = {"int32_t": ctypes.c_int32, "uint64_t": ctypes.c_uint64,
               "const char *": ctypes.c_char_p}
    LEFT_OUT = re.compile(r"telvar_collect_\w+|telvar_set_error")
    # Arguments for the functions whose parameters have no defaults.
    SAMPLE_ARGUMENTS = {"history": ("cpu",), "process": (1,), "threads": (1,), "open_files": (1,)}

    @classmethod
    def header_functions(cls):
        """name: (result type, [parameter types]) of each exported function."""
        with open(HEADER, encoding="utf-8") as f:
            text = f.read()
        found = re.findall(r"^TELVAR_API\s+([\w ]+?\s*\**)\s*(telvar_\w+)\s*\(([^)]*)\)",
                           text, re.MULTILINE)
        functions = {}
        for result, name, params in found:
            if cls.LEFT_OUT.fullmatch(name):
                continue
            params = params.strip()
            types = [] if params in ("", "void") else [
                re.sub(r"\s*\w+$", "", p.strip()).strip() for p in params.split(",")]
            functions[name] = (result.strip(), types)
        return functions

    def test_header_functions_all_have_a_python_function(self):
        header = self.header_functions()
        others = {name: argtypes for name, argtypes, _ in telvar._FUNCTIONS}
        queries = [n for n, (result, _) in header.items()
                   if result == "const char *" and n not in others]
        self.assertGreaterEqual(len(queries), 12)
        self.assertEqual(sorted(set(queries) - set(telvar.QUERIES)), [])
        self.assertEqual(sorted(set(header) - set(queries) - set(others)), [])
        for name, (_, types) in header.items():
            with self.subTest(function=name):
                if name in others:
                    argtypes = others[name]
                else:
                    argtypes, function = telvar.QUERIES[name]
                    self.assertTrue(callable(getattr(telvar, function, None)), function)
                    self.assertIn(function, telvar.__all__)
                self.assertEqual(list(argtypes), [self.C_TYPES[t] for t in types])

    def test_each_function_calls_its_own_query(self):
        calls = []

        class Recorder:
            def __getattr__(self, name):
                def call(*args):
                    calls.append(name)
                    return b"[]"
                return call

        lib, path = telvar._lib, telvar._lib_path
        telvar._lib = Recorder()
        try:
            for name, (_, function) in telvar.QUERIES.items():
                with self.subTest(query=name):
                    calls.clear()
                    args = self.SAMPLE_ARGUMENTS.get(function, ())
                    getattr(telvar, function)(*args)
                    self.assertEqual(calls, [name])
        finally:
            telvar._lib, telvar._lib_path = lib, path

    def test_every_function_is_in_the_docs(self):
        docs = os.path.join(os.path.dirname(HEADER), "..", "docs", "python.md")
        with open(docs, encoding="utf-8") as f:
            text = f.read()
        missing = [name for name in telvar.__all__
                   if inspect.isfunction(getattr(telvar, name)) and f"`{name}(" not in text]
        self.assertEqual(missing, [])

    def test_every_function_has_type_hints(self):
        for name in telvar.__all__:
            value = getattr(telvar, name)
            if not inspect.isfunction(value):
                continue
            with self.subTest(function=name):
                signature = inspect.signature(value)
                self.assertNotEqual(signature.return_annotation, inspect.Signature.empty)
                for param in signature.parameters.values():
                    self.assertNotEqual(param.annotation, inspect.Parameter.empty, param.name)


class Kill(unittest.TestCase):
    """(Needs the library's signalling.)"""

    def test_kill_sends_the_signal(self):
        for sig, expected in ((None, signal.SIGTERM), (signal.SIGKILL, signal.SIGKILL),
                              (signal.SIGHUP, signal.SIGHUP), ("TERM", signal.SIGTERM),
                              ("SIGKILL", signal.SIGKILL), ("usr1", signal.SIGUSR1),
                              ("RTMIN+1", signal.SIGRTMIN + 1)):
            with self.subTest(signal=sig):
                child = subprocess.Popen(["sleep", "60"])
                try:
                    if sig is None:
                        telvar.kill(child.pid)
                    else:
                        telvar.kill(child.pid, sig)
                    self.assertEqual(child.wait(timeout=10), -int(expected))
                finally:
                    if child.poll() is None:
                        child.kill()
                        child.wait()

    def test_pid_zero_raises_oserror_with_the_library_message(self):
        with self.assertRaises(OSError) as caught:
            telvar.kill(0)
        self.assertEqual(str(caught.exception), "Invalid pid: 0")
        self.assertEqual(telvar.last_error(), "Invalid pid: 0")

    def test_a_process_that_is_gone_raises_oserror(self):
        child = subprocess.Popen(["true"])
        child.wait()
        with self.assertRaises(OSError) as caught:
            telvar.kill(child.pid, signal.SIGTERM)
        self.assertEqual(str(caught.exception), f"kill({child.pid}, 15) failed: No such process")


class NewArguments(unittest.TestCase):
    """The arguments of the newer functions are checked the same way."""

    CASES = [
        (lambda: telvar.process("1"), TypeError, "pid must be an int, not str"),
        (lambda: telvar.process(2 ** 31), ValueError,
         "pid 2147483648 is out of range (-2147483648 to 2147483647)"),
        (lambda: telvar.signal_process(1, "5"), TypeError, "start_ticks must be an int, not str"),
        (lambda: telvar.signal_process(1, -1), ValueError,
         "start_ticks -1 is out of range (0 to 18446744073709551615)"),
        (lambda: telvar.signal_process(1, 5, None), TypeError,
         "sig must be an int or a signal name, not NoneType"),
        # Every value out of range, as the command and Node refuse it.
        (lambda: telvar.processes(sort=7), ValueError,
         "sort 7 is out of range (0 to 3, or one of cpu, memory, pid, name)"),
        (lambda: telvar.processes(limit=-1), ValueError,
         "limit -1 is out of range (0 to 2147483647)"),
        (lambda: telvar.history(99), ValueError,
         "metric 99 is out of range (0 to 7, or one of cpu, memory, net-down, net-up, "
         "disk-read, disk-write, gpu, cpu-temp)"),
        (lambda: telvar.history("cpu", 0), ValueError, "count 0 is out of range (1 to 300)"),
        (lambda: telvar.core_history(301), ValueError, "count 301 is out of range (1 to 300)"),
        (lambda: telvar.set_interval(-5), ValueError,
         "ms -5 is out of range (1 to 2147483647)"),
        (lambda: telvar.cgroups(sort=-1), ValueError,
         "sort -1 is out of range (0 to 3, or one of cpu, memory, io, path)"),
        # The library keeps 127 bytes of a filter.
        (lambda: telvar.set_process_filter("a" * 127 + "ZZZ"), ValueError,
         "the filter text is 130 bytes; the library keeps at most 127"),
        (lambda: telvar.processes(filter="\u00e9" * 64), ValueError,
         "the filter is 128 bytes; the library keeps at most 127"),
        (lambda: telvar.tree(filter=5), TypeError, "filter must be a str, bytes or None, not int"),
        (lambda: telvar.kill(1, "FROB"), ValueError,
         "unknown signal 'FROB'; a name such as 'TERM', 'KILL' or 'RTMIN+1', or a number "
         f"from 1 to {int(signal.SIGRTMAX)}"),
        (lambda: telvar.kill(1, "RTMIN+99"), ValueError,
         "unknown signal 'RTMIN+99'; a name such as 'TERM', 'KILL' or 'RTMIN+1', or a number "
         f"from 1 to {int(signal.SIGRTMAX)}"),
        (lambda: telvar.kill(1, 0), ValueError,
         f"signal 0 is out of range (1 to {int(signal.SIGRTMAX)})"),
        (lambda: telvar.cgroup(None), TypeError, "pid must be an int, not NoneType"),
        (lambda: telvar.cgroups(sort="size"), ValueError,
         "unknown sort 'size'; one of cpu, memory, io, path"),
        (lambda: telvar.cgroups(limit=1.0), TypeError, "limit must be an int, not float"),
        (lambda: telvar.metrics("json"), ValueError,
         "unknown format 'json'; one of prometheus, openmetrics"),
        (lambda: telvar.metrics(b"prometheus"), TypeError,
         "format must be a str (prometheus, openmetrics) or an int, not bytes"),
    ]

    def test_each_bad_argument_is_refused_with_its_reason(self):
        for call, error, message in self.CASES:
            with self.subTest(message=message):
                with self.assertRaises(error) as caught:
                    call()
                self.assertEqual(str(caught.exception), message)


class SocketsThreadsFiles(unittest.TestCase):
    def test_this_process_sockets_threads_and_files(self):
        import socket
        import threading
        stop = threading.Event()
        worker = threading.Thread(target=stop.wait)
        worker.start()
        listener = socket.socket()
        try:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            port = listener.getsockname()[1]
            mine = [c for c in telvar.connections()
                    if any(p["pid"] == os.getpid() for p in c["processes"])]
            self.assertIn(("tcp", "LISTEN", port),
                          [(c["protocol"], c["state"], c["local_port"]) for c in mine])
            threads = telvar.threads(os.getpid())["threads"]
            self.assertEqual(sorted(t["tid"] for t in threads),
                             sorted(int(t) for t in os.listdir(f"/proc/{os.getpid()}/task")))
            self.assertGreaterEqual(len(threads), 2)  # this one and the worker
            files = telvar.open_files(os.getpid())
            [held] = [f for f in files["files"] if f["fd"] == listener.fileno()]
            self.assertEqual((held["type"], held["connection"]["local_port"]), ("socket", port))
            self.assertEqual(files["denied"], [])
        finally:
            listener.close()
            stop.set()
            worker.join()
        for function in (telvar.threads, telvar.open_files):
            with self.subTest(function=function.__name__):
                with self.assertRaises(ProcessLookupError) as caught:
                    function(2 ** 31 - 2)
                self.assertEqual(str(caught.exception), f"No such process: {2 ** 31 - 2}")


class OneProcess(unittest.TestCase):
    def test_process_of_a_child_and_of_none(self):
        child = subprocess.Popen(["sleep", "60"])
        try:
            wait_for_exec(child.pid, b"sleep\x0060\x00")
            doc = telvar.process(child.pid)
            self.assertEqual((doc["pid"], doc["ppid"], doc["name"], doc["cmdline"]),
                             (child.pid, os.getpid(), "sleep", ["sleep", "60"]))
        finally:
            child.kill()
            child.wait()
        with self.assertRaises(ProcessLookupError) as caught:
            telvar.process(child.pid)
        self.assertEqual(str(caught.exception), f"No such process: {child.pid}")

    def test_signal_reaches_only_the_process_that_started_then(self):
        child = subprocess.Popen(["sleep", "60"])
        try:
            ticks = telvar.process(child.pid)["start_ticks"]
            telvar.signal_process(child.pid, ticks, 0)  # still the same one: no error
            with self.assertRaises(ProcessLookupError) as caught:
                telvar.signal_process(child.pid, ticks + 1, signal.SIGKILL)
            self.assertEqual(str(caught.exception),
                             f"Process {child.pid} is not the one that started at {ticks + 1}")
            self.assertIsNone(child.poll())
            with self.assertRaises(ValueError) as caught:
                telvar.signal_process(child.pid, ticks, 99)
            self.assertEqual(str(caught.exception),
                             f"signal 99 is out of range (0 to {int(signal.SIGRTMAX)})")
            telvar.signal_process(child.pid, ticks, signal.SIGTERM)
            self.assertEqual(child.wait(timeout=10), -signal.SIGTERM)
            with self.assertRaises(ProcessLookupError) as caught:
                telvar.signal_process(child.pid, ticks)
            self.assertEqual(str(caught.exception), f"No such process: {child.pid}")
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()


class Cgroups(unittest.TestCase):
    def test_own_cgroup_and_the_listing(self):
        own = telvar.cgroup()
        self.assertEqual(telvar.cgroup(os.getpid())["path"], own["path"])
        self.assertIn(own["version"], (1, 2))
        listing = telvar.cgroups(limit=2, sort="path")
        self.assertLessEqual(len(listing), 2)
        paths = [g["path"] for g in listing]
        self.assertEqual(paths, sorted(paths))

    def test_a_process_that_is_gone(self):
        child = subprocess.Popen(["true"])
        child.wait()
        with self.assertRaises(ProcessLookupError) as caught:
            telvar.cgroup(child.pid)
        self.assertEqual(str(caught.exception), f"No such process: {child.pid}")


class Metrics(unittest.TestCase):
    def test_both_formats_and_an_unknown_number(self):
        self.assertFalse(telvar.metrics().rstrip().endswith("# EOF"))
        self.assertTrue(telvar.metrics("openmetrics").endswith("# EOF\n"))
        self.assertEqual(telvar.metrics(1).splitlines()[-1], "# EOF")
        with self.assertRaises(ValueError) as caught:
            telvar.metrics(7)
        self.assertEqual(str(caught.exception),
                         "format 7 is out of range (0 to 1, or one of prometheus, openmetrics)")

    def test_the_names_of_either_set(self):
        for names in ("node", 2, "telvar", 0):
            with self.subTest(names=names):
                self.assertIn("# TYPE ", telvar.metrics(names=names))
        self.assertTrue(telvar.metrics("openmetrics", names="node").endswith("# EOF\n"))
        for names, error, message in (
                ("nodes", ValueError, "unknown names 'nodes'; one of telvar, node"),
                (1, ValueError, "names 1 is out of range (0 to 2, or one of telvar, node)"),
                (None, TypeError, "names must be a str (telvar, node) or an int, not NoneType")):
            with self.subTest(names=names):
                with self.assertRaises(error) as caught:
                    telvar.metrics(names=names)
                self.assertEqual(str(caught.exception), message)


class QueryTable(unittest.TestCase):
    """The module's argument checks are those of the command's table of
    queries: the same words, defaults and text bounds, and ranges that take
    at least what a request to the server may ask and no more than the C
    argument holds."""

    @classmethod
    def setUpClass(cls):
        program = os.environ.get("TELVAR_QUERY_TABLE")
        if not program:
            raise unittest.SkipTest("TELVAR_QUERY_TABLE names no program printing the table")
        import json
        cls.table = json.loads(subprocess.run([program], check=True, capture_output=True,
                                              text=True).stdout)

    def test_the_table_has_every_query_of_the_header(self):
        header = OneListOfQueries.header_functions()
        queries = sorted(n for n, (result, _) in header.items() if result == "const char *"
                         and n != "telvar_last_error")
        self.assertEqual(sorted(q["function"] for q in self.table), queries)

    def test_an_empty_answer_raises_where_the_table_says_it_means_missing(self):
        class Library:
            def __getattr__(self, name):
                answers = {"telvar_last_error": b"No such process: 5",
                           "telvar_last_error_code": 2}
                return lambda *args: answers.get(name, b"{}")

        missing = {q["function"] for q in self.table if q["empty_means_missing"]}
        lib, path = telvar._lib, telvar._lib_path
        telvar._lib = Library()
        try:
            for name, (_, function) in telvar.QUERIES.items():
                with self.subTest(query=name):
                    args = OneListOfQueries.SAMPLE_ARGUMENTS.get(function, ())
                    call = getattr(telvar, function)
                    if name in missing:
                        with self.assertRaises(ProcessLookupError) as caught:
                            call(*args)
                        self.assertEqual(str(caught.exception), "No such process: 5")
                    else:
                        self.assertIn(call(*args), ({}, "{}"))
        finally:
            telvar._lib, telvar._lib_path = lib, path

    def test_each_argument_is_checked_as_the_table_declares_it(self):
        declared = {}
        for q in self.table:
            arguments = {a["name"]: a for a in q["arguments"] if not a["served_only"]}
            if arguments:
                declared[q["function"]] = arguments
        self.assertEqual(sorted(telvar.ARGUMENTS), sorted(declared))
        for function, arguments in declared.items():
            ours = telvar.ARGUMENTS[function]
            signature = inspect.signature(getattr(telvar, telvar.QUERIES[function][1]))
            texts = {name for name, a in arguments.items() if a["kind"] == "text"}
            # A text argument (the filter) is the module's own choice to offer.
            self.assertEqual(sorted(set(ours) - texts), sorted(set(arguments) - texts), function)
            for name, rule in ours.items():
                a = arguments[name]
                with self.subTest(function=function, argument=name):
                    kind = rule[0]
                    self.assertEqual(kind, a["kind"])
                    if kind == "whole":
                        low, high = rule[1], rule[2]
                        self.assertTrue(a["min"] <= low <= a["served_min"], (low, a))
                        self.assertTrue(a["served_max"] <= high <= a["max"], (high, a))
                    elif kind == "choice":
                        self.assertEqual(dict(rule[1]), a["words"])
                    else:
                        self.assertEqual(rule[1], a["max_length"])
                    default = signature.parameters[name].default
                    if kind == "text":
                        self.assertIsNone(default)
                    elif a["required"]:
                        self.assertIs(default, inspect.Parameter.empty)
                    elif kind == "choice":
                        self.assertEqual(rule[1][default], a["default"])
                    else:
                        self.assertEqual(default, a["default"])


class Documents(unittest.TestCase):
    """The newer queries each return the kind of document they promise."""

    CASES = [("load", dict), ("memory_detail", dict), ("sensors", dict), ("interfaces", list),
             ("filesystems", list), ("block_devices", list)]

    def test_each_returns_its_kind(self):
        for name, kind in self.CASES:
            with self.subTest(query=name):
                self.assertIsInstance(getattr(telvar, name)(), kind)


if __name__ == "__main__":
    unittest.main()
