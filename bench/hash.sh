#!/bin/bash
# Whole-image hashing speed: `salvor hash` against `openssl dgst -sha256` on the same file, both reading
# from the page cache, run alternately in one go so both see the same machine state.
# Passes when salvor reaches at least 90% of openssl's throughput (median of the runs).
#
#   bench/hash.sh [salvor binary] [image file]
# Defaults: build-hash's salvor, and a fresh 2 GiB random image in a temporary folder (removed after).
# Environment: RUNS (default 5), SIZE_MIB for the fresh image (default 2048).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

SALVOR=${1:-$(dirname "${BASH_SOURCE[0]}")/../build/engine/salvor}
IMAGE=${2:-}
RUNS=${RUNS:-5}
SIZE_MIB=${SIZE_MIB:-2048}

need_tools openssl sha256sum awk
need_salvor "$SALVOR"

TMP=""
cleanup() { if [ -n "$TMP" ]; then rm -rf "$TMP"; fi; }
trap cleanup EXIT
if [ -z "$IMAGE" ]; then
    TMP=$(mktemp -d)
    IMAGE=$TMP/card.img
    head -c $((SIZE_MIB * 1048576)) /dev/urandom >"$IMAGE"
fi
BYTES=$(stat -c %s "$IMAGE")
MIB=$(awk -v b="$BYTES" 'BEGIN { printf "%.1f", b / 1048576 }')

# Into the page cache, and check both tools agree with sha256sum before timing anything.
cat "$IMAGE" >/dev/null
want=$(sha256sum "$IMAGE" | cut -c1-64)
got_salvor=$("$SALVOR" hash --device "$IMAGE" | sed -n 's/^sha256 = //p')
got_openssl=$(openssl dgst -sha256 -r "$IMAGE" | cut -c1-64)
if [ "$got_salvor" != "$want" ] || [ "$got_openssl" != "$want" ]; then
    echo "digest mismatch: sha256sum $want, salvor $got_salvor, openssl $got_openssl" >&2
    exit 1
fi


echo "image: $IMAGE ($MIB MiB), $RUNS runs each, alternating"
printf '%-4s %12s %12s\n' run "salvor s" "openssl s"
s_times=() o_times=()
for i in $(seq 1 "$RUNS"); do
    s=$(seconds "$SALVOR" hash --device "$IMAGE")
    o=$(seconds openssl dgst -sha256 "$IMAGE")
    s_times+=("$s") o_times+=("$o")
    printf '%-4s %12s %12s\n' "$i" "$s" "$o"
done
s_med=$(printf '%s\n' "${s_times[@]}" | median)
o_med=$(printf '%s\n' "${o_times[@]}" | median)
awk -v mib="$MIB" -v s="$s_med" -v o="$o_med" 'BEGIN {
    rs = mib / s; ro = mib / o; ratio = rs / ro * 100
    printf "median: salvor %.3f s (%.0f MiB/s), openssl %.3f s (%.0f MiB/s)\n", s, rs, o, ro
    verdict = (ratio >= 90) ? "PASS" : "FAIL"
    printf "salvor reaches %.1f%% of openssl dgst -sha256 (needs 90%%): %s\n", ratio, verdict
    if (ratio < 90 && !ENVIRON["BENCH_SMOKE"]) exit 1
}'
