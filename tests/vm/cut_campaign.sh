#!/bin/bash
# Power cuts of the board on the bench, many of them, run by hand: qemu
# killed at random instants while the SU's records arrive or during an
# export, the home disk checked with e2fsck -fy and read, the board booted
# again on the same SU (tests/vm/test_power_cuts.cpp, MeasureCutCampaign).
# One VM at a time; about 40 s a cut.
#
#   tests/vm/cut_campaign.sh IMAGE_DIR [cuts] [seed]
#     IMAGE_DIR  the fast image of tests/vm/bench_image.sh initrd
#     cuts       default 100
#     seed       the instants' seed (default: the time); printed either way
#
# Columns: cut, when (records arriving, or export with the SU's archive
# status at the cut: 101 accepted, 1-100 progress, 0 or 102 none under way),
# e2fsck's verdict (clean, mended, failed), records the SU had been told were
# taken, SU records on the disk in order, acknowledged records lost, records
# kept twice, torn or foreign records on the disk or served, milliseconds
# from qemu's start to the first SCADA answer after the cut, the instant.
# A boot that does not serve leaves its console, SU log and disk in
# $ZRN_CUT_EVIDENCE (default /tmp/zrn-cut-evidence).
set -euo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 IMAGE_DIR [cuts] [seed]" >&2; exit 2; }
image=$(cd "$1" && pwd)
cuts=${2:-100}
cd "$SRC"
cmake --preset release >/dev/null
cmake --build --preset release -j 2 --target zrn_vm_tests zrn_su_sim >/dev/null
log=$(mktemp /tmp/zrn-vm-cuts.XXXXXX)
echo "output: $log"
status=0
(cd build/release && env ZRN_BENCH_IMAGE="$image" ZRN_VM_CUTS="$cuts" ZRN_CUT_SEED="${3:-}" \
    ZRN_CUT_EVIDENCE="${ZRN_CUT_EVIDENCE:-/tmp/zrn-cut-evidence}" \
    "$SRC/tests/guard.sh" bin/zrn_vm_tests --gtest_filter='MeasureCutCampaign.*') >"$log" 2>&1 || status=1
grep -a -E '^seed |^first boot|^ cut |^ *[0-9]+  (records|export)|^cuts |^evidence ' "$log"
# Totals by where the power went: records arriving, an export under way (the
# SU told 101 or a progress), a stick plugged with no export under way yet
# or any more.
grep -a -E '^ *[0-9]+  (records|export)' "$log" | awk '
    { st = $2; sub(/^export\(/, "", st); sub(/\)$/, "", st); st += 0
      k = ($2 == "records") ? "records arriving" : (st >= 1 && st <= 101) ? "export under way" : "stick in, no export under way"
      n[k]++; f[k, $3]++; lost[k] += $6; dup[k] += $7; torn[k] += $8
      if (!(k in amin) || $4 < amin[k]) amin[k] = $4; if ($4 > amax[k]) amax[k] = $4
      if ($9 < 0) fail[k]++; else { s[k] += $9; sn[k]++; if (!(k in smin) || $9 < smin[k]) smin[k] = $9; if ($9 > smax[k]) smax[k] = $9 } }
    END {
      printf "\n| Where the power went | Cuts | e2fsck clean/mended/failed | Acknowledged before | Lost | Doubled | Torn | Not serving again | Serving again, ms (avg, min-max) |\n"
      printf "|---|---|---|---|---|---|---|---|---|\n"
      for (k in n) {
        failed = n[k] - f[k, "clean"] - f[k, "mended"]
        printf "| %s | %d | %d/%d/%d | %d-%d | %d | %d | %d | %d | %.0f, %d-%d |\n", k, n[k], f[k, "clean"], f[k, "mended"],
               failed, amin[k], amax[k], lost[k], dup[k], torn[k], fail[k], sn[k] ? s[k] / sn[k] : -1, smin[k], smax[k] } }'
exit $status
