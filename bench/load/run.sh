#!/usr/bin/env bash
# Load benchmarks of the chat relay and of the static file server, each beside its peers:
#
#   chat fan-out   Vornet's chat, the Node.js relay on `ws`, the Beast relay and the raw
#                  reference relay (one send() per delivered frame; "raw-batch": one send()
#                  per connection and loop turn), driven by wsload: public messages at
#                  several numbers of users, private messages, and the memory of idle users.
#   static files   Vornet's example_http_server beside nginx (one worker), driven by wrk:
#                  a 1 KB and a 1 MB file, with and without keep-alive.
#
# usage: bash bench/load/run.sh <build folder>     (the folder of a -DVN_BENCH=ON build)
# VN_BENCH_QUICK=1 makes the whole run take less than two minutes; VN_BENCH_ONLY=chat or
# VN_BENCH_ONLY=static runs one of the two parts and keeps the other part's lines of the
# previous results/load.jsonl (every ratio compares figures of one part, so of one run).
# VN_BENCH_PIN=0 leaves the static file servers and wrk unpinned (pinned when nproc >= 8).
#
# It writes bench/results/load.jsonl (every figure of the run), bench/results/msgs_vs_n.png
# and the table of latest figures in bench/README.md, and prints the ratio table. Every
# server it starts is stopped on every way out of the script.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$top/build-bench}" && pwd)
bin=$build/bench/load
quick=${VN_BENCH_QUICK:-0}
only=${VN_BENCH_ONLY:-}
results=$top/bench/results
mkdir -p "$results"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vn-load.XXXXXX")
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do
        kill "$p" 2>/dev/null || true
    done
    for p in "${pids[@]}"; do
        wait "$p" 2>/dev/null || true
    done
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

log() { printf '[load] %s\n' "$*" >&2; }

for f in wsload rawrelay; do
    if [ ! -x "$bin/$f" ]; then
        log "missing $bin/$f: configure with -DVN_BENCH=ON and build first"
        exit 1
    fi
done

if [ "$quick" = 1 ]; then
    fan_ns=(100 500)
    frames=60000        # delivered frames per fan-out run
    priv_msgs=100       # per sender, every user sends
    run_timeout=25
    wrk_secs=1
    wrk_reps=2
else
    fan_ns=(25 100 250 500 900)
    frames=600000
    priv_msgs=500
    run_timeout=90
    wrk_secs=5
    wrk_reps=3
fi
senders=10
window=16
size=64
idle_users=800

# Ports: a random base, a fresh port for every server started.
port=$((20000 + RANDOM % 20000))
next_port() { port=$((port + 1)); }

wait_port() { # port pid
    local i
    for i in $(seq 1 100); do
        if ! kill -0 "$2" 2>/dev/null; then
            return 1
        fi
        if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

stop_server() { # pid
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
    local p keep=()
    for p in "${pids[@]}"; do
        [ "$p" = "$1" ] || keep+=("$p")
    done
    pids=("${keep[@]+"${keep[@]}"}")
}

chat=$build/app/chat
mkdir -p "$tmp/chatroot"
cp -r "$top/web" "$tmp/chatroot/web" 2>/dev/null || mkdir -p "$tmp/chatroot/web"
have_node=0
if command -v node >/dev/null && [ -d "$top/bench/node_modules/ws" ]; then
    have_node=1
fi

# Starts relay $1 on a fresh port; sets srv_pid and srv_port. Tries three ports; fails when
# it listens on none.
start_relay() {
    local try
    for try in 1 2 3; do
        start_relay_once "$1" && return 0
    done
    return 1
}

start_relay_once() {
    next_port
    srv_port=$port
    case $1 in
    vornet)
        (cd "$tmp/chatroot" && VN_CHAT_PORT=$srv_port exec "$chat") >/dev/null 2>>"$tmp/chat.err" &
        ;;
    node)
        node "$here/node/chat_peer.js" "$srv_port" >/dev/null 2>>"$tmp/node.err" &
        ;;
    beast)
        "$bin/beast_chat" "$srv_port" >/dev/null 2>>"$tmp/beast.err" &
        ;;
    raw)
        "$bin/rawrelay" --port "$srv_port" >/dev/null 2>>"$tmp/raw.err" &
        ;;
    raw-batch)
        "$bin/rawrelay" --port "$srv_port" --batch >/dev/null 2>>"$tmp/raw.err" &
        ;;
    esac
    srv_pid=$!
    pids+=("$srv_pid")
    if ! wait_port "$srv_port" "$srv_pid"; then
        log "$1 did not start on port $srv_port"
        stop_server "$srv_pid"
        return 1
    fi
}

relays=()
[ -x "$chat" ] && relays+=(vornet) || log "no chat server at $chat: the Vornet runs are skipped"
[ "$have_node" = 1 ] && relays+=(node) || log "node or bench/node_modules/ws missing: run scripts/setup.sh"
[ -x "$bin/beast_chat" ] && relays+=(beast) || log "beast_chat not built (libboost-dev missing?)"
relays+=(raw raw-batch)

out=$tmp/load.jsonl
: >"$out"

# One wsload run against a fresh relay; appends its JSON line with the scenario's name.
load_run() { # relay scenario wsload-args...
    local relay=$1 scenario=$2
    shift 2
    if ! start_relay "$relay"; then
        printf '{"tool":"wsload","label":"%s","scenario":"%s","complete":false,"error":"server did not start"}\n' \
            "$relay" "$scenario" >>"$out"
        return 0
    fi
    local line
    line=$("$bin/wsload" --port "$srv_port" --server-pid "$srv_pid" --label "$relay" \
        --timeout "$run_timeout" "$@" || true)
    stop_server "$srv_pid"
    if [ -z "$line" ]; then
        line="{\"tool\":\"wsload\",\"label\":\"$relay\",\"complete\":false,\"error\":\"no output\"}"
    fi
    line="{\"scenario\":\"$scenario\",${line#\{}"
    printf '%s\n' "$line" >>"$out"
    log "$scenario $relay: $(printf '%s' "$line" | sed -E 's/.*"msgs_per_s":([0-9.]+).*"p99_us":([0-9.-]+).*"server_cpu_share":([0-9.-]+).*/\1 msgs\/s, p99 \2 us, server cpu \3/')"
}

start=$(date +%s)
[ "$only" = static ] && fan_ns=() && relays=()
for n in "${fan_ns[@]+"${fan_ns[@]}"}"; do
    m=$((frames / (senders * (n - 1))))
    [ "$m" -lt 5 ] && m=5
    for r in "${relays[@]+"${relays[@]}"}"; do
        load_run "$r" "public" --mode public --clients "$n" --senders "$senders" \
            --messages "$m" --size "$size" --window "$window"
    done
done
for r in "${relays[@]+"${relays[@]}"}"; do
    load_run "$r" "private" --mode private --clients 100 --senders 100 \
        --messages "$priv_msgs" --size "$size" --window "$window"
done
for r in "${relays[@]+"${relays[@]}"}"; do
    case $r in raw*) continue ;; esac
    load_run "$r" "idle" --mode idle --clients "$idle_users" --settle 2
done

# Static files: the same folder served by nginx (one worker) and by example_http_server.
docs=$tmp/docs
mkdir -p "$docs"
head -c 1024 /dev/urandom >"$docs/1k.bin"
head -c $((1024 * 1024)) /dev/urandom >"$docs/1m.bin"
chmod -R a+rX "$docs"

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

wrk_run() { # server file keepalive(1|0) repetition port pids...
    local server=$1 file=$2 ka=$3 rep=$4 p=$5
    shift 5
    local hdr=() t0 t1 txt
    [ "$ka" = 0 ] && hdr=(-H "Connection: close")
    t0=$(cpu_of "$@")
    children_s >"$tmp/g0"
    txt=$("${gen_cpus[@]+"${gen_cpus[@]}"}" wrk -t4 -c50 -d"${wrk_secs}s" --latency "${hdr[@]+"${hdr[@]}"}" \
        "http://127.0.0.1:$p/$file" 2>&1 || true)
    t1=$(cpu_of "$@")
    children_s >"$tmp/g1"
    printf '%s\n' "$txt" >>"$tmp/wrk.txt"
    printf '%s\n' "$txt" | awk -v server="$server" -v file="$file" -v ka="$ka" -v rep="$rep" \
        -v secs="$wrk_secs" -v cpu="$((t1 - t0))" -v hz="$(getconf CLK_TCK)" \
        -v gen="$(awk -v a="$(cat "$tmp/g0")" -v b="$(cat "$tmp/g1")" 'BEGIN { print b - a }')" '
        function us(v) {
            if (v ~ /us$/) return v + 0;
            if (v ~ /ms$/) return (v + 0) * 1000;
            if (v ~ /s$/) return (v + 0) * 1000000;
            return -1;
        }
        /^ *50%/ { p50 = us($2) }
        /^ *99%/ { p99 = us($2) }
        /Requests\/sec:/ { rps = $2 }
        /Non-2xx or 3xx/ { bad = $NF }
        /Socket errors/ { errs = $0; sub(/.*Socket errors: */, "", errs) }
        END {
            printf("{\"tool\":\"wrk\",\"scenario\":\"static\",\"label\":\"%s\",\"file\":\"%s\",\"rep\":%d,", server, file, rep);
            printf("\"keepalive\":%s,\"req_per_s\":%.0f,\"p50_us\":%.1f,\"p99_us\":%.1f,", ka ? "true" : "false", rps + 0, p50 + 0, p99 + 0);
            printf("\"non_2xx\":%d,\"socket_errors\":\"%s\",\"server_cpu_share\":%.3f,\"gen_cpu_share\":%.3f}\n", bad + 0, errs, cpu / hz / secs, gen / secs);
        }' >>"$out"
    log "static $server $file keepalive=$ka run $rep: $(tail -1 "$out" | sed -E 's/.*"req_per_s":([0-9.]+).*/\1 req\/s/')"
}

if [ "$only" = chat ]; then
    log "VN_BENCH_ONLY=chat: the static file runs are skipped"
elif command -v wrk >/dev/null; then
    statics=()
    # Both servers on one processor, wrk on four others: only one server is loaded at a time,
    # and neither is moved between processors in the middle of a run.
    srv_cpus=() gen_cpus=()
    if [ "${VN_BENCH_PIN:-1}" = 1 ] && command -v taskset >/dev/null && [ "$(nproc)" -ge 8 ]; then
        srv_cpus=(taskset -c 2)
        gen_cpus=(taskset -c 4-7)
    fi
    # nginx: one worker process, no access log, loopback only, everything in the temp folder.
    if command -v nginx >/dev/null || [ -x /usr/sbin/nginx ]; then
        nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
        ng=$tmp/nginx
        mkdir -p "$ng/logs"
        user_line=""
        [ "$(id -u)" = 0 ] && user_line="user root root;"
        for try in 1 2 3; do # a fresh port when one is taken
            next_port
            ng_port=$port
            cat >"$ng/nginx.conf" <<EOF
$user_line
worker_processes 1;
daemon off;
pid $ng/nginx.pid;
error_log $ng/logs/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on;
    default_type application/octet-stream;
    client_body_temp_path $ng/body;
    proxy_temp_path $ng/proxy;
    fastcgi_temp_path $ng/fastcgi;
    uwsgi_temp_path $ng/uwsgi;
    scgi_temp_path $ng/scgi;
    server {
        listen 127.0.0.1:$ng_port;
        root $docs;
    }
}
EOF
            "${srv_cpus[@]+"${srv_cpus[@]}"}" "$nginx_bin" -p "$ng" -c "$ng/nginx.conf" -e "$ng/logs/error.log" >/dev/null 2>&1 &
            ng_pid=$!
            pids+=("$ng_pid")
            if wait_port "$ng_port" "$ng_pid"; then
                # The worker is forked after the socket listens; its CPU time counts too.
                ng_workers=""
                for _ in $(seq 1 50); do
                    ng_workers=$(pgrep -P "$ng_pid" | tr '\n' ' ')
                    [ -n "$ng_workers" ] && break
                    sleep 0.05
                done
                statics+=(nginx)
                break
            fi
            log "nginx did not start on port $ng_port: $(tail -3 "$ng/logs/error.log" 2>/dev/null)"
            stop_server "$ng_pid"
        done
    else
        log "nginx not installed: the static file peer is skipped"
    fi
    hs=$build/examples/example_http_server
    if [ -x "$hs" ]; then
        for try in 1 2 3; do
            next_port
            hs_port=$port
            (cd "$tmp" && exec "${srv_cpus[@]+"${srv_cpus[@]}"}" "$hs" -d "$docs" -p "127.0.0.1:$hs_port" -l no) >"$tmp/hs.out" 2>&1 &
            hs_pid=$!
            pids+=("$hs_pid")
            if wait_port "$hs_port" "$hs_pid"; then
                statics+=(vornet)
                break
            fi
            log "example_http_server did not listen on $hs_port: $(head -3 "$tmp/hs.out")"
            stop_server "$hs_pid"
        done
    else
        log "no $hs: the Vornet static file runs are skipped"
    fi
    # Both servers run side by side and the runs alternate between them, so that a burst of
    # other load on the machine hits both alike; the report takes each side's median run.
    for f in 1k.bin 1m.bin; do
        for ka in 1 0; do
            for rep in $(seq 1 "$wrk_reps"); do
                for s in "${statics[@]+"${statics[@]}"}"; do
                    if [ "$s" = nginx ]; then
                        # shellcheck disable=SC2086
                        wrk_run nginx "$f" "$ka" "$rep" "$ng_port" "$ng_pid" $ng_workers
                    else
                        wrk_run vornet "$f" "$ka" "$rep" "$hs_port" "$hs_pid"
                    fi
                done
            done
        done
    done
else
    log "wrk not installed: the static file runs are skipped"
fi

log "runs took $(($(date +%s) - start)) s"
if [ -n "$only" ] && [ -f "$results/load.jsonl" ]; then
    if [ "$only" = static ]; then
        grep -v '"tool":"wrk"' "$results/load.jsonl" >>"$out" || true
    else
        grep '"tool":"wrk"' "$results/load.jsonl" >>"$out" || true
    fi
fi
cp "$out" "$results/load.jsonl"
python3 "$here/report.py" --results "$results" --readme "$top/bench/README.md" \
    --quick "$quick" --nproc "$(nproc)" --date "$(date -u '+%Y-%m-%d %H:%M UTC')" \
    --cpu "$(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)" \
    --kernel "$(uname -r)"
if command -v gnuplot >/dev/null && [ -s "$results/msgs_vs_n.dat" ]; then
    if (cd "$results" && gnuplot msgs_vs_n.gp); then
        log "plot: $results/msgs_vs_n.png"
    else
        log "gnuplot failed: no new plot"
    fi
else
    log "gnuplot missing: no plot"
fi
