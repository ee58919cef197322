#!/usr/bin/env bash
# Smoke test of the load benchmark programs: each one builds, and a tiny run of each
# completes with every frame delivered. No figure is judged here; bench/load/run.sh measures.
#
# The generator and the peers are built here with plain g++ (optimised, no sanitizers), so
# that the test behaves the same in the normal and in the sanitizer build; the servers of
# this build (the chat server, the static file server) are used as built, sanitizers and all.
# Peers whose toolchain is missing (Boost headers, node with bench/node_modules/ws, wrk) are
# reported and skipped.
set -euo pipefail

src=${VN_SOURCE_DIR:?VN_SOURCE_DIR is not set}
build=${VN_BUILD_DIR:?VN_BUILD_DIR is not set}
chat=$build/app/chat
if [ ! -x "$chat" ]; then
    echo "FAIL: no chat server at $chat (build the target chat first)"
    exit 1
fi

tmp=$(mktemp -d)
pids=()
cleanup() {
    local p
    for p in "${pids[@]+"${pids[@]}"}"; do
        kill "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    exit 1
}

# Builds run side by side; the Beast peer is the slow one (header-only Boost).
cxx=(g++ -std=c++20 -Wall -Wextra -Werror -Wshadow -Wmissing-declarations -Wformat=2 -pthread)
build_pids=()
for prog in wsload rawrelay; do
    "${cxx[@]}" -O2 -o "$tmp/$prog" "$src/bench/load/$prog.cpp" >"$tmp/$prog.log" 2>&1 &
    build_pids+=("$!:$prog")
done
have_beast=0
if [ -f /usr/include/boost/beast.hpp ]; then
    have_beast=1
    "${cxx[@]}" -O0 -DBOOST_ASIO_NO_DEPRECATED -o "$tmp/beast_chat" "$src/bench/load/beast_chat.cpp" \
        >"$tmp/beast_chat.log" 2>&1 &
    build_pids+=("$!:beast_chat")
else
    echo "skip: no Boost headers, the Beast peer is not built"
fi
for bp in "${build_pids[@]}"; do
    if ! wait "${bp%%:*}"; then
        cat "$tmp/${bp#*:}.log"
        fail "bench/load/${bp#*:}.cpp does not build"
    fi
done

have_node=0
if command -v node >/dev/null && [ -d "$src/bench/node_modules/ws" ]; then
    have_node=1
else
    echo "skip: node or bench/node_modules/ws missing, the Node peer is not run"
fi

wait_port() { # port pid
    local i
    for i in $(seq 1 100); do
        kill -0 "$2" 2>/dev/null || return 1
        if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# start NAME CMD...: runs CMD in the chat root with the port in $port ("PORT" in CMD is
# replaced by it, VN_CHAT_PORT is set to it); retries on a taken port. Sets $pid.
start() {
    local name=$1 try a cmd
    shift
    for try in 1 2 3 4 5; do
        port=$((30000 + RANDOM % 30000))
        cmd=()
        for a in "$@"; do
            cmd+=("${a//PORT/$port}")
        done
        (cd "$tmp/root" && VN_CHAT_PORT=$port exec "${cmd[@]}") >"$tmp/server.out" 2>&1 &
        pid=$!
        pids+=("$pid")
        if wait_port "$port" "$pid"; then
            return 0
        fi
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    cat "$tmp/server.out"
    fail "$name did not start listening"
}

stop() {
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# check_run LABEL EXPECTED wsload-args...: 5 clients, all sending 5 messages each.
check_run() {
    local label=$1 expected=$2 line rc=0
    shift 2
    line=$(timeout 60 "$tmp/wsload" --port "$port" --server-pid "$pid" --timeout 20 \
        --clients 5 --senders 5 --messages 5 --threads 2 "$@") || rc=$?
    echo "$label: $line"
    [ "$rc" -eq 0 ] && [[ $line == *'"complete":true'* ]] || fail "$label did not complete (exit $rc)"
    [[ $line == *"\"expected\":$expected,\"delivered\":$expected,"* ]] ||
        fail "$label should deliver $expected frames"
}

# 5 senders x 5 messages reach the 4 others (public) or one user each (private).
relay_runs() { # name
    check_run "$1 public" 100 --mode public
    check_run "$1 private" 25 --mode private
    check_run "$1 idle" 0 --mode idle --settle 0.2
}

mkdir -p "$tmp/root/web"
cp -r "$src/web/." "$tmp/root/web/" 2>/dev/null || true

start chat "$chat"
relay_runs chat
stop

start rawrelay "$tmp/rawrelay" --port PORT
relay_runs raw
stop
start rawrelay-batch "$tmp/rawrelay" --port PORT --batch
check_run "raw per turn public" 100 --mode public
stop

if [ "$have_beast" = 1 ]; then
    start beast_chat "$tmp/beast_chat" PORT
    relay_runs beast
    stop
fi
if [ "$have_node" = 1 ]; then
    start chat_peer.js node "$src/bench/load/node/chat_peer.js" PORT
    relay_runs node
    stop
fi

# Static files: a one-second wrk run against the example server of this build, with and
# without keep-alive, must get answers and nothing but 200s.
hs=$build/examples/example_http_server
if [ -x "$hs" ] && command -v wrk >/dev/null; then
    mkdir -p "$tmp/docs"
    head -c 1024 /dev/urandom >"$tmp/docs/1k.bin"
    start example_http_server "$hs" -d "$tmp/docs" -p 127.0.0.1:PORT -l no
    for hdr in "Connection: keep-alive" "Connection: close"; do
        out=$(timeout 30 wrk -t1 -c2 -d1s -H "$hdr" "http://127.0.0.1:$port/1k.bin" 2>&1) ||
            fail "wrk against example_http_server ($hdr): $out"
        echo "static ($hdr): $(printf '%s\n' "$out" | grep 'Requests/sec')"
        [[ $out != *"Non-2xx"* && $out != *"Socket errors"* ]] ||
            fail "example_http_server ($hdr) answered with errors: $out"
        [[ $out =~ ([0-9]+)\ requests\ in && ${BASH_REMATCH[1]} -gt 0 ]] ||
            fail "example_http_server ($hdr) answered no request: $out"
    done
    stop
else
    echo "skip: no example_http_server in this build or no wrk, the static run is skipped"
fi

echo "1 passed, 0 failed"
