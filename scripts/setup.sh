#!/usr/bin/env bash
# Installs what building, testing, fuzzing and benchmarking need. Idempotent, and
# quick when everything is already there: it only calls apt-get or npm when
# something is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

# Debian packages, one per line in scripts/packages.txt (comments with #).
mapfile -t want < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$top/scripts/packages.txt")
missing=()
for p in "${want[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    cmd="apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then
        echo "setup: missing Debian packages; run as root:"
        echo "  $cmd"
        exit 1
    fi
    echo "setup: installing ${missing[*]}"
    # Serialise against other apt runs on the same machine.
    exec 9>/tmp/vornet-apt.lock
    flock 9
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
    exec 9>&-
fi

# Node packages of the script tests (an independent WebSocket client, the browser driver),
# pinned by the committed lock file.
for dir in tests bench; do
    d="$top/$dir"
    [ -f "$d/package-lock.json" ] || continue
    stamp="$d/node_modules/.vornet-lock"
    if [ ! -f "$stamp" ] || ! cmp -s "$d/package-lock.json" "$stamp"; then
        echo "setup: npm ci in $dir/"
        (cd "$d" && npm ci --no-audit --no-fund --loglevel=error)
        cp "$d/package-lock.json" "$stamp"
    fi
done
