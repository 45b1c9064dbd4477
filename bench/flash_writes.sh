#!/bin/bash
# What the simulated well pad writes to flash, in MiB an hour. The flash is an
# ext4 image of its own, loop-mounted in a private mount namespace: the board's
# home directory and /etc (and, in the cases marked "tmp on flash", the root's
# tmp, where the FIFOs and the key file are) are bind-mounted from it, and the
# sectors the loop device wrote are read from its statistics before and after
# a window of steady running (after a warm-up in which the SU is found and its
# archive copied). The pad is sim/wellpad.sh under tests/guard.sh, at the real
# clock rate, with the board's diagnostics going to a file off the image.
#
#   bench/flash_writes.sh [minutes] [case ...]
#     minutes   the window (default 10)
#     cases     records | quiet | unreachable, each with tmp off or on the image,
#               named e.g. records-tmpoff (default: all six, three at a time)
#
# Loads: records: a new record every 5 s; quiet: the SU's records all taken and
# no new ones; unreachable: the SU never answers (no frames, no writer runs).
# Needs root (loop devices); every loop device and mount is the script's own
# and goes with it.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
WARMUP_S=${FLASH_WARMUP_S:-90}

if [ "${1:-}" = --case ]; then
    # One case, inside its own private mount namespace.
    name=$2 minutes=$3 out=$4
    load=${name%-*} tmp=${name#*-}
    work=$(mktemp -d /tmp/zrn-flash.XXXXXX)
    image=$work/flash.img root=$work/root flash=$work/flash
    loop=""
    pad=""
    cleanup() {
        # The pad stops everything it started when told to; it wrote its pid.
        if [ -n "$pad" ]; then
            [ -f "$root/running" ] && kill -TERM "$(cat "$root/running")" 2>/dev/null
            wait "$pad" 2>/dev/null || true
        fi
        # A process of the pad may still be on its way out: a lazy unmount
        # frees the image when it is gone, and the loop device with it.
        for m in app etc tmp; do umount -l "$root/$m" 2>/dev/null || true; done
        umount -l "$flash" 2>/dev/null || true
        [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null || true
        rm -rf --one-file-system "$work"
    }
    trap cleanup EXIT
    truncate -s 256M "$image"
    # Everything initialised now: no background zeroing inside the window.
    mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$image"
    loop=$(losetup -f --show "$image")
    mkdir -p "$flash" "$root"
    mount -t ext4 "$loop" "$flash"
    mkdir -p "$flash"/{app,etc,tmp} "$root"/{app,etc,tmp}
    mount --bind "$flash/app" "$root/app"
    mount --bind "$flash/etc" "$root/etc"
    if [ "$tmp" = tmpon ]; then
        mount --bind "$flash/tmp" "$root/tmp"
    else
        mount -t tmpfs -o size=16m tmpfs "$root/tmp"
    fi
    case "$load" in
        records) su=() ;;
        quiet) su=(--records 20 --ring-start 0 --record-every 0) ;;
        unreachable) su=(--records 0 --record-every 0) ;;
        *) echo "unknown load $load" >&2; exit 2 ;;
    esac
    WELLPAD_ROOT=$root "$SRC/tests/guard.sh" "$SRC/sim/wellpad.sh" "${su[@]}" > "$work/pad.out" 2>&1 &
    pad=$!
    if [ "$load" = unreachable ]; then
        # Silent from the start: the board never finds it.
        for _ in $(seq 100); do [ -p "$root/su/control" ] && break; sleep 0.05; done
        echo silent > "$root/su/control"
    fi
    sleep "$WARMUP_S"
    dev=$(basename "$loop")
    written() { awk '{ print $7 }' "/sys/block/$dev/stat"; }
    before=$(written)
    sleep $((minutes * 60))
    after=$(written)
    found=$(grep -c "device found" "$root/board.out" || true)
    # The poll period: the median time between identification polls, from the
    # SU's request log (milliseconds in its first field).
    period=$(awk '$3 == "15" { if (p) print $1 - p; p = $1 }' "$root/su/requests.log" | sort -n |
        awk '{ v[NR] = $1 } END { if (NR) printf "%.1f", v[int((NR + 1) / 2)]; else print "-" }')
    records=$(wc -l < "$root/su/records.txt" 2>/dev/null || echo 0)
    awk -v n="$name" -v s=$((after - before)) -v m="$minutes" -v f="$found" -v r="$records" -v p="$period" 'BEGIN {
        printf "%-18s %10d %12.2f %10s   SU found %d time(s), records made %d\n", n, s, s * 512 / 1048576 * 60 / m, p, f, r }' >> "$out"
    exit 0
fi

[ "$(id -u)" = 0 ] || { echo "flash_writes.sh: needs root for its loop devices" >&2; exit 1; }
minutes=${1:-10}
shift || true
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(records-tmpoff records-tmpon quiet-tmpoff quiet-tmpon unreachable-tmpoff unreachable-tmpon)
# The programs are built once here; each pad then finds them up to date.
cmake -S "$SRC" -B "$SRC/build/sim" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZRN_TESTS=OFF >/dev/null
cmake --build "$SRC/build/sim" -j 2 >/dev/null
out=$(mktemp /tmp/zrn-flash-table.XXXXXX)
trap 'rm -f "$out"' EXIT
echo "flash writes over ${minutes}-minute windows (warm-up ${WARMUP_S} s)"
i=0
pids=()
for c in "${cases[@]}"; do
    unshare -m --propagation private "$0" --case "$c" "$minutes" "$out" &
    pids+=($!)
    i=$((i + 1))
    # Three at a time, their starts apart so that their up-to-date checks of
    # the build never meet.
    if [ $((i % 3)) = 0 ]; then wait "${pids[@]}"; pids=(); else sleep 20; fi
done
[ ${#pids[@]} -eq 0 ] || wait "${pids[@]}"
printf "%-18s %10s %12s %10s\n" "case" "sectors" "MiB/hour" "poll (ms)"
sort "$out"
