"""Stopping and resuming as users meet it, through the real window: lumivor-recovery under Xvfb, driven
through WebDriver, with the real salvor and PhotoRec on a card image attached as a loop device and an
ext4 save disk. What the user has seen of a scan never goes back when it goes on. Runs as root; skipped
with a message otherwise. Screenshots are kept in $LUMIVOR_SHOTS when it is set."""
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card  # noqa: E402
import recovery_e2e_test as base  # noqa: E402


def number(text):
    found = re.search(r"(\d+)", text or "")
    return int(found.group(1)) if found else None


@unittest.skipIf(card.why_not(), card.why_not() or "")
class ResumeAsUsersMeetIt(base.RecoverThroughTheWindow):
    # The plain recovery and the plain stop and resume are the other module's.
    test_plain = None
    test_stop_then_resume = None

    def shown_progress(self):
        """The count and the ring's percentage the scan screen shows."""
        return self.driver.execute_script("return [Number($('#p2lCount').textContent) || 0, S.pct || 0]")

    def test_stop_and_resume_never_go_back(self):
        """Stopped early and resumed: the offer, and the resumed scan all along, show no fewer files and
        no lower percentage than the user saw, and every deleted file comes back."""
        self.consent_and_start()
        self.choose_card()
        self.click("#p1Scan")
        self.wait(lambda: self.screen_shown("p2live"), what="the scan screen")
        self.wait(lambda: self.wall_cells() >= 1, 120, "the live wall")
        seen_count, _ = self.shown_progress()
        self.click("#p2lAction")  # 停止扫描
        self.wait(lambda: self.screen_shown("p3") or self.screen_shown("p3empty"), 300, "the stopped scan's files")
        self.assertTrue(self.screen_shown("p3") and self.visible("#p3CancelNote"), "the scan ended before the stop")
        stopped_at = number(self.text("#p3CancelText"))
        self.shot("stopped")

        self.click("#p3Resume")
        self.wait(lambda: self.screen_shown("p2live") and self.text("#p2lAction") == "继续扫描", 60, "the resume offer")
        self.shot("offer")
        self.assertGreaterEqual(number(self.text("#p2lTarget")), stopped_at, self.text("#p2lTarget"))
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
        self.assertFalse(self.visible("#p3CancelNote"), self.text("#p3CancelText"))
        self.preview()
        self.recover()
        self.close()
        record = self.newest_record()
        self.check_files_and_card(record)
        self.check_nothing_left_running()


if __name__ == "__main__":
    if card.why_not():
        print("skipped: " + card.why_not())
        sys.exit(77)  # ctest's SKIP_RETURN_CODE for this test
    unittest.main(verbosity=2)
