#!/usr/bin/env bash
# Runs the micro-benchmark programs of a build folder (bench/<name>_bench) and prints one
# table per program: each operation's throughput for Vornet, for its reference
# implementation, and the ratio Vornet / reference (above 1 means Vornet is faster).
#
# Benchmarks are named "<operation>/<implementation>[/<parameter>]"; the implementation
# "vornet" is paired with every other implementation of the same operation and parameter.
# Throughput is bytes_per_second (shown in MB/s, 10^6 bytes) or items_per_second (M/s).
#
# Usage: bench/micro.sh <build folder>   (VN_BENCH_QUICK=1 for a short run)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-build-bench}
if [ ! -d "$build" ] && [ -d "$root/$build" ]; then
    build=$root/$build
fi
if [ ! -d "$build/bench" ]; then
    echo "micro.sh: no bench folder in $build (configure with -DVN_BENCH=ON and build)" >&2
    exit 1
fi

if [ "${VN_BENCH_QUICK:-0}" = 1 ]; then
    args=(--benchmark_min_time=0.02)
else
    # Interleaved repetitions: a burst of load on the machine then hits both sides alike.
    args=(--benchmark_min_time=0.2 --benchmark_repetitions=5
          --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true)
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
found=0
for prog in "$build"/bench/*_bench; do
    [ -x "$prog" ] || continue
    found=1
    name=$(basename "$prog")
    if ! "$prog" "${args[@]}" --benchmark_format=json >"$tmp/$name.json" 2>"$tmp/$name.err"; then
        echo "micro.sh: $name failed:" >&2
        cat "$tmp/$name.err" >&2
        status=1
        continue
    fi
    /usr/bin/python3 - "$tmp/$name.json" "$name" <<'PY'
import json, sys

path, prog = sys.argv[1], sys.argv[2]
with open(path) as f:
    runs = json.load(f)["benchmarks"]

# One throughput per benchmark: the median aggregate when repeated, else the single run.
rate = {}
for r in runs:
    if r.get("run_type") == "aggregate" and r.get("aggregate_name") != "median":
        continue
    name = r.get("run_name", r["name"])
    if "bytes_per_second" in r:
        rate[name] = (r["bytes_per_second"] / 1e6, "MB/s")
    elif "items_per_second" in r:
        rate[name] = (r["items_per_second"] / 1e6, "M/s")

rows = []
for name, (ours, unit) in rate.items():
    parts = name.split("/")
    if len(parts) < 2 or parts[1] != "vornet":
        continue
    for other, (theirs, _) in rate.items():
        op = other.split("/")
        if len(op) == len(parts) and op[0] == parts[0] and op[2:] == parts[2:] and op[1] != "vornet":
            label = "/".join([parts[0]] + parts[2:])
            rows.append((label, op[1], ours, theirs, unit))

# Interleaved repetitions come back in random order: sort by operation, then by size.
def order(row):
    op, _, size = row[0].partition("/")
    return (op, int(size) if size.isdigit() else 0, size)
rows.sort(key=order)

print(f"== {prog}")
print(f"{'operation':<24} {'vornet':>12} {'reference':>12} {'unit':>5} {'ratio':>7}  ref")
for label, ref, ours, theirs, unit in rows:
    ratio = ours / theirs if theirs > 0 else float("nan")
    print(f"{label:<24} {ours:>12.1f} {theirs:>12.1f} {unit:>5} {ratio:>7.2f}  {ref}")
PY
done
if [ "$found" = 0 ]; then
    echo "micro.sh: no micro-benchmark programs in $build/bench" >&2
fi
exit $status
