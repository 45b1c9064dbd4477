# Sourced by the install and package checks: what the board's install must
# hold, one "<mode> <path>" line per file, paths relative to the root.
#   expected_tree <prefix> <version> <with_monitor 0|1> <with_bench 0|1>
expected_tree() {
    local prefix=${1#/} version=$2 monitor=$3 bench=$4
    {
        echo "755 $prefix/zrn_board_$version"
        echo "755 $prefix/hubwake"
        [ "$monitor" = 1 ] && echo "755 $prefix/zrn_monitor"
        echo "644 lib/systemd/system/zrn-hubwake.service"
        echo "644 lib/systemd/system/zrn-monitor.service"
        echo "755 etc/init.d/zrn-monitor"
        echo "644 usr/share/man/man8/zrn_board.8.gz"
        echo "644 usr/share/man/man8/zrn_monitor.8.gz"
        echo "644 usr/share/man/man8/hubwake.8.gz"
        if [ "$bench" = 1 ]; then
            echo "755 $prefix/bench/zrn_su_sim"
            echo "644 usr/share/man/man1/zrn_su_sim.1.gz"
        fi
    } | LC_ALL=C sort
}

# The version the board's banner prints.
soft_version() {
    sed -n 's/.*SOFT_VERSION_TEXT = "\([0-9.]*\)".*/\1/p' "$1/board/base/process_env.h"
}
