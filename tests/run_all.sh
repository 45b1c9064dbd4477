#!/bin/bash
# Everything CI checks, from a fresh clone on a fresh machine:
#   unit and end-to-end tests (g++), the same again under ASan+UBSan (clang),
#   the Debian packages built by dpkg-buildpackage (native twice, which must
#   give the same bytes, cross for armhf, and the source package), checked by
#   lintian and taken through install, upgrade (from the /opt/zrn layout too)
#   and purge in a clean bookworm root, the board package booted under
#   systemd in a container until it holds a reboot, the armhf cross build with
#   its unit tests under qemu-arm, the end-to-end, fault and interop suites
#   again against the armhf programs under qemu-arm, the armhf package on
#   Debian's armhf kernel under qemu-system-arm (tests/vm), and each fuzz
#   target for a fixed time.
#   Tests that start the programs run under guard.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-2}
# The suites that start the programs mostly wait on lines and clocks: twice
# as many at once as there are cores keeps both busy.
WAIT_JOBS=${WAIT_JOBS:-$((JOBS * 2))}
FUZZ_SECONDS=${FUZZ_SECONDS:-30}
step() { printf '\n=== %s === (%d:%02d in)\n' "$*" $((SECONDS / 60)) $((SECONDS % 60)); }

step "dependencies"
tests/deps.sh

build() {  # preset
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1" -j "$JOBS"
}

# The other builds (ASan, armhf, fuzz) are made behind the host's suites,
# which mostly wait: at a lower priority, so that the suites' programs get
# the cores when they want them, one build after the other, in a process
# group of their own that goes with the run if it stops early.
background_builds() {
    mkdir -p build
    setsid bash -c 'for preset in asan armhf fuzz; do
            echo "--- $preset"
            nice -n 15 cmake --preset "$preset" >/dev/null || exit 1
            nice -n 15 cmake --build --preset "$preset" -j "$1" || exit 1
        done' _ "$JOBS" > build/background.log 2>&1 &
    background=$!
    trap 'kill -- -$background 2>/dev/null || true' EXIT
}
wait_for_builds() {
    step "waiting for the ASan, armhf and fuzz builds"
    local status=0
    wait "$background" || status=$?
    # The group is gone: its number may name another one from now on.
    trap - EXIT
    if [ "$status" -ne 0 ]; then
        tail -n 80 build/background.log
        echo "a background build failed (build/background.log)"
        exit 1
    fi
    grep -E '^--- | warning: ' build/background.log || true
}

run_suite() {  # preset [ctest options]
    local preset=$1
    shift
    step "$preset: tests"
    tests/guard.sh ctest --test-dir "build/$preset" --output-on-failure -j "$WAIT_JOBS" --timeout 300 "$@"
}

# The suites that start the programs, run once against the host's programs and
# once against the armhf ones; each suite's wall time is kept for the table.
PROGRAM_SUITES=(e2e faults interop)
declare -A seconds
program_suites() {  # label, then the environment that picks the programs
    local label=$1 s t0
    shift
    for s in "${PROGRAM_SUITES[@]}"; do
        step "$label: $s suite"
        t0=$SECONDS
        env -u ZRN_PROGRAM_DIR -u ZRN_PROGRAM_LAUNCHER "$@" \
            tests/guard.sh ctest --test-dir build/release --output-on-failure -j "$WAIT_JOBS" --timeout 300 -R "^$s\."
        seconds[$label.$s]=$((SECONDS - t0))
    done
}

step "release: build"
build release
background_builds
run_suite release -E "^($(IFS='|'; echo "${PROGRAM_SUITES[*]}")|cuts|vm)\."
program_suites host

# Power cuts at the named points (tests/cuts): the host's programs only, the
# flash a loop device in each test's own mount namespace.
step "release: power cuts"
t0=$SECONDS
tests/guard.sh ctest --test-dir build/release --output-on-failure -j "$WAIT_JOBS" --timeout 300 -R '^cuts\.'
seconds[host.cuts]=$((SECONDS - t0))
echo "power cuts: ${seconds[host.cuts]} s"

# The packages as Debian builds them, with dpkg-buildpackage: for this
# machine's architecture (the unit suite run at build time), cross-built for
# armhf, and the source package. A second build of the same source in
# another directory (the native one without the check) must give the same
# bytes.
step "Debian packages: dpkg-buildpackage native and armhf, each twice for reproducibility, and source"
. tests/install_expect.sh
package_version=$(deb_version .)
arch=$(dpkg --print-architecture)
debs=build/debian
rm -rf "$debs"
time JOBS=$JOBS tests/debian_build.sh "$debs/$arch" native
time JOBS=$JOBS tests/debian_build.sh "$debs/again" nocheck
tests/debian_same.sh "$debs/$arch" "$debs/again"
time JOBS=$JOBS tests/debian_build.sh "$debs/armhf" armhf
mkdir -p "$debs/armhf-again/elsewhere"
JOBS=$JOBS tests/debian_build.sh "$debs/armhf-again/elsewhere" armhf
tests/debian_same.sh "$debs/armhf" "$debs/armhf-again/elsewhere"
JOBS=$JOBS tests/debian_build.sh "$debs/source" source
board_deb="$debs/$arch/zrn01-board_${package_version}_$arch.deb"
bench_deb="$debs/$arch/zrn01-bench_${package_version}_$arch.deb"
tests/package_check.sh "$board_deb" "$arch" . 1
tests/package_check.sh "$debs/armhf/zrn01-board_${package_version}_armhf.deb" armhf . 1
tests/lintian_check.sh "$debs/$arch"/*.deb "$debs/armhf"/*.deb "$debs/source"/*.dsc

step "Debian packages: install/upgrade/purge round, the upgrade from /opt/zrn, piuparts"
time tests/package_round.sh build/release "$board_deb" "$bench_deb"

step "release: the board package booted under systemd in a container"
tests/boot_check.sh --base build/release
time tests/guard.sh tests/boot_check.sh build/release "$board_deb" "$bench_deb"

wait_for_builds
# The cuts once, above: the ASan board runs the same writer the unit, e2e and
# fault suites already hold to it.
run_suite asan -E '^(cuts|vm)\.'

step "armhf: unit tests under qemu-arm"
file build/armhf/bin/zrn_board | grep -q "ARM" || { echo "armhf build is not ARM"; exit 1; }
tests/guard.sh ctest --test-dir build/armhf --output-on-failure -j "$JOBS" --timeout 600 -R '^unit\.'
# 64-bit time throughout: none of glibc's 32-bit time calls is linked.
time32=' U (time|clock_gettime|gettimeofday|localtime_r|ctime_r|mktime|nanosleep|clock_nanosleep|stat|fstat|lstat)@'
for p in zrn_board zrn_monitor hubwake; do
    if arm-linux-gnueabihf-nm -D "build/armhf/bin/$p" | grep -E "$time32"; then
        echo "$p links the 32-bit time or file calls above"
        exit 1
    fi
done

# The armhf programs under qemu-arm (binfmt is not needed: tests/support/sim_root.cpp
# installs each program as a script that starts the emulator), with the test
# drivers, the simulated SU and the masters of the host build.
program_suites armhf ZRN_PROGRAM_DIR="$PWD/build/armhf/bin" \
    ZRN_PROGRAM_LAUNCHER="qemu-arm"
step "program suites: wall time, host and armhf under qemu-arm"
printf '%-10s %8s %8s\n' suite host armhf
for s in "${PROGRAM_SUITES[@]}"; do
    printf '%-10s %7ss %7ss\n' "$s" "${seconds[host.$s]}" "${seconds[armhf.$s]}"
done

# The armhf package on a real kernel: Debian's armmp kernel under
# qemu-system-arm, busybox and the package unpacked in an initramfs, the lines
# on emulated UARTs, sticks on usb-storage, the home on its own disk. What is
# fetched from Debian is kept between runs, keyed by the kernel's version.
step "armhf: the board on a bench (qemu-system-arm)"
bench_cache=${ZRN_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zrn01-bench}
tests/vm/bench_image.sh assets "$bench_cache"
tests/vm/bench_image.sh initrd "$bench_cache" "$debs/armhf/zrn01-board_${package_version}_armhf.deb" build/armhf/bench
t0=$SECONDS
# The core dump scenario reads the board's core with the very packages the
# image was made from, and the armhf libraries of the assets cache.
ZRN_BENCH_IMAGE="$PWD/build/armhf/bench" ZRN_BENCH_DEBS="$PWD/$debs/armhf" ZRN_BENCH_ASSETS="$bench_cache" \
    tests/guard.sh ctest --test-dir build/release --output-on-failure \
    -j "$JOBS" --timeout 600 -R '^vm\.' -E '^vm\.(Full|Measure)'
echo "bench: $((SECONDS - t0)) s"

step "fuzz targets, ${FUZZ_SECONDS}s each"
# Undefined behaviour fails the run like a crash does, with the input kept.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1}
# Two targets at a time, one a core; each one's output shown when it ends.
fuzz_one() {  # target
    local f=$1 name kept corpus
    name=$(basename "$f")
    # Each run starts from the corpus kept in the repository, read only;
    # what it finds on top goes to the build tree.
    kept="tests/fuzz/corpus/$name"
    [ -d "$kept" ] || { echo "no kept corpus for $name: add $kept"; return 1; }
    corpus="build/fuzz/corpus/$name"
    mkdir -p "$corpus"
    if tests/guard.sh "$f" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 "$corpus" "$kept" \
        > "build/fuzz/$name.log" 2>&1; then
        echo "--- $name"
        tail -n 4 "build/fuzz/$name.log"
    else
        echo "--- $name FAILED"
        tail -n 60 "build/fuzz/$name.log"
        return 1
    fi
}
export -f fuzz_one
export FUZZ_SECONDS
printf '%s\n' build/fuzz/bin/fuzz_* | xargs -P "$JOBS" -I{} bash -c 'fuzz_one "$1"' _ {}

step "all green"
