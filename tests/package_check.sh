#!/bin/bash
# The board's Debian package as dpkg-buildpackage made it: its file list is
# the install tree with debhelper's additions, its control fields are right
# for the architecture, its library dependencies cover what its programs
# need, its maintainer scripts are there, and its -dbgsym package beside it
# holds the debug information of every program. Reads the .debs only;
# nothing is installed.
#   package_check.sh <.deb> <architecture> <source dir> <with_monitor 0|1>
set -euo pipefail
deb=$1 arch=$2 src=$3 monitor=$4
. "$src/tests/install_expect.sh"
version=$(soft_version "$src")
package_version=$(deb_version "$src")
fail=0
bad() { echo "FAIL: $*"; fail=1; }
# A new version of the board program needs its changelog entry.
[ "${package_version%-*}" = "$version" ] ||
    bad "the changelog's newest entry is $package_version, the programs are $version"
scratch=$(mktemp -d /tmp/zrn-package-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

echo "--- dpkg-deb -c $(basename "$deb")"
dpkg-deb -c "$deb"
got=$(dpkg-deb -c "$deb" | awk '$1 ~ /^-/ { sub(/^\.\//, "", $6); print $1, $6 }' |
      sed 's/^-rwxr-xr-x /755 /; s/^-rw-r--r-- /644 /' | LC_ALL=C sort)
want=$(expected_tree /usr "$version" "$monitor" 0 1)
[ "$got" = "$want" ] || bad "file list:"$'\n'"$(diff <(echo "$want") <(echo "$got"))"
links=$(dpkg-deb -c "$deb" | awk '$1 ~ /^l/ { sub(/^\.\//, "", $6); print $6, $7, $8 }' | LC_ALL=C sort)
want=$(expected_links /usr "$version" "$monitor")
[ "$links" = "$want" ] || bad "links:"$'\n'"$(diff <(echo "$want") <(echo "$links"))"
dirs=$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ { sub(/^\.\//, "", $6); print $6 }')
for d in SYS_LOGS SETTINGS PROTOKOLS ARCHIVES; do
    if grep -q "/$d/\$" <<<"$dirs"; then bad "$d in the package"; fi
done
grep -qx "etc/ZRN/" <<<"$dirs" || bad "no /etc/ZRN for the restart log"
if grep -q "^opt/" <<<"$dirs"; then bad "the package ships /opt"; fi

echo "--- dpkg-deb -f"
dpkg-deb -f "$deb"
field() { dpkg-deb -f "$deb" "$1"; }
while read -r name value; do
    [ "$(field "$name")" = "$value" ] || bad "$name is '$(field "$name")', not '$value'"
done <<TABLE
Package zrn01-board
Source zrn01
Architecture $arch
Version $package_version
TABLE
maintainer=$(field Maintainer)
[[ "$maintainer" =~ ^[^\<\>]+\ \<[^@\ ]+@[^@\ ]+\.[^@\ ]+\>$ ]] && [[ "$maintainer" != *@localhost* ]] ||
    bad "Maintainer '$maintainer' is no name with a real mail address"

# Every library the programs load must come from a package named in Depends,
# at a version that has the newest glibc symbol version they use.
dpkg-deb -x "$deb" "$scratch/root"
depends=$(field Depends)
declare -A package_of=([libc.so.6]=libc6 [libm.so.6]=libc6 [ld-linux-armhf.so.3]=libc6 [ld-linux-x86-64.so.2]=libc6 [libstdc++.so.6]=libstdc++6 [libgcc_s.so.1]=libgcc-s1)
top=$(zcat "$scratch/root/usr/share/doc/zrn01-board/changelog.Debian.gz" | sed -n '1s/^zrn01 (\([^)]*\)).*/\1/p')
[ "$top" = "$package_version" ] || bad "the packaged changelog's newest entry is '$top', not $package_version"
# The -dbgsym package beside it: the debug information of each program,
# found by the program's build id, as gdb finds it.
dbgsym="$(dirname "$deb")/zrn01-board-dbgsym_${package_version}_$arch.deb"
if [ -f "$dbgsym" ]; then
    dpkg-deb -x "$dbgsym" "$scratch/dbgsym"
else
    bad "no $(basename "$dbgsym") beside the package"
fi
for prog in "$scratch"/root/usr/lib/zrn01/*; do
    [ "$arch" != armhf ] || file "$prog" | grep -q ARM || bad "$(basename "$prog") is not an ARM program"
    for lib in $(readelf -d "$prog" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        pkg=${package_of[$lib]:-}
        [ -n "$pkg" ] || { bad "$(basename "$prog") needs $lib, which no known package provides"; continue; }
        sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends" | grep -qxF "$pkg" || bad "$(basename "$prog") needs $lib, Depends lacks $pkg"
    done
    id=$(readelf -n "$prog" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
    debug="$scratch/dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
    [ -n "$id" ] && [ -s "$debug" ] && readelf -S "$debug" 2>/dev/null | grep -q '\.debug_info' ||
        bad "$(basename "$prog"): no debug information for build id '${id:-none}' in the -dbgsym package"
    if [ "$arch" = armhf ]; then
        # 64-bit time throughout: none of glibc's 32-bit time calls is linked.
        time32=' U (time|clock_gettime|gettimeofday|localtime_r|ctime_r|mktime|nanosleep|clock_nanosleep|stat|fstat|lstat)@'
        if arm-linux-gnueabihf-nm -D "$prog" | grep -E "$time32"; then
            bad "$(basename "$prog") links the 32-bit time or file calls above"
        fi
    fi
    glibc=$(readelf -V --wide "$prog" | grep -o 'Name: GLIBC_[0-9.]*' | sed 's/.*GLIBC_//' | sort -V | tail -n1)
    stated=$(grep -o 'libc6 (>= [0-9.]*)' <<<"$depends" | sed 's/.*>= //; s/)//')
    if [ -n "$glibc" ] && { [ -z "$stated" ] || dpkg --compare-versions "$stated" lt "$glibc"; }; then
        bad "$(basename "$prog") needs GLIBC_$glibc, Depends states libc6 (>= ${stated:-nothing})"
    fi
done

dpkg-deb -e "$deb" "$scratch/control"
for script in preinst postinst prerm postrm; do
    f="$scratch/control/$script"
    [ -x "$f" ] || { bad "no executable $script"; continue; }
    sh -n "$f" || bad "$script does not parse"
done
# debhelper's snippets for the units, the init script and the tmpfiles
# entry, and what the package's own scripts add to them.
while read -r script text; do
    grep -qF -- "$text" "$scratch/control/$script" 2>/dev/null || bad "$script lacks: $text"
done <<'TABLE'
postinst deb-systemd-helper enable 'zrn-monitor.service'
postinst deb-systemd-helper enable 'zrn-hubwake.service'
postinst deb-systemd-invoke $_dh_action 'zrn-monitor.service'
postinst deb-systemd-invoke start 'zrn-hubwake.service'
postinst update-rc.d zrn-monitor defaults
postinst systemd-tmpfiles ${DPKG_ROOT:+--root="$DPKG_ROOT"} --create zrn01.conf
postinst deb-systemd-invoke restart systemd-modules-load.service
preinst merge "$OLD/$item" "$HOME_DIR/$item"
preinst deb-systemd-invoke stop zrn-monitor.service
prerm deb-systemd-invoke stop 'zrn-monitor.service'
prerm deb-systemd-invoke stop 'zrn-hubwake.service'
postrm update-rc.d zrn-monitor remove
postrm deb-systemd-helper purge 'zrn-monitor.service'
postrm rm -rf /var/lib/zrn01
TABLE
# An upgrade must not pulse the hub under a stick being written.
if grep -q "restart 'zrn-hubwake.service'\|_dh_action 'zrn-hubwake.service'" "$scratch/control/postinst"; then
    bad "postinst restarts zrn-hubwake.service on an upgrade"
fi
grep -qx /etc/init.d/zrn-monitor "$scratch/control/conffiles" || bad "init.d script is not a conffile"
grep -qx /etc/zrn01/zrn01.conf "$scratch/control/conffiles" || bad "zrn01.conf is not a conffile"
[ "$fail" = 0 ] && echo "package: ok ($(basename "$deb"))"
exit "$fail"
