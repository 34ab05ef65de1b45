#!/usr/bin/env python3
"""Ratios of paired benchmarks from Google Benchmark's JSON output.

Benchmarks named "<measured>/<case>" are compared with "<baseline>/<case>" (by default "registry"
against "bare"). Each side's figure is the median of its repetitions: the "median" aggregate when
the run reported aggregates, else the median of the repetitions' own results.

    registry_benchmark --benchmark_repetitions=10 --benchmark_report_aggregates_only=true \
        --benchmark_format=json > registry.json
    bench/ratios.py registry.json --limit 1.1

With --limit, the exit status is 1 when any ratio exceeds the limit.
"""

import argparse
import json
import statistics
import sys


def medians(benchmarks, field):
    """Median of `field` per run name, in the order the runs first appear."""
    aggregated = {}
    repetitions = {}
    for entry in benchmarks:
        name = entry.get("run_name", entry["name"])
        if entry.get("run_type") == "aggregate":
            if entry.get("aggregate_name") == "median":
                aggregated[name] = entry[field]
        else:
            repetitions.setdefault(name, []).append(entry[field])
    result = {name: statistics.median(values) for name, values in repetitions.items()}
    result.update(aggregated)
    order = []
    for entry in benchmarks:
        name = entry.get("run_name", entry["name"])
        if name in result and name not in order:
            order.append(name)
    return {name: result[name] for name in order}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("json", nargs="?", help="benchmark JSON output (default: standard input)")
    parser.add_argument("--measured", default="registry", help="name prefix of the measured side")
    parser.add_argument("--baseline", default="bare", help="name prefix of the baseline side")
    parser.add_argument("--field", default="cpu_time", choices=["cpu_time", "real_time"])
    parser.add_argument("--limit", type=float, help="fail when a ratio exceeds this")
    args = parser.parse_args()

    if args.json:
        with open(args.json, encoding="utf-8") as source:
            report = json.load(source)
    else:
        report = json.load(sys.stdin)

    figures = medians(report["benchmarks"], args.field)
    unit = next((entry.get("time_unit", "ns") for entry in report["benchmarks"]), "ns")
    prefix = args.measured + "/"
    rows = []
    for name, measured in figures.items():
        if not name.startswith(prefix):
            continue
        case = name[len(prefix):]
        baseline = figures.get(args.baseline + "/" + case)
        if baseline is None:
            print(f"no {args.baseline} counterpart for {name}", file=sys.stderr)
            return 2
        rows.append((case, measured, baseline, measured / baseline))
    # Random interleaving reports the runs in a shuffled order; list them by size, then by case.
    rows.sort(key=lambda row: ([int(part) for part in row[0].split("/") if part.isdigit()],
                               [part for part in row[0].split("/") if not part.isdigit()]))
    if not rows:
        print(f"no benchmark named {prefix}...", file=sys.stderr)
        return 2

    width = max(len(case) for case, *_ in rows)
    print(f"{'case':<{width}}  {args.measured + ' ' + unit:>14}  {args.baseline + ' ' + unit:>14}"
          f"  {'ratio':>6}")
    exceeded = False
    for case, measured, baseline, ratio in rows:
        mark = ""
        if args.limit is not None and ratio > args.limit:
            mark = f"  > {args.limit}"
            exceeded = True
        print(f"{case:<{width}}  {measured:>14.2f}  {baseline:>14.2f}  {ratio:>6.3f}{mark}")
    return 1 if exceeded else 0


if __name__ == "__main__":
    sys.exit(main())
