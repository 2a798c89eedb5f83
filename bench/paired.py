#!/usr/bin/env python3
"""Runs a Google Benchmark program several times and sets each product case beside its anchor
from the same run: the medians of each side, and the min / median / max of the runs' ratios
(product over anchor, wall time), with the machine's load before and after.

    bench/paired.py build/release/bench/bench_web_bundle --runs 5 \\
        --pair BM_BundleLargeAsset:BM_PlainRead [--pair P:A ...] [-- ARGS for the program]

A case that runs several repetitions in one process counts by its median in that process.
"""

import argparse
import json
import statistics
import subprocess
import sys


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def one_run(program, names, extra):
    pattern = "^(" + "|".join(names) + ")(/|$)"  # "/iterations:3" and the like may follow a name
    out = subprocess.run([program, "--benchmark_filter=" + pattern, "--benchmark_format=json"] + extra,
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
            continue
        name = b.get("run_name", b["name"]).split("/")[0]
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        times.setdefault(name, []).append(b["real_time"] * scale)
    return {name: statistics.median(t) for name, t in times.items()}


def spread(values, fmt=None):
    def show(v):
        return fmt % v if fmt else "%.0f" % v if v >= 100 else "%.3g" % v
    return "%s / %s / %s" % (show(min(values)), show(statistics.median(values)), show(max(values)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--pair", action="append", required=True, help="PRODUCT:ANCHOR")
    argv, extra = sys.argv[1:], []  # what follows "--" is for the program
    if "--" in argv:
        argv, extra = argv[:argv.index("--")], argv[argv.index("--") + 1:]
    args = parser.parse_args(argv)
    pairs = [tuple(p.split(":", 1)) for p in args.pair]
    names = sorted({n for p in pairs for n in p})

    before = load()
    runs = []
    for i in range(args.runs):
        runs.append(one_run(args.program, names, extra))
        # As it goes, so that a long bench cut short still says what it measured.
        print("run %d of %d (load %s): %s" % (i + 1, args.runs, load(), json.dumps(runs[-1])), file=sys.stderr,
              flush=True)
    after = load()

    print("%s, %d runs; load average (1, 5, 15 min) %s before, %s after" % (args.program, args.runs, before, after))
    print("| product / anchor | product ms, min / median / max | anchor ms, min / median / max | ratio min / median / max |")
    print("|---|---:|---:|---:|")
    for product, anchor in pairs:
        paired = [r for r in runs if product in r and anchor in r]
        if not paired:
            print("| %s / %s | skipped | skipped | |" % (product, anchor))
            continue
        print("| %s / %s | %s | %s | %s |" % (
            product, anchor,
            spread([r[product] for r in paired]),
            spread([r[anchor] for r in paired]),
            spread([r[product] / r[anchor] for r in paired], "%.2f")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
