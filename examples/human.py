"""Sizes and rates for people, as df -h and top print them: 1.5G, 12.3M/s."""

from __future__ import annotations

from typing import Optional

_UNITS = "BKMGTPE"


def size(n: Optional[float]) -> str:
    """Bytes in powers of 1024 with one decimal below 10 units: 512B,
    1.5K, 12M, 3.2G; "-" for a value the machine does not have."""
    if n is None:
        return "-"
    value = float(n)
    for unit in _UNITS:
        if abs(value) < 1024 or unit == _UNITS[-1]:
            if unit == "B":
                return f"{value:.0f}B"
            return f"{value:.1f}{unit}" if abs(value) < 10 else f"{value:.0f}{unit}"
        value /= 1024
    raise AssertionError("unreachable")


def rate(n: Optional[float]) -> str:
    """Bytes per second: 0B/s, 12M/s."""
    return "-" if n is None else size(n) + "/s"
