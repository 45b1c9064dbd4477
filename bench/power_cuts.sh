#!/bin/bash
# The power-cut campaign: many cuts of the board's power, at random instants
# and at named points, on a simulated well pad whose flash is an ext4 image
# on a loop device (tests/cuts; every loop device and mount is made in the
# test program's own mount namespace and goes with it). Prints one line per
# cut and the totals.
#
#   bench/power_cuts.sh [cuts] [passes]
#     cuts     cuts on one long-running pad (default 200): records every second
#              or two, new fast archives, a stick plugged in and pulled out;
#              half at random instants, half at points that recur
#     passes   passes over the named points of the CI cuts, each cut in a fresh
#              pad (default 2)
#
# Columns: session, point, records acknowledged before the cut, SU records on
# flash after it (in order from the first), records in the archive once the
# restarted board caught up (the end line only), duplicates, torn or foreign
# records served, exported or held, acknowledged records lost, files not
# whole, restarts failed, e2fsck's exit status, clean start and restart (ms
# until the board serves the SU's registers).
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" = 0 ] || { echo "power_cuts.sh: needs root for its loop devices" >&2; exit 1; }
cuts=${1:-200}
passes=${2:-2}
cmake --preset release >/dev/null
cmake --build --preset release -j 2 >/dev/null
table=$(mktemp /tmp/zrn-cuts.XXXXXX)
trap 'rm -f "$table"' EXIT
bin="$SRC/build/release/bin/zrn_cut_campaign"
status=0
ZRN_CUTS=$cuts ZRN_CUT_TABLE=$table "$SRC/tests/guard.sh" "$bin" --gtest_filter='Campaign.*' || status=1
if [ "$passes" -gt 0 ]; then
    ZRN_CUT_TABLE=$table "$SRC/tests/guard.sh" "$bin" --gtest_filter='At/CampaignPoint.*' --gtest_repeat="$passes" ||
        status=1
fi
printf '%-8s %-38s %7s %7s %7s %4s %4s %4s %4s %4s %3s %6s %6s\n' session point acked onflash after dup torn lost \
    nowhl rfail fsck clean restrt
grep -av '^#' "$table" | grep -av 'end of the long run' || true
grep -ah 'end of the long run' "$table" || true
grep -a '^#' "$table" || true
# Totals over the cuts (the end-of-run line is no cut).
grep -av '^#' "$table" | grep -av 'end of the long run' | awk '
    { n++; point = substr($0, 10, 38); sub(/ +$/, "", point); at[point]++
      dup += $(NF-7); torn += $(NF-6); lost += $(NF-5); nw += $(NF-4); rf += $(NF-3)
      if ($(NF-1) > 0) { c += $(NF-1); cn++ } if ($NF > 0) { r += $NF; rn++; if ($NF > rmax) rmax = $NF } }
    END {
      printf "\ncuts %d: duplicates %d, torn %d, lost %d, files not whole %d, restarts failed %d\n", n, dup, torn, lost, nw, rf
      if (cn && rn) printf "clean start %.0f ms on average; restart after a cut %.0f ms on average, %d ms at most\n", c / cn, r / rn, rmax
      for (p in at) printf "  %4d  %s\n", at[p], p }'
exit $status
