#!/usr/bin/env bash
# The short acceptance check (f401daq check --quick) against one image on the emulated board,
# flat out over TCP. Usage: check_quick.sh F401EMU F401DAQ IMAGE. Exit 77 (skipped) when the
# image has not been built.
set -euo pipefail
emu=$1 daq=$2 image=$3
if [ ! -r "$image" ]; then
    echo "check_quick: no image at $image (scripts/build builds it): skipped"
    exit 77
fi
log=$(mktemp)
pid=
cleanup() {
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    rm -f "$log"
}
trap cleanup EXIT
"$emu" --serial tcp:0 --speed max --adc const:1.65 "$image" >/dev/null 2>"$log" &
pid=$!
port=
for _ in $(seq 200); do
    port=$(grep -o 'tcp 127\.0\.0\.1:[0-9]*' "$log" | head -1 | cut -d: -f2 || true)
    [ -n "$port" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
done
if [ -z "$port" ]; then
    echo "check_quick: the emulated board did not open its TCP endpoint:"
    cat "$log"
    exit 1
fi
"$daq" check --port "tcp:127.0.0.1:$port" --quick --adc-expect 1.65
