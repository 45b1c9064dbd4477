#!/bin/bash
# The supervisor's output (on standard input) in a technician's words, for
# sim/wellpad.sh --supervised: its watch cycles with the heartbeat it read and
# the misses counted, the board it starts and stops, and the reboot it asks for.
ROOT=$1
say() { printf '[supervisor %s] %s\n' "$(printf '%(%T)T' -1)" "$*"; }
# The board's processes, by the program file they run (the supervisor starts
# it by a relative name).
board_pids() {
    local p
    for p in /proc/[0-9]*; do
        case "$(readlink "$p/exe" 2>/dev/null)" in "$ROOT"/app/zrn_board_*) echo -n "${p#/proc/} " ;; esac
    done
}
while IFS= read -r line; do
    case "$line" in
        "ZRN_monitor is running"*) say "running; stopping any board program, then a ten-second start wait" ;;
        "Command:  nohup "*)
            pids=""
            for _ in $(seq 20); do pids=$(board_pids); [ -n "$pids" ] && break; sleep 0.1; done
            say "started the board program: ${line#Command:  nohup } (board processes: ${pids:-none seen})" ;;
        "Command:  kill "*) say "stopping board process ${line##* }" ;;
        "Watch cycle "*)
            misses=${line##*misses }
            beat=${line#*heartbeat }
            beat=${beat%%,*}
            cycle=${line#Watch cycle }
            cycle=${cycle%%:*}
            if [ "$misses" = 0 ]; then
                say "cycle $cycle: heartbeat $beat read, it moved: the board is alive"
            else
                say "cycle $cycle: heartbeat $beat read, unchanged: miss $misses of 3"
            fi ;;
        "ZRN monitor command:  reboot"*)
            sleep 0.2
            say "three cycles without a heartbeat change: REBOOT asked for; the stand-in recorded it $(wc -l < "$ROOT/calls/reboot" 2>/dev/null || echo 0) time(s) in $ROOT/calls/reboot" ;;
        "Command:  du "*|"Command:  rm "*|"logs_file_list"*) say "log space: $line" ;;
        *) say "$line" ;;
    esac
done
