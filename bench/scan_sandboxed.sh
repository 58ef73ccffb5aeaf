#!/bin/bash
# What her scan with rights costs against PhotoRec run alone: `salvor scan` run as root for a user
# (PKEXEC_UID set, as pkexec starts it for her window), PhotoRec in its sandbox carving into her folder,
# and the bare `photorec` with the same command on the same card, each on a 60 x 120 terminal as the
# engine gives it, run alternately in one go. The card is a sparse FAT32 image holding deleted camera
# files, attached read-only as a loop device so that both read a real disk, and read no faster than a
# fast card (CARD_MBPS): the sparse image alone reads at the speed of memory, three to ten times what
# any card gives, and there the engine's own fixed work around PhotoRec (its 128 MB space reserve
# written before the scan, the reports after, some 0.25 s in all) weighs as it never does on a card.
#
# The scan runs as her window starts it, with the live preview, unless LIVE=0. A big card with a few
# files shows what the sandbox costs while PhotoRec reads; a small card full of photos (SIZE_GIB=1
# PHOTOS=600 CARD_MBPS=90) shows the fixed costs around PhotoRec and the live preview's work beside it
# (PhotoRec decodes every JPEG it carves: on such a card it is busier with the processor than the card).
#
# Passes when the sandboxed scan's wall time is within LIMIT_PCT (default 2) percent of PhotoRec's alone
# (median of the ratios of back-to-back pairs, which the load of the machine drifting between runs
# disturbs least). The CPU time of the whole scan (engine, sandbox and PhotoRec) against PhotoRec's alone
# is shown beside it, for what the engine adds; where the reads are held back PhotoRec's own CPU time
# swings by a few tenths of a second between runs, so it tells the cost less steadily than the wall
# time does there. Where the scan's time goes is shown per run, from /proc looked at every 20 ms: the
# wall seconds before PhotoRec starts, while it runs and after it ended; the CPU seconds of the engine
# itself in each of those, of PhotoRec, and of what else the engine started (the sandbox's launchers,
# the live preview's decoders), with how many decoders were seen.
#
#   bench/scan_sandboxed.sh [salvor binary]
# Needs root (the loop device, the scan with rights). Environment: RUNS (default 5), SIZE_GIB (default
# 8), PHOTOS (distinct camera-like JPEGs of about 0.9 MB written and deleted on the card besides four
# sample files, default 0), CARD_MBPS (the card's read speed in MB/s, default 250, a UHS-II card or a
# fast USB 3 stick; 0 reads at the image's own speed), LIVE (default 1), LIMIT_PCT, BENCH_UID (the user
# the scan is for, default 65534), PHOTOREC (default /usr/bin/photorec).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

SALVOR=${1:-$(dirname "${BASH_SOURCE[0]}")/../build/engine/salvor}
RUNS=${RUNS:-5}
SIZE_GIB=${SIZE_GIB:-8}
CARD_MBPS=${CARD_MBPS:-250}
PHOTOS=${PHOTOS:-0}
LIVE=${LIVE:-1}
LIMIT_PCT=${LIMIT_PCT:-2}
BENCH_UID=${BENCH_UID:-65534}
PHOTOREC=${PHOTOREC:-/usr/bin/photorec}

need_tools python3 mkfs.vfat mcopy mdel mmd mdeltree ffmpeg zip losetup flock bwrap
[ -d /sys/fs/cgroup/cpuacct ] || { echo "needs the cpuacct cgroup controller at /sys/fs/cgroup/cpuacct" >&2; exit 2; }
[ -d /sys/fs/cgroup/blkio ] || { echo "needs the blkio cgroup controller at /sys/fs/cgroup/blkio" >&2; exit 2; }
need_salvor "$SALVOR"
need_photorec "$PHOTOREC"
[ "$(id -u)" = 0 ] || { echo "needs root (a loop device, the scan with rights)" >&2; exit 2; }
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
# Her folders lie under it: she must be able to pass through.
chmod 755 "$TMP"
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
    if [ "$PHOTOS" -gt 0 ]; then
        mkdir photos
        ffmpeg -loglevel error -f lavfi -i testsrc2=size=2048x1536:rate=25 -vf noise=alls=12:allf=t \
            -frames:v "$PHOTOS" -q:v 3 photos/IMG_%04d.jpg
        mmd -i card.img ::/DCIM
        mcopy -i card.img photos/*.jpg ::/DCIM/
        mdeltree -i card.img ::/DCIM
        rm -r photos
    fi
)
LOOP=$(flock "$LOOP_LOCK" losetup -f --show --read-only "$TMP/card.img")
mkdir "$TMP/hers"
chown "$BENCH_UID:$BENCH_UID" "$TMP/hers"

python3 - "$SALVOR" "$PHOTOREC" "$LOOP" "$RUNS" "$TMP" "$BENCH_UID" "$CARD_MBPS" "$LIVE" "$LIMIT_PCT" <<'EOF'
import atexit, fcntl, os, pty, shutil, statistics, struct, subprocess, sys, termios, time

salvor, photorec, card, tmp, uid = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[5], sys.argv[6]
runs, card_mbps, live, limit_pct = int(sys.argv[4]), int(sys.argv[7]), sys.argv[8] != "0", float(sys.argv[9])
TICK = os.sysconf("SC_CLK_TCK")

# CPU seconds are counted by the kernel for every process of a run, the sandbox's own pid namespace
# included (its processes are not reaped up to the engine): a cpuacct group per side. Both sides read
# the card through one blkio group that holds its reads to the card's speed.
ACCT = "/sys/fs/cgroup/cpuacct"
groups = {}
for side in ("alone", "boxed"):
    groups[side] = os.path.join(ACCT, f"lumivor-bench-{os.getpid()}-{side}")
    os.makedirs(groups[side])
    atexit.register(os.rmdir, groups[side])
reader = f"/sys/fs/cgroup/blkio/lumivor-bench-{os.getpid()}"
os.makedirs(reader)
atexit.register(os.rmdir, reader)
if card_mbps > 0:
    rdev = os.stat(card).st_rdev
    with open(os.path.join(reader, "blkio.throttle.read_bps_device"), "w") as f:
        f.write(f"{os.major(rdev)}:{os.minor(rdev)} {card_mbps * 1000 * 1000}")

def join(side):
    for group in (groups[side], reader):
        with open(os.path.join(group, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))

def cpu(side):
    with open(os.path.join(groups[side], "cpuacct.usage")) as f:
        return int(f.read()) / 1e9


def photorec_alone(i, command):
    """PhotoRec by itself on a 60 x 120 pty, as the engine runs it; wall and CPU seconds, files carved."""
    run = os.path.join(tmp, f"alone{i}")
    eng = os.path.join(run, "engine")
    os.makedirs(eng)
    args = [photorec, "/log", "/logname", os.path.join(eng, "photorec.log"), "/d", os.path.join(run, "recovered"),
            "/cmd", card, command]
    c0 = cpu("alone")
    t0 = time.monotonic()
    pid, fd = pty.fork()
    if pid == 0:
        join("alone")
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
    os.waitpid(pid, 0)
    wall = time.monotonic() - t0
    os.close(fd)
    files = sum(len(fs) for d, _, fs in os.walk(run) if os.path.basename(d).startswith("recovered"))
    shutil.rmtree(run)
    return wall, cpu("alone") - c0, files - 1  # report.xml

def stat_of(pid):
    """(comm, CPU seconds of its own) from /proc; None once gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    comm = text[text.index("(") + 1:text.rindex(")")]
    field = text[text.rindex(")") + 2:].split()
    return comm, (int(field[11]) + int(field[12])) / TICK


def children_of(pid):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return found


class Watch:
    """Where a sandboxed scan's time goes, from /proc every 20 ms: the engine's own CPU seconds before,
    while and after PhotoRec runs, PhotoRec's, the sandbox launchers' and the decoders seen."""

    def __init__(self, engine):
        self.engine, self.t0 = engine, time.monotonic()
        self.own = 0.0
        self.pr_start = self.pr_end = None      # wall seconds from the start
        self.own_at_start = self.own_at_end = None
        self.decoders = set()
        self.seen = {}                          # pid -> (comm, CPU seconds)

    def look(self):
        e = stat_of(self.engine)
        if e is None:
            return
        self.own = e[1]
        tree, running = [self.engine], False
        while tree:
            for pid in children_of(tree.pop()):
                s = stat_of(pid)
                if s is None:
                    continue
                tree.append(pid)
                self.seen[pid] = s
                if s[0].startswith("salvor-"):
                    self.decoders.add(pid)
                running |= s[0] == "photorec"
        now = time.monotonic() - self.t0
        if running and self.pr_start is None:
            self.pr_start, self.own_at_start = now, self.own
        if not running and self.pr_start is not None and self.pr_end is None:
            self.pr_end, self.own_at_end = now, self.own

    def parts(self, wall, total):
        pr = sum(c for comm, c in self.seen.values() if comm == "photorec")
        launchers = sum(c for comm, c in self.seen.values() if comm in ("bwrap", "setpriv"))
        start = self.pr_start if self.pr_start is not None else wall
        end = self.pr_end if self.pr_end is not None else wall
        own_start = self.own_at_start if self.own_at_start is not None else self.own
        own_end = self.own_at_end if self.own_at_end is not None else self.own
        return dict(before=start, during=end - start, after=wall - end, eng_before=own_start,
                    eng_during=own_end - own_start, eng_after=self.own - own_end, photorec=pr,
                    launchers=launchers, others=max(0.0, total - self.own - pr - launchers),
                    decoders=len(self.decoders))


def sandboxed_scan(i):
    """salvor scan as root for her, into a folder of hers; wall seconds, CPU seconds of the engine and all
    it waited for (the sandbox, PhotoRec), files, PhotoRec's command and where the time went."""
    root = os.path.join(tmp, "hers", f"sessions{i}")
    env = dict(os.environ, PKEXEC_UID=uid)
    c0 = cpu("boxed")
    t0 = time.monotonic()
    args = [salvor, "scan", "--device", card, "--sessions-root", root] + (["--live-preview"] if live else [])
    out = open(os.path.join(tmp, "scan.out"), "w+b")
    p = subprocess.Popen(args, env=env, preexec_fn=lambda: join("boxed"), stdin=subprocess.DEVNULL, stdout=out,
                         stderr=subprocess.STDOUT)
    watch = Watch(p.pid)
    while p.poll() is None:
        watch.look()
        time.sleep(0.02)
    wall = time.monotonic() - t0
    used = cpu("boxed") - c0
    code = p.returncode
    out.seek(0)
    text = out.read().decode("utf-8", "replace")
    out.close()
    shutil.rmtree(root, ignore_errors=True)
    if code != 0:
        sys.exit(f"salvor scan failed with exit code {code}:\n{text}")
    files = next((l.split("合计 ")[1].split(" ")[0] for l in text.splitlines() if "合计 " in l), "?")
    command = next(l.rsplit(' "', 1)[1].rstrip('"') for l in text.splitlines() if l.startswith("命令串  : "))
    return wall, used, files, command, watch.parts(wall, used)

size_gib = os.path.getsize(os.path.join(tmp, "card.img")) / 2**30
speed = f"read at {card_mbps} MB/s" if card_mbps > 0 else "read at the image's own speed"
print(f"card: {card} ({size_gib:.1f} GiB, {speed}), {runs} runs each, alternating (one warm-up pair first)")
command = sandboxed_scan(0)[3]
photorec_alone(0, command)
print(f"scan command: {command}")
print(f"{'run':<4} {'PhotoRec s':>11} {'sandboxed s':>12} {'ratio':>7} {'PR cpu s':>9} {'scan cpu s':>11} {'ratio':>7} "
      f"{'files':>7}")
alone, boxed, alone_cpu, boxed_cpu, parts = [], [], [], [], []
for i in range(1, runs + 1):
    w, c, n = photorec_alone(i, command)
    sw, sc, sn, _, part = sandboxed_scan(i)
    alone.append(w); boxed.append(sw); alone_cpu.append(c); boxed_cpu.append(sc); parts.append(part)
    print(f"{i:<4} {w:>11.2f} {sw:>12.2f} {sw / w:>7.3f} {c:>9.2f} {sc:>11.2f} {sc / c:>7.3f} {n:>3}/{sn}")

print("where the sandboxed scan's time went (wall s: before / while / after PhotoRec; CPU s: the engine "
      "before / while / after, PhotoRec, sandbox launchers, decoders and the rest; decoders seen):")
for i, q in enumerate(parts, 1):
    print(f"{i:<4} wall {q['before']:.2f} / {q['during']:.2f} / {q['after']:.2f}   cpu engine {q['eng_before']:.2f} / "
          f"{q['eng_during']:.2f} / {q['eng_after']:.2f}, PhotoRec {q['photorec']:.2f}, launchers "
          f"{q['launchers']:.2f}, decoders+rest {q['others']:.2f}   decoders {q['decoders']}")

ratio = statistics.median(s / a for s, a in zip(boxed, alone))
cpu_ratio = statistics.median(s / a for s, a in zip(boxed_cpu, alone_cpu))
print(f"median wall: PhotoRec alone {statistics.median(alone):.2f}s, sandboxed scan {statistics.median(boxed):.2f}s; "
      f"per pair {100 * (ratio - 1):+.1f}% (limit +{limit_pct:g}%)")
print(f"median CPU: PhotoRec alone {statistics.median(alone_cpu):.2f}s, "
      f"sandboxed scan {statistics.median(boxed_cpu):.2f}s; per pair {100 * (cpu_ratio - 1):+.1f}%")
ok = ratio <= 1 + limit_pct / 100
print("PASS" if ok else "FAIL")
sys.exit(0 if ok or os.environ.get("BENCH_SMOKE") else 1)
EOF
