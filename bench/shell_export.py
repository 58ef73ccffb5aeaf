#!/usr/bin/env python3
"""Shell overhead on a recovery: `export_files` through the window against `salvor export` alone, with the
same selection, run alternately in one go so both see the same machine state. Passes when the median of
the pair-by-pair ratios (each window run over the engine run beside it) is within 5 % (the medians and
best runs of each side are printed too), and prints the CPU time the window's own processes spent
meanwhile as a share of the engine's.

The card is a real one as far as the programs can tell: a FAT32 card image (MBR, sparse) whose camera
files (ten 12-megapixel photos and two 1080p videos, about 530 MB) were copied in and deleted, attached as
a loop device. lumivor-recovery runs under a private Xvfb with `--automation`; the page's own bridge
plans a save folder, scans the card with the real PhotoRec and organizes the session, exactly as its
screens do. Then, each run: the page calls `export_files` with every file the preview shows and times
it from the call to the answer (performance.now(), so the WebDriver round trip is not counted), and
`salvor export` exports the same list (`--files @list`) from the same session onto the same volume,
timed around the process. Both re-read every file from the card, write, flush and read it back onto a
second loop device (a sparse ext4 image), whose identity the engine can read to tell it from the card.

    bench/shell_export.py [build folder]        (default: build; as root)
Environment: RUNS (default 9); WORK, a folder for the temporary data (default: under $TMPDIR, removed).
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "window"))
import card  # noqa: E402
from driven import window_pid  # noqa: E402
from selenium import webdriver  # noqa: E402
from xvfb import Display  # noqa: E402

from startup import missing, process_tree  # noqa: E402

TARGET = 1.05
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
RUNS = int(os.environ.get("RUNS", "9"))
SHELL = os.path.join(BUILD, "shell", "lumivor-recovery")
SALVOR = os.path.join(BUILD, "engine", "salvor")
DRIVER = "/usr/bin/WebKitWebDriver"
TITLE = "Lumivor·恢复"


TICK = os.sysconf("SC_CLK_TCK")


def cpu_of(pid):
    """(own CPU seconds, CPU seconds of its children that ended) of a live process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    utime, stime, cutime, cstime = (int(x) for x in fields[11:15])
    return (utime + stime) / TICK, (cutime + cstime) / TICK


def shell_pid(display):
    """The lumivor-recovery that WebKitWebDriver started on this display."""
    pid = window_pid(display, SHELL)
    if pid is None:
        raise SystemExit("lumivor-recovery is not running")
    return pid


def window_cpu(pid):
    """(CPU seconds of the window's own processes: the shell, its web and network processes; CPU seconds
    of the engines it started and has waited for)."""
    own = 0.0
    for p in process_tree(pid):
        try:
            own += cpu_of(p)[0]
        except (OSError, IndexError, ValueError):
            pass
    return own, cpu_of(pid)[1]


def camera_files(folder):
    os.makedirs(folder)
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=4000x3000:rate=1",
                    "-vf", "noise=alls=12:allf=t+u", "-frames:v", "10", "-q:v", "2", "IMG_%04d.JPG"],
                   cwd=folder, check=True)
    for n in (1, 2):
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25",
                        "-t", "8", "-vf", f"noise=alls=25:allf=t+u:all_seed={n}", "-c:v", "mpeg4", "-q:v", "1", "-pix_fmt",
                        "yuv420p", "-movflags", "+faststart", f"MVI_{n:04d}.MP4"], cwd=folder, check=True)
    return sorted(os.listdir(folder))


class Page:
    """The window's page, driven through WebDriver; commands go through its own bridge."""

    def __init__(self, env_dir):
        os.environ.update(XDG_DATA_HOME=os.path.join(env_dir, "data"), HOME=os.path.join(env_dir, "home"))
        os.makedirs(os.environ["HOME"], exist_ok=True)
        options = webdriver.WebKitGTKOptions()
        options.binary_location = SHELL
        options.add_argument("--automation")
        options.set_capability("browserName", TITLE)
        self.driver = webdriver.WebKitGTK(executable_path=DRIVER, options=options)
        self.driver.set_script_timeout(3600)

    def call(self, name, args=None):
        """The command's value and the milliseconds from the call to the answer, inside the page."""
        r = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1]; const t0 = performance.now();"
            "window.__LUMIVOR__.core.invoke(arguments[0], arguments[1])"
            ".then(v => done({value: v, ms: performance.now() - t0}), e => done({error: String(e)}));",
            name, args or {})
        if "error" in r:
            raise SystemExit(f"{name}: {r['error']}")
        return r["value"], r["ms"]

    def scan(self, device, target):
        self.driver.execute_script(
            "window.__benchDone = null;"
            "window.__LUMIVOR__.event.listen('scan-done', e => { window.__benchDone = e.payload; });")
        self.call("start_scan", {"device": device, "targetPath": target})
        end = time.monotonic() + 1800
        while time.monotonic() < end:
            done = self.driver.execute_script("return window.__benchDone")
            if done:
                if done.get("exit_code") != 0 or not done.get("session"):
                    raise SystemExit(f"the scan failed: {done}")
                return done["session"]
            time.sleep(0.5)
        raise SystemExit("the scan did not end within 30 minutes")

    def screen(self):
        return self.driver.execute_script("return S.screenName")

    def close(self):
        try:
            self.driver.quit()
        except Exception:  # the program is ended with its session; a quit that fails leaves nothing behind
            pass


def main():
    if os.geteuid() != 0:
        return missing("needs root: the card is attached as a loop device")
    for path in (SHELL, SALVOR, DRIVER):
        if not os.access(path, os.X_OK):
            return missing(f"no {path} (build the project first; WebKitWebDriver is in webkit2gtk-driver)")
    reason = card.why_not()
    if reason:
        return missing(reason)
    work = tempfile.mkdtemp(prefix="shell-export-bench.", dir=os.environ.get("WORK"))
    lock = card.LoopLock()
    cleanups = [lambda: shutil.rmtree(work, ignore_errors=True)]
    try:
        names = camera_files(os.path.join(work, "media"))
        image = os.path.join(work, "card.img")
        card.make_card(image, os.path.join(work, "media"), names, (), gib=2)
        loop = card.Loop(image)
        cleanups.append(loop.close)
        # The save folder is on a disk whose identity the engine can read, as a user's other disk is.
        save_disk = card.SaveDisk(os.path.join(work, "save.img"), os.path.join(work, "save"))
        cleanups.append(save_disk.close)
        display = Display()
        cleanups.append(display.close)
        os.environ["DISPLAY"] = display.name
        page = Page(work)
        cleanups.append(page.close)

        end = time.monotonic() + 120
        while (disk := loop.listed(page.call("list_devices")[0])) is None:
            if time.monotonic() > end:
                raise SystemExit(f"{loop.device} is not in the device list")
            time.sleep(1)
        device = "\\\\.\\PhysicalDrive%d" % disk["number"]
        save = save_disk.mountpoint
        plan, _ = page.call("plan_target", {"device": device, "parent": save})
        target = plan["target"]
        session = page.scan(device, target)
        report, _ = page.call("run_preview", {"session": session})
        shown = [f for f in report["files"]
                 if not (f.get("junk") or f.get("duplicate_of") or f.get("status") == "fragment")]
        rels = [f["rel"] for f in shown]
        total = sum(int(f["size"]) for f in shown)
        if len(rels) != len(names):
            seen = [(f["rel"], f.get("size"), f.get("status"), f.get("junk"), f.get("duplicate_of")) for f in report["files"]]
            raise SystemExit(f"the preview shows {len(rels)} files, the card held {len(names)}: {seen}")
        listing = os.path.join(work, "list.txt")
        with open(listing, "w", encoding="utf-8") as f:
            f.write("\n".join(rels))
        alone_dest = os.path.join(save, "alone")

        pid = shell_pid(display.name)

        def through_window():
            """Wall seconds, the window's own CPU seconds, the engine's CPU seconds."""
            own0, engine0 = window_cpu(pid)
            outcome, ms = page.call("export_files", {"session": session, "dest": target, "files": rels})
            own1, engine1 = window_cpu(pid)
            if outcome.get("code") != 0 or outcome.get("ok") != len(rels):
                raise SystemExit(f"export_files failed: {outcome}")
            return ms / 1000, own1 - own0, engine1 - engine0

        def alone():
            before = os.times()
            t0 = time.monotonic()
            r = subprocess.run([SALVOR, "export", "--session", session, "--files", "@" + listing, "--dest", alone_dest],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            seconds = time.monotonic() - t0
            after = os.times()
            if r.returncode != 0:
                raise SystemExit(f"salvor export failed ({r.returncode}): {r.stderr.decode(errors='replace')}")
            engine = after.children_user + after.children_system - before.children_user - before.children_system
            return seconds, 0.0, engine

        through_window()  # a first export of each warms the card's pages and the save folder; not counted
        alone()
        print(f"export of {len(rels)} files, {total / 1048576:.0f} MiB, {RUNS} runs each, alternating"
              f" (work folder {work})")
        print(f"{'run':4} {'alone s':>9} {'window s':>9}   {'engine cpu alone':>16} {'engine cpu window':>17}"
              f" {'window cpu':>10}")
        runs = {"alone": [], "window": []}
        for run in range(1, RUNS + 1):
            # Every other run the window goes first, so neither always inherits the other's writeback.
            order = (("alone", alone), ("window", through_window))
            for name, export in order if run % 2 else reversed(order):
                shutil.rmtree(alone_dest, ignore_errors=True)
                shutil.rmtree(target, ignore_errors=True)
                os.sync()
                runs[name].append(export())
            a, w = runs["alone"][-1], runs["window"][-1]
            print(f"{run:<4} {a[0]:9.3f} {w[0]:9.3f}   {a[2]:16.2f} {w[2]:17.2f} {w[1]:10.2f}")
        mib = total / 1048576
        wall = {name: [r[0] for r in rs] for name, rs in runs.items()}
        for label, pick in (("median", statistics.median), ("best", min)):
            a, w = pick(wall["alone"]), pick(wall["window"])
            print(f"{label}: alone {a:.3f} s ({mib / a:.0f} MiB/s), window {w:.3f} s ({mib / w:.0f} MiB/s),"
                  f" ratio {w / a:.3f}")
        own0, _ = window_cpu(pid)
        time.sleep(5)
        at_rest = (window_cpu(pid)[0] - own0) / 5
        cpu_share = sum(r[1] for r in runs["window"]) / sum(r[2] for r in runs["window"])
        print(f"the window's own processes used {cpu_share * 100:.1f} % of the engine's CPU time while exporting"
              f" (at rest they use {at_rest * 100:.1f} % of a core; screen: {page.screen()})")
        # Each pair ran back to back under the same machine state, so their ratio cancels most of what other
        # work on the machine adds; the median of those ratios is not decided by one lucky run either way.
        ratio = statistics.median(w / a for w, a in zip(wall["window"], wall["alone"]))
        verdict = "PASS" if ratio <= TARGET else "FAIL"
        print(f"export_files through the window takes {ratio:.3f} times as long as salvor export alone"
              f" (median of {RUNS} paired runs; at most {TARGET}): {verdict}")
        return 0 if verdict == "PASS" or os.environ.get("BENCH_SMOKE") else 1
    finally:
        for cleanup in reversed(cleanups):
            cleanup()
        lock.close()


if __name__ == "__main__":
    sys.exit(main())
