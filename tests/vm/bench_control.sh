#!/bin/sh
# The bench's control line: a shell that runs the command lines the bench
# writes and answers on the same line. The line is a virtio port named
# bench.control, not one of the machine's UARTs: it is the bench's, not the
# board's, and carries no line discipline, so nothing echoes, prompts or
# waits on an interrupt the board's lines share.
#
# The port is opened once (it takes one opener) and held, and the bench
# writes no command before the ready line.
port=
for d in /sys/class/virtio-ports/*; do
    [ "$(cat "$d/name" 2>/dev/null)" = bench.control ] && port=/dev/${d##*/}
done
[ -n "$port" ] || { echo "bench: no control port" >/dev/console; exec sleep 5; }
exec 3<>"$port"
echo "bench: control ready" >&3
cat <&3 | /bin/sh >&3 2>&1
