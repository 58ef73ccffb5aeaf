#!/bin/bash
# The export history of a long-used install: `list_export_records` through lumivor-invoke on a history
# of MIB MiB of records shaped as exports write them, side by side with `tail -n 500` of the same file
# (what reading only the newest records costs). Prints the median wall seconds of five listings and of
# five tails, then the program's CPU seconds and peak memory for one whole run (start-up, one listing,
# quit). Passes when the peak stays under 64 MB: the listing keeps only the newest 500 records,
# whatever the history's size.
#
#   bench/history.sh [lumivor-invoke binary]
#   MIB=1024 bench/history.sh                    # a larger history
# Environment: MIB (default 255); WORK, a folder for the temporary data (default: under $TMPDIR).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

INVOKE=${1:-$(dirname "${BASH_SOURCE[0]}")/../build/shell/lumivor-invoke}
MIB=${MIB:-255}

need_tools python3 /usr/bin/time awk tail
[ -x "$INVOKE" ] || { echo "no lumivor-invoke at $INVOKE (build the lumivor-invoke target first)" >&2; exit 2; }

TMP=$(mktemp -d "${WORK:-${TMPDIR:-/tmp}}/history-bench.XXXXXX")
cleanup() { rm -rf "$TMP"; }
trap cleanup EXIT

mkdir -p "$TMP/data/Lumivor恢复"
python3 - "$TMP/data/Lumivor恢复/export-records.jsonl" "$MIB" <<'PY'
import json, sys
rec = {"bytes": 123456789, "dest_dir": "/home/user/Lumivor恢复/本次恢复", "exported_at": "2026-12-14T10:00:00",
       "failed_names": ["f0012345.jpg"] * 5, "files_failed": 5, "files_ok": 1200,
       "manifest": "/home/user/Lumivor恢复/本次恢复/export-manifest.json", "repeat_of": None,
       "session_id": "20261214-100000-ab12", "source": {"device_bytes": 31914983424, "disk_number": "2",
       "fingerprint": "0f3a9c1d", "session_created_at": "2026-12-14T10:00:00"}, "v": 1, "verified": True}
limit, size, n = int(sys.argv[2]) << 20, 0, 0
with open(sys.argv[1], "w") as f:
    while size < limit:
        rec["id"] = "20261214-100000-%04x" % (n % 65536)
        line = json.dumps(rec, ensure_ascii=False, separators=(",", ":")) + "\n"
        f.write(line)
        size += len(line.encode())
        n += 1
print(f"history: {n} records, {size >> 20} MiB")
PY

HISTORY="$TMP/data/Lumivor恢复/export-records.jsonl"
list() { echo '{"id":1,"cmd":"list_export_records","args":{}}' | env XDG_DATA_HOME="$TMP/data" PKEXEC_UID= "$INVOKE"; }
tail_newest() { tail -n 500 "$HISTORY"; }
cat "$HISTORY" >/dev/null  # both read it from the page cache
listing_s=$(for _ in 1 2 3 4 5; do seconds list; echo; done | median)
tail_s=$(for _ in 1 2 3 4 5; do seconds tail_newest; echo; done | median)
awk -v l="$listing_s" -v t="$tail_s" 'BEGIN {
    printf "listing %.3f s, tail -n 500 %.3f s (median of 5 each; %.0fx)\n", l, t, (t > 0 ? l / t : 0)
}'

answer=$(echo '{"id":1,"cmd":"list_export_records","args":{}}' |
    env XDG_DATA_HOME="$TMP/data" PKEXEC_UID= /usr/bin/time -f '%U %S %M' -o "$TMP/time" "$INVOKE" | head -c 200)
case "$answer" in
*'"ok":true'*) ;;
*) echo "the listing failed: $answer" >&2; exit 1 ;;
esac
read -r user sys peak_kib <"$TMP/time"
awk -v u="$user" -v s="$sys" -v m="$peak_kib" 'BEGIN {
    printf "CPU %.2f s (user %.2f, system %.2f), peak RSS %.1f MB\n", u + s, u, s, m / 1024
    exit (m / 1024 < 64) ? 0 : 1
}'
