#!/usr/bin/env bash
# Chat relays under load: Vornet's chat beside the relay on Bun's WebSocket server, the
# libwebsockets relay, the Node.js relay on `ws`, the Beast relay and the raw reference relay
# (one send() per delivered frame; "raw-batch": one send() per connection and loop turn).
# Every relay is first checked by chatprobe for the chat's message conventions; one that
# fails is not measured. Then wsload drives public fan-out with 64-byte messages at several
# numbers of users and with 1 KB messages at N=100 and N=900, private messages, and the
# memory of idle users. Every sender has at most 16 messages in flight (not yet delivered to
# all), and at N=100 and N=900 and for private messages also at most 4 (the shape most chats
# have). Each run sends for a fixed time (wsload --duration), so that fast and slow relays are
# measured over the same time; every load runs several times, the relays taking turns (each
# round starting one relay further on), and the report takes the median run. See
# bench/README.md.
#
# usage: bash bench/load/sections/chat.sh BUILD   (normally run by bench/load/run.sh)
# shellcheck source=../lib.sh
source "$(dirname "$0")/../lib.sh"

for f in wsload rawrelay chatprobe; do
    if [ ! -x "$bin/$f" ]; then
        log "missing $bin/$f: configure with -DVN_BENCH=ON and build first"
        exit 1
    fi
done

# duration: seconds each run sends (0: a fixed number of messages, the smoke run's way);
# reps: runs of each load; windows4_ns: the numbers of users also run with 4 in flight.
if [ "$smoke" = 1 ]; then
    fan_ns=(5)
    big_ns=()
    windows4_ns=()
    frames=100
    priv_msgs=5
    duration=0
    reps=1
    run_timeout=20
elif [ "$quick" = 1 ]; then
    fan_ns=(100 900)
    big_ns=(100)
    windows4_ns=(100)
    duration=0.3
    reps=1
    run_timeout=25
else
    fan_ns=(25 100 250 500 900)
    big_ns=(100 900)
    windows4_ns=(100 900)
    duration=0.6
    reps=3
    run_timeout=90
fi
# With a duration, the message count only caps a sender (it is never reached).
cap=1000000
senders=10
[ "$smoke" = 1 ] && senders=5
size=64
big=1024
priv_users=100
idle_users=800
settle=2
if [ "$smoke" = 1 ]; then
    priv_users=5
    idle_users=5
    settle=0.2
fi

chat=$build/app/chat
make_chat_root
bun=$(bun_bin)

# Starts relay $1 on a fresh port; sets srv_pid and srv_port.
start_relay() {
    case $1 in
    vornet) start_server vornet "$tmp/chatroot" env VN_CHAT_PORT=@PORT@ "$chat" ;;
    *) start_peer_relay "$1" ;;
    esac
}

candidates=()
[ -x "$chat" ] && candidates+=(vornet) || log "no chat server at $chat: the Vornet runs are skipped"
[ -n "$bun" ] && candidates+=(bun) || log "no bench/node_modules/.bin/bun: run scripts/setup.sh"
[ -x "$bin/lws_chat" ] && candidates+=(lws) || log "lws_chat not built (libwebsockets-dev missing?)"
if command -v node >/dev/null && [ -d "$top/bench/node_modules/ws" ]; then
    candidates+=(node)
else
    log "node or bench/node_modules/ws missing: run scripts/setup.sh"
fi
[ -x "$bin/beast_chat" ] && candidates+=(beast) || log "beast_chat not built (libboost-dev missing?)"
candidates+=(raw raw-batch)

# The conventions check: only relays that pass it are measured.
probe_relays "${candidates[@]}"

# The relays in the order of round $1: each round starts one relay further on, so that no
# relay always follows the same one.
rotated_relays() {
    local n=${#relays[@]} i
    for ((i = 0; i < n; i++)); do
        printf '%s\n' "${relays[$(((i + $1 - 1) % n))]}"
    done
}

# repeated SCENARIO WSLOAD-ARGS...: the load run reps times on every relay, the relays taking
# turns.
repeated() {
    local scenario=$1 rep r
    shift
    for rep in $(seq 1 "$reps"); do
        for r in $([ "${#relays[@]}" -gt 0 ] && rotated_relays "$rep"); do
            load_run "$r" "$scenario" "$@"
        done
    done
}

fan_out() { # N message-size window
    local m=$cap
    if [ "$duration" = 0 ]; then
        m=$((frames / (senders * ($1 - 1))))
        [ "$m" -lt 5 ] && m=5
    fi
    repeated public --mode public --clients "$1" --senders "$senders" --messages "$m" \
        --size "$2" --window "$3" --duration "$duration"
}

private_run() { # window
    local m=$cap
    [ "$duration" = 0 ] && m=$priv_msgs
    repeated private --mode private --clients "$priv_users" --senders "$priv_users" \
        --messages "$m" --size "$size" --window "$1" --duration "$duration"
}

in_list() { # value list...
    local v=$1 x
    shift
    for x in "$@"; do [ "$x" = "$v" ] && return 0; done
    return 1
}

start=$(date +%s)
for n in "${fan_ns[@]}"; do
    fan_out "$n" "$size" 16
    if in_list "$n" "${windows4_ns[@]+"${windows4_ns[@]}"}"; then fan_out "$n" "$size" 4; fi
done
for n in "${big_ns[@]+"${big_ns[@]}"}"; do
    fan_out "$n" "$big" 16
    if in_list "$n" "${windows4_ns[@]+"${windows4_ns[@]}"}"; then fan_out "$n" "$big" 4; fi
done
private_run 16
if [ "${#windows4_ns[@]}" -gt 0 ]; then private_run 4; fi
for r in "${relays[@]+"${relays[@]}"}"; do
    case $r in raw*) continue ;; esac
    if [ "$smoke" = 1 ] && [ "$r" != vornet ]; then
        continue # the smoke run reads only the chat server's memory
    fi
    load_run "$r" idle --mode idle --clients "$idle_users" --senders 0 --settle "$settle"
done
log "runs took $(($(date +%s) - start)) s"
