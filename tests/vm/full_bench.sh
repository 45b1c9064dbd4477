#!/bin/bash
# The bench's full form on demand: the full image made (the Debian root only
# once, then kept; the board package installed in an overlay on it each
# time), then the Full suite booted on it, one VM at a time.
#
#   full_bench.sh [BOARD_DEB [OUT]]
#
# BOARD_DEB is the armhf package (build/debian/armhf/zrn01-board_*.deb);
# OUT the full form's directory (build/release/bench-full). The assets cache
# is ZRN_BENCH_ASSETS (/tmp/zbc), made with `bench_image.sh assets` unless it
# is there; the Debian root is kept in ZRN_BENCH_KEEP (/tmp/zbc-full, beside
# the assets cache, which stays as it is).
# Prints the time the image took; the suite prints the boot's figures
# (control shell, first SCADA answer, qemu's peak memory).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$src/build/release
assets=${ZRN_BENCH_ASSETS:-/tmp/zbc}
keep=${ZRN_BENCH_KEEP:-$assets-full}
deb=${1:-}
if [ -z "$deb" ]; then
    deb=$(ls -t "$src"/build/debian/armhf/zrn01-board_*_armhf.deb 2>/dev/null | head -n 1)
fi
[ -f "$deb" ] || { echo "full_bench.sh: no board package (tests/debian_build.sh build/debian/armhf armhf)" >&2; exit 1; }
out=${2:-$build/bench-full}

[ -e "$assets/current" ] || "$here/bench_image.sh" assets "$assets" >/dev/null
start=$SECONDS
"$here/full_image.sh" "$assets" "$deb" "$out" "$keep" >/dev/null
echo "bench: full image in $((SECONDS - start)) s ($out)"
(cd "$src" && cmake --build --preset release -j2 --target zrn_vm_tests zrn_su_sim >/dev/null)
cd "$build"
ZRN_BENCH_FULL_IMAGE=$out "$src/tests/guard.sh" bin/zrn_vm_tests --gtest_filter='Full.*'
