#!/bin/bash
# What following the engine costs the shell: the runner (bench/runner_bench, the shell's own code) against
# the engine alone, side by side in one go.
#
# Export: `salvor export` of an indexed session of SMALL small files (default 2000 of 16 KiB) and one file
# of BIG_MIB MiB (default 2048), run by the runner and alone. Passes when the runner's wall time is within
# 5% of the engine's alone (median) and the runner sent one event per start line and per result row (the
# byte frames are timed, so their number differs from run to run).
# Scan: a scan of a sparse FAT32 image of SIZE_GIB GiB (default 8) with live preview, followed by the
# runner and alone. Passes when the shell's CPU is at most 5% of the engine's and the wall time within 5%.
#
#   bench/runner.sh <build folder>
# Environment: RUNS (default 3), SMALL, BIG_MIB, SIZE_GIB, PHOTOREC (default /usr/bin/photorec),
# WORK (a folder for the temporary data; default a fresh one under $TMPDIR, removed after).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

BUILD=${1:?build folder}
SALVOR=$BUILD/engine/salvor
RUNNER=$BUILD/bench/runner_bench
RUNS=${RUNS:-3}
SMALL=${SMALL:-2000}
BIG_MIB=${BIG_MIB:-2048}
SIZE_GIB=${SIZE_GIB:-8}
PHOTOREC=${PHOTOREC:-/usr/bin/photorec}

need_tools sha256sum awk dd python3 mkfs.vfat mcopy mdel ffmpeg
need_salvor "$SALVOR"
need_photorec "$PHOTOREC"
[ -x "$RUNNER" ] || { echo "no runner_bench in $BUILD/bench (build the runner_bench target)" >&2; exit 2; }

TMP=$(mktemp -d "${WORK:-${TMPDIR:-/tmp}}/runner-bench.XXXXXX")
trap 'rm -rf "$TMP"' EXIT

# ---- export ----
CARD=$TMP/card.img
SESSION=$TMP/session
mkdir -p "$SESSION"
python3 - "$CARD" "$SESSION" "$SMALL" "$BIG_MIB" <<'PY'
import hashlib, json, os, sys
card, session, small, big_mib = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
files, offset = [], 1 << 20
with open(card, "wb") as out:
    out.write(b"\0" * offset)
    def add(name, size):
        global offset
        h = hashlib.sha256()
        left = size
        while left:
            chunk = os.urandom(min(left, 1 << 24))
            h.update(chunk); out.write(chunk); left -= len(chunk)
        files.append({"rel": "recovered.1/" + name, "name": name, "sector": offset // 512, "len": size,
                      "sha256": h.hexdigest(), "kind": "bin", "linear": True, "verified": True,
                      "verify_on_export": True, "kept": False, "tier": "confirmed", "status": "complete", "cleaned": True})
        offset += size
    for i in range(small):
        add("s%05d.bin" % i, 16384)
    add("big.bin", big_mib << 20)
size = os.path.getsize(card)
json.dump({"tool": "salvor", "session_id": "bench", "device": card, "device_kind": "image", "device_bytes": size},
          open(os.path.join(session, "session.json"), "w"))
# The index holds one file entry a line, as the engine writes it.
with open(os.path.join(session, "index.json"), "w") as out:
    out.write('{\n  "tool": "salvor",\n  "version": "0.4.0",\n  "session_id": "bench",\n  "device": %s,\n'
              '  "fingerprint": "",\n  "sector_size": 512,\n  "partition_start_sector": 0,\n  "files": [\n'
              % json.dumps(card))
    out.write(",\n".join("    " + json.dumps(f, ensure_ascii=False) for f in files))
    out.write("\n  ]\n}\n")
PY
cat "$CARD" >/dev/null

alone() { "$SALVOR" export --session "$SESSION" --files cleaned --dest "$TMP/out-alone" >"$TMP/alone.txt"; }
runner() { "$RUNNER" export "$SALVOR" "$SESSION" "$TMP/out-runner" >"$TMP/runner.txt"; }
echo "export of $SMALL files of 16 KiB and one of $BIG_MIB MiB, $RUNS runs each, alternating"
printf '%-4s %10s %10s\n' run "alone s" "runner s"
a_times=() r_times=()
for i in $(seq 1 "$RUNS"); do
    rm -rf "$TMP/out-alone" "$TMP/out-runner"; sync
    a=$(seconds alone)
    rm -rf "$TMP/out-alone"; sync
    r=$(seconds runner)
    a_times+=("$a") r_times+=("$r")
    printf '%-4s %10s %10s\n' "$i" "$a" "$r"
done
lines=$(awk '/^file_events/ { print 2 * $4 }' "$TMP/runner.txt")
events=$(awk '/^file_events/ { print $2 }' "$TMP/runner.txt")
a_med=$(printf '%s\n' "${a_times[@]}" | median)
r_med=$(printf '%s\n' "${r_times[@]}" | median)
export_ok=$(awk -v a="$a_med" -v r="$r_med" -v l="$lines" -v e="$events" 'BEGIN {
    ratio = r / a
    printf "export: runner %.3f s, alone %.3f s, ratio %.3f (at most 1.05); %d file events for %d start lines and rows\n", r, a, ratio, e, l > "/dev/stderr"
    print (ratio <= 1.05 && e == l) ? "PASS" : "FAIL"
}')
echo "export: $export_ok"
rm -rf "$TMP/out-alone" "$TMP/out-runner" "$CARD"

# ---- scan ----
IMAGE=$TMP/scan.img
(
    cd "$TMP"
    mkdir photos
    ffmpeg -loglevel error -f lavfi -i testsrc2=size=4000x3000:rate=1 -frames:v 12 -q:v 3 photos/big%02d.jpg
    ffmpeg -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 200 photos/small%03d.jpg
    truncate -s "${SIZE_GIB}G" "$IMAGE"
    mkfs.vfat -F 32 "$IMAGE" >/dev/null
    mcopy -i "$IMAGE" photos/* ::
    mdel -i "$IMAGE" '::small1*.jpg'
)
scan_alone() { rm -rf "$TMP/s-alone"; "$SALVOR" scan --device "$IMAGE" --sessions-root "$TMP/s-alone" --live-preview --photorec "$PHOTOREC" >/dev/null 2>&1; }
scan_runner() { rm -rf "$TMP/s-runner"; "$RUNNER" scan "$SALVOR" "$IMAGE" "$TMP/s-runner" "$PHOTOREC" >"$TMP/scan-runner.txt"; }
echo "scan of a $SIZE_GIB GiB image with live preview, $RUNS runs each, alternating"
printf '%-4s %10s %10s %12s %12s\n' run "alone s" "runner s" "shell cpu" "engine cpu"
sa_times=() sr_times=() cpu_ratios=()
for i in $(seq 1 "$RUNS"); do
    a=$(seconds scan_alone)
    r=$(seconds scan_runner)
    read -r _ _ _ shell_cpu _ engine_cpu _ _ _ _ <"$TMP/scan-runner.txt"
    sa_times+=("$a") sr_times+=("$r")
    cpu_ratios+=("$(awk -v s="$shell_cpu" -v e="$engine_cpu" 'BEGIN { printf "%.4f", (e > 0) ? s / e : 1 }')")
    printf '%-4s %10s %10s %12s %12s\n' "$i" "$a" "$r" "$shell_cpu" "$engine_cpu"
done
sa_med=$(printf '%s\n' "${sa_times[@]}" | median)
sr_med=$(printf '%s\n' "${sr_times[@]}" | median)
cpu_med=$(printf '%s\n' "${cpu_ratios[@]}" | median)
scan_ok=$(awk -v a="$sa_med" -v r="$sr_med" -v c="$cpu_med" 'BEGIN {
    ratio = r / a
    printf "scan: runner %.3f s, alone %.3f s, ratio %.3f (at most 1.05); shell CPU %.2f%% of the engine'"'"'s (at most 5%%)\n", r, a, ratio, c * 100 > "/dev/stderr"
    print (ratio <= 1.05 && c <= 0.05) ? "PASS" : "FAIL"
}')
echo "scan: $scan_ok"
[ -n "${BENCH_SMOKE:-}" ] || { [ "$export_ok" = PASS ] && [ "$scan_ok" = PASS ]; }
