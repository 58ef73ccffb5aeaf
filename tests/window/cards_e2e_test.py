"""Cards and scans as users meet them, through the real window: lumivor-recovery under Xvfb with a session
bus of its own, driven through WebDriver, with the real salvor and PhotoRec on card images attached as
loop devices and an ext4 save disk. One row per case; each row opens its own window. Runs as root;
skipped with a message otherwise. Screenshots are kept in $LUMIVOR_SHOTS when it is set."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card  # noqa: E402
import recovery_e2e_test as base  # noqa: E402
from driven import SHELL  # noqa: E402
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


def hidden(display, window):
    return "_NET_WM_STATE_HIDDEN" in display.run("xprop", "-id", window, "_NET_WM_STATE").stdout


WHY_NOT = card.why_not() or ("" if os.path.exists("/usr/bin/dbus-daemon") else "needs dbus-daemon")


@unittest.skipIf(WHY_NOT, WHY_NOT)
class CardsAsUsersMeetThem(base.RecoverThroughTheWindow):
    # The plain recovery and its stop and resume are the other module's; this one has its rows.
    test_plain = None
    test_stop_then_resume = None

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
        number = self.wait(lambda: self.driver.execute_script(
            "const d = ((S.devices && S.devices.disks) || []).find(d => d.size === arguments[0]);"
            "return d ? String(d.number) : null;", STICK_SIZE), what="the stick in the device list")
        meta = self.wait(lambda: self.text(f'#p1Cards .drive-card[data-disk="{number}"] .drive-meta'),
                         what="the stick's card")
        self.shot("superfloppy")
        self.assertEqual(meta, "256.0 MB，卷标 TRIP2024，FAT32，未挂载")

    def row_second_start_brings_the_window_forward(self):
        """A second start opens no second window: it brings the running one forward and ends with 0."""
        self.consent_and_start()
        windows = self.wait(lambda: top_windows(self.display), what="the window on the display")
        self.assertEqual(len(windows), 1, windows)
        self.display.run("xdotool", "windowminimize", str(int(windows[0], 16)))
        self.wait(lambda: hidden(self.display, windows[0]), 10, "the window minimized")
        second = subprocess.run([os.path.abspath(SHELL)], env=dict(os.environ), capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.wait(lambda: not hidden(self.display, windows[0]), 10, "the running window brought forward")
        self.assertEqual(top_windows(self.display), windows)
        self.assertTrue(self.screen_shown("p1"), "the running window kept its place")

    def row_close_during_a_scan_leaves_no_reserve(self):
        """Closing the window while it scans ends the scan; its space reserve goes with it."""
        self.consent_and_start()
        self.choose_card()
        self.click("#p1Scan")
        self.wait(lambda: self.screen_shown("p2live"), what="the scan screen")
        self.wait(lambda: self.wall_cells() >= 1, 120, "the live wall")
        folder = self.wait(lambda: session_folders(self.save.mountpoint), what="the session")[0]
        self.assertTrue(os.path.exists(os.path.join(folder, "reserve.bin")), "no reserve while scanning")
        self.close()
        self.check_nothing_left_running()
        self.assertFalse(os.path.exists(os.path.join(folder, "reserve.bin")), sorted(os.listdir(folder)))

    def test_cards(self):
        rows = [self.row_superfloppy_listed_with_its_label, self.row_second_start_brings_the_window_forward,
                self.row_close_during_a_scan_leaves_no_reserve]
        for i, row in enumerate(rows):
            with self.subTest(row.__name__):
                if i:
                    # Each row starts where a user starts: a window of its own.
                    self.doCleanups()
                    self.setUp()
                row()


if __name__ == "__main__":
    if WHY_NOT:
        print("skipped: " + WHY_NOT)
        sys.exit(77)
    unittest.main(verbosity=2)
