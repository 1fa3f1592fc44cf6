#!/usr/bin/env python3
"""Draws bench/dashboard-results.json (written by dashboard_cost.mjs) as
bench/dashboard-results.png: each server's medians side by side, for the
machine as it is and with the idle processes added."""
import json
import statistics
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

HERE = Path(__file__).resolve().parent
FIGURES = [
    ("server_cpu", "server CPU, % of one core"),
    ("rss_mib", "server resident, MiB"),
    ("renderer_cpu", "page renderer CPU, %"),
    ("kb_sec", "KB per second on the wire"),
]


def main() -> None:
    source = Path(sys.argv[1]) if len(sys.argv) > 1 else HERE / "dashboard-results.json"
    target = Path(sys.argv[2]) if len(sys.argv) > 2 else HERE / "dashboard-results.png"
    run = json.loads(source.read_text())
    settings = [s["name"] for s in run["settings"]]
    servers = list(run["results"][settings[0]].keys())
    fig, axes = plt.subplots(1, len(FIGURES), figsize=(16, 4))
    width = 0.8 / len(servers)
    for ax, (key, title) in zip(axes, FIGURES):
        for i, server in enumerate(servers):
            values = [statistics.median(r[key] for r in run["results"][s][server]) for s in settings]
            xs = [k + i * width for k in range(len(settings))]
            ax.bar(xs, values, width, label=server)
        ax.set_title(title, fontsize=10)
        ax.set_xticks([k + width * (len(servers) - 1) / 2 for k in range(len(settings))])
        ax.set_xticklabels([f"{s['name']} (+{s['added']})" for s in run["settings"]], fontsize=8)
    axes[0].legend(fontsize=8)
    fig.suptitle(f"Each server with its own page open in headless chromium, medians of {run['run']['rounds']} rounds")
    fig.tight_layout()
    fig.savefig(target, dpi=90)


if __name__ == "__main__":
    main()
