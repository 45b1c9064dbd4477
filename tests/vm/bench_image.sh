#!/bin/bash
# The board on a bench: what a 32-bit ARM board under qemu-system-arm boots,
# made from Debian's packages, the project's armhf package and the project's
# test-only kernel modules (tests/vm/modules).
#
#   bench_image.sh assets CACHE
#       Debian's armhf kernel (linux-image-armmp), its headers, busybox-static
#       and the C and C++ run-time libraries, fetched through an apt of its
#       own (the host's sources, its own lists and state: nothing of the
#       host's apt or dpkg changes), unpacked under CACHE/<kernel version>,
#       and the test-only modules built against the headers. Done once per
#       kernel version; CACHE/current names the version.
#   bench_image.sh initrd CACHE BOARD_DEB OUT
#       The fast form: an initramfs (OUT/initrd.gz) with busybox, the run-time
#       libraries, the kernel modules the bench needs and the board package's
#       files unpacked, whose init starts the board through the package's
#       init script; OUT/vmlinuz; OUT/home.tar, what the package puts in
#       /var/lib/zrn01 (the board's home, its own disk on the bench).
#   bench_image.sh closure MODDIR MODULE...
#       The modules' files under MODDIR with what they depend on, in loading
#       order (tests/vm/full_image.sh builds its initramfs from it).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
die() { echo "bench_image.sh: $*" >&2; exit 1; }

# Debian packages, armhf unless they name an architecture.
RUNTIME_PACKAGES="busybox-static libc6 libstdc++6 libgcc-s1 sysvinit-utils"

apt_in() {  # cache, then apt-get or apt-cache and its arguments
    local a=$1/apt tool=$2
    shift 2
    mkdir -p "$a/lists/partial" "$a/cache/archives/partial"
    [ -e "$a/status" ] || : > "$a/status"
    "$tool" -qq -o Dir::State::Lists="$a/lists" -o Dir::Cache="$a/cache" -o Dir::State::status="$a/status" \
        -o APT::Architecture="$(dpkg --print-architecture)" -o APT::Architectures::="$(dpkg --print-architecture)" \
        -o APT::Architectures::=armhf -o APT::Sandbox::User=root "$@"
}

assets() {
    local cache=$1
    mkdir -p "$cache"
    cache=$(cd "$cache" && pwd)
    apt_in "$cache" apt-get update
    local image kver
    image=$(apt_in "$cache" apt-cache depends linux-image-armmp:armhf | awk '/Depends: linux-image-/ { sub(":armhf", "", $2); print $2; exit }')
    [ -n "$image" ] || die "no linux-image-armmp in the package lists"
    kver=${image#linux-image-}
    local dir=$cache/$kver
    if [ ! -e "$dir/.done" ]; then
        rm -rf "$dir"
        mkdir -p "$dir/debs" "$dir/tree"
        local hdr=linux-headers-$kver common=linux-headers-${kver%-armmp}-common kbuild
        kbuild=linux-kbuild-$(echo "$kver" | cut -d. -f1,2)
        local want="$image:armhf $hdr:armhf $common $kbuild:$(dpkg --print-architecture)"
        for p in $RUNTIME_PACKAGES; do want="$want $p:armhf"; done
        # shellcheck disable=SC2086
        (cd "$dir/debs" && apt_in "$cache" apt-get download $want)
        for d in "$dir"/debs/*.deb; do dpkg-deb -x "$d" "$dir/tree"; done
        # The headers' Makefile names the common headers by their installed path.
        sed -i "s#^include /usr/src/#include $dir/tree/usr/src/#" "$dir/tree/usr/src/linux-headers-$kver/Makefile"
        rm -rf "$dir/modules"
        cp -r "$here/modules" "$dir/modules"
        make -s -C "$dir/tree/usr/src/linux-headers-$kver" M="$dir/modules" ARCH=arm \
            CROSS_COMPILE=arm-linux-gnueabihf- modules
        touch "$dir/.done"
    fi
    echo "$kver" > "$cache/current"
    echo "$dir"
}

# A module's file under the kernel's module tree, by module name (- and _ alike).
module_file() {  # moddir name
    local pattern
    pattern=$(echo "$2" | sed 's/[-_]/[-_]/g')
    find "$1" -regextype posix-extended -regex ".*/${pattern}\.ko" | head -n 1
}

# The module and what it depends on, dependencies first, each once.
module_closure() {  # moddir name...
    local moddir=$1 name file deps d
    shift
    for name in "$@"; do
        file=$(module_file "$moddir" "$name")
        [ -n "$file" ] || die "no module $name"
        deps=$(strings -a "$file" | sed -n 's/^depends=//p' | tr ',' ' ')
        for d in $deps; do module_closure "$moddir" "$d"; done
        echo "$file"
    done
}

# What the bench loads at boot: the disk, its control port, the sticks, the
# home file system.
BOOT_MODULES="virtio_pci virtio_blk virtio_console crc32c_generic ext4 xhci_pci usb-storage sd_mod vfat nls_cp437 nls_ascii"

initrd() {
    local cache=$1 deb=$2 out=$3
    [ -f "$deb" ] || die "no package $deb"
    local kver dir
    kver=$(cat "$cache/current" 2>/dev/null) || die "run: bench_image.sh assets $cache"
    dir=$cache/$kver
    [ -e "$dir/.done" ] || die "run: bench_image.sh assets $cache"
    mkdir -p "$out"
    out=$(cd "$out" && pwd)
    deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")
    local r
    r=$(mktemp -d "$out/root.XXXXXX")
    # shellcheck disable=SC2064
    trap "rm -rf '$r'" EXIT
    mkdir -p "$r"/{bin,sbin,usr/bin,usr/sbin,lib,etc,proc,sys,dev,tmp,run,var/log,var/lib/zrn01,mnt/tmp,root}
    # busybox and its applets.
    cp "$dir/tree/bin/busybox" "$r/bin/busybox"
    for a in $(qemu-arm "$r/bin/busybox" --list-full 2>/dev/null || true); do
        [ -e "$r/$a" ] || [ -L "$r/$a" ] || ln -s /bin/busybox "$r/$a"
    done
    [ -L "$r/bin/sh" ] || die "busybox lists no applets (qemu-arm missing?)"
    # The run-time libraries and the lsb functions the init script reads.
    cp -a "$dir/tree/lib/." "$r/lib/"
    rm -rf "$r/lib/modules" "$r/lib/firmware"
    [ -d "$dir/tree/usr/lib/arm-linux-gnueabihf" ] && mkdir -p "$r/usr/lib" &&
        cp -a "$dir/tree/usr/lib/arm-linux-gnueabihf" "$r/usr/lib/"
    # The package's files, as dpkg would put them.
    dpkg-deb -x "$deb" "$r"
    (cd "$r/var/lib/zrn01" && tar -cf "$out/home.tar" .)
    # Modules: the boot ones with what they need, and the bench's own.
    local moddir=$dir/tree/lib/modules/$kver
    mkdir -p "$r/lib/modules/$kver"
    module_closure "$moddir" $BOOT_MODULES | awk '!seen[$0]++' > "$out/modules.list"
    local i=0 f
    while read -r f; do
        i=$((i + 1))
        cp "$f" "$r/lib/modules/$kver/$(printf '%02d' $i)-$(basename "$f")"
    done < "$out/modules.list"
    mkdir -p "$r/lib/modules/$kver/bench"
    cp "$dir/modules/zrn_rs485.ko" "$dir/modules/zrn_gpio.ko" "$r/lib/modules/$kver/bench/"
    mkdir -p "$r/etc/bench"
    install -m 755 "$here/bench_init.sh" "$r/etc/bench/rc"
    install -m 755 "$here/bench_control.sh" "$r/etc/bench/control"
    cat > "$r/etc/inittab" <<'TAB'
::sysinit:/etc/bench/rc
::respawn:/etc/bench/control
::shutdown:/bin/umount -a -r
TAB
    ln -sfn /bin/busybox "$r/init"
    (cd "$r" && find . | LC_ALL=C sort | cpio -o -H newc --quiet --reproducible) | gzip -1 > "$out/initrd.gz"
    cp "$dir/tree/boot/vmlinuz-$kver" "$out/vmlinuz"
    rm -rf "$r"
    echo "$out/initrd.gz"
}

case "${1:-}" in
    assets) [ $# -eq 2 ] || die "usage: bench_image.sh assets CACHE"; assets "$2" ;;
    initrd) [ $# -eq 4 ] || die "usage: bench_image.sh initrd CACHE BOARD_DEB OUT"; initrd "$2" "$3" "$4" ;;
    closure) [ $# -ge 3 ] || die "usage: bench_image.sh closure MODDIR MODULE..."; shift; module_closure "$@" | awk '!seen[$0]++' ;;
    *) die "usage: bench_image.sh assets CACHE | initrd CACHE BOARD_DEB OUT | closure MODDIR MODULE..." ;;
esac
