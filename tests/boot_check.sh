#!/bin/bash
# The board package as a board boots it: a bookworm root with systemd and the
# package installed, booted in a container with no serial lines, no network
# and no right to set the clock. The board finds no SU line, asks for a reboot
# and says why; the container reboots; after three reboots in the hour the
# fourth request is held, the board stays up, and the supervisor's unit is
# still active. The units run with their whole sandbox under a real systemd,
# so a protection that takes away what the programs need (rebooting, the
# clock, GPIO, their home) shows here.
#
# Everything happens inside a private mount and pid namespace made for the
# test, in a root under the build directory that the test removes, even on
# failure (ZRN_BOOT_KEEP=1 keeps it to look at; it holds no mounts); nothing
# is mounted, installed or rebooted on this machine, and it runs under
# tests/guard.sh. The root is unpacked from a tarball made once with
# mmdebstrap and kept beside the package round's; making it needs the
# network and the mount command (mmdebstrap's own mounts, in this script's
# namespace), so it is a step of its own, run before the guarded check:
#   boot_check.sh --base <build dir>          make the tarball, unless it is there
#   tests/guard.sh boot_check.sh <build dir> <board .deb> <bench .deb>
#
# Then the same root boots once more as an integrator sets a board up whose
# lines are adapters that switch direction by themselves: a configuration
# file points both lines at pseudo-terminals with rs485-if-supported, the
# simulated SU (from the bench package) is on the device line, and the board
# must find it and stay up, with its state in `systemctl status`.
set -euo pipefail
if [ "${ZRN_BOOT_INSIDE:-}" != 1 ]; then
    [ "$(id -u)" = 0 ] || { echo "boot_check: needs root (a container and namespaces of its own)"; exit 1; }
    export ZRN_BOOT_INSIDE=1
    # Whatever runs in the namespace (the container with it) is killed when
    # the test ends, however it ends; its /proc shows its own pids, which
    # nspawn looks its child up by.
    exec unshare --mount --propagation private --pid --fork --kill-child --mount-proc "$0" "$@"
fi

make_base=0
if [ "${1:-}" = --base ]; then
    make_base=1
    shift
fi
build=$(realpath "$1")
cache="$build/package-round"
t_start=$SECONDS
fail=0
bad() { echo "FAIL: $*"; fail=1; }
step() { printf -- '--- %s (%ds)\n' "$*" $((SECONDS - t_start)); }

# The smallest root that boots with systemd. The tarball is made again only
# when what goes into it changes.
base="$cache/bookworm-boot.tar"
mm_args=(--mode=root --format=tar --variant=minbase --include=systemd-sysv,init-system-helpers bookworm)
base_current() { [ -s "$base" ] && [ "$(cat "$base.args" 2>/dev/null)" = "${mm_args[*]}" ]; }
if [ "$make_base" = 1 ]; then
    mkdir -p "$cache"
    if ! base_current; then
        step "mmdebstrap ${mm_args[*]} (kept as $base)"
        mmdebstrap "${mm_args[@]}" "$base.part" http://deb.debian.org/debian
        mv "$base.part" "$base"
        echo "${mm_args[*]}" > "$base.args"
    fi
    exit 0
fi
base_current || { echo "boot_check: no current $base: run $0 --base $1 first"; exit 1; }
deb=$(realpath "$2")
bench_deb=$(realpath "$3")

work=$(mktemp -d "$cache/boot.XXXXXX")
root="$work/root"
# A name of its own, so that runs side by side never share nspawn's
# bookkeeping; no image lock, which would stay in /run/systemd/nspawn/locks.
machine="zrn-boot-${work##*.}"
export SYSTEMD_NSPAWN_LOCK=0
nspawn_pid=""
# What of nspawn's bookkeeping in /run was not there before: on a machine
# whose /run is no memory file system nspawn cannot remove it itself.
run_nspawn=/run/systemd/nspawn
made_here=()
for d in "$run_nspawn" "$run_nspawn/propagate"; do [ -e "$d" ] || made_here=("$d" "${made_here[@]}"); done
cleanup() {
    # A container still up (a failed check) ends with its init, before its
    # root goes.
    if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
        leader=$(container_leader) && kill -KILL "$leader" 2>/dev/null
        kill -KILL "$nspawn_pid" 2>/dev/null || true
        wait "$nspawn_pid" 2>/dev/null || true
    fi
    [ -n "${ZRN_BOOT_KEEP:-}" ] || rm -rf --one-file-system "$work"
    rmdir "$run_nspawn/propagate/$machine" "${made_here[@]}" 2>/dev/null || true
}
trap cleanup EXIT
mkdir "$root"
tar -C "$root" -xf "$base"

# Beyond its /proc the test mounts nothing itself (tests/guard.sh covers the
# machine's mount command): systemd-nspawn makes the container's mounts in
# namespaces of its own, which end with it. No network; no clock capability (nspawn does not
# grant it; dropped here so that nothing depends on that default); no serial
# lines (the container's /dev has none); no registration with a machine
# manager: the container stays in this test's own control group
# (--keep-unit), so no system bus is needed.
nspawn=(systemd-nspawn --quiet -D "$root" --machine="$machine" --register=no --keep-unit
    --private-network --drop-capability=CAP_SYS_TIME)

step "install $(basename "$deb")"
# As on an image being prepared: the maintainer scripts' service starts are
# refused (no systemd runs in the container, and the init.d script must not
# start the supervisor at install).
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
cp "$deb" "$root/var/tmp/board.deb"
cp "$bench_deb" "$root/var/tmp/bench.deb"
if ! out=$("${nspawn[@]}" --as-pid2 --console=pipe env DEBIAN_FRONTEND=noninteractive dpkg -i /var/tmp/board.deb /var/tmp/bench.deb </dev/null 2>&1); then
    echo "$out"
    bad "dpkg -i failed"
    exit 1
fi
rm "$root/usr/sbin/policy-rc.d" "$root/var/tmp/board.deb" "$root/var/tmp/bench.deb"
# One machine id for all boots; the journal is kept on disk (bookworm's
# systemd keeps it there when /var/log/journal exists).
tr -d '-' < /proc/sys/kernel/random/uuid > "$root/etc/machine-id"
mkdir -p "$root/var/log/journal"
journal="$root/var/log/journal"

# The board's GPIO as sysfs shows it: the chips whose labels name the ports,
# and the lines the programs use already exported (the kernel makes them at
# the write to export). The LED is PA9 (line 9), the hub's enable line PC0
# (line 64). A unit of the container binds it over its /sys/class
# before the board's units start, so that the units' protections apply to
# it as to the real one (nspawn mounts sysfs over a --bind there, and
# systemd takes /sys/class for mounted already, so a mount unit would not
# mount it).
gpio="$root/srv/sys-class/gpio"
mkdir -p "$gpio"
for chip in 0:PA 32:PB 64:PC; do
    mkdir "$gpio/gpiochip${chip%%:*}"
    echo "${chip#*:}" > "$gpio/gpiochip${chip%%:*}/label"
done
: > "$gpio/export"
: > "$gpio/unexport"
for line in 9 64; do
    mkdir "$gpio/gpio$line"
    echo in > "$gpio/gpio$line/direction"
    echo 0 > "$gpio/gpio$line/value"
done
cat > "$root/etc/systemd/system/gpio-fixture.service" <<'UNIT'
[Unit]
Description=The board's GPIO, as the boot check lays it out
DefaultDependencies=no
After=local-fs.target
Before=sysinit.target zrn-hubwake.service zrn-monitor.service

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/bin/mount --bind /srv/sys-class /sys/class

[Install]
WantedBy=sysinit.target
UNIT
mkdir -p "$root/etc/systemd/system/sysinit.target.wants"
ln -s ../gpio-fixture.service "$root/etc/systemd/system/sysinit.target.wants/gpio-fixture.service"

# Lines of the journal, each after the number of the boot it came in: the
# container's boots share the machine's boot id, so the journal's own boot
# list sees one; each boot starts with the journal's start line.
journal_by_boot() {
    journalctl -D "$journal" --no-pager -o short-iso 2>/dev/null |
        awk '/ systemd-journald\[[0-9]+\]: Journal started$/ { boot++ } { print boot + 0 "\t" $0 }'
}
held_lines() { journalctl -D "$journal" --no-pager -o cat -t zrn_board 2>/dev/null | grep -c '^Reboot held: ' || true; }

# The container's init as this namespace sees it: the child of nspawn that is
# pid 1 of its own pid namespace.
container_leader() {
    local p
    for p in $(ps -o pid= --ppid "$nspawn_pid"); do
        if grep -qE '^NSpid:.*[[:space:]]1$' "/proc/$p/status" 2>/dev/null; then
            echo "$p"
            return 0
        fi
    done
    return 1
}
in_container() {  # <command...>, run by the container's own programs
    local leader
    leader=$(container_leader) || { echo "no container init"; return 1; }
    nsenter --target "$leader" --mount --uts --ipc --net --pid --root --wd -- \
        /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

# The end of a boot of the test, not a reboot: nspawn's first SIGTERM halts
# the container as a power-off would.
halt_container() {
    local t0=$SECONDS
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    while kill -0 "$nspawn_pid" 2>/dev/null && [ $((SECONDS - t0)) -lt 60 ]; do sleep 1; done
    set +e
    kill -0 "$nspawn_pid" 2>/dev/null && kill -KILL "$nspawn_pid"
    wait "$nspawn_pid"
    echo "nspawn ended with $? after the halt"
    set -e
    nspawn_pid=""
}

boot_container() {  # <boot number>
    "${nspawn[@]}" --boot --console=pipe </dev/null >"$work/console.$1" 2>&1 &
    nspawn_pid=$!
}

# Each boot runs until the container ends (a reboot ends nspawn with status
# 133) or a reboot is held. A reboot comes about 21 s into a boot.
BOOT_LIMIT_S=180
declare -a boot_status boot_seconds
boot=0
while :; do
    boot=$((boot + 1))
    step "boot $boot"
    t0=$SECONDS
    boot_container "$boot"
    status=running
    while [ $((SECONDS - t0)) -lt "$BOOT_LIMIT_S" ]; do
        if ! kill -0 "$nspawn_pid" 2>/dev/null; then
            set +e
            wait "$nspawn_pid"
            status=$?
            set -e
            nspawn_pid=""
            break
        fi
        [ "$(held_lines)" = 0 ] || break
        sleep 1
    done
    boot_status[boot]=$status
    boot_seconds[boot]=$((SECONDS - t0))
    echo "boot $boot: ${boot_seconds[boot]} s, nspawn $status"
    [ "$status" = 133 ] && [ "$boot" -lt 6 ] && continue
    break
done

if [ "$boot" != 4 ] || [ "${boot_status[4]}" != running ]; then
    bad "expected three reboots (nspawn status 133) and a fourth boot that stays up; saw ${boot_status[*]}"
    cat "$work/console.$boot"
fi

if [ -n "$nspawn_pid" ]; then
    step "boot $boot: the supervisor while the reboot is held"
    # The clock the container sees is the machine's: it must not be able to
    # set it, whatever runs in it.
    leader=$(container_leader) || bad "no container init under nspawn"
    bnd=$(awk '/^CapBnd:/ { print $2 }' "/proc/${leader:-0}/status" 2>/dev/null || true)
    [ -n "$bnd" ] && (( (16#$bnd >> 25 & 1) == 0 )) || bad "the container may set the clock (CapBnd ${bnd:-unknown})"
    # The hold may come before the supervisor has said it is ready (it starts
    # the board, then waits for its first heartbeat): wait for the unit's
    # start to end, whichever way.
    t0=$SECONDS
    while active=$(in_container systemctl is-active zrn-monitor.service || true)
          [ "$active" = activating ] && [ $((SECONDS - t0)) -lt 120 ]; do
        sleep 1
    done
    echo "systemctl is-active zrn-monitor: $active"
    [ "$active" = active ] || bad "zrn-monitor is $active while the reboot is held"
    restarts=$(in_container systemctl show -P NRestarts zrn-monitor.service || true)
    [ "$restarts" = 0 ] || bad "zrn-monitor restarted $restarts times in the boot"
    # Its watchdog is fed while the board holds (it says it is alive at least
    # once a second while it waits): systemd sees a newer ping.
    ping=$(in_container systemctl show -P WatchdogTimestampMonotonic zrn-monitor.service || true)
    t0=$SECONDS
    while now=$(in_container systemctl show -P WatchdogTimestampMonotonic zrn-monitor.service || true)
          [ "$now" = "$ping" ] && [ $((SECONDS - t0)) -lt 30 ]; do
        sleep 1
    done
    [ -n "$now" ] && [ "$now" != "$ping" ] || bad "zrn-monitor's watchdog saw no ping in 30 s (last at '$ping')"
    hub=$(in_container systemctl show -P Result zrn-hubwake.service || true)
    [ "$hub" = success ] || bad "zrn-hubwake ended with $hub"
    # The held board shows the hold on its LED: the line is set low and high
    # again through the unit's sandbox.
    seen=""
    t0=$SECONDS
    while [ $((SECONDS - t0)) -lt 15 ] && [ "${#seen}" -lt 2 ]; do
        v=$(cat "$gpio/gpio9/value")
        case "$seen" in *"$v"*) ;; *) seen="$seen$v" ;; esac
        sleep 0.2
    done
    [ "${#seen}" = 2 ] || bad "the LED stayed at '$seen' while the reboot is held"
    kill -0 "$nspawn_pid" 2>/dev/null || bad "the container ended while the reboot was held"
    halt_container
fi

step "journal"
lines=$(journal_by_boot)
boots=$(awk -F'\t' 'END { print $1 + 0 }' <<<"$lines")
[ "$boots" = "$boot" ] || bad "the journal shows $boots boots, the container had $boot"
in_boot() { awk -F'\t' -v b="$1" '$1 == b { sub(/^[^\t]*\t/, ""); print }' <<<"$lines"; }
# In every boot the board gives the reason it asks for a reboot when no SU
# line can be opened, and the board's units start and never fail; the hold is
# said once, in the last boot.
reason='zrn_board\[[0-9]+\]: RS-485_1 initialization error\. rs485_error_type = '
for b in $(seq 1 "$boot"); do
    this=$(in_boot "$b")
    echo "boot $b:"
    grep -E "zrn_board\[|zrn_monitor\[[0-9]+\]: (Starting|Heartbeat|Rebooting)|zrn-(monitor|hubwake)\.service(: [^D]| - )" <<<"$this" |
        grep -vE "(Stopping|Stopped) zrn-" | sed 's/^/    /' | head -n 20
    grep -qE "$reason" <<<"$this" || bad "boot $b: no reboot reason from the board"
    held=$(grep -cE 'zrn_board\[[0-9]+\]: Reboot held: ' <<<"$this" || true)
    if [ "$b" -lt 4 ]; then
        [ "$held" = 0 ] || bad "boot $b: a reboot held before three were made"
    else
        [ "$held" = 1 ] || bad "boot $b: the hold said $held times, not once"
    fi
    # A sandbox the program cannot start in, a crash, a missed watchdog or
    # start-up timeout: each ends in the unit's failure.
    ! grep -E "zrn-(monitor|hubwake)\.service: Failed" <<<"$this" || bad "boot $b: a unit of the board failed"
    grep -qE "Finished zrn-hubwake\.service" <<<"$this" || bad "boot $b: zrn-hubwake did not finish"
    grep -qE "Started zrn-monitor\.service" <<<"$this" || bad "boot $b: zrn-monitor was not started"
done
# The hub's wake-up pulse through its own unit's sandbox: the line set as an
# output and driven high, low, high through one descriptor.
[ "$(cat "$gpio/gpio64/direction")" = out ] || bad "the hub's line is not an output"
[ "$(cat "$gpio/gpio64/value")" = 101 ] || bad "the hub's line saw '$(cat "$gpio/gpio64/value")', not the pulse 101"


# --- The board configured for lines that switch direction by themselves ----
step "boot $((boot + 1)): lines from /etc/zrn01/zrn01.conf, the simulated SU on the device line"
boot=$((boot + 1))
cat > "$root/etc/zrn01/zrn01.conf" <<'CONF'
# Both lines are pseudo-terminals here, which have no RS-485 mode.
device_line = /dev/zrn-su
device_direction = rs485-if-supported
scada_line = /dev/zrn-scada
scada_direction = rs485-if-supported
CONF
# The SU on the device line, and a peer that holds the SCADA line's other end
# (nothing is asked on it here). Each links its line's slave where the file
# says, before the supervisor starts the board.
sim_unit() {  # <name> <link> <simulated SU's options...>
    local name=$1 link=$2
    shift 2
    cat > "$root/etc/systemd/system/$name.service" <<UNIT
[Unit]
Description=Boot check: $name on $link
Before=zrn-monitor.service

[Service]
ExecStart=/usr/lib/zrn01/bench/zrn_su_sim --link $link --dir /run/$name --quiet $*
ExecStartPost=/bin/sh -c 'until [ -e $link ]; do sleep 0.1; done'

[Install]
WantedBy=multi-user.target
UNIT
    mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
    ln -sf "../$name.service" "$root/etc/systemd/system/multi-user.target.wants/$name.service"
}
sim_unit sim-su /dev/zrn-su --address 5 --type 3 --speed 4
sim_unit sim-scada /dev/zrn-scada --address 247
# A line of a kind the unit's device policy does not name is allowed by a
# drop-in, as the install section tells an integrator to do.
mkdir -p "$root/etc/systemd/system/zrn-monitor.service.d"
printf '[Service]\nDeviceAllow=char-pts rw\n' > "$root/etc/systemd/system/zrn-monitor.service.d/lines.conf"

boot_started=$EPOCHSECONDS
boot_container "$boot"
t0=$SECONDS
status_text=""
while [ $((SECONDS - t0)) -lt "$BOOT_LIMIT_S" ] && kill -0 "$nspawn_pid" 2>/dev/null; do
    status_text=$(in_container systemctl show -P StatusText zrn-monitor.service 2>/dev/null || true)
    case "$status_text" in "SU 5 online, type 3;"*"SCADA 19200 Bd"*) break ;; esac
    sleep 1
done
echo "status text after $((SECONDS - t0)) s: '$status_text'"
case "$status_text" in
    "SU 5 online, type 3;"*"SCADA 19200 Bd"*) ;;
    *) bad "systemctl status shows '$status_text', not the SU found at 5 and the SCADA line open" ;;
esac
# Without the file this boot would have asked for its reboot about 16 s in;
# it must still be up well after that, with its SU.
while [ $((SECONDS - t0)) -lt 45 ] && kill -0 "$nspawn_pid" 2>/dev/null; do sleep 1; done
if kill -0 "$nspawn_pid" 2>/dev/null; then
    status_text=$(in_container systemctl show -P StatusText zrn-monitor.service 2>/dev/null || true)
    case "$status_text" in
        "SU 5 online, type 3;"*) ;;
        *) bad "45 s into the boot the status is '$status_text'" ;;
    esac
    echo "--- systemctl status zrn-monitor"
    in_container env SYSTEMD_COLORS=0 systemctl status --no-pager --lines=0 zrn-monitor.service | sed 's/^/    /' || true
    # The container's boots share the machine's boot id: -b alone would show
    # them all.
    echo "--- journalctl -u zrn-monitor -b (this boot)"
    in_container journalctl --no-pager -u zrn-monitor.service -b --since "@$boot_started" | sed 's/^/    /' || true
    halt_container
else
    bad "the container ended in the configured boot"
    cat "$work/console.$boot"
fi
this=$(journal_by_boot | awk -F'\t' -v b="$boot" '$1 == b { sub(/^[^\t]*\t/, ""); print }')
! grep -E 'zrn_board\[[0-9]+\]: (RS-485_[12] initialization error|Reboot held)' <<<"$this" ||
    bad "boot $boot: the board asked for a reboot with lines that switch by themselves"
! grep -E "zrn-monitor\.service: Failed" <<<"$this" || bad "boot $boot: zrn-monitor failed"

echo "boot check: ${SECONDS}s in all (boots: ${boot_seconds[*]} s)"
[ "$fail" = 0 ] && echo "boot check: ok (3 reboots with the board's reason, the 4th held, zrn-monitor active; configured lines: SU found, no reboot)"
exit "$fail"
