#!/usr/bin/env python3
"""Ratios of paired benchmarks from Google Benchmark's JSON output.

Benchmarks named "<measured>/<case>" are compared with "<baseline>/<case>" (by default "registry"
against "bare"); measured cases without a baseline counterpart are left out. Each side's figure is
the median of its repetitions: the "median" aggregate when the run reported aggregates, else the
median of the repetitions' own results.

    registry_benchmark --benchmark_repetitions=10 --benchmark_report_aggregates_only=true \
        --benchmark_format=json > registry.json
    bench/ratios.py registry.json --limit 1.1

Given several runs (one JSON file each), it shows each run's ratio and, as the figure that
counts, the median of those ratios; the times shown are then the medians over the runs.

With --limit, the exit status is 1 when any (median) ratio exceeds the limit.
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


def load(path):
    if path == "-":
        return json.load(sys.stdin)
    with open(path, encoding="utf-8") as source:
        return json.load(source)


def pairs(report, measured, baseline, field):
    """{case: (measured, baseline)} of one run."""
    figures = medians(report["benchmarks"], field)
    prefix = measured + "/"
    result = {}
    for name, value in figures.items():
        if name.startswith(prefix):
            case = name[len(prefix):]
            other = figures.get(baseline + "/" + case)
            if other is not None:
                result[case] = (value, other)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("json", nargs="*", default=["-"],
                        help="benchmark JSON output, one file per run (default: standard input)")
    parser.add_argument("--measured", default="registry", help="name prefix of the measured side")
    parser.add_argument("--baseline", default="bare", help="name prefix of the baseline side")
    parser.add_argument("--field", default="cpu_time", choices=["cpu_time", "real_time"])
    parser.add_argument("--limit", type=float, help="fail when a ratio exceeds this")
    args = parser.parse_args()

    reports = [load(path) for path in args.json]
    runs = [pairs(report, args.measured, args.baseline, args.field) for report in reports]
    unit = next((entry.get("time_unit", "ns") for entry in reports[0]["benchmarks"]), "ns")
    cases = [case for case in runs[0] if all(case in run for run in runs)]
    if not cases:
        print(f"no benchmark named {args.measured}/... with a {args.baseline} counterpart",
              file=sys.stderr)
        return 2
    # Random interleaving reports the runs in a shuffled order; list them by size, then by case.
    cases.sort(key=lambda case: ([int(part) for part in case.split("/") if part.isdigit()],
                                 [part for part in case.split("/") if not part.isdigit()]))

    width = max(len(case) for case in cases)
    header = (f"{'case':<{width}}  {args.measured + ' ' + unit:>14}  "
              f"{args.baseline + ' ' + unit:>14}  {'ratio':>6}")
    if len(runs) > 1:
        header += "  " + "  ".join(f"{'run ' + str(i + 1):>6}" for i in range(len(runs)))
    print(header)
    exceeded = False
    for case in cases:
        measured = statistics.median(run[case][0] for run in runs)
        baseline = statistics.median(run[case][1] for run in runs)
        ratios = [run[case][0] / run[case][1] for run in runs]
        ratio = statistics.median(ratios)
        line = f"{case:<{width}}  {measured:>14.2f}  {baseline:>14.2f}  {ratio:>6.3f}"
        if len(runs) > 1:
            line += "  " + "  ".join(f"{value:>6.3f}" for value in ratios)
        if args.limit is not None and ratio > args.limit:
            line += f"  > {args.limit}"
            exceeded = True
        print(line)
    return 1 if exceeded else 0


if __name__ == "__main__":
    sys.exit(main())
