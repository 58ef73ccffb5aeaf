#!/bin/bash
# Speed of the organize step: `salvor preview --no-thumbs` on a session whose ~1 GiB of products must all
# be checked against the card, side by side with what the standard tools need for the same proof:
# `sha256sum` over the products plus `dd` of the same byte ranges from the card. Both read from the page
# cache and run alternately in one go, so they see the same machine state. The products are named .bin
# and have distinct sizes, so the preview pass around the organize step reads nothing else of them:
# what is timed is the organize step (plus the program's start), not the inspection.
# Passes when the organize step reaches at least 70% of the tools' throughput (median of the runs).
#
#   bench/organize.sh [salvor binary] [work folder]
# Defaults: build-organize's salvor, and a temporary folder (removed after; needs ~2.3 GiB free).
# Environment: RUNS (default 3), PRODUCTS (default 200), PRODUCT_MIB (average size, default 5), JOBS (the
# engine's --jobs; default: its own, one worker per core).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

SALVOR=${1:-$(dirname "${BASH_SOURCE[0]}")/../build/engine/salvor}
WORK=${2:-}
RUNS=${RUNS:-3}
PRODUCTS=${PRODUCTS:-200}
PRODUCT_MIB=${PRODUCT_MIB:-5}
JOBS_ARGS=()
if [ -n "${JOBS:-}" ]; then JOBS_ARGS=(--jobs "$JOBS"); fi

need_tools sha256sum dd awk stat
need_salvor "$SALVOR"

CLEAN=""
cleanup() { if [ -n "$CLEAN" ]; then rm -rf "$CLEAN"; fi; }
trap cleanup EXIT
if [ -z "$WORK" ]; then
    WORK=$(mktemp -d /var/tmp/organize-bench.XXXXXX)
    CLEAN=$WORK
fi
mkdir -p "$WORK"

# The card: random bytes, products laid out one after another with a gap of 8 sectors, each with a
# size of its own (PRODUCT_MIB on average).
CARD=$WORK/card.img
MASTER=$WORK/products
rm -rf "$MASTER"
mkdir -p "$MASTER"
layout=$WORK/layout.txt
awk -v n="$PRODUCTS" -v avg=$((PRODUCT_MIB * 1048576)) 'BEGIN {
    sector = 2048
    for (i = 0; i < n; i++) {
        size = int(avg / 2 + (i * 7919 % 1000) / 1000 * avg) + i * 4096 + 123
        printf "%d %d\n", sector, size
        sector += int((size + 511) / 512) + 8
    }
    printf "END %d\n", sector + 2048
}' >"$layout"
card_sectors=$(awk '$1 == "END" { print $2 }' "$layout")
head -c $((card_sectors * 512)) /dev/urandom >"$CARD"
CARD_BYTES=$(stat -c %s "$CARD")

TOTAL=0
while read -r sector size; do
    [ "$sector" = END ] && continue
    dd if="$CARD" of="$MASTER/$(printf 'f%07d.bin' "$sector")" bs=4M iflag=skip_bytes,count_bytes \
        skip=$((sector * 512)) count="$size" status=none
    TOTAL=$((TOTAL + size))
done <"$layout"
MIB=$(awk -v b="$TOTAL" 'BEGIN { printf "%.1f", b / 1048576 }')

# The card's identity as the engine records it: a scan stopped at once has written it into its session.
"$SALVOR" scan --device "$CARD" --sessions-root "$WORK/identity" --cancel-after-ms 1 >/dev/null 2>&1 || true
IDENTITY=$(grep -E '^  "(fingerprint|fingerprint_basis|disk_hash)": ' "$WORK"/identity/*/session.json)

# A session of that card as a scan leaves it, with the card's identity: the organize step reads only a
# card it can tell is the scanned one.
make_session() {
    local s=$WORK/session
    rm -rf "$s"
    mkdir -p "$s/recovered.1"
    cp -al "$MASTER"/. "$s/recovered.1/"   # hard links: the cleanup removes links, not the master copies
    printf '{\n  "tool": "salvor",\n  "session_id": "bench",\n  "device": "%s",\n  "device_bytes": %s,\n%s\n  "organize_flow": 1\n}\n' \
        "$CARD" "$CARD_BYTES" "$IDENTITY" >"$s/session.json"
    echo "$s"
}

hash_products() { sha256sum "$MASTER"/* >/dev/null; }
read_ranges() {
    while read -r sector size; do
        [ "$sector" = END ] && continue
        dd if="$CARD" of=/dev/null bs=4M iflag=skip_bytes,count_bytes skip=$((sector * 512)) count="$size" status=none
    done <"$layout"
}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# Everything into the page cache, and one untimed organize run that must verify every product.
cat "$CARD" "$MASTER"/* >/dev/null
s=$(make_session)
out=$("$SALVOR" preview --dir "$s" --no-thumbs "${JOBS_ARGS[@]}")
if ! grep -q "整理：验证通过 $PRODUCTS 条、不可恢复 0 条、待重试 0 条；清理产物 $PRODUCTS" <<<"$out"; then
    echo "the organize step did not verify every product:" >&2
    echo "$out" | grep -E '整理|待重试|不可恢复' >&2
    exit 1
fi

echo "card: $CARD ($((CARD_BYTES / 1048576)) MiB); products: $PRODUCTS files, $MIB MiB; $RUNS runs each, alternating"
printf '%-4s %12s %10s %16s %12s\n' run "sha256sum s" "dd s" "sha256sum+dd s" "organize s"
b_times=() o_times=()
for i in $(seq 1 "$RUNS"); do
    t0=$(now); hash_products; t1=$(now); read_ranges; t2=$(now)
    h=$(elapsed "$t0" "$t1") d=$(elapsed "$t1" "$t2") b=$(elapsed "$t0" "$t2")
    s=$(make_session)
    t0=$(now); "$SALVOR" preview --dir "$s" --no-thumbs "${JOBS_ARGS[@]}" >/dev/null; t1=$(now)
    o=$(elapsed "$t0" "$t1")
    b_times+=("$b") o_times+=("$o")
    printf '%-4s %12s %10s %16s %12s\n' "$i" "$h" "$d" "$b" "$o"
done
b_med=$(printf '%s\n' "${b_times[@]}" | median)
o_med=$(printf '%s\n' "${o_times[@]}" | median)
awk -v mib="$MIB" -v b="$b_med" -v o="$o_med" 'BEGIN {
    tb = mib / b; to = mib / o; ratio = to / tb * 100
    printf "median: sha256sum+dd %.3f s (%.0f MiB/s), organize %.3f s (%.0f MiB/s): %.0f%% of the tools\n", b, tb, o, to, ratio
    if (ratio >= 70) { print "PASS (target: at least 70%)" } else { print "FAIL (target: at least 70%)"; exit !ENVIRON["BENCH_SMOKE"] }
}'
