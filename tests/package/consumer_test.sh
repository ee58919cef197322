#!/usr/bin/env bash
# The library as other projects take it in. A small program (consumer/) is built from a
# scratch folder three ways and run each time: through the installed CMake package, through
# pkg-config, and with the source tree added to its own build. The Debian package is made
# too, and its contents checked. One install serves the first two ways.
set -euo pipefail

src=${VN_SOURCE_DIR:?VN_SOURCE_DIR is not set}
build=${VN_BUILD_DIR:?VN_BUILD_DIR is not set}
# A sanitizer build's library needs the sanitizer runtimes in the program that links it.
flags=${VN_SANITIZER_FLAGS:-}
consumer=$src/tests/package/consumer
version=$(sed -n 's/^#define VN_VERSION "\(.*\)"$/\1/p' "$src/lib/vornet.hpp")

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
    echo "FAIL: $*"
    exit 1
}

# Runs a step quietly; on failure shows what it printed.
step() {
    local name=$1
    shift
    if ! "$@" >"$tmp/$name.log" 2>&1; then
        cat "$tmp/$name.log"
        fail "$name: $*"
    fi
}

run_consumer() {
    local out
    out=$("$1") || fail "$1 failed"
    [ "$out" = "Vornet/$version echoed ping" ] || fail "$1 printed: $out"
    echo "ok: $2"
}

# The installed tree: the public headers under include/vornet/ and nothing private.
prefix=$tmp/prefix
step install cmake --install "$build" --prefix "$prefix"
[ -f "$prefix/include/vornet/vornet.hpp" ] || fail "no include/vornet/vornet.hpp installed"
private=$(find "$prefix/include" -name '*internal*')
[ -z "$private" ] || fail "private headers installed: $private"
pc=$(find "$prefix" -name vornet.pc)
[ -n "$pc" ] || fail "no vornet.pc installed"

step package-configure cmake -S "$consumer" -B "$tmp/by-package" -DVORNET_VERSION="$version" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$flags"
step package-build cmake --build "$tmp/by-package"
run_consumer "$tmp/by-package/consumer" "find_package(vornet $version CONFIG)"

export PKG_CONFIG_PATH=${pc%/vornet.pc}
[ "$(pkg-config --modversion vornet)" = "$version" ] || fail "pkg-config reports another version"
# shellcheck disable=SC2046,SC2086 # the flags are lists of words
step pkg-config-build g++ -o "$tmp/by-pkg-config" "$consumer/consumer.cpp" \
    $(pkg-config --cflags --libs vornet) $flags
run_consumer "$tmp/by-pkg-config" "pkg-config"

# Embedded: the library compiles as part of the program's build, unoptimised to stay quick.
step embedded-configure cmake -S "$consumer" -B "$tmp/embedded" -DVORNET_SOURCE_DIR="$src"
step embedded-build cmake --build "$tmp/embedded" -j 2
grep -q "this warning must not fail the build" "$tmp/embedded-build.log" ||
    fail "the embedding project's warning did not show"
run_consumer "$tmp/embedded/consumer" "add_subdirectory()"

# The Debian package: the library, its headers and package files, and the chat server.
step deb bash -c "cd '$tmp' && cpack -G DEB --config '$build/CPackConfig.cmake' -B '$tmp/deb'"
deb=$(find "$tmp/deb" -maxdepth 1 -name '*.deb')
[ -n "$deb" ] || fail "cpack made no .deb"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package has another version"
dpkg-deb -c "$deb" | awk '{print $NF}' >"$tmp/deb.list"
for want in include/vornet/vornet.hpp include/vornet/core/mgr.hpp libvornet.a \
    cmake/vornet/vornetConfig.cmake pkgconfig/vornet.pc bin/vornet-chat libexec/vornet/chat \
    share/vornet/web/index.html; do
    grep -q "$want\$" "$tmp/deb.list" || fail "the package lacks $want"
done
if grep -q internal "$tmp/deb.list"; then
    fail "the package holds private headers"
fi
echo "ok: cpack -G DEB"
