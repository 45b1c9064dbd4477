#!/bin/bash
# The packages' life in a clean Debian bookworm root, as an integrator's
# machine and Debian's own checks would see it: install, reinstall, upgrade to
# a newer version, remove and purge, with every service start refused by
# policy-rc.d. After purge nothing the packages did not make has gone, and
# nothing they made (files, links, unit state, the programs' home and restart
# log) is left. Then an upgrade from the packages of the layout under
# /opt/zrn, built from the project's own history: the well's data written
# there moves to /var/lib/zrn01, nothing already there is overwritten.
#
# Everything happens in a root this script makes under the build directory and
# removes, inside a private mount namespace; nothing is installed on this
# machine. The root is unpacked from a bookworm tarball made once with
# mmdebstrap from Debian's archive and kept in the build directory. Then
# piuparts runs on the same packages from the same tarball.
#   package_round.sh <build dir> <board .deb> [<other .deb> ...]
set -euo pipefail
if [ "${ZRN_ROUND_INSIDE:-}" != 1 ]; then
    [ "$(id -u)" = 0 ] || { echo "package_round: needs root (chroot, mounts in its own namespace)"; exit 1; }
    export ZRN_ROUND_INSIDE=1
    # The whole round in its own mount and pid namespace: the mounts it makes
    # vanish with it, and nothing of the root outlives it.
    exec unshare --mount --propagation private --pid --fork "$0" "$@"
fi

build=$(realpath "$1")
shift
debs=()
for d in "$@"; do debs+=("$(realpath "$d")"); done
cache="$build/package-round"
base="$cache/bookworm-minbase.tar"
mkdir -p "$cache"
fail=0
bad() { echo "FAIL: $*"; fail=1; }
step() { printf -- '--- %s\n' "$*"; }

# The packages' dependencies are in the tarball, so that the round itself
# needs no network once it is made.
if [ ! -s "$base" ]; then
    step "mmdebstrap bookworm (once; kept as $base)"
    mmdebstrap --mode=root --format=tar --variant=minbase --include=init-system-helpers \
        bookworm "$base.part" http://deb.debian.org/debian
    mv "$base.part" "$base"
fi

root=$(mktemp -d "$cache/root.XXXXXX")
work=$(mktemp -d "$cache/work.XXXXXX")
cleanup() {
    # Whatever is still mounted below the roots (ours, piuparts') comes off
    # first, deepest first, so that removing them never reaches through a mount.
    findmnt -rn -o TARGET | grep -E "^($root|$work)(/|\$)" | sort -r | xargs -r -n1 umount -l || true
    rm -rf --one-file-system "$root" "$work"
}
trap cleanup EXIT
tar -C "$root" -xf "$base"
mount -t proc proc "$root/proc"
# Every start or restart a maintainer script asks for is refused, as on an
# image being prepared.
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }

# Every path of the root with its type, mode and link target, save the
# kernel's file systems and dpkg's and apt's own bookkeeping.
snapshot() {
    (cd "$root" && find . -xdev \( -path ./proc -o -path ./var/lib/dpkg -o -path ./var/log \
        -o -path ./var/cache -o -path ./usr/sbin/policy-rc.d -o -path ./tmp -o -path ./run \) -prune \
        -o -printf '%y %m %p %l\n') | LC_ALL=C sort
}

# A newer version of a package: its upstream version's last number one up,
# the same Debian revision, and a board program renamed to that version, as a
# release of the next program is.
newer_deb() {  # <deb> <out dir>
    local deb=$1 out=$2 tree="$work/newer" version upstream next newer
    rm -rf "$tree"
    dpkg-deb -R "$deb" "$tree"
    version=$(dpkg-deb -f "$deb" Version)
    upstream=${version%-*}
    next=${upstream%.*}.$(( ${upstream##*.} + 1 ))
    newer=$next-${version##*-}
    sed -i "s/^Version: .*/Version: $newer/" "$tree/DEBIAN/control"
    if [ -e "$tree/usr/lib/zrn01/zrn_board_$upstream" ]; then
        mv "$tree/usr/lib/zrn01/zrn_board_$upstream" "$tree/usr/lib/zrn01/zrn_board_$next"
        rm "$tree/var/lib/zrn01/zrn_board_$upstream"
        ln -s "/usr/lib/zrn01/zrn_board_$next" "$tree/var/lib/zrn01/zrn_board_$next"
        (cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
            xargs -0 md5sum > DEBIAN/md5sums)
    fi
    dpkg-deb --root-owner-group -b "$tree" "$out" >/dev/null
    echo "$newer"
}

dpkg_in_root() {  # <what> <dpkg arguments...>
    local what=$1
    shift
    if ! out=$(in_root dpkg "$@" 2>&1); then
        bad "$what: dpkg $*"$'\n'"$out"
        return 1
    fi
    echo "$out"
    # A maintainer script that fails quietly still says so on its output.
    if grep -E "^(dpkg: warning|.*: (error|warning):)" <<<"$out" | grep -v "policy-rc.d denied"; then
        bad "$what: warnings from dpkg $*"
    fi
}

board=${debs[0]}
names=()
for deb in "${debs[@]}"; do
    cp "$deb" "$root/tmp/"
    names+=("$(dpkg-deb -f "$deb" Package)")
done
version=$(dpkg-deb -f "$board" Version)
upstream=${version%-*}
newer=$(newer_deb "$board" "$root/tmp/board-newer.deb")
newer_debs=(/tmp/board-newer.deb)
for deb in "${debs[@]:1}"; do
    v=$(newer_deb "$deb" "$root/tmp/$(basename "$deb" .deb)-newer.deb")
    newer_debs+=("/tmp/$(basename "$deb" .deb)-newer.deb")
    : "$v"
done
in_debs=()
for deb in "${debs[@]}"; do in_debs+=("/tmp/$(basename "$deb")"); done

before=$(snapshot)

step "install ${names[*]} $version"
dpkg_in_root install -i "${in_debs[@]}"
# What the board needs to run, as the integrator's machine has it.
for f in /usr/lib/zrn01/zrn_monitor /usr/lib/zrn01/hubwake "/var/lib/zrn01/zrn_board_$upstream" \
         /var/lib/zrn01/zrn_monitor; do
    in_root test -x "$f" || bad "$f is not there to run"
done
for unit in zrn-hubwake.service zrn-monitor.service; do
    [ -L "$root/etc/systemd/system/multi-user.target.wants/$unit" ] || bad "$unit not enabled"
done
ls "$root"/etc/rc2.d/S*zrn-monitor >/dev/null 2>&1 || bad "init.d script not enabled"
[ -d "$root/etc/ZRN" ] || bad "no /etc/ZRN"

step "reinstall"
dpkg_in_root reinstall -i "${in_debs[@]}"

# What the running programs would have made in the meantime: the logs and
# the restart log, which remove keeps and purge takes away.
mkdir -p "$root/var/lib/zrn01/SYS_LOGS" "$root/var/lib/zrn01/ARCHIVES"
echo "started" > "$root/var/lib/zrn01/SYS_LOGS/cs_log_2026_12"
echo "Restart zrn_board 1" > "$root/etc/ZRN/temp_f_1"

step "upgrade to $newer"
dpkg_in_root upgrade -i "${newer_debs[@]}"
[ "$(in_root dpkg-query -W -f '${Version}' "${names[0]}")" = "$newer" ] || bad "not upgraded to $newer"
in_root test -x "/var/lib/zrn01/zrn_board_${newer%-*}" || bad "zrn_board_${newer%-*} not there after the upgrade"
[ ! -e "$root/var/lib/zrn01/zrn_board_$upstream" ] && [ ! -L "$root/var/lib/zrn01/zrn_board_$upstream" ] ||
    bad "zrn_board_$upstream left after the upgrade"
[ -L "$root/etc/systemd/system/multi-user.target.wants/zrn-monitor.service" ] || bad "zrn-monitor.service not enabled after the upgrade"

step "remove"
dpkg_in_root remove -r "${names[@]}"
[ ! -e "$root/usr/lib/zrn01" ] || bad "/usr/lib/zrn01 left after remove"
[ -s "$root/var/lib/zrn01/SYS_LOGS/cs_log_2026_12" ] || bad "remove took the logs"
[ -s "$root/etc/ZRN/temp_f_1" ] || bad "remove took the restart log"
[ ! -e "$root/lib/systemd/system/zrn-monitor.service" ] || bad "zrn-monitor.service left after remove"

step "purge"
# A package without conffiles is gone with remove already; purge the others.
kept=()
for name in "${names[@]}"; do
    if in_root dpkg-query -W -f '${Status}\n' "$name" 2>/dev/null | grep -q config-files; then kept+=("$name"); fi
done
[ "${kept[0]:-}" = "${names[0]}" ] || bad "${names[0]} left no configuration after remove"
dpkg_in_root purge -P "${kept[@]}"
after=$(snapshot)
gone=$(comm -23 <(echo "$before") <(echo "$after"))
left=$(comm -13 <(echo "$before") <(echo "$after"))
[ -z "$gone" ] || bad "gone after purge, though the packages did not make it:"$'\n'"$gone"
[ -z "$left" ] || bad "left after purge:"$'\n'"$left"
for name in "${names[@]}"; do
    if in_root dpkg-query -W -f '${Status}\n' "$name" 2>/dev/null | grep -q "installed\|config-files"; then
        bad "$name still known to dpkg"
    fi
done

# The last commit whose packages put everything under /opt/zrn: programs,
# and beside them what they wrote (SYS_LOGS, SETTINGS, ARCHIVES, PROTOKOLS).
# Its packages are built from that commit's own tree, once, and kept.
OLD_LAYOUT_COMMIT=686d873a8055f48e0e7a6d18012493775cdc0e67
old_layout_debs() {
    local dir="$cache/old-layout-${OLD_LAYOUT_COMMIT:0:12}" src
    src=$(cd "$(dirname "$0")/.." && pwd)
    if ! ls "$dir"/packages/zrn01-board_*.deb >/dev/null 2>&1; then
        rm -rf "$dir"
        mkdir -p "$dir/src"
        git -C "$src" archive "$OLD_LAYOUT_COMMIT" | tar -x -C "$dir/src"
        cmake -S "$dir/src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZRN_TESTS=OFF >/dev/null
        cmake --build "$dir/build" >/dev/null
        (cd "$dir/build" && cpack -G DEB >/dev/null 2>&1)
        mv "$dir/build/packages" "$dir/packages"
        rm -rf "$dir/src" "$dir/build"
    fi
    ls "$dir"/packages/zrn01-board_*.deb "$dir"/packages/zrn01-bench_*.deb
}

# What the programs of the old layout wrote, with a file name of each kind
# the move must carry (a blank, a leading dot, a subdirectory).
plant_old_data() {  # <dir>
    local o=$1
    mkdir -p "$o/SYS_LOGS" "$o/SETTINGS" "$o/ARCHIVES/2026" "$o/PROTOKOLS"
    echo "started" > "$o/SYS_LOGS/cs_log_2026_12"
    printf 'time_type=1\n' > "$o/SETTINGS/PARAMS.cng"
    head -c 65536 /dev/urandom > "$o/ARCHIVES/CY_VEL02M.arh"
    head -c 4096 /dev/urandom > "$o/ARCHIVES/2026/.part one"
    echo "protocol" > "$o/PROTOKOLS/prot_1"
    printf 'boot-a 120\n' > "$o/reboot_record"
}
checksums() {  # <dir>: "<sha256> <path>" of every file under it
    (cd "$1" && find . -type f -exec sha256sum {} + | LC_ALL=C sort -k2)
}

# The old layout's packages installed in the root.
install_old_layout() {
    local deb old=()
    for deb in "${old_debs[@]}"; do
        cp "$deb" "$root/tmp/old-$(basename "$deb")"
        old+=("/tmp/old-$(basename "$deb")")
    done
    dpkg_in_root "old layout install" -i "${old[@]}"
    in_root test -x "/opt/zrn/zrn_board_$upstream" || bad "the old package has no /opt/zrn/zrn_board_$upstream"
}

# From the old layout to this one, with /var/lib/zrn01 empty (everything
# moves and /opt/zrn goes) or already holding a settings file of its own
# (which stays as it is, and the old one stays under /opt/zrn).
old_layout_round() {  # <conflict 0|1>
    local conflict=$1 o="$root/opt/zrn" h="$root/var/lib/zrn01" want got out old
    step "upgrade from the layout under /opt/zrn (${OLD_LAYOUT_COMMIT:0:7}), $([ "$conflict" = 1 ] && echo "a settings file and an archive already in /var/lib/zrn01" || echo "nothing in /var/lib/zrn01")"
    install_old_layout
    rm -rf "$work/planted"
    plant_old_data "$work/planted"
    want=$(checksums "$work/planted")
    cp -a "$work/planted/." "$o/"
    if [ "$conflict" = 1 ]; then
        mkdir -p "$h/SETTINGS" "$h/ARCHIVES"
        printf 'time_type=2\n' > "$h/SETTINGS/PARAMS.cng"
        printf '0000' > "$h/ARCHIVES/zrn_arch"
    fi
    if ! out=$(in_root dpkg -i "${in_debs[@]}" 2>&1); then
        bad "upgrade from the old layout: dpkg -i"$'\n'"$out"
        return
    fi
    echo "$out" | grep -E "zrn01-board: |warning" || true
    # Only where a file had to stay does dpkg say that /opt/zrn (and so
    # /opt, which the old package listed too) still holds something.
    allowed='^$'
    [ "$conflict" = 0 ] || allowed="^dpkg: warning: unable to delete old directory '/opt(/zrn)?': Directory not empty\$"
    if grep -E "^(dpkg: warning|.*: (error|warning):)" <<<"$out" | grep -v "policy-rc.d denied" | grep -Ev "$allowed"; then
        bad "upgrade from the old layout: warnings"
    fi
    [ "$(in_root dpkg-query -W -f '${Version}' zrn01-board)" = "$version" ] || bad "not upgraded to $version"
    for item in SYS_LOGS SETTINGS ARCHIVES PROTOKOLS reboot_record; do
        [ "$conflict" = 1 ] && { [ "$item" = SETTINGS ] || [ "$item" = ARCHIVES ]; } && continue
        grep -qx "zrn01-board: moved /opt/zrn/$item to /var/lib/zrn01/$item" <<<"$out" ||
            bad "preinst did not say it moved /opt/zrn/$item"
    done
    # Every file the old layout held is there with what it held: moved to
    # /var/lib/zrn01, or, where a file of that name was there already, kept
    # under /opt/zrn.
    got=$( (checksums "$h"; [ ! -d "$o" ] || checksums "$o") | LC_ALL=C sort -k2)
    if [ "$conflict" = 1 ]; then
        grep -qx "zrn01-board: kept /opt/zrn/SETTINGS/PARAMS.cng: /var/lib/zrn01/SETTINGS/PARAMS.cng is there already" <<<"$out" ||
            bad "preinst did not say it kept /opt/zrn/SETTINGS/PARAMS.cng"
        [ "$(cat "$h/SETTINGS/PARAMS.cng")" = "time_type=2" ] || bad "/var/lib/zrn01/SETTINGS/PARAMS.cng was overwritten"
        # An archive of its own in /var/lib/zrn01: the old one stays whole
        # beside it, never mixed in.
        grep -qx "zrn01-board: kept /opt/zrn/ARCHIVES: /var/lib/zrn01/ARCHIVES holds an archive already" <<<"$out" ||
            bad "preinst did not say it kept /opt/zrn/ARCHIVES"
        [ "$(cd "$h/ARCHIVES" && find . -type f)" = "./zrn_arch" ] ||
            bad "/var/lib/zrn01/ARCHIVES was mixed with the old archive: $(cd "$h/ARCHIVES" && find .)"
        [ "$(cd "$o" && find . -type f | LC_ALL=C sort | tr '\n' ' ')" = "./ARCHIVES/2026/.part one ./ARCHIVES/CY_VEL02M.arh ./SETTINGS/PARAMS.cng " ] ||
            bad "/opt/zrn holds other than the files kept: $(cd "$o" && find .)"
        want=$( (echo "$want"; checksums "$h" | grep -E ' \./(SETTINGS/PARAMS\.cng|ARCHIVES/zrn_arch)$') | LC_ALL=C sort -k2)
    else
        [ ! -e "$o" ] || bad "/opt/zrn left: $(cd "$o" && find .)"
    fi
    [ "$got" = "$want" ] || bad "what the old layout held is not all there:"$'\n'"$(diff <(echo "$want") <(echo "$got"))"
    dpkg_in_root "purge after the old layout" -P "${names[@]}"
    # The settings file the board could not move is the integrator's to
    # look at; the test takes it away to compare the root with the start.
    rm -rf "$root/opt/zrn"
    left=$(comm -3 <(echo "$before") <(snapshot))
    [ -z "$left" ] || bad "the root differs after the old layout's round:"$'\n'"$left"
}
# The old layout as boards in the field may hold it, and the move's answer:
#   odd      names with blanks, a newline, leading dashes and a glob, an empty
#            directory, a deep tree, an archive of tens of MB, a file no one
#            may read, merged entry by entry into a SYS_LOGS already there;
#            SETTINGS a relative link out of /opt/zrn (moved, it would point
#            elsewhere: it stays, named); in /var/lib/zrn01 a link to /etc
#            where a directory comes, a directory where a file comes, a file
#            where a directory comes: all of those stay, named, and nothing
#            is written through the link
#   linked   /opt/zrn itself a link to the data partition: nothing is moved
#            through it, the data stays there, named
#   removed  the old package removed (not purged) before the install: its
#            data, which it left for a reinstall, moves as in an upgrade
# Every file planted is there afterwards with what it held and its mode.
odd_old_layout_round() {  # <odd|linked|removed>
    local kind=$1 o="$root/opt/zrn" h="$root/var/lib/zrn01" d out want got line
    step "upgrade from the layout under /opt/zrn (${OLD_LAYOUT_COMMIT:0:7}), $kind"
    install_old_layout
    local -a says=()
    case "$kind" in
    odd)
        d="$root/opt/zrn-data"
        mkdir -p "$o/SYS_LOGS/a b" "$o/SYS_LOGS/-rf" "$o/SYS_LOGS/empty" "$o/SYS_LOGS/d1/d2/d3/d4/d5" \
            "$o/SYS_LOGS/sub" "$o/ARCHIVES" "$o/PROTOKOLS" "$d/settings" "$h/SYS_LOGS" "$h/reboot_record"
        echo 1 > "$o/SYS_LOGS/a b/c d"
        echo 2 > "$o/SYS_LOGS/-rf/-rf"
        echo 3 > "$o/SYS_LOGS/*"
        echo 4 > "$o/SYS_LOGS/new"$'\n'"line"
        echo 5 > "$o/SYS_LOGS/--"
        echo 6 > "$o/SYS_LOGS/d1/d2/d3/d4/d5/cs_log_2026_12"
        echo 7 > "$o/SYS_LOGS/sub/zrn-planted-log"
        head -c 41943040 /dev/urandom > "$o/ARCHIVES/CY_VEL02M.arh"
        echo 8 > "$o/PROTOKOLS/prot_1"
        echo 10 > "$o/ARCHIVES/locked.arh"
        chmod 000 "$o/ARCHIVES/locked.arh"
        echo 9 > "$o/reboot_record"
        printf 'time_type=1\n' > "$d/settings/PARAMS.cng"
        ln -s ../zrn-data/settings "$o/SETTINGS"
        ln -s /etc "$h/SYS_LOGS/sub"
        echo "mine" > "$h/PROTOKOLS"
        echo "mine" > "$h/reboot_record/boot-a"
        says=("moved /opt/zrn/SYS_LOGS/a b to /var/lib/zrn01/SYS_LOGS/a b"
              "moved /opt/zrn/SYS_LOGS/-rf to /var/lib/zrn01/SYS_LOGS/-rf"
              "moved /opt/zrn/SYS_LOGS/* to /var/lib/zrn01/SYS_LOGS/*"
              "moved /opt/zrn/SYS_LOGS/-- to /var/lib/zrn01/SYS_LOGS/--"
              "moved /opt/zrn/SYS_LOGS/empty to /var/lib/zrn01/SYS_LOGS/empty"
              "moved /opt/zrn/SYS_LOGS/d1 to /var/lib/zrn01/SYS_LOGS/d1"
              "kept /opt/zrn/SYS_LOGS/sub: /var/lib/zrn01/SYS_LOGS/sub is there already"
              "kept /opt/zrn/SETTINGS: it is a symbolic link"
              "moved /opt/zrn/ARCHIVES to /var/lib/zrn01/ARCHIVES"
              "kept /opt/zrn/PROTOKOLS: /var/lib/zrn01/PROTOKOLS is there already"
              "kept /opt/zrn/reboot_record: /var/lib/zrn01/reboot_record is there already") ;;
    linked)
        d="$root/srv/zrn-data"
        mkdir -p "$root/srv"
        mv "$o" "$d"
        ln -s /srv/zrn-data "$o"
        plant_old_data "$d"
        says=()
        for line in SYS_LOGS SETTINGS ARCHIVES PROTOKOLS reboot_record; do
            says+=("kept /srv/zrn-data/$line: /opt/zrn is a symbolic link to /srv/zrn-data")
        done ;;
    removed)
        d=""
        plant_old_data "$o"
        # (dpkg says /opt/zrn was not empty: the data stays, as it should.)
        out=$(in_root dpkg -r "${names[@]}" 2>&1) || bad "old layout remove: dpkg -r"$'\n'"$out"
        says=()
        for line in SYS_LOGS SETTINGS ARCHIVES PROTOKOLS reboot_record; do
            says+=("moved /opt/zrn/$line to /var/lib/zrn01/$line")
        done ;;
    esac
    # The planted files with their sums and modes, each under the directory
    # it is in (the old programs go with their package).
    sums() {
        local r
        { for r in "$h" "$o" ${d:+"$d"}; do [ ! -d "$r" ] || [ -L "$r" ] || checksums "$r"; done | LC_ALL=C sort
          for r in "$h" "$o" ${d:+"$d"}; do [ ! -d "$r" ] || [ -L "$r" ] || find "$r" -type f -printf '%m %f\n'; done |
            LC_ALL=C sort
        } | sed -E '/ (\.\/)?(bench\/)?(zrn_monitor|hubwake|zrn_su_sim|zrn_board_[0-9.]+)$/d'
    }
    want=$(sums)
    if ! out=$(in_root dpkg -i "${in_debs[@]}" 2>&1); then
        bad "upgrade from the old layout ($kind): dpkg -i"$'\n'"$out"
        return
    fi
    grep -E "zrn01-board: |warning" <<<"$out" || true
    if grep -E "^(dpkg: warning|.*: (error|warning):)" <<<"$out" | grep -v "policy-rc.d denied" |
            grep -Ev "^dpkg: warning: unable to delete old directory '/opt(/zrn)?': Directory not empty\$"; then
        bad "upgrade from the old layout ($kind): warnings"
    fi
    for line in "${says[@]}"; do
        grep -qxF "zrn01-board: $line" <<<"$out" || bad "upgrade from the old layout ($kind): preinst did not say: $line"
    done
    got=$(sums)
    [ "$got" = "$want" ] || bad "upgrade from the old layout ($kind): files or modes differ:"$'\n'"$(diff <(echo "$want") <(echo "$got"))"
    case "$kind" in
    odd)
        [ ! -e "$root/etc/zrn-planted-log" ] || bad "the move wrote through /var/lib/zrn01/SYS_LOGS/sub into /etc"
        [ ! -e "$h/SETTINGS" ] && [ ! -L "$h/SETTINGS" ] || bad "/opt/zrn/SETTINGS, a relative link, was carried into /var/lib/zrn01"
        [ -s "$h/ARCHIVES/CY_VEL02M.arh" ] && [ -f "$h/SYS_LOGS/new"$'\n'"line" ] || bad "the odd names or the archive did not move" ;;
    linked)
        [ ! -e "$h/SETTINGS" ] || bad "the data was moved through the link /opt/zrn" ;;
    removed)
        [ ! -e "$o" ] || bad "/opt/zrn left: $(cd "$o" && find .)" ;;
    esac
    dpkg_in_root "purge after the old layout ($kind)" -P "${names[@]}"
    # What stayed (named) is the integrator's; the test takes it away.
    rm -rf "$root/opt/zrn" ${d:+"$d"}
    left=$(comm -3 <(echo "$before") <(snapshot))
    [ -z "$left" ] || bad "the root differs after the old layout's round ($kind):"$'\n'"$left"
}
mapfile -t old_debs < <(old_layout_debs)
old_layout_round 0
old_layout_round 1
for kind in odd linked removed; do odd_old_layout_round "$kind"; done

# Debian's own check of the same packages from the same base: install and
# purge, with its own list of what may and may not be left behind. (It can
# test an upgrade only of a package the archive knows; the round above does.)
step "piuparts"
gz="$cache/bookworm-minbase.tar.gz"
[ "$gz" -nt "$base" ] || gzip -1 -c "$base" > "$gz"
if ! piuparts --basetgz="$gz" -d bookworm -m http://deb.debian.org/debian --tmpdir="$work" \
        "${debs[@]}" > "$work/piuparts.log" 2>&1; then
    grep -E "ERROR|FAIL" "$work/piuparts.log" | tail -n 40
    bad "piuparts failed"
fi
grep -E "INFO: (PASS|Can't test)" "$work/piuparts.log" || true

[ "$fail" = 0 ] && echo "package round: ok (${names[*]} $version -> $newer)"
exit "$fail"
