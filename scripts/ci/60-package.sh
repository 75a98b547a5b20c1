#!/usr/bin/env bash
# Packages: the Debian package of the Linux tools and the zip of the Windows
# DLL, each built with cpack from a build of its own (no tests, no
# benchmarks). The .deb is then unpacked into an empty root and run from
# there: velto must find its plug-in relative to itself and read the sample
# target; the zip must hold the DLL and its README and nothing else.
set -euo pipefail
cd "$VELTO_ROOT"
LINUX="$PWD/build/ci-package"
WINDOWS="$PWD/build/ci-package-windows"
COMMON=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTO_BUILD_TESTS=OFF)

fail() { echo "60-package: $*" >&2; exit 1; }

# --- Linux: the .deb ---------------------------------------------------------
cmake -S . -B "$LINUX" "${COMMON[@]}" -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null
cmake --build "$LINUX" -j "$VELTO_JOBS"
rm -rf "$LINUX/packages"
(cd "$LINUX" && cpack -G DEB >/dev/null)
DEB=$(ls "$LINUX"/packages/velto_*.deb)
echo "60-package: built $(basename "$DEB")"

dpkg-deb --info "$DEB" >"$LINUX/deb-info.txt"
depends=$(sed -n 's/^ Depends: //p' "$LINUX/deb-info.txt")
needed=(libc6 libstdc++6)
[[ -e cli/CMakeLists.txt ]] && needed+=(libdw1 libelf1)
for lib in "${needed[@]}"; do
    [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
grep -q '^ Recommends: .*qemu-system-arm' "$LINUX/deb-info.txt" || fail "no Recommends for qemu"
echo "60-package: Depends: $depends"

ROOT=$(mktemp -d)
trap 'rm -rf "$ROOT"' EXIT
dpkg-deb -x "$DEB" "$ROOT"
for f in usr/lib/libVeltoPlugin.so usr/share/doc/velto/README.md \
         usr/share/doc/velto/user-guide.md; do
    [[ -e $ROOT/$f ]] || fail "package lacks /$f"
done
if [[ -e $LINUX/firmware/cm3-v42200.elf ]]; then
    for f in cm3-v42200.elf cm3-v42200.json cm4f-v42200.elf arm926-v38802.elf; do
        [[ -e $ROOT/usr/share/velto/firmware/$f ]] || fail "package lacks firmware $f"
    done
fi

# Run the unpacked velto, with the build trees out of its reach.
VELTO="$ROOT/usr/bin/velto"
[[ -e $VELTO || ! -e cli/CMakeLists.txt ]] || fail "package lacks /usr/bin/velto"
if [[ -e $VELTO ]]; then
"$VELTO" --help >"$ROOT/help.txt" || fail "velto --help failed"
grep -q tasks "$ROOT/help.txt" || fail "velto --help does not list tasks"
SAMPLES="$ROOT/usr/share/velto/samples"
if [[ -e $SAMPLES/velto-sample.elf ]]; then
    (cd "$ROOT" && "$VELTO" tasks --elf "$SAMPLES/velto-sample.elf" \
        --mem "0x20000000=$SAMPLES/velto-sample-ram.bin") >"$ROOT/tasks.txt" \
        || fail "velto tasks on the sample failed"
    cat "$ROOT/tasks.txt"
    [[ $(wc -l <"$ROOT/tasks.txt") -ge 2 ]] || fail "velto tasks printed no tasks"
fi
# The demo boots the firmware the package installed beside velto.
if command -v qemu-system-arm >/dev/null && [[ -e $ROOT/usr/share/velto/firmware/cm4f-v42200.elf ]]; then
    "$VELTO" demo --port cortex-m4f --run 0.3 >"$ROOT/demo.txt" 2>&1 \
        || { cat "$ROOT/demo.txt"; fail "velto demo from the package failed"; }
    grep -q "booting $ROOT/usr/share/velto/firmware/cm4f-v42200.elf" "$ROOT/demo.txt" \
        || { cat "$ROOT/demo.txt"; fail "velto demo did not boot the installed firmware"; }
    grep -q WorkerA "$ROOT/demo.txt" || fail "velto demo shows no tasks"
fi
echo "60-package: the unpacked package runs"

# cmake --install into a prefix of its own gives the same bin/ + lib/ pair.
PREFIX="$ROOT/prefix"
cmake --install "$LINUX" --prefix "$PREFIX" >/dev/null
"$PREFIX/bin/velto" tasks --elf "$PREFIX/share/velto/samples/velto-sample.elf" \
    --mem "0x20000000=$PREFIX/share/velto/samples/velto-sample-ram.bin" --json >/dev/null \
    || fail "velto from cmake --install does not run"
echo "60-package: cmake --install --prefix runs"
fi

# --- Windows: the zip ---------------------------------------------------------
cmake -S . -B "$WINDOWS" "${COMMON[@]}" -DVELTO_PLUGIN_ONLY=ON \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null
cmake --build "$WINDOWS" -j "$VELTO_JOBS"
rm -rf "$WINDOWS/packages"
(cd "$WINDOWS" && cpack -G ZIP >/dev/null)
ZIP=$(ls "$WINDOWS"/packages/VeltoPlugin-*-win64.zip)
listing=$(unzip -Z1 "$ZIP" | sort | tr '\n' ' ')
[[ $listing == "README.txt VeltoPlugin.dll " ]] || fail "zip holds: $listing"
echo "60-package: built $(basename "$ZIP"): $listing"
