#!/usr/bin/env python3
"""Start-up: from process start to the first screen painted, lumivor-recovery against a minimal GTK +
WebKitGTK window (bench/minimal_window) loading the same ui/ from file://, run alternately on one private
Xvfb display so both see the same machine state. "Painted" is the first moment the program's window holds
more than one colour, read from the X server every few milliseconds. After the paint and a pause for the
page to settle, the memory of each program is taken with all its processes (the web process and the
network process included). Passes when the shell's median is at most 150 ms over the minimal window's.

    bench/startup.py [build folder]        (default: build)
Environment: RUNS (default 7); SHOTS, a folder that receives each program's first painted frame (PPM).
"""
import ctypes
import ctypes.util
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TARGET_MS = 150
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
RUNS = int(os.environ.get("RUNS", "7"))

# ---- the X server, read through Xlib ------------------------------------------------------------------

xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
Window = ctypes.c_ulong


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", Window), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


xlib.XOpenDisplay.restype = ctypes.c_void_p
xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
xlib.XDefaultRootWindow.restype = Window
xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
xlib.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                            ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]
xlib.XGetWindowAttributes.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(XWindowAttributes)]
xlib.XGetImage.restype = ctypes.POINTER(XImage)
xlib.XGetImage.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                           ctypes.c_ulong, ctypes.c_int]
xlib.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
xlib.XFree.argtypes = [ctypes.c_void_p]
xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
# A window that goes away between the look-up and the read must not end the benchmark.
ignore_errors = ERROR_HANDLER(lambda display, event: 0)
xlib.XSetErrorHandler(ignore_errors)
IS_VIEWABLE, Z_PIXMAP, ALL_PLANES = 2, 2, 0xFFFFFFFF


class Xvfb:
    def __init__(self):
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
                                      "-nolisten", "tcp"], pass_fds=(write_end,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as r:
            number = r.readline().strip()
        if not number:
            raise SystemExit("Xvfb did not start")
        self.name = ":" + number.decode()
        self.display = xlib.XOpenDisplay(self.name.encode())
        self.root = xlib.XDefaultRootWindow(self.display)

    def program_window(self):
        """The one viewable top-level window of at least 400x300, with its size; None before it is mapped."""
        root, parent, children, count = Window(), Window(), ctypes.POINTER(Window)(), ctypes.c_uint()
        if not xlib.XQueryTree(self.display, self.root, ctypes.byref(root), ctypes.byref(parent),
                               ctypes.byref(children), ctypes.byref(count)):
            return None
        found = None
        for i in range(count.value):
            attrs = XWindowAttributes()
            if (xlib.XGetWindowAttributes(self.display, children[i], ctypes.byref(attrs))
                    and attrs.map_state == IS_VIEWABLE and attrs.width >= 400 and attrs.height >= 300):
                found = (children[i], attrs.width, attrs.height)
        if children:
            xlib.XFree(children)
        return found

    def pixels(self, window, width, height):
        image = xlib.XGetImage(self.display, window, 0, 0, width, height, ALL_PLANES, Z_PIXMAP)
        if not image:
            return None
        try:
            im = image.contents
            return ctypes.string_at(im.data, im.bytes_per_line * im.height), im.bytes_per_line
        finally:
            xlib.XDestroyImage(image)

    def close(self):
        xlib.XCloseDisplay(self.display)
        self.proc.terminate()
        self.proc.wait(timeout=10)


def one_colour(data):
    # 32 bits a pixel on a 24-bit Xvfb screen: the unused byte is the same everywhere.
    return data == data[:4] * (len(data) // 4)


def save_ppm(path, data, width, height, stride):
    rgb = bytearray(width * height * 3)
    for row in range(height):
        line = data[row * stride: row * stride + width * 4]
        out = row * width * 3
        rgb[out + 0: out + width * 3: 3] = line[2::4]
        rgb[out + 1: out + width * 3: 3] = line[1::4]
        rgb[out + 2: out + width * 3: 3] = line[0::4]
    with open(path, "wb") as f:
        f.write(b"P6 %d %d 255\n" % (width, height) + bytes(rgb))


# ---- memory of a program with all its processes -------------------------------------------------------

def process_tree(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(children.get(p, []))
    return tree


def kib(pid, file, field):
    try:
        with open(f"/proc/{pid}/{file}") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def memory(pid):
    """(RSS of the program itself, RSS of its helper processes, PSS of all), in KiB."""
    tree = process_tree(pid)
    own = kib(pid, "status", "VmRSS")
    helpers = sum(kib(p, "status", "VmRSS") for p in tree if p != pid)
    pss = sum(kib(p, "smaps_rollup", "Pss") for p in tree)
    return own, helpers, pss, len(tree)


# ---- one start ----------------------------------------------------------------------------------------

def start_once(x, argv, env, shot=None):
    """Milliseconds from the start to the first painted screen, the memory once the page settled, and the
    milliseconds until the window was mapped."""
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    painted = mapped = None
    try:
        while time.monotonic() - t0 < 60:
            found = x.program_window()
            if found and mapped is None:
                mapped = (time.monotonic() - t0) * 1000
            got = found and x.pixels(*found)
            if got and not one_colour(got[0]):
                painted = (time.monotonic() - t0) * 1000
                if shot:
                    save_ppm(shot, got[0], found[1], found[2], got[1])
                break
            if proc.poll() is not None:
                raise SystemExit(f"{argv[0]} ended with {proc.returncode} before painting")
            time.sleep(0.002)
        if painted is None:
            raise SystemExit(f"{argv[0]} painted nothing within 60 s")
        time.sleep(3)
        return painted, memory(proc.pid), mapped
    finally:
        # Killed outright: a polite end would only add the shell's close question to the wait.
        for p in reversed(process_tree(proc.pid)):
            try:
                os.kill(p, signal.SIGKILL)
            except ProcessLookupError:
                pass
        proc.wait()


def missing(reason):
    """A tool, a build or root that a bench needs is not there: says which, and answers the exit code 2
    that bench/lib.sh's checks give, which the short runs in the test suite take for a skip."""
    print(reason, file=sys.stderr)
    return 2


def main():
    shell = os.path.join(BUILD, "shell", "lumivor-recovery")
    minimal = os.path.join(BUILD, "bench", "minimal_window")
    page = os.path.join(ROOT, "ui", "index.html")
    for path in (shell, minimal):
        if not os.access(path, os.X_OK):
            return missing(f"no {path} (build the project first)")
    shots = os.environ.get("SHOTS")
    x = Xvfb()
    data = tempfile.TemporaryDirectory()
    env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY",)}
    env.update(DISPLAY=x.name, XDG_DATA_HOME=data.name, XDG_CACHE_HOME=data.name)
    programs = {"lumivor-recovery": [shell], "minimal window": [minimal, page]}
    results = {name: [] for name in programs}
    try:
        for name, argv in programs.items():  # a first start of each warms the disk cache; not counted
            start_once(x, argv, env)
        for run in range(RUNS):
            for name, argv in programs.items():
                shot = os.path.join(shots, name.replace(" ", "_") + ".ppm") if shots and run == 0 else None
                results[name].append(start_once(x, argv, env, shot))
    finally:
        x.close()
        data.cleanup()

    print(f"start-up to first painted screen, {RUNS} runs each, alternating, on Xvfb {x.name}")
    print(f"{'':18} {'mapped ms':>9} {'median ms':>9} {'min':>6} {'max':>6}   {'own RSS':>9} {'helpers RSS':>11} {'total RSS':>9}"
          f" {'PSS all':>9}  processes")
    medians = {}
    for name, runs in results.items():
        ms = [r[0] for r in runs]
        medians[name] = statistics.median(ms)
        own, helpers, pss, count = runs[-1][1]
        mapped = statistics.median(r[2] for r in runs)
        print(f"{name:18} {mapped:9.0f} {medians[name]:9.0f} {min(ms):6.0f} {max(ms):6.0f}   {own / 1024:7.1f}MB {helpers / 1024:9.1f}MB"
              f" {(own + helpers) / 1024:7.1f}MB {pss / 1024:7.1f}MB  {count}")
    diff = medians["lumivor-recovery"] - medians["minimal window"]
    ratio = medians["lumivor-recovery"] / medians["minimal window"]
    verdict = "PASS" if diff <= TARGET_MS else "FAIL"
    print(f"lumivor-recovery - minimal window = {diff:+.0f} ms (ratio {ratio:.2f}); target within {TARGET_MS} ms:"
          f" {verdict}")
    return 0 if verdict == "PASS" or os.environ.get("BENCH_SMOKE") else 1


if __name__ == "__main__":
    sys.exit(main())
