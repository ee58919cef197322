#!/usr/bin/env bash
# Publish-to-delivery throughput through Debian's mosquitto (started here on loopback with a
# configuration of its own): Vornet's client (mqtt_throughput) beside npm `mqtt`
# (mqtt_throughput.js), QoS 0 and QoS 1, 64-byte messages, the runs alternating between the
# two clients; each figure is the best of its runs, and the ratio compares figures of this run.
#
# usage: bash bench/mqtt/run.sh <build folder>    (the folder of a -DVN_BENCH=ON build)
# VN_BENCH_QUICK=1 makes it a short run. It writes bench/results/mqtt.jsonl and the table
# between the mqtt markers of bench/README.md, and prints that table.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$top/build-bench}" && pwd)
prog=$build/bench/mqtt/mqtt_throughput
results=$top/bench/results
mkdir -p "$results"
if [ "${VN_BENCH_QUICK:-0}" = 1 ]; then
    messages=20000
    reps=1
else
    messages=200000
    reps=3
fi
size=64
window=100

log() { printf '[mqtt] %s\n' "$*" >&2; }
for need in "$prog" "$top/bench/node_modules/mqtt"; do
    if [ ! -e "$need" ]; then
        log "missing $need: build with -DVN_BENCH=ON and run scripts/setup.sh first"
        exit 1
    fi
done
command -v mosquitto >/dev/null || { log "mosquitto is not installed"; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vn-mqtt-bench.XXXXXX")
broker=
cleanup() {
    if [ -n "$broker" ]; then
        kill "$broker" 2>/dev/null || true
        wait "$broker" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# The broker: a random port, tried again when taken.
for try in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 20000))
    {
        echo "listener $port 127.0.0.1"
        echo "allow_anonymous true"
        echo "persistence false"
        echo "log_dest none"
        # Without it the broker's small writes wait for delayed acknowledgements, which at
        # QoS 0 (nothing flows back from the subscriber) caps both clients at a few per turn.
        echo "set_tcp_nodelay true"
        [ "$(id -u)" = 0 ] && echo "user root"
    } >"$tmp/mosquitto.conf"
    mosquitto -c "$tmp/mosquitto.conf" 2>"$tmp/mosquitto.log" &
    broker=$!
    for i in $(seq 1 50); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
        sleep 0.1
    done
    if kill -0 "$broker" 2>/dev/null && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        break
    fi
    kill "$broker" 2>/dev/null || true
    wait "$broker" 2>/dev/null || true
    broker=
done
[ -n "$broker" ] || { log "mosquitto did not start"; exit 1; }
version=$( (mosquitto -h 2>/dev/null || true) | head -n1 | sed "s/^mosquitto version //")

out=$results/mqtt.jsonl
: >"$out"
args=(--port "$port" --messages "$messages" --size "$size" --window "$window" --timeout 120)
hz=$(getconf CLK_TCK)
broker_ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$broker/stat"; }
for qos in 0 1; do
    for rep in $(seq 1 "$reps"); do
        for impl in vornet npm; do
            b0=$(broker_ticks)
            if [ "$impl" = vornet ]; then
                line=$("$prog" "${args[@]}" --qos "$qos") || { log "vornet QoS $qos failed: $line"; exit 1; }
            else
                line=$(node "$here/mqtt_throughput.js" "${args[@]}" --qos "$qos") ||
                    { log "npm mqtt QoS $qos failed: $line"; exit 1; }
            fi
            # The broker's CPU over the client's run (its connects included), as a share of the
            # time the client measured: near 100%, the single-threaded broker sets the figure.
            b1=$(broker_ticks)
            line="${line%\}},\"broker_cpu_s\":$(awk -v t=$((b1 - b0)) -v hz="$hz" 'BEGIN { printf("%.2f", t / hz) }')}"
            log "$line"
            echo "$line" >>"$out"
        done
    done
done

/usr/bin/python3 - "$out" "$top/bench/README.md" "$version" "$messages" "$reps" <<'PY'
import json, sys, datetime, os, platform
path, readme, version, messages, reps = sys.argv[1:]
runs = [json.loads(l) for l in open(path) if l.strip()]
best, best_run = {}, {}
for r in runs:
    key = (r["impl"], r["qos"])
    if r["msgs_per_s"] > best.get(key, 0):
        best[key], best_run[key] = r["msgs_per_s"], r

def fmt(v):
    return f"{v / 1e6:.2f} M" if v >= 1e6 else f"{v / 1e3:.1f} k" if v >= 1e3 else f"{v:.0f}"

lines = [
    "## MQTT: publish-to-delivery throughput through mosquitto",
    "",
    f"Measured {datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC on a machine with {os.cpu_count()} "
    f"processors, mosquitto {version}; {messages} messages of 64 bytes per run, at most 100 on "
    f"their way, best of {reps} runs per row (the runs alternate between the clients). One "
    "process publishes on one connection and receives on another; msgs/s = messages delivered "
    "over the time from the first publish to the last delivery. Every socket has TCP_NODELAY: the "
    "Vornet client's and the broker's (`set_tcp_nodelay true`) by their own settings, npm mqtt's "
    "by `setNoDelay(true)` on its socket (mqtt.js does not set it), so that no small publish "
    "waits on Nagle's algorithm. Produced by `bench/mqtt/run.sh`; every run is in "
    "`results/mqtt.jsonl`. The broker's CPU is its time over the client's run as a share of the "
    "run's measured time: near 100%, the single-threaded broker, not the client, sets the figure.",
    "",
    "| QoS | Vornet client | npm mqtt | Vornet / npm mqtt | target | met | broker CPU (Vornet, npm mqtt runs) |",
    "|---|---|---|---|---|---|---|",
]

def broker_share(key):
    r = best_run.get(key)
    if not r or "broker_cpu_s" not in r or not r.get("seconds"):
        return "-"
    return "%.0f%%" % (100 * r["broker_cpu_s"] / r["seconds"])

TARGET = 1.2
for qos in (0, 1):
    v, n = best.get(("vornet", qos), 0), best.get(("npm mqtt", qos), 0)
    ratio = f"{v / n:.2f}x" if n else "-"
    met = ("yes" if v / n >= TARGET else "NO") if n else "not measured"
    lines.append(f"| {qos} | {fmt(v)} msgs/s | {fmt(n)} msgs/s | {ratio} | >= {TARGET}x | {met} | "
                 f"{broker_share(('vornet', qos))}, {broker_share(('npm mqtt', qos))} |")
table = "\n".join(lines)
print(table)
text = open(readme).read()
begin, end = "<!-- mqtt:begin (generated by bench/mqtt/run.sh; do not edit by hand) -->", "<!-- mqtt:end -->"
block = f"{begin}\n\n{table}\n\n{end}"
if begin in text and end in text:
    text = text[: text.index(begin)] + block + text[text.index(end) + len(end):]
else:
    text = text.rstrip("\n") + "\n\n" + block + "\n"
open(readme, "w").write(text)
PY
