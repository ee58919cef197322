#!/usr/bin/env bash
# Hostile users: Vornet's chat (on epoll, its default, with its default bounds) beside the
# relays on Node.js ws and Bun, each facing wsattack with a watch on its memory:
#   - 5,000 users who never read beside one sender of 1 MB/s of public messages (16 KiB each)
#     and 100 readers;
#   - 2,000 users who each send 1 MiB of a frame but its last bytes, then one byte every 10 s,
#     beside 100 readers and a sender of 10 KB/s;
#   - the same with 10,000 such users, as many as the chat holds.
# Each run reports the relay's peak resident memory, how many hostile users it dropped (and
# with which close codes), and whether every reader received every message in order. A relay
# whose memory passes 3 GiB is stopped there by the watch of wsattack, so that no relay takes
# the machine. See bench/README.md.
#
# usage: bash bench/load/sections/hostile.sh BUILD   (normally run by bench/load/run.sh)
# shellcheck source=../lib.sh
source "$(dirname "$0")/../lib.sh"

for f in wsattack chatprobe; do
    if [ ! -x "$bin/$f" ]; then
        log "missing $bin/$f: configure with -DVN_BENCH=ON and build first"
        exit 1
    fi
done

# attack name, mode, hostile users, readers, sender bytes/s, message size, seconds
if [ "$smoke" = 1 ]; then
    attacks=("nonreaders-20,nonreaders,20,3,262144,16384,2" "drippers-20,drippers,20,3,10240,1024,3")
    drip_every=1
    drip_bytes=65536
    run_timeout=30
elif [ "$quick" = 1 ]; then
    attacks=("nonreaders-1000,nonreaders,1000,50,1048576,16384,10"
        "drippers-500,drippers,500,50,10240,1024,25")
    drip_every=10
    drip_bytes=1048576
    run_timeout=120
else
    attacks=("nonreaders-5000,nonreaders,5000,100,1048576,16384,30"
        "drippers-2000,drippers,2000,100,10240,1024,40"
        "drippers-10000,drippers,10000,100,10240,1024,40")
    drip_every=10
    drip_bytes=1048576
    run_timeout=240
fi
rss_cap=3072 # MiB

chat=$build/app/chat
make_chat_root
bun=$(bun_bin)

# Starts relay $1 on a fresh port; sets srv_pid and srv_port.
start_relay() {
    case $1 in
    vornet) start_server vornet "$tmp/chatroot" "${srv_cpus[@]}" env VN_CHAT_PORT=@PORT@ "$chat" ;;
    *) start_peer_relay "$1" ;;
    esac
}

candidates=()
[ -x "$chat" ] && candidates+=(vornet) || log "no chat server at $chat: the Vornet runs are skipped"
if [ "$smoke" != 1 ]; then # the smoke run shows the chat and the attack at work only
    if command -v node >/dev/null && [ -d "$top/bench/node_modules/ws" ]; then
        candidates+=(node)
    else
        log "node or bench/node_modules/ws missing: run scripts/setup.sh"
    fi
    [ -n "$bun" ] && candidates+=(bun) || log "no bench/node_modules/.bin/bun: run scripts/setup.sh"
fi

probe_relays "${candidates[@]}"

start=$(date +%s)
for a in "${attacks[@]}"; do
    IFS=, read -r name mode hostile readers rate size secs <<<"$a"
    for r in "${relays[@]+"${relays[@]}"}"; do
        if ! start_relay "$r"; then
            emit "{\"tool\":\"wsattack\",\"label\":\"$r\",\"attack\":\"$name\",\"complete\":false,\"error\":\"server did not start\"}"
            continue
        fi
        line=$(timeout "$run_timeout" "${gen_cpus[@]}" "$bin/wsattack" --port "$srv_port" \
            --server-pid "$srv_pid" --label "$r" --mode "$mode" --hostile "$hostile" \
            --readers "$readers" --rate "$rate" --size "$size" --duration "$secs" \
            --drip-every "$drip_every" --drip-bytes "$drip_bytes" --rss-cap "$rss_cap" || true)
        stop_server "$srv_pid"
        [ -n "$line" ] || line="{\"tool\":\"wsattack\",\"label\":\"$r\",\"complete\":false,\"error\":\"no output\"}"
        emit "{\"attack\":\"$name\",${line#\{}"
        log "$name $r: $(printf '%s' "$line" | sed -E 's/.*"readers_complete":([0-9]+).*"dropped":([0-9]+).*"peak_rss_kib":([0-9]+).*"cap_hit":([a-z]+).*/\1 readers complete, \2 dropped, peak \3 KiB, cap hit \4/')"
    done
done
log "runs took $(($(date +%s) - start)) s"
