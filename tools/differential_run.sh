#!/bin/bash
# Differential run: shows that two builds are the same program. The programs of
# build A and build B (zrn_board, zrn_monitor from each BUILD/bin) run side by
# side, each under its own simulation root with its own simulated SU, driven
# with exactly the same inputs, and what they produce is compared byte for byte.
#
#   tools/differential_run.sh BUILD_A BUILD_B      (each a cmake build directory with bin/)
#
# Root, in a private mount namespace (it runs itself under tests/guard.sh). Both
# sides use one set of harness programs, the simulated SU, libzrn_fastclock.so
# and stick.sh of BUILD_A/bin (DIFF_HARNESS=<dir> names another), so that only
# the programs under test differ. DIFF_ONLY="pad monitor-stall ..." runs only
# those scenarios. The work directory (every artefact of both sides) is kept
# when anything differs, or always with DIFF_KEEP=1.
#
# Scenarios (tools/differential/scenarios.py), and what each compares:
#   pad              one board run against an SU with an archive: the board's reply to each
#                    request of a fixed SCADA script (reads across the map and the board's own
#                    block, writes forwarded to the SU, every archive function, exceptions,
#                    wrong unit and broadcast, noise); then a stick plugged in, exported to,
#                    pulled out: the export file, the SU's request log, stdout and stderr,
#                    SYS_LOGS, ARCHIVES and SETTINGS, the stand-ins' calls, the system log
#   reboot-*         each reboot reason the real board can be brought to under a root: the
#                    reboot stand-in's calls, the log lines, the system log, stdout
#   monitor-*        zrn_monitor in a private PID namespace over fake boards: the start of the
#                    newest (stopping the one running), the reboot for a stalled heartbeat,
#                    a held reboot and its end, the log-space clean-up, the endings when there
#                    is nothing to run: its stdout, the stand-ins' calls, the restart log,
#                    the system log, what is left in SYS_LOGS
#
# Made the same where it can be: TZ=UTC; the board's and the SU's wall clocks
# held still (libzrn_fastclock.so, a fixed anchor and a rate of 1e-9) in every
# scenario that does not need time to pass, so that what the board does once a
# minute happens once; where time must pass (the SCADA master's silence, the
# supervisor's watch cycles) both sides' clocks run fast from one anchor; the
# same SU program, options and seed on both sides.
#
# Normalised before comparing, and nothing else:
#   - the side's simulation root (a temporary directory) -> <ROOT>
#   - a time as the logs and the restart log write it, Www Mmm dd hh:mm:ss yyyy -> <TIME>
#   - a system log line's stamp <PRI>Mmm dd hh:mm:ss -> <PRI><TIME>, and its [pid] -> [<PID>]
#   - the supervisor's kill lines, kill <pid> and kill -9 <pid> -> <PID>
#   - the seconds a held reboot has left, "reboots in N s" -> "reboots in <S> s"
#   - the SU's request log: the milliseconds at the head of each line, and every repetition of
#     a line of the poll cycle already seen (an answered identification poll, or an answered
#     read of function 3 or 4 that is not a frame the SCADA master sent): how many times the
#     cycle ran measures how long a scenario took, not what the board asked
#
# Prints per scenario "same", or why not: the first lines of a unified diff of each artefact
# that differs, FAILED (a step the scenario waits for never came), or NO OUTPUT. Exits 0 only
# when every scenario is the same on both sides.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)

if [ $# -ne 2 ]; then
    echo "usage: tools/differential_run.sh BUILD_A BUILD_B" >&2
    exit 2
fi
A=$(cd "$1" && pwd)/bin
B=$(cd "$2" && pwd)/bin
HARNESS=${DIFF_HARNESS:-$A}
for f in "$A/zrn_board" "$A/zrn_monitor" "$B/zrn_board" "$B/zrn_monitor"; do
    [ -x "$f" ] || { echo "differential_run: no program $f" >&2; exit 2; }
done
for f in zrn_su_sim libzrn_fastclock.so stick.sh; do
    [ -e "$HARNESS/$f" ] || { echo "differential_run: no harness program $HARNESS/$f" >&2; exit 2; }
done

# Everything that starts a program runs in a private mount namespace in which
# the machine's reboot, date and mount are covered.
if [ -z "${DIFF_GUARDED:-}" ]; then
    exec env DIFF_GUARDED=1 "$SRC/tests/guard.sh" "$0" "$@"
fi

WORK=$(mktemp -d /tmp/zrn-differential.XXXXXX)
ANCHOR=$(printf "%(%s)T" -1)  # not date(1): the guard covers it
only=()
[ -n "${DIFF_ONLY:-}" ] && only=(--only $DIFF_ONLY)
started=$SECONDS
pids=()
for side in A B; do
    programs=$A
    [ "$side" = B ] && programs=$B
    /usr/bin/python3 "$SRC/tools/differential/scenarios.py" --programs "$programs" --harness "$HARNESS" \
        --out "$WORK/$side" --anchor "$ANCHOR" "${only[@]}" > "$WORK/$side.progress" 2>&1 &
    pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || true; done
echo "A: $A"
echo "B: $B"
echo "ran both sides in $((SECONDS - started)) s"
set +e
/usr/bin/python3 "$SRC/tools/differential/compare.py" "$WORK/A" "$WORK/B"
status=$?
set -e
if [ "$status" -eq 0 ] && [ -z "${DIFF_KEEP:-}" ]; then
    rm -rf "$WORK"
else
    echo "artefacts of both sides: $WORK"
fi
exit "$status"
