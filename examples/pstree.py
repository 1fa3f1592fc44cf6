#!/usr/bin/env python3
"""Prints the processes as a tree, as pstree -p does: name(pid), each child
under its parent, the busiest child first.

    python3 examples/pstree.py
    python3 examples/pstree.py --filter ssh     # only matching processes
    python3 examples/pstree.py --pid 1234       # that process and its descendants
"""

from __future__ import annotations

import argparse
import signal
import sys
from typing import Any, Dict, Iterable, Iterator, List, Optional

import telvar


def lines(node: Dict[str, Any], lead: str = "", branch: str = "") -> Iterator[str]:
    """The node's line, then its children's, drawn with box characters."""
    yield f"{lead}{branch}{node['name']}({node['pid']})"
    children = node["children"]
    # Below a node, its own branch continues the lead for its children.
    lead += {"": "", "├─ ": "│  ", "└─ ": "   "}[branch]
    for i, child in enumerate(children):
        yield from lines(child, lead, "└─ " if i == len(children) - 1 else "├─ ")


def find(nodes: Iterable[Dict[str, Any]], pid: int) -> Optional[Dict[str, Any]]:
    for node in nodes:
        found = node if node["pid"] == pid else find(node["children"], pid)
        if found is not None:
            return found
    return None


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--filter", default=None, help="only processes whose name or command has this text")
    parser.add_argument("--pid", type=int, default=None, help="start at this process")
    args = parser.parse_args(argv)
    telvar.set_process_filter(args.filter)
    roots = telvar.tree()
    if args.pid is not None:
        start = find(roots, args.pid)
        if start is None:
            print(f"pstree: no process {args.pid}", file=sys.stderr)
            return 1
        roots = [start]
    for root in roots:
        for line in lines(root):
            print(line)
    return 0


if __name__ == "__main__":
    # Into `| head`, end quietly when the reader has gone, as df and pstree do.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
