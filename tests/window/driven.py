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


def close_window(driver):
    """Ends the driven program. Quitting hides the window before the program ends, so the driver may
    find the window gone already; any other failure is the test's."""
    try:
        driver.quit()
    except NoSuchWindowException:
        pass
