"""Cards and scans as users meet them, through the real window: lumivor-recovery under Xvfb with a session
bus of its own, driven through WebDriver, with the real salvor and PhotoRec on card images attached as
loop devices and an ext4 save disk. One table of rows, one case each; a row starts a window of its own
unless the table lets it go on in the window the row before left. Runs as root; skipped with a message
otherwise. Screenshots are kept in $LUMIVOR_SHOTS when it is set."""
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card  # noqa: E402
import recovery_e2e_test as base  # noqa: E402
from driven import SHELL  # noqa: E402
from xvfb import LOADED_S  # noqa: E402
from window_test import top_windows  # noqa: E402

STICK_SIZE = 256 << 20


def session_bus():
    """A private session bus: (address, pid). The single-instance name lives there."""
    out = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                         check=True, capture_output=True, text=True).stdout.split()
    return out[0], int(out[1])


def superfloppy(image, media, names):
    """A FAT32 file system on the whole image, without a partition table, whose files were deleted."""
    with open(image, "wb") as f:
        f.truncate(STICK_SIZE)
    card.sh("mkfs.vfat", "-F", "32", "-n", "TRIP2024", image)
    for name in names:
        card.sh("mcopy", "-i", image, os.path.join(media, name), "::" + name)
    for name in names:
        card.sh("mdel", "-i", image, "::" + name)


def session_folders(root):
    """Session folders (those holding session.json) below root, the hidden work folder included."""
    return [folder for folder, _, names in os.walk(root) if "session.json" in names]


def first_number(text):
    found = re.search(r"(\d+)", text or "")
    return int(found.group(1)) if found else None


def hidden(display, window):
    return "_NET_WM_STATE_HIDDEN" in display.run("xprop", "-id", window, "_NET_WM_STATE").stdout


WHY_NOT = card.why_not() or ("" if os.path.exists("/usr/bin/dbus-daemon") else "needs dbus-daemon")


@unittest.skipIf(WHY_NOT, WHY_NOT)
class CardsAsUsersMeetThem(base.RecoverThroughTheWindow):
    # The plain recovery and its stop and resume are the other module's; this one has its rows.
    test_plain = None
    test_stop_then_resume = None

    def shown_progress(self):
        """The count and the ring's percentage the scan screen shows."""
        return self.driver.execute_script("return [Number($('#p2lCount').textContent) || 0, S.pct || 0]")

    def setUp(self):
        address, pid = session_bus()
        self.addCleanup(os.kill, pid, 15)
        self.addCleanup(os.environ.pop, "DBUS_SESSION_BUS_ADDRESS", None)
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
        super().setUp()

    # ---- the rows -------------------------------------------------------------------------------------

    def row_superfloppy_listed_with_its_label(self):
        """A stick formatted without a partition table is one volume with its file system and label, and
        the list says it is not mounted, instead of calling it unreadable."""
        image = os.path.join(self.tmp.name, "stick.img")
        superfloppy(image, os.path.join(self.tmp.name, "media"), base.EARLY)
        stick = card.Loop(image)
        self.addCleanup(stick.close)
        self.consent_and_start()
        number = self.listed_as(stick.device, "the stick in the device list")
        meta = self.wait(lambda: self.text(f'#p1Cards .drive-card[data-disk="{number}"] .drive-meta'),
                         what="the stick's card")
        self.shot("superfloppy")
        self.assertEqual(meta, "256.0 MB，卷标 TRIP2024，FAT32，未挂载")

    def row_second_start_brings_the_window_forward(self):
        """A second start opens no second window: it brings the running one forward and ends with 0. Goes
        on in the window of the row before, on its card screen."""
        windows = self.wait(lambda: top_windows(self.display), what="the window on the display")
        self.assertEqual(len(windows), 1, windows)
        self.display.run("xdotool", "windowminimize", str(int(windows[0], 16)))
        self.wait(lambda: hidden(self.display, windows[0]), LOADED_S, "the window minimized")
        second = subprocess.run([os.path.abspath(SHELL)], env=dict(os.environ), capture_output=True,
                                text=True, timeout=LOADED_S)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.wait(lambda: not hidden(self.display, windows[0]), LOADED_S, "the running window brought forward")
        self.assertEqual(top_windows(self.display), windows)
        self.assertTrue(self.screen_shown("p1"), "the running window kept its place")

    def row_pulled_card_put_back_and_continued(self):
        """A card pulled while it is scanned: the window waits for it with a still mark, also after a "重试"
        while it is still out, and once it is put back, "重试" and "继续扫描" take the scan to its end, and
        every deleted file comes back."""
        self.consent_and_start()
        self.scan_until_found()
        self.card.pull()
        self.addCleanup(self.card.put_back)
        # The window learns it from the device list (the waiting screen) or from the scan's end (the
        # results wait for the card); either way it waits for the user, and nothing turns.
        waiting = self.wait(lambda: ("#p2pRescan" if self.screen_shown("p2pulled") else
                                     "#p3lRetry" if self.visible("#p3lRetry") else None), LOADED_S,
                            "the window waiting for the card")
        self.shot("pulled")
        screen = "p2pulled" if waiting == "#p2pRescan" else "p3loading"
        self.assertFalse(self.visible(f'[data-screen="{screen}"] .spin'), "a turning icon while waiting")
        self.assertIn("插回", self.driver.execute_script(
            "return document.querySelector(arguments[0]).textContent", f'[data-screen="{screen}"]'))
        # 重试 while the card is still out keeps the user waiting for it, and says the card is still missing.
        self.click(waiting)
        if screen == "p2pulled":
            self.wait(lambda: "仍未检测到" in self.text("#p2pText"), LOADED_S, "the word that the card is still out")
        else:
            self.wait(lambda: self.visible("#p3lRetry"), LOADED_S, "the organizing to fail again")
            self.assertEqual(self.text("#p3lTitle"), "请插回本次扫描的存储卡。")
        self.assertTrue(self.screen_shown(screen), "the window left the waiting screen with the card still out")
        self.card.put_back()
        self.click(waiting)  # 重试
        offer = self.wait(lambda: ("offer" if self.screen_shown("p2live") and self.text("#p2lAction") == "继续扫描"
                                   else "results" if self.visible("#p3Resume") else None), LOADED_S,
                          "the offer to continue")
        if offer == "results":
            self.shot("cut-short")
            self.assertRegex(self.text("#p3CancelText"), r"扫描在 \d+% 处停止。")
            self.click("#p3Resume")
            self.wait(lambda: self.screen_shown("p2live") and self.text("#p2lAction") == "继续扫描", LOADED_S,
                      "the resume offer")
        self.shot("offer")
        self.click("#p2lAction")  # 继续扫描
        self.wait(lambda: self.text("#p2lAction") == "停止扫描", LOADED_S, "the continued scan")
        self.wait(lambda: self.screen_shown("p3"), 300, "the preview")
        self.finish_and_check()

    def row_stop_and_resume_never_go_back(self):
        """Stopped early and resumed: the offer, and the resumed scan all along, show no fewer files and
        no lower percentage than the user saw, and every deleted file comes back."""
        self.consent_and_start()
        self.scan_until_found()
        seen_count, _ = self.shown_progress()
        self.click("#p2lAction")  # 停止扫描
        self.wait(lambda: self.screen_shown("p3") or self.screen_shown("p3empty"), 300, "the stopped scan's files")
        self.assertTrue(self.screen_shown("p3") and self.visible("#p3CancelNote"), "the scan ended before the stop")
        stopped_at = first_number(self.text("#p3CancelText"))
        self.shot("stopped")

        self.click("#p3Resume")
        self.wait(lambda: self.screen_shown("p2live") and self.text("#p2lAction") == "继续扫描", LOADED_S, "the resume offer")
        self.shot("offer")
        self.assertGreaterEqual(first_number(self.text("#p2lTarget")), stopped_at, self.text("#p2lTarget"))
        offered, _ = self.shown_progress()
        self.assertGreaterEqual(offered, seen_count)

        self.click("#p2lAction")  # 继续扫描
        floor_count, floor_pct = offered, 0
        end = time.time() + 300
        while not self.screen_shown("p3"):
            self.assertLess(time.time(), end, "the resumed scan did not end")
            count, pct = self.shown_progress()
            if self.screen_shown("p2live"):
                self.assertGreaterEqual(count, floor_count, "the count went down")
                self.assertGreaterEqual(pct + 1e-9, floor_pct, "the ring went back")
                if pct:
                    self.assertGreaterEqual(pct, stopped_at - 1, "the ring went below the stop")
                floor_count, floor_pct = count, max(floor_pct, pct)
            time.sleep(0.2)
        self.finish_and_check()

    def row_close_during_a_scan_leaves_no_reserve(self):
        """Closing the window while it scans ends the scan; its space reserve goes with it."""
        self.consent_and_start()
        self.scan_until_found()
        folder = self.wait(lambda: session_folders(self.save.mountpoint), what="the session")[0]
        self.assertTrue(os.path.exists(os.path.join(folder, "reserve.bin")), "no reserve while scanning")
        self.close()
        self.check_nothing_left_running()
        self.assertFalse(os.path.exists(os.path.join(folder, "reserve.bin")), sorted(os.listdir(folder)))

    def test_cards(self):
        # (row, whether it goes on in the window the row before left: only where that row ended on the
        # card screen and this one needs no more than a window showing it)
        rows = [(self.row_superfloppy_listed_with_its_label, False),
                (self.row_second_start_brings_the_window_forward, True),
                (self.row_pulled_card_put_back_and_continued, False),
                (self.row_stop_and_resume_never_go_back, False),
                (self.row_close_during_a_scan_leaves_no_reserve, False)]
        for i, (row, goes_on) in enumerate(rows):
            with self.subTest(row.__name__):
                if i and not goes_on:
                    # A user's start: a window, a card and a save disk of its own.
                    self.doCleanups()
                    self.setUp()
                row()


if __name__ == "__main__":
    if WHY_NOT:
        print("skipped: " + WHY_NOT)
        sys.exit(77)
    unittest.main(verbosity=2)
