#!/usr/bin/env python3
"""Runs two builds of one benchmark program alternately and compares them benchmark by benchmark.

    bench/alternate.py OLD_PROGRAM NEW_PROGRAM [--rounds 5] [--cpus 6-13] [-- BENCHMARK_ARGS...]

Each round runs the old program, then the new one (the order swaps every round, so that neither
side always runs first), each pinned with taskset to the same CPUs and with the same arguments.
A side's figure for a benchmark is the median over all its rounds of the round's median; the
table gives both figures and new/old. Use it to see what a change of the library costs, with a
program built from the same benchmark source against the old and the new library.
"""

import argparse
import json
import statistics
import subprocess
import sys


def run_once(program, cpus, arguments):
    command = ["taskset", "-c", cpus, program, "--benchmark_format=json"] + arguments
    output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    medians = {}
    repetitions = {}
    for entry in json.loads(output)["benchmarks"]:
        name = entry.get("run_name", entry["name"])
        field = "items_per_second" if "items_per_second" in entry else "real_time"
        if entry.get("run_type") == "aggregate":
            if entry.get("aggregate_name") == "median":
                medians[name] = (field, entry[field])
        else:
            repetitions.setdefault(name, []).append((field, entry[field]))
    for name, values in repetitions.items():
        medians.setdefault(name, (values[0][0], statistics.median(v for _, v in values)))
    return medians


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cpus", default="0-7")
    argv = sys.argv[1:]
    split = argv.index("--") if "--" in argv else len(argv)
    options = parser.parse_args(argv[:split])
    options.arguments = argv[split + 1 :]

    figures = {"old": {}, "new": {}}
    for round_index in range(options.rounds):
        order = ["old", "new"] if round_index % 2 == 0 else ["new", "old"]
        for side in order:
            program = getattr(options, side)
            for name, value in run_once(program, options.cpus, options.arguments).items():
                figures[side].setdefault(name, []).append(value)

    print(f"{'benchmark':60} {'old':>14} {'new':>14} {'new/old':>8}")
    for name, old_values in figures["old"].items():
        new_values = figures["new"].get(name)
        if not new_values:
            continue
        field = old_values[0][0]
        old = statistics.median(v for _, v in old_values)
        new = statistics.median(v for _, v in new_values)
        unit = "items/s" if field == "items_per_second" else "ns"
        print(f"{name:60} {old:14.1f} {new:14.1f} {new / old:8.3f}  ({unit})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
