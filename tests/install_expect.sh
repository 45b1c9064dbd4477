# Sourced by the install and package checks: what the board's install must
# hold, paths relative to the root.
#   expected_tree <prefix> <version> <with_monitor 0|1> <with_bench 0|1>
# One "<mode> <path>" line per file. With <packaged> 1, the files debhelper
# adds to the packages too (copyright, changelog, lintian overrides).
#   expected_tree <prefix> <version> <with_monitor 0|1> <with_bench 0|1> [<packaged 0|1>]
expected_tree() {
    local prefix=${1#/} version=$2 monitor=$3 bench=$4 packaged=${5:-0}
    local programs=${prefix:+$prefix/}lib/zrn01
    {
        echo "755 $programs/zrn_board_$version"
        echo "755 $programs/hubwake"
        [ "$monitor" = 1 ] && echo "755 $programs/zrn_monitor"
        echo "644 lib/systemd/system/zrn-hubwake.service"
        echo "644 lib/systemd/system/zrn-monitor.service"
        echo "755 etc/init.d/zrn-monitor"
        echo "644 usr/lib/tmpfiles.d/zrn01.conf"
        echo "644 usr/lib/modules-load.d/zrn01.conf"
        echo "644 usr/share/man/man8/zrn_board.8.gz"
        echo "644 usr/share/man/man8/zrn_monitor.8.gz"
        echo "644 usr/share/man/man8/hubwake.8.gz"
        echo "644 usr/share/man/man5/zrn01.conf.5.gz"
        echo "644 etc/zrn01/zrn01.conf"
        if [ "$packaged" = 1 ]; then
            for pkg in board $([ "$bench" = 1 ] && echo bench); do
                echo "644 usr/share/doc/zrn01-$pkg/copyright"
                echo "644 usr/share/doc/zrn01-$pkg/changelog.Debian.gz"
                echo "644 usr/share/lintian/overrides/zrn01-$pkg"
            done
        fi
        if [ "$bench" = 1 ]; then
            echo "755 $programs/bench/zrn_su_sim"
            echo "644 usr/share/man/man1/zrn_su_sim.1.gz"
        fi
    } | LC_ALL=C sort
}

# The home directory's links to the programs, one "<link> -> <target>" line
# each: the programs are started from there.
#   expected_links <prefix> <version> <with_monitor 0|1>
expected_links() {
    local programs=${1%/}/lib/zrn01 version=$2 monitor=$3
    {
        echo "var/lib/zrn01/zrn_board_$version -> $programs/zrn_board_$version"
        [ "$monitor" = 1 ] && echo "var/lib/zrn01/zrn_monitor -> $programs/zrn_monitor"
    } | LC_ALL=C sort
}

# The version the programs print.
soft_version() {
    sed -n 's/.*VERSION = "\([0-9.]*\)".*/\1/p' "$1/common/cli.h"
}

# The packages' version: the programs' version and the Debian revision, as
# the changelog's newest entry has it.
deb_version() {
    dpkg-parsechangelog -l "$1/debian/changelog" -S Version
}
