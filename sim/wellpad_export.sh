#!/bin/bash
# USB sticks and exports on the simulated well pad, for sim/wellpad.sh: sticks
# plugged in, pulled out, mounted and released, and while an export runs a
# progress bar with the percentage the SU is told (its identification word 2,
# which the simulated SU keeps in su/status), then where the export file landed.
ROOT=$1
STICK=$(dirname "$0")/stick.sh
say() { printf '[usb %s] %s\n' "$(printf '%(%T)T' -1)" "$*"; }
# A whole line per tenth of the way: the SU's lines share the terminal, and a
# bar redrawn in place would run into them.
bar() {
    local pct=$1 width=40 fill
    fill=$(( pct * width / 100 ))
    printf '[usb %s] export %3d%% [%s%s]\n' "$(printf '%(%T)T' -1)" "$pct" \
        "$(printf '%*s' "$fill" '' | tr ' ' '#')" "$(printf '%*s' $(( width - fill )) '' | tr ' ' '.')"
}
sticks() { (cd "$ROOT/dev" && ls -d sd* 2>/dev/null | tr '\n' ' '); }
mounted() { "$STICK" mounted "$ROOT" 2>/dev/null; }
newest_export() {
    # -L: a stick mounted again right after its export is read through its link.
    find -L "$ROOT/usb" -path '*/VEL/KYCT_*/CKB_*/*.arh' -type f -printf '%T@ %p\n' 2>/dev/null | sort -n | tail -1 | cut -d' ' -f2-
}

last_sticks=$(sticks) last_mount=$(mounted) last_status=$(cat "$ROOT/su/status" 2>/dev/null) last_tenth=-1 failed=0
while sleep 0.2; do
    now=$(sticks)
    if [ "$now" != "$last_sticks" ]; then
        for s in $now; do case " $last_sticks " in *" $s "*) ;; *) say "stick $s plugged in" ;; esac; done
        for s in $last_sticks; do case " $now " in *" $s "*) ;; *) say "stick $s pulled out" ;; esac; done
        last_sticks=$now
    fi
    m=$(mounted)
    if [ "$m" != "$last_mount" ]; then
        if [ -n "$m" ]; then say "stick $m mounted on $ROOT/mnt/tmp"; else say "stick ${last_mount} released (mnt/tmp unmounted)"; fi
        last_mount=$m
    fi
    st=$(cat "$ROOT/su/status" 2>/dev/null)
    [ -n "$st" ] && [ "$st" != "$last_status" ] || continue
    last_status=$st
    case "$st" in
        0) failed=0; say "SU archive status 0: no export" ;;
        101) last_tenth=-1 failed=0; say "the board handed the settings block to its archive process: the export starts" ;;
        102)
            f=$(newest_export)
            # What a failed export left on a stick is no export file.
            if [ "$failed" = 1 ]; then
                say "export ended after its failure: no complete export file was written"
            elif [ -n "$f" ]; then
                say "export ended: $f ($(wc -c < "$f") bytes)"
            else
                say "export ended, but no export file is on any stick"
            fi ;;
        104) failed=1; say "export FAILED (the SU was told 104)" ;;
        *)
            if [ "$st" -ge 1 ] 2>/dev/null && [ "$st" -le 100 ]; then
                if [ $(( st / 10 )) != "$last_tenth" ]; then bar "$st"; last_tenth=$(( st / 10 )); fi
            else
                say "SU archive status $st"
            fi ;;
    esac
done
