#!/usr/bin/env bash
# WebSocket echo: the library's echo example beside an echo server on Node.js `ws`, driven by
# wsecho: one client echoing 1 MiB and 16 MiB messages one after another, two clients echoing
# 16 MiB at once, and 1,000 clients echoing 1 KB messages. The large loads show that a
# message costs time linear in its size; the small one, the cost per message. The servers
# alternate, run by run, and each row is the best of its runs. See bench/README.md.
#
# usage: bash bench/load/sections/echo.sh BUILD   (normally run by bench/load/run.sh)
# shellcheck source=../lib.sh
source "$(dirname "$0")/../lib.sh"

echo_bin=$build/examples/example_ws_echo
if [ ! -x "$bin/wsecho" ]; then
    log "missing $bin/wsecho: configure with -DVN_BENCH=ON and build first"
    exit 1
fi

mib=$((1 << 20))
# load name, clients, message size, messages per client
if [ "$smoke" = 1 ]; then
    loads=("1 MiB,1,$mib,2" "1 KB,20,1024,5")
    runs=1
    run_timeout=20
elif [ "$quick" = 1 ]; then
    loads=("1 MiB,1,$mib,8" "16 MiB,1,$((16 * mib)),2" "16 MiB x2,2,$((16 * mib)),1"
        "1 KB,1000,1024,20")
    runs=2
    run_timeout=60
else
    loads=("1 MiB,1,$mib,32" "16 MiB,1,$((16 * mib)),4" "16 MiB x2,2,$((16 * mib)),2"
        "1 KB,1000,1024,100")
    runs=3
    run_timeout=120
fi

servers=()
[ -x "$echo_bin" ] && servers+=(vornet) || log "no echo example at $echo_bin: the Vornet runs are skipped"
if command -v node >/dev/null && [ -d "$top/bench/node_modules/ws" ]; then
    servers+=(node)
else
    log "node or bench/node_modules/ws missing: run scripts/setup.sh"
fi

start_echo() {
    case $1 in
    vornet) start_server vornet "$tmp" "${srv_cpus[@]}" "$echo_bin" -p 127.0.0.1:@PORT@ ;;
    node) start_server node "$tmp" "${srv_cpus[@]}" node "$here/node/echo_peer.js" @PORT@ ;;
    esac
}

echo_run() { # server load clients size messages
    local line
    if ! start_echo "$1"; then
        emit "{\"tool\":\"wsecho\",\"label\":\"$1\",\"load\":\"$2\",\"complete\":false,\"error\":\"server did not start\"}"
        return 0
    fi
    line=$("${gen_cpus[@]}" "$bin/wsecho" --port "$srv_port" --label "$1" --clients "$3" \
        --size "$4" --messages "$5" --timeout "$run_timeout" || true)
    stop_server "$srv_pid"
    [ -n "$line" ] || line="{\"tool\":\"wsecho\",\"label\":\"$1\",\"complete\":false,\"error\":\"no output\"}"
    emit "{\"load\":\"$2\",${line#\{}"
    log "$2 $1: $(printf '%s' "$line" | sed -E 's/.*"msgs_per_s":([0-9.]+),"mib_per_s":([0-9.]+).*/\1 msgs\/s, \2 MiB\/s/')"
}

start=$(date +%s)
for l in "${loads[@]}"; do
    IFS=, read -r name clients size messages <<<"$l"
    for _ in $(seq 1 "$runs"); do
        for s in "${servers[@]+"${servers[@]}"}"; do
            echo_run "$s" "$name" "$clients" "$size" "$messages"
        done
    done
done
log "runs took $(($(date +%s) - start)) s"
