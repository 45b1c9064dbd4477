#!/bin/sh
# The bench's control line: a shell on ttyS3 that runs the command lines the
# bench writes and answers on the same line. Its input is a pipe, not the
# terminal, so it prompts for nothing and echoes nothing.
stty -F /dev/ttyS3 raw -echo 115200 2>/dev/null
cat /dev/ttyS3 | /bin/sh >/dev/ttyS3 2>&1
