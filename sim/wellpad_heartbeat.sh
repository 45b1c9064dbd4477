#!/bin/bash
# Reads the board's heartbeat from the monitor FIFO on descriptor 5, in place of
# the supervisor, and says whether it moved: it changes only while SU data arrive.
last=""
while v=$(od -An -tu1 -N2 <&5) && [ -n "$v" ]; do
    set -- $v
    beat=$(( $1 * 256 + $2 ))
    if [ "$beat" = "$last" ]; then
        note="unchanged: no SU data since the last one"
    else
        note="changed: SU data arriving"
    fi
    printf '[heartbeat %s] %d (%s)\n' "$(printf '%(%T)T' -1)" "$beat" "$note"
    last=$beat
done
