#!/bin/sh
# scada_latency asked for help, or given what is no count of requests, sends
# no request and prints no verdict: help exits 0, a wrong argument 2.
set -u
prog=$1
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
failed=0
check() {  # expected-status args...
    want=$1
    shift
    "$prog" "$@" >"$out" 2>"$err"
    got=$?
    if [ "$got" -ne "$want" ]; then
        echo "scada_latency $*: status $got, expected $want"; failed=1
    fi
    if grep -q "met" "$out"; then
        echo "scada_latency $*: a verdict without measuring:"; cat "$out"; failed=1
    fi
    if ! grep -q "^usage: scada_latency" "$out" "$err"; then
        echo "scada_latency $*: no usage"; failed=1
    fi
}
check 0 --help
check 0 -h
check 2 --bogus
check 2 0
check 2 -5
check 2 12x
check 2 ""
check 2 3 4
exit $failed
