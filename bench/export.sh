#!/bin/bash
# Export speed: `salvor export` of an indexed session (every file read again from the card image at its
# address, written, flushed, dropped from the page cache, read back and compared by SHA-256) against
# `cp` of the same recovered files followed by `sync`, run alternately in one go so both see the same
# machine state. Passes when salvor takes at most 2.0 times as long in every run, not only in the median:
# a copy plus its read-back. Each run's line carries the load it ran at.
#
#   bench/export.sh [salvor binary]
#   FILES=5000 KIB_EACH=64 bench/export.sh [salvor binary]    # many small files
#   BASELINE=other/salvor bench/export.sh [salvor binary]      # and another build, in the same runs
#   LOOP_FS=ext4 bench/export.sh [salvor binary]               # onto a disk of its own (root)
# Environment: FILES (default 16) files of KIB_EACH KiB (default 65536), i.e. 1 GiB; RUNS (default 3);
# WORK, a folder for the temporary data (default: a fresh one under $TMPDIR, removed after); LOOP_FS, a
# file system (ext4, vfat, exfat, ...) made on a loop device of its own that both copies are written to,
# as a user exports to a USB disk, where without it they go to the file system the card image is on.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

SALVOR=${1:-$(dirname "${BASH_SOURCE[0]}")/../build/engine/salvor}
FILES=${FILES:-16}
KIB_EACH=${KIB_EACH:-65536}
RUNS=${RUNS:-3}
BASELINE=${BASELINE:-}
LOOP_FS=${LOOP_FS:-}

need_tools sha256sum cp awk split diff sync
need_salvor "$SALVOR"
[ -z "$BASELINE" ] || need_salvor "$BASELINE"
if [ -n "$LOOP_FS" ]; then
    need_tools losetup mount umount flock "mkfs.$LOOP_FS"
    [ "$(id -u)" = 0 ] || { echo "LOOP_FS needs root (loop devices, mount)" >&2; exit 2; }
fi

TMP=$(mktemp -d "${WORK:-${TMPDIR:-/tmp}}/export-bench.XXXXXX")
LOOP=""
# Attaching or detaching a loop device renumbers the disk table under the tests that use them: both are
# done under the lock those tests take.
LOOP_LOCK=/tmp/lumivor-loop-device.lock
cleanup() {
    if [ -n "$LOOP" ]; then
        umount "$TMP/dest" 2>/dev/null || true
        flock "$LOOP_LOCK" losetup -d "$LOOP" || true
    fi
    rm -rf "$TMP"
}
trap cleanup EXIT

# The card: 1 MiB of nothing, then the files back to back; the session records each file's address and
# digest, and the recovered files themselves are what cp copies.
CARD=$TMP/card.img
SESSION=$TMP/session
SRC=$TMP/recovered
mkdir -p "$SESSION" "$SRC"
{ head -c 1048576 /dev/zero; head -c $((FILES * KIB_EACH * 1024)) /dev/urandom; } >"$CARD"
# No partition table: the engine knows an image like this by its size and sector size alone, and the
# export refuses an index without the card's fingerprint.
FINGERPRINT=$(printf 'cap:%s|ss:512' "$(stat -c %s "$CARD")" | sha256sum | cut -c1-8)
# The recovered files are the card's bytes after its first MiB, cut in pieces, and are hashed in one go:
# a process or two per file would make the setup take longer than the runs on a busy machine.
tail -c +1048577 "$CARD" | split -b "${KIB_EACH}K" -a 7 -d --additional-suffix=.bin - "$SRC/f"
declare -A digest
while read -r sha name; do digest[$name]=$sha; done < <(cd "$SRC" && sha256sum -- f*.bin)
entries=""
for i in $(seq 0 $((FILES - 1))); do
    sector=$(((1024 + i * KIB_EACH) * 2))
    printf -v name 'f%07d.bin' "$i"
    [ -n "$entries" ] && entries+=$',\n'
    entries+="    {\"rel\": \"recovered.1/$name\", \"name\": \"$name\", \"sector\": $sector, \"len\": $((KIB_EACH * 1024)), \"sha256\": \"${digest[$name]}\", \"kind\": \"bin\", \"linear\": true, \"verified\": true, \"verify_on_export\": true, \"kept\": false, \"tier\": \"confirmed\", \"status\": \"complete\", \"cleaned\": true}"
done
cat >"$SESSION/session.json" <<EOF
{
  "tool": "salvor",
  "session_id": "bench",
  "device": "$CARD",
  "device_kind": "image",
  "device_bytes": $(stat -c %s "$CARD"),
  "fingerprint": "$FINGERPRINT",
  "fingerprint_basis": "layout"
}
EOF
cat >"$SESSION/index.json" <<EOF
{
  "tool": "salvor",
  "version": "0.4.0",
  "session_id": "bench",
  "device": "$CARD",
  "fingerprint": "$FINGERPRINT",
  "sector_size": 512,
  "partition_start_sector": 0,
  "files": [
$entries
  ]
}
EOF
BYTES=$((FILES * KIB_EACH * 1024))
MIB=$((BYTES / 1048576))

# Where both copies go. On a disk of its own: room for one copy at a time (the export asks for 10 %
# more, and at least 200 MiB), and for the file system's own tables.
DEST=$TMP
if [ -n "$LOOP_FS" ]; then
    truncate -s $((BYTES * 3 / 2 + (512 << 20))) "$TMP/dest.img"
    "mkfs.$LOOP_FS" "$TMP/dest.img" >/dev/null 2>&1 || { echo "mkfs.$LOOP_FS failed" >&2; exit 2; }
    LOOP=$(flock "$LOOP_LOCK" losetup -f --show "$TMP/dest.img")
    mkdir "$TMP/dest"
    mount "$LOOP" "$TMP/dest"
    DEST=$TMP/dest
fi

salvor_export() { "${1:-$SALVOR}" export --session "$SESSION" --files all --dest "$DEST/out-salvor"; }
cp_and_sync() {
    mkdir -p "$DEST/out-cp"
    cp -r "$SRC"/. "$DEST/out-cp/"
    sync
}

# Both sources in the page cache; the export must succeed and match before anything is timed.
cat "$CARD" "$SRC"/* >/dev/null
salvor_export | tail -1 | grep -q '导出成功' || { echo "salvor export failed" >&2; salvor_export >&2 || true; exit 1; }
diff -rq -x export-manifest.json "$SRC" "$DEST/out-salvor" >&2 || { echo "export differs" >&2; exit 1; }
rm -rf "$DEST/out-salvor"

echo "export of $FILES files, $MIB MiB in all, $RUNS runs each, alternating (work folder $TMP${LOOP_FS:+, copies to $LOOP_FS on $LOOP})"
echo "load before: $(uptime)"
printf '%-4s %12s %16s %8s %12s %6s\n' run "salvor s" "cp+sync s" ratio "${BASELINE:+baseline s}" load
s_times=() c_times=() b_times=() ratios=()
for i in $(seq 1 "$RUNS"); do
    rm -rf "$DEST/out-salvor" "$DEST/out-cp"
    sync
    s=$(seconds salvor_export)
    rm -rf "$DEST/out-salvor"
    sync
    c=$(seconds cp_and_sync)
    rm -rf "$DEST/out-cp"
    b=""
    if [ -n "$BASELINE" ]; then
        sync
        b=$(seconds salvor_export "$BASELINE")
        rm -rf "$DEST/out-salvor"
        b_times+=("$b")
    fi
    r=$(awk -v s="$s" -v c="$c" 'BEGIN { printf "%.2f", s / c }')
    s_times+=("$s") c_times+=("$c") ratios+=("$r")
    printf '%-4s %12s %16s %8s %12s %6s\n' "$i" "$s" "$c" "$r" "$b" "$(cut -d' ' -f1 /proc/loadavg)"
done
echo "load after: $(uptime)"
s_med=$(printf '%s\n' "${s_times[@]}" | median)
c_med=$(printf '%s\n' "${c_times[@]}" | median)
if [ -n "$BASELINE" ]; then
    b_med=$(printf '%s\n' "${b_times[@]}" | median)
    # Each run's two builds ran next to each other: the median of their ratios is the least noisy figure.
    paired=$(for i in "${!s_times[@]}"; do awk -v s="${s_times[$i]}" -v b="${b_times[$i]}" 'BEGIN { print s / b }'; done | median)
    awk -v s="$s_med" -v c="$c_med" -v b="$b_med" -v p="$paired" 'BEGIN {
        printf "baseline: median %.3f s, %.2f times cp + sync; this build takes %.2f times as long (median of each run'"'"'s ratio %.2f)\n", b, b / c, s / b, p
    }'
fi
worst=$(printf '%s\n' "${ratios[@]}" | sort -n | tail -1)
awk -v mib="$MIB" -v s="$s_med" -v c="$c_med" -v worst="$worst" -v runs="$RUNS" 'BEGIN {
    printf "median: salvor %.3f s (%.0f MiB/s), cp+sync %.3f s (%.0f MiB/s), %.2f times\n", s, mib / s, c, mib / c, s / c
    verdict = (worst <= 2.0) ? "PASS" : "FAIL"
    printf "salvor takes at most %.2f times as long as cp + sync in %d runs (at most 2.0 in each): %s\n", worst, runs, verdict
    if (worst > 2.0 && !ENVIRON["BENCH_SMOKE"]) exit 1
}'
