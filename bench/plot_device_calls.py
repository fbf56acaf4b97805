#!/usr/bin/python3
"""Plots and tabulates bench_device_calls' series before and after a change.

    plot_device_calls.py BEFORE.csv AFTER.csv OUT.png

Prints a Markdown table of device calls and modelled milliseconds per export
at fill 10 (before, after), and writes OUT.png: modelled time per export
against the number of labels in the category, before and after. The time is
modelled here again from each row's calls and bytes, with the costs that
bench_device_calls takes (KESTRUNE_BENCH_COMMAND_MS, default 10, and
KESTRUNE_BENCH_BYTE_US, default 50), so that a stored series follows them.
Needs matplotlib (Debian: python3-matplotlib, for /usr/bin/python3).
"""
import csv
import os
import sys


def cost(name, default):
    try:
        value = float(os.environ.get(name, default))
    except ValueError:
        sys.exit(f"{name}: not a number")
    if value < 0:
        sys.exit(f"{name}: negative")
    return value


COMMAND_MS = cost("KESTRUNE_BENCH_COMMAND_MS", 10.0)
BYTE_US = cost("KESTRUNE_BENCH_BYTE_US", 50.0)

EXPORTS = ("TSCA_ExportFile", "TSCA_ImportFile", "TSCA_DeleteFile", "TSCA_ReadLabelList")


def load(path):
    series = {}
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            calls, moved = int(row["calls"]), int(row["bytes"])
            series[(row["export"], int(row["fill"]))] = (calls, moved, calls * COMMAND_MS + moved * BYTE_US / 1000)
    return series


def table(before, after):
    lines = ["| export | device calls before | after | modelled ms before | after |",
             "|---|---|---|---|---|"]
    for name in EXPORTS:
        b, a = before.get((name, 10)), after.get((name, 10))
        if not b or not a:
            continue
        lines.append(f"| `{name}` | {b[0]} | {a[0]} | {b[2]:.0f} | {a[2]:.0f} |")
    return "\n".join(lines)


def plot(before, after, out):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(2, 2, figsize=(10, 7), sharex=True)
    for ax, name in zip(axes.flat, EXPORTS):
        for series, label, style in ((before, "before", "o--"), (after, "after", "s-")):
            fills = sorted(f for (n, f) in series if n == name)
            if not fills:
                continue
            ax.plot(fills, [series[(name, f)][2] for f in fills], style, label=label)
        ax.set_title(name)
        ax.set_ylim(bottom=0)
        ax.grid(True, alpha=0.3)
        ax.set_xticks(range(0, 11))
    for ax in axes[1]:
        ax.set_xlabel("labels in the category (all of one length)")
    for ax in axes[:, 0]:
        ax.set_ylabel("modelled ms on a hardware token")
    axes[0][0].legend()
    fig.suptitle(f"File-store exports on a modelled hardware token: {COMMAND_MS:g} ms per command, "
                 f"{BYTE_US:g} us per byte")
    fig.tight_layout()
    fig.savefig(out, dpi=90)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    before, after = load(sys.argv[1]), load(sys.argv[2])
    print(table(before, after))
    plot(before, after, sys.argv[3])


if __name__ == "__main__":
    main()
