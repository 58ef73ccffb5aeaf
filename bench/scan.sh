#!/bin/bash
# A whole scan against PhotoRec run alone: `salvor scan` and the bare `photorec` with the same
# arguments (/log /logname <engine>/photorec.log /d <run>/recovered /cmd <image> <the scan's command>)
# on the same card image, each on a 60 x 120 terminal as the engine gives it, run alternately in one
# go. The scan names PhotoRec's block size ("blocksize,N,search"); what that costs is shown against
# PhotoRec left to guess it (plain "search"), with no limit: finding every file comes first.
#
# Passes when
#   - the scan's wall time is within 5% of PhotoRec's alone (median of the ratios of back-to-back
#     pairs, which the load of the machine drifting between runs disturbs least), and
#   - the engine's own CPU time (user + system of salvor itself, PhotoRec not counted) stays under 5%
#     of PhotoRec's CPU time in the same run (median of the runs).
#
#   bench/scan.sh [salvor binary] [image file]
# Defaults: build-scan's salvor, and a fresh sparse FAT32 image of SIZE_GIB GiB (default 8) holding a
# deleted JPEG, PNG, MP4 and ZIP, in a temporary folder removed afterwards.
# Environment: RUNS (default 5), SIZE_GIB, PHOTOREC (default /usr/bin/photorec).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

SALVOR=${1:-$(dirname "${BASH_SOURCE[0]}")/../build/engine/salvor}
IMAGE=${2:-}
RUNS=${RUNS:-5}
SIZE_GIB=${SIZE_GIB:-8}
PHOTOREC=${PHOTOREC:-/usr/bin/photorec}

need_tools python3 mkfs.vfat mcopy mdel ffmpeg zip
need_salvor "$SALVOR"
need_photorec "$PHOTOREC"

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
if [ -z "$IMAGE" ]; then
    IMAGE=$TMP/card.img
    (
        cd "$TMP"
        ffmpeg -loglevel error -f lavfi -i testsrc=size=640x480 -frames:v 1 photo.jpg
        ffmpeg -loglevel error -f lavfi -i mandelbrot=size=320x240 -frames:v 1 shot.png
        ffmpeg -loglevel error -f lavfi -i testsrc=duration=2:size=320x240:rate=15 -pix_fmt yuv420p clip.mp4
        head -c 150000 /dev/urandom >notes.bin && zip -q docs.zip notes.bin
        truncate -s "${SIZE_GIB}G" card.img
        mkfs.vfat -F 32 card.img >/dev/null
        mcopy -i card.img photo.jpg shot.png clip.mp4 docs.zip ::/
        mdel -i card.img ::/photo.jpg ::/shot.png ::/clip.mp4 ::/docs.zip
    )
fi

python3 - "$SALVOR" "$PHOTOREC" "$IMAGE" "$RUNS" "$TMP" <<'EOF'
import fcntl, os, pty, select, shutil, statistics, struct, subprocess, sys, termios, time

salvor, photorec, image, runs, tmp = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
ticks = os.sysconf("SC_CLK_TCK")

def photorec_alone(i, command):
    """PhotoRec by itself on a 60 x 120 pty, as the engine runs it; wall and CPU seconds."""
    run = os.path.join(tmp, f"alone{i}")
    eng = os.path.join(run, "engine")
    os.makedirs(eng)
    args = [photorec, "/log", "/logname", os.path.join(eng, "photorec.log"), "/d", os.path.join(run, "recovered"),
            "/cmd", image, command]
    t0 = time.monotonic()
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(eng)
        os.environ.update(TERM="vt100", LINES="60", COLUMNS="120")
        os.execv(photorec, args)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 60, 120, 0, 0))
    while True:  # drain its screen like the engine does
        try:
            if not os.read(fd, 16384):
                break
        except OSError:
            break
    _, status, ru = os.wait4(pid, 0)
    wall = time.monotonic() - t0
    os.close(fd)
    files = sum(len(fs) for d, _, fs in os.walk(run) if os.path.basename(d).startswith("recovered"))
    shutil.rmtree(run)
    return wall, ru.ru_utime + ru.ru_stime, files - 1  # report.xml

def engine_scan(i):
    """salvor scan; its own CPU from /proc/<pid>/stat while it is a zombie (children = PhotoRec)."""
    root = os.path.join(tmp, f"sessions{i}")
    t0 = time.monotonic()
    p = subprocess.Popen([salvor, "scan", "--device", image, "--sessions-root", root, "--photorec", photorec],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = p.stdout.read()
    os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
    wall = time.monotonic() - t0
    with open(f"/proc/{p.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    own = (int(fields[11]) + int(fields[12])) / ticks      # utime, stime
    children = (int(fields[13]) + int(fields[14])) / ticks  # cutime, cstime: PhotoRec
    code = p.wait()
    text = out.decode("utf-8", "replace")
    files = next((l.split("合计 ")[1].split(" ")[0] for l in text.splitlines() if "合计 " in l), "?")
    shutil.rmtree(root)
    if code != 0:
        sys.exit(f"salvor scan failed with exit code {code}:\n{text}")
    command = next(l.rsplit(' "', 1)[1].rstrip('"') for l in text.splitlines() if l.startswith("命令串  : "))
    return wall, own, children, files, command

size_gib = os.path.getsize(image) / 2**30
print(f"image: {image} ({size_gib:.1f} GiB), {runs} runs each, alternating (one warm-up pair first)")
command = engine_scan(0)[4]
photorec_alone(0, command); photorec_alone(0, "search")
print(f"scan command: {command}")
print(f"{'run':<4} {'PR guess s':>11} {'PhotoRec s':>11} {'salvor s':>9} {'PR cpu s':>9} {'engine cpu s':>13} "
      f"{'PR cpu in scan':>15} {'files':>10}")
g_wall, a_wall, e_wall, e_own, e_child = [], [], [], [], []
for i in range(1, runs + 1):
    gw, _, gn = photorec_alone(i, "search")
    w, cpu, n = photorec_alone(i, command)
    sw, own, child, sn, _ = engine_scan(i)
    g_wall.append(gw); a_wall.append(w); e_wall.append(sw); e_own.append(own); e_child.append(child)
    print(f"{i:<4} {gw:>11.2f} {w:>11.2f} {sw:>9.2f} {cpu:>9.2f} {own:>13.2f} {child:>15.2f} {gn:>3}/{n}/{sn}")

wa, we = statistics.median(a_wall), statistics.median(e_wall)
own, child = statistics.median(e_own), statistics.median(e_child)
# Each pair ran back to back, so the ratio within a pair is what the machine's drift disturbs least.
wall_ratio = statistics.median(e / a for e, a in zip(e_wall, a_wall))
cpu_ratio = statistics.median(o / c for o, c in zip(e_own, e_child)) if min(e_child) > 0 else float("inf")
print(f"block size named: PhotoRec alone {statistics.median(g_wall):.2f}s guessing it, "
      f"{statistics.median(a_wall):.2f}s told it; per run "
      f"{100 * (statistics.median(a / g for a, g in zip(a_wall, g_wall)) - 1):+.1f}% (no limit)")
print(f"median wall: PhotoRec alone {wa:.2f}s, salvor scan {we:.2f}s; per pair {100 * (wall_ratio - 1):+.1f}% (limit +5%)")
print(f"median CPU: engine itself {own:.2f}s, PhotoRec {child:.2f}s; per run {100 * cpu_ratio:.1f}% (limit 5%)")
ok = wall_ratio <= 1.05 and cpu_ratio < 0.05
print("PASS" if ok else "FAIL")
sys.exit(0 if ok or os.environ.get("BENCH_SMOKE") else 1)
EOF
