#!/usr/bin/env bash
# Static files: Vornet's example_http_server beside nginx (one worker), h2o (one thread) and
# Bun.serve, all serving the same folder on 127.0.0.1, driven by wrk: a 1 KB and a 1 MB
# file, with and without keep-alive. Every server is first checked to answer both files
# byte for byte; one that does not is not measured. The servers run side by side and the
# runs alternate between them, so that a burst of other load on the machine hits all alike;
# each round starts one server further on, and each run waits until the server before it is
# idle, since they share one processor.
# See bench/README.md.
#
# usage: bash bench/load/sections/static.sh BUILD   (normally run by bench/load/run.sh)
# shellcheck source=../lib.sh
source "$(dirname "$0")/../lib.sh"

if ! command -v wrk >/dev/null; then
    log "wrk not installed: the static file runs are skipped"
    exit 0
fi
files=(1k.bin 1m.bin)
if [ "$smoke" = 1 ]; then # every server is checked, but only Vornet's is loaded, briefly
    wrk_secs=1
    wrk_reps=1
    files=(1k.bin)
elif [ "$quick" = 1 ]; then
    wrk_secs=1
    wrk_reps=2
else
    wrk_secs=5
    wrk_reps=3
fi

docs=$tmp/docs
mkdir -p "$docs"
head -c 1024 /dev/urandom >"$docs/1k.bin"
head -c $((1024 * 1024)) /dev/urandom >"$docs/1m.bin"
# The workers of nginx and h2o may run as another user: everything they serve is readable.
chmod -R a+rX "$tmp"

# nginx: one worker process, loopback only, everything in the temp folder, and what its
# documentation recommends for serving static files: sendfile with tcp_nopush and tcp_nodelay,
# the descriptors and metadata of open files cached (open_file_cache, from the first use),
# keep-alive connections that last the run (keepalive_requests above what one connection
# makes in a run), and no access log for a benchmark. With one exception: tcp_nopush (TCP_CORK)
# stalls keep-alive answers of 1 MB on loopback on the peer's delayed acknowledgement (about
# 3 k instead of 7.6 to 10 k req/s, p99 17 to 57 ms, in runs side by side), while it helps
# 1 KB answers (95 k against 77 to 84 k), so a second nginx without it serves the 1 MB runs:
# each load meets nginx at its best.
ng=$tmp/nginx
ng_nopush=on
nginx_conf() { # port; the configuration in $ng, with tcp_nopush $ng_nopush
    mkdir -p "$ng/logs"
    {
        [ "$(id -u)" = 0 ] && echo "user root root;"
        cat <<EOF
worker_processes 1;
daemon off;
pid $ng/nginx.pid;
error_log $ng/logs/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on;
    tcp_nopush $ng_nopush;
    tcp_nodelay on;
    keepalive_timeout 65;
    keepalive_requests 10000000;
    open_file_cache max=1000 inactive=20s;
    open_file_cache_valid 30s;
    open_file_cache_min_uses 1;
    open_file_cache_errors on;
    default_type application/octet-stream;
    client_body_temp_path $ng/body;
    proxy_temp_path $ng/proxy;
    fastcgi_temp_path $ng/fastcgi;
    uwsgi_temp_path $ng/uwsgi;
    scgi_temp_path $ng/scgi;
    server {
        listen 127.0.0.1:$1;
        root $docs;
    }
}
EOF
    } >"$ng/nginx.conf"
}

# h2o: one thread, no access log, loopback only.
h2=$tmp/h2o
h2o_conf() { # port
    mkdir -p "$h2"
    {
        [ "$(id -u)" = 0 ] && echo "user: root"
        cat <<EOF
num-threads: 1
pid-file: $h2/h2o.pid
error-log: $h2/error.log
listen:
  host: 127.0.0.1
  port: $1
hosts:
  default:
    paths:
      /:
        file.dir: $docs
EOF
    } >"$h2/h2o.conf"
}

declare -A srv_ports srv_cpu_pids
statics=()

# start_static NAME CMD...: starts a static file server (pinned when pinning is on) and adds
# it to the measured ones once it answers both files byte for byte.
start_static() {
    local name=$1 f kids=""
    shift
    start_server "$name" "$tmp" "${srv_cpus[@]+"${srv_cpus[@]}"}" "$@" || return 0
    for f in 1k.bin 1m.bin; do
        if ! curl -sf --max-time 10 -o "$tmp/got" "http://127.0.0.1:$srv_port/$f" ||
            ! cmp -s "$tmp/got" "$docs/$f"; then
            log "$name does not answer $f with its bytes: not measured"
            emit "{\"tool\":\"probe\",\"label\":\"$name\",\"complete\":false,\"error\":\"wrong answer for $f\"}"
            stop_server "$srv_pid"
            return 0
        fi
    done
    emit "{\"tool\":\"probe\",\"label\":\"$name\",\"complete\":true}"
    srv_ports[$name]=$srv_port
    # Processes forked after the socket listens count too (nginx's worker, h2o's helper).
    for _ in $(seq 1 50); do
        kids=$(pgrep -P "$srv_pid" | tr '\n' ' ' || true)
        if [ -n "$kids" ] || [ "${name#nginx}" = "$name" ]; then
            break
        fi
        sleep 0.05
    done
    srv_cpu_pids[$name]="$srv_pid $kids"
    statics+=("$name")
}

nginx_bin=$(command -v nginx || { [ -x /usr/sbin/nginx ] && echo /usr/sbin/nginx; } || true)
if [ -n "$nginx_bin" ]; then
    before_start=nginx_conf
    start_static nginx "$nginx_bin" -p "$ng" -c "$ng/nginx.conf" -e "$ng/logs/error.log"
    ng=$tmp/nginx-nocork
    ng_nopush=off
    start_static nginx-nocork "$nginx_bin" -p "$ng" -c "$ng/nginx.conf" -e "$ng/logs/error.log"
    # It stands in for nginx in the 1 MB runs, not as a server of its own.
    kept=()
    for x in "${statics[@]}"; do [ "$x" = nginx-nocork ] || kept+=("$x"); done
    statics=("${kept[@]}")
else
    log "nginx not installed: that static file peer is skipped"
fi
if command -v h2o >/dev/null; then
    before_start=h2o_conf
    start_static h2o "$(command -v h2o)" -c "$h2/h2o.conf"
else
    log "h2o not installed: that static file peer is skipped"
fi
before_start=""
bun=$(bun_bin)
if [ -n "$bun" ]; then
    start_static bun "$bun" "$here/bun/static_peer.js" "$docs" @PORT@
else
    log "no bench/node_modules/.bin/bun: the Bun static file peer is skipped (run scripts/setup.sh)"
fi
hs=$build/examples/example_http_server
if [ -x "$hs" ]; then
    start_static vornet "$hs" -d "$docs" -p "127.0.0.1:@PORT@" -l no
    # The same server on the epoll interface (the library's default is select()).
    start_static vornet-epoll "$hs" -d "$docs" -p "127.0.0.1:@PORT@" -l no -i epoll
else
    log "no $hs: the Vornet static file runs are skipped"
fi

# The server process that answers server's runs of file: nginx without tcp_nopush for 1 MB.
instance() { # server file
    if [ "$1" = nginx ] && [ "$2" = 1m.bin ] && [ -n "${srv_ports[nginx-nocork]:-}" ]; then
        echo nginx-nocork
    else
        echo "$1"
    fi
}

wrk_run() { # server file keepalive(1|0) repetition
    local server=$1 file=$2 ka=$3 rep=$4
    local inst
    inst=$(instance "$server" "$file")
    local p=${srv_ports[$inst]} hdr=() t0 t1 txt line
    # shellcheck disable=SC2086
    set -- ${srv_cpu_pids[$inst]}
    [ "$ka" = 0 ] && hdr=(-H "Connection: close")
    t0=$(cpu_of "$@")
    children_s >"$tmp/g0"
    txt=$("${gen_cpus[@]+"${gen_cpus[@]}"}" wrk -t"$gen_threads" -c50 -d"${wrk_secs}s" --latency "${hdr[@]+"${hdr[@]}"}" \
        "http://127.0.0.1:$p/$file" 2>&1 || true)
    t1=$(cpu_of "$@")
    children_s >"$tmp/g1"
    line=$(printf '%s\n' "$txt" | awk -v server="$server" -v file="$file" -v ka="$ka" -v rep="$rep" \
        -v secs="$wrk_secs" -v cpu="$((t1 - t0))" -v hz="$(getconf CLK_TCK)" -v threads="$gen_threads" \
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
            printf("\"non_2xx\":%d,\"socket_errors\":\"%s\",\"server_cpu_share\":%.3f,\"gen_cpu_share\":%.3f,\"gen_threads\":%d}\n", bad + 0, errs, cpu / hz / secs, gen / secs, threads);
        }')
    emit "$line"
    log "$server $file keepalive=$ka run $rep: $(printf '%s' "$line" | sed -E 's/.*"req_per_s":([0-9.]+).*/\1 req\/s/')"
}

# The servers share one processor: the next run waits until the server just measured is
# idle (its last connections' output sent, its collector done: Bun's server stays busy for a
# while after a run), at most 3 s.
settle() { # server
    # shellcheck disable=SC2086
    set -- ${srv_cpu_pids[$1]}
    local i a b
    for i in $(seq 1 15); do
        a=$(cpu_of "$@")
        sleep 0.2
        b=$(cpu_of "$@")
        [ $((b - a)) -le 1 ] && return 0
    done
}

# Each repetition starts the round of servers one further on, so that no server always
# follows the same one.
rotated() { # rep -> the servers in the order of that repetition
    local n=${#statics[@]} i
    for ((i = 0; i < n; i++)); do
        printf '%s\n' "${statics[$(((i + $1 - 1) % n))]}"
    done
}

start=$(date +%s)
for f in "${files[@]}"; do
    for ka in 1 0; do
        for rep in $(seq 1 "$wrk_reps"); do
            for s in $([ "${#statics[@]}" -gt 0 ] && rotated "$rep"); do
                [ "$smoke" = 1 ] && [ "$s" != vornet ] && continue
                wrk_run "$s" "$f" "$ka" "$rep"
                [ "$smoke" = 1 ] || settle "$(instance "$s" "$f")"
            done
        done
    done
done
log "runs took $(($(date +%s) - start)) s"
