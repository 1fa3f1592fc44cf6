"""The load, memory detail and sensors documents on this machine, side by side
with /proc read directly, os.getloadavg, psutil and `free -b`.

Figures that move between two readings are checked to lie between a reading
taken just before and one taken just after the library's; the figures each
check compares are printed.
"""

import ctypes
import glob
import json
import os
import subprocess
import time
import unittest

import psutil

MiB = 1 << 20
# How far memory figures may move while the three tools read one after
# another on a busy machine.
MEMORY_SLACK = 64 * MiB


def load_library():
    lib = ctypes.CDLL(os.environ["TELVAR_LIBRARY"])
    for name in ("load", "memory_detail", "sensors"):
        getattr(lib, "telvar_" + name).restype = ctypes.c_char_p
    return lib


LIB = load_library()


def query(name):
    return json.loads(getattr(LIB, "telvar_" + name)().decode())


def proc_stat():
    fields = {}
    with open("/proc/stat") as f:
        for line in f:
            parts = line.split()
            fields[parts[0]] = parts[1:]
    return fields


def show(what, *figures):
    print("%s: %s" % (what, " | ".join(str(f) for f in figures)))


class Load(unittest.TestCase):
    def test_averages_and_tasks_match_proc_loadavg(self):
        for _ in range(20):
            with open("/proc/loadavg") as f:
                before = f.read().split()
            doc = query("load")
            getloadavg = os.getloadavg()
            with open("/proc/loadavg") as f:
                after = f.read().split()
            if before[:3] == after[:3] and before[3].split("/")[0] == after[3].split("/")[0]:
                break
        self.assertEqual(before[:3], after[:3], "the averages kept moving")
        show("load telvar / proc / os.getloadavg",
             [doc["load_1"], doc["load_5"], doc["load_15"]], before[:3], getloadavg)
        for key, text, value in zip(("load_1", "load_5", "load_15"), before, getloadavg):
            self.assertEqual("%.2f" % doc[key], text, key)
            self.assertAlmostEqual(doc[key], value, delta=0.01)
        running, total = (int(x) for x in before[3].split("/"))
        running_after, total_after = (int(x) for x in after[3].split("/"))
        self.assertGreaterEqual(doc["tasks_running"], 1)
        self.assertLessEqual(min(total, total_after) - 50, doc["tasks_total"])
        self.assertLessEqual(doc["tasks_total"], max(total, total_after) + 50)

    def test_cpu_seconds_lie_between_two_psutil_readings(self):
        before = psutil.cpu_times()
        doc = query("load")
        after = psutil.cpu_times()
        show("cpu_seconds_total user/system/idle telvar vs psutil before..after",
             [doc["cpu_seconds_total"][k] for k in ("user", "system", "idle")],
             [(getattr(before, k), getattr(after, k)) for k in ("user", "system", "idle")])
        for key, value in doc["cpu_seconds_total"].items():
            self.assertLessEqual(getattr(before, key) - 0.01, value, key)
            self.assertLessEqual(value, getattr(after, key) + 0.01, key)

    def test_cpu_shares_add_up_and_agree_with_psutil(self):
        psutil.cpu_times_percent(interval=None)
        query("load")
        time.sleep(0.5)
        theirs = psutil.cpu_times_percent(interval=None)
        ours = query("load")["cpu_times_percent"]
        show("cpu_times_percent user/system/idle telvar vs psutil",
             [ours[k] for k in ("user", "system", "idle")],
             [getattr(theirs, k) for k in ("user", "system", "idle")])
        shares = ["user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal"]
        self.assertEqual(sum(round(ours[k] * 100) for k in shares), 10000)
        # Two half-second windows a few milliseconds apart.
        self.assertAlmostEqual(ours["idle"], theirs.idle, delta=15)
        self.assertAlmostEqual(ours["user"] + ours["system"], theirs.user + theirs.system,
                               delta=15)

    def test_event_counters_lie_between_two_readings(self):
        stats_before, stat_before = psutil.cpu_stats(), proc_stat()
        doc = query("load")
        stats_after, stat_after = psutil.cpu_stats(), proc_stat()
        show("context switches telvar vs psutil before..after", doc["context_switches_total"],
             (stats_before.ctx_switches, stats_after.ctx_switches))
        show("interrupts telvar vs psutil before..after", doc["interrupts_total"],
             (stats_before.interrupts, stats_after.interrupts))
        self.assertTrue(stats_before.ctx_switches <= doc["context_switches_total"]
                        <= stats_after.ctx_switches)
        self.assertTrue(stats_before.interrupts <= doc["interrupts_total"]
                        <= stats_after.interrupts)
        forks = int(stat_before["processes"][0]), int(stat_after["processes"][0])
        show("forks telvar vs /proc/stat before..after", doc["forks_total"], forks)
        self.assertTrue(forks[0] <= doc["forks_total"] <= forks[1])
        for key in ("context_switches_sec", "interrupts_sec", "forks_sec"):
            self.assertGreaterEqual(doc[key], 0)

    def test_a_frequency_for_every_logical_cpu(self):
        doc = query("load")
        theirs = psutil.cpu_freq(percpu=True)
        show("cpu_mhz telvar vs psutil", doc["cpu_mhz"][:4], [f.current for f in theirs[:4]])
        self.assertEqual(len(doc["cpu_mhz"]), psutil.cpu_count())
        if len(theirs) == len(doc["cpu_mhz"]):
            for ours, their in zip(doc["cpu_mhz"], theirs):
                self.assertIsNotNone(ours)
                self.assertAlmostEqual(ours, their.current, delta=max(1.0, their.current * 0.2))

    def test_pressure_totals_lie_between_two_readings(self):
        if not os.path.exists("/proc/pressure"):
            self.assertIsNone(query("load")["pressure"])
            return

        def totals():
            out = {}
            for resource in ("cpu", "memory", "io"):
                with open("/proc/pressure/" + resource) as f:
                    for line in f:
                        kind, *pairs = line.split()
                        out[resource + "." + kind] = int(dict(p.split("=") for p in pairs)["total"])
            return out

        before = totals()
        doc = query("load")["pressure"]
        after = totals()
        show("pressure cpu some_total_us telvar vs proc before..after",
             doc["cpu"]["some_total_us"], (before["cpu.some"], after["cpu.some"]))
        for key, low in before.items():
            resource, kind = key.split(".")
            ours = doc[resource][kind + "_total_us"]
            self.assertTrue(low <= ours <= after[key], key)


class MemoryDetail(unittest.TestCase):
    def test_agrees_with_psutil(self):
        vm, sw = psutil.virtual_memory(), psutil.swap_memory()
        doc = query("memory_detail")
        show("total / available / used telvar", doc["total"], doc["available"], doc["used"])
        show("total / available / used psutil", vm.total, vm.available, vm.used)
        show("buffers / cached / shared / slab telvar", doc["buffers"], doc["cached"],
             doc["shared"], doc["slab"])
        show("buffers / cached / shared / slab psutil", vm.buffers, vm.cached, vm.shared, vm.slab)
        self.assertEqual(doc["total"], vm.total)
        self.assertAlmostEqual(doc["percent"], vm.percent, delta=1.0)
        for key in ("available", "free", "buffers", "cached", "shared", "slab", "active",
                    "inactive"):
            self.assertAlmostEqual(doc[key], getattr(vm, key), delta=MEMORY_SLACK, msg=key)
        # psutil's used is what neither free nor cache holds; ours is total
        # minus available, as free(1) counts it.
        self.assertAlmostEqual(doc["used"], vm.total - vm.available, delta=MEMORY_SLACK)
        self.assertAlmostEqual(doc["total"] - doc["free"] - doc["buffers"] - doc["cached"],
                               vm.used, delta=MEMORY_SLACK)
        show("swap total / used / in / out telvar", doc["swap_total"], doc["swap_used"],
             doc["swap_in_bytes_total"], doc["swap_out_bytes_total"])
        show("swap total / used / in / out psutil", sw.total, sw.used, sw.sin, sw.sout)
        self.assertEqual(doc["swap_total"], sw.total)
        self.assertAlmostEqual(doc["swap_used"], sw.used, delta=MEMORY_SLACK)
        self.assertAlmostEqual(doc["swap_in_bytes_total"], sw.sin, delta=MEMORY_SLACK)
        self.assertAlmostEqual(doc["swap_out_bytes_total"], sw.sout, delta=MEMORY_SLACK)
        if sw.total:
            self.assertAlmostEqual(doc["swap_percent"], sw.percent, delta=1.0)
        else:
            self.assertIsNone(doc["swap_percent"])

    def test_agrees_with_free(self):
        # free is not ours: it runs without the sanitizer runtime a sanitized
        # build preloads into this interpreter.
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        out = subprocess.run(["free", "-b"], capture_output=True, text=True, check=True,
                             env=env, timeout=30).stdout
        rows = {line.split(":")[0]: [int(x) for x in line.split(":")[1].split()]
                for line in out.splitlines()[1:]}
        doc = query("memory_detail")
        total, used, free, shared, buff_cache, available = rows["Mem"]
        show("free -b total / used / buff/cache / available", total, used, buff_cache, available)
        show("telvar total / used / buffers+cached / available", doc["total"], doc["used"],
             doc["buffers"] + doc["cached"], doc["available"])
        self.assertEqual(doc["total"], total)
        for ours, theirs in ((doc["used"], used), (doc["free"], free), (doc["shared"], shared),
                             (doc["buffers"] + doc["cached"], buff_cache),
                             (doc["available"], available)):
            self.assertAlmostEqual(ours, theirs, delta=MEMORY_SLACK)
        swap_total, swap_used, swap_free = rows["Swap"]
        self.assertEqual(doc["swap_total"], swap_total)
        self.assertAlmostEqual(doc["swap_used"], swap_used, delta=MEMORY_SLACK)


class Sensors(unittest.TestCase):
    def test_every_hwmon_input_appears(self):
        doc = query("sensors")
        temps = glob.glob("/sys/class/hwmon/hwmon*/temp*_input") + \
            glob.glob("/sys/class/hwmon/hwmon*/device/temp*_input")
        fans = glob.glob("/sys/class/hwmon/hwmon*/fan*_input") + \
            glob.glob("/sys/class/hwmon/hwmon*/device/fan*_input")
        theirs_t = sum(len(v) for v in psutil.sensors_temperatures().values())
        theirs_f = sum(len(v) for v in psutil.sensors_fans().values())
        show("temperatures / fans telvar vs hwmon inputs vs psutil",
             (len(doc["temperatures"]), len(doc["fans"])), (len(temps), len(fans)),
             (theirs_t, theirs_f))
        self.assertGreaterEqual(len(doc["temperatures"]), len(temps))
        self.assertEqual(len(doc["fans"]), len(fans))
        self.assertEqual(len(doc["fans"]), theirs_f)
        if theirs_t == 0:
            self.assertEqual(doc["temperatures"], [])


if __name__ == "__main__":
    unittest.main()
