#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the packages, each with cpack from an optimised build of its own
# (with debug information, no tests, no benchmarks):
#   build/package/packages/velto_<version>_amd64.deb                 the Linux tools
#   build/package-windows/packages/VeltoPlugin-<version>-win64.zip   the Windows DLL
#
#   scripts/package.sh         both
#   scripts/package.sh deb     the Debian package only
#   scripts/package.sh zip     the zip only
# Installs the Debian packages it needs first (scripts/install-deps.sh).
#   VELTO_JOBS           compile jobs (default: every core)
#   VELTO_PACKAGE_BUILD  the Linux build folder (default build/package); the
#                        Windows build goes to the same name with -windows
# Prints the path of each package it built, last, one a line.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="${VELTO_JOBS:-$(nproc)}"
LINUX="$(realpath -m "${VELTO_PACKAGE_BUILD:-build/package}")"
WINDOWS="$LINUX-windows"
COMMON=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTO_BUILD_TESTS=OFF)

want_deb=1 want_zip=1
case "${1:-}" in
    "") ;;
    deb) want_zip=0 ;;
    zip) want_deb=0 ;;
    *) echo "usage: scripts/package.sh [deb|zip]" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh >&2
built=()

if ((want_deb)); then
    cmake -S . -B "$LINUX" "${COMMON[@]}" -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null
    cmake --build "$LINUX" -j "$JOBS" >&2
    rm -rf "$LINUX/packages"
    (cd "$LINUX" && cpack -G DEB >/dev/null)
    built+=("$LINUX"/packages/velto_*.deb)
fi

if ((want_zip)); then
    cmake -S . -B "$WINDOWS" "${COMMON[@]}" -DVELTO_PLUGIN_ONLY=ON \
        -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null
    cmake --build "$WINDOWS" -j "$JOBS" >&2
    rm -rf "$WINDOWS/packages"
    (cd "$WINDOWS" && cpack -G ZIP >/dev/null)
    built+=("$WINDOWS"/packages/VeltoPlugin-*-win64.zip)
fi

for package in "${built[@]}"; do
    [[ -e $package ]] || { echo "package: cpack wrote no $package" >&2; exit 1; }
    echo "$package"
done
