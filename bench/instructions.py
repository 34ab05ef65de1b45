#!/usr/bin/env python3
"""Instructions per publish, from a callgrind profile of facade_benchmark.

Timings on a shared machine vary with its load; instruction counts do not. This reads a
callgrind output file and gives, for each side of a publish, the instructions per call, and for
the bridge where they go: its own code, the host library's guard and string conversion, and the
JNI calls they make.

    valgrind --tool=callgrind --smc-check=all-non-file --callgrind-out-file=ascii16.out \\
        --toggle-collect='*naivePublish*' --toggle-collect='*correctPublish*' \\
        --toggle-collect='velmora_bridge::JavaInterfaceToWeb::publish*' \\
        build/release/bin/facade_benchmark --benchmark_filter='^[a-z]+/publish/ascii/16$' \\
        --benchmark_min_time=0.02
    bench/instructions.py ascii16.out

Run one case (one kind and size) per profile: the figures of a side are summed over all the
cases that the profile holds. Given several profiles, it gives one row per profile instead.
"""

import argparse
import collections
import re
import sys

# The functions whose calls are counted, by the side they stand for.
SIDES = {
    "naive": re.compile(r"naivePublish<true>"),
    "unchecked": re.compile(r"naivePublish<false>"),
    "correct": re.compile(r"correctPublish(Utf16<false>)?\("),
    "copy": re.compile(r"correctPublishUtf16<true>"),
    "bridge": re.compile(r"velmora_bridge::JavaInterfaceToWeb::publish\("),
}


class Profile:
    def __init__(self, path):
        self.names = {}  # compressed id -> name, per kind of name
        self.self_cost = collections.Counter()  # function -> Ir
        self.object_of = {}  # function -> object file
        self.calls = collections.Counter()  # (caller, callee) -> count
        self.call_cost = collections.Counter()  # (caller, callee) -> inclusive Ir
        self._read(path)

    def _name(self, kind, text):
        match = re.match(r"\((\d+)\)(?: (.*))?", text)
        if not match:
            return text
        key = (kind, match.group(1))
        if match.group(2) is not None:
            self.names[key] = match.group(2)
        return self.names.get(key, text)

    def _read(self, path):
        function = None
        callee = None
        pending_calls = None
        obj = None
        cobj = None
        with open(path, encoding="utf-8", errors="replace") as source:
            for line in source:
                line = line.rstrip("\n")
                if line.startswith("ob="):
                    obj = self._name("ob", line[3:])
                elif line.startswith("cob="):
                    cobj = self._name("ob", line[4:])
                elif line.startswith("fn="):
                    function = self._name("fn", line[3:])
                    self.object_of.setdefault(function, obj)
                elif line.startswith("cfn="):
                    callee = self._name("fn", line[4:])
                    if cobj is not None:
                        self.object_of.setdefault(callee, cobj)
                elif line.startswith("calls="):
                    pending_calls = int(line[6:].split()[0])
                elif line and (line[0].isdigit() or line[0] in "+-*"):
                    parts = line.split()
                    cost = int(parts[1]) if len(parts) > 1 else 0
                    if pending_calls is not None:
                        self.calls[(function, callee)] += pending_calls
                        self.call_cost[(function, callee)] += cost
                        pending_calls = None
                        cobj = None
                    else:
                        self.self_cost[function] += cost
                elif line.startswith(("fl=", "fi=", "fe=")):
                    pass

    def calls_into(self, pattern):
        """How often functions matching pattern were called, and their inclusive cost."""
        count = 0
        cost = 0
        for (caller, callee), n in self.calls.items():
            if pattern.search(callee or "") and not pattern.search(caller or ""):
                count += n
                cost += self.call_cost[(caller, callee)]
        return count, cost

    def within(self, root):
        """Functions reached from those matching root, with the cost they take there."""
        # Inclusive cost per edge, starting at the roots' own callees.
        result = collections.Counter()
        for (caller, callee), cost in self.call_cost.items():
            if root.search(caller or "") and not root.search(callee or ""):
                result[callee] += cost
        return result


def table(paths):
    """One row per profile: instructions per publish of each side, and the bridge's ratios."""
    rows = []
    for path in paths:
        profile = Profile(path)
        figures = {}
        for side, pattern in SIDES.items():
            count, cost = profile.calls_into(pattern)
            if count:
                figures[side] = cost / count
        rows.append((path.rsplit("/", 1)[-1].rsplit(".", 1)[0], figures))
    sides = [side for side in SIDES if any(side in figures for _, figures in rows)]
    width = max(len(name) for name, _ in rows)
    print(f"{'case':<{width}}" + "".join(f"  {side:>9}" for side in sides) +
          "  bridge/naive  bridge/correct")
    for name, figures in rows:
        line = f"{name:<{width}}"
        for side in sides:
            line += f"  {figures[side]:>9.0f}" if side in figures else f"  {'':>9}"
        for baseline in ("naive", "correct"):
            if "bridge" in figures and baseline in figures:
                line += f"  {figures['bridge'] / figures[baseline]:>{12 if baseline == 'naive' else 14}.3f}"
        print(line)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("profile", nargs="+", help="callgrind output file(s)")
    args = parser.parse_args()
    if len(args.profile) > 1:
        return table(args.profile)
    profile = Profile(args.profile[0])

    print(f"{'side':<10} {'calls':>8} {'Ir per publish':>15}")
    bridge_calls = 0
    for side, pattern in SIDES.items():
        count, cost = profile.calls_into(pattern)
        if count:
            print(f"{side:<10} {count:>8} {cost / count:>15.0f}")
        if side == "bridge":
            bridge_calls = count
    if not bridge_calls:
        return 0

    # Where a bridge publish goes. Costs per publish, by the function that the bridge calls.
    bridge = SIDES["bridge"]
    groups = collections.Counter()
    own = 0
    for function, cost in profile.self_cost.items():
        if "libzqvelmora_bridge" in (profile.object_of.get(function) or ""):
            own += cost
    for (caller, callee), cost in profile.call_cost.items():
        caller_object = profile.object_of.get(caller) or ""
        callee_object = profile.object_of.get(callee) or ""
        if "libzqvelmora_bridge" not in caller_object or "libzqvelmora_bridge" in callee_object:
            continue
        if "JavaGuard" in callee:
            groups["host guard (with GetEnv)"] += cost
        elif "dexoCreateString" in callee:
            groups["host strings (with NewString*)"] += cost
        else:
            groups["JNI and other calls of the bridge: " + callee.split("(")[0]] += cost
    print()
    print(f"bridge publish, Ir per call ({bridge_calls} calls):")
    print(f"  {'own code of the bridge':<60} {own / bridge_calls:>8.0f}")
    for name, cost in sorted(groups.items(), key=lambda item: -item[1]):
        print(f"  {name[:60]:<60} {cost / bridge_calls:>8.0f}")

    # Inside the host library: JNI calls separated from its own work.
    for label, pattern in (("guard", re.compile(r"tavi::JavaGuard::")),
                           ("strings", re.compile(r"tavi::dexoCreateString"))):
        count, cost = profile.calls_into(pattern)
        if not count:
            continue
        jni = 0
        stack = [name for name in profile.self_cost if pattern.search(name)]
        seen = set(stack)
        while stack:
            function = stack.pop()
            for (caller, callee), edge_cost in profile.call_cost.items():
                if caller != function or callee in seen:
                    continue
                if "libjvm" in (profile.object_of.get(callee) or ""):
                    jni += edge_cost
                elif "libzqtavi" in (profile.object_of.get(callee) or ""):
                    seen.add(callee)
                    stack.append(callee)
        print(f"  host {label}: {cost / bridge_calls:.0f} per publish, of which JNI "
              f"{jni / bridge_calls:.0f}, the library and libc {(cost - jni) / bridge_calls:.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
