#!/bin/bash
# The simulated well pad: builds the programs, lays out a fresh simulation root
# (pseudo-terminals on both lines, a sysfs GPIO tree, stand-ins for the commands
# that act on the machine) and runs zrn_board -d in it, showing its output live.
# Ctrl-C stops everything this script started, by process id.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
cd "$SRC"
tests/deps.sh --sim-only

BUILD="$SRC/build/sim"
echo "Building into $BUILD ..."
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZRN_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j 2 >/dev/null

ROOT=$(mktemp -d /tmp/zrn-wellpad.XXXXXX)
mkdir -p "$ROOT"/{dev,bin,mnt,tmp,app,calls,usb,proc/sys/fs,etc/ZRN}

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
cat > "$ROOT/bin/mount" <<SH
#!/bin/sh
echo "\$*" >> "$ROOT/calls/mount"
mkdir -p "$ROOT/mnt/tmp"
SH
cat > "$ROOT/bin/umount" <<SH
#!/bin/sh
echo "\$*" >> "$ROOT/calls/umount"
SH
chmod 755 "$ROOT/bin/mount" "$ROOT/bin/umount"

PIDS=()    # processes this script started
GROUPS_=() # process groups this script started (a program with its forked children)
stop_all() {
    trap - INT TERM EXIT
    for g in "${GROUPS_[@]}"; do kill -- "-$g" 2>/dev/null || true; done
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    echo
    echo "Stopped. The simulation root stays for inspection: $ROOT"
    exit 0
}
trap stop_all INT TERM EXIT

# Each line is a pair of linked pseudo-terminals: the board's end under dev/,
# the far end beside it for the SU or a SCADA master (mbpoll, pymodbus).
socat pty,raw,echo=0,link="$ROOT/dev/ttyS1" pty,raw,echo=0,link="$ROOT/scada" &
PIDS+=($!)
socat pty,raw,echo=0,link="$ROOT/dev/ttyS2" pty,raw,echo=0,link="$ROOT/su" &
PIDS+=($!)
for link in dev/ttyS1 scada dev/ttyS2 su; do
    for _ in $(seq 50); do [ -e "$ROOT/$link" ] && break; sleep 0.1; done
done
# Keep every slave open: the board closes and reopens its lines all the time,
# and a pseudo-terminal whose slave has no open descriptor reads EIO.
exec 7<>"$ROOT/dev/ttyS1" 8<>"$ROOT/scada" 9<>"$ROOT/dev/ttyS2" 6<>"$ROOT/su"

cp "$BUILD/bin/zrn_board" "$ROOT/app/"
# In a process group of its own, so that its poller and archive children stop with it.
( cd "$ROOT/app" && exec setsid env ZRN_ROOT="$ROOT" ./zrn_board -d 6<&- 7<&- 8<&- 9<&- ) > "$ROOT/board.out" 2>&1 &
BOARD=$!
GROUPS_+=($BOARD)

cat <<INFO
Simulated well pad running.
  simulation root : $ROOT
  board program   : $ROOT/app/zrn_board (pid $BOARD)
  event logs      : $ROOT/app/SYS_LOGS/
  board output    : $ROOT/board.out
  SCADA line      : $ROOT/scada  (far end of the board's RS-485_2)
  device line     : $ROOT/su     (far end of the board's RS-485_1)
  stand-in calls  : $ROOT/calls/
Press Ctrl-C to stop.
----------------------------------------------------------------------
INFO
tail -n +1 -f "$ROOT/board.out" &
PIDS+=($!)
wait "$BOARD" || true
echo "zrn_board ended; see $ROOT/board.out"
stop_all
