#!/usr/bin/env bash
# Smoke test of the bridge benchmark: bench/bridge/bridge.sh in its smoke mode (a second or
# two), with its lines in a scratch file. Each configuration (one server, one bridged server,
# three bridged servers through mosquitto) must deliver every frame of its tiny run, and the
# report must turn the lines into its tables. No figure is judged here; `make bench` measures.
set -euo pipefail

src=${VN_SOURCE_DIR:?VN_SOURCE_DIR is not set}
build=${VN_BUILD_DIR:?VN_BUILD_DIR is not set}
for f in app/chat bench/load/wsload; do
    if [ ! -x "$build/$f" ]; then
        echo "FAIL: no $build/$f (build every target)"
        exit 1
    fi
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

rc=0
VN_BENCH_SMOKE=1 VN_BENCH_OUT=$tmp/bridge.jsonl timeout 60 bash "$src/bench/bridge/bridge.sh" \
    "$build" >"$tmp/run.out" 2>&1 || rc=$?
cat "$tmp/run.out"
if [ "$rc" -ne 0 ]; then
    echo "FAIL: bench/bridge/bridge.sh exited with $rc"
    exit 1
fi

/usr/bin/python3 - "$tmp/bridge.jsonl" "$src/bench" <<'EOF'
import json, sys

sys.path[:0] = [sys.argv[2] + "/bridge", sys.argv[2] + "/load"]
import bridge

rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
bad = []
for label in ("one", "one-bridged", "three"):
    r = [x for x in rows if x.get("label") == label]
    if not r:
        bad.append("no run of " + label)
    elif not (r[0].get("complete") and r[0].get("delivered") == r[0].get("expected")):
        bad.append("%s: %s of %s frames, %s" % (label, r[0].get("delivered"), r[0].get("expected"),
                                                r[0].get("error")))
tables = bridge.ratio_tables(rows)
if len(tables) != 2 or len(tables[0][2]) != 3:
    bad.append("the report has not both tables: %r" % (tables,))
for b in bad:
    print("FAIL: " + b)
sys.exit(1 if bad else 0)
EOF
echo "ok - the bridge benchmark delivers every frame in each configuration"
