#!/bin/bash
# The Debian packages as dpkg-buildpackage makes them from the tree's files
# (what git tracks, and new files it does not ignore), in a scratch copy
# under OUT, so that the tree itself gets no obj-* directory or debian/tmp.
# The packages, .buildinfo and .changes land in OUT.
#   debian_build.sh OUT native   the host's architecture, unit suite run
#   debian_build.sh OUT nocheck  the same without the check (as a second,
#                                reproducible build is made)
#   debian_build.sh OUT armhf    cross-built: -aarmhf -Pcross,nocheck
#   debian_build.sh OUT source   the source package (.dsc, .orig.tar.xz of
#                                the last commit, .debian.tar.xz)
# JOBS (default 2) is the build's parallel=.
set -euo pipefail
out=$1 kind=$2
src=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-2}
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
upstream=${version%-*}
mkdir -p "$out"
out=$(cd "$out" && pwd)
# The copy's directory name differs per kind, so that two builds never share
# a path, which is what the reproducibility check relies on.
scratch="$out/src-$kind"
rm -rf "$scratch"
mkdir -p "$scratch/zrn01-$upstream"
tree="$scratch/zrn01-$upstream"

options="parallel=$jobs"
args=(-us -uc)
case "$kind" in
    native) args+=(-b) ;;
    nocheck) args+=(-b -Pnocheck); options="$options nocheck" ;;
    armhf)
        args+=(-b -aarmhf -Pcross,nocheck); options="$options nocheck"
        # dpkg-buildpackage compares the compiler's target with the host's.
        export CC=arm-linux-gnueabihf-gcc CXX=arm-linux-gnueabihf-g++ ;;
    source)
        args+=(-S -d)
        # The upstream tarball is the last commit's tree without debian/:
        # the same bytes for the same commit (git archive takes the commit's
        # time for every file), whichever clone makes it.
        git -C "$src" archive --format=tar --prefix="zrn01-$upstream/" HEAD -- . ':(exclude)debian' |
            xz -6 -T1 > "$scratch/zrn01_$upstream.orig.tar.xz"
        tar -C "$scratch" -xf "$scratch/zrn01_$upstream.orig.tar.xz"
        git -C "$src" archive --format=tar HEAD debian | tar -C "$tree" -xf - ;;
    *) echo "debian_build.sh: kind is native, nocheck, armhf or source" >&2; exit 2 ;;
esac
if [ "$kind" != source ]; then
    # The copy's files take the time of copying (tar -m), later than the
    # changelog's date, so that dpkg-deb clamps every one of them to it:
    # a file's age in one checkout or another never reaches the package.
    (cd "$src" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) |
        tar -C "$tree" -m -xf -
fi

echo "--- dpkg-buildpackage ${args[*]} (DEB_BUILD_OPTIONS=\"$options\") in $tree"
if ! (cd "$tree" && DEB_BUILD_OPTIONS="$options" dpkg-buildpackage "${args[@]}") > "$out/build-$kind.log" 2>&1; then
    tail -n 60 "$out/build-$kind.log"
    echo "debian_build.sh: dpkg-buildpackage failed ($out/build-$kind.log)"
    exit 1
fi
grep -E "tests passed|tests failed" "$out/build-$kind.log" || true
find "$scratch" -maxdepth 1 -type f \( -name '*.deb' -o -name '*.changes' -o -name '*.buildinfo' \
    -o -name '*.dsc' -o -name '*.tar.xz' \) -exec mv -f -t "$out" {} +
rm -rf "$scratch"
(cd "$out" && ls -1 *.deb *.dsc 2>/dev/null) || true
