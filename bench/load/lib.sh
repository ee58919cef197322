# shellcheck shell=bash disable=SC2034
# Shared by the section scripts of the load benchmarks (bench/load/sections/*.sh), which
# source it: the build folder and the options of the run, a scratch folder, the servers a
# section starts (stopped on every way out of the script), fresh ports, CPU accounting and
# the JSON lines a section writes.
#
# A section is run by bench/load/run.sh as `bash sections/NAME.sh BUILD` with
#   VN_BENCH_OUT    the file its JSON lines are appended to (one object per line; `emit`
#                   adds "section":"NAME" in front of each)
#   VN_BENCH_QUICK  1 for the short runs of `make bench-quick`
#   VN_BENCH_SMOKE  1 for a run of a few seconds that only shows every program and peer at
#                   work (tests/app/bench_smoke_test.sh); its figures mean nothing
# and may be run the same way on its own.

set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$top/build-bench}" && pwd)
bin=$build/bench/load
quick=${VN_BENCH_QUICK:-0}
smoke=${VN_BENCH_SMOKE:-0}
section=$(basename "$0" .sh)
out=${VN_BENCH_OUT:-/dev/stdout}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vn-$section.XXXXXX")
pids=()
cleanup() {
    local p
    for p in "${pids[@]+"${pids[@]}"}"; do
        kill "$p" 2>/dev/null || true
    done
    for p in "${pids[@]+"${pids[@]}"}"; do
        wait "$p" 2>/dev/null || true
    done
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

log() { printf '[%s] %s\n' "$section" "$*" >&2; }

# Appends one JSON object (given as its text) to the results, marked with the section.
emit() {
    printf '{"section":"%s",%s\n' "$section" "${1#\{}" >>"$out"
}

# Ports: a random base, a fresh port for every server started; all of them below the range
# the kernel takes the local ports of outgoing connections from (32768 and up by default),
# so that no load generator's connection holds a port a later server wants.
port=$((10000 + RANDOM % 20000))
next_port() { port=$((port + 1)); }

wait_port() { # port pid: waits up to 10 s for the server to listen
    local _
    for _ in $(seq 1 500); do
        if ! kill -0 "$2" 2>/dev/null; then
            return 1
        fi
        if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then
            return 0
        fi
        sleep 0.02
    done
    return 1
}

# start_server NAME DIR CMD...: runs CMD in DIR on a fresh port ("@PORT@" in an argument is
# replaced by it) with standard error in $tmp/NAME.err; tries three ports. When the variable
# before_start names a function, it is called with the port first (to write a configuration
# file, say). Sets srv_pid and srv_port; returns 1 when the server listens on none.
before_start=""
start_server() {
    local name=$1 dir=$2 a
    shift 2
    local cmd
    for _ in 1 2 3; do
        next_port
        srv_port=$port
        [ -z "$before_start" ] || "$before_start" "$srv_port"
        cmd=()
        for a in "$@"; do
            cmd+=("${a//@PORT@/$srv_port}")
        done
        (cd "$dir" && exec "${cmd[@]}") >/dev/null 2>>"$tmp/$name.err" &
        srv_pid=$!
        pids+=("$srv_pid")
        if wait_port "$srv_port" "$srv_pid"; then
            return 0
        fi
        log "$name did not start on port $srv_port: $(tail -2 "$tmp/$name.err" 2>/dev/null)"
        stop_server "$srv_pid"
    done
    return 1
}

stop_server() { # pid
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
    local p keep=()
    for p in "${pids[@]+"${pids[@]}"}"; do
        [ "$p" = "$1" ] || keep+=("$p")
    done
    pids=("${keep[@]+"${keep[@]}"}")
}

# The Bun binary of bench/node_modules (scripts/setup.sh installs it), or nothing.
bun_bin() {
    local b=$top/bench/node_modules/.bin/bun
    if [ -x "$b" ] && "$b" --version >/dev/null 2>&1; then
        echo "$b"
    fi
}

cpu_of() { # pids... -> clock ticks of user+system time, summed
    local p t=0 v
    for p in "$@"; do
        v=$(awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$p/stat" 2>/dev/null || echo 0)
        t=$((t + v))
    done
    echo "$t"
}

children_s() { # CPU seconds of the waited-for children of this shell, user + system
    # `times` must run in this shell (not in a pipe or a substitution) to see its children.
    times >"$tmp/times"
    awk 'NR == 2 {
        n = split($0, f, " ");
        t = 0;
        for (i = 1; i <= n; i++) {
            m = f[i]; sub(/m.*/, "", m);
            s = f[i]; sub(/.*m/, "", s); sub(/s$/, "", s);
            t += m * 60 + s;
        }
        printf("%.3f", t);
    }' "$tmp/times"
}

# Servers on one processor and the load generator on others, when there are enough
# (VN_BENCH_PIN=0 turns this off): only one server is loaded at a time, and none is moved
# between processors in the middle of a run. Prefix commands with "${srv_cpus[@]}" and
# "${gen_cpus[@]}" (both empty when not pinned); a second server that the measured one
# talks to (the proxy's upstream) goes on "${aux_cpus[@]}". gen_threads is the number of
# processors the generator has: eight with 12 processors or more (four from 8), so that a
# generator with one thread per processor (wrk) outruns a single-threaded server; without
# pinning, half of the processors, at least one and at most eight.
srv_cpus=()
aux_cpus=()
gen_cpus=()
gen_threads=$(($(nproc) / 2))
[ "$gen_threads" -lt 1 ] && gen_threads=1
[ "$gen_threads" -gt 8 ] && gen_threads=8
if [ "${VN_BENCH_PIN:-1}" = 1 ] && command -v taskset >/dev/null && [ "$(nproc)" -ge 8 ]; then
    srv_cpus=(taskset -c 2)
    aux_cpus=(taskset -c 3)
    if [ "$(nproc)" -ge 12 ]; then
        gen_cpus=(taskset -c 4-11)
        gen_threads=8
    else
        gen_cpus=(taskset -c 4-7)
        gen_threads=4
    fi
fi

# A folder for the chat server to run in, with the page it serves.
make_chat_root() {
    mkdir -p "$tmp/chatroot"
    cp -r "$top/web" "$tmp/chatroot/web" 2>/dev/null || mkdir -p "$tmp/chatroot/web"
}

# start_peer_relay NAME: starts the peer chat relay NAME (bun lws node beast raw raw-batch) on
# a fresh port; sets srv_pid and srv_port. Returns 2 for a name it does not know.
start_peer_relay() {
    case $1 in
    bun) start_server bun "$tmp" "$(bun_bin)" "$here/bun/chat_peer.js" @PORT@ ;;
    lws) start_server lws "$tmp" "$bin/lws_chat" @PORT@ ;;
    node) start_server node "$tmp" node "$here/node/chat_peer.js" @PORT@ ;;
    beast) start_server beast "$tmp" "$bin/beast_chat" @PORT@ ;;
    raw) start_server raw "$tmp" "$bin/rawrelay" --port @PORT@ ;;
    raw-batch) start_server raw "$tmp" "$bin/rawrelay" --port @PORT@ --batch ;;
    *) return 2 ;;
    esac
}

# The chat relay sections (chat.sh, many.sh) define start_relay NAME, which starts relay NAME
# on a fresh port and sets srv_pid and srv_port; the two functions below drive it.

# probe_relays NAME...: the check of the chat's message conventions by chatprobe, with one
# JSON line per relay; sets relays to those that pass it (only they are measured).
probe_relays() {
    local r verdict
    relays=()
    for r in "$@"; do
        if ! start_relay "$r"; then
            emit "{\"tool\":\"chatprobe\",\"label\":\"$r\",\"complete\":false,\"error\":\"server did not start\"}"
            continue
        fi
        if verdict=$("$bin/chatprobe" --port "$srv_port" 2>&1); then
            relays+=("$r")
            emit "{\"tool\":\"chatprobe\",\"label\":\"$r\",\"complete\":true}"
        else
            log "$r breaks the chat's message conventions, not measured: $verdict"
            emit "{\"tool\":\"chatprobe\",\"label\":\"$r\",\"complete\":false,\"error\":\"$(printf '%s' "$verdict" | head -1 | tr -d '"\\')\"}"
        fi
        stop_server "$srv_pid"
    done
}

# One wsload run against a fresh relay, bounded by run_timeout; appends its JSON line with the
# scenario's name.
load_run() { # relay scenario wsload-args...
    local relay=$1 scenario=$2
    shift 2
    if ! start_relay "$relay"; then
        emit "{\"tool\":\"wsload\",\"label\":\"$relay\",\"scenario\":\"$scenario\",\"complete\":false,\"error\":\"server did not start\"}"
        return 0
    fi
    local line
    line=$("$bin/wsload" --port "$srv_port" --server-pid "$srv_pid" --label "$relay" \
        --timeout "$run_timeout" "$@" || true)
    stop_server "$srv_pid"
    if [ -z "$line" ]; then
        line="{\"tool\":\"wsload\",\"label\":\"$relay\",\"complete\":false,\"error\":\"no output\"}"
    fi
    emit "{\"scenario\":\"$scenario\",${line#\{}"
    log "$scenario $relay $*: $(printf '%s' "$line" | sed -E 's/.*"msgs_per_s":([0-9.]+).*"p99_us":([0-9.-]+).*"server_cpu_share":([0-9.-]+).*/\1 msgs\/s, p99 \2 us, server cpu \3/')"
}
