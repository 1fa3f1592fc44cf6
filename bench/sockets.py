#!/usr/bin/env python3
"""telvar connections against ss -tuanp on a machine with 10,000 sockets.

Ten holder processes each open 500 loopback TCP connections (both ends,
1,000 sockets each, 10,000 in all) and wait. Then each command runs RUNS
times with its output thrown away; the wall time and the CPU time (user +
system, of the command and its children) of each run are measured, and the
median and the least are reported. The library call itself, as a host makes
it, is timed in this process through ctypes.

    python3 bench/sockets.py --telvar build-bench/cli/telvar \
        --library build-bench/libtelvar.so --out bench/sockets-results

Writes OUT.json and OUT.md.
"""

import argparse
import ctypes
import json
import os
import resource
import signal
import socket
import statistics
import subprocess
import sys
import time

HOLDERS = 10
PAIRS_PER_HOLDER = 500
RUNS = 20


def hold_sockets(pairs, ready_fd):
    """In a forked child: a listener and pairs loopback connections, then wait."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(pairs)
    held = [listener]
    for _ in range(pairs):
        c = socket.create_connection(listener.getsockname())
        a, _ = listener.accept()
        held += [c, a]
    os.write(ready_fd, b"x")
    signal.pause()


def start_holders():
    pids = []
    for _ in range(HOLDERS):
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            try:
                hold_sockets(PAIRS_PER_HOLDER, w)
            finally:
                os._exit(0)
        os.close(w)
        os.read(r, 1)
        os.close(r)
        pids.append(pid)
    return pids


def count_tcp_sockets():
    out = subprocess.run(["ss", "-tanH"], capture_output=True, text=True).stdout
    return len(out.splitlines())


def time_command(argv):
    walls, cpus = [], []
    for _ in range(RUNS):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        t0 = time.perf_counter()
        subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
        walls.append(time.perf_counter() - t0)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpus.append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
    return walls, cpus


def time_library(path):
    lib = ctypes.CDLL(path)
    lib.telvar_connections.restype = ctypes.c_char_p
    lib.telvar_init()
    lib.telvar_connections()  # the tables grow once
    walls, cpus = [], []
    for _ in range(RUNS):
        before = resource.getrusage(resource.RUSAGE_SELF)
        t0 = time.perf_counter()
        text = lib.telvar_connections()
        walls.append(time.perf_counter() - t0)
        after = resource.getrusage(resource.RUSAGE_SELF)
        cpus.append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
    rows = len(json.loads(text))
    lib.telvar_cleanup()
    return walls, cpus, rows


def summary(walls, cpus):
    return {
        "wall_ms_median": round(statistics.median(walls) * 1000, 1),
        "wall_ms_min": round(min(walls) * 1000, 1),
        "cpu_ms_median": round(statistics.median(cpus) * 1000, 1),
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--telvar", required=True)
    ap.add_argument("--library", required=True)
    ap.add_argument("--out", default="bench/sockets-results")
    args = ap.parse_args()

    holders = start_holders()
    try:
        sockets = count_tcp_sockets()
        results = {"tcp_sockets": sockets, "runs": RUNS, "commands": {}}
        commands = {
            "ss -tuanp": ["ss", "-tuanp"],
            "telvar connections": [args.telvar, "connections"],
            "telvar connections --table": [args.telvar, "connections", "--table"],
        }
        for name, argv in commands.items():
            results["commands"][name] = summary(*time_command(argv))
        walls, cpus, rows = time_library(args.library)
        results["commands"]["telvar_connections() in a host"] = summary(walls, cpus)
        results["library_rows"] = rows
    finally:
        for pid in holders:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)

    with open(args.out + ".json", "w") as f:
        json.dump(results, f, indent=2)
        f.write("\n")
    lines = [
        "# telvar connections against ss -tuanp",
        "",
        f"{HOLDERS * PAIRS_PER_HOLDER * 2} loopback TCP sockets held by {HOLDERS} processes; "
        f"{results['tcp_sockets']} TCP sockets on the machine in all as ss counted them, "
        f"{results['library_rows']} sockets in telvar's list (UNIX and UDP included); "
        f"{RUNS} runs each, output thrown away.",
        "",
        "| command | wall ms, median | wall ms, least | CPU ms, median |",
        "|---|---:|---:|---:|",
    ]
    for name, s in results["commands"].items():
        lines.append(f"| `{name}` | {s['wall_ms_median']} | {s['wall_ms_min']} | "
                     f"{s['cpu_ms_median']} |")
    with open(args.out + ".md", "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    sys.exit(main())
