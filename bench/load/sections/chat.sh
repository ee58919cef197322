#!/usr/bin/env bash
# Chat relays under load: Vornet's chat beside the relay on Bun's WebSocket server, the
# libwebsockets relay, the Node.js relay on `ws`, the Beast relay and the raw reference relay
# (one send() per delivered frame; "raw-batch": one send() per connection and loop turn).
# Every relay is first checked by chatprobe for the chat's message conventions; one that
# fails is not measured. Then wsload drives public fan-out with 64-byte messages at several
# numbers of users and with 1 KB messages at N=100 and N=900, private messages, and the
# memory of idle users. See bench/README.md.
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

if [ "$smoke" = 1 ]; then
    fan_ns=(5)
    big_ns=()
    frames=100
    priv_msgs=5
    run_timeout=20
elif [ "$quick" = 1 ]; then
    fan_ns=(100 900)
    big_ns=(100)
    frames=60000   # delivered frames per fan-out run
    priv_msgs=100  # per sender, every user sends
    run_timeout=25
else
    fan_ns=(25 100 250 500 900)
    big_ns=(100 900)
    frames=600000
    priv_msgs=500
    run_timeout=90
fi
senders=10
[ "$smoke" = 1 ] && senders=5
window=16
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

fan_out() { # N message-size
    local m=$((frames / (senders * ($1 - 1)))) r
    [ "$m" -lt 5 ] && m=5
    for r in "${relays[@]+"${relays[@]}"}"; do
        load_run "$r" public --mode public --clients "$1" --senders "$senders" \
            --messages "$m" --size "$2" --window "$window"
    done
}

start=$(date +%s)
for n in "${fan_ns[@]}"; do
    fan_out "$n" "$size"
done
for n in "${big_ns[@]+"${big_ns[@]}"}"; do
    fan_out "$n" "$big"
done
for r in "${relays[@]+"${relays[@]}"}"; do
    load_run "$r" private --mode private --clients "$priv_users" --senders "$priv_users" \
        --messages "$priv_msgs" --size "$size" --window "$window"
done
for r in "${relays[@]+"${relays[@]}"}"; do
    case $r in raw*) continue ;; esac
    if [ "$smoke" = 1 ] && [ "$r" != vornet ]; then
        continue # the smoke run reads only the chat server's memory
    fi
    load_run "$r" idle --mode idle --clients "$idle_users" --senders 0 --settle "$settle"
done
log "runs took $(($(date +%s) - start)) s"
