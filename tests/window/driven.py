"""The window started for WebDriver, and ended again, the one way every window test does it."""
import os
import shutil

from selenium import webdriver
from selenium.common.exceptions import (ElementClickInterceptedException, ElementNotInteractableException,
                                        NoSuchWindowException, StaleElementReferenceException)
from selenium.webdriver.common.by import By

SHELL = os.environ.get("LUMIVOR_RECOVERY", "build/shell/lumivor-recovery")
DRIVER = "/usr/bin/WebKitWebDriver"
TITLE = "Lumivor·恢复"
STAND_IN_PKEXEC = os.environ.get("LUMIVOR_STAND_IN_PKEXEC")
NOBODY = 65534


def open_window(program=SHELL):
    """Starts the program (or a wrapper that runs it) under the driver, in the environment of this
    process."""
    options = webdriver.WebKitGTKOptions()
    options.binary_location = os.path.abspath(program)
    options.add_argument("--automation")
    # The driver compares browserName with the name the program gives its automation session.
    options.set_capability("browserName", TITLE)
    return webdriver.WebKitGTK(executable_path=DRIVER, options=options)


def user_database_of_her_own(folder):
    """The system's passwd and group written into `folder` as they are but for nobody's group, hers alone
    there (an account that has it for its own gets one of its own, its entry lists no member). Answers
    their paths."""
    passwd, group = os.path.join(folder, "passwd"), os.path.join(folder, "group")
    with open("/etc/passwd") as src, open(passwd, "w") as dst:
        for line in src:
            f = line.rstrip("\n").split(":")
            if len(f) == 7 and f[3] == str(NOBODY) and f[2] != str(NOBODY):
                f[3] = f[2]
            dst.write(":".join(f) + "\n")
    with open("/etc/group") as src, open(group, "w") as dst:
        for line in src:
            f = line.rstrip("\n").split(":")
            if len(f) == 4 and f[2] == str(NOBODY):
                f[3] = ""
            dst.write(":".join(f) + "\n")
    return passwd, group


def open_her_window(display, folder, pkexec=None):
    """The window of an ordinary user (nobody when this runs as root), started under her umask 002 on
    `display`, with her home, her consent given on an earlier day and her own bin folder below `folder`
    (which she can pass through). Her pkexec is the stand-in that says yes, root's and set-uid as the
    system's is, or the shell script `pkexec`. Answers (driver, her data folder, her home)."""
    home = os.path.join(folder, "home")
    data = os.path.join(home, ".local", "share")
    bin_dir = os.path.join(folder, "bin")
    # .cache too: the driver, run as root with this HOME, would otherwise make it root's.
    for d in (os.path.join(home, "Desktop"), os.path.join(home, ".cache"), os.path.join(data, "Lumivor恢复"), bin_dir):
        os.makedirs(d)
    # Consent given on an earlier day: the start screen is where a user asks for the rights.
    with open(os.path.join(data, "Lumivor恢复", "agreement.json"), "w") as f:
        f.write('{"accepted": true, "accepted_at": "2026-01-01T00:00:00", "version": 4}\n')
    if pkexec is None:
        shutil.copy(STAND_IN_PKEXEC, os.path.join(bin_dir, "pkexec"))
        os.chmod(os.path.join(bin_dir, "pkexec"), 0o4755)
    else:
        with open(os.path.join(bin_dir, "pkexec"), "w") as f:
            f.write("#!/bin/sh\n" + pkexec + "\n")
        os.chmod(os.path.join(bin_dir, "pkexec"), 0o755)
    program = SHELL
    if os.geteuid() == 0:
        for root, _, files in os.walk(home):
            for name in [root] + [os.path.join(root, n) for n in files]:
                os.chown(name, NOBODY, NOBODY)
        # The driver starts this in the user's place: nobody's ids, none of root's groups, and a group of her
        # own, as a desktop user has it (system accounts share nobody's): the user database bound over the
        # system's for her window and what it starts alone.
        users = user_database_of_her_own(folder)
        program = os.path.join(bin_dir, "as-user")
        with open(program, "w") as f:
            f.write("#!/bin/sh\nexec unshare -m --propagation slave /bin/sh -c 'mount --bind %s /etc/passwd && mount --bind %s /etc/group"
                    " && exec \"$0\" \"$@\"' setpriv --reuid=%d --regid=%d --clear-groups '%s' \"$@\"\n"
                    % (users[0], users[1], NOBODY, NOBODY, os.path.abspath(SHELL)))
        os.chmod(program, 0o755)
    saved = dict(os.environ)
    for k in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
              "LUMIVOR_CONFIG"):
        os.environ.pop(k, None)
    os.environ.update(DISPLAY=display.name, HOME=home, PATH=bin_dir + ":" + saved["PATH"])
    old_umask = os.umask(0o002)
    try:
        driver = open_window(program)
    finally:
        os.umask(old_umask)
        os.environ.clear()
        os.environ.update(saved)
    return driver, data, home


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


def press(driver, css):
    """Clicks the first shown, enabled element matching `css` as she would, scrolled into view first: in a
    long list (her card among other people's disks) it may sit below what the list shows, and a click
    there is refused. The element clicked, or None when none could take the click now (not there yet,
    drawn again between the look and the click, or still covered while the page is being drawn): the
    caller waits and asks again."""
    try:
        for element in driver.find_elements(By.CSS_SELECTOR, css):
            if element.is_displayed() and element.is_enabled():
                # The click lands where the element was a moment ago: a list that moves meanwhile (the page
                # brings the chosen card back into view when something under the list takes room) would
                # hand it to the card now there, so it is made only where the element itself is on top.
                on_top = driver.execute_script(
                    "const e = arguments[0]; e.scrollIntoView({block: 'center', inline: 'nearest'});"
                    "const r = e.getBoundingClientRect();"
                    "const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
                    "return !!hit && (hit === e || e.contains(hit));", element)
                if not on_top:
                    return None
                element.click()
                return element
    except (StaleElementReferenceException, ElementNotInteractableException, ElementClickInterceptedException):
        pass
    return None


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
