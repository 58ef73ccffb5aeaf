"""Two cards one camera formatted, through the real window of an ordinary user: the same size, partition
table, volume id and label, but other photos. She scans hers and stops; hers goes out and the other one
comes in, first in another reader, then in the very reader hers was in. Each time it comes in the
engine looks at it once and the window says the card in is not as the scan found it; asked again with it
still in, the window does not offer it again. Nothing of it is read beyond the look that tells them
apart: no file of it reaches her session. With hers put back the scan goes on, and exactly
her photos come back. Pulled while it is scanned and the other put in, her results are not made from
the other card either, and the window says why.

nobody stands in for her (umask 002), with the stand-in pkexec that says yes; the real salvor, helper
and PhotoRec on loop devices. Runs as root; skipped with a message otherwise. Screenshots of each step
are kept in $LUMIVOR_SHOTS when it is set."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card  # noqa: E402
import recovery_e2e_test as base  # noqa: E402
from cards_e2e_test import session_folders  # noqa: E402
from driven import NOBODY, STAND_IN_PKEXEC, close_window, open_her_window  # noqa: E402
from xvfb import LOADED_S, Display  # noqa: E402

# The engine cannot tell a card alike from hers written since: the title claims neither.
CHANGED_CARD_TITLE = "插着的卡和扫描时不一样"
OTHER_CARD = "插着的这张卡不是扫描的那张"
ALIKE_OFFERED = "插着一张和本次扫描的存储卡一样的卡。点「继续扫描」，先核对它是不是扫描的那张，是才接着扫。"
# Reading the other card to tell it apart takes root's sample of hers (a 4 KiB stretch every 256 KiB to
# 4 MiB: at most 64 MiB of a card up to 64 GiB) and the system's own look at a disk put in its tables; a scan
# of what is left of it would read gigabytes.
READ_ALLOWED = 128 << 20


def sectors_read(device):
    """The 512-byte sectors read from a block device since it appeared (its kernel statistics)."""
    with open(f"/sys/block/{os.path.basename(device)}/stat") as f:
        return int(f.read().split()[2])


def digests_below(folder):
    return {card.sha256(os.path.join(d, n)) for d, _, names in os.walk(folder) for n in names}


WHY_NOT = card.why_not() or ("" if STAND_IN_PKEXEC else "needs the stand-in pkexec (LUMIVOR_STAND_IN_PKEXEC)")


@unittest.skipIf(WHY_NOT, WHY_NOT)
class ACardAlikeIsNotTheScannedCard(base.RecoverThroughTheWindow):
    test_plain = None
    test_stop_then_resume = None

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        t = self.tmp.name
        os.chmod(t, 0o755)  # her home and save disk are below it
        media, other_media = os.path.join(t, "media"), os.path.join(t, "other-media")
        self.originals = card.make_media(media)
        self.other_photos = card.make_media(other_media, seed=1)
        self.assertFalse(set(self.originals.values()) & set(self.other_photos.values()))
        blank = os.path.join(t, "blank.img")
        card.format_card(blank)
        self.card_image, self.other_image = os.path.join(t, "card.img"), os.path.join(t, "other.img")
        for image in (self.card_image, self.other_image):
            card.copy_image(blank, image)
        os.unlink(blank)
        self.card_sha = card.fill_card(self.card_image, media, base.EARLY, base.LATE)
        self.other_sha = card.fill_card(self.other_image, other_media, base.EARLY, base.LATE)
        self.card = card.Loop(self.card_image, read_only=True)  # her reader, which takes another card
        self.addCleanup(self.card.close)
        self.save = card.SaveDisk(os.path.join(t, "save.img"), os.path.join(t, "save"))
        self.addCleanup(self.save.close)
        os.chown(self.save.mountpoint, NOBODY, NOBODY)
        self.display = Display()
        self.addCleanup(self.display.close)
        self.driver, self.data, _ = open_her_window(self.display, t)
        self.addCleanup(close_window, self.driver)
        self.driver.set_script_timeout(30)

    def start_with_rights(self):
        self.click("#p0Start")
        self.click("#uacGo")  # the stand-in pkexec says yes
        self.wait(lambda: self.screen_shown("p1"), LOADED_S, "the card screen")
        self.assertTrue(self.driver.execute_script("return S.boot.elevated"))

    def other_card_in(self):
        """The other card put into another reader, for the rest of the test."""
        other = card.Loop(self.other_image)
        self.addCleanup(other.close)
        return other

    def continue_scan(self):
        self.wait(lambda: self.screen_shown("p2live") and self.text("#p2lAction") == "继续扫描", LOADED_S, "the resume offer")
        self.click("#p2lAction")  # 继续扫描

    def told_not_the_scanned_card(self, name):
        self.wait(lambda: self.screen_shown("p2pulled") and self.text("#p2pTitle") == CHANGED_CARD_TITLE, LOADED_S,
                  "the word that the card in is not the scanned one")
        self.shot(name)
        self.assertFalse(self.visible("#toast.show"), self.text("#toast"))
        self.assertIn("没有从它读取任何文件", self.text("#p2pText"))
        self.assertIn("插回扫描的那张卡", self.text("#p2pText"))

    def tried_again(self, name):
        """She presses 重试 with a card alike put in since, and 继续扫描 once more: the engine looks at it."""
        self.click("#p2pRescan")
        self.continue_scan()
        self.told_not_the_scanned_card(name)

    def not_tried_again(self, name):
        """She presses 重试 with the refused card still in: it is not offered to the engine again."""
        self.click("#p2pRescan")
        self.wait(lambda: not self.driver.execute_script("return document.getElementById('p2pRescan').disabled"), LOADED_S,
                  "the look for her card")
        self.told_not_the_scanned_card(name)

    def found(self):
        return self.driver.execute_script("return foundSoFar()")

    def test_a_card_alike_swapped_in_during_a_resume(self):
        self.start_with_rights()
        self.scan_until_found()
        self.click("#p2lAction")  # 停止扫描
        self.wait(lambda: self.screen_shown("p3") or self.screen_shown("p3empty"), 300, "the stopped scan's files")
        self.assertTrue(self.screen_shown("p3") and self.visible("#p3CancelNote"), "the scan ended before the stop")
        self.shot("stopped")
        found = self.found()
        session = self.wait(lambda: session_folders(self.save.mountpoint), what="her session")[0]
        reader = self.card.device

        # In another reader, hers pulled from its own: the window offers the card alike, and the engine
        # refuses it once its contents were looked at.
        self.card.pull()
        other = self.other_card_in()
        before = sectors_read(other.device)
        self.click("#p3Resume")
        self.continue_scan()
        self.wait(lambda: self.text("#p2lSub") == ALIKE_OFFERED, LOADED_S, "the offer to check the card alike")
        self.shot("alike-offered")
        self.click("#p2lAction")  # 继续扫描
        self.told_not_the_scanned_card("other-reader")
        self.not_tried_again("other-reader-again")
        self.assertLess((sectors_read(other.device) - before) * 512, READ_ALLOWED)
        other.close()

        # In her reader, where hers was: put in there, it is another disk to the window, and the engine
        # looks at it once more.
        self.card.put_in(self.other_image)
        before = sectors_read(reader)
        self.tried_again("same-reader")
        self.not_tried_again("same-reader-again")
        self.assertLess((sectors_read(reader) - before) * 512, READ_ALLOWED)

        self.assertEqual(self.found(), found, "the count of found files changed")
        self.assertFalse(digests_below(session) & set(self.other_photos.values()), "the other card's photos are in her session")
        self.assertEqual(card.sha256(self.other_image), self.other_sha, "the other card changed")

        # Hers back in its reader, swapped quicker than the window looks: the scan goes on to its end, and
        # exactly her photos come back.
        self.card.pull()
        self.card.put_in(self.card_image)
        self.click("#p2pRescan")
        self.continue_scan()
        self.wait(lambda: self.text("#p2lAction") == "停止扫描", LOADED_S, "the continued scan")
        self.shot("continued")
        self.wait(lambda: self.screen_shown("p3"), 600, "the preview")
        self.finish_and_check()

    def test_a_card_alike_after_a_pull_gives_no_results(self):
        """Hers pulled while it is scanned and the other put in: her results are not made from it, the
        window says why, and they come once hers is back."""
        self.start_with_rights()
        self.scan_until_found()
        self.card.pull()
        # The window learns it from the device list (the waiting screen) or from the scan's end (the
        # results wait for the card); from the waiting screen she looks at what was found.
        waiting = self.wait(lambda: ("#p2pView" if self.screen_shown("p2pulled") else
                                     "#p3lRetry" if self.visible("#p3lRetry") else None), LOADED_S,
                            "the window waiting for the card")
        other = self.other_card_in()
        before = sectors_read(other.device)
        self.click(waiting)
        self.wait(lambda: self.visible("#p3lRetry") and OTHER_CARD in self.text("#p3lText"), LOADED_S,
                  "the results refused with the reason")
        self.shot("results-refused")
        self.assertEqual(self.text("#p3lTitle"), "请插回本次扫描的存储卡。")
        self.assertLess((sectors_read(other.device) - before) * 512, READ_ALLOWED)
        session = session_folders(self.save.mountpoint)[0]
        self.assertFalse(digests_below(session) & set(self.other_photos.values()), "the other card's photos are in her session")
        other.close()

        self.card.put_back()
        self.click("#p3lRetry")
        self.wait(lambda: self.screen_shown("p3"), LOADED_S, "her results")
        self.shot("results")
        self.assertGreaterEqual(self.found(), 1)


if __name__ == "__main__":
    if WHY_NOT:
        print("skipped: " + WHY_NOT)
        sys.exit(77)
    unittest.main(verbosity=2)
