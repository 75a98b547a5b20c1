#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Rebuilds the sample target from the kernel snapshot that the tests build
# (tests/host/fixtures): a Cortex-M4F firmware file whose RAM contents are
# not part of the ELF file, as a device's firmware is, and the RAM image
# taken from the same build, loaded at 0x20000000.
#
#   velto tasks --elf samples/velto-sample.elf --mem 0x20000000=samples/velto-sample-ram.bin
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SRC="$HERE/../tests/host/fixtures"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

FLAGS=(-mcpu=cortex-m4 -mthumb -mfpu=fpv4-sp-d16 -mfloat-abi=hard -DPORT_M4F -gdwarf-5 -O0
       -nostdlib -nostartfiles -Wall -Wextra -Werror -ffile-prefix-map="$SRC"=fixtures)
sed 's/@DATA_TYPE@//' "$SRC/link.ld.in" > "$WORK/link.ld"
sed 's/@DATA_TYPE@/(NOLOAD) /' "$SRC/link.ld.in" > "$WORK/link_noload.ld"

# The RAM image comes from the build whose RAM is loaded...
arm-none-eabi-gcc "${FLAGS[@]}" -T "$WORK/link.ld" "$SRC/decl_only.c" "$SRC/snapshot.c" -o "$WORK/full.elf"
arm-none-eabi-objcopy -O binary -j .data "$WORK/full.elf" "$HERE/velto-sample-ram.bin"
# ...and the firmware file from the same build with RAM left to the target.
arm-none-eabi-gcc "${FLAGS[@]}" -T "$WORK/link_noload.ld" "$SRC/decl_only.c" "$SRC/snapshot.c" \
    -o "$HERE/velto-sample.elf"
echo "samples: wrote velto-sample.elf and velto-sample-ram.bin"
