#!/usr/bin/env bash
# Many users: Vornet's chat on its epoll interface beside the relays on Bun, libwebsockets and
# Node.js ws, with N = 100, 900, 5,000 and 10,000 users of whom 10 send 64-byte public
# messages (each reaches the N-1 others), and the memory of 10,000 idle users. The chat on the
# select() interface runs at N = 100 and 900 in the same run (it holds fewer than 1024 users),
# so the two interfaces are compared on the same machine at the same time. Every relay is
# first checked by chatprobe for the chat's message conventions. See bench/README.md.
#
# usage: bash bench/load/sections/many.sh BUILD   (normally run by bench/load/run.sh)
# shellcheck source=../lib.sh
source "$(dirname "$0")/../lib.sh"

for f in wsload chatprobe; do
    if [ ! -x "$bin/$f" ]; then
        log "missing $bin/$f: configure with -DVN_BENCH=ON and build first"
        exit 1
    fi
done

if [ "$smoke" = 1 ]; then
    fan_ns=(5)
    frames=100
    idle_users=5
    settle=0.2
    run_timeout=20
elif [ "$quick" = 1 ]; then
    fan_ns=(100 900 5000)
    frames=100000
    idle_users=5000
    settle=1
    run_timeout=60
else
    fan_ns=(100 900 5000 10000)
    frames=600000
    idle_users=10000
    settle=2
    run_timeout=150
fi
senders=10
[ "$smoke" = 1 ] && senders=2
window=16
size=64
select_max=900 # the largest N the select() interface can hold

chat=$build/app/chat
make_chat_root
bun=$(bun_bin)

# Starts relay $1 on a fresh port; sets srv_pid and srv_port.
start_relay() {
    case $1 in
    vornet) start_server vornet "$tmp/chatroot" env VN_CHAT_PORT=@PORT@ VN_CHAT_IFACE=epoll "$chat" ;;
    vornet-select) start_server vornet-select "$tmp/chatroot" env VN_CHAT_PORT=@PORT@ VN_CHAT_IFACE=select "$chat" ;;
    *) start_peer_relay "$1" ;;
    esac
}

candidates=()
if [ -x "$chat" ]; then
    candidates+=(vornet vornet-select)
else
    log "no chat server at $chat: the Vornet runs are skipped"
fi
if [ "$smoke" != 1 ]; then # the smoke run shows the chat's two interfaces at work only
    [ -n "$bun" ] && candidates+=(bun) || log "no bench/node_modules/.bin/bun: run scripts/setup.sh"
    [ -x "$bin/lws_chat" ] && candidates+=(lws) || log "lws_chat not built (libwebsockets-dev missing?)"
    if command -v node >/dev/null && [ -d "$top/bench/node_modules/ws" ]; then
        candidates+=(node)
    else
        log "node or bench/node_modules/ws missing: run scripts/setup.sh"
    fi
fi

probe_relays "${candidates[@]}"

start=$(date +%s)
for n in "${fan_ns[@]}"; do
    m=$((frames / (senders * (n - 1))))
    [ "$m" -lt 5 ] && m=5
    for r in "${relays[@]+"${relays[@]}"}"; do
        [ "$r" = vornet-select ] && [ "$n" -gt "$select_max" ] && continue
        load_run "$r" public --mode public --clients "$n" --senders "$senders" \
            --messages "$m" --size "$size" --window "$window"
    done
done
for r in "${relays[@]+"${relays[@]}"}"; do
    [ "$r" = vornet-select ] && [ "$idle_users" -gt "$select_max" ] && continue
    load_run "$r" idle --mode idle --clients "$idle_users" --senders 0 --settle "$settle"
done
log "runs took $(($(date +%s) - start)) s"
