#!/bin/sh
# The bench's control line: a shell on ttyS3 that runs the command lines the
# bench writes and answers on the same line. Its input is a pipe, not the
# terminal, so it prompts for nothing and echoes nothing.
#
# The line is held open from here on, and the bench writes no command before
# the ready line: what it wrote earlier would have reached the shell cut
# anywhere (the UART keeps only its last bytes), an open quote in it
# swallowing every later command.
exec 3<>/dev/ttyS3
stty raw -echo 115200 <&3 2>/dev/null
echo "bench: control ready" >&3
cat <&3 | /bin/sh >&3 2>&1
