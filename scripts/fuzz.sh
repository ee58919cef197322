#!/usr/bin/env bash
# Runs every libFuzzer target for a bounded time on a scratch copy of its corpus.
# Fails on the first finding; the crashing input is left in fuzz/findings/.
set -euo pipefail
build=${1:-build-fuzz}
secs=${FUZZ_TIME:-60}
top=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$top/fuzz/findings"
# Every sanitizer report is a finding: undefined behaviour halts the run like a crash does.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
status=0
for bin in "$build"/fuzz/fuzz_*; do
    [ -x "$bin" ] || continue
    name=${bin##*/fuzz_}
    work=$(mktemp -d)
    mkdir -p "$top/fuzz/corpus/$name"
    cp -r "$top/fuzz/corpus/$name/." "$work/" 2>/dev/null || true
    dict=()
    [ -f "$top/fuzz/$name.dict" ] && dict=(-dict="$top/fuzz/$name.dict")
    # Extra libFuzzer flags of a target (such as a larger -max_len), one file per target.
    extra=()
    [ -f "$top/fuzz/$name.options" ] && read -r -a extra <"$top/fuzz/$name.options"
    echo "== fuzz $name for ${secs}s"
    if ! "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
        -artifact_prefix="$top/fuzz/findings/$name-" "${dict[@]}" "${extra[@]}" "$work" \
        >"$work.log" 2>&1; then
        tail -n 40 "$work.log"
        echo "fuzz $name: FINDING (see fuzz/findings/)"
        status=1
    else
        grep -E '^Done [0-9]+ runs' "$work.log" | tail -n 1 || true
    fi
    rm -rf "$work" "$work.log"
done
exit $status
