#!/bin/sh
# Installs the Debian packages the build, the tests and the simulated well pad
# need, when any is missing, then checks that every tool and Python module the
# suites run is really there. Safe to run again: it installs nothing when all are.
#
# --no-install-recommends drops what a package only recommends (pymodbus's
# serial back end among it), so every package a test imports or runs is named
# (mmdebstrap only recommends the gpg, libdpkg-perl and mount its root mode uses).
# dpkg-buildpackage takes build-essential as given (dpkg-dev only recommends it);
# diffoscope-minimal's recommended comparators are left out: it is run only to
# show where two builds differ, and reads .deb files with what it depends on.
set -eu
PACKAGES="cmake ninja-build gcc g++ clang libclang-rt-14-dev libgtest-dev libbenchmark-dev
libmodbus-dev pkg-config socat mbpoll python3 python3-pymodbus python3-serial
python3-serial-asyncio qemu-user g++-arm-linux-gnueabihf gzip util-linux file valgrind
dpkg-dev binutils groff-base lintian mmdebstrap piuparts mandoc systemd strace
gpg libdpkg-perl mount systemd-container e2fsprogs coreutils
qemu-system-arm make cpio dosfstools mtools qemu-utils debootstrap debian-archive-keyring gpgv tar findutils apt
build-essential debhelper crossbuild-essential-armhf libc6:armhf libstdc++6:armhf libgcc-s1:armhf diffoscope-minimal
git xz-utils gdb-multiarch"
# The tools and modules the suites use, each with the package that brings it.
TOOLS="cmake:cmake ninja:ninja-build cc:gcc g++:g++ clang++:clang pkg-config:pkg-config
socat:socat mbpoll:mbpoll qemu-arm:qemu-user arm-linux-gnueabihf-g++:g++-arm-linux-gnueabihf
gzip:gzip unshare:util-linux findmnt:util-linux file:file valgrind:valgrind
dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev dpkg-buildflags:dpkg-dev readelf:binutils strings:binutils
groff:groff-base lintian:lintian mmdebstrap:mmdebstrap piuparts:piuparts mandoc:mandoc systemd-analyze:systemd strace:strace
gpg:gpg mount:mount systemd-nspawn:systemd-container nsenter:util-linux
mkfs.ext4:e2fsprogs e2fsck:e2fsprogs debugfs:e2fsprogs truncate:coreutils
setpriv:util-linux qemu-system-arm:qemu-system-arm make:make cpio:cpio mkfs.vfat:dosfstools mtype:mtools mdir:mtools
qemu-img:qemu-utils debootstrap:debootstrap apt-get:apt
dpkg-buildpackage:dpkg-dev dpkg-parsechangelog:dpkg-dev dh:debhelper arm-linux-gnueabihf-gcc:gcc-arm-linux-gnueabihf
diffoscope:diffoscope-minimal git:git xz:xz-utils gdb-multiarch:gdb-multiarch"
MODULES="pymodbus:python3-pymodbus serial:python3-serial serial_asyncio:python3-serial-asyncio"
if [ "${1:-}" = "--sim-only" ]; then
    PACKAGES="cmake ninja-build gcc g++ socat util-linux"
    TOOLS="cmake:cmake ninja:ninja-build cc:gcc g++:g++ socat:socat unshare:util-linux"
    MODULES=""
fi

# The armhf packages are cross-built as Debian does it, against the armhf
# run-time libraries installed beside this machine's own (multiarch), from
# which dpkg-shlibdeps works out the armhf packages' dependencies.
if [ -z "${1:-}" ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
    echo "Adding the armhf architecture to dpkg (multiarch, for the cross build's libraries)"
    [ "$(id -u)" -ne 0 ] && SUDO="sudo" || SUDO=""
    $SUDO dpkg --add-architecture armhf
fi

missing=""
for p in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    echo "Installing:$missing"
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi

# An installed package is not yet a working tool: check each one the suites use.
broken=""
for t in $TOOLS; do
    command -v "${t%%:*}" >/dev/null 2>&1 || broken="$broken ${t%%:*} (package ${t#*:})"
done
for m in $MODULES; do
    /usr/bin/python3 -c "import ${m%%:*}" >/dev/null 2>&1 || broken="$broken python module ${m%%:*} (package ${m#*:})"
done
if [ -z "${1:-}" ] && ! ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a >/dev/null 2>&1; then
    broken="$broken libFuzzer runtime (package libclang-rt-14-dev)"
fi
if [ -n "$broken" ]; then
    echo "deps: missing after install:$broken" >&2
    exit 1
fi
