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
#   pad                  one board run against an SU with an archive (found at 1, reporting 246):
#                        the reply to each request of a fixed SCADA script (reads across the map
#                        and the board's own block, writes 6 and 16 forwarded to the SU, function 5,
#                        device identification, the archive functions 50, 51 and 52 on every block,
#                        exceptions, a wrong unit and a broadcast, garbage, a bad CRC, a frame sent
#                        byte by byte, a cut frame, an over-long frame, two frames in one burst);
#                        then a stick plugged in, exported to and pulled out: the export file, the
#                        SU's request log, stdout, stderr, SYS_LOGS, ARCHIVES, the stand-ins' calls
#                        (date, reboot, sync, mount, umount), the system log
#   reboot-N-...         each reason of board/base/reboot_policy.h brought about on the real board:
#                        0 the SU found, then silent through three searches; 1 the machine short
#                        of memory (tools/differential/low_memory.c preloaded); 2 the poller
#                        stopped holding the port lock; 3 the poller killed four times; 4 the
#                        SCADA line and 6 the device line refusing RS-485 mode; 5 the SCADA master
#                        silent for ten minutes: the reboot stand-in's calls, SYS_LOGS, the system
#                        log, stdout and stderr
#   monitor-...          zrn_monitor in a private PID namespace over fake boards (scripts that
#                        sleep under the board's name): stopping the running board and starting
#                        the newest, the reboot for a heartbeat that stalls; a reboot held by the
#                        shared record and its end; the clean-up of SYS_LOGS (du a stand-in);
#                        the endings when there is nothing to run: stdout, stderr, the stand-ins'
#                        calls, the restart log, the system log, the files left
#
# Made the same where it can be: TZ=UTC; the board's and the SU's wall clocks
# held still (libzrn_fastclock.so with a fixed anchor and a rate of 1e-9) in
# every scenario that does not need time to pass, so that what the board does
# once a minute or every ten seconds happens once, at start, and every line
# carries the same time; where time must pass (reboot 5, the supervisor's watch
# cycles) both sides' clocks run fast from one anchor; the same SU program,
# options and seed on both sides.
#
# Normalised before comparing, and nothing else:
#   - the side's simulation roots (temporary directories) -> <ROOT>
#   - a time as the logs and the restart log write it, Www Mmm dd hh:mm:ss yyyy -> <TIME>
#   - a system log line's stamp <PRI>Mmm dd hh:mm:ss -> <PRI><TIME>, and its [pid] -> [<PID>]
#   - the supervisor's kill lines, kill <pid> and kill -9 <pid> -> <PID>
#   - the seconds a held reboot has left, "reboots in N s" -> "reboots in <S> s"
#   - the longest silence of the poller the board has counted, in empty reads of its channel
#     FIFO (a measure of time): "..._counter_max = N" and "MB master connection error max = N"
#   - the SU's request log: the milliseconds at the head of each line, and every answered
#     identification poll or register read (functions 21, 3 and 4) that repeats a line already
#     seen: how many times the poll cycle ran measures how long a scenario took, not what the
#     board asked
#
# Prints per scenario "same", or why not: the first lines of a unified diff of each artefact
# that differs, FAILED (a step the scenario waits for never came, on either side), or NO
# OUTPUT. Exits 0 only when every scenario ran and is the same on both sides. About 3 minutes
# (reboot 0 waits out three searches of the device line); the scenarios of a side run four at
# a time, the two sides at once.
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
    PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$SRC/tools/differential/scenarios.py" --programs "$programs" --harness "$HARNESS" \
        --out "$WORK/$side" --anchor "$ANCHOR" "${only[@]}" > "$WORK/$side.progress" 2>&1 &
    pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || true; done
echo "A: $A"
echo "B: $B"
echo "ran both sides in $((SECONDS - started)) s"
set +e
PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$SRC/tools/differential/compare.py" "$WORK/A" "$WORK/B" ${DIFF_ONLY:-}
status=$?
set -e
if [ "$status" -eq 0 ] && [ -z "${DIFF_KEEP:-}" ]; then
    rm -rf "$WORK"
else
    echo "artefacts of both sides: $WORK"
fi
exit "$status"
