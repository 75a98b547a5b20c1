#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Windows: cross-builds the plug-in DLL and its unit and ABI tests with
# mingw-w64 and runs them (with the checks of the DLL's exports and imports)
# under Wine 64-bit from ctest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
BUILD="$PWD/build/ci-windows"

# Debian's wine64 alone installs its binaries under /usr/lib/wine.
WINE=$(command -v /usr/lib/wine/wine64 wine64 wine | head -n 1 || true)
WINESERVER=$(command -v /usr/lib/wine/wineserver64 wineserver64 wineserver | head -n 1 || true)
if [[ -z $WINE || -z $WINESERVER ]]; then
    ci_fail "wine64 not found (scripts/install-deps.sh installs it)"
fi

# A prefix of our own, owned by the user who runs the tests; no debugger on
# a crash, no Mono/Gecko installers.
export WINEPREFIX="$BUILD/wineprefix"
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winedbg.exe,mscoree,mshtml=d"
mkdir -p "$WINEPREFIX"

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DVELTO_PLUGIN_ONLY=ON \
    "-DCMAKE_CROSSCOMPILING_EMULATOR=env;WINEPREFIX=$WINEPREFIX;WINEARCH=win64;WINEDEBUG=-all;WINEDLLOVERRIDES=$WINEDLLOVERRIDES;bash;$PWD/scripts/ci/wine-run.sh;$WINE" \
    >/dev/null
cmake --build "$BUILD" -j "$VELTO_JOBS"

# Create the prefix first and let it settle. `wineboot --init` returns while
# the processes it started (services, device drivers, the desktop, a second
# boot pass, menu and registry updates) are still coming up or winding down;
# tests started into that are at its mercy. Without a persistent server the
# server exits only once every one of those processes has ended and the
# registry is on disk, so `wineserver -w` waits exactly for a settled prefix
# (about 10 s on a fresh prefix, at once on a warm one). A server left over
# from an interrupted run is stopped first, else the wait would never end.
trap '"$WINESERVER" -k </dev/null >/dev/null 2>&1 || true' EXIT
"$WINESERVER" -k </dev/null >/dev/null 2>&1 || true
if ! timeout 180 "$WINE" wineboot --init </dev/null >/dev/null 2>&1 ||
    ! timeout 180 "$WINESERVER" -w </dev/null >/dev/null 2>&1; then
    ci_fail "the Wine prefix did not come up"
fi

# The tests share one persistent server. The first process on a new server
# boots the session (services, device drivers, RPC) and those processes
# inherit its standard streams; under ctest they would hold a test's output
# pipe open and hang the run. So start the server and boot the session
# detached beforehand, and stop the server afterwards.
"$WINESERVER" -p </dev/null >/dev/null 2>&1
if ! timeout 180 "$WINE" wineboot </dev/null >/dev/null 2>&1; then
    ci_fail "the Wine session did not start"
fi

# wineboot returns while the session is still settling: services start their
# drivers and helpers, and the desktop process it started closes about a
# second later. Wait until the set of Wine processes of this prefix has not
# changed for two seconds (at most 60 s), so that the tests start on a quiet
# session.
wine_processes() {
    local env pid
    for env in $(grep -lzxF "WINEPREFIX=$WINEPREFIX" /proc/[0-9]*/environ 2>/dev/null); do
        pid="${env#/proc/}" && pid="${pid%/environ}"
        [[ $(readlink "/proc/$pid/exe" 2>/dev/null) == */wine* ]] || continue
        [[ $(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1) == Z ]] && continue
        echo "$pid"
    done
}
last="" && quiet=0
for ((tick = 0; tick < 120 && quiet < 4; ++tick)); do
    sleep 0.5
    now="$(wine_processes)"
    if [[ $now == "$last" ]]; then
        quiet=$((quiet + 1))
    else
        quiet=0 && last="$now"
    fi
done
if ((quiet < 4)); then
    echo "$STAGE: the Wine session did not settle within 60 s; testing anyway" >&2
fi

# One test process before the parallel tests, so that a server that is not
# ready shows here as an infrastructure failure rather than as a failing
# test. Bounded: three attempts, each one's output shown if it fails.
probe="$(find "$BUILD/tests" -name '*.exe' | sort | head -n 1)"
for attempt in 1 2 3; do
    if timeout 60 "$WINE" "$probe" --gtest_list_tests </dev/null >"$BUILD/wine-probe.log" 2>&1; then
        break
    fi
    echo "$STAGE: Wine start-up attempt $attempt failed:" >&2
    cat "$BUILD/wine-probe.log" >&2
    if ((attempt == 3)); then
        exit 1
    fi
    sleep 2
done

ctest --test-dir "$BUILD" --output-on-failure -j "$VELTO_JOBS" -L 'unit|abi'
