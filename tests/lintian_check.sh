#!/bin/bash
# Debian's own check of the packages, as pedantic as it goes: any error or
# warning fails; information and pedantic notes are shown, each tag kept
# quiet only by an override in the package that says why.
#   lintian_check.sh <.deb> ...
set -euo pipefail
fail=0
for deb in "$@"; do
    echo "--- lintian -i --pedantic $(basename "$deb")"
    # lintian says once that it runs as root; that is not about the package.
    out=$(lintian -i --pedantic --show-overrides "$deb" 2>&1 |
          grep -v '^running with root privileges is not recommended!$' || true)
    [ -z "$out" ] || echo "$out"
    tags=$(grep -E '^[EW]: ' <<<"$out" || true)
    if [ -n "$tags" ]; then
        echo "FAIL: lintian on $(basename "$deb"):"$'\n'"$tags"
        fail=1
    fi
done
[ "$fail" = 0 ] && echo "lintian: no error or warning ($#)"
exit "$fail"
