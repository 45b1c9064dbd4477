#!/bin/sh
# USB sticks under a simulation root, with nothing mounted on this machine.
#
# A stick's content is the directory ROOT/usb/sdX, kept from one plug to the
# next. ROOT/mnt/tmp is a directory of the board. Mounting a stick there puts
# the directory that /mnt/tmp showed so far aside (ROOT/mnt/.tmp.under/<n>,
# n = the mounts already on it: 0 is the board's own directory), moves the
# stick's content to ROOT/mnt/tmp and leaves ROOT/usb/sdX as a link to it, so
# that the content is read at ROOT/usb/sdX whether mounted or not. The mount
# table ROOT/proc/mounts gets the line "ROOT/dev/sdX ROOT/mnt/tmp auto rw 0 0".
# Unmounting takes the last line of the mount point off and does the reverse:
# what was written to the board's directory while nothing was mounted is on
# flash, hidden under a mount and there again after it.
#
# A stick pulled out while mounted leaves at its place a link that leads
# nowhere, so every access through ROOT/mnt/tmp fails; its table line stays
# until umount, as on the board. It takes along what it held when it was
# mounted (ROOT/usb/.sdX.mounted, kept by mount), not what was written since:
# on the kernel the writes a pull catches in the page cache are lost, and a
# fresh stick pulled in the middle of an export keeps no directory of it
# (the root directory's sector never reached it, the export file's clusters
# were left unreachable).
#
#   stick.sh install ROOT     ROOT/bin/mount and ROOT/bin/umount stand-ins; each
#                             appends its argument line to ROOT/calls/<name>
#   stick.sh plug ROOT sdX    the device node ROOT/dev/sdX appears
#   stick.sh pull ROOT sdX    the node goes, and the stick from under its mount
#   stick.sh nomount ROOT sdX mount refuses the stick (exit status 32) from now on
#   stick.sh mountable ROOT sdX   ... and mounts it again
#   stick.sh show ROOT sdX    what is on the stick
#   stick.sh mounted ROOT     the stick ROOT/mnt/tmp shows (the last mount on it), if any
set -eu

usage() {
    echo "usage: stick.sh install ROOT | plug ROOT sdX | pull ROOT sdX | nomount ROOT sdX | mountable ROOT sdX | show ROOT sdX | mounted ROOT" >&2
    exit 2
}

# A path as the mount table writes it: blank, tab and backslash as octal escapes.
escaped() { printf '%s' "$1" | sed 's/\\/\\134/g; s/ /\\040/g; s/	/\\011/g'; }
unescaped() { sed 's/\\040/ /g; s/\\011/	/g; s/\\134/\\/g'; }

# The stick names mounted on the point, one a line, oldest first.
mounted_names() {
    [ -f "$TABLE" ] || return 0
    # Through the environment: awk -v would undo the escapes.
    P=$(escaped "$1") D=$(escaped "$ROOT/dev/") awk \
        '$2 == ENVIRON["P"] && index($1, ENVIRON["D"]) == 1 { print substr($1, length(ENVIRON["D"]) + 1) }' "$TABLE" |
        unescaped
}
# The stick name of mount n (0 the oldest) on the point.
mount_name() { mounted_names "$1" | sed -n "$(( $2 + 1 ))p"; }

standin_mount() {
    echo "$*" >> "$ROOT/calls/mount"
    if [ "$#" -ne 4 ] || [ "$1" != -t ]; then
        echo "mount: bad usage" >&2
        exit 1
    fi
    dev=$3 point=$4 name=${3##*/}
    if [ ! -e "$dev" ] || [ "$dev" != "$ROOT/dev/$name" ] || [ -e "$ROOT/usb/$name.nomount" ]; then
        echo "mount: $dev: special device does not exist or cannot be mounted" >&2
        exit 32
    fi
    if mounted_names "$point" | grep -qxF -- "$name"; then
        echo "mount: $point: $dev already mounted on $point" >&2
        exit 32
    fi
    depth=$(mounted_names "$point" | wc -l)
    mkdir -p "$ROOT/usb/$name" "$ROOT/mnt/.tmp.under"
    [ -e "$point" ] || [ -L "$point" ] || mkdir -p "$point"
    # What the point showed goes under the new mount; a stick there is read
    # at its hidden place from now on.
    mv -T "$point" "$ROOT/mnt/.tmp.under/$depth"
    if [ "$depth" -gt 0 ]; then
        below=$(mount_name "$point" $(( depth - 1 )))
        if [ -L "$ROOT/usb/$below" ]; then ln -sfn "$ROOT/mnt/.tmp.under/$depth" "$ROOT/usb/$below"; fi
    fi
    rm -rf "$ROOT/usb/.$name.mounted"
    cp -a "$ROOT/usb/$name" "$ROOT/usb/.$name.mounted"
    mv -T "$ROOT/usb/$name" "$point"
    ln -s "$point" "$ROOT/usb/$name"
    printf '%s %s auto rw 0 0\n' "$(escaped "$dev")" "$(escaped "$point")" >> "$TABLE"
}

standin_umount() {
    echo "$*" >> "$ROOT/calls/umount"
    point=${1:-}
    depth=$(mounted_names "$point" | wc -l)
    if [ "$depth" -eq 0 ]; then
        echo "umount: $point: not mounted" >&2
        exit 32
    fi
    depth=$(( depth - 1 ))
    name=$(mount_name "$point" "$depth")
    if [ -L "$point" ]; then
        # A pulled stick: its content went with it.
        rm -f "$point"
    else
        if [ -L "$ROOT/usb/$name" ]; then rm -f "$ROOT/usb/$name"; fi
        mv -T "$point" "$ROOT/usb/$name"
        rm -rf "$ROOT/usb/.$name.mounted"
    fi
    mv -T "$ROOT/mnt/.tmp.under/$depth" "$point"
    if [ "$depth" -gt 0 ]; then
        below=$(mount_name "$point" $(( depth - 1 )))
        if [ -L "$ROOT/usb/$below" ]; then ln -sfn "$point" "$ROOT/usb/$below"; fi
    fi
    # The last line of the point goes.
    P=$(escaped "$point") awk 'NR == FNR { if ($2 == ENVIRON["P"]) last = FNR; next } FNR != last' \
        "$TABLE" "$TABLE" > "$TABLE.new"
    mv "$TABLE.new" "$TABLE"
}

[ $# -ge 2 ] || usage
cmd=$1
ROOT=$(cd "$2" && pwd)
TABLE=$ROOT/proc/mounts
case "$cmd" in
    mount-standin) shift 2; standin_mount "$@"; exit 0 ;;
    umount-standin) shift 2; standin_umount "$@"; exit 0 ;;
esac
name=${3:-}
case "$cmd" in
    install|mounted) [ $# -eq 2 ] || usage ;;
    *)
        [ $# -eq 3 ] || usage
        # A device name as the board scans for it: sd and one to five more characters.
        case "$name" in sd?|sd??|sd???|sd????|sd?????) ;; *) echo "stick.sh: not a stick name: $name" >&2; exit 2 ;; esac
        case "$name" in */*) echo "stick.sh: not a stick name: $name" >&2; exit 2 ;; esac
        ;;
esac

case "$cmd" in
install)
    mkdir -p "$ROOT/bin" "$ROOT/calls" "$ROOT/usb" "$ROOT/mnt/tmp" "$ROOT/dev" "$ROOT/proc"
    [ -e "$TABLE" ] || : > "$TABLE"
    # The stand-ins run this script's own copy, so that the root works on
    # whatever happens to the tree it was installed from.
    cp "$0" "$ROOT/bin/.stick.sh"
    q=$(printf '%s' "$ROOT" | sed "s/'/'\\\\''/g")
    for c in mount umount; do
        cat > "$ROOT/bin/$c" <<SH
#!/bin/sh
# Stand-in for $c under a simulation root (see .stick.sh).
exec /bin/sh '$q/bin/.stick.sh' $c-standin '$q' "\$@"
SH
        chmod 755 "$ROOT/bin/$c"
    done
    ;;
plug)
    mkdir -p "$ROOT/dev"
    : > "$ROOT/dev/$name"
    ;;
pull)
    rm -f "$ROOT/dev/$name"
    if [ -L "$ROOT/usb/$name" ]; then
        at=$(readlink "$ROOT/usb/$name")
        rm -f "$ROOT/usb/$name"
        # What was written while mounted stays behind, out of every path the
        # board or a test reads (a file the board holds open is written on
        # into the void).
        if [ -d "$at" ] && [ ! -L "$at" ]; then
            mkdir -p "$ROOT/mnt/.lost"
            mv -T "$at" "$(mktemp -u "$ROOT/mnt/.lost/$name.XXXXXX")"
        fi
        if [ -d "$ROOT/usb/.$name.mounted" ]; then mv -T "$ROOT/usb/.$name.mounted" "$ROOT/usb/$name"; fi
        ln -sfn "$ROOT/mnt/.pulled/$name" "$at"
    fi
    ;;
nomount)
    mkdir -p "$ROOT/usb"
    : > "$ROOT/usb/$name.nomount"
    ;;
mountable)
    rm -f "$ROOT/usb/$name.nomount"
    ;;
mounted)
    mounted_names "$ROOT/mnt/tmp" | tail -n 1
    ;;
show)
    if [ -d "$ROOT/usb/$name" ]; then
        (cd "$ROOT/usb/$name" && find . -mindepth 1 | sort | while IFS= read -r f; do
            if [ -f "$f" ]; then printf '%s  %s bytes\n' "${f#./}" "$(wc -c < "$f" | tr -d ' ')"; else printf '%s/\n' "${f#./}"; fi
        done)
    else
        echo "stick $name has never been mounted"
    fi
    ;;
*) usage ;;
esac
