"""A private X display for one test: Xvfb on a free display number (-displayfd), with openbox."""
import os
import subprocess
import sys
import tempfile
import time

# How long a step that takes a moment on an idle machine may take on one busy with other people's builds
# and tests (a load of 50 on 8 cores): what the window tests allow for the window to come, be drawn and
# answer before they call it missing.
LOADED_S = 300
# Displays tried before the test gives up: a window manager that ended before it ran is started again on
# a display of its own, with what it said kept for the test's output.
TRIES = 3


class Display:
    def __init__(self, size="1280x800x24"):
        said = []
        for _ in range(TRIES):
            self._log = tempfile.TemporaryFile(mode="w+")
            if self._start(size):
                self._log.close()
                return
            self._log.seek(0)
            said.append(self._log.read().strip())
            self._log.close()
            print("the display did not start, again on another: " + said[-1], file=sys.stderr)
        raise RuntimeError("openbox did not start:\n" + "\n".join(said))

    def _start(self, size):
        """Xvfb, then openbox once it listens; True once openbox runs, False when either ended first.
        Each says when it is ready (Xvfb writes its display number, openbox marks the root window as
        managed): that is waited for, however long a loaded machine takes."""
        read_end, write_end = os.pipe()
        self.wm = None
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", size, "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=self._log)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as r:
            while not number.endswith(b"\n"):
                chunk = r.read(1)
                if not chunk:
                    self._log.write(f"Xvfb ended with {self.xvfb.wait()}\n")
                    return False
                number += chunk
        self.name = ":" + number.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.name)
        self.env.pop("WAYLAND_DISPLAY", None)
        self._log.write(f"display {self.name}\n")
        self._log.flush()
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env, stdout=self._log, stderr=self._log)
        # A window mapped before the window manager runs is never managed (no focus, no title to find it by).
        while subprocess.run(["wmctrl", "-m"], env=self.env, capture_output=True).returncode != 0:
            for name, p in (("openbox", self.wm), ("Xvfb", self.xvfb)):
                if p.poll() is not None:
                    self._log.write(f"{name} ended with {p.returncode}\n")
                    self.close()
                    return False
            time.sleep(0.1)
        return True

    def run(self, *argv, timeout=LOADED_S):
        return subprocess.run(list(argv), env=self.env, capture_output=True, text=True, timeout=timeout)

    def close(self):
        for p in (self.wm, self.xvfb):
            if p is None:
                continue
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
