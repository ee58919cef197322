#!/usr/bin/env bash
# Where a server's time goes under one load of the benchmarks: the server is started as the
# sections start it, the load is run once, and the server is watched meanwhile with
#   strace   the count of each system call, also per delivered message or per request
#   perf     a CPU profile (perf record), its top functions
#
# usage: bash bench/load/profile.sh BUILD LOAD [SERVER] [strace|perf]
#   LOAD     public-64 | public-1k (N=100, 10 senders) | private (N=100) |
#            static-1k | static-1k-close | static-1m (wrk, 4 threads, 50 connections, 5 s)
#   SERVER   vornet (the default), or a peer: bun lws node beast raw raw-batch for the chat
#            loads, nginx h2o bun for the static ones
# Tracing slows the server down: its counts per message or request are what to read, not
# its speed. Needs strace or perf (Debian's linux-perf) on the machine.
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

load=${2:?usage: profile.sh BUILD LOAD [SERVER] [strace|perf]}
server=${3:-vornet}
tool=${4:-strace}
command -v "$tool" >/dev/null || {
    log "$tool is not installed"
    exit 1
}

start_chat_server() {
    make_chat_root
    case $server in
    vornet) start_server vornet "$tmp/chatroot" env VN_CHAT_PORT=@PORT@ "$build/app/chat" ;;
    *)
        local rc=0
        start_peer_relay "$server" || rc=$?
        if [ "$rc" = 2 ]; then
            log "no chat server $server"
            exit 2
        fi
        return "$rc"
        ;;
    esac
}

start_static_server() {
    docs=$tmp/docs
    mkdir -p "$docs"
    head -c 1024 /dev/urandom >"$docs/1k.bin"
    head -c $((1024 * 1024)) /dev/urandom >"$docs/1m.bin"
    chmod -R a+rX "$tmp"
    case $server in
    vornet) start_server vornet "$tmp" "$build/examples/example_http_server" -d "$docs" -p "127.0.0.1:@PORT@" -l no ;;
    bun) start_server bun "$tmp" "$(bun_bin)" "$here/bun/static_peer.js" "$docs" @PORT@ ;;
    nginx)
        cat >"$tmp/nginx.conf.in" <<EOF
$([ "$(id -u)" = 0 ] && echo "user root root;")
worker_processes 1; daemon off; pid $tmp/nginx.pid; error_log $tmp/nginx.err warn;
events { worker_connections 1024; }
http { access_log off; sendfile on; default_type application/octet-stream;
       client_body_temp_path $tmp/body; proxy_temp_path $tmp/proxy; fastcgi_temp_path $tmp/fcgi;
       uwsgi_temp_path $tmp/uwsgi; scgi_temp_path $tmp/scgi;
       server { listen 127.0.0.1:@PORT@; root $docs; } }
EOF
        nginx_conf() { sed "s/@PORT@/$1/" "$tmp/nginx.conf.in" >"$tmp/nginx.conf"; }
        before_start=nginx_conf
        start_server nginx "$tmp" "$(command -v nginx || echo /usr/sbin/nginx)" -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/nginx.err"
        before_start=""
        sleep 0.3 # the worker, which does the work, is forked after the socket listens
        srv_pid=$(pgrep -P "$srv_pid" | head -1)
        ;;
    h2o)
        h2o_conf() {
            {
                [ "$(id -u)" = 0 ] && echo "user: root"
                printf 'num-threads: 1\npid-file: %s/h2o.pid\nerror-log: %s/h2o.err\n' "$tmp" "$tmp"
                printf 'listen:\n  host: 127.0.0.1\n  port: %s\nhosts:\n  default:\n    paths:\n' "$1"
                printf '      /:\n        file.dir: %s\n' "$docs"
            } >"$tmp/h2o.conf"
        }
        before_start=h2o_conf
        start_server h2o "$tmp" "$(command -v h2o)" -c "$tmp/h2o.conf"
        before_start=""
        ;;
    *) log "no static file server $server" && exit 2 ;;
    esac
}

# Starts the watcher on $srv_pid; stop_watch ends it and prints its summary.
start_watch() {
    case $tool in
    strace) strace -c -f -p "$srv_pid" -o "$tmp/strace.txt" 2>/dev/null & ;;
    perf) perf record -q -g -p "$srv_pid" -o "$tmp/perf.data" 2>/dev/null & ;;
    esac
    watch_pid=$!
    pids+=("$watch_pid")
    sleep 1 # attached
}

stop_watch() { # units name-of-unit
    kill -INT "$watch_pid" 2>/dev/null || true
    wait "$watch_pid" 2>/dev/null || true
    case $tool in
    strace)
        awk -v n="$1" -v unit="$2" '
            /^ *[0-9.]+ +[0-9.]+ +[0-9]+ +[0-9]+/ {
                calls = $4; name = $NF; if (name == "total") next;
                printf("%-16s %10d calls  %8.3f per %s  (%s%% of the time in system calls)\n", name, calls, calls / n, unit, $1);
            }' "$tmp/strace.txt" | sort -k2 -n -r | head -15
        ;;
    perf)
        perf report -i "$tmp/perf.data" --stdio --no-children --percent-limit 1.5 2>/dev/null |
            grep -E '^ +[0-9.]+%' | head -30
        ;;
    esac
}

case $load in
public-64 | public-1k | private)
    start_chat_server || exit 1
    start_watch
    case $load in
    public-64) args=(--mode public --clients 100 --senders 10 --messages 300 --size 64) ;;
    public-1k) args=(--mode public --clients 100 --senders 10 --messages 100 --size 1024) ;;
    private) args=(--mode private --clients 100 --senders 100 --messages 100 --size 64) ;;
    esac
    line=$("$bin/wsload" --port "$srv_port" --timeout 120 "${args[@]}" || true)
    delivered=$(printf '%s' "$line" | sed -E 's/.*"delivered":([0-9]+).*/\1/')
    log "$server $load: $delivered frames delivered (${args[*]})"
    stop_watch "${delivered:-1}" "delivered message"
    ;;
static-1k | static-1k-close | static-1m)
    start_static_server || exit 1
    start_watch
    hdr=()
    [ "$load" = static-1k-close ] && hdr=(-H "Connection: close")
    file=1k.bin
    [ "$load" = static-1m ] && file=1m.bin
    txt=$(wrk -t4 -c50 -d5s "${hdr[@]+"${hdr[@]}"}" "http://127.0.0.1:$srv_port/$file" 2>&1 || true)
    requests=$(printf '%s\n' "$txt" | sed -nE 's/^ *([0-9]+) requests in.*/\1/p')
    log "$server $load: ${requests:-0} requests"
    stop_watch "${requests:-1}" "request"
    ;;
*)
    log "unknown load $load"
    exit 2
    ;;
esac
