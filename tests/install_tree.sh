#!/bin/bash
# cmake --install into a scratch DESTDIR, never into this machine: the exact
# tree with its modes, the board program under the banner's version, the home
# directory's links to the programs, units that start the supervisor from the
# home directory and name the programs by the prefix given at install time
# and never start the board program themselves, and manual pages that render
# cleanly.
#   install_tree.sh <build dir> <source dir> <with_monitor 0|1>
set -euo pipefail
build=$1 src=$2 monitor=$3
. "$src/tests/install_expect.sh"
version=$(soft_version "$src")
[ -n "$version" ] || { echo "no version in common/cli.h"; exit 1; }
fail=0
bad() { echo "FAIL: $*"; fail=1; }
scratch=$(mktemp -d /tmp/zrn-install-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

for prefix in /opt/zrn /srv/zrn-other; do
    dest="$scratch/${prefix//\//_}"
    DESTDIR=$dest cmake --install "$build" --prefix "$prefix" >/dev/null
    got=$(cd "$dest" && find . -type f -printf '%m %P\n' | LC_ALL=C sort)
    want=$(expected_tree "$prefix" "$version" "$monitor" 1)
    [ "$got" = "$want" ] || bad "tree under $prefix:"$'\n'"$(diff <(echo "$want") <(echo "$got"))"
    links=$(cd "$dest" && find . -type l -printf '%P -> %l\n' | LC_ALL=C sort)
    want=$(expected_links "$prefix" "$version" "$monitor")
    [ "$links" = "$want" ] || bad "links under $prefix:"$'\n'"$(diff <(echo "$want") <(echo "$links"))"
    # Nothing but the files' own directories and the restart log's: the
    # programs make SYS_LOGS, SETTINGS, PROTOKOLS and ARCHIVES themselves.
    extra=$(cd "$dest" && find . -mindepth 1 -type d -empty -printf '%P\n')
    [ "$extra" = "etc/ZRN" ] || bad "empty directories under $prefix: $extra"
    for d in SYS_LOGS SETTINGS PROTOKOLS ARCHIVES; do
        [ ! -e "$dest/var/lib/zrn01/$d" ] || bad "/var/lib/zrn01/$d installed"
    done

    board="$dest$prefix/lib/zrn01/zrn_board_$version"
    cmp -s "$build/bin/zrn_board" "$board" || bad "zrn_board_$version is not the built zrn_board"
    grep -aq "soft ver.%s" "$board" && grep -aqx "$version" <(strings "$board") ||
        bad "zrn_board_$version does not carry its banner's version"

    units="$dest/lib/systemd/system"
    if grep -h '^ExecStart' "$units"/*.service | grep -q zrn_board; then bad "a unit starts zrn_board"; fi
    while read -r unit key value; do
        grep -qx "$key=$value" "$units/$unit" || bad "$unit lacks $key=$value"
    done <<TABLE
zrn-hubwake.service Type oneshot
zrn-hubwake.service RemainAfterExit yes
zrn-hubwake.service ExecStart $prefix/lib/zrn01/hubwake
zrn-hubwake.service Before zrn-monitor.service
zrn-hubwake.service Documentation man:hubwake(8)
zrn-monitor.service After zrn-hubwake.service
zrn-monitor.service Wants zrn-hubwake.service
zrn-monitor.service WorkingDirectory /var/lib/zrn01
zrn-monitor.service ExecStart /var/lib/zrn01/zrn_monitor
zrn-monitor.service Restart on-failure
zrn-monitor.service Type notify
zrn-monitor.service WatchdogSec 120s
zrn-monitor.service StandardOutput journal
zrn-monitor.service Documentation man:zrn_monitor(8) man:zrn_board(8)
zrn-monitor.service TemporaryFileSystem /tmp
zrn-monitor.service ReadWritePaths /var/lib/zrn01 /etc/ZRN -/mnt/tmp
TABLE
    # The sandbox as systemd rates it: the supervisor's unit at 5.0 or less
    # (0 is locked down, 10 is none), the hub pulse's at 2.0 or less.
    for limit in zrn-monitor.service:5.0 zrn-hubwake.service:2.0; do
        unit=${limit%%:*}
        exposure=$(systemd-analyze security --offline=true "$units/$unit" 2>&1 |
                   sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
        [ -n "$exposure" ] && awk -v e="$exposure" -v m="${limit#*:}" 'BEGIN { exit !(e <= m) }' ||
            bad "$unit: exposure '${exposure:-not rated}', more than ${limit#*:}"
    done
    init="$dest/etc/init.d/zrn-monitor"
    sh -n "$init" || bad "init.d script does not parse"
    grep -qx 'DIR="/var/lib/zrn01"' "$init" || bad "init.d script does not run from /var/lib/zrn01"
    grep -qx "HUBWAKE=\"$prefix/lib/zrn01/hubwake\"" "$init" || bad "init.d script does not name $prefix/lib/zrn01/hubwake"
    grep -qx '\. /lib/lsb/init-functions' "$init" || bad "init.d script does not source init-functions"
    grep -q '^# Provides: *zrn-monitor$' "$init" || bad "init.d script has no LSB header"
    if grep -q 'eval' "$init"; then bad "init.d script uses eval"; fi
done

# A prefix the boot files cannot carry as it stands (a blank splits a unit's
# command, '%', quotes and '$' mean something there) is refused, and no unit
# or script naming it is written.
for prefix in "/opt/my zrn" '/opt/zrn$(touch x)' '/opt/zrn%h' relative/zrn; do
    dest="$scratch/refused"
    rm -rf "$dest"
    if out=$(DESTDIR=$dest cmake --install "$build" --prefix "$prefix" 2>&1); then
        bad "prefix '$prefix' was accepted"
    elif ! grep -q "Install prefix '" <<<"$out"; then
        bad "prefix '$prefix' refused without saying why: $out"
    fi
    if [ -n "$(find "$dest" -name '*.service' -o -name 'zrn-monitor' 2>/dev/null)" ]; then
        bad "boot files written for prefix '$prefix'"
    fi
done

dest="$scratch/_opt_zrn"
for page in "$dest"/usr/share/man/man*/*.gz; do
    warnings=$(zcat "$page" | groff -man -Tutf8 -ww 2>&1 >/dev/null)
    [ -z "$warnings" ] || bad "$(basename "$page"): $warnings"
    lint=$(zcat "$page" | mandoc -Tlint 2>&1 || true)
    [ -z "$lint" ] || bad "$(basename "$page"): mandoc -Tlint: $lint"
    for section in NAME SYNOPSIS DESCRIPTION FILES ENVIRONMENT "EXIT STATUS" EXAMPLES; do
        zcat "$page" | grep -qx ".SH \"\\?$section\"\\?" || bad "$(basename "$page") has no $section"
    done
done
[ "$fail" = 0 ] && echo "install tree: ok ($version, monitor $monitor)"
exit "$fail"
