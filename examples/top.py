#!/usr/bin/env python3
"""A live top in the terminal: load, CPU and memory, and the busiest
processes with their CPU share, memory and I/O rates, redrawn every second.

    python3 examples/top.py                     # until Ctrl-C
    python3 examples/top.py --iterations 3 --rows 10 --filter ssh

Each frame fits the terminal as it is at that moment (a resize shows in the
next frame). For a full view with keys (sorting, a filter, a tree, signals,
q to quit), run `telvar top`.
"""

from __future__ import annotations

import argparse
import re
import shutil
import signal
import sys
import time
from typing import Any, Dict, List, Optional

import telvar
from human import rate, size

HEADER = f"{'PID':>7} {'USER':<10} {'CPU%':>6} {'MEM%':>5} {'RSS':>6} {'READ':>8} {'WRITE':>8}  NAME"
CLEAR = "\x1b[H\x1b[2J"
# Control characters a name may hold, shown as '?' as ps shows them.
CONTROL = re.compile("[\x00-\x1f\x7f-\x9f]")


def summary() -> List[str]:
    load = telvar.load()
    cpu = telvar.cpu()
    mem = telvar.memory()
    return [f"Load {load['load_1']:.2f} {load['load_5']:.2f} {load['load_15']:.2f}   "
            f"Tasks {load['tasks_running']} running of {load['tasks_total']}",
            f"CPU {cpu['total_usage']:5.1f}% of {cpu['threads']} CPUs   "
            f"Mem {size(mem['used'])} used of {size(mem['total'])}, "
            f"{size(mem['available'])} available"]


def row(p: Dict[str, Any]) -> str:
    return (f"{p['pid']:>7} {p['user'][:10]:<10} {p['cpu_percent']:>6.1f} "
            f"{p['memory_percent']:>5.1f} {size(p['memory_bytes']):>6} "
            f"{rate(p['read_bytes_sec']):>8} {rate(p['write_bytes_sec']):>8}  "
            f"{CONTROL.sub('?', p['name'])}")


def frame(rows: int, columns: int) -> List[str]:
    busiest = telvar.processes(limit=rows, sort="cpu")
    return [line[:columns] for line in [*summary(), "", HEADER, *(row(p) for p in busiest)]]


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--iterations", type=int, default=0, help="frames to draw (0: until Ctrl-C)")
    parser.add_argument("--interval", type=float, default=1.0, help="seconds between frames")
    parser.add_argument("--rows", type=int, default=0, help="processes shown (0: fill the terminal)")
    parser.add_argument("--filter", default=None, help="only processes whose name or command has this text")
    args = parser.parse_args(argv)
    live = sys.stdout.isatty()

    telvar.set_process_filter(args.filter)
    telvar.init()  # rates in the first frame cover the first interval
    drawn = 0
    try:
        while args.iterations == 0 or drawn < args.iterations:
            time.sleep(args.interval)
            # Asked again every frame: the terminal may have been resized.
            size = shutil.get_terminal_size()
            rows = args.rows or max(1, size.lines - 5)
            lines = frame(rows, size.columns if live or args.rows == 0 else 10 ** 6)
            # On a terminal each frame replaces the last; into a pipe they follow each other.
            # On a terminal no line break after the last line: it would scroll.
            print((CLEAR if live else "" if drawn == 0 else "\n") + "\n".join(lines),
                  end="" if live else "\n", flush=True)
            drawn += 1
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
