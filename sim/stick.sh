#!/bin/sh
# USB sticks under a simulation root, with nothing mounted on this machine.
#
# A stick's content is the directory ROOT/usb/sdX, kept from one plug to the
# next. "Mounting" it makes ROOT/mnt/tmp a symbolic link to that directory;
# pulling the stick removes the device node and that link, so that whatever
# the board still writes through ROOT/mnt/tmp fails as on a pulled stick.
#
#   stick.sh install ROOT     ROOT/bin/mount and ROOT/bin/umount stand-ins; each
#                             appends its argument line to ROOT/calls/<name>
#   stick.sh plug ROOT sdX    the device node ROOT/dev/sdX appears
#   stick.sh pull ROOT sdX    the node goes, and the mount with it
#   stick.sh nomount ROOT sdX mount refuses the stick (exit status 32) from now on
#   stick.sh mountable ROOT sdX   ... and mounts it again
#   stick.sh show ROOT sdX    what is on the stick
set -eu

usage() {
    echo "usage: stick.sh install ROOT | plug ROOT sdX | pull ROOT sdX | nomount ROOT sdX | mountable ROOT sdX | show ROOT sdX" >&2
    exit 2
}

[ $# -ge 2 ] || usage
cmd=$1
ROOT=$(cd "$2" && pwd)
name=${3:-}
case "$cmd" in
    install) [ $# -eq 2 ] || usage ;;
    *)
        [ $# -eq 3 ] || usage
        # A device name as the board scans for it: sd and one to five more characters.
        case "$name" in sd?|sd??|sd???|sd????|sd?????) ;; *) echo "stick.sh: not a stick name: $name" >&2; exit 2 ;; esac
        case "$name" in */*) echo "stick.sh: not a stick name: $name" >&2; exit 2 ;; esac
        ;;
esac

case "$cmd" in
install)
    mkdir -p "$ROOT/bin" "$ROOT/calls" "$ROOT/usb" "$ROOT/mnt" "$ROOT/dev"
    # The root is written into the stand-ins as a quoted literal.
    q=$(printf '%s' "$ROOT" | sed "s/'/'\\\\''/g")
    cat > "$ROOT/bin/mount" <<SH
#!/bin/sh
# Stand-in for mount under a simulation root: -t auto ROOT/dev/sdX ROOT/mnt/tmp.
root='$q'
echo "\$*" >> "\$root/calls/mount"
dev=\$3
point=\$4
name=\${dev##*/}
if [ "\$#" -ne 4 ] || [ "\$1" != -t ] || [ ! -e "\$dev" ] || [ -e "\$root/usb/\$name.nomount" ]; then
    echo "mount: \$dev: special device does not exist or cannot be mounted" >&2
    exit 32
fi
mkdir -p "\$root/usb/\$name"
if [ -L "\$point" ]; then
    rm -f "\$point"
elif [ -d "\$point" ]; then
    rmdir "\$point" 2>/dev/null || { echo "mount: \$point: not an empty directory" >&2; exit 32; }
fi
ln -s "\$root/usb/\$name" "\$point"
exit 0
SH
    cat > "$ROOT/bin/umount" <<SH
#!/bin/sh
# Stand-in for umount under a simulation root: ROOT/mnt/tmp.
root='$q'
echo "\$*" >> "\$root/calls/umount"
if [ -L "\$1" ]; then
    rm -f "\$1"
    exit 0
fi
echo "umount: \$1: not mounted" >&2
exit 32
SH
    chmod 755 "$ROOT/bin/mount" "$ROOT/bin/umount"
    ;;
plug)
    mkdir -p "$ROOT/dev"
    : > "$ROOT/dev/$name"
    ;;
pull)
    rm -f "$ROOT/dev/$name"
    if [ -L "$ROOT/mnt/tmp" ] && [ "$(readlink "$ROOT/mnt/tmp")" = "$ROOT/usb/$name" ]; then
        rm -f "$ROOT/mnt/tmp"
    fi
    ;;
nomount)
    mkdir -p "$ROOT/usb"
    : > "$ROOT/usb/$name.nomount"
    ;;
mountable)
    rm -f "$ROOT/usb/$name.nomount"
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
