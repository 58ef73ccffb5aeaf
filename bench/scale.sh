#!/bin/bash
# How the engine's costs grow with the card: FAT32 images holding 1k, 5k, 20k and 50k deleted JPEGs,
# each run through PhotoRec alone and through the engine's steps (scan with the live preview, preview
# with its organize step, export of everything), side by side in one run and printed as ratios.
#
# Targets:
#   - the engine's own CPU during `scan --live-preview` at most 10% of PhotoRec's CPU, at every size;
#   - the per-file cost of every step within 25% of its cost at the smallest size;
#   - peak RSS of preview at most 120 MB at the largest size.
#
#   bench/scale.sh <salvor> [sizes (1000 5000 20000 50000)]
# Environment: PHOTOREC (default /usr/bin/photorec), WORK (a folder for the images; default $TMPDIR).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

SALVOR=${1:?usage: bench/scale.sh <salvor> [sizes]}
SIZES=${2:-1000 5000 20000 50000}
PHOTOREC=${PHOTOREC:-/usr/bin/photorec}
need_tools python3 mkfs.vfat mcopy mdeltree ffmpeg
need_salvor "$SALVOR"
need_photorec "$PHOTOREC"

TMP=$(mktemp -d "${WORK:-${TMPDIR:-/tmp}}/scale-bench.XXXXXX")
trap 'rm -rf "$TMP"' EXIT

# Five small camera-like JPEGs; every file gets distinct bytes (a comment segment naming it after the
# start marker), so none is a duplicate of another.
for i in 1 2 3 4 5; do
    ffmpeg -loglevel error -f lavfi -i "mandelbrot=size=640x480:start_scale=$i" -frames:v 1 -q:v 4 "$TMP/base$i.jpg"
done

make_card() {  # <files> <image>
    local n=$1 img=$2 dir=$TMP/files
    rm -rf "$dir" && mkdir -p "$dir"
    python3 - "$TMP" "$dir" "$n" <<'EOF'
import os, sys
tmp, out, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
bases = [open(f"{tmp}/base{i}.jpg", "rb").read() for i in range(1, 6)]
# 500 to a folder, as a camera keeps them: the FAT tools slow down with the square of a folder's size.
for k in range(n):
    b = bases[k % 5]
    sub = f"{out}/{100 + k // 500:03d}CAMERA"
    if k % 500 == 0:
        os.makedirs(sub)
    with open(f"{sub}/IMG_{k:05d}.JPG", "wb") as f:
        f.write(b[:2] + b"\xff\xfe\x00\x0a" + f"{k:08d}".encode() + b[2:])
EOF
    local bytes
    bytes=$(du -sb "$dir" | cut -f1)
    truncate -s $((bytes * 13 / 10 + 128 * 1024 * 1024)) "$img"
    mkfs.vfat -F 32 "$img" >/dev/null
    mcopy -s -i "$img" "$dir" ::/DCIM
    mdeltree -i "$img" ::/DCIM
    rm -rf "$dir"
}

printf '%-7s %11s %11s %9s %11s %11s %11s %9s %9s %11s %6s\n' files "PR cpu s" "eng cpu s" "eng/PR" "preview s" \
    "prev cpu s" "prev MB" "export s" "exp cpu s" "files seen" load
RESULTS=$TMP/results
: >"$RESULTS"
for n in $SIZES; do
    make_card "$n" "$TMP/card.img"
    warm=$([ "$n" = "${SIZES%% *}" ] && echo 1 || echo 0)
    python3 - "$SALVOR" "$PHOTOREC" "$TMP/card.img" "$TMP" "$n" "$warm" >>"$RESULTS" <<'EOF'
import fcntl, os, pty, resource, shutil, struct, subprocess, sys, termios, time
salvor, photorec, image, tmp, n, warm = (sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]),
                                         sys.argv[6] == "1")
ticks = os.sysconf("SC_CLK_TCK")

def scan():
    """salvor scan --live-preview; its own CPU from /proc/<pid>/stat while it is a zombie."""
    root = os.path.join(tmp, "sessions")
    p = subprocess.Popen([salvor, "scan", "--device", image, "--sessions-root", root, "--photorec", photorec,
                          "--live-preview", "--timeout-sec", "7200"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = p.stdout.read().decode("utf-8", "replace")
    os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
    with open(f"/proc/{p.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    own = (int(fields[11]) + int(fields[12])) / ticks
    if p.wait() != 0:
        sys.exit(f"scan failed:\n{out}")
    session = next(l.split("会话目录: ", 1)[1].strip() for l in out.splitlines() if "会话目录: " in l)
    command = next(l.rsplit(' "', 1)[1].rstrip('"') for l in out.splitlines() if l.startswith("命令串  : "))
    return own, session, command

def photorec_alone(command):
    run = os.path.join(tmp, "alone")
    eng = os.path.join(run, "engine")
    os.makedirs(eng)
    args = [photorec, "/log", "/logname", os.path.join(eng, "photorec.log"), "/d", os.path.join(run, "recovered"),
            "/cmd", image, command]
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(eng)
        os.environ.update(TERM="vt100", LINES="60", COLUMNS="120")
        os.execv(photorec, args)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 60, 120, 0, 0))
    while True:
        try:
            if not os.read(fd, 16384):
                break
        except OSError:
            break
    _, _, ru = os.wait4(pid, 0)
    os.close(fd)
    shutil.rmtree(run)
    return ru.ru_utime + ru.ru_stime

def timed(args):
    """Wall seconds, CPU seconds (its own and its helpers') and peak RSS (MB) of one engine run."""
    t0 = time.monotonic()
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.monotonic() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{args[1]} failed with {os.waitstatus_to_exitcode(status)}")
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
    return wall, cpu, ru.ru_maxrss / 1024

if warm:
    # An uncounted first scan: the first of a run has come out a fifth dearer on the smallest card, where
    # the engine's fixed costs weigh most and one scan decides the ratio.
    scan()
    shutil.rmtree(os.path.join(tmp, "sessions"))
own, session, command = scan()
pr = photorec_alone(command)
seen = sum(1 for d, _, fs in os.walk(session) if os.path.basename(d).startswith("recovered") for f in fs
           if f.lower().endswith(".jpg"))
prev_s, prev_cpu, prev_mb = timed([salvor, "preview", "--dir", session])
dest = os.path.join(tmp, "dest")
os.makedirs(dest)
exp_s, exp_cpu, _ = timed([salvor, "export", "--session", session, "--files", "all", "--dest", dest])
shutil.rmtree(dest)
shutil.rmtree(os.path.join(tmp, "sessions"))
print(n, pr, own, prev_s, prev_mb, exp_s, seen, prev_cpu, exp_cpu)
EOF
    read -r f pr own prev_s prev_mb exp_s seen prev_cpu exp_cpu < <(tail -n 1 "$RESULTS")
    awk -v f="$f" -v pr="$pr" -v own="$own" -v ps="$prev_s" -v pm="$prev_mb" -v es="$exp_s" -v seen="$seen" \
        -v pc="$prev_cpu" -v ec="$exp_cpu" -v load="$(cut -d' ' -f1 /proc/loadavg)" \
        'BEGIN { printf "%-7d %11.2f %11.2f %9.3f %11.2f %11.2f %11.0f %9.2f %9.2f %11d %6s\n", f, pr, own, (pr > 0 ? own / pr : 0), ps, pc, pm, es, ec, seen, load }'
    rm -f "$TMP/card.img"
done

echo
# The per-file costs are judged in CPU seconds, which a machine busy with other work changes far less
# than wall time; the wall-time ratios are shown beside them.
echo "per file, as a ratio of the smallest size's (target: within 1.25; CPU, wall in brackets), and the targets:"
awk '
    NR == 1 { pr0 = $2 / $1; own0 = $3 / $1; ps0 = $4 / $1; es0 = $6 / $1; pc0 = $8 / $1; ec0 = $9 / $1 }
    {
        printf "%-7d PhotoRec %5.2f  engine cpu %5.2f  preview %5.2f (%5.2f)  export %5.2f (%5.2f)\n", $1, ($2 / $1) / pr0,
            ($3 / $1) / (own0 > 0 ? own0 : 1e-9), ($8 / $1) / pc0, ($4 / $1) / ps0, ($9 / $1) / ec0, ($6 / $1) / es0
        if ($2 > 0 && $3 / $2 > 0.10) bad = bad sprintf(" engine-cpu@%d(%.3f)", $1, $3 / $2)
        if ($1 > 1 && own0 > 0 && ($3 / $1) / own0 > 1.25) bad = bad sprintf(" engine-per-file@%d", $1)
        if (($8 / $1) / pc0 > 1.25) bad = bad sprintf(" preview-per-file@%d", $1)
        if (($9 / $1) / ec0 > 1.25) bad = bad sprintf(" export-per-file@%d", $1)
        last_mb = $5
    }
    END {
        if (last_mb > 120) bad = bad sprintf(" preview-rss(%.0f MB)", last_mb)
        print (bad == "" ? "PASS" : "FAIL:" bad)
    }' "$RESULTS"
