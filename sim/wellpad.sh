#!/bin/bash
# The simulated well pad: builds the programs, lays out a fresh simulation root
# (a pseudo-terminal pair on the SCADA line, the simulated SU on the device
# line, a sysfs GPIO tree, stand-ins for the commands that act on the machine)
# and runs zrn_board -d in it. It shows live what a technician looks for: the
# search and the SU found at its address, the polls it answers, the connection
# state, the heartbeat, and where the logs are.
# Ctrl-C stops everything this script started, by process id.
#
#   sim/wellpad.sh [SU options]      e.g. --address 7 --type 2 --protocol 1
#                                    (zrn_su_sim --help lists them; by default an SU of
#                                    type 3 at address 5 with an archive: 200 records
#                                    across the end of a ring of 1000, a new one every
#                                    5 s, a fast archive of 600 registers)
#   sim/wellpad.sh plug [sdX]        while a pad runs (in another terminal): a USB stick
#   sim/wellpad.sh pull [sdX]        is plugged in / pulled out (default sdb); the pad
#                                    shows the export with its progress and where its
#                                    file landed. WELLPAD_ROOT=<root> picks the pad when
#                                    several run; else the one started last.
#   WELLPAD_CLOCK_RATE=30 sim/wellpad.sh   the wall clock of board and SU runs 30 times
#                                    as fast: a heartbeat every 2 s instead of every minute
#   sim/wellpad.sh --supervised [SU options]
#                                    the board under its supervisor, as installed on a
#                                    board: zrn_monitor starts zrn_board_<version> and watches
#                                    its heartbeat, all in a private PID namespace (so the
#                                    supervisor can only ever see the pad's processes), with
#                                    the clock 50 times as fast (a watch cycle every 4 s).
#                                    Stop the board by hand (kill <pid>) and the supervisor
#                                    asks for a reboot after three cycles without a heartbeat.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)

# Plugging and pulling sticks on a running pad: its root is the newest one
# whose script is still alive.
if [ "${1:-}" = plug ] || [ "${1:-}" = pull ]; then
    pad=${WELLPAD_ROOT:-}
    if [ -z "$pad" ]; then
        pad=$(ls -dt /tmp/zrn-wellpad.*/ 2>/dev/null | while read -r d; do
            [ -f "$d/running" ] && [ -d "/proc/$(cat "$d/running")" ] && { echo "${d%/}"; break; }; done)
    fi
    [ -n "$pad" ] && [ -f "$pad/running" ] || { echo "wellpad.sh: no running well pad found" >&2; exit 1; }
    "$SRC/sim/stick.sh" "$1" "$pad" "${2:-sdb}"
    if [ "$1" = plug ]; then
        echo "stick ${2:-sdb} plugged into the well pad at $pad"
    else
        echo "stick ${2:-sdb} pulled out of the well pad at $pad"
    fi
    exit 0
fi

SUPERVISED=0
SU_ARGS=()
for arg in "$@"; do
    if [ "$arg" = --supervised ]; then SUPERVISED=1; else SU_ARGS+=("$arg"); fi
done
# The board message queue outlives the board: it goes with the pad. Its key is
# ftok("$ROOT/tmp/settings", 42): the project id, the device's low byte and the
# inode's low 16 bits.
remove_board_queue() {
    local key_file="$ROOT/tmp/settings" key
    [ -f "$key_file" ] || return 0
    key=$(printf '0x%08x' $(( (42 << 24) | (($(stat -c %d "$key_file") & 0xff) << 16) | ($(stat -c %i "$key_file") & 0xffff) )))
    ipcrm -Q "$key" 2>/dev/null || true
}

if [ "$SUPERVISED" = 1 ] && [ -z "${WELLPAD_IN_PID_NAMESPACE:-}" ]; then
    # The pad's own PID namespace: the supervisor looks for and stops processes
    # named zrn_board, and must never meet one of this machine's. Without root,
    # a user namespace maps this user to root inside it. Everything in it ends
    # with the script; the message queue, which is not the namespace's, is
    # removed here as well in case the script could not.
    export WELLPAD_IN_PID_NAMESPACE=1
    ROOT=$(mktemp -d /tmp/zrn-wellpad.XXXXXX)
    export WELLPAD_ROOT=$ROOT
    trap : INT TERM
    as_root=()
    [ "$(id -u)" = 0 ] || as_root=(--user --map-root-user)
    echo $$ > "$ROOT/running"
    unshare "${as_root[@]}" --pid --fork --mount-proc "$0" "$@" || true
    rm -f "$ROOT/running"
    remove_board_queue
    exit 0
fi
[ "$SUPERVISED" = 1 ] && : "${WELLPAD_CLOCK_RATE:=50}"
case " ${SU_ARGS[*]:-} " in *" --address "*) ;; *) SU_ARGS+=(--address 5) ;; esac
# An SU with an archive to export; the options given on the command line come
# after these and take their place.
SU_ARGS=(--type 3 --protocol 1 --settings-len 300 --record-len 26 --capacity 1000 --records 60 --ring-start 970
         --record-every 5 --fast-len 600 --end-hold 15 "${SU_ARGS[@]}")
cd "$SRC"
tests/deps.sh --sim-only

BUILD="$SRC/build/sim"
echo "Building into $BUILD ..."
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZRN_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j 2 >/dev/null

ROOT=${WELLPAD_ROOT:-$(mktemp -d /tmp/zrn-wellpad.XXXXXX)}
# mnt/tmp is the board's own directory that sticks are mounted on.
mkdir -p "$ROOT"/{dev,bin,mnt/tmp,tmp,app,calls,usb,proc/sys/fs,etc/ZRN}
# The machine's free memory as the board reads it, emulated or not.
ln -sfn /proc/meminfo "$ROOT/proc/meminfo"

# Three GPIO controllers labelled by port, and the lines the board drives:
# PA9 (status LED) and PC0 (USB hub enable).
for chip in 0:A 32:B 64:C; do
    mkdir -p "$ROOT/sys/class/gpio/gpiochip${chip%%:*}"
    echo "${chip##*:}" > "$ROOT/sys/class/gpio/gpiochip${chip%%:*}/label"
done
: > "$ROOT/sys/class/gpio/export"
for n in 9 64; do
    mkdir -p "$ROOT/sys/class/gpio/gpio$n"
    : > "$ROOT/sys/class/gpio/gpio$n/direction"
    : > "$ROOT/sys/class/gpio/gpio$n/value"
done

# Stand-ins: they record what the board asked for and change nothing on this machine.
for cmd in reboot date; do
    cat > "$ROOT/bin/$cmd" <<SH
#!/bin/sh
echo "\$*" >> "$ROOT/calls/$cmd"
echo "[stand-in] $cmd \$*" >&2
SH
    chmod 755 "$ROOT/bin/$cmd"
done
# USB sticks: each one's content under usb/, moved onto mnt/tmp while mounted,
# the mount table in proc/mounts (see sim/stick.sh).
"$SRC/sim/stick.sh" install "$ROOT"


PIDS=()    # processes this script started
GROUPS_=() # process groups this script started (a program with its forked children)
stop_all() {
    trap - INT TERM EXIT
    for g in "${GROUPS_[@]}"; do kill -- "-$g" 2>/dev/null || true; done
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    remove_board_queue
    rm -f "$ROOT/running"
    echo
    echo "Stopped. The simulation root stays for inspection: $ROOT"
    exit 0
}
trap stop_all INT TERM EXIT
# The pad's pid, for "wellpad.sh plug" to find a live pad (in its own PID
# namespace the script outside it has written its own).
[ -n "${WELLPAD_IN_PID_NAMESPACE:-}" ] || echo $$ > "$ROOT/running"

# As installed on a board: the supervisor and zrn_board_<version> side by side
# in the home directory. The supervisor starts the board itself, after its
# ten-second start wait, and reads the heartbeat; the view shows its cycles.
run_supervised() {
    local version
    version=$(sed -n 's/.*SOFT_VERSION_TEXT = "\([0-9.]*\)".*/\1/p' "$SRC/board/base/process_env.h")
    cp "$BUILD/bin/zrn_board" "$ROOT/app/zrn_board_$version"
    cp "$BUILD/bin/zrn_monitor" "$ROOT/app/zrn_monitor"
    ( cd "$ROOT/app" && exec setsid env ZRN_ROOT="$ROOT" "${CLOCK_ENV[@]}" ./zrn_monitor 7<&- 8<&- ) \
        > "$ROOT/monitor.out" 2>&1 &
    local monitor=$!
    GROUPS_+=($monitor)
    cat <<INFO
Simulated well pad running under the supervisor (private PID namespace, clock x$WELLPAD_CLOCK_RATE).
  simulation root : $ROOT
  supervisor      : $ROOT/app/zrn_monitor (pid $monitor), output in $ROOT/monitor.out
  board program   : $ROOT/app/zrn_board_$version, started by the supervisor; its output goes
                    to /dev/null as on a board: read its logs in $ROOT/app/SYS_LOGS/
  SCADA line      : $ROOT/scada  (far end of the board's RS-485_2, for mbpoll)
  simulated SU    : $(grep "SU ready" "$ROOT/su.out" | sed 's/^SU ready: //')
  stand-in calls  : $ROOT/calls/  (a reboot the supervisor asks for is recorded there)
  USB stick       : sim/wellpad.sh plug   /   sim/wellpad.sh pull   (content in $ROOT/usb/sdb)
  try             : kill the board (its pid is shown when it starts) and watch the misses
Press Ctrl-C to stop.
----------------------------------------------------------------------
INFO
    setsid bash -c 'tail -n +1 -f "$1" | "$2" "$3"' wellpad "$ROOT/monitor.out" "$SRC/sim/wellpad_monitor.sh" "$ROOT" &
    GROUPS_+=($!)
    setsid tail -n +2 -f "$ROOT/su.out" &
    GROUPS_+=($!)
    setsid "$SRC/sim/wellpad_export.sh" "$ROOT" &
    GROUPS_+=($!)
    wait "$monitor" || true
    echo "zrn_monitor ended; see $ROOT/monitor.out"
    stop_all
}

# The SCADA line is a pair of linked pseudo-terminals: the board's end under
# dev/, the far end beside it for a SCADA master (mbpoll, pymodbus).
socat pty,raw,echo=0,link="$ROOT/dev/ttyS1" pty,raw,echo=0,link="$ROOT/scada" &
PIDS+=($!)
for link in dev/ttyS1 scada; do
    for _ in $(seq 50); do [ -e "$ROOT/$link" ] && break; sleep 0.1; done
done
# Keep every slave open: the board closes and reopens its lines all the time,
# and a pseudo-terminal whose slave has no open descriptor reads EIO.
exec 7<>"$ROOT/dev/ttyS1" 8<>"$ROOT/scada"

# Optionally a faster wall clock for board and SU alike (the same anchor).
CLOCK_ENV=()
if [ -n "${WELLPAD_CLOCK_RATE:-}" ]; then
    CLOCK_ENV=(LD_PRELOAD="$BUILD/bin/libzrn_fastclock.so" ZRN_FAST_CLOCK="$(printf '%(%s)T' -1) $WELLPAD_CLOCK_RATE")
fi

# The simulated SU links its own pseudo-terminal at dev/ttyS2 and keeps its
# request log and control FIFO in su/. One summary line every 5 seconds.
env ZRN_ROOT="$ROOT" "${CLOCK_ENV[@]}" "$BUILD/bin/zrn_su_sim" "${SU_ARGS[@]}" --summary 5 7<&- 8<&- \
    > "$ROOT/su.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do grep -q "SU ready" "$ROOT/su.out" 2>/dev/null && break; sleep 0.1; done
grep -q "SU ready" "$ROOT/su.out" || { cat "$ROOT/su.out"; exit 1; }

if [ "$SUPERVISED" = 1 ]; then
    run_supervised
    exit 0
fi

# The heartbeat goes to the supervisor's FIFO; this script reads it instead.
mkfifo -m 0600 "$ROOT/tmp/to_monitor_fifo"
exec 5<>"$ROOT/tmp/to_monitor_fifo"

cp "$BUILD/bin/zrn_board" "$ROOT/app/"
# In a process group of its own, so that its poller and archive children stop with it.
( cd "$ROOT/app" && exec setsid env ZRN_ROOT="$ROOT" "${CLOCK_ENV[@]}" ./zrn_board -d 5<&- 7<&- 8<&- ) \
    > "$ROOT/board.out" 2>&1 &
BOARD=$!
GROUPS_+=($BOARD)

cat <<INFO
Simulated well pad running.
  simulation root : $ROOT
  board program   : $ROOT/app/zrn_board (pid $BOARD), output in $ROOT/board.out
  event logs      : $ROOT/app/SYS_LOGS/
  SCADA line      : $ROOT/scada  (far end of the board's RS-485_2, for mbpoll)
  simulated SU    : $(grep "SU ready" "$ROOT/su.out" | sed 's/^SU ready: //')
                    steer it: echo "silent 10" > $ROOT/su/control   (zrn_su_sim --help)
  stand-in calls  : $ROOT/calls/
  USB stick       : sim/wellpad.sh plug   /   sim/wellpad.sh pull   (content in $ROOT/usb/sdb)
Press Ctrl-C to stop.
----------------------------------------------------------------------
INFO

# What the board says, in a technician's words (every line stays in board.out),
# the SU's summaries, and the heartbeat: each in a process group of its own.
setsid bash -c 'tail -n +1 -f "$1" | "$2"' wellpad "$ROOT/board.out" "$SRC/sim/wellpad_board.sh" &
GROUPS_+=($!)
setsid tail -n +2 -f "$ROOT/su.out" &
GROUPS_+=($!)
setsid "$SRC/sim/wellpad_heartbeat.sh" &
GROUPS_+=($!)
setsid "$SRC/sim/wellpad_export.sh" "$ROOT" &
GROUPS_+=($!)
wait "$BOARD" || true
echo "zrn_board ended; see $ROOT/board.out"
stop_all
