"""The interface, file-system and block-device queries on the live machine,
side by side with the tools a user trusts: ip, psutil, df and /proc read
directly.

Counters are read by the peer just before and just after the library, so a
counter of the library must lie between the two: exact, whatever traffic the
machine has. Sizes that change while the test runs (space in use) get a
small slack. The figures compared are printed for the record.
"""

import ctypes
import ipaddress
import json
import os
import shutil
import subprocess
import sys
import unittest

import psutil

# Other programs write between two readings.
SPACE_SLACK = 256 << 20


def load_library():
    lib = ctypes.CDLL(os.environ["TELVAR_LIBRARY"])
    for name in ("interfaces", "filesystems", "block_devices"):
        getattr(lib, "telvar_" + name).restype = ctypes.c_char_p
    lib.telvar_init.restype = ctypes.c_int32
    lib.telvar_cleanup.restype = None
    return lib


def run_json(argv):
    return json.loads(subprocess.run(argv, check=True, capture_output=True, text=True).stdout)


def ip_links():
    return {link["ifname"]: link for link in run_json(["ip", "-s", "-j", "link"])}


def ip_addresses():
    out = {}
    for link in run_json(["ip", "-j", "addr"]):
        for a in link.get("addr_info", []):
            family = {"inet": "ipv4", "inet6": "ipv6"}.get(a.get("family"))
            if family:
                out.setdefault((link["ifname"], family), set()).add((a["local"], a["prefixlen"]))
    return out


def psutil_prefix(netmask, family):
    if not netmask:
        return None
    return bin(int(ipaddress.ip_address(netmask))).count("1")


def psutil_addresses():
    out = {}
    for name, addrs in psutil.net_if_addrs().items():
        for a in addrs:
            family = {2: "ipv4", 10: "ipv6"}.get(int(a.family))
            if family:
                address = a.address.split("%", 1)[0]  # psutil adds the scope to link-local ones
                out.setdefault((name, family), set()).add(
                    (address, psutil_prefix(a.netmask, family)))
    return out


def between(test, low, value, high, what):
    test.assertIsNotNone(value, what)
    test.assertLessEqual(low, value, what)
    test.assertLessEqual(value, high, what)


class Interfaces(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = load_library()

    def read(self):
        return json.loads(self.lib.telvar_interfaces())

    def test_attributes_agree_with_ip_and_psutil(self):
        links = ip_links()
        ip_addrs = ip_addresses()
        ps_stats = psutil.net_if_stats()
        ps_addrs = psutil_addresses()
        ours = self.read()
        self.assertEqual(sorted(i["name"] for i in ours), sorted(links))
        self.assertEqual(sorted(i["name"] for i in ours), sorted(ps_stats))
        # ip lists them by index, as the library does.
        self.assertEqual([i["name"] for i in ours],
                         [l["ifname"] for l in sorted(links.values(), key=lambda l: l["ifindex"])])
        for i in ours:
            name = i["name"]
            link, stats = links[name], ps_stats[name]
            with self.subTest(interface=name):
                self.assertEqual(i["mtu"], link["mtu"])
                self.assertEqual(i["mtu"], stats.mtu)
                self.assertEqual(i["up"], "UP" in link["flags"])
                self.assertEqual(i["up"], stats.isup)
                self.assertEqual((i["operstate"] or "").upper(), link["operstate"])
                mac = link.get("address")
                if not mac or set(mac) <= {"0", ":"}:
                    mac = None
                self.assertEqual(i["mac"], mac)
                self.assertEqual(i["speed_mbps"] or 0, stats.speed)
                duplex = {2: "full", 1: "half"}.get(int(stats.duplex))
                self.assertEqual(i["duplex"], duplex)
                for family in ("ipv4", "ipv6"):
                    mine = {(a["address"], a["prefix"]) for a in i[family]}
                    self.assertEqual(mine, ip_addrs.get((name, family), set()), family)
                    self.assertEqual(mine, ps_addrs.get((name, family), set()), family)
                print("%s: mtu %d up %s mac %s ipv4 %s ipv6 %s (ip and psutil agree)"
                      % (name, i["mtu"], i["up"], i["mac"], i["ipv4"], i["ipv6"]))

    def test_counters_lie_between_two_readings_of_the_peers(self):
        ps_before = psutil.net_io_counters(pernic=True)
        ip_before = ip_links()
        ours = self.read()
        ip_after = ip_links()
        ps_after = psutil.net_io_counters(pernic=True)
        pairs = [("rx_bytes_total", "bytes_recv", "rx", "bytes"),
                 ("tx_bytes_total", "bytes_sent", "tx", "bytes"),
                 ("rx_packets_total", "packets_recv", "rx", "packets"),
                 ("tx_packets_total", "packets_sent", "tx", "packets"),
                 ("rx_errors_total", "errin", "rx", "errors"),
                 ("tx_errors_total", "errout", "tx", "errors"),
                 ("tx_dropped_total", "dropout", "tx", "dropped")]
        for i in ours:
            name = i["name"]
            with self.subTest(interface=name):
                for key, ps_key, side, ip_key in pairs:
                    between(self, getattr(ps_before[name], ps_key), i[key],
                            getattr(ps_after[name], ps_key), key + " against psutil")
                    between(self, ip_before[name]["stats64"][side][ip_key], i[key],
                            ip_after[name]["stats64"][side][ip_key], key + " against ip")
                # /proc/net/dev counts missed packets as dropped; ip keeps them apart.
                between(self, ps_before[name].dropin, i["rx_dropped_total"],
                        ps_after[name].dropin, "rx_dropped_total against psutil")
                for key in ("rx_bytes_sec", "tx_bytes_sec", "rx_packets_sec", "tx_packets_sec"):
                    self.assertIsNotNone(i[key], key)
                print("%s: rx %d bytes (psutil %d..%d, ip %d..%d), tx %d bytes (psutil %d..%d)"
                      % (name, i["rx_bytes_total"], ps_before[name].bytes_recv,
                         ps_after[name].bytes_recv, ip_before[name]["stats64"]["rx"]["bytes"],
                         ip_after[name]["stats64"]["rx"]["bytes"], i["tx_bytes_total"],
                         ps_before[name].bytes_sent, ps_after[name].bytes_sent))

    def test_rates_follow_traffic_on_loopback(self):
        self.read()
        before = psutil.net_io_counters(pernic=True)["lo"]
        # Known traffic: bytes to our own loopback address only.
        import socket
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as rx, \
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
            rx.bind(("127.0.0.1", 0))
            for _ in range(100):
                tx.sendto(b"x" * 1000, rx.getsockname())
        lo = next(i for i in self.read() if i["name"] == "lo")
        after = psutil.net_io_counters(pernic=True)["lo"]
        # Rates are per second over an unknown interval: only their sign and
        # their non-null presence are fixed; the totals moved by the traffic.
        self.assertGreaterEqual(lo["rx_bytes_total"] - before.bytes_recv, 100 * 1000)
        self.assertLessEqual(lo["rx_bytes_total"], after.bytes_recv)
        self.assertGreater(lo["rx_bytes_sec"], 0)
        self.assertGreater(lo["rx_packets_sec"], 0)
        print("lo after 100 datagrams: rx %d bytes/s, %.2f packets/s"
              % (lo["rx_bytes_sec"], lo["rx_packets_sec"]))


# Runs in a network namespace and mount namespace of its own (sysfs mounted
# anew, so /sys/class/net shows that namespace): veth pairs made, queried,
# deleted and made again. Documentation addresses only; no traffic is sent.
NAMESPACE_SCRIPT = r"""
import ctypes, json, os, subprocess, sys
def sh(*argv):
    subprocess.run(argv, check=True)
def ip_names():
    out = subprocess.run(["ip", "-j", "link"], check=True, capture_output=True, text=True).stdout
    return sorted(l["ifname"] for l in json.loads(out))
sh("mount", "-t", "sysfs", "sysfs", "/sys")
sh("ip", "link", "set", "lo", "up")
lib = ctypes.CDLL(os.environ["TELVAR_LIBRARY"])
lib.telvar_interfaces.restype = ctypes.c_char_p
read = lambda: {i["name"]: i for i in json.loads(lib.telvar_interfaces())}
steps = []
sh("ip", "link", "add", "tva0", "type", "veth", "peer", "name", "tvb0")
sh("ip", "addr", "add", "198.51.100.1/24", "dev", "tva0")
sh("ip", "-6", "addr", "add", "2001:db8::1/64", "dev", "tva0", "nodad")
sh("ip", "link", "set", "tva0", "mtu", "1280")
steps.append((ip_names(), read()))
steps.append((ip_names(), read()))
sh("ip", "link", "del", "tva0")
sh("ip", "link", "add", "tvc0", "type", "veth", "peer", "name", "tvd0")
steps.append((ip_names(), read()))
sh("ip", "link", "del", "tvc0")
sh("ip", "link", "add", "tva0", "type", "veth", "peer", "name", "tvb0")
steps.append((ip_names(), read()))
print(json.dumps(steps))
"""


class InterfacesInANamespace(unittest.TestCase):
    def test_veth_pairs_that_come_and_go(self):
        unshare = shutil.which("unshare")
        if os.geteuid() != 0 or not unshare:
            self.skipTest("needs root and unshare")
        out = subprocess.run([unshare, "-n", "-m", "--propagation", "private", sys.executable,
                              "-c", NAMESPACE_SCRIPT], capture_output=True, text=True,
                             env=os.environ)
        self.assertEqual(out.returncode, 0, out.stderr)
        steps = json.loads(out.stdout)
        for names, ours in steps:
            self.assertEqual(sorted(ours), names)
        (_, first), (_, second), (_, churned), (_, again) = steps
        a = first["tva0"]
        self.assertEqual(a["ipv4"], [{"address": "198.51.100.1", "prefix": 24}])
        self.assertIn({"address": "2001:db8::1", "prefix": 64}, a["ipv6"])
        self.assertEqual(a["mtu"], 1280)
        self.assertEqual(a["up"], False)
        self.assertEqual(a["operstate"], "down")
        self.assertEqual(first["tvb0"]["ipv4"], [])
        self.assertIsNotNone(first["tvb0"]["mac"])
        self.assertIsNone(first["lo"]["mac"])
        # The first query initialised the library, whose first reading primes
        # the rates.
        self.assertEqual(a["rx_bytes_sec"], 0)
        self.assertEqual(second["tva0"]["rx_bytes_sec"], 0)
        self.assertEqual(second["tva0"]["rx_packets_sec"], 0.0)
        # A new pair starts without rates; the loopback keeps its own.
        self.assertIsNone(churned["tvc0"]["rx_bytes_sec"])
        self.assertIsNotNone(churned["lo"]["rx_bytes_sec"])
        # The old name made again: a new interface, no rates from the old one.
        self.assertIsNone(again["tva0"]["tx_bytes_sec"])
        self.assertEqual(again["tva0"]["ipv4"], [])
        print("veth churn in a private namespace: %s" % [sorted(s[1]) for s in steps])


def df_rows(mount):
    out = subprocess.run(["df", "-B1", "--output=size,used,avail,pcent,itotal,iused,iavail,ipcent",
                          "--", mount], check=True, capture_output=True, text=True).stdout
    f = out.splitlines()[1].split()
    pct = lambda s: None if s == "-" else float(s.rstrip("%"))
    return {"total": int(f[0]), "used": int(f[1]), "free": int(f[2]), "percent": pct(f[3]),
            "inodes_total": int(f[4]), "inodes_used": int(f[5]), "inodes_free": int(f[6]),
            "inodes_percent": pct(f[7])}


def df_mount_points():
    out = subprocess.run(["df", "--output=target"], check=True, capture_output=True,
                         text=True).stdout
    return [line for line in out.splitlines()[1:]]


class Filesystems(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = load_library()

    def test_space_and_inodes_agree_with_df_and_psutil(self):
        ours = json.loads(self.lib.telvar_filesystems())
        self.assertTrue(any(f["mount"] == "/" for f in ours))
        mounts = [f["mount"] for f in ours]
        self.assertEqual(len(mounts), len(set(mounts)), "a mount point listed twice")
        # df without -a shows one mount per device; each is in our list.
        for m in df_mount_points():
            self.assertIn(m, mounts)
        for f in ours:
            with self.subTest(mount=f["mount"]):
                df = df_rows(f["mount"])
                usage = psutil.disk_usage(f["mount"])
                self.assertEqual(f["total"], df["total"])
                self.assertEqual(f["total"], usage.total)
                for key in ("used", "free"):
                    self.assertLessEqual(abs(f[key] - df[key]), SPACE_SLACK, key)
                self.assertLessEqual(abs(f["used"] - usage.used), SPACE_SLACK)
                self.assertLessEqual(abs(f["free"] - usage.free), SPACE_SLACK)
                if f["used"] == df["used"] and f["free"] == df["free"]:
                    self.assertEqual(f["percent"], df["percent"])
                else:
                    self.assertLessEqual(abs(f["percent"] - df["percent"]), 1.0)
                # psutil rounds to one decimal where df rounds up to a whole percent.
                self.assertLessEqual(f["percent"] - usage.percent, 1.0)
                self.assertEqual(f["inodes_total"], df["inodes_total"])
                self.assertLessEqual(abs(f["inodes_used"] - df["inodes_used"]), 10000)
                if df["inodes_percent"] is None:
                    self.assertIsNone(f["inodes_percent"])
                else:
                    self.assertLessEqual(abs(f["inodes_percent"] - df["inodes_percent"]), 1.0)
                if f["block_device"]:
                    self.assertTrue(os.path.exists("/sys/class/block/" + f["block_device"]))
                print("%s (%s): total %d used %d free %d %.2f%% | df %d %d %d %s%% | "
                      "psutil %d %d %d %.1f%% | inodes %d used %d (df %d %d) | device %s"
                      % (f["mount"], f["fs"], f["total"], f["used"], f["free"], f["percent"],
                         df["total"], df["used"], df["free"], df["percent"], usage.total,
                         usage.used, usage.free, usage.percent, f["inodes_total"],
                         f["inodes_used"], df["inodes_total"], df["inodes_used"],
                         f["block_device"]))


def proc_diskstats():
    out = {}
    with open("/proc/diskstats") as f:
        for line in f:
            c = line.split()
            out[c[2]] = [int(v) for v in c[3:]]
    return out


class BlockDevices(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = load_library()

    def test_counters_lie_between_two_readings_of_the_peers(self):
        proc_before = proc_diskstats()
        ps_before = psutil.disk_io_counters(perdisk=True)
        ours = json.loads(self.lib.telvar_block_devices())
        ps_after = psutil.disk_io_counters(perdisk=True)
        proc_after = proc_diskstats()
        self.assertTrue(ours)
        for d in ours:
            name = d["name"]
            with self.subTest(device=name):
                self.assertTrue(os.path.isdir("/sys/class/block/" + name.replace("/", "!")))
                columns = {"reads_total": 0, "writes_total": 4, "read_time_ms_total": 3,
                           "write_time_ms_total": 7, "io_time_ms_total": 9}
                for key, col in columns.items():
                    between(self, proc_before[name][col], d[key], proc_after[name][col], key)
                between(self, proc_before[name][2] * 512, d["read_bytes_total"],
                        proc_after[name][2] * 512, "read_bytes_total")
                between(self, proc_before[name][6] * 512, d["write_bytes_total"],
                        proc_after[name][6] * 512, "write_bytes_total")
                if name in ps_before:
                    for key, ps_key in (("reads_total", "read_count"),
                                        ("writes_total", "write_count"),
                                        ("read_bytes_total", "read_bytes"),
                                        ("write_bytes_total", "write_bytes"),
                                        ("read_time_ms_total", "read_time"),
                                        ("write_time_ms_total", "write_time"),
                                        ("io_time_ms_total", "busy_time")):
                        between(self, getattr(ps_before[name], ps_key), d[key],
                                getattr(ps_after[name], ps_key), key + " against psutil")
                with open("/sys/class/block/%s/size" % name.replace("/", "!")) as f:
                    self.assertEqual(d["size_bytes"], int(f.read()) * 512)
                self.assertIsNotNone(d["reads_sec"])
                self.assertLessEqual(d["busy_percent"], 100.0)
                print("%s: reads %d writes %d read %d bytes written %d bytes busy %d ms "
                      "(psutil %s) size %d" % (name, d["reads_total"], d["writes_total"],
                                               d["read_bytes_total"], d["write_bytes_total"],
                                               d["io_time_ms_total"],
                                               ps_after.get(name), d["size_bytes"]))
        names = {d["name"] for d in ours}
        for name, c in proc_after.items():
            idle_virtual = name.startswith(("loop", "ram")) and c[0] == 0 and c[4] == 0
            if not idle_virtual and os.path.isdir("/sys/class/block/" + name.replace("/", "!")):
                self.assertIn(name, names)

    def test_rates_see_a_write_that_reaches_the_disk(self):
        self.lib.telvar_block_devices()
        root = next(p for p in psutil.disk_partitions(all=False) if p.mountpoint == "/")
        # In the working directory (the build tree): a temporary directory may be in memory.
        path = os.path.abspath("telvar-peers-%d" % os.getpid())
        try:
            with open(path, "wb") as f:
                f.write(os.urandom(4 << 20))
                f.flush()
                os.fsync(f.fileno())
            ours = json.loads(self.lib.telvar_block_devices())
        finally:
            os.unlink(path)
        written = [d for d in ours if d["write_bytes_sec"]]
        self.assertTrue(written, "no device shows the 4 MiB written to %s (%s)"
                        % (path, root.device))
        for d in written:
            print("%s: %d bytes/s written, %.2f writes/s, busy %.2f%%, write latency %s ms"
                  % (d["name"], d["write_bytes_sec"], d["writes_sec"], d["busy_percent"],
                     d["write_latency_ms"]))


if __name__ == "__main__":
    unittest.main()
