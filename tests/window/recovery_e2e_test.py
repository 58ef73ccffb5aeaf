"""A card recovered through the real window, as a user does it: lumivor-recovery under Xvfb, driven through
WebDriver, with the real salvor and the real PhotoRec on a FAT32 card image attached as a loop device,
saving onto an ext4 disk on a second loop device. Runs as root; skipped with a message otherwise.
Screenshots of each step are kept in $LUMIVOR_SHOTS when it is set."""
import glob
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card  # noqa: E402
from xvfb import Display  # noqa: E402

SHELL = os.environ.get("LUMIVOR_RECOVERY", "build/shell/lumivor-recovery")
DRIVER = "/usr/bin/WebKitWebDriver"
TITLE = "Lumivor·恢复"
SHOTS = os.environ.get("LUMIVOR_SHOTS")


def wait_for(predicate, seconds=60, what="condition"):
    end = time.time() + seconds
    while time.time() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.25)
    raise AssertionError(f"timed out after {seconds} s waiting for {what}")


def processes_naming(text):
    """Command lines of running salvor and PhotoRec processes that mention `text`."""
    found = []
    for cmdline in glob.glob("/proc/[0-9]*/cmdline"):
        try:
            with open(cmdline, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        name = os.path.basename(argv[0].decode(errors="replace"))
        line = b" ".join(argv).decode(errors="replace")
        if name in ("salvor", "photorec") and text in line:
            found.append(line)
    return found


@unittest.skipIf(card.why_not(), card.why_not() or "")
class RecoverThroughTheWindow(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        t = self.tmp.name
        self.originals = card.make_media(os.path.join(t, "media"))
        self.card_image = os.path.join(t, "card.img")
        self.card_sha = card.make_card(self.card_image, os.path.join(t, "media"), list(self.originals))
        self.card = card.Loop(self.card_image)
        self.addCleanup(self.card.close)
        self.save = card.SaveDisk(os.path.join(t, "save.img"), os.path.join(t, "save"))
        self.addCleanup(self.save.close)
        self.display = Display()
        self.addCleanup(self.display.close)
        self.data = os.path.join(t, "data")
        os.environ["DISPLAY"] = self.display.name
        os.environ["XDG_DATA_HOME"] = self.data
        options = webdriver.WebKitGTKOptions()
        options.binary_location = os.path.abspath(SHELL)
        options.add_argument("--automation")
        options.set_capability("browserName", TITLE)
        self.driver = webdriver.WebKitGTK(executable_path=DRIVER, options=options)
        self.addCleanup(self.quit)
        self.driver.set_script_timeout(30)

    def quit(self):
        try:
            self.driver.quit()
        except Exception:  # the window may be gone already: closing it is one of the steps
            pass

    # ---- the page ---------------------------------------------------------------------------------------

    def shot(self, name):
        if SHOTS:
            os.makedirs(SHOTS, exist_ok=True)
            self.driver.save_screenshot(os.path.join(SHOTS, f"{self._testMethodName}-{name}.png"))

    def visible(self, css):
        return [e for e in self.driver.find_elements(By.CSS_SELECTOR, css) if e.is_displayed()]

    def click(self, css, seconds=60):
        element = wait_for(lambda: next((e for e in self.visible(css) if e.is_enabled()), None), seconds, css)
        element.click()
        return element

    def screen_shown(self, name):
        return self.visible(f'[data-screen="{name}"]')

    def text(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css).text

    # ---- the steps --------------------------------------------------------------------------------------

    def consent_and_start(self):
        self.click("#frAgree")
        self.click("#frGo")
        self.click("#p0Start")
        wait_for(lambda: self.screen_shown("p1"), what="the card screen")

    def choose_card(self):
        # The loop device's card is the removable one the page picks; the plan must land on the ext4 disk.
        wait_for(lambda: self.visible("#p1Cards .drive-card"), what="the card list")
        wait_for(lambda: self.text("#p1DestPath").startswith(self.save.mountpoint), what="a plan on the ext4 disk")
        self.shot("card")

    def scan(self, stop_halfway=False):
        self.click("#p1Scan")
        wait_for(lambda: self.screen_shown("p2live"), what="the scan screen")
        wait_for(lambda: len(self.visible("#p2lGrid .wall-cell:not(.plus)")) >= 1, 120, "the live wall")
        self.shot("scan")
        if stop_halfway:
            self.click("#p2lAction")
            wait_for(lambda: self.visible("#p3Resume") or self.visible("#p3eResume"), 120, "the resume offer")
            self.click("#p3Resume, #p3eResume")
        wait_for(lambda: self.screen_shown("p3"), 300, "the preview")

    def preview(self):
        def thumbnails():
            return self.driver.execute_script(
                "return [...document.querySelectorAll('#p3Grid img')]"
                ".filter(i => i.complete && i.naturalWidth > 0).length")
        wait_for(lambda: thumbnails() >= 4, 120, "the photos' thumbnails")
        self.shot("preview")

    def recover(self):
        self.click("#p3Recover")
        wait_for(lambda: self.screen_shown("p5done"), 300, "the result")
        self.shot("result")
        self.assertIn("p5dBody", self.driver.execute_script("return document.querySelector('#p5dBody').id"))
        self.assertFalse(self.driver.execute_script("return document.querySelector('#p5dBody')"
                                                    ".classList.contains('partial')"), self.text("#p5dTitle"))

    def history(self):
        self.click("#p5dFinish")
        self.click("#recordsBtn")
        wait_for(lambda: self.visible("#recList > *"), what="the recovery in the history")
        self.shot("history")

    def close(self):
        self.driver.close()  # the window's close; the program ends with it

    # ---- what must hold afterwards ----------------------------------------------------------------------

    def check_files_and_card(self):
        recovered = {}
        for path in glob.glob(os.path.join(self.save.mountpoint, "**", "*"), recursive=True):
            if os.path.isfile(path):
                recovered.setdefault(card.sha256(path), path)
        for name, digest in self.originals.items():
            self.assertIn(digest, recovered, f"{name} was not recovered whole")
        self.assertEqual(card.sha256(self.card_image), self.card_sha, "the card image changed")

    def check_history_record(self):
        records = glob.glob(os.path.join(self.data, "**", "export-records.jsonl"), recursive=True)
        self.assertEqual(len(records), 1, records)
        with open(records[0], encoding="utf-8") as f:
            record = json.loads(f.read().splitlines()[-1])
        with open(record["manifest"], encoding="utf-8") as f:
            manifest = json.load(f)
        self.assertEqual(record["bytes"], manifest["total_bytes"])

    def check_nothing_left_running(self):
        wait_for(lambda: not processes_naming(self.card.device) and not processes_naming(self.tmp.name), 30,
                 "salvor and PhotoRec to end")

    def run_through(self, stop_halfway):
        self.consent_and_start()
        self.choose_card()
        self.scan(stop_halfway)
        self.preview()
        self.recover()
        self.history()
        self.close()
        self.check_files_and_card()
        self.check_history_record()
        self.check_nothing_left_running()

    def test_plain(self):
        self.run_through(stop_halfway=False)

    def test_stop_then_resume(self):
        self.run_through(stop_halfway=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
