#!/usr/bin/env bash
# Requests per second of a trivial sh CGI script: Vornet's example server beside Debian's
# lighttpd with mod_cgi (started here on loopback with a configuration of its own), the same
# script and the same load from ab (a new connection per request, 4 at a time), the runs
# alternating between the two servers; each figure is the best of its runs, and the ratio
# compares figures of this run.
#
# usage: bash bench/cgi/run.sh <build folder>    (a build with the examples)
# VN_BENCH_QUICK=1 makes it a short run. It writes bench/results/cgi.jsonl and the table
# between the cgi markers of bench/README.md, and prints that table.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$top/build-bench}" && pwd)
server=$build/examples/example_http_server
results=$top/bench/results
mkdir -p "$results"
if [ "${VN_BENCH_QUICK:-0}" = 1 ]; then
    requests=500
    reps=1
else
    requests=4000
    reps=3
fi
concurrency=4

log() { printf '[cgi] %s\n' "$*" >&2; }
[ -x "$server" ] || { log "missing $server: build the examples first"; exit 1; }
for tool in lighttpd ab; do
    command -v "$tool" >/dev/null || { log "$tool is not installed"; exit 1; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vn-cgi-bench.XXXXXX")
pids=()
cleanup() {
    for p in "${pids[@]}"; do
        kill "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

chmod 755 "$tmp"
mkdir -p "$tmp/www/cgi-bin"
printf '#!%s\nprintf '"'"'Content-Type: text/plain\\r\\n\\r\\nhello\\n'"'"'\n' "$(command -v sh)" \
    >"$tmp/www/cgi-bin/t.cgi"
chmod 755 "$tmp/www" "$tmp/www/cgi-bin" "$tmp/www/cgi-bin/t.cgi"

wait_port() {
    for i in $(seq 1 50); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# Vornet's example server on a port it chooses.
"$server" -d "$tmp/www" -p 127.0.0.1:0 -l no >"$tmp/vornet.out" 2>&1 &
pids+=($!)
for i in $(seq 1 50); do
    vport=$(sed -n 's/^Serving .* on port \([0-9]*\)$/\1/p' "$tmp/vornet.out")
    [ -n "$vport" ] && break
    sleep 0.1
done
[ -n "${vport:-}" ] || { log "the example server did not start"; exit 1; }

# lighttpd on a random port, tried again when taken.
lport=
for try in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 20000))
    cat >"$tmp/lighttpd.conf" <<CONF
server.document-root = "$tmp/www"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$tmp/lighttpd.log"
server.modules = ( "mod_cgi" )
cgi.assign = ( ".cgi" => "" )
CONF
    lighttpd -D -f "$tmp/lighttpd.conf" &
    lpid=$!
    if wait_port "$port" && kill -0 "$lpid" 2>/dev/null; then
        pids+=("$lpid")
        lport=$port
        break
    fi
    kill "$lpid" 2>/dev/null || true
    wait "$lpid" 2>/dev/null || true
done
[ -n "$lport" ] || { log "lighttpd did not start"; exit 1; }
version=$(lighttpd -v 2>/dev/null | head -n1 | sed 's/ (.*//')

load=$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo unknown)
out=$results/cgi.jsonl
: >"$out"
for rep in $(seq 1 "$reps"); do
    for impl in vornet lighttpd; do
        p=$vport
        [ "$impl" = lighttpd ] && p=$lport
        res=$(timeout 300 ab -q -n "$requests" -c "$concurrency" "http://127.0.0.1:$p/cgi-bin/t.cgi")
        rps=$(sed -n 's/^Requests per second: *\([0-9.]*\).*/\1/p' <<<"$res")
        failed=$(sed -n 's/^Failed requests: *\([0-9]*\).*/\1/p' <<<"$res")
        [ -n "$rps" ] || { log "$impl: ab gave no figure"; exit 1; }
        line="{\"impl\": \"$impl\", \"requests\": $requests, \"rps\": $rps, \"failed\": ${failed:-0}}"
        log "$line"
        echo "$line" >>"$out"
    done
done

/usr/bin/python3 - "$out" "$top/bench/README.md" "$version" "$requests" "$reps" "$concurrency" \
    "$load" <<'PY'
import json, sys, datetime, os
path, readme, version, requests, reps, conc, load = sys.argv[1:]
runs = [json.loads(l) for l in open(path) if l.strip()]
best = {}
failed = {}
for r in runs:
    best[r["impl"]] = max(best.get(r["impl"], 0), r["rps"])
    failed[r["impl"]] = failed.get(r["impl"], 0) + r["failed"]
v, l = best.get("vornet", 0), best.get("lighttpd", 0)
lines = [
    "## CGI: requests per second of a trivial script",
    "",
    f"Measured {datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC on a machine with {os.cpu_count()} "
    f"processors (load average {load} at the start), {version} with mod_cgi; an sh script that prints a header and one line, "
    f"{requests} requests per run from ab, {conc} at a time, a new connection each; best of "
    f"{reps} runs per row (the runs alternate between the servers). Produced by "
    "`bench/cgi/run.sh`; every run is in `results/cgi.jsonl`.",
    "",
    "| Vornet example server | lighttpd mod_cgi | Vornet / lighttpd | failed requests (Vornet, lighttpd) |",
    "|---|---|---|---|",
    f"| {v:.0f} req/s | {l:.0f} req/s | {v / l:.2f}x | {failed.get('vornet', 0)}, {failed.get('lighttpd', 0)} |"
    if l else "| - | - | - | - |",
]
table = "\n".join(lines)
print(table)
text = open(readme).read()
begin, end = "<!-- cgi:begin (generated by bench/cgi/run.sh; do not edit by hand) -->", "<!-- cgi:end -->"
block = f"{begin}\n\n{table}\n\n{end}"
if begin in text and end in text:
    text = text[: text.index(begin)] + block + text[text.index(end) + len(end):]
else:
    text = text.rstrip("\n") + "\n\n" + block + "\n"
open(readme, "w").write(text)
PY
