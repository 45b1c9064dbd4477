#!/bin/bash
# The board's diagnostic output (on standard input) in a technician's words, for
# sim/wellpad.sh. Everything the board prints stays in board.out; this picks the
# lines that tell the story, each as soon as it is written.
say() { printf '[board %s] %s\n' "$(printf '%(%T)T' -1)" "$*"; }
while IFS= read -r line; do
    case "$line" in
        "Modbus daemon started"*) say "poller started: searching for the SU at addresses 1 to 247" ;;
        "device found: address = "*) say "the SU answered the search at address ${line##* }" ;;
        "**** SU ON:"*) say "connection: ONLINE, SU at address ${line##* }, polled every 200 ms" ;;
        "**** SU OFF:"*) say "connection: LOST the SU at address ${line##* } (10 polls unanswered); searching again from address 1" ;;
        "modbus_master_absent_connection_counter_max"*)
            say "minute step: heartbeat sent, log checked; longest pause of the poller so far: ${line##* } passes" ;;
        "read conf file"*) ;;
        Command*|*rror*) say "$line" ;;
    esac
done
