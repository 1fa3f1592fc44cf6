"""python3 -m telvar: prints a snapshot of the machine as JSON.

The rates in it cover a quarter of a second after start, as the telvar
command's do.
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from typing import List, Optional

import telvar

SETTLE_SECONDS = 0.25


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python3 -m telvar", description="Print a snapshot of the machine as JSON.")
    parser.add_argument("--pretty", action="store_true", help="indent the JSON for a person")
    args = parser.parse_args(argv)
    try:
        telvar.init()
    except telvar.LibraryNotFoundError as e:
        print(f"telvar: {e}", file=sys.stderr)
        return 1
    time.sleep(SETTLE_SECONDS)
    document = telvar.snapshot()
    if args.pretty:
        print(json.dumps(document, indent=2, ensure_ascii=False))
    else:
        print(json.dumps(document, separators=(",", ":"), ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
