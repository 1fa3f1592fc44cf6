#!/usr/bin/env python3
"""A free look-alike: memory and swap in use, free and available.

    python3 examples/free.py          # kibibytes, as free prints them
    python3 examples/free.py -b       # bytes
    python3 examples/free.py -h       # for people: 1.5G
"""

from __future__ import annotations

import argparse
import signal
import sys
from typing import Callable, List, Optional

import telvar
from human import size

Format = Callable[[Optional[int]], str]


def table(fmt: Format) -> List[str]:
    m = telvar.memory_detail()
    mem = [m["total"], m["used"], m["free"], m["shared"], m["buffers"] + m["cached"],
           m["available"]]
    swap = [m["swap_total"], m["swap_used"], m["swap_free"]]
    head = ["total", "used", "free", "shared", "buff/cache", "available"]
    return [" " * 8 + "".join(f"{h:>12}" for h in head),
            f"{'Mem:':<8}" + "".join(f"{fmt(v):>12}" for v in mem),
            f"{'Swap:':<8}" + "".join(f"{fmt(v):>12}" for v in swap)]


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0], add_help=False)
    parser.add_argument("--help", action="help", help="show this help and exit")
    unit = parser.add_mutually_exclusive_group()
    unit.add_argument("-b", "--bytes", action="store_true", help="show bytes")
    unit.add_argument("-h", "--human", action="store_true", help="show sizes for people")
    args = parser.parse_args(argv)
    fmt: Format
    if args.human:
        fmt = size
    elif args.bytes:
        fmt = lambda v: "-" if v is None else str(v)  # noqa: E731
    else:
        fmt = lambda v: "-" if v is None else str(v // 1024)  # noqa: E731
    print("\n".join(table(fmt)))
    return 0


if __name__ == "__main__":
    # Into `| head`, end quietly when the reader has gone, as df and pstree do.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
