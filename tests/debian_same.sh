#!/bin/bash
# Two builds of the same source, made in different directories: every .deb
# of the first must be byte for byte the one of the same name in the second.
# Where two differ, diffoscope says where.
#   debian_same.sh FIRST_DIR SECOND_DIR
set -euo pipefail
first=$1 second=$2
fail=0 count=0
for deb in "$first"/*.deb; do
    name=$(basename "$deb")
    other="$second/$name"
    count=$((count + 1))
    if [ ! -f "$other" ]; then
        echo "FAIL: $name is not in $second"
        fail=1
    elif cmp -s "$deb" "$other"; then
        printf '%s  %s\n' "$(sha256sum < "$deb" | cut -d' ' -f1)" "$name"
    else
        echo "FAIL: $name differs between the two builds:"
        diffoscope --text - "$deb" "$other" | head -n 200 || true
        fail=1
    fi
done
for other in "$second"/*.deb; do
    [ -f "$first/$(basename "$other")" ] || { echo "FAIL: $(basename "$other") only in $second"; fail=1; }
done
[ "$count" -gt 0 ] || { echo "FAIL: no package in $first"; fail=1; }
[ "$fail" = 0 ] && echo "reproducible: $count packages the same in both builds"
exit "$fail"
