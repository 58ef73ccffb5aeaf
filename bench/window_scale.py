#!/usr/bin/env python3
"""The window at the scale of a real card: a FAT32 card of thousands of deleted camera JPEGs (173-398 KB
each), recovered through the real window as a user does it (scan, organize, pick all, recover), and the
same card through the engine alone (`salvor scan --live-preview`, `salvor preview --dir`, `salvor export`
with the arguments the shell passes), in one run on the same machine. Prints every row as figures and
ratios with PASS or FAIL per target:

  - recovery of all files, click on "恢复所选文件" to the result screen: at most 1.5 times the engine's
    export alone, and the result screen within 1 s of the engine's end;
  - CPU of the shell and its web process during the scan: at most 15 % of PhotoRec's CPU (and each process's
    CPU by thread), over the scan's first half, while the frame probe is off;
  - the page's round trip during the scan (p95 / max) and its frame gaps: no gap over 200 ms in any step (the
    scan's over its second half, with the frame probe on);
  - organize, scan end to a usable grid: at most 1.2 times `salvor preview` alone;
  - peak RSS: web process at most 300 MB, shell at most 80 MB (after the grid was scrolled through once), and
    beside it the floor: a bare GTK window with a WebKitGTK view and the shell's web settings (minimal_window);
  - the CPU of the window's processes while the grid and the result screen sit idle;
  - per-file costs, printed so that runs at two sizes can be set side by side.

lumivor-recovery runs under a private Xvfb with `--automation`, driven through WebKitWebDriver; the card is
a loop device, the save folder an ext4 disk on a second one. A benchmark, not a test: on a shared machine
its figures move with the load, which it prints beside them.

    bench/window_scale.py [build folder] [files]       (default: build 5000; as root)
Environment: WORK, a folder for the temporary data (default: under $TMPDIR, removed); WINDOW_ONLY=1 runs the
window alone, without the engine's figures and the ratios to them; IDLE_S, how long the idle screens are
watched (default 20 s).
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "window"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card  # noqa: E402
from driven import press  # noqa: E402
from xvfb import Display  # noqa: E402

from shell_export import Page, shell_pid  # noqa: E402
from startup import kib, missing, process_tree  # noqa: E402

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
FILES = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
# The window's own figures only, without the engine's run beside it (for work on the window's memory and CPU).
WINDOW_ONLY = os.environ.get("WINDOW_ONLY") == "1"
SHELL = os.path.join(BUILD, "shell", "lumivor-recovery")
SALVOR = os.path.join(BUILD, "engine", "salvor")
MINIMAL = os.path.join(BUILD, "bench", "minimal_window")
PHOTOREC = shutil.which("photorec") or "/usr/bin/photorec"
DRIVER = "/usr/bin/WebKitWebDriver"
TICK = os.sysconf("SC_CLK_TCK")
IDLE_S = int(os.environ.get("IDLE_S", "20"))  # how long the idle screens are watched
# Where the save disk is mounted: named as the window's default save folder, so that every path the page
# is handed holds Chinese, as a user's do (the page then holds them two bytes a character).
SAVE_FOLDER = "Lumivor恢复"
PARTITION_OFFSET = card.PARTITION_OFFSET


def load():
    return os.getloadavg()[0]


def stat_fields(pid, tid=None):
    with open(f"/proc/{pid}/task/{tid}/stat" if tid else f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def cpu_s(pid, tid=None):
    """CPU seconds of a process, or of one of its threads."""
    try:
        fields = stat_fields(pid, tid)
        return (int(fields[11]) + int(fields[12])) / TICK
    except (OSError, IndexError, ValueError):
        return 0.0


def threads_cpu(pid):
    """CPU seconds of a process's threads by name, its first thread as "main": the window's own work (its
    main loop, the readers of the engine's files) told from WebKit's (the message queues, the display's
    frame clock, the web process's memory returned to the system)."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = "main" if tid == str(pid) else f.read().strip()
        except OSError:
            continue
        out[name] = out.get(name, 0.0) + cpu_s(pid, tid)
    return out


def threads_text(before, after):
    spent = {k: v - before.get(k, 0.0) for k, v in after.items()}
    return ", ".join(f"{k} {v:.1f}" for k, v in sorted(spent.items(), key=lambda kv: -kv[1]) if v >= 0.05) or "-"


def exe_name(pid):
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return ""


def peak_kib(pid):
    return kib(pid, "status", "VmHWM")


def reset_peak(pid):
    """Starts a process's peak RSS again from what it holds now (root only), so that a step's peak is its own."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def mapping_kind(path):
    if path.startswith("/SYSV"):
        return "SysV shm"
    if path.startswith("/memfd:") or path.startswith("/dev/shm/"):
        return "memfd / shm"
    if ".so" in os.path.basename(path):
        return "libraries"
    if path.startswith("/"):
        return "other files"
    if path == "[stack]" or path.startswith("[stack:"):
        return "stacks"
    return "heap / anon"


def rss_parts(pid):
    """Resident MB of a process by kind of mapping, and of each library or file by name."""
    kinds, files = {}, {}
    path = ""
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                head = line.split(None, 5)
                if len(head) >= 5 and "-" in head[0] and ":" not in head[0]:
                    path = head[5].strip() if len(head) > 5 else ""
                elif line.startswith("Rss:"):
                    mb = int(line.split()[1]) / 1024
                    kind = mapping_kind(path)
                    kinds[kind] = kinds.get(kind, 0.0) + mb
                    if kind in ("libraries", "other files", "SysV shm", "memfd / shm"):
                        name = os.path.basename(path) if kind in ("libraries", "other files") else path
                        files[name] = files.get(name, 0.0) + mb
    except OSError:
        pass
    return kinds, files


def parts_text(kinds):
    return ", ".join(f"{k} {v:.0f}" for k, v in sorted(kinds.items(), key=lambda kv: -kv[1]) if v >= 0.5)


# ---- the card ---------------------------------------------------------------------------------------------

def camera_bases(folder):
    """Camera-like JPEGs of 173-398 KB, dated as a camera does (PhotoRec closes a product by its date)."""
    os.makedirs(folder)
    bases = []
    for i, (size, q) in enumerate((("1280x960", 4), ("1600x1200", 6), ("1280x960", 3), ("1600x1200", 5),
                                   ("1440x1080", 4), ("1280x960", 5))):
        path = os.path.join(folder, f"base{i}.jpg")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                        f"mandelbrot=size={size}:start_scale={i + 1}", "-vf", f"noise=alls=9:all_seed={i}",
                        "-frames:v", "1", "-q:v", str(q), path], check=True)
        card._date_photo(path, "2024:05:%02d 10:00:00" % (i + 1))
        with open(path, "rb") as f:
            data = f.read()
        if 173 * 1024 <= len(data) + 16 <= 398 * 1024:
            bases.append(data)
    if not bases:
        raise SystemExit("no base photo came out between 173 and 398 KB")
    return bases


def make_card(work, n):
    """A FAT32 card (MBR, one partition) whose n photos were copied in and deleted; their SHA-256s."""
    import hashlib
    bases = camera_bases(os.path.join(work, "bases"))
    media = os.path.join(work, "DCIM")
    digests = set()
    total = 0
    for k in range(n):
        b = bases[k % len(bases)]
        sub = os.path.join(media, f"{100 + k // 500:03d}CAMERA")
        if k % 500 == 0:
            os.makedirs(sub)
        # A comment segment after the EXIF block makes every photo distinct.
        app1_end = 4 + struct.unpack(">H", b[4:6])[0]
        data = b[:app1_end] + b"\xff\xfe\x00\x0a" + f"{k:08d}".encode() + b[app1_end:]
        with open(os.path.join(sub, f"IMG_{k:05d}.JPG"), "wb") as f:
            f.write(data)
        digests.add(hashlib.sha256(data).hexdigest())
        total += len(data)
    image = os.path.join(work, "card.img")
    size = (total * 13 // 10 + (256 << 20)) >> 20 << 20
    with open(image, "wb") as f:
        f.truncate(size)
    subprocess.run(["sfdisk", "-q", image], input=f"start={PARTITION_OFFSET // 512}, type=c\n", text=True,
                   check=True, capture_output=True)
    kib = (size - PARTITION_OFFSET) // 1024
    card.sh("mkfs.vfat", "-F", "32", "-n", "CAMERA", "--offset", str(PARTITION_OFFSET // 512), image, str(kib))
    volume = f"{image}@@{PARTITION_OFFSET}"
    card.sh("mcopy", "-s", "-i", volume, media, "::/DCIM")
    card.sh("mdeltree", "-i", volume, "::/DCIM")
    shutil.rmtree(media)
    return image, digests, total


# ---- watching processes -------------------------------------------------------------------------------------

class Watch(threading.Thread):
    """Polls /proc every 50 ms: the CPU of every PhotoRec seen below `root`, and of every device list
    (`salvor list`) the shell runs for the window, and when a salvor with `word` in its arguments was last
    seen alive."""

    def __init__(self, root):
        super().__init__(daemon=True)
        self.root = root
        self.photorec = {}
        self.lists = {}
        self.salvor_seen = {}
        self.salvor_seen_wall = {}
        self.stop = False
        self.lock = threading.Lock()
        self.window = {}  # role -> pid whose mappings are sampled
        self.largest = {}  # role -> (RSS MB, {kind: MB}, {file: MB}) at its largest since the last take
        self.next_sample = 0.0

    def sample(self):
        for role, pid in list(self.window.items()):
            kinds, files = rss_parts(pid)
            total = sum(kinds.values())
            with self.lock:
                if total > self.largest.get(role, (0,))[0]:
                    self.largest[role] = (total, kinds, files)

    def take_largest(self):
        with self.lock:
            out, self.largest = self.largest, {}
        return out

    def run(self):
        while not self.stop:
            now = time.monotonic()
            wall = time.time()
            if self.window and now >= self.next_sample:
                self.sample()
                self.next_sample = now + 0.5
            for pid in process_tree(self.root):
                name = exe_name(pid)
                if name == "photorec":
                    c = cpu_s(pid)
                    with self.lock:
                        self.photorec[pid] = max(self.photorec.get(pid, 0.0), c)
                elif name == "salvor":
                    try:
                        with open(f"/proc/{pid}/cmdline", "rb") as f:
                            word = f.read().split(b"\0")[1].decode()
                    except (OSError, IndexError):
                        continue
                    c = cpu_s(pid) if word == "list" else 0.0
                    with self.lock:
                        self.salvor_seen[word] = now
                        self.salvor_seen_wall[word] = wall
                        if word == "list":
                            self.lists[pid] = max(self.lists.get(pid, 0.0), c)
            time.sleep(0.05)

    def list_cpu(self):
        """Device lists seen and their CPU as last seen (a run's last 50 ms may go uncounted)."""
        with self.lock:
            return len(self.lists), sum(self.lists.values())

    def photorec_cpu(self):
        with self.lock:
            return sum(self.photorec.values())

    def last_seen(self, word):
        with self.lock:
            return self.salvor_seen.get(word)

    def last_seen_wall(self, word):
        with self.lock:
            return self.salvor_seen_wall.get(word)


# ---- the window ---------------------------------------------------------------------------------------------

# Frame gaps as the page sees them: a requestAnimationFrame loop records the longest gap and the gaps over
# 200 ms and 500 ms since the last reset, and the LONGEST longest gaps over 100 ms each with when it ended (ms
# since the reset) and which timed page functions ran in it (from a ring of the last RECENT calls), so that a
# long frame can be told from a task of the page's own and set beside the web process's own logs. The loop
# makes the page draw a frame at every refresh of the display, which costs the web process some 5 points of
# the scan's CPU row: window.__probe(on) starts and stops it, so that the CPU is measured without it.
LONGEST = 5
RECENT = 16
FRAMES = """
if (!window.__frames) {
  window.__recent = {calls: new Array(%(recent)d), next: 0};
  window.__frames = {last: performance.now(), since: performance.now(), max: 0, over200: 0, over500: 0, long: [],
                     on: false, running: false};
  const ranIn = (from) => { const r = window.__recent, out = [];
    for (const c of r.calls) if (c && c.t + c.d > from) out.push(c.name + ' ' + Math.round(c.d));
    return out; };
  const tick = (t) => { const f = window.__frames; const gap = t - f.last;
    if (gap > f.max) f.max = gap; if (gap > 200) f.over200++; if (gap > 500) f.over500++;
    if (gap > 100 && (f.long.length < %(longest)d || gap > f.long[f.long.length - 1].gap)) {
      f.long.push({at: Math.round(t - f.since), wall: performance.timeOrigin + t, gap: Math.round(gap), ran: ranIn(f.last)});
      f.long.sort((a, b) => b.gap - a.gap); f.long.length = Math.min(f.long.length, %(longest)d);
    }
    f.last = t; if (f.on) requestAnimationFrame(tick); else f.running = false; };
  window.__probe = (on) => { const f = window.__frames; f.on = on;
    if (on && !f.running) { f.running = true; f.last = performance.now(); requestAnimationFrame(tick); } };
}
""" % {"longest": LONGEST, "recent": RECENT}


# The page's own time per call of its event handlers and of what they schedule: the global functions are
# wrapped, so the listeners and timers that call them by name are timed as they run.
COSTS = """
if (!window.__costs) {
  window.__costs = {};
  ['onProgress', 'onScanLive', 'paintWall', 'onExportProgress', 'tickExpUi', 'renderGrid', 'growGrid', 'buildBlocks',
   'dropBlocks', 'finishExport', 'invoke'].forEach((name) => {
    const f = window[name];
    if (typeof f !== 'function') return;
    const c = window.__costs[name] = {n: 0, ms: 0, max: 0};
    window[name] = function () {
      const t = performance.now();
      const r = f.apply(this, arguments);
      const d = performance.now() - t; c.n++; c.ms += d; if (d > c.max) c.max = d;
      const recent = window.__recent;
      if (recent) { recent.calls[recent.next] = {name: name, t: t, d: d}; recent.next = (recent.next + 1) % recent.calls.length; }
      // A command is timed to its answer, under its own name.
      if (name === 'invoke' && r && typeof r.then === 'function') {
        const k = 'invoke ' + arguments[0];
        const a = window.__costs[k] = window.__costs[k] || {n: 0, ms: 0, max: 0};
        const done = () => { const e = performance.now() - t; a.n++; a.ms += e; if (e > a.max) a.max = e; };
        r.then(done, done);
      }
      return r;
    };
  });
}
// When the click on "恢复所选文件" came and when the result screen was first drawn, in the clock of the
// machine (ms since the epoch), so that they can be set against the engine's end without the driver's
// round trips in between.
if (!window.__marks) {
  window.__marks = {};
  const now = () => performance.timeOrigin + performance.now();
  document.addEventListener('click', (e) => {
    if (e.target.closest && e.target.closest('#p3Recover')) window.__marks.recoverClick = now();
  }, true);
  const show = window.showScreen;
  window.showScreen = function (name) {
    const r = show.apply(this, arguments);
    if (name === 'p5done' && !window.__marks.resultDrawn) {
      requestAnimationFrame(() => { window.__marks.resultDrawn = now(); });
    }
    if (name === 'p3' && !window.__marks.gridDrawn) {
      requestAnimationFrame(() => { window.__marks.gridDrawn = now(); });
    }
    return r;
  };
}
"""


class Window(Page):
    """The page with every script call's round trip timed."""

    def __init__(self, env_dir):
        super().__init__(env_dir)
        self.round_trips = []

    def js(self, script, *args):
        t0 = time.monotonic()
        value = self.driver.execute_script(script, *args)
        self.round_trips.append((time.monotonic() - t0) * 1000)
        return value

    def costs(self, reset=False):
        return self.js("const c = window.__costs || {}; const out = JSON.parse(JSON.stringify(c));"
                       "if (arguments[0]) for (const k in c) { c[k].n = 0; c[k].ms = 0; c[k].max = 0; }"
                       "return out;", reset)

    def frames(self, reset=False):
        f = self.js("const f = window.__frames || {max: 0, over200: 0, over500: 0, long: []};"
                    "const out = {max: f.max, over200: f.over200, over500: f.over500, long: f.long};"
                    "if (arguments[0]) { f.max = 0; f.over200 = 0; f.over500 = 0; f.long = [];"
                    " f.last = f.since = performance.now(); }"
                    "return out;", reset)
        return f

    def screen(self):
        return self.js("return S.screenName")

    def until(self, predicate, seconds, what, every=0.25):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            value = predicate()
            if value:
                return value
            time.sleep(every)
        raise SystemExit(f"timed out after {seconds} s waiting for {what} (screen {self.screen()})")

    def click(self, css):
        self.until(lambda: press(self.driver, css), 120, css)


def window_processes(pid):
    """The shell and its WebKit helper processes (not the engines it starts)."""
    return [p for p in process_tree(pid) if exe_name(p) not in ("salvor", "photorec")]


def web_process(pid):
    for p in process_tree(pid):
        if exe_name(p) == "WebKitWebProcess":
            return p
    return None


def through_window(work, loop, save, n):
    out = {}
    display = Display()
    os.environ["DISPLAY"] = display.name
    w = Window(work)
    try:
        pid = shell_pid(display.name)
        watch = Watch(pid)
        watch.start()
        w.click("#frAgree")
        w.click("#frGo")
        w.click("#p0Start")
        w.until(lambda: w.screen() == "p1", 60, "the card screen")
        disk = w.until(lambda: loop.listed(w.js("return S.devices || {}")), 120, "the card in the device list")
        number = str(disk["number"])
        plans = w.js("return cardScreen.planSeq")
        w.click(f'#p1Cards .drive-card[data-disk="{number}"]')
        w.until(lambda: w.js("return cardScreen.planSeq > arguments[0] && cardScreen.planInFlight === null && !$('#p1Scan').disabled",
                             plans), 60, "the plan for the chosen card")
        out["device"] = "\\\\.\\PhysicalDrive" + number
        dest = w.js("return S.dest || ''")
        if not dest.startswith(save + "/"):
            raise SystemExit(f"the plan is {dest}, not on the save disk {save}")
        w.js(FRAMES)
        w.js(COSTS)
        web = web_process(pid)
        watch.window = {"shell": pid, "web": web}
        out["memory"] = {}

        def step_memory(step):
            """Each process's peak RSS in the step just ended, and its mappings when its RSS was largest."""
            watch.sample()
            largest = watch.take_largest()
            out["memory"][step] = {role: (peak_kib(p) / 1024,) + largest.get(role, (0, {}, {}))[1:]
                                   for role, p in (("shell", pid), ("web", web))}
            for p in (pid, web):
                reset_peak(p)
            m = out["memory"][step]
            note(f"{step}: peak RSS shell {m['shell'][0]:.0f} MB ({parts_text(m['shell'][1])}),"
                 f" web {m['web'][0]:.0f} MB ({parts_text(m['web'][1])})")

        def idle_cpu(screen):
            """CPU of the window's processes, as a share of one core, over IDLE_S seconds in which the user only
            looks, with the frame probe stopped: what a screen costs while nothing on it changes."""
            w.js("window.__probe(false)")
            before = {p: cpu_s(p) for p in window_processes(pid)}
            time.sleep(IDLE_S)
            after = {p: cpu_s(p) for p in window_processes(pid)}
            w.js("window.__probe(true)")
            out.setdefault("idle_cpu", {})[screen] = sum(after[p] - before.get(p, 0) for p in after) / IDLE_S * 100

        step_memory("start")
        w.js("window.__benchDone = 0; window.__LUMIVOR__.event.listen('scan-done', () => {"
             " window.__benchDone = performance.now(); window.__marks.scanDone = performance.timeOrigin + window.__benchDone; });")

        # Scan: from the click to the scan's end event. The window's own CPU against PhotoRec's over the scan's
        # first half (until half the card's photos are found), with the frame probe off; the frame gaps over
        # the second half, with it on.
        w.js("window.__probe(false)")
        w.round_trips.clear()
        own0 = {p: cpu_s(p) for p in window_processes(pid)}
        threads0 = (threads_cpu(pid), threads_cpu(web) if web else {})
        lists0 = watch.list_cpu()
        w.click("#p1Scan")
        t_click = time.monotonic()
        w.until(lambda: w.js("return window.__benchDone || S.lastFiles >= arguments[0]", n // 2), 7200,
                "the scan's half", every=0.5)
        t_half = time.monotonic()
        own1 = {p: cpu_s(p) for p in window_processes(pid)}
        out["scan_threads"] = (threads_text(threads0[0], threads_cpu(pid)),
                               threads_text(threads0[1], threads_cpu(web) if web else {}))
        out["photorec_cpu"] = watch.photorec_cpu()
        lists1 = watch.list_cpu()
        w.js("window.__probe(true)")
        w.frames(reset=True)
        w.until(lambda: w.js("return window.__benchDone"), 7200, "the scan's end", every=0.5)
        t_scan_end = time.monotonic()
        out["scan_s"] = t_scan_end - t_click
        out["cpu_s"] = t_half - t_click
        out["shell_cpu"] = own1.get(pid, 0) - own0.get(pid, 0)
        out["web_cpu"] = sum(own1[p] - own0.get(p, 0) for p in own1 if p != pid)
        out["lists"] = lists1[0] - lists0[0]
        out["lists_cpu"] = lists1[1] - lists0[1]
        out["scan_rt"] = list(w.round_trips)
        out["scan_frames"] = w.frames(reset=True)
        out["scan_costs"] = w.costs(reset=True)
        step_memory("scan")
        out["scan_found"] = w.js("return S.lastFiles")
        out["scan_types"] = w.js("return $('#p2lTypes').textContent")
        # Each step's figures as it ends: at 20,000 photos a run takes long, and a cut-short one still tells.
        note(f"scan: {out['scan_s']:.0f} s; in its first {out['cpu_s']:.0f} s shell {out['shell_cpu']:.1f} s"
             f" + web {out['web_cpu']:.1f} s"
             f" + {out['lists']} device lists {out['lists_cpu']:.1f} s CPU against"
             f" PhotoRec {out['photorec_cpu']:.1f} s (by thread: shell {out['scan_threads'][0]};"
             f" web {out['scan_threads'][1]}); {costs_text(out['scan_costs'])}; long frames: "
             + ("; ".join(long_text(g) for g in out["scan_frames"]["long"]) or "none"))

        # Organize: the scan's end to a usable grid (the preview screen with its cells drawn).
        w.round_trips.clear()
        w.until(lambda: w.js("return S.screenName === 'p3' && document.querySelectorAll('#p3Grid .photo-cell')"
                             ".length > 0"), 3600, "the preview grid", every=0.1)
        out["organize_driver_s"] = time.monotonic() - t_scan_end
        w.until(lambda: w.js("return !!window.__marks.gridDrawn"), 10, "the grid's first frame")
        out["organize_s"] = w.js("return (window.__marks.gridDrawn - window.__marks.scanDone) / 1000")
        out["organize_rt"] = list(w.round_trips)
        out["organize_frames"] = w.frames(reset=True)
        picked = w.js("return pickedCount()")
        if picked != n:
            w.click("#p3PickAll")
            picked = w.js("return pickedCount()")
        out["picked"] = picked

        out["organize_costs"] = w.costs(reset=True)
        note(f"organize: {out['organize_s']:.1f} s; {costs_text(out['organize_costs'])}")
        step_memory("organize")

        # The user looks through the grid once, top to bottom, a view height at a time; further pages come
        # as the end is reached, so the end is read again at every step.
        w.round_trips.clear()
        elements = [w.js("return document.getElementsByTagName('*').length")]
        while w.js("const g = $('#p3Grid'); if (g.scrollTop + g.clientHeight >= g.scrollHeight - 1) return false;"
                   "g.scrollTop += g.clientHeight; return true;"):
            time.sleep(0.05)
        time.sleep(0.5)
        elements.append(w.js("return document.getElementsByTagName('*').length"))
        w.js("$('#p3Grid').scrollTop = 0;")
        time.sleep(0.5)
        elements.append(w.js("return document.getElementsByTagName('*').length"))
        out["elements"] = elements
        idle_cpu("grid")
        out["scroll_rt"] = list(w.round_trips)
        out["scroll_frames"] = w.frames(reset=True)
        out["scroll_costs"] = w.costs(reset=True)
        note(f"scroll: elements {out['elements']}; {costs_text(out['scroll_costs'])}")
        step_memory("scroll")

        # Recovery: the click to the result screen, and the engine's end between them.
        w.round_trips.clear()
        w.click("#p3Recover")
        t_rec = time.monotonic()
        w.until(lambda: w.js("return S.screenName === 'p5done'"), 7200, "the result screen", every=0.1)
        t_done = time.monotonic()
        # Both from the page's own marks: the driver's polling under load would add its round trips.
        w.until(lambda: w.js("return !!window.__marks.resultDrawn"), 10, "the result screen's first frame")
        marks = w.js("return window.__marks")
        engine_end = watch.last_seen_wall("export")
        out["recover_s"] = (marks["resultDrawn"] - marks["recoverClick"]) / 1000
        out["recover_driver_s"] = t_done - t_rec
        out["result_after_engine_s"] = marks["resultDrawn"] / 1000 - engine_end if engine_end else float("nan")
        out["recover_rt"] = list(w.round_trips)
        out["recover_frames"] = w.frames(reset=True)
        out["recover_costs"] = w.costs(reset=True)
        # What still moves on the result screen, which nothing changes any more.
        time.sleep(1)
        out["idle_animations"] = w.js(
            "return document.getAnimations().filter(a => a.playState === 'running').map(a => {"
            " const t = a.effect && a.effect.target; const named = t && t.closest && t.closest('[id]');"
            " return (a.animationName || a.transitionProperty || 'animation') + (named ? ' in #' + named.id : ''); })")
        out["result_title"] = w.js("return $('#p5dTitle').textContent")
        out["result_time"] = w.js("return $('#p5dTime').textContent")
        out["dest"] = w.js("return S.actualDest || S.dest")
        idle_cpu("result screen")
        step_memory("recover")
        out["shell_now"] = (kib(pid, "smaps_rollup", "Rss") / 1024, kib(pid, "smaps_rollup", "Pss") / 1024)
        out["bare"] = bare_window()
        out["shell_peak_mb"] = max(m["shell"][0] for m in out["memory"].values())
        out["web_peak_mb"] = max(m["web"][0] for m in out["memory"].values())
        watch.stop = True
        return out
    finally:
        w.close()
        display.close()


def bare_window():
    """The floor: a bare GTK window with a WebKitGTK view and the shell's web settings (bench/minimal_window)
    on the same display, showing the same page from file:// until it has settled; its RSS and PSS in MB
    and its resident MB by kind of mapping."""
    page = os.path.join(ROOT, "ui", "index.html")
    proc = subprocess.Popen([MINIMAL, page], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(10)
        kinds, _ = rss_parts(proc.pid)
        rss, pss = kib(proc.pid, "smaps_rollup", "Rss"), kib(proc.pid, "smaps_rollup", "Pss")
        return rss / 1024, pss / 1024, peak_kib(proc.pid) / 1024, kinds
    finally:
        for p in reversed(process_tree(proc.pid)):
            try:
                os.kill(p, 9)
            except ProcessLookupError:
                pass
        proc.wait()


# ---- the engine alone ------------------------------------------------------------------------------------------

def timed(argv):
    """Wall seconds, CPU of the process and its children, peak RSS in MB."""
    t0 = time.monotonic()
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(p.pid, 0)
    seconds = time.monotonic() - t0
    err = p.stderr.read().decode(errors="replace")
    p.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{' '.join(argv[:2])} failed: {err[-2000:]}")
    return seconds, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def engine_alone(work, device, save):
    out = {}
    root = os.path.join(save, "alone-sessions")
    os.makedirs(root)
    watch = Watch(os.getpid())
    watch.start()
    out["scan_s"], _, _ = timed([SALVOR, "scan", "--device", device, "--sessions-root", root, "--live-preview",
                                 "--cancel-file", os.path.join(root, ".cancel"), "--photorec", PHOTOREC])
    out["photorec_cpu"] = watch.photorec_cpu()
    watch.stop = True
    session = next(os.path.join(root, d) for d in os.listdir(root) if os.path.isdir(os.path.join(root, d)))
    out["organize_s"], _, out["preview_peak_mb"] = timed([SALVOR, "preview", "--dir", session])
    out["recover_s"], _, out["export_peak_mb"] = timed([SALVOR, "export", "--session", session, "--files", "cleaned",
                                                        "--dest", os.path.join(save, "alone-export")])
    return out


# ---- the table ------------------------------------------------------------------------------------------------------

def note(text):
    print(f"[{time.strftime('%H:%M:%S')}, load {load():.1f}] {text}", flush=True)


def costs_text(costs):
    return "; ".join(f"{k} {c['n']}x {c['ms'] / c['n']:.2f} / {c['max']:.0f} / {c['ms']:.0f}"
                     for k, c in costs.items() if c["n"])


def long_text(gap):
    when = time.strftime("%H:%M:%S", time.localtime(gap["wall"] / 1000)) + f".{int(gap['wall']) % 1000:03d}"
    return f"{gap['at'] / 1000:.1f} s ({when}) {gap['gap']} ms" + (f" [{', '.join(gap['ran'])}]" if gap["ran"] else "")


def p95(values):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * 0.95))]


def verdict(ok):
    return "PASS" if ok else "FAIL"


def main():
    if os.geteuid() != 0:
        return missing("needs root: the card is attached as a loop device")
    for path in (SHELL, SALVOR, MINIMAL, DRIVER, PHOTOREC):
        if not os.access(path, os.X_OK):
            return missing(f"no {path} (build the project first; WebKitWebDriver is in webkit2gtk-driver)")
    reason = card.why_not()
    if reason:
        return missing(reason)
    work = tempfile.mkdtemp(prefix="window-scale-bench.", dir=os.environ.get("WORK"))
    cleanups = [lambda: shutil.rmtree(work, ignore_errors=True)]
    try:
        t0 = time.monotonic()
        image, digests, total = make_card(work, FILES)
        print(f"card: {FILES} photos, {total / 1e9:.2f} GB in a {os.path.getsize(image) / 1e9:.2f} GB FAT32 image"
              f" (made in {time.monotonic() - t0:.0f} s); load {load():.1f}", flush=True)
        cleanups.append(card.LoopLock().close)  # released once its devices are detached
        loop = card.Loop(image)
        cleanups.append(loop.close)
        save_disk = card.SaveDisk(os.path.join(work, "save.img"), os.path.join(work, SAVE_FOLDER))
        cleanups.append(save_disk.close)
        save = save_disk.mountpoint

        loads = [load()]
        win = through_window(work, loop, save, FILES)
        loads.append(load())
        recovered = set()
        import hashlib
        for folder, _, names in os.walk(win["dest"]):
            for name in names:
                if name != "export-manifest.json" and not name.startswith("export-manifest"):
                    with open(os.path.join(folder, name), "rb") as f:
                        recovered.add(hashlib.sha256(f.read()).hexdigest())
        alone = None if WINDOW_ONLY else engine_alone(work, win["device"], save)
        if alone:
            loads.append(load())

        n = FILES
        print("\nload (1 min) before / after the window" + ("" if WINDOW_ONLY else " / after the engine") + ": "
              + " / ".join(f"{x:.1f}" for x in loads))
        print(f"found by the scan: {win['scan_found']}; types line: {win['scan_types']!r}; picked {win['picked']};"
              f" result: {win['result_title']!r}, time {win['result_time']!r};"
              f" {len(recovered & digests)} of {n} photos recovered byte for byte")
        rows = []

        def row(step, window, alone_text, target, ok):
            rows.append((step, window, alone_text, target, verdict(ok)))

        if alone:
            ratio = win["recover_s"] / alone["recover_s"]
            row("recovery: click to result screen",
                f"{win['recover_s']:.1f} s (as the driver saw it {win['recover_driver_s']:.1f} s)",
                f"{alone['recover_s']:.1f} s", f"<= 1.5x ({ratio:.2f}x)", ratio <= 1.5)
        row("result screen after the engine's end", f"{win['result_after_engine_s']:.2f} s", "-", "<= 1 s",
            win["result_after_engine_s"] <= 1.0)
        # The device lists the shell runs meanwhile are the window's cost too, though in processes of their own.
        own = win["shell_cpu"] + win["web_cpu"] + win["lists_cpu"]
        share = own / win["photorec_cpu"] if win["photorec_cpu"] else float("inf")
        row(f"CPU of shell + web processes + device lists in the first {win['cpu_s']:.0f} s of the"
            f" {win['scan_s']:.0f} s scan, without the frame probe",
            f"{win['shell_cpu']:.1f} + {win['web_cpu']:.1f} + {win['lists_cpu']:.1f} ({win['lists']} lists)"
            f" = {own:.1f} s",
            f"PhotoRec {win['photorec_cpu']:.1f} s" + (f" (alone, whole scan {alone['photorec_cpu']:.1f} s)" if alone else ""),
            f"<= 15% ({share * 100:.1f}%)", share <= 0.15)
        row("page round trip during the scan (p95 / max)",
            f"{p95(win['scan_rt']):.0f} / {max(win['scan_rt'] or [0]):.0f} ms", "-", "-", True)
        for step in ("scan", "organize", "scroll", "recover"):
            f = win[step + "_frames"]
            rt = win[step + "_rt"]
            row(f"frame gaps: {step}" + (" (second half)" if step == "scan" else ""),
                f"max {f['max']:.0f} ms, {f['over200']} > 200 ms, {f['over500']} > 500 ms;"
                f" round trip p95 {p95(rt):.0f} / max {max(rt or [0]):.0f} ms", "-", "none > 200 ms",
                f["over200"] == 0)
        if alone:
            ratio = win["organize_s"] / alone["organize_s"]
            row("organize: scan end to usable grid",
                f"{win['organize_s']:.1f} s (as the driver saw it {win['organize_driver_s']:.1f} s)",
                f"{alone['organize_s']:.1f} s", f"<= 1.2x ({ratio:.2f}x)", ratio <= 1.2)
        steps = win["memory"]
        row("peak RSS: web process", f"{win['web_peak_mb']:.0f} MB (" + ", ".join(
            f"{k} {m['web'][0]:.0f}" for k, m in steps.items()) + ")",
            f"salvor preview {alone['preview_peak_mb']:.0f} MB" if alone else "-", "<= 300 MB", win["web_peak_mb"] <= 300)
        row("peak RSS: shell", f"{win['shell_peak_mb']:.0f} MB (" + ", ".join(
            f"{k} {m['shell'][0]:.0f}" for k, m in steps.items()) + ")",
            f"salvor export {alone['export_peak_mb']:.0f} MB" if alone else "-", "<= 80 MB", win["shell_peak_mb"] <= 80)
        row("all photos recovered byte for byte", f"{len(recovered & digests)}", f"{n}", "all",
            len(recovered & digests) == n)
        row("per file: scan / organize / recovery (window)",
            f"{win['scan_s'] / n * 1000:.1f} / {win['organize_s'] / n * 1000:.2f} / {win['recover_s'] / n * 1000:.2f} ms",
            f"{alone['scan_s'] / n * 1000:.1f} / {alone['organize_s'] / n * 1000:.2f} / {alone['recover_s'] / n * 1000:.2f} ms"
            if alone else "-", "flat with the card's size", True)
        row("grid elements: before / after scrolling through / back at the top",
            " / ".join(f"{x:,}" for x in win["elements"]), "-", "flat with the card's size", True)
        row("CPU of shell + web processes while idle (share of a core): " + " / ".join(win["idle_cpu"]),
            " / ".join(f"{v:.1f} %" for v in win["idle_cpu"].values()), "-", "-", True)
        row("animations running on the idle result screen", ", ".join(win["idle_animations"]) or "none", "-", "none",
            not win["idle_animations"])
        widths = [max(len(str(r[i])) for r in rows + [("step", "through the window", "engine alone", "target", "")])
                  for i in range(5)]
        head = ("step", "through the window", "engine alone", "target", "")
        print()
        for r in [head] + rows:
            print("  ".join(str(c).ljust(widths[i]) for i, c in enumerate(r)).rstrip())
        rss, pss, hwm, kinds = win["bare"]
        print(f"\nbare window (bench/minimal_window, the shell's web settings, same display): RSS {rss:.0f} MB"
              f" (peak {hwm:.0f}), PSS {pss:.0f} MB ({parts_text(kinds)}); shell at the end: RSS"
              f" {win['shell_now'][0]:.0f} MB, PSS {win['shell_now'][1]:.0f} MB, peak {win['shell_peak_mb']:.0f} MB")
        print(f"\nCPU s by thread in the scan's first half: shell: {win['scan_threads'][0]};"
              f" web process: {win['scan_threads'][1]}")
        print("\nlongest frame gaps over 100 ms (s into the step, ms, the timed page functions that ran in it):")
        for step in ("scan", "organize", "scroll", "recover"):
            print(f"  {step}: " + ("; ".join(long_text(g) for g in win[step + "_frames"]["long"]) or "none"))
        print("\npage time per call (calls, mean / max / total ms):")
        for step in ("scan", "organize", "scroll", "recover"):
            print(f"  {step}: " + costs_text(win[step + "_costs"]))
        print("\nresident MB by mapping at each process's largest sample in each step:")
        for step, m in steps.items():
            for role in ("shell", "web"):
                _, kinds, files = m[role]
                top = sorted(files.items(), key=lambda kv: -kv[1])[:8]
                print(f"  {step} {role}: {parts_text(kinds)}; largest: "
                      + ", ".join(f"{k} {v:.1f}" for k, v in top))
        failed = [r[0] for r in rows if r[4] == "FAIL"]
        print(f"\n{n} photos: " + ("every target met" if not failed else "FAIL: " + "; ".join(failed)))
        return 1 if failed and not os.environ.get("BENCH_SMOKE") else 0
    finally:
        for cleanup in reversed(cleanups):
            cleanup()


if __name__ == "__main__":
    sys.exit(main())
