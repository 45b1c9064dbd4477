#!/bin/bash
# The bench's full form: a Debian armhf root with systemd, the board package
# installed by dpkg, booted with its own units under qemu-system-arm.
#
#   full_image.sh CACHE BOARD_DEB OUT [KEEP]
#       CACHE is the assets cache of `bench_image.sh assets` (the kernel, its
#       modules, busybox, the test-only modules). The Debian root is built
#       once and kept as KEEP/full-<key>.img (KEEP is CACHE unless given),
#       the key naming what went into
#       it (kernel version, suite, package list, recipe). OUT/full.qcow2 is an
#       overlay on it holding the board package and the bench's own pieces;
#       OUT/vmlinuz and OUT/initrd.gz boot it (root=/dev/vda).
#
# Each step runs a job inside the VM: a small busybox initramfs loads the
# disk's modules, mounts the root on /dev/vda, runs the job chrooted in it
# and powers off. debootstrap's first stage runs on the host, in a private
# mount namespace; its second stage runs in the VM, as on the board.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
die() { echo "full_image.sh: $*" >&2; exit 1; }

SUITE=bookworm
MIRROR=http://deb.debian.org/debian
# What the root holds beyond minbase: systemd and its tools, and what the
# board package depends on.
PACKAGES="systemd systemd-sysv udev kmod mount util-linux procps e2fsprogs libc6 libgcc-s1 libstdc++6 init-system-helpers"
# Bumped whenever the root's recipe changes, so that the cache key changes with it.
RECIPE=1
ROOT_MB=1536

# The modules the initramfs loads to reach its root.
DISK_MODULES="virtio_pci virtio_blk crc32c_generic ext4"

# Runs qemu on the disk with the initramfs until the guest powers off; the
# job's verdict is the line "job: status N" on the console.
run_job() {  # disk format initrd log timeout_s
    local disk=$1 fmt=$2 initrd=$3 log=$4 limit=$5
    rm -f "$log"
    timeout "$limit" qemu-system-arm -M virt,highmem=off -cpu cortex-a15 -smp 2 -m 512 -accel tcg,tb-size=64 \
        -nic none -no-reboot -display none -monitor none \
        -kernel "$kdir/tree/boot/vmlinuz-$kver" -initrd "$initrd" -append "console=ttyAMA0 panic=-1 quiet" \
        -drive "if=none,id=root,format=$fmt,file=$disk" -device virtio-blk-pci,drive=root \
        -serial "file:$log" || die "the job's VM did not end in time (console: $log)"
    grep -q "^job: status 0" "$log" || die "the job failed (console: $log)"
}

# An initramfs: static busybox, the disk modules, an init that mounts the
# root and either runs JOBDIR's job.sh in it (then powers off) or, with no
# job, hands over to the root's /sbin/init.
make_initrd() {  # out [jobdir]
    local out=$1 job=${2:-} r
    r=$(mktemp -d)
    mkdir -p "$r"/{bin,dev,proc,sys,root,modules}
    cp "$kdir/tree/bin/busybox" "$r/bin/busybox"
    local i=0 f
    while read -r f; do
        i=$((i + 1))
        cp "$f" "$r/modules/$(printf '%02d' $i)-$(basename "$f")"
    done < <("$here/bench_image.sh" closure "$kdir/tree/lib/modules/$kver" $DISK_MODULES)
    [ -n "$job" ] && cp -a "$job" "$r/job"
    cat > "$r/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in /modules/*.ko; do insmod "$m" || echo "initrd: cannot load $m"; done
n=0
while [ ! -b /dev/vda ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n + 1)); done
if [ ! -d /job ]; then
    mount -t ext4 -o rw /dev/vda /root || { echo "initrd: cannot mount the root"; poweroff -f; }
    # zrn.bench_rm=PATH: a file of the root's taken away before it boots (a
    # package as it was before a file was added to it).
    for word in $(cat /proc/cmdline); do
        case "$word" in zrn.bench_rm=/*) rm -f "/root${word#zrn.bench_rm=}" && echo "initrd: removed ${word#zrn.bench_rm=}" ;; esac
    done
    umount /proc /sys
    mount --move /dev /root/dev
    exec switch_root /root /sbin/init
fi
fsck.ext4 -p /dev/vda >/dev/null 2>&1
mount -t ext4 -o rw /dev/vda /root || { echo "job: status 99 (no root)"; poweroff -f; }
mount -t proc proc /root/proc
mount -t sysfs sysfs /root/sys
mount --bind /dev /root/dev
rm -rf /root/bench-job
cp -a /job /root/bench-job
chroot /root /bin/sh -c 'export PATH=/usr/sbin:/usr/bin:/sbin:/bin; sh -e /bench-job/job.sh'
rc=$?
rm -rf /root/bench-job
umount /root/dev /root/sys /root/proc
sync
umount /root
echo "job: status $rc"
poweroff -f
INIT
    chmod 755 "$r/init"
    (cd "$r" && find . | LC_ALL=C sort | cpio -o -H newc --quiet --reproducible) | gzip -1 > "$out"
    rm -rf "$r"
}

# The Debian root: first stage on the host, second stage in the VM.
base_image() {  # image
    local img=$1 work=$1.work
    rm -rf "$work"
    mkdir -p "$work"
    local root=$work/root
    echo "full_image.sh: debootstrap's first stage ($SUITE, armhf)" >&2
    unshare -m --propagation private debootstrap --foreign --arch=armhf --variant=minbase \
        --include="$(echo "$PACKAGES" | tr ' ' ',')" "$SUITE" "$root" "$MIRROR" > "$work/first-stage.log" 2>&1 ||
        die "debootstrap's first stage failed: $work/first-stage.log"
    # The kernel's modules (the kernel itself is booted from outside).
    mkdir -p "$root/usr/lib/modules"
    cp -a "$kdir/tree/lib/modules/$kver" "$root/usr/lib/modules/"
    mkdir -p "$work/job"
    cat > "$work/job/job.sh" <<JOB
/debootstrap/debootstrap --second-stage
depmod $kver
echo zrn01 > /etc/hostname
: > /etc/machine-id
rm -rf /var/cache/apt/archives/*.deb /var/lib/apt/lists/*
JOB
    make_initrd "$work/initrd.gz" "$work/job"
    truncate -s "${ROOT_MB}M" "$work/root.img"
    mkfs.ext4 -q -F -L zrn01-root -d "$root" "$work/root.img" || die "mkfs.ext4 -d failed"
    echo "full_image.sh: debootstrap's second stage in the VM (minutes)" >&2
    run_job "$work/root.img" raw "$work/initrd.gz" "$work/second-stage.log" 3600
    mv "$work/root.img" "$img"
    rm -rf "$work"
}

# The board's layer over the cached root: the package installed by dpkg, the
# test-only modules loaded at boot, the control shell on its virtio port.
board_layer() {  # base deb out
    local base=$1 deb=$2 out=$3 job
    job=$(mktemp -d "$out/job.XXXXXX")
    cp "$deb" "$job/board.deb"
    cp "$kdir/modules/zrn_rs485.ko" "$kdir/modules/zrn_gpio.ko" "$job/"
    install -m 755 "$here/bench_control.sh" "$job/control"
    cat > "$job/job.sh" <<JOB
# No service starts while the package is installed offline; it starts at boot.
printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
chmod 755 /usr/sbin/policy-rc.d
dpkg -i /bench-job/board.deb
rm -f /usr/sbin/policy-rc.d
mkdir -p /usr/lib/modules/$kver/extra
cp /bench-job/zrn_rs485.ko /bench-job/zrn_gpio.ko /usr/lib/modules/$kver/extra/
depmod $kver
printf 'zrn_gpio\nzrn_rs485\n' > /etc/modules-load.d/zrn-bench.conf
install -D -m 755 /bench-job/control /usr/local/lib/bench/control
cat > /etc/systemd/system/bench-control.service <<'UNIT'
[Unit]
Description=The bench's control shell on its virtio port
# The port's driver loads when udev meets the device; until then the shell
# waits a moment and is started again.

[Service]
ExecStart=/usr/local/lib/bench/control
Restart=always
RestartSec=1s

[Install]
WantedBy=multi-user.target
UNIT
systemctl enable bench-control.service
JOB
    make_initrd "$job/initrd.gz" "$job"
    rm -f "$out/full.qcow2"
    qemu-img create -q -f qcow2 -b "$base" -F raw "$out/full.qcow2"
    echo "full_image.sh: the board package installed in the VM" >&2
    run_job "$out/full.qcow2" qcow2 "$job/initrd.gz" "$out/install.log" 1200
    rm -rf "$job"
}

main() {
    local cache=$1 deb=$2 out=$3 keep=${4:-$1}
    [ -f "$deb" ] || die "no package $deb"
    cache=$(cd "$cache" && pwd)
    kver=$(cat "$cache/current" 2>/dev/null) || die "run: bench_image.sh assets $cache"
    kdir=$cache/$kver
    [ -e "$kdir/.done" ] || die "run: bench_image.sh assets $cache"
    mkdir -p "$out"
    out=$(cd "$out" && pwd)
    local key base
    key=$(echo "$kver $SUITE $PACKAGES $RECIPE $ROOT_MB" | sha256sum | cut -c1-16)
    mkdir -p "$keep"
    base=$(cd "$keep" && pwd)/full-$key.img
    if [ ! -e "$base" ]; then
        local start=$SECONDS
        base_image "$base"
        echo "full_image.sh: the root built in $((SECONDS - start)) s" >&2
    fi
    board_layer "$base" "$deb" "$out"
    make_initrd "$out/initrd.gz"
    cp "$kdir/tree/boot/vmlinuz-$kver" "$out/vmlinuz"
    echo "$out/full.qcow2"
}

[ $# -eq 3 ] || [ $# -eq 4 ] || die "usage: full_image.sh CACHE BOARD_DEB OUT [KEEP]"
main "$@"
