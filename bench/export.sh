#!/bin/bash
# Export speed: `salvor export` of an indexed session (every file read again from the card image at its
# address, written, flushed, dropped from the page cache, read back and compared by SHA-256) against
# `cp` of the same recovered files plus `sha256sum` of the sources and of the copies, run alternately in
# one go so both see the same machine state. Passes when salvor takes at most 2.0 times as long (median).
#
#   bench/export.sh [salvor binary]
# Environment: FILES (default 16) files of MIB_EACH MiB (default 64), i.e. 1 GiB; RUNS (default 3);
# WORK, a folder for the temporary data (default: a fresh one under $TMPDIR, removed after).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

SALVOR=${1:-/work/build-export/engine/salvor}
FILES=${FILES:-16}
MIB_EACH=${MIB_EACH:-64}
RUNS=${RUNS:-3}

need_tools sha256sum cp awk dd
need_salvor "$SALVOR"

TMP=$(mktemp -d "${WORK:-${TMPDIR:-/tmp}}/export-bench.XXXXXX")
cleanup() { rm -rf "$TMP"; }
trap cleanup EXIT

# The card: 1 MiB of nothing, then the files back to back; the session records each file's address and
# digest, and the recovered files themselves are what cp copies.
CARD=$TMP/card.img
SESSION=$TMP/session
SRC=$TMP/recovered
mkdir -p "$SESSION" "$SRC"
head -c $((1048576 + FILES * MIB_EACH * 1048576)) /dev/urandom >"$CARD"
entries=""
for i in $(seq 0 $((FILES - 1))); do
    mib=$((1 + i * MIB_EACH))
    sector=$((mib * 2048))
    name=$(printf 'f%07d.bin' "$sector")
    dd if="$CARD" of="$SRC/$name" bs=1M skip="$mib" count="$MIB_EACH" status=none
    sha=$(sha256sum "$SRC/$name" | cut -c1-64)
    [ -n "$entries" ] && entries+=$',\n'
    entries+="    {\"rel\": \"recovered.1/$name\", \"name\": \"$name\", \"sector\": $sector, \"len\": $((MIB_EACH * 1048576)), \"sha256\": \"$sha\", \"kind\": \"bin\", \"linear\": true, \"verified\": true, \"verify_on_export\": true, \"kept\": false, \"tier\": \"confirmed\", \"status\": \"complete\", \"cleaned\": true}"
done
cat >"$SESSION/session.json" <<EOF
{
  "tool": "salvor",
  "session_id": "bench",
  "device": "$CARD",
  "device_kind": "image",
  "device_bytes": $(stat -c %s "$CARD")
}
EOF
cat >"$SESSION/index.json" <<EOF
{
  "tool": "salvor",
  "version": "0.4.0",
  "session_id": "bench",
  "device": "$CARD",
  "fingerprint": "",
  "sector_size": 512,
  "partition_start_sector": 0,
  "files": [
$entries
  ]
}
EOF
BYTES=$((FILES * MIB_EACH * 1048576))
MIB=$((BYTES / 1048576))

salvor_export() { "$SALVOR" export --session "$SESSION" --files all --dest "$TMP/out-salvor"; }
cp_and_hash() {
    mkdir -p "$TMP/out-cp"
    cp "$SRC"/* "$TMP/out-cp/"
    sha256sum "$SRC"/* "$TMP"/out-cp/*
}

# Both sources in the page cache; the export must succeed and match before anything is timed.
cat "$CARD" "$SRC"/* >/dev/null
salvor_export | tail -1 | grep -q '导出成功' || { echo "salvor export failed" >&2; salvor_export >&2 || true; exit 1; }
for f in "$SRC"/*; do cmp -s "$f" "$TMP/out-salvor/$(basename "$f")" || { echo "export differs: $f" >&2; exit 1; }; done
rm -rf "$TMP/out-salvor"

echo "export of $FILES files, $MIB MiB in all, $RUNS runs each, alternating (work folder $TMP)"
printf '%-4s %12s %16s\n' run "salvor s" "cp+sha256sum s"
s_times=() c_times=()
for i in $(seq 1 "$RUNS"); do
    rm -rf "$TMP/out-salvor" "$TMP/out-cp"
    sync
    s=$(seconds salvor_export)
    rm -rf "$TMP/out-salvor"
    sync
    c=$(seconds cp_and_hash)
    rm -rf "$TMP/out-cp"
    s_times+=("$s") c_times+=("$c")
    printf '%-4s %12s %16s\n' "$i" "$s" "$c"
done
s_med=$(printf '%s\n' "${s_times[@]}" | median)
c_med=$(printf '%s\n' "${c_times[@]}" | median)
awk -v mib="$MIB" -v s="$s_med" -v c="$c_med" 'BEGIN {
    ratio = s / c
    printf "median: salvor %.3f s (%.0f MiB/s), cp+sha256sum %.3f s (%.0f MiB/s)\n", s, mib / s, c, mib / c
    verdict = (ratio <= 2.0) ? "PASS" : "FAIL"
    printf "salvor takes %.2f times as long as cp + sha256sum of source and copy (at most 2.0): %s\n", ratio, verdict
    if (ratio > 2.0) exit 1
}'
