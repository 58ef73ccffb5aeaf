"""A private X display for one test: Xvfb on a free display number (-displayfd), with openbox."""
import os
import subprocess
import time

# How long a step that takes a moment on an idle machine may take on one busy with other people's builds
# and tests (a load of 50 on 8 cores): what the window tests allow for the window to come, be drawn and
# answer before they call it missing.
LOADED_S = 300


class Display:
    def __init__(self, size="1280x800x24"):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", size, "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as r:
            while not number.endswith(b"\n"):
                chunk = r.read(1)
                if not chunk:
                    raise RuntimeError("Xvfb did not start")
                number += chunk
        self.name = ":" + number.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.name)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.wm = subprocess.Popen(["openbox"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # A window mapped before the window manager runs is never managed (no focus, no title to find it
        # by): wait until it says it runs, as long as a busy machine takes to start it.
        end = time.monotonic() + LOADED_S
        while self.run("wmctrl", "-m").returncode != 0:
            if self.wm.poll() is not None or time.monotonic() > end:
                self.close()
                raise RuntimeError("openbox did not start")
            time.sleep(0.1)

    def run(self, *argv, timeout=LOADED_S):
        return subprocess.run(list(argv), env=self.env, capture_output=True, text=True, timeout=timeout)

    def close(self):
        for p in (self.wm, self.xvfb):
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
