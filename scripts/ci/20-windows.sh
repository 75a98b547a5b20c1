#!/usr/bin/env bash
# Windows: cross-builds the plug-in DLL and its unit and ABI tests with
# mingw-w64 and runs them (with the checks of the DLL's exports and imports)
# under Wine 64-bit from ctest.
set -euo pipefail
cd "$VELTO_ROOT"
BUILD="$PWD/build/ci-windows"

# Debian's wine64 alone installs its binaries under /usr/lib/wine.
WINE=$(command -v /usr/lib/wine/wine64 wine64 wine | head -n 1 || true)
WINESERVER=$(command -v /usr/lib/wine/wineserver64 wineserver64 wineserver | head -n 1 || true)
if [[ -z $WINE || -z $WINESERVER ]]; then
    echo "20-windows: wine64 not found (scripts/install-deps.sh installs it)" >&2
    exit 1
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
    "-DCMAKE_CROSSCOMPILING_EMULATOR=env;WINEPREFIX=$WINEPREFIX;WINEARCH=win64;WINEDEBUG=-all;WINEDLLOVERRIDES=$WINEDLLOVERRIDES;$WINE" \
    >/dev/null
cmake --build "$BUILD" -j "$VELTO_JOBS"

# A wineserver first started by a process whose streams are pipes (as under
# ctest) can hang the tests: start it, and the prefix, detached beforehand,
# and stop it afterwards.
"$WINESERVER" -p </dev/null >/dev/null 2>&1
trap '"$WINESERVER" -k </dev/null >/dev/null 2>&1 || true' EXIT
"$WINE" wineboot --init </dev/null >/dev/null 2>&1

ctest --test-dir "$BUILD" --output-on-failure -j "$VELTO_JOBS" -L 'unit|abi'
