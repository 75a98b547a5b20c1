#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages the build, the tests and the demo need, and
# those named as arguments (large ones that only one test stage needs, such
# as chromium). Packages already present are not touched; needs root (or sudo).
#   scripts/install-deps.sh [PACKAGE...]
set -euo pipefail

PACKAGES=(
    # build
    cmake ninja-build g++ clang-format pkg-config
    # libraries of the host toolkit and the tests
    libgtest-dev googletest libgmock-dev libbenchmark-dev
    libdw-dev libelf-dev libcli11-dev libfmt-dev nlohmann-json3-dev libncurses-dev
    # firmware and live targets
    gcc-arm-none-eabi libnewlib-arm-none-eabi binutils-arm-none-eabi qemu-system-arm gdb-multiarch
    # velto top's full-screen view, checked in a terminal multiplexer
    tmux
    # velto trace's CTF traces, read back by the reference reader
    babeltrace2
    # Windows build and its tests
    g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine64
    # sanitizers and fuzzing
    clang libclang-rt-14-dev
    # scripts
    python3
    # packages (cpack's Debian dependencies, the zip check, the .deb check)
    dpkg-dev file unzip lintian
)
PACKAGES+=("$@")

missing=()
for pkg in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$pkg")
    fi
done

if ((${#missing[@]} == 0)); then
    echo "install-deps: all packages present"
    exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "install-deps: done"
