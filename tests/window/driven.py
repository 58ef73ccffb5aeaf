"""The window started for WebDriver, and ended again, the one way every window test does it."""
import os

from selenium import webdriver
from selenium.common.exceptions import NoSuchWindowException

SHELL = os.environ.get("LUMIVOR_RECOVERY", "build/shell/lumivor-recovery")
DRIVER = "/usr/bin/WebKitWebDriver"
TITLE = "Lumivor·恢复"


def open_window(program=SHELL):
    """Starts the program (or a wrapper that runs it) under the driver, in the environment of this
    process."""
    options = webdriver.WebKitGTKOptions()
    options.binary_location = os.path.abspath(program)
    options.add_argument("--automation")
    # The driver compares browserName with the name the program gives its automation session.
    options.set_capability("browserName", TITLE)
    return webdriver.WebKitGTK(executable_path=DRIVER, options=options)


def window_pid(display, program=SHELL):
    """The pid of program running on display (the one WebKitWebDriver started there), or None."""
    exe = os.path.realpath(program)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe") != exe:
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if f"DISPLAY={display}".encode() in f.read().split(b"\0"):
                    return int(entry)
        except OSError:
            continue
    return None


def close_window(driver):
    """Ends the driven program. Quitting hides the window before the program ends, so the driver may
    find the window gone already; any other failure is the test's."""
    try:
        driver.quit()
    except NoSuchWindowException:
        pass


# Without a graphics processor the page is painted without compositing, and the window draws a frame only
# when something on the page changed; a screenshot is the next frame drawn, so on an idle page it waited for
# ever. A speck the page cannot show (transparent, one pixel) changes every frame until the picture is taken.
_SPECK = """
const speck = document.createElement('div');
speck.style.cssText = 'position:fixed;right:0;bottom:0;width:1px;height:1px;pointer-events:none';
document.documentElement.appendChild(speck);
const flip = () => { if (!speck.isConnected) return;
  speck.style.visibility = speck.style.visibility ? '' : 'hidden'; requestAnimationFrame(flip); };
window.__screenshotSpeck = speck;
// The screenshot is the last frame drawn: the page draws what it has just changed first.
requestAnimationFrame(() => requestAnimationFrame(() => { flip(); arguments[0](); }));
"""


def screenshot(driver, path):
    """The window as it is now, as a PNG file at path."""
    driver.execute_async_script(_SPECK)
    try:
        driver.save_screenshot(path)
    finally:
        driver.execute_script("const s = window.__screenshotSpeck; if (s) s.remove(); delete window.__screenshotSpeck;")
