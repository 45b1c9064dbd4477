#!/bin/bash
# Runs a command in a private mount namespace in which the machine's own reboot,
# shutdown, systemctl, date, hwclock, mount and umount are covered by a recorder.
# Whatever the command does, it cannot restart this machine, set its clock or
# mount anything; afterwards any attempt is reported and fails the run.
set -euo pipefail
if [ "$(id -u)" -ne 0 ] || ! unshare -m --propagation private true 2>/dev/null; then
    echo "guard: no private mount namespace here (needs root); refusing to run unguarded" >&2
    exit 1
fi
record=$(mktemp /tmp/zrn-guard.XXXXXX)
recorder=$(mktemp /tmp/zrn-guard-cmd.XXXXXX)
cat > "$recorder" <<REC
#!/bin/sh
echo "\$0 \$*" >> "$record"
exit 1
REC
chmod 755 "$recorder"
trap 'rm -f "$record" "$recorder"' EXIT

set +e
unshare -m --propagation private -- /bin/bash -c '
    recorder=$1; shift
    targets=""
    for name in reboot shutdown halt poweroff systemctl date hwclock umount mount; do
        p=$(command -v "$name" 2>/dev/null) || continue
        p=$(readlink -f "$p")
        case " $targets " in *" $p "*) continue ;; esac
        targets="$targets $p"
    done
    # mount itself last: it is needed to cover the others.
    m=$(readlink -f "$(command -v mount)")
    for p in $targets; do
        [ "$p" = "$m" ] && continue
        mount --bind "$recorder" "$p" || exit 99
    done
    mount --bind "$recorder" "$m" || exit 99
    exec "$@"
' guard "$recorder" "$@"
status=$?
set -e
if [ -s "$record" ]; then
    echo "guard: the run tried to act on the machine:" >&2
    cat "$record" >&2
    exit 1
fi
exit $status
