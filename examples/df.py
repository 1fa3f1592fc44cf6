#!/usr/bin/env python3
"""A df look-alike: size, use and free space of every mounted file system.

    python3 examples/df.py            # 1K blocks, as df prints them
    python3 examples/df.py -h         # for people: 1.5G
    python3 examples/df.py -i         # inodes instead of blocks
"""

from __future__ import annotations

import argparse
import signal
import sys
from typing import Any, Dict, List, Optional

import telvar
from human import size


def percent(value: Optional[float]) -> str:
    # df's Use% is already a whole number, rounded up.
    return "-" if value is None else f"{value:.0f}%"


def row(fs: Dict[str, Any], human: bool, inodes: bool) -> List[str]:
    if inodes:
        figures = [fs["inodes_total"], fs["inodes_used"], fs["inodes_free"]]
        shown = ["-" if v is None else str(v) for v in figures]
        return [fs["device"], *shown, percent(fs["inodes_percent"]), fs["mount"]]
    figures = [fs["total"], fs["used"], fs["free"]]
    shown = [size(v) if human else str(-(-v // 1024)) for v in figures]
    return [fs["device"], *shown, percent(fs["percent"]), fs["mount"]]


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0], add_help=False)
    parser.add_argument("--help", action="help", help="show this help and exit")
    parser.add_argument("-h", "--human-readable", action="store_true", dest="human",
                        help="sizes for people")
    parser.add_argument("-i", "--inodes", action="store_true", help="inodes instead of blocks")
    args = parser.parse_args(argv)
    if args.inodes:
        head = ["Filesystem", "Inodes", "IUsed", "IFree", "IUse%", "Mounted on"]
    else:
        head = ["Filesystem", "Size" if args.human else "1K-blocks", "Used", "Avail", "Use%",
                "Mounted on"]
    rows = [head] + [row(fs, args.human, args.inodes) for fs in telvar.filesystems()]
    widths = [max(len(r[i]) for r in rows) for i in range(len(head) - 1)]
    for r in rows:
        # The device left-aligned, the figures right-aligned, the mount point last.
        cells = [r[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(r[1:-1], widths[1:])]
        print(" ".join(cells + [r[-1]]))
    return 0


if __name__ == "__main__":
    # Into `| head`, end quietly when the reader has gone, as df and pstree do.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
