"""Answers that reach the real window late: a device list that times out while she picks a save folder
(the chooser opened and cancelled), a quiet while the web view lets go of what it lent with the calls, and
answers to a page loaded again meanwhile; the window goes on answering and never falls over. Run on the
shell LUMIVOR_RECOVERY names; built with AddressSanitizer, it must also report nothing."""
import glob
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driven import SHELL, close_window, open_window, press, screenshot, window_pid  # noqa: E402
from xvfb import LOADED_S, Display  # noqa: E402

SHOTS = os.environ.get("LUMIVOR_SHOTS")
# The window built with AddressSanitizer where there is one, else the ordinary one.
ASAN_WINDOW = os.environ.get("LUMIVOR_ASAN_RECOVERY", "")
WINDOW = ASAN_WINDOW if os.path.exists(ASAN_WINDOW) else SHELL
CHOOSER = "选择保存找回文件的位置"
# The shell's limit for one device list, and the time the web view keeps what it lent with a call once the
# page has gone quiet; the window crashed some seconds after both had passed.
LIST_LIMIT_S = 20
QUIET_S = 16
# The shell's answer for a list past that limit, as she reads it.
TIMED_OUT = "电脑列出磁盘用的时间太长，这次没等到结果。请再试一次；如果总是这样，请把卡拔出来，再重新插上。"


def wait_for(predicate, seconds):
    end = time.time() + seconds
    while time.time() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    return predicate()


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class StuckReader(unittest.TestCase):
    """Her data folder, with a card reader stuck in I/O, on a display of the test's own."""

    def setUp(self):
        self.display = Display()
        self.addCleanup(self.display.close)
        self.data = tempfile.TemporaryDirectory()
        self.addCleanup(self.data.cleanup)
        folder = self.data.name
        # A card reader stuck in I/O: every device list hangs past the shell's limit.
        engine = os.path.join(folder, "engine.sh")
        with open(engine, "w") as f:
            f.write("#!/bin/sh\nexec sleep 300\n")
        os.chmod(engine, 0o755)
        with open(os.path.join(folder, "config.json"), "w") as f:
            f.write('{"core_exe": "%s"}' % engine)
        # Consent given on an earlier day: no first-run question over the screen.
        os.makedirs(os.path.join(folder, "Lumivor恢复"))
        with open(os.path.join(folder, "Lumivor恢复", "agreement.json"), "w") as f:
            f.write('{"accepted": true, "accepted_at": "2026-01-01T00:00:00", "version": 4}\n')
        self.sanitizer_logs = os.path.join(folder, "sanitizer")
        self.env = {"DISPLAY": self.display.name, "XDG_DATA_HOME": folder,
                    "LUMIVOR_CONFIG": os.path.join(folder, "config.json"),
                    # Leaks of GTK and WebKit at the end are theirs and many; what is looked for here is
                    # memory used after it was let go, and any crash. (The undefined-behaviour checker's
                    # complaints about WebKit's objects, which carry no type information, stay on standard
                    # error.)
                    "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=1:log_path=" + self.sanitizer_logs}

    def sanitizer_reports(self):
        text = ""
        for path in glob.glob(self.sanitizer_logs + "*"):
            with open(path, errors="replace") as f:
                text += f.read()
        return text

    def chooser_open(self):
        return CHOOSER in self.display.run("wmctrl", "-l").stdout

    def cancel_chooser(self, when):
        """She presses Escape in the chooser; on a busy machine the chooser may not have the keyboard yet,
        and she presses it again."""
        def cancelled():
            self.display.run("xdotool", "key", "Escape")
            return wait_for(lambda: not self.chooser_open(), 5)
        self.assertTrue(wait_for(cancelled, LOADED_S), "the chooser stayed " + when)

    def log(self):
        """What the window wrote into its log so far."""
        text = ""
        for path in sorted(glob.glob(os.path.join(self.data.name, "Lumivor恢复", "logs", "*.log"))):
            with open(path, encoding="utf-8", errors="replace") as f:
                text += f.read()
        return text


class HerWindow(StuckReader):
    """The window as she starts it, without a WebDriver session, clicked where she clicks. The crash came
    there and not under WebDriver, nor with WebKit's own allocator replaced (Malloc=1)."""

    # Where 更改 of the save folder is in the window at its usual size, before the card list's answer
    # and once the card area says the list timed out (a line taller).
    CHANGE = ((841, 370), (841, 415))

    def setUp(self):
        super().setUp()
        self.window = subprocess.Popen([WINDOW], env=dict(os.environ, **self.env), stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        self.addCleanup(self.end)
        found = self.display.run("xdotool", "search", "--sync", "--onlyvisible", "--name", "^Lumivor·恢复$")
        self.assertEqual(found.returncode, 0, "no window")
        self.wid = found.stdout.split()[0]

    def end(self):
        if self.window.poll() is None:
            self.window.terminate()
            self.window.wait(30)

    def alive(self, when):
        self.assertIsNone(self.window.poll(), "the window fell over " + when + "\n" + self.sanitizer_reports())

    def pick_and_cancel(self, when):
        """She clicks 更改, the folder chooser opens, and she cancels it."""
        # A page still being drawn on a busy machine takes no click yet: she clicks again, once the
        # chooser had time to come.
        def opened():
            for x, y in self.CHANGE:
                self.alive(when)
                self.display.run("xdotool", "mousemove", "--window", self.wid, str(x), str(y), "click", "1")
                if wait_for(self.chooser_open, 5):
                    return True
            return False
        self.assertTrue(wait_for(opened, LOADED_S), "no folder chooser " + when)
        self.alive(when)
        self.cancel_chooser(when)

    def test_the_chooser_opened_again_after_a_list_timed_out_opens(self):
        # Her card screen lists the disks and plans her save folder; the reader hangs. She opens the
        # folder chooser and cancels it while the list is still out.
        self.pick_and_cancel("the first time")
        # The list times out; she reads what the screen says, and opens the chooser again: the window fell
        # over there, in two tries of three, while late answers were still made in the script context lent
        # with their calls.
        self.assertTrue(wait_for(lambda: TIMED_OUT in self.log(), LIST_LIMIT_S + LOADED_S), "the list never timed out")
        self.alive("after the list timed out")
        self.pick_and_cancel("after the list timed out")
        if SHOTS:
            os.makedirs(SHOTS, exist_ok=True)
            self.display.run("import", "-window", "root", os.path.join(SHOTS, "late-answers-her-window.png"))
        time.sleep(QUIET_S)
        self.pick_and_cancel("once more")
        time.sleep(3)
        self.alive("at the end")
        self.assertEqual(self.sanitizer_reports(), "")


class LateAnswers(StuckReader):
    """The same through a WebDriver session, which also reaches the page's own calls."""

    def setUp(self):
        super().setUp()
        env = self.env
        saved = dict(os.environ)
        os.environ.update(env)
        try:
            self.driver = open_window(WINDOW)
        finally:
            os.environ.clear()
            os.environ.update(saved)
        self.addCleanup(self.close)
        self.driver.set_script_timeout(LIST_LIMIT_S + LOADED_S)
        self.pid = window_pid(self.display.name, WINDOW)
        self.assertTrue(self.pid, "no window process")

    def close(self):
        if alive(self.pid):
            close_window(self.driver)
        else:
            self.driver.service.stop()

    def pick_folder(self):
        """She clicks 更改 of the save folder, once the page takes the click."""
        self.assertTrue(wait_for(lambda: press(self.driver, "#p1DestPick"), LOADED_S), "no 更改 to click")

    def assert_window_lives(self, when):
        self.assertTrue(alive(self.pid), "the window fell over " + when + "\n" + self.sanitizer_reports())
        self.assertEqual(self.sanitizer_reports(), "", when)

    def invoke(self, name, args=None):
        """The page's call through its bridge: ["ok", value] or ["error", text]."""
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__LUMIVOR__.core.invoke(arguments[0], arguments[1]).then(v => done(['ok', v]), e => done(['error', String(e)]));",
            name, args or {})

    def start(self, name, args, key):
        """Starts the page's call; its outcome lands in window.R[key]."""
        self.driver.execute_script(
            "window.R = window.R || {};"
            "window.__LUMIVOR__.core.invoke(arguments[0], arguments[1])"
            ".then(v => R[arguments[2]] = ['ok', v], e => R[arguments[2]] = ['error', String(e)]);",
            name, args, key)

    def outcome(self, key):
        return self.driver.execute_script("return window.R && window.R[arguments[0]] || null", key)

    def test_a_list_timing_out_while_a_chooser_is_cancelled_leaves_the_window_whole(self):
        # The card screen plans the save folder for her card, which lists the devices afresh; she opens
        # the folder chooser meanwhile and cancels it.
        self.driver.execute_script("showScreen('p1', 1)")
        self.start("plan_target", {"device": "/dev/sdz", "parent": None}, "plan")
        self.pick_folder()
        self.assertTrue(wait_for(self.chooser_open, LOADED_S), "no folder chooser")
        if SHOTS:
            os.makedirs(SHOTS, exist_ok=True)
            self.display.run("import", "-window", "root", os.path.join(SHOTS, "late-answers-chooser.png"))
        self.cancel_chooser("the first time")
        self.assertTrue(wait_for(lambda: self.outcome("plan"), LIST_LIMIT_S + LOADED_S), "no answer to the plan")
        self.assertEqual(self.outcome("plan"), ["error", TIMED_OUT])
        # Quiet, as she reads what the screen says.
        time.sleep(QUIET_S)
        self.assert_window_lives("after the list timed out")
        # She goes on: the window answers at once and later, and the chooser opens again.
        self.assertEqual(self.invoke("path_check", {"path": "/"}), ["ok", {"exists": True, "is_dir": True}])
        self.assertEqual(self.invoke("resume_info", {"session": "/nowhere"})[0], "error")
        self.pick_folder()
        self.assertTrue(wait_for(self.chooser_open, LOADED_S), "no folder chooser the second time")
        self.cancel_chooser("the second time")
        if SHOTS:
            screenshot(self.driver, os.path.join(SHOTS, "late-answers-after.png"))
        time.sleep(QUIET_S)
        self.assert_window_lives("at the end")

    def test_answers_to_a_page_loaded_again_go_nowhere_and_the_new_page_is_answered(self):
        self.start("plan_target", {"device": "/dev/sdz", "parent": None}, "plan")
        self.driver.refresh()
        self.assertEqual(self.driver.execute_script("return window.R === undefined"), True)
        # Its own calls, one at once and one later, while the old page's answer is still to come.
        self.start("plan_target", {"device": "/dev/sdz", "parent": None}, "plan")
        self.assertEqual(self.invoke("path_check", {"path": "/"}), ["ok", {"exists": True, "is_dir": True}])
        self.assertEqual(self.invoke("resume_info", {"session": "/nowhere"})[0], "error")
        self.assertTrue(wait_for(lambda: self.outcome("plan"), 2 * LIST_LIMIT_S + LOADED_S), "no answer to the new plan")
        self.assertEqual(self.outcome("plan"), ["error", TIMED_OUT])
        time.sleep(QUIET_S)
        self.assert_window_lives("after the answers")

    def test_closed_while_answers_are_still_to_come_it_ends_cleanly(self):
        # A logout while the card screen plans her folder and the chooser is open: the jobs waiting for
        # them end after the window has.
        self.start("plan_target", {"device": "/dev/sdz", "parent": None}, "plan")
        self.start("pick_folder", {}, "pick")
        self.assertTrue(wait_for(self.chooser_open, LOADED_S), "no folder chooser")
        os.kill(self.pid, signal.SIGTERM)
        self.assertTrue(wait_for(lambda: not alive(self.pid), LOADED_S), "the window did not end")
        time.sleep(2)
        self.assertEqual(self.sanitizer_reports(), "")


if __name__ == "__main__":
    if not os.path.exists(WINDOW):
        print("skipped: no window built at %s" % WINDOW)
        sys.exit(77)
    print("window: " + os.path.realpath(WINDOW))
    unittest.main(verbosity=2)
