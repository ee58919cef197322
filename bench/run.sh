#!/usr/bin/env bash
# Runs the benchmarks of a build folder: the micro-benchmarks first, then, where present,
# the load benchmarks (bench/load/run.sh). VN_BENCH_QUICK=1 shortens every run.
set -euo pipefail
build=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$here/micro.sh" ] && bash "$here/micro.sh" "$build"
[ -f "$here/load/run.sh" ] && bash "$here/load/run.sh" "$build"
exit 0
