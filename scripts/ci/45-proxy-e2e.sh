#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# velto gdbserver end to end: for every test-kernel variant, QEMU on a free
# loopback port, the proxy in front of it and gdb-multiarch in batch mode
# checking threads, backtraces and the registers of suspended tasks; for one
# variant per port, a crash dump taken through gdb and served again; then
# the sessions a user meets (detach after a direct gdb, a second gdb, lldb
# where it is installed, a program without the kernel, no upstream).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ci_need_tools arm-none-eabi-gcc qemu-system-arm gdb-multiarch
# lldb as a second client: asked for here rather than listed in
# install-deps.sh, since it is large (with LLVM) and only this stage needs
# it; where it cannot be installed, its checks are skipped with a message.
if ! command -v lldb-15 >/dev/null && ! command -v lldb >/dev/null; then
    ci_try_package lldb-15 "the checks with lldb are"
fi
cmake -S . -B build/ci-linux -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/ci-linux -j "$VELTO_JOBS" --target velto velto_firmware velto_arm_fixtures
ctest --test-dir build/ci-linux --output-on-failure -j "$(ci_e2e_jobs)" -L e2e -R '^(proxy|dump)_e2e_'

# The same through the sanitizer build of the sanitizer stage, when it is
# there: one variant per port, one whose target description has the MVE
# and security registers, and the proxy must stop without a report.
if [[ -f build/ci-asan/build.ninja ]]; then
    echo "-- under AddressSanitizer (build/ci-asan)"
    cmake --build build/ci-asan -j "$VELTO_JOBS" --target velto velto_firmware
    export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
    for variant in cm3-v42200 cm4f-v42200 arm926-v38802 cm55-v42200; do
        timeout 200 python3 tests/proxy/e2e/run_proxy_e2e.py --velto build/ci-asan/cli/velto \
            --firmware-dir build/ci-asan/firmware --variant "$variant"
        timeout 300 python3 tests/proxy/e2e/run_dump_e2e.py --velto build/ci-asan/cli/velto \
            --firmware-dir build/ci-asan/firmware --variant "$variant"
    done
fi
