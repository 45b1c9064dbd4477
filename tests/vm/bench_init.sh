#!/bin/sh
# The fast bench's start-up, run by busybox init as its sysinit step: what
# the boot of a board without systemd does before its init scripts, then
# the package's own /etc/init.d/zrn-monitor.
#
# Kernel command-line words it reads:
#   zrn.rs485=0   no software RS-485 on ttyS1 and ttyS2: the stock kernel's
#                 16550A ports, which refuse the RS-485 mode request
#   zrn.board=0   the board is not started (the bench starts it itself)
#
# The integrator's configuration: a test that wants one other than the
# package's writes it onto the home disk as bench/zrn01.conf (debugfs, no
# mount); it is put in place as /etc/zrn01/zrn01.conf before the board
# starts, as an integrator's image would carry it. The home disk is the one
# the host writes before each boot anyway, and a file there needs neither a
# kernel word that could not hold its text nor a disk of its own.
export PATH=/sbin:/usr/sbin:/bin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
mount -t tmpfs -o mode=755 tmpfs /run

rs485=1 board=1
for word in $(cat /proc/cmdline); do
    case "$word" in
        zrn.rs485=0) rs485=0 ;;
        zrn.board=0) board=0 ;;
    esac
done

kver=$(uname -r)
for m in /lib/modules/"$kver"/[0-9]*.ko; do
    insmod "$m" || echo "bench: cannot load $m"
done
insmod /lib/modules/"$kver"/bench/zrn_gpio.ko || echo "bench: cannot load zrn_gpio"
[ "$rs485" = 1 ] && { insmod /lib/modules/"$kver"/bench/zrn_rs485.ko || echo "bench: cannot load zrn_rs485"; }

# The board's home on its own disk, as flash is on the board.
if [ -b /dev/vda ]; then
    fsck.ext4 -p /dev/vda >/dev/null 2>&1
    mount -t ext4 -o rw,noatime /dev/vda /var/lib/zrn01 || echo "bench: cannot mount the home disk"
fi
if [ -f /var/lib/zrn01/bench/zrn01.conf ]; then
    cp /var/lib/zrn01/bench/zrn01.conf /etc/zrn01/zrn01.conf && echo "bench: configuration from the home disk"
fi

hostname zrn01
# The system log onto the console, which the bench reads.
syslogd -O /dev/console
echo "bench: up $(cut -d' ' -f1 /proc/uptime) s"
[ "$board" = 1 ] && /etc/init.d/zrn-monitor start
exit 0
