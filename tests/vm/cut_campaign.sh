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
# Totals by kind of cut and by e2fsck's verdict.
grep -a -E '^ *[0-9]+  (records|export)' "$log" | awk '
    { kind = ($2 ~ /^export/) ? "export" : "records"; n[kind]++; fsck[$3]++
      lost += $6; dup += $7; torn += $8; if ($9 >= 0) { s += $9; sn++; if ($9 > smax) smax = $9 } else nserve++ }
    END {
      printf "\ncuts: %d while records arrive, %d during an export\n", n["records"], n["export"]
      for (f in fsck) printf "e2fsck %s: %d\n", f, fsck[f]
      printf "lost %d, doubled %d, torn %d, not serving again %d\n", lost, dup, torn, nserve
      if (sn) printf "serving again after a cut: %.0f ms on average, %d ms at most\n", s / sn, smax }'
exit $status
