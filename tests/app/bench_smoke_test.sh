#!/usr/bin/env bash
# Smoke test of the load benchmarks: bench/load/run.sh in its smoke mode (a few seconds),
# with its results and tables in a scratch folder. Every relay must pass the conventions
# probe and deliver every frame of a tiny run, the readers beside the hostile users of a tiny
# attack must get every message, every static file server must answer both files byte for
# byte, and the example server must answer a one-second wrk run with nothing but 200s. No
# figure is judged here; `make bench` measures.
#
# The load programs and peers are targets of this build (bench/load/CMakeLists.txt, built
# without sanitizers); the servers under test (the chat server, the example file server)
# are used as built, sanitizers and all. Peers whose toolchain is missing (Boost headers,
# libwebsockets, node with bench/node_modules/ws, Bun, nginx, h2o, wrk) are reported by the
# benchmark scripts and skipped.
set -euo pipefail

src=${VN_SOURCE_DIR:?VN_SOURCE_DIR is not set}
build=${VN_BUILD_DIR:?VN_BUILD_DIR is not set}
for f in app/chat bench/load/wsload bench/load/wsattack bench/load/chatprobe bench/load/rawrelay; do
    if [ ! -x "$build/$f" ]; then
        echo "FAIL: no $build/$f (build every target; VN_LOAD_PROGRAMS=OFF leaves the load programs out)"
        exit 1
    fi
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

rc=0
VN_BENCH_SMOKE=1 VN_BENCH_RESULTS=$tmp VN_BENCH_README=$tmp/README.md \
    timeout 120 bash "$src/bench/load/run.sh" "$build" >"$tmp/run.out" 2>&1 || rc=$?
cat "$tmp/run.out"
if [ "$rc" -ne 0 ]; then
    echo "FAIL: bench/load/run.sh exited with $rc"
    exit 1
fi

/usr/bin/python3 - "$tmp/load.jsonl" "$tmp/README.md" <<'EOF'
import json, sys

rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
bad = []
def need(cond, what):
    if not cond:
        bad.append(what)

for r in rows:
    name = "%s %s %s" % (r.get("tool"), r.get("label"), r.get("scenario") or r.get("file") or "")
    if r.get("tool") in ("chatprobe", "probe"):
        need(r.get("complete"), name + ": " + r.get("error", ""))
    elif r.get("tool") == "wsload":
        need(r.get("complete") and r.get("delivered") == r.get("expected"),
             "%s: %s of %s frames, %s" % (name, r.get("delivered"), r.get("expected"), r.get("error")))
    elif r.get("tool") == "wsecho":
        need(r.get("complete") and r.get("echoed") == r.get("messages"),
             "%s %s: %s of %s echoes, %s" % (name, r.get("load"), r.get("echoed"), r.get("messages"),
                                             r.get("error")))
    elif r.get("tool") == "wsattack":
        need(r.get("complete") and r.get("readers_complete") == r.get("readers") and r.get("sent", 0) > 0
             and not r.get("cap_hit"),
             "%s %s: %s of %s readers got all %s messages, %s" % (name, r.get("attack"), r.get("readers_complete"),
                                                                  r.get("readers"), r.get("sent"), r.get("error")))
    elif r.get("tool") == "wrk":
        need(r.get("req_per_s", 0) > 0 and r.get("non_2xx") == 0 and not r.get("socket_errors"),
             "%s: %s req/s, %s non-2xx, socket errors %r" % (name, r.get("req_per_s"), r.get("non_2xx"),
                                                              r.get("socket_errors")))
for relay in ("vornet", "raw", "raw-batch"):
    for scenario in ("public", "private"):
        need(any(r.get("label") == relay and r.get("scenario") == scenario for r in rows),
             "no %s run of %s" % (scenario, relay))
need(any(r.get("label") == "vornet" and r.get("scenario") == "idle" for r in rows), "no idle run of vornet")
need(any(r.get("tool") == "wsecho" and r.get("label") == "vornet" for r in rows), "no echo run of vornet")
for attack in ("nonreaders-20", "drippers-20"):
    need(any(r.get("tool") == "wsattack" and r.get("label") == "vornet" and r.get("attack") == attack
             for r in rows), "no %s attack on vornet" % attack)
readme = open(sys.argv[2]).read()
need("<!-- load:begin" in readme and "### Chat relays" in readme, "no tables written")
for b in bad:
    print("FAIL: " + b)
sys.exit(1 if bad else 0)
EOF
echo "1 passed, 0 failed"
