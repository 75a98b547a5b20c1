#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Packages: the Debian package of the Linux tools and the zip of the Windows
# DLL, built by scripts/package.sh (the command the README gives users) into
# build/ci-package and build/ci-package-windows. The .deb is then checked
# with lintian and unpacked into an empty root and run from there: velto
# must find its plug-in relative to itself and read the sample target; the
# zip must hold the DLL and its README and nothing else.
# Runs on its own as well as from scripts/test.sh.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
LINUX="$PWD/build/ci-package"

built=$(VELTO_PACKAGE_BUILD="$LINUX" bash scripts/package.sh) || ci_fail "scripts/package.sh failed"
mapfile -t packages <<<"$built"
((${#packages[@]} == 2)) || ci_fail "scripts/package.sh built ${packages[*]}"
DEB=${packages[0]}
ZIP=${packages[1]}

# --- Linux: the .deb ---------------------------------------------------------
echo "$STAGE: built $(basename "$DEB")"

dpkg-deb --info "$DEB" >"$LINUX/deb-info.txt"
depends=$(sed -n 's/^ Depends: //p' "$LINUX/deb-info.txt")
needed=(libc6)
[[ -e cli/CMakeLists.txt ]] && needed+=(libncursesw6 zlib1g)
for lib in "${needed[@]}"; do
    [[ $depends == *"$lib"* ]] || ci_fail "Depends lacks $lib: $depends"
done
# elfutils, fmt and the C++ runtime are linked into velto (the C++ runtime
# into the plug-in too).
for lib in libstdc++6 libfmt9 libdw1 libelf1; do
    [[ $depends != *"$lib"* ]] || ci_fail "Depends has $lib, which the binaries link in: $depends"
done
grep -q '^ Recommends: .*qemu-system-arm' "$LINUX/deb-info.txt" || ci_fail "no Recommends for qemu"
echo "$STAGE: Depends: $depends"

# The long description says more than the synopsis, not the synopsis again.
synopsis=$(sed -n 's/^ Description: //p' "$LINUX/deb-info.txt")
first=$(sed -n '/^ Description: /{n;s/^ *//;p}' "$LINUX/deb-info.txt")
[[ -n $first && $first != "$synopsis" ]] || ci_fail "the long description starts with the synopsis"

# lintian: no error and no warning. The tags that are right for this package
# (Arm firmware under /usr/share, a plug-in without an ABI version, the
# ldconfig calls cpack writes) are overridden, with the reasons, in
# packaging/debian/lintian-overrides.
lintian --fail-on error,warning "$DEB" \
    >"$LINUX/lintian.txt" 2>&1 || { cat "$LINUX/lintian.txt"; ci_fail "lintian: the .deb has faults"; }
echo "$STAGE: lintian: no errors, no warnings"

ROOT=$(mktemp -d)
trap 'rm -rf "$ROOT"' EXIT
dpkg-deb -x "$DEB" "$ROOT"
DOC=usr/share/doc/velto
for f in usr/lib/libVeltoPlugin.so usr/share/man/man1/velto.1.gz $DOC/README.md \
         $DOC/docs/user-guide.md $DOC/copyright $DOC/changelog.gz usr/share/lintian/overrides/velto; do
    [[ -e $ROOT/$f ]] || ci_fail "package lacks /$f"
done
# The manual page fits an 80-column terminal.
if command -v man >/dev/null; then
    MANWIDTH=80 man -l "$ROOT/usr/share/man/man1/velto.1.gz" >"$LINUX/man.txt" 2>/dev/null \
        || ci_fail "man cannot show the manual page"
    if awk 'length > 80 { print; bad = 1 } END { exit !bad }' "$LINUX/man.txt"; then
        ci_fail "the manual page has the lines above wider than 80 columns"
    fi
fi
version=$(sed -n 's/^ Version: //p' "$LINUX/deb-info.txt")
zcat "$ROOT/$DOC/changelog.gz" >"$LINUX/changelog.txt"
[[ $(dpkg-parsechangelog -l "$LINUX/changelog.txt" -S Version) == "$version" ]] \
    || ci_fail "packaging/debian/changelog has no entry for version $version"
# The README and the docs link to one another as in the source tree.
python3 scripts/ci/package_check.py links "$ROOT" "/$DOC" || ci_fail "broken links in /$DOC"
if [[ -e $LINUX/firmware/cm3-v42200.elf ]]; then
    for f in cm3-v42200.elf cm3-v42200.json cm4f-v42200.elf arm926-v38802.elf; do
        [[ -e $ROOT/usr/share/velto/firmware/$f ]] || ci_fail "package lacks firmware $f"
    done
    # A debugger finds the firmware's sources where its debug information says.
    python3 scripts/ci/package_check.py firmware-sources "$ROOT" firmware \
        /usr/share/velto/firmware/src arm-none-eabi-objdump "$ROOT"/usr/share/velto/firmware/*.elf \
        || ci_fail "the package lacks firmware sources"
fi

# Run the unpacked velto, with the build trees out of its reach.
VELTO="$ROOT/usr/bin/velto"
[[ -e $VELTO || ! -e cli/CMakeLists.txt ]] || ci_fail "package lacks /usr/bin/velto"
if [[ -e $VELTO ]]; then
"$VELTO" --help >"$ROOT/help.txt" || ci_fail "velto --help failed"
grep -q tasks "$ROOT/help.txt" || ci_fail "velto --help does not list tasks"
SAMPLES="$ROOT/usr/share/velto/samples"
if [[ -e $SAMPLES/velto-sample.elf ]]; then
    (cd "$ROOT" && "$VELTO" tasks --elf "$SAMPLES/velto-sample.elf" \
        --mem "0x20000000=$SAMPLES/velto-sample-ram.bin") >"$ROOT/tasks.txt" \
        || ci_fail "velto tasks on the sample failed"
    cat "$ROOT/tasks.txt"
    [[ $(wc -l <"$ROOT/tasks.txt") -ge 2 ]] || ci_fail "velto tasks printed no tasks"
fi
# The demo boots the firmware the package installed beside velto.
if command -v qemu-system-arm >/dev/null && [[ -e $ROOT/usr/share/velto/firmware/cm4f-v42200.elf ]]; then
    "$VELTO" demo --port cortex-m4f --run 0.3 >"$ROOT/demo.txt" 2>&1 \
        || { cat "$ROOT/demo.txt"; ci_fail "velto demo from the package failed"; }
    grep -q "booting $ROOT/usr/share/velto/firmware/cm4f-v42200.elf" "$ROOT/demo.txt" \
        || { cat "$ROOT/demo.txt"; ci_fail "velto demo did not boot the installed firmware"; }
    grep -q WorkerA "$ROOT/demo.txt" || ci_fail "velto demo shows no tasks"
    # Without its firmware, the installed demo names where it looked: beside
    # itself, never the folders of the machine that built it.
    mv "$ROOT/usr/share/velto/firmware" "$ROOT/firmware-away"
    if "$VELTO" demo >"$ROOT/demo.txt" 2>&1; then ci_fail "velto demo ran without firmware"; fi
    mv "$ROOT/firmware-away" "$ROOT/usr/share/velto/firmware"
    grep -q "in $ROOT/usr/share/velto/firmware (" "$ROOT/demo.txt" \
        || { cat "$ROOT/demo.txt"; ci_fail "velto demo without firmware does not name its folder"; }
    if grep -q "$PWD" "$ROOT/demo.txt"; then
        cat "$ROOT/demo.txt"; ci_fail "the installed velto demo looks in the build tree"
    fi
    # QEMU says nothing of its own while the demo runs (versatilepb has a
    # sound card, which prints audio-driver errors without a silent backend).
    printf '#!/bin/sh\nexec qemu-system-arm "$@" 2>>"%s"\n' "$ROOT/qemu-stderr.txt" >"$ROOT/qemu"
    chmod +x "$ROOT/qemu"
    "$VELTO" demo --port arm926 --run 0.3 --qemu "$ROOT/qemu" >"$ROOT/demo.txt" 2>&1 \
        || { cat "$ROOT/demo.txt"; ci_fail "velto demo --port arm926 from the package failed"; }
    # Each task's registers are headed by its id as the ID column shows it
    # (ARM926 ids have fewer than eight digits).
    ids=$(awk '/^ +Name +Run Count/ { t = 1; next } /^\(/ { t = 0 }
               t && $(NF-2) ~ /^[0-9A-F]+$/ { print $(NF-2) }' "$ROOT/demo.txt")
    [[ -n $ids ]] || { cat "$ROOT/demo.txt"; ci_fail "no task ids in velto demo --port arm926"; }
    for id in $ids; do
        grep -Eq "\(id 0x$id[,)]" "$ROOT/demo.txt" \
            || { cat "$ROOT/demo.txt"; ci_fail "no register header with the ID column's 0x$id"; }
    done
    if grep -v 'terminating on signal' "$ROOT/qemu-stderr.txt"; then
        ci_fail "QEMU printed the above during velto demo --port arm926"
    fi
    # The QEMU commands of the docs, run as they stand against the package.
    python3 scripts/ci/package_check.py qemu-recipes "$ROOT" README.md docs/*.md firmware/README.md \
        || ci_fail "QEMU recipes of the docs"
fi
# velto_dask lies where Debian's python3 finds packages, and imports.
DIST="$ROOT/usr/lib/python3/dist-packages"
if [[ -e cli/CMakeLists.txt ]]; then
    [[ -e $DIST/velto_dask/__main__.py ]] || ci_fail "package lacks velto_dask"
    PYTHONPATH="$DIST" /usr/bin/python3 -m velto_dask triage --help >/dev/null \
        || ci_fail "python3 -m velto_dask from the package failed"
fi
echo "$STAGE: the unpacked package runs"

# cmake --install into a prefix of its own gives the same bin/ + lib/ pair.
PREFIX="$ROOT/prefix"
cmake --install "$LINUX" --prefix "$PREFIX" >/dev/null
"$PREFIX/bin/velto" tasks --elf "$PREFIX/share/velto/samples/velto-sample.elf" \
    --mem "0x20000000=$PREFIX/share/velto/samples/velto-sample-ram.bin" --json >/dev/null \
    || ci_fail "velto from cmake --install does not run"
echo "$STAGE: cmake --install --prefix runs"
fi

# A tree configured without a build type, as in the README's "Building by
# hand", builds optimised and with debug information.
DEFAULT="$PWD/build/ci-package-default"
rm -rf "$DEFAULT"
cmake -S . -B "$DEFAULT" -G Ninja -DVELTO_BUILD_TESTS=OFF >/dev/null
grep -qx 'CMAKE_BUILD_TYPE:STRING=RelWithDebInfo' "$DEFAULT/CMakeCache.txt" \
    || ci_fail "a build without CMAKE_BUILD_TYPE is not RelWithDebInfo"
grep -q -- '-O2 -g' "$DEFAULT/compile_commands.json" \
    || ci_fail "a build without CMAKE_BUILD_TYPE does not compile with -O2 -g"
echo "$STAGE: a build without a build type is RelWithDebInfo"

# --- Windows: the zip ---------------------------------------------------------
listing=$(unzip -Z1 "$ZIP" | sort | tr '\n' ' ')
[[ $listing == "README.txt VeltoPlugin.dll " ]] || ci_fail "zip holds: $listing"
echo "$STAGE: built $(basename "$ZIP"): $listing"
