#!/usr/bin/env bash
# Runs every libFuzzer target for a bounded time on a scratch copy of its corpus.
# Fails on the first finding; the crashing input is left in fuzz/findings/.
set -euo pipefail
build=${1:-build-fuzz}
secs=${FUZZ_TIME:-60}
top=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$top/fuzz/findings"
status=0
for bin in "$build"/fuzz/fuzz_*; do
    [ -x "$bin" ] || continue
    name=${bin##*/fuzz_}
    work=$(mktemp -d)
    mkdir -p "$top/fuzz/corpus/$name"
    cp -r "$top/fuzz/corpus/$name/." "$work/" 2>/dev/null || true
    dict=()
    [ -f "$top/fuzz/$name.dict" ] && dict=(-dict="$top/fuzz/$name.dict")
    echo "== fuzz $name for ${secs}s"
    if ! "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
        -artifact_prefix="$top/fuzz/findings/$name-" "${dict[@]}" "$work" >"$work.log" 2>&1; then
        tail -n 40 "$work.log"
        echo "fuzz $name: FINDING (see fuzz/findings/)"
        status=1
    else
        grep -E '^Done [0-9]+ runs' "$work.log" | tail -n 1 || true
    fi
    rm -rf "$work" "$work.log"
done
exit $status
