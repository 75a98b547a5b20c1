#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The crash capture's identity check at link time: a program linked with
the module and its README's linker lines links with a GNU build ID, or with
the image symbols, and fails with neither, naming both; without those lines
at all it fails on an undefined reference. Also: the module builds clean
with -Wall -Wextra -Wconversion -Werror on Cortex-M0, M4F and M33.

    capture_link_check.py [--gcc arm-none-eabi-gcc]"""
import argparse
import os
import subprocess
import sys
import tempfile

FW = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
CAPTURE = os.path.join(FW, "capture")
SOURCES = ["velto_capture_regs.c", "velto_capture_core.c", "velto_capture_store.c",
           "velto_capture_stream.c", "velto_capture_semihost.c", "velto_capture_cm.S"]

MAIN = r"""
#include "velto_capture.h"
void HardFault_Handler(void);
void Reset_Handler(void) { VELTO_ASSERT(0); }
__attribute__((section(".vectors"), used)) static void (*const vectors[])(void) = {
    0, Reset_Handler, 0, HardFault_Handler};
"""

SCRIPT = """
MEMORY { ROM (rx) : ORIGIN = 0, LENGTH = 256K  RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 64K }
ENTRY(Reset_Handler)
SECTIONS {
    .text : { %(image_start)s KEEP(*(.vectors)) *(.text .text.* .rodata .rodata.*) %(image_end)s } > ROM
%(identity)s
    .bss (NOLOAD) : { *(.bss .bss.* COMMON) } > RAM
    .noinit (NOLOAD) : { *(.noinit .noinit.*) } > RAM
}
"""
IDENTITY = """
    .note.gnu.build-id : { __velto_build_id = .; KEEP(*(.note.gnu.build-id)) } > ROM
    __velto_build_id_or_image_symbols = SIZEOF(.note.gnu.build-id) > 0 ||
        (DEFINED(__velto_image_start) && DEFINED(__velto_image_end));
    ASSERT(__velto_build_id_or_image_symbols, "crash capture: link with -Wl,--build-id, or define __velto_image_start and __velto_image_end around the code")
"""

# (case, -Wl,--build-id, image symbols, README's identity lines, links, text expected)
CASES = [
    ("build ID", True, False, True, True, None),
    ("image symbols", False, True, True, True, None),
    ("neither", False, False, True, False, "__velto_image_start and __velto_image_end"),
    ("without the linker lines", True, True, False, False, "__velto_build_id_or_image_symbols"),
]
CPUS = [["-mcpu=cortex-m0", "-mthumb"],
        ["-mcpu=cortex-m4", "-mthumb", "-mfpu=fpv4-sp-d16", "-mfloat-abi=hard"],
        ["-mcpu=cortex-m33", "-mthumb", "-mfpu=fpv5-sp-d16", "-mfloat-abi=hard"]]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gcc", default="arm-none-eabi-gcc")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="velto-capture-link-")
    main_c = os.path.join(work, "main.c")
    open(main_c, "w").write(MAIN)
    failed = []
    flags = ["-O2", "-ffreestanding", "-Wall", "-Wextra", "-Wconversion", "-Werror", "-I", CAPTURE]
    for cpu in CPUS:
        objs = []
        for src in SOURCES + [main_c]:
            obj = os.path.join(work, "%s-%s.o" % (cpu[0][6:], os.path.basename(src)))
            res = subprocess.run([args.gcc] + cpu + flags + ["-c", "-o", obj,
                                  os.path.join(CAPTURE, src) if src in SOURCES else src],
                                 capture_output=True, text=True)
            if res.returncode:
                failed.append("%s %s: %s" % (cpu[0], src, res.stderr.strip()))
            objs.append(obj)
        if failed:
            continue
        for name, build_id, image, identity, links, text in CASES:
            ld = os.path.join(work, "link.ld")
            open(ld, "w").write(SCRIPT % dict(
                image_start="__velto_image_start = .;" if image else "",
                image_end="__velto_image_end = .;" if image else "",
                identity=IDENTITY if identity else ""))
            res = subprocess.run([args.gcc] + cpu + ["-nostdlib", "-nostartfiles", "-T", ld,
                                  "-o", os.path.join(work, "a.elf")] +
                                 (["-Wl,--build-id"] if build_id else []) + objs + ["-lgcc"],
                                 capture_output=True, text=True)
            ok = (res.returncode == 0) == links and (text is None or text in res.stderr)
            print("%-16s %-26s %s" % (cpu[0][6:], name, "ok" if ok else "FAIL"))
            if not ok:
                failed.append("%s %s: status %d, %s" % (cpu[0], name, res.returncode,
                                                         res.stderr.strip()))
    for f in failed:
        print("  " + f)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
