#!/bin/bash
# The live preview's cost to a scan: `salvor scan` without and with `--live-preview` on the same card
# image, run alternately in one go (the same harness as bench/scan.sh, one variant per side).
#
# The card holds photos of camera size and many small pictures, so the worker is busy making
# thumbnails (at the default rate of 3 a second, as the shell runs it) while PhotoRec is still reading.
#
# Passes when PhotoRec's own run inside the scan (the "耗时" of the engine's step 3, which ends before
# the live preview is stopped) is within 5% with the live preview of its time without (median of the
# ratios of back-to-back pairs). The wall time of the whole scan is printed beside it: the difference
# there is the live preview's drain after PhotoRec has ended (at most 3 s plus one last listing).
#
#   bench/scan_live.sh [salvor binary] [image file]
# Defaults: build-live's salvor, and a fresh sparse FAT32 image of SIZE_GIB GiB (default 8) in a
# temporary folder removed afterwards.
# Environment: RUNS (default 5), SIZE_GIB, RATE (default 3), PHOTOREC (default /usr/bin/photorec).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

SALVOR=${1:-$(dirname "${BASH_SOURCE[0]}")/../build/engine/salvor}
IMAGE=${2:-}
RUNS=${RUNS:-5}
SIZE_GIB=${SIZE_GIB:-8}
RATE=${RATE:-3}
PHOTOREC=${PHOTOREC:-/usr/bin/photorec}

need_tools python3 mkfs.vfat mcopy mdel ffmpeg
need_salvor "$SALVOR"
need_photorec "$PHOTOREC"

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
if [ -z "$IMAGE" ]; then
    IMAGE=$TMP/card.img
    (
        cd "$TMP"
        mkdir photos
        ffmpeg -loglevel error -f lavfi -i testsrc2=size=4000x3000:rate=1 -frames:v 24 -q:v 3 photos/big%02d.jpg
        ffmpeg -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 400 photos/small%03d.jpg
        ffmpeg -loglevel error -f lavfi -i testsrc=duration=2:size=640x480:rate=15 -pix_fmt yuv420p photos/clip.mp4
        truncate -s "${SIZE_GIB}G" card.img
        mkfs.vfat -F 32 card.img >/dev/null
        mcopy -i card.img photos/* ::/
        mdel -i card.img '::/*.jpg' ::/clip.mp4
    )
fi

python3 - "$SALVOR" "$PHOTOREC" "$IMAGE" "$RUNS" "$TMP" "$RATE" <<'EOF'
import os, re, shutil, statistics, subprocess, sys, time

salvor, photorec, image, runs, tmp, rate = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6]
ticks = os.sysconf("SC_CLK_TCK")

def scan(i, live):
    """One salvor scan: wall time, PhotoRec's run as the engine timed it, engine CPU, products, thumbnails."""
    root = os.path.join(tmp, f"sessions{i}{'L' if live else ''}")
    args = [salvor, "scan", "--device", image, "--sessions-root", root, "--photorec", photorec]
    if live:
        args += ["--live-preview", "--live-rate", rate]
    t0 = time.monotonic()
    p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = p.stdout.read()
    os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
    wall = time.monotonic() - t0
    with open(f"/proc/{p.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    own = (int(fields[11]) + int(fields[12])) / ticks
    code = p.wait()
    text = out.decode("utf-8", "replace")
    if code != 0:
        sys.exit(f"salvor scan failed with exit code {code}:\n{text}")
    run_s = float(re.search(r"引擎退出: .*耗时 ([0-9.]+)s", text).group(1))
    files = int(re.search(r"合计 (\d+) 个文件", text).group(1))
    thumbs = records = 0
    if live:
        session = re.search(r"会话目录: (.*)", text).group(1)
        with open(os.path.join(session, "engine", "live.jsonl")) as f:
            lines = f.read().splitlines()
        records = len(lines)
        thumbs = sum('"thumb":null' not in l for l in lines)
        last_total = int(re.search(r'"total":(\d+)', lines[-1]).group(1)) if lines else -1
        if records != files or last_total != files:
            sys.exit(f"live.jsonl has {records} records, last total {last_total}, the scan {files} products")
    shutil.rmtree(root)
    return wall, run_s, own, files, thumbs

size_gib = os.path.getsize(image) / 2**30
print(f"image: {image} ({size_gib:.1f} GiB), {runs} runs each, alternating (one warm-up pair first), rate {rate}/s")
scan(0, False); scan(0, True)
print(f"{'run':<4} {'wall s':>7} {'wall live s':>12} {'PR s':>7} {'PR live s':>10} {'cpu s':>6} {'cpu live s':>11} {'files':>6} {'thumbs':>7}")
ratios, walls, walls_live, prs, prs_live = [], [], [], [], []
for i in range(1, runs + 1):
    w, r, c, n, _ = scan(i, False)
    wl, rl, cl, nl, th = scan(i, True)
    ratios.append(rl / r if r > 0 else float("inf"))
    walls.append(w); walls_live.append(wl); prs.append(r); prs_live.append(rl)
    print(f"{i:<4} {w:>7.2f} {wl:>12.2f} {r:>7.2f} {rl:>10.2f} {c:>6.2f} {cl:>11.2f} {n:>3}/{nl:<3} {th:>6}")

ratio = statistics.median(ratios)
print(f"median PhotoRec run: without {statistics.median(prs):.2f}s, with live preview {statistics.median(prs_live):.2f}s; "
      f"per pair {100 * (ratio - 1):+.1f}% (limit +5%)")
print(f"median whole scan: without {statistics.median(walls):.2f}s, with live preview {statistics.median(walls_live):.2f}s "
      f"(the difference is the drain after PhotoRec)")
ok = ratio <= 1.05
print("PASS" if ok else "FAIL")
sys.exit(0 if ok or os.environ.get("BENCH_SMOKE") else 1)
EOF
