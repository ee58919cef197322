#!/usr/bin/env bash
# Reverse proxy: Vornet's example_http_server with a rule "/=http://upstream" beside nginx's
# proxy_pass, both in front of the same nginx upstream (one worker each), driven by wrk with
# keep-alive from the browser side: a 1 KB and a 100 KB answer. Both proxies open a new
# upstream connection per request (nginx's default). Every proxy is first checked to relay
# both files byte for byte. The proxies share one processor, the upstream has another and wrk
# the generator's processors (when pinning is on); the runs alternate between the proxies.
# See bench/README.md.
#
# usage: bash bench/load/sections/proxy.sh BUILD   (normally run by bench/load/run.sh)
# shellcheck source=../lib.sh
source "$(dirname "$0")/../lib.sh"

if ! command -v wrk >/dev/null; then
    log "wrk not installed: the reverse proxy runs are skipped"
    exit 0
fi
nginx_bin=$(command -v nginx || { [ -x /usr/sbin/nginx ] && echo /usr/sbin/nginx; } || true)
if [ -z "$nginx_bin" ]; then
    log "nginx not installed: the reverse proxy runs are skipped"
    exit 0
fi
files=(1k.bin 100k.bin)
if [ "$smoke" = 1 ]; then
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
mkdir -p "$docs" "$tmp/empty"
head -c 1024 /dev/urandom >"$docs/1k.bin"
head -c $((100 * 1024)) /dev/urandom >"$docs/100k.bin"
chmod -R a+rX "$tmp"

upstream_port=0
nginx_conf() { # port; before the upstream exists, the upstream itself
    local dir=$tmp/nginx-$1
    mkdir -p "$dir/logs"
    local body files=""
    if [ "$upstream_port" = 0 ]; then
        body="root $docs;"
        # The upstream serves its files as nginx's documentation recommends (see static.sh).
        files="sendfile on; tcp_nopush on; keepalive_requests 10000000;
    open_file_cache max=1000 inactive=20s; open_file_cache_valid 30s;
    open_file_cache_min_uses 1; open_file_cache_errors on;"
    else
        body="location / { proxy_pass http://127.0.0.1:$upstream_port; }"
        files="keepalive_requests 10000000;"
    fi
    {
        [ "$(id -u)" = 0 ] && echo "user root root;"
        cat <<CONF
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    $files
    default_type application/octet-stream;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    server { listen 127.0.0.1:$1; $body }
}
CONF
    } >"$dir/nginx.conf"
}

before_start=nginx_conf
start_server upstream "$tmp" "${aux_cpus[@]+"${aux_cpus[@]}"}" "$nginx_bin" -p "$tmp/nginx-@PORT@" -c nginx.conf -e logs/error.log ||
    { log "the nginx upstream did not start"; exit 0; }
upstream_port=$srv_port
upstream_pids="$srv_pid $(pgrep -P "$srv_pid" | tr '\n' ' ' || true)"

declare -A srv_ports srv_cpu_pids
proxies=()
check_proxy() { # name
    local f
    for f in 1k.bin 100k.bin; do
        if ! curl -sf --max-time 10 -o "$tmp/got" "http://127.0.0.1:$srv_port/$f" ||
            ! cmp -s "$tmp/got" "$docs/$f"; then
            log "$1 does not relay $f with its bytes: not measured"
            emit "{\"tool\":\"probe\",\"label\":\"$1\",\"complete\":false,\"error\":\"wrong answer for $f\"}"
            return 0
        fi
    done
    emit "{\"tool\":\"probe\",\"label\":\"$1\",\"complete\":true}"
    srv_ports[$1]=$srv_port
    # nginx's worker is a child of the process started.
    srv_cpu_pids[$1]="$srv_pid $(pgrep -P "$srv_pid" | tr '\n' ' ' || true)"
    proxies+=("$1")
}

start_server nginx "$tmp" "${srv_cpus[@]+"${srv_cpus[@]}"}" "$nginx_bin" -p "$tmp/nginx-@PORT@" -c nginx.conf -e logs/error.log &&
    check_proxy nginx
before_start=""
hs=$build/examples/example_http_server
if [ -x "$hs" ]; then
    start_server vornet "$tmp" "${srv_cpus[@]+"${srv_cpus[@]}"}" "$hs" -d "$tmp/empty" -p "127.0.0.1:@PORT@" -l no \
        -R "/=http://127.0.0.1:$upstream_port" && check_proxy vornet
else
    log "no $hs: the Vornet reverse proxy runs are skipped"
fi

wrk_run() { # proxy file repetition
    local name=$1 file=$2 rep=$3 txt line t0 t1 u0 u1
    # shellcheck disable=SC2086
    set -- ${srv_cpu_pids[$name]}
    t0=$(cpu_of "$@")
    # shellcheck disable=SC2086
    u0=$(cpu_of $upstream_pids)
    children_s >"$tmp/g0"
    txt=$("${gen_cpus[@]+"${gen_cpus[@]}"}" wrk -t"$gen_threads" -c20 -d"${wrk_secs}s" --latency \
        "http://127.0.0.1:${srv_ports[$name]}/$file" 2>&1 || true)
    t1=$(cpu_of "$@")
    # shellcheck disable=SC2086
    u1=$(cpu_of $upstream_pids)
    children_s >"$tmp/g1"
    line=$(printf '%s\n' "$txt" | awk -v name="$name" -v file="$file" -v rep="$rep" \
        -v secs="$wrk_secs" -v cpu="$((t1 - t0))" -v hz="$(getconf CLK_TCK)" -v threads="$gen_threads" \
        -v up="$((u1 - u0))" \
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
        END {
            printf("{\"tool\":\"wrk\",\"scenario\":\"proxy\",\"label\":\"%s\",\"file\":\"%s\",\"rep\":%d,", name, file, rep);
            printf("\"req_per_s\":%.0f,\"p50_us\":%.1f,\"p99_us\":%.1f,\"non_2xx\":%d,", rps + 0, p50 + 0, p99 + 0, bad + 0);
            printf("\"server_cpu_share\":%.3f,\"upstream_cpu_share\":%.3f,\"gen_cpu_share\":%.3f,\"gen_threads\":%d}\n", cpu / hz / secs, up / hz / secs, gen / secs, threads);
        }')
    emit "$line"
    log "$name $file run $rep: $(printf '%s' "$line" | sed -E 's/.*"req_per_s":([0-9.]+).*/\1 req\/s/')"
}

# Each round starts with the other proxy.
rotated() { # rep
    local n=${#proxies[@]} i
    for ((i = 0; i < n; i++)); do
        printf '%s\n' "${proxies[$(((i + $1 - 1) % n))]}"
    done
}

for f in "${files[@]}"; do
    for rep in $(seq 1 "$wrk_reps"); do
        for p in $([ "${#proxies[@]}" -gt 0 ] && rotated "$rep"); do
            [ "$smoke" = 1 ] && [ "$p" != vornet ] && continue
            wrk_run "$p" "$f" "$rep"
        done
    done
done
