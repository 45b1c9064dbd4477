#!/bin/sh
# Installs the Debian packages the build, the tests and the simulated well pad
# need, when any is missing. Safe to run again: it does nothing when all are there.
set -eu
PACKAGES="cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libbenchmark-dev
libmodbus-dev pkg-config socat mbpoll python3-pymodbus qemu-user g++-arm-linux-gnueabihf
gzip util-linux file"
[ "${1:-}" = "--sim-only" ] && PACKAGES="cmake ninja-build g++ socat util-linux"
missing=""
for p in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "Installing:$missing"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
