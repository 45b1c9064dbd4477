#!/bin/bash
# The layering check on a copy of the board's sources: the copy as it is
# passes; with a poller module that includes the board process's state, or a
# lower layer that includes the poller's, it fails and names the include.
set -euo pipefail
src=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
check() { /usr/bin/python3 "$src/tools/module_cycles.py" "$scratch/board"; }
plant() {  # file, header
    rm -rf "$scratch/board"
    cp -r "$src/board" "$scratch/board"
    [ -z "$1" ] || echo "#include \"$2\"" >>"$scratch/board/$1"
}
plant "" ""
check >/dev/null || { echo "the unchanged sources fail the check"; exit 1; }
for planted in "jobs/poller/poller.cpp jobs/board/board_process.h" "base/event_log.cpp jobs/poller/poller_process.h" \
    "jobs/board/scada_link.h jobs/archive/archive_process.h"; do
    set -- $planted
    plant "$1" "$2"
    if out=$(check); then
        echo "$1 including $2 passed the check"
        exit 1
    fi
    grep -qF "$1 includes $2" <<<"$out" || { echo "the check failed without naming $1 including $2:"; echo "$out"; exit 1; }
done
echo "every planted include of another process's state was found"
