#!/usr/bin/env bash
# Load benchmarks, each beside its peers, one section per script in bench/load/sections/:
#
#   chat     Vornet's chat beside the relays on Bun, libwebsockets, Node.js ws and Beast and
#            the raw reference relay, driven by wsload (public fan-out, private messages,
#            idle users).
#   static   Vornet's example_http_server beside nginx, h2o and Bun.serve, driven by wrk.
#   echo     Vornet's example_ws_echo beside an echo server on Node.js ws, driven by wsecho
#            (1 MiB and 16 MiB messages, 1,000 clients with 1 KB messages).
#   hostile  Vornet's chat beside the relays on Node.js ws and Bun under users who never read
#            and users who hold unfinished frames, driven by wsattack (peak memory, drops, and
#            what the users who keep up received).
#   proxy    Vornet's reverse proxy (example_http_server -R) beside nginx's proxy_pass in
#            front of the same nginx upstream, driven by wrk (1 KB and 100 KB answers).
#
# usage: bash bench/load/run.sh <build folder>     (the folder of a -DVN_BENCH=ON build)
# VN_BENCH_QUICK=1 makes the whole run take about two minutes. VN_BENCH_ONLY=chat (a comma
# list of section names) runs those sections only and keeps the other sections' lines of
# the previous results/load.jsonl (every ratio compares figures of one section, so of one
# run). VN_BENCH_PIN=0 leaves the servers and their load generators unpinned. VN_BENCH_SMOKE=1
# runs every program and peer for a few seconds only (the smoke test does; see lib.sh), and
# VN_BENCH_RESULTS and VN_BENCH_README put the results and the tables somewhere else than
# bench/results and bench/README.md.
#
# Each section appends its JSON lines to one file (see lib.sh); afterwards this script
# writes bench/results/load.jsonl, lets bench/load/report.py write the tables of bench/README.md
# (one report module per section, sections/NAME.py) and the plots, and prints the ratios.
# A section that fails does not stop the others; the exit status is that of the first one.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$top/build-bench}" && pwd) || exit 1
quick=${VN_BENCH_QUICK:-0}
only=${VN_BENCH_ONLY:-}
smoke=${VN_BENCH_SMOKE:-0}
results=${VN_BENCH_RESULTS:-$top/bench/results}
readme=${VN_BENCH_README:-$top/bench/README.md}
kind=full
[ "$quick" = 1 ] && kind=quick
[ "$smoke" = 1 ] && kind=smoke
mkdir -p "$results"

run_out=$(mktemp "${TMPDIR:-/tmp}/vn-load.XXXXXX")
trap 'rm -f "$run_out" "$run_out.kept"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
start=$(date +%s)
status=0
ran=()
for script in "$here"/sections/*.sh; do
    name=$(basename "$script" .sh)
    if [ -n "$only" ] && [[ ",$only," != *",$name,"* ]]; then
        continue
    fi
    ran+=("$name")
    VN_BENCH_OUT=$run_out VN_BENCH_QUICK=$quick VN_BENCH_SMOKE=$smoke bash "$script" "$build"
    rc=$?
    if [ "$rc" -ne 0 ]; then
        echo "[load] section $name failed (exit $rc)" >&2
        [ "$status" -eq 0 ] && status=$rc
    fi
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
echo "[load] sections ${ran[*]-} took $(($(date +%s) - start)) s" >&2

# The lines of the sections not run this time stay as they were.
if [ -n "$only" ] && [ -f "$results/load.jsonl" ]; then
    python3 - "$results/load.jsonl" "${ran[@]-}" >"$run_out.kept" <<'EOF'
import json, sys
ran = set(sys.argv[2:])
for line in open(sys.argv[1]):
    try:
        if json.loads(line).get("section") not in ran:
            sys.stdout.write(line)
    except ValueError:
        pass
EOF
    cat "$run_out.kept" >>"$run_out"
fi
cp "$run_out" "$results/load.jsonl"
python3 "$here/report.py" --results "$results" --readme "$readme" \
    --kind "$kind" --nproc "$(nproc)" --date "$(date -u '+%Y-%m-%d %H:%M UTC')" \
    --cpu "$(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)" \
    --kernel "$(uname -r)" --load "$load_before" --load-after "$load_after" || status=1
for gp in "$results"/*.gp; do
    [ -f "$gp" ] || continue
    if ! command -v gnuplot >/dev/null; then
        echo "[load] gnuplot missing: no plots" >&2
        break
    fi
    if (cd "$results" && gnuplot "$(basename "$gp")"); then
        echo "[load] plot from $(basename "$gp")" >&2
    else
        echo "[load] gnuplot failed on $(basename "$gp"): no new plot" >&2
    fi
done
exit "$status"
