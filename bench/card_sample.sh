#!/bin/bash
# What the sample of the card costs a scan: the engine's time around PhotoRec (wall time of `salvor scan`
# less PhotoRec's own, as the scan reports it) for a whole scan, and for the same card stopped partway and
# resumed to its end, where the stop reads a place in every 976 KiB of what is left and the resume checks
# them before PhotoRec starts again. The card is a sparse FAT32 image holding deleted files, attached
# read-only as a loop device, whose reads are held to a card's speed (CARD_MBPS) and to a card's random
# reads a second (CARD_IOPS) through one blkio group: the image alone answers random reads at the speed of
# memory, where the sample costs nothing.
#
# Passes when the time the stopped and resumed scan spends around PhotoRec, less what the whole scan
# spends there, is within LIMIT_PCT (default 5) percent of the whole scan's time, and the whole scan's
# time around PhotoRec is within LIMIT_PCT of its own (medians of the runs).
#
#   bench/card_sample.sh [salvor binary]
# Needs root (the loop device, the blkio group). Environment: RUNS (default 3), SIZE_GIB (default 8),
# CARD_MBPS (default 90), CARD_IOPS (default 2000), STOP_PCT (where the stopped scan is stopped, as a
# share of the whole scan's time, default 30), LIMIT_PCT.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

SALVOR=${1:-$(dirname "${BASH_SOURCE[0]}")/../build/engine/salvor}
RUNS=${RUNS:-3}
SIZE_GIB=${SIZE_GIB:-8}
CARD_MBPS=${CARD_MBPS:-90}
CARD_IOPS=${CARD_IOPS:-2000}
STOP_PCT=${STOP_PCT:-30}
LIMIT_PCT=${LIMIT_PCT:-5}

need_tools python3 mkfs.vfat mcopy mdel ffmpeg losetup flock
need_salvor "$SALVOR"
[ "$(id -u)" = 0 ] || { echo "needs root (a loop device, a blkio group)" >&2; exit 2; }
[ -d /sys/fs/cgroup/blkio ] || { echo "needs the blkio cgroup controller at /sys/fs/cgroup/blkio" >&2; exit 2; }
SALVOR=$(realpath "$SALVOR")

# Attaching or detaching a loop device renumbers the disk table under the tests that use them: both are
# done under the machine-wide lock those tests take.
LOOP_LOCK=/tmp/lumivor-loop-device.lock
TMP=$(mktemp -d)
LOOP=
cleanup() {
    [ -z "$LOOP" ] || flock "$LOOP_LOCK" losetup -d "$LOOP" || true
    rm -rf "$TMP"
}
trap cleanup EXIT
(
    cd "$TMP"
    ffmpeg -loglevel error -f lavfi -i testsrc=size=640x480 -frames:v 1 photo.jpg
    ffmpeg -loglevel error -f lavfi -i mandelbrot=size=320x240 -frames:v 1 shot.png
    truncate -s "${SIZE_GIB}G" card.img
    mkfs.vfat -F 32 card.img >/dev/null
    mcopy -i card.img photo.jpg shot.png ::/
    mdel -i card.img ::/photo.jpg ::/shot.png
)
LOOP=$(flock "$LOOP_LOCK" losetup -f --show --read-only "$TMP/card.img")

python3 - "$SALVOR" "$LOOP" "$RUNS" "$TMP" "$CARD_MBPS" "$CARD_IOPS" "$STOP_PCT" "$LIMIT_PCT" <<'EOF'
import atexit, glob, os, re, statistics, subprocess, sys, time

salvor, card, runs, tmp = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
mbps, iops, stop_pct, limit_pct = int(sys.argv[5]), int(sys.argv[6]), float(sys.argv[7]), float(sys.argv[8])

reader = f"/sys/fs/cgroup/blkio/lumivor-bench-{os.getpid()}"
os.makedirs(reader)

def leave():
    """Back to the root group: a group with a process in it cannot go."""
    with open("/sys/fs/cgroup/blkio/cgroup.procs", "w") as f:
        f.write(str(os.getpid()))
    os.rmdir(reader)

atexit.register(leave)
rdev = os.stat(card).st_rdev
for name, value in (("read_bps_device", mbps * 1000 * 1000), ("read_iops_device", iops)):
    if value > 0:
        with open(os.path.join(reader, f"blkio.throttle.{name}"), "w") as f:
            f.write(f"{os.major(rdev)}:{os.minor(rdev)} {value}")
with open(os.path.join(reader, "cgroup.procs"), "w") as f:
    f.write(str(os.getpid()))
env = {k: v for k, v in os.environ.items() if k not in ("PKEXEC_UID", "SUDO_UID")}

def scan(root, *more):
    """One `salvor scan` of the card: its wall seconds and PhotoRec's, as the scan reports them."""
    t0 = time.monotonic()
    out = subprocess.run([salvor, "scan", "--device", card, "--sessions-root", root, *more], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
    wall = time.monotonic() - t0
    m = re.search(r"耗时 ([0-9.]+)s", out)
    if not m:
        sys.exit(f"no PhotoRec time in the scan's output:\n{out[-3000:]}")
    return wall, float(m.group(1))

rows = []
for i in range(runs):
    whole, whole_pr = scan(os.path.join(tmp, f"whole{i}"))
    root = os.path.join(tmp, f"stopped{i}")
    stopped, stopped_pr = scan(root, "--cancel-after-ms", str(int(whole * stop_pct * 10)))
    session = glob.glob(os.path.join(root, "*"))[0]
    resumed, resumed_pr = scan(root, "--resume-session", session)
    around_whole = whole - whole_pr
    around_stop = (stopped - stopped_pr) + (resumed - resumed_pr)
    rows.append((whole, around_whole, around_stop))
    print(f"run {i + 1}: whole {whole:.2f}s (around PhotoRec {around_whole:.2f}s); stopped {stopped:.2f}s + "
          f"resumed {resumed:.2f}s (around PhotoRec {stopped - stopped_pr:.2f}s + {resumed - resumed_pr:.2f}s)")

whole = statistics.median(r[0] for r in rows)
whole_pct = 100 * statistics.median(r[1] / r[0] for r in rows)
stop_pct_cost = 100 * statistics.median((r[2] - r[1]) / r[0] for r in rows)
print(f"card {mbps} MB/s, {iops} reads/s; whole scan {whole:.2f}s (median)")
ok = True
for what, pct in (("whole scan, around PhotoRec", whole_pct), ("stop and resume, more than a whole scan", stop_pct_cost)):
    verdict = "PASS" if pct <= limit_pct else "FAIL"
    ok = ok and verdict == "PASS"
    print(f"{what}: {pct:+.1f}% of the whole scan (limit {limit_pct}%) {verdict}")
sys.exit(0 if ok or os.environ.get("BENCH_SMOKE") == "1" else 1)
EOF
