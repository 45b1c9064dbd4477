#!/bin/bash
# Everything CI checks, from a fresh clone on a fresh machine:
#   unit and end-to-end tests (g++), the same again under ASan+UBSan (clang),
#   the Debian packages of the release build checked by lintian and taken
#   through install, upgrade and purge in a clean bookworm root, the armhf
#   cross build with its unit tests under qemu-arm and its Debian package's
#   contents and lintian, and each fuzz target for a fixed time. Tests that
#   start the programs run under guard.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-2}
FUZZ_SECONDS=${FUZZ_SECONDS:-30}
step() { printf '\n=== %s ===\n' "$*"; }

step "dependencies"
tests/deps.sh

run_suite() {  # preset
    step "$1: build"
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1" -j "$JOBS"
    step "$1: tests"
    tests/guard.sh ctest --test-dir "build/$1" --output-on-failure -j "$JOBS" --timeout 300
}

run_suite release

step "release: Debian packages, lintian, install/upgrade/purge round"
. tests/install_expect.sh
version=$(soft_version .)
arch=$(dpkg --print-architecture)
rm -f build/release/packages/*.deb
cpack --config build/release/CPackConfig.cmake >/dev/null
tests/package_check.sh "build/release/packages/zrn01-board_${version}_${arch}.deb" "$arch" . 1
tests/lintian_check.sh build/release/packages/*.deb
time tests/package_round.sh build/release "build/release/packages/zrn01-board_${version}_${arch}.deb" \
    "build/release/packages/zrn01-bench_${version}_${arch}.deb"

run_suite asan

step "armhf: cross build, unit tests under qemu-arm"
cmake --preset armhf >/dev/null
cmake --build --preset armhf -j "$JOBS"
file build/armhf/bin/zrn_board | grep -q "ARM" || { echo "armhf build is not ARM"; exit 1; }
tests/guard.sh ctest --test-dir build/armhf --output-on-failure -j "$JOBS" --timeout 600 -R '^unit\.'

step "armhf: Debian package"
rm -f build/armhf/packages/*.deb
cpack --config build/armhf/CPackConfig.cmake >/dev/null
tests/package_check.sh "build/armhf/packages/zrn01-board_${version}_armhf.deb" armhf . 1
tests/lintian_check.sh build/armhf/packages/*.deb

step "fuzz targets, ${FUZZ_SECONDS}s each"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$JOBS"
# Undefined behaviour fails the run like a crash does, with the input kept.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1}
for f in build/fuzz/bin/fuzz_*; do
    name=$(basename "$f")
    # Each run starts from the corpus kept in the repository, read only;
    # what it finds on top goes to the build tree.
    kept="tests/fuzz/corpus/$name"
    [ -d "$kept" ] || { echo "no kept corpus for $name: add $kept"; exit 1; }
    corpus="build/fuzz/corpus/$name"
    mkdir -p "$corpus"
    echo "--- $name"
    tests/guard.sh "$f" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 "$corpus" "$kept" 2>&1 | tail -n 4
done

step "all green"
