#!/usr/bin/env bash
# Chat servers bridged through an MQTT broker (VN_CHAT_BRIDGE) against one server: wsload's
# public fan-out with 500 users on one chat server without the bridge, the same on one
# bridged server, and 1,500 users spread over three bridged servers (more than one select()
# process can hold), all through one Debian mosquitto on 127.0.0.1 with its own
# configuration. The chat servers' and the broker's CPU time over each run give what the
# bridge costs per message. The configurations alternate, run by run. See bench/README.md.
#
# usage: bash bench/bridge/bridge.sh BUILD   (normally run by bench/bridge/run.sh)
# shellcheck source=../load/lib.sh
source "$(dirname "$0")/../load/lib.sh"

chat=$build/app/chat
for need in "$bin/wsload" "$chat"; do
    if [ ! -x "$need" ]; then
        log "missing $need: configure with -DVN_BENCH=ON and build first"
        exit 1
    fi
done
if ! command -v mosquitto >/dev/null; then
    log "mosquitto is not installed (scripts/setup.sh installs it): the section is skipped"
    exit 0
fi

if [ "$smoke" = 1 ]; then
    users_one=30 users_three=90 senders=3 messages=5 runs=1 run_timeout=20
elif [ "$quick" = 1 ]; then
    users_one=500 users_three=1500 senders=10 messages=100 runs=1 run_timeout=60
else
    users_one=500 users_three=1500 senders=10 messages=500 runs=3 run_timeout=120
fi
size=64

# Each chat server on a processor of its own and the broker on another, when the machine
# has enough (the generator keeps its four, as in the other sections).
pin() { # index (0: the broker, 1-3: the chat servers)
    if [ ${#srv_cpus[@]} -gt 0 ]; then
        echo "taskset -c $1"
    fi
}

write_mosquitto_conf() {
    printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest none\nset_tcp_nodelay true\nmax_inflight_messages 1000\n' \
        "$1" >"$tmp/mosquitto.conf"
}

broker_pid="" broker_port=""
start_broker() {
    before_start=write_mosquitto_conf
    # shellcheck disable=SC2046
    start_server mosquitto "$tmp" $(pin 0) mosquitto -c "$tmp/mosquitto.conf" || return 1
    before_start=""
    broker_pid=$srv_pid broker_port=$srv_port
}

chat_pids=() chat_ports=()
start_chats() { # count bridged(0/1) run
    local i name
    chat_pids=() chat_ports=()
    for i in $(seq 1 "$1"); do
        name=chat-$3-$1-$2-$i
        local bridge=()
        [ "$2" = 1 ] && bridge=("VN_CHAT_BRIDGE=mqtt://127.0.0.1:$broker_port" "VN_CHAT_BRIDGE_ID=s$i")
        # shellcheck disable=SC2046
        start_server "$name" "$tmp" $(pin "$i") env "VN_CHAT_PORT=127.0.0.1:@PORT@" \
            "${bridge[@]+"${bridge[@]}"}" "$chat" || return 1
        chat_pids+=("$srv_pid")
        chat_ports+=("$srv_port")
        if [ "$2" = 1 ]; then
            # Messages sent before the bridge has subscribed would not reach the others.
            local _
            for _ in $(seq 1 250); do
                grep -q "^Chat bridge: connected" "$tmp/$name.err" 2>/dev/null && break
                sleep 0.02
            done
            grep -q "^Chat bridge: connected" "$tmp/$name.err" || {
                log "$name did not reach the broker: $(tail -2 "$tmp/$name.err")"
                return 1
            }
        fi
    done
}

stop_chats() {
    local p
    for p in "${chat_pids[@]+"${chat_pids[@]}"}"; do
        stop_server "$p"
    done
    chat_pids=()
}

bridge_run() { # config servers bridged users run
    local config=$1 servers=$2 bridged=$3 users=$4 line
    if ! start_chats "$servers" "$bridged" "$5"; then
        stop_chats
        emit "{\"tool\":\"wsload\",\"label\":\"$config\",\"complete\":false,\"error\":\"servers did not start\"}"
        return 0
    fi
    local ports
    ports=$(
        IFS=,
        echo "${chat_ports[*]}"
    )
    local chat0 broker0 chat1 broker1
    chat0=$(cpu_of "${chat_pids[@]}")
    broker0=$(cpu_of "$broker_pid")
    line=$("${gen_cpus[@]}" "$bin/wsload" --ports "$ports" --label "$config" --clients "$users" \
        --senders "$senders" --messages "$messages" --size "$size" --timeout "$run_timeout" || true)
    chat1=$(cpu_of "${chat_pids[@]}")
    broker1=$(cpu_of "$broker_pid")
    stop_chats
    [ -n "$line" ] || line="{\"tool\":\"wsload\",\"label\":\"$config\",\"complete\":false,\"error\":\"no output\"}"
    local hz
    hz=$(getconf CLK_TCK)
    emit "{\"servers\":$servers,\"bridged\":$bridged,\"published\":$((senders * messages)),\"chat_cpu_s\":$(awk -v a="$chat0" -v b="$chat1" -v h="$hz" 'BEGIN { printf "%.2f", (b - a) / h }'),\"broker_cpu_s\":$(awk -v a="$broker0" -v b="$broker1" -v h="$hz" 'BEGIN { printf "%.2f", (b - a) / h }'),${line#\{}"
    log "$config: $(printf '%s' "$line" | sed -E 's/.*"msgs_per_s":([0-9.]+),"p50_us":[0-9.]+,"p99_us":([0-9.]+).*/\1 msgs\/s, p99 \2 us/')"
}

if ! start_broker; then
    emit "{\"tool\":\"wsload\",\"label\":\"three\",\"complete\":false,\"error\":\"mosquitto did not start\"}"
    exit 1
fi
start=$(date +%s)
for r in $(seq 1 "$runs"); do
    bridge_run one 1 0 "$users_one" "$r"
    bridge_run one-bridged 1 1 "$users_one" "$r"
    bridge_run three 3 1 "$users_three" "$r"
done
log "runs took $(($(date +%s) - start)) s"
