"""`telvar serve` in place of the node exporter, with the real parts: promtool
on both name sets, the server's own process families against /proc, a real
Prometheus answering the node exporter's usual queries from
`--metrics-names node`, and a cgroup made here with a busy child in the
per-cgroup families.

Needs TELVAR_CLI and the Debian package prometheus; the cgroup test needs root.
"""
import os
import subprocess
import sys
import time
import unittest
import uuid

from fleet_support import (NODE_EXPORTER, PROMTOOL, TELVAR, Exposition, get, node_exporter,
                           promtool_check, telvar_serve, wait_until)
from test_prometheus import PROMETHEUS, Prometheus

PROCESS_FAMILIES = {
    "process_cpu_seconds_total": "counter",
    "process_max_fds": "gauge",
    "process_open_fds": "gauge",
    "process_resident_memory_bytes": "gauge",
    "process_start_time_seconds": "gauge",
    "process_virtual_memory_bytes": "gauge",
    "process_virtual_memory_max_bytes": "gauge",
}
OPENMETRICS = "application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5"


def proc_stat(pid):
    """The fields of /proc/PID/stat after the command name, from field 3."""
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    return text[text.rindex(")") + 2:].split()


def soft_limit(pid, name):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith(name):
                value = line[len(name):].split()[0]
                return 2.0 ** 64 if value == "unlimited" else float(value)
    raise AssertionError(f"no {name} in /proc/{pid}/limits")


def boot_time():
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("btime "):
                return int(line.split()[1])
    raise AssertionError("no btime in /proc/stat")


@unittest.skipUnless(PROMTOOL, "the prometheus package is not installed")
class BothNameSets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = telvar_serve()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_promtool_passes_telvar_s_names_without_a_complaint(self):
        self.assertEqual(promtool_check(self.server.get("/metrics")), (0, ""))

    @unittest.skipUnless(NODE_EXPORTER, "the prometheus-node-exporter package is not installed")
    def test_promtool_finds_in_the_node_names_what_it_finds_in_the_exporter_s_own(self):
        # The node exporter's names break promtool's lint rules in places
        # (CamelCase fields, bits): the same complaints, and nothing else, as
        # the exporter's own scrape gets. A malformed exposition fails with 1.
        exporter = node_exporter()
        try:
            theirs = promtool_check(exporter.get("/metrics"))
        finally:
            exporter.stop()
        ours = promtool_check(self.server.get("/metrics?names=node"))
        self.assertIn(ours[0], (0, 3), ours[1])
        self.assertEqual(sorted(ours[1].splitlines()), sorted(theirs[1].splitlines()))

    def test_the_node_names_replace_telvar_s_where_the_exporter_has_them(self):
        telvar = Exposition(self.server.get("/metrics"))
        node = Exposition(self.server.get("/metrics?names=node"))
        self.assertEqual(telvar.types["telvar_cpu_seconds_total"], "counter")
        self.assertNotIn("node_cpu_seconds_total", telvar.types)
        self.assertEqual(node.types["node_cpu_seconds_total"], "counter")
        self.assertNotIn("telvar_cpu_seconds_total", node.types)
        self.assertEqual(node.types["node_memory_MemAvailable_bytes"], "gauge")
        self.assertEqual(node.types["node_filesystem_avail_bytes"], "gauge")
        # The families the node exporter has no counterpart of keep their names.
        self.assertEqual(node.types["telvar_cgroups"], "gauge")

    def test_the_server_s_own_process_in_both_name_sets_and_formats(self):
        pid = self.server.pid
        fields = proc_stat(pid)
        hz = os.sysconf("SC_CLK_TCK")
        for path in ("/metrics", "/metrics?names=node"):
            with self.subTest(path=path):
                ticks_before = int(proc_stat(pid)[11]) + int(proc_stat(pid)[12])
                fds_before = len(os.listdir(f"/proc/{pid}/fd"))
                e = Exposition(self.server.get(path))
                ticks_after = int(proc_stat(pid)[11]) + int(proc_stat(pid)[12])
                fds_after = len(os.listdir(f"/proc/{pid}/fd"))
                got = {name: e.types.get(name) for name in PROCESS_FAMILIES}
                self.assertEqual(got, PROCESS_FAMILIES)
                # Exact: the start in ticks after boot, and the limits.
                self.assertAlmostEqual(e.value("process_start_time_seconds"),
                                       boot_time() + int(fields[19]) / hz, places=6)
                self.assertEqual(e.value("process_max_fds"), soft_limit(pid, "Max open files"))
                self.assertEqual(e.value("process_virtual_memory_max_bytes"),
                                 soft_limit(pid, "Max address space"))
                # The CPU time between the readings taken around the scrape
                # (getrusage counts finer than ticks, and stat cuts user and
                # system time to whole ticks each: two ticks either way).
                cpu = e.value("process_cpu_seconds_total")
                self.assertGreaterEqual(cpu, (ticks_before - 2) / hz)
                self.assertLessEqual(cpu, (ticks_after + 2) / hz)
                # The scrape's own connection comes and goes around it.
                self.assertGreaterEqual(e.value("process_open_fds"), min(fds_before, fds_after) - 2)
                self.assertLessEqual(e.value("process_open_fds"), max(fds_before, fds_after) + 2)
                self.assertGreater(e.value("process_resident_memory_bytes"), 1 << 20)
                self.assertGreater(e.value("process_virtual_memory_bytes"),
                                   e.value("process_resident_memory_bytes"))

    def test_openmetrics_ends_once_after_the_process_families(self):
        for path in ("/metrics", "/metrics?names=node"):
            with self.subTest(path=path):
                _, headers, text = get(self.server.base + path, {"Accept": OPENMETRICS})
                self.assertTrue(headers["Content-Type"].startswith("application/openmetrics-text"))
                self.assertTrue(text.endswith("\n# EOF\n"))
                self.assertEqual(text.count("# EOF"), 1)
                self.assertIn("# TYPE process_cpu_seconds counter\n"
                              "# UNIT process_cpu_seconds seconds\n"
                              "process_cpu_seconds_total ", text)
                self.assertIn("# TYPE process_start_time_seconds gauge\n"
                              "# UNIT process_start_time_seconds seconds\n", text)


@unittest.skipUnless(PROMETHEUS and PROMTOOL, "the prometheus package is not installed")
class PrometheusWithNodeNames(unittest.TestCase):
    def test_the_node_exporter_s_usual_queries_answer(self):
        server = telvar_serve("--metrics-names", "node")
        self.addCleanup(server.stop)
        target = f"127.0.0.1:{server.port}"
        prom = Prometheus([target])
        self.addCleanup(prom.stop)
        wait_until("up == 1", lambda: prom.query('up{job="telvar"} == 1'))
        rates = wait_until("a CPU rate", lambda: prom.query("rate(node_cpu_seconds_total[5s])"))
        self.assertTrue({"user", "system", "idle"} <= {r["metric"]["mode"] for r in rates})
        self.assertEqual({r["metric"]["cpu"] for r in rates},
                         {str(n) for n in range(os.cpu_count())})
        self.assertTrue(all(r["metric"]["instance"] == target for r in rates))
        busy = prom.query('sum(rate(node_cpu_seconds_total{mode!="idle"}[5s]))')
        self.assertEqual(len(busy), 1)
        self.assertLessEqual(float(busy[0]["value"][1]), os.cpu_count() * 1.05)

        root = prom.query('node_filesystem_avail_bytes{mountpoint="/"}')
        self.assertEqual(len(root), 1, root)
        st = os.statvfs("/")
        self.assertAlmostEqual(float(root[0]["value"][1]), st.f_bavail * st.f_frsize,
                               delta=0.05 * st.f_blocks * st.f_frsize)
        available = prom.query("node_memory_MemAvailable_bytes")
        self.assertEqual(len(available), 1)
        total = prom.query("node_memory_MemTotal_bytes")
        with open("/proc/meminfo") as f:
            mem_total = int(f.readline().split()[1]) * 1024
        self.assertEqual(float(total[0]["value"][1]), mem_total)
        self.assertLess(float(available[0]["value"][1]), mem_total)
        # The default /metrics gives the node names now: no telvar_ twin.
        self.assertEqual(prom.query("telvar_cpu_seconds_total"), [])
        started = prom.query("process_start_time_seconds")
        self.assertEqual(len(started), 1)
        self.assertEqual(prom.query('min_over_time(up{job="telvar"}[1m]) == 0'), [])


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


class CgroupFamilies(unittest.TestCase):
    def test_the_bound_comes_from_the_command_line(self):
        for limit in (2, 0):
            with self.subTest(limit=limit):
                server = telvar_serve("--cgroups-limit", str(limit))
                try:
                    e = Exposition(server.get("/metrics?names=node"))
                finally:
                    server.stop()
                families = {f for f in e.types if f.startswith("telvar_cgroups_")}
                if limit == 0:
                    self.assertEqual(families, set())
                    self.assertNotIn("telvar_cgroups", e.types)
                    continue
                self.assertGreater(e.value("telvar_cgroups"), 0)
                self.assertIn("telvar_cgroups_cpu_usage_seconds_total", families)
                for family in families:
                    shown = {dict(labels)["cgroup"] for labels in
                             (k[1] for k in e.of_family(family))}
                    self.assertLessEqual(len(shown), min(limit, e.value("telvar_cgroups")), family)
        refused = subprocess.run([TELVAR, "serve", "--cgroups-limit", "-1"], capture_output=True,
                                 text=True)
        self.assertEqual(refused.returncode, 2)
        self.assertIn("--cgroups-limit takes a whole number from 0 to 10000, not '-1'",
                      refused.stderr)

    def test_a_made_cgroup_with_a_busy_child_shows_with_its_limit(self):
        if os.geteuid() != 0:
            self.skipTest("making cgroups needs root")
        dirs = cgroup_dirs()
        if not dirs:
            self.skipTest("no cgroup hierarchy mounted from its root")
        path = f"/telvar-fleet-{uuid.uuid4().hex[:12]}"
        made = []
        child = None
        limit = 512 << 20
        try:
            for d in dirs:
                os.mkdir(d + path)
                made.append(d + path)
            for d in made:
                for name in ("memory.max", "memory.limit_in_bytes"):
                    if os.path.exists(os.path.join(d, name)):
                        with open(os.path.join(d, name), "w") as f:
                            f.write(str(limit))
            # The child touches its memory once inside: v1 charges a page to
            # the cgroup it is first touched in.
            child = subprocess.Popen(
                [sys.executable, "-c", "import sys; sys.stdin.readline(); "
                 "block = bytearray(32 << 20)\nwhile True: pass"],
                stdin=subprocess.PIPE)
            for d in made:
                with open(os.path.join(d, "cgroup.procs"), "w") as f:
                    f.write(str(child.pid))
            child.stdin.write(b"go\n")
            child.stdin.flush()
            server = telvar_serve()
            self.addCleanup(server.stop)
            series = {"cgroup": path}

            def scraped_busy():
                e = Exposition(server.get("/metrics"))
                try:
                    return e if e.value("telvar_cgroups_cpu_usage_seconds_total", **series) > 0.2 \
                        else None
                except KeyError:
                    return None

            first = wait_until("the cgroup's CPU time", scraped_busy)
            time.sleep(1.1)  # the next round of the server
            second = Exposition(server.get("/metrics"))
            used = "telvar_cgroups_cpu_usage_seconds_total"
            self.assertGreater(second.value(used, **series), first.value(used, **series))
            self.assertEqual(second.value("telvar_cgroups_memory_max_bytes", **series), limit)
            self.assertGreaterEqual(second.value("telvar_cgroups_memory_current_bytes", **series),
                                    32 << 20)
            # A path that names no container or unit carries only itself.
            ours = [labels for (name, labels) in second.series
                    if dict(labels).get("cgroup") == path]
            self.assertEqual({labels for labels in ours}, {(("cgroup", path),)})
            # One series per cgroup, never per process.
            self.assertFalse(any("pid" in dict(labels) for _, labels in second.series))
        finally:
            if child:
                child.stdin.close()
                child.kill()
                child.wait()
            for d in reversed(made):
                for _ in range(50):
                    try:
                        os.rmdir(d)
                        break
                    except OSError:
                        time.sleep(0.1)


if __name__ == "__main__":
    unittest.main()
