#!/usr/bin/env bash
# Runs the benchmarks of a build folder: the micro-benchmarks first (bench/micro.sh), then
# the load benchmarks (bench/load/run.sh, one section per script in bench/load/sections/),
# the resolver benchmark (bench/dns/run.sh), the MQTT client's (bench/mqtt/run.sh), the chat
# across bridged servers (bench/bridge/run.sh) and CGI (bench/cgi/run.sh).
# VN_BENCH_QUICK=1 shortens every run. A part that fails does not stop the others; the exit
# status is that of the first failing part.
set -uo pipefail
build=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
status=0
for part in micro.sh load/run.sh dns/run.sh mqtt/run.sh bridge/run.sh cgi/run.sh; do
    if [ -f "$here/$part" ]; then
        bash "$here/$part" "$build"
        rc=$?
        if [ "$rc" -ne 0 ]; then
            echo "bench: $part failed (exit $rc)" >&2
            [ "$status" -eq 0 ] && status=$rc
        fi
    fi
done
exit "$status"
