"""A card recovered through the real window, as a user does it: lumivor-recovery under Xvfb, driven through
WebDriver, with the real salvor and the real PhotoRec on a FAT32 card image attached as a loop device,
saving onto an ext4 disk on a second loop device. Runs as root; skipped with a message otherwise.
Screenshots of each step are kept in $LUMIVOR_SHOTS when it is set."""
import glob
import json
import os
import re
import sys
import tempfile
import time
import unittest

from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card  # noqa: E402
from driven import close_window, open_window, press, screenshot  # noqa: E402
from xvfb import LOADED_S, Display  # noqa: E402

SHOTS = os.environ.get("LUMIVOR_SHOTS")
# Found first, at the start of the card; and nine tenths of the way in, after a stop once the first show.
EARLY = ("IMG_0001.JPG", "IMG_0002.JPG")
LATE = ("IMG_0003.JPG", "SHOT_0004.PNG", "MVI_0005.MP4")


def wait_for(predicate, seconds=LOADED_S, what="condition"):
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
        self.addCleanup(self.tmp.cleanup)
        t = self.tmp.name
        media = os.path.join(t, "media")
        self.originals = card.make_media(media)
        self.card_image = os.path.join(t, "card.img")
        self.card_sha = card.make_card(self.card_image, media, EARLY, LATE)
        self.card = card.Loop(self.card_image)
        self.addCleanup(self.card.close)
        self.save = card.SaveDisk(os.path.join(t, "save.img"), os.path.join(t, "save"))
        self.addCleanup(self.save.close)
        self.display = Display()
        self.addCleanup(self.display.close)
        self.data = os.path.join(t, "data")
        # The window's own folders (data, and the home the automatic plan would use on its volume) stay
        # inside the test's folder.
        os.environ.update(DISPLAY=self.display.name, XDG_DATA_HOME=self.data, HOME=os.path.join(t, "home"))
        os.makedirs(os.environ["HOME"])
        self.driver = open_window()
        self.addCleanup(close_window, self.driver)
        self.driver.set_script_timeout(30)

    # ---- the page ---------------------------------------------------------------------------------------

    def shot(self, name):
        if SHOTS:
            os.makedirs(SHOTS, exist_ok=True)
            screenshot(self.driver, os.path.join(SHOTS, f"{self._testMethodName}-{name}.png"))

    def wait(self, predicate, seconds=LOADED_S, what="condition"):
        """wait_for, and on a timeout what the window showed and logged then (with a screenshot)."""
        try:
            return wait_for(predicate, seconds, what)
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.situation()}") from None

    def situation(self):
        self.shot("timeout")
        try:
            page = self.driver.execute_script(
                "return {screen: S.screenName, toast: document.querySelector('#toast').textContent,"
                " problem: document.querySelector('#pbBody').textContent,"
                " dest: document.querySelector('#p1DestPath').textContent,"
                " hint: document.querySelector('#p1DestHintText').textContent,"
                " pulled: document.querySelector('#p2pTitle').textContent + ' ' + document.querySelector('#p2pText').textContent}")
        except Exception as e:  # the window may be gone
            page = repr(e)
        log = ""
        for path in sorted(glob.glob(os.path.join(self.data, "Lumivor恢复", "logs", "*.log"))):
            with open(path, encoding="utf-8", errors="replace") as f:
                log += f.read()
        return f"page: {page}\nlog:\n" + "\n".join(log.splitlines()[-30:])

    def visible(self, css):
        """The shown elements matching `css`. The page redraws lists whole (the cards after a click, the
        wall as files come): elements found just before a redraw are gone when asked about, and the
        look starts over on the new ones."""
        for _ in range(10):
            try:
                return [e for e in self.driver.find_elements(By.CSS_SELECTOR, css) if e.is_displayed()]
            except StaleElementReferenceException:
                continue
        raise AssertionError(f"{css} was redrawn at every look")

    def click(self, css, seconds=LOADED_S):
        return self.wait(lambda: press(self.driver, css), seconds, css)

    def screen_shown(self, name):
        return self.visible(f'[data-screen="{name}"]')

    def text(self, css):
        return self.driver.execute_script("const e = document.querySelector(arguments[0]);"
                                          "return e ? e.textContent.trim() : null;", css)

    # ---- the steps --------------------------------------------------------------------------------------

    def consent_and_start(self):
        self.click("#frAgree")
        self.click("#frGo")
        self.click("#p0Start")
        self.wait(lambda: self.screen_shown("p1"), what="the card screen")

    def listed_as(self, device, what):
        """The number of the card the list shows with the /dev name `device`: a loop device the test
        attached, found as the user finds her card, by the name on it. Other people's cards may be of the
        same size, and listed first."""
        return self.wait(lambda: self.driver.execute_script(
            "const b = [...document.querySelectorAll('#p1Cards .drive-card')].find("
            "b => (b.querySelector('.drive-dev') || {}).textContent === arguments[0]);"
            "return b ? (b.dataset.disk || b.dataset.blocked) : null;", device), what=what)

    def choose_card(self):
        # The user clicks the card by what the list shows of it; the plan must land on the ext4 disk.
        number = self.listed_as(self.card.device, "the card in the device list")
        # She clicks once the screen has settled: the plan of a card chosen for her puts its hint under the
        # list, and the list moves to keep that card in view.
        self.wait(lambda: self.driver.execute_script("return cardScreen.planInFlight === null"),
                  what="the first plan settled")
        plans_before = self.driver.execute_script("return cardScreen.planSeq")
        self.click(f'#p1Cards .drive-card[data-disk="{number}"]')
        self.wait(lambda: self.visible(f'#p1Cards .drive-card.selected[data-disk="{number}"]'), what="the card chosen")
        # The click plans again: only the plan of the chosen card, once no plan is under way, counts.
        self.wait(lambda: self.driver.execute_script(
            "return cardScreen.planSeq > arguments[0] && cardScreen.planInFlight === null && !$('#p1Scan').disabled", plans_before),
            what="the plan for the chosen card")
        self.assertTrue(self.text("#p1DestPath").startswith(self.save.mountpoint + "/"), self.text("#p1DestPath"))
        self.shot("card")

    def wall_cells(self):
        return len(self.visible("#p2lGrid .wall-cell:not(.plus)"))

    def wall_pictures(self):
        return self.driver.execute_script(
            "return [...document.querySelectorAll('#p2lGrid .wall-cell canvas.pic')].filter(c => c.hasAttribute('width') && c.width > 0).length")

    def scan(self, stop_halfway=False):
        self.click("#p1Scan")
        self.wait(lambda: self.screen_shown("p2live"), what="the scan screen")
        self.wait(lambda: self.wall_cells() >= 1, LOADED_S, "the live wall")
        if stop_halfway:
            self.click("#p2lAction")  # 停止扫描
            self.shot("scan")
            self.wait(lambda: self.screen_shown("p3") or self.screen_shown("p3empty"), 300, "the stopped scan's files")
            self.assertEqual(self.screen_shown("p3") and self.visible("#p3CancelNote") != [], True,
                             "the scan ended before the stop reached it")
            stopped_at = re.search(r"(\d+)%", self.text("#p3CancelText"))
            self.assertTrue(stopped_at and int(stopped_at.group(1)) < 90,
                            f"stopped at {self.text('#p3CancelText')}, past the later files")
            self.shot("stopped")
            self.click("#p3Resume")
            self.wait(lambda: self.screen_shown("p2live") and self.text("#p2lAction") == "继续扫描", LOADED_S,
                     "the resume offer")
            self.click("#p2lAction")  # 继续扫描
            self.wait(lambda: self.text("#p2lAction") == "停止扫描", LOADED_S, "the resumed scan")
            self.shot("resumed")
        else:
            # The photos at the start of the card: dated, so the live preview takes each as soon as
            # PhotoRec has closed it. The later ones are found in the scan's last tenth, and the scan may
            # end before the live preview has pictures of them (the preview shows all).
            self.wait(lambda: self.wall_pictures() >= len(EARLY), LOADED_S, "the early photos on the live wall")
            self.shot("scan")
        self.wait(lambda: self.screen_shown("p3"), 300, "the preview")
        if not stop_halfway:
            # The window hands the scan's records to the page several at a time: each one arrives, once,
            # before the scan's end, so the counts by type add up to what the scan found.
            counted, found = self.driver.execute_script(
                "return [Object.values(S.typeCounts).reduce((a, b) => a + b, 0), foundSoFar()]")
            self.assertEqual(counted, found)
            self.assertGreaterEqual(found, len(EARLY) + len(LATE))
        self.assertFalse(self.visible("#p3CancelNote"), self.text("#p3CancelText"))

    def scan_until_found(self):
        """Starts a scan of the card and waits until the first files show on the live wall."""
        self.choose_card()
        self.click("#p1Scan")
        self.wait(lambda: self.screen_shown("p2live"), what="the scan screen")
        self.wait(lambda: self.wall_cells() >= 1, LOADED_S, "the live wall")

    def finish_and_check(self):
        """The scan goes to its end with nothing cut short, every deleted file comes back byte for byte,
        and the card is as it was."""
        self.assertFalse(self.visible("#p3CancelNote"), self.text("#p3CancelText"))
        self.preview()
        self.recover()
        self.close()
        self.check_files_and_card(self.newest_record())
        self.check_nothing_left_running()

    def preview(self):
        def thumbnails():
            return self.driver.execute_script(
                "return [...document.querySelectorAll('#p3Grid canvas.pic')].filter(c => c.hasAttribute('width') && c.width > 0).length")
        self.wait(lambda: thumbnails() >= 4, LOADED_S, "the photos' thumbnails")
        self.shot("preview")
        self.assertIn("已选 5 个文件", self.text("#p3RecoverCount"))

    def recover(self):
        self.click("#p3Recover")
        self.wait(lambda: self.screen_shown("p5done"), 300, "the result")
        self.shot("result")
        self.assertEqual(self.text("#p5dTitle"), "已恢复 5 个文件")
        self.assertEqual(self.text("#p5dOkRate"), "全部通过")
        self.assertFalse(self.driver.execute_script("return document.querySelector('#p5dBody')"
                                                    ".classList.contains('partial')"))

    def history(self):
        self.click("#p5dFinish")
        self.wait(lambda: self.screen_shown("p0"), what="the start screen")
        self.click("#p0Records")
        self.wait(lambda: self.visible("#recList .rec-row"), what="the recovery in the history")
        self.shot("history")
        self.assertIn("5 个文件", self.text("#recList .rec-row"))

    def close(self):
        self.driver.close()  # the window's close; the program ends with it

    # ---- what must hold afterwards ----------------------------------------------------------------------

    def newest_record(self):
        records = glob.glob(os.path.join(self.data, "**", "export-records.jsonl"), recursive=True)
        self.assertEqual(len(records), 1, records)
        with open(records[0], encoding="utf-8") as f:
            return json.loads(f.read().splitlines()[-1])

    def check_files_and_card(self, record):
        recovered = {}
        for folder, _, names in os.walk(record["dest_dir"]):
            for name in names:
                if name != "export-manifest.json":
                    path = os.path.join(folder, name)
                    recovered[os.path.relpath(path, record["dest_dir"])] = card.sha256(path)
        self.assertEqual(sorted(recovered.values()), sorted(self.originals.values()),
                         f"recovered {recovered}, deleted {self.originals}")
        self.assertEqual(card.sha256(self.card_image), self.card_sha, "the card image changed")

    def check_history_record(self, record):
        with open(record["manifest"], encoding="utf-8") as f:
            manifest = json.load(f)
        self.assertEqual(record["bytes"], manifest["total_bytes"])
        self.assertEqual(os.path.dirname(record["manifest"]), record["dest_dir"])

    def check_nothing_left_running(self):
        wait_for(lambda: not processes_naming(self.card.device) and not processes_naming(self.tmp.name), LOADED_S,
                 "salvor and PhotoRec to end")

    def run_through(self, stop_halfway):
        self.consent_and_start()
        self.choose_card()
        self.scan(stop_halfway)
        self.preview()
        self.recover()
        self.history()
        self.close()
        record = self.newest_record()
        self.check_files_and_card(record)
        self.check_history_record(record)
        self.check_nothing_left_running()

    def test_plain(self):
        self.run_through(stop_halfway=False)

    def test_stop_then_resume(self):
        self.run_through(stop_halfway=True)


if __name__ == "__main__":
    if card.why_not():
        print("skipped: " + card.why_not())
        sys.exit(77)  # ctest's SKIP_RETURN_CODE for this test
    unittest.main(verbosity=2)
