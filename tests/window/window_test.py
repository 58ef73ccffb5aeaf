"""The real window under Xvfb: lumivor-recovery driven through WebDriver (WebKitWebDriver + Selenium),
and started and closed the way a user does."""
import contextlib
import glob
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import unittest.mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driven import NOBODY, SHELL, STAND_IN_PKEXEC, TITLE, close_window, open_her_window, open_window, screenshot, window_pid  # noqa: E402
from xvfb import Display  # noqa: E402


def read_logs(data_home):
    text = ""
    for path in sorted(glob.glob(os.path.join(data_home, "Lumivor恢复", "logs", "app-*.log"))):
        with open(path, encoding="utf-8") as f:
            text += f.read()
    return text


def proc_stat(pid):
    """The fields of /proc/<pid>/stat after the command's name (state, parent, ...), the name last; None
    once the process is gone."""
    try:
        with open("/proc/%s/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return None
    head, rest = stat.rsplit(")", 1)
    return rest.split() + [head.split("(", 1)[1]]


def top_windows(display):
    """The managed windows titled TITLE, oldest first, as wmctrl ids."""
    lines = display.run("wmctrl", "-l").stdout.splitlines()
    return [line.split()[0] for line in lines if line.endswith(" " + TITLE)]


def window_geometry(display):
    ids = top_windows(display)
    if not ids:
        return None
    out = display.run("xdotool", "getwindowgeometry", "--shell", str(int(ids[0], 16))).stdout
    values = dict(line.split("=", 1) for line in out.split())
    return int(values["WIDTH"]), int(values["HEIGHT"])


# A loaded machine (the whole suite at once) can take well over 20 s to map a WebKit window.
def process_tree(root):
    """`root` and all its descendants."""
    children = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(name))
    tree = [root]
    for p in tree:
        tree.extend(children.get(p, []))
    return tree


def comm_of(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def uid_of(pid):
    try:
        return os.stat("/proc/%d" % pid).st_uid
    except OSError:
        return None


def alive(pid):
    """Running: a zombie has ended, only its collection is left."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_for(predicate, seconds=60):
    end = time.time() + seconds
    while time.time() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    return predicate()


@unittest.skipUnless(os.path.exists(os.path.join(os.environ.get("LUMIVOR_UI_DIR", "ui"), "index.html")),
                     "ui/index.html is not there yet: nothing to drive")
class DrivenWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = Display()
        cls.data = tempfile.TemporaryDirectory()
        os.environ["DISPLAY"] = cls.display.name
        os.environ["XDG_DATA_HOME"] = cls.data.name
        cls.driver = open_window()
        cls.driver.set_script_timeout(20)

    @classmethod
    def tearDownClass(cls):
        try:
            close_window(cls.driver)
        finally:
            cls.display.close()
            cls.data.cleanup()

    def call(self, script, *args):
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];" + script, *args)

    def test_window_title_and_minimum_size(self):
        self.assertEqual(wait_for(lambda: window_geometry(self.display)), (960, 640))
        window = str(int(top_windows(self.display)[0], 16))
        self.display.run("xdotool", "windowsize", window, "400", "300")
        time.sleep(1)
        width, height = window_geometry(self.display)
        self.assertGreaterEqual(width, 960)
        self.assertGreaterEqual(height, 640)
        self.display.run("xdotool", "windowsize", window, "1100", "700")
        self.assertEqual(wait_for(lambda: window_geometry(self.display) == (1100, 700)), True)

    def test_window_shows_the_program_icon(self):
        self.assertTrue(wait_for(lambda: top_windows(self.display)))
        icon = self.display.run("xprop", "-id", top_windows(self.display)[0], "_NET_WM_ICON").stdout
        self.assertIn("Icon (48 x 48)", icon)

    def test_page_comes_from_the_application_scheme(self):
        self.assertTrue(self.driver.current_url.startswith("lumivor://app/"), self.driver.current_url)
        self.assertEqual(self.driver.execute_script("return document.readyState"), "complete")
        self.assertTrue(self.driver.execute_script(
            "return typeof window.__LUMIVOR__.core.invoke === 'function'"
            " && typeof window.__LUMIVOR__.event.listen === 'function'"))

    def test_page_style_sheet_and_scripts_take_effect(self):
        applied = self.driver.execute_script(
            "return [document.styleSheets[0].cssRules.length > 0, typeof S === 'object',"
            " [...document.querySelectorAll('[data-screen]')].filter(s => s.offsetParent !== null).length]")
        self.assertEqual(applied[:2], [True, True])
        self.assertLessEqual(applied[2], 1, "the style sheet hides all screens but the current one")

    def test_page_is_drawn_with_more_than_one_colour(self):
        # The start screen, whatever the page made of its start-up: this is about the window drawing it.
        self.driver.execute_script("showScreen('p0', 0)")
        time.sleep(0.5)
        png = os.path.join(self.data.name, "shot.png")
        screenshot(self.driver, png)
        colours = subprocess.run(["identify", "-format", "%k", png], capture_output=True, text=True).stdout
        self.assertGreater(int(colours), 2)

    def test_without_a_graphics_processor_the_window_shows_the_page_with_no_opengl_of_its_own(self):
        dri = "/dev/dri"
        if os.path.isdir(dri) and any(n.startswith("renderD") and os.access(os.path.join(dri, n), os.R_OK | os.W_OK)
                                      for n in os.listdir(dri)):
            self.skipTest("a graphics processor draws here: the window keeps its OpenGL")
        pid = window_pid(self.display.name)
        self.assertTrue(pid, "no lumivor-recovery on this display")
        with open("/proc/%d/maps" % pid) as f:
            libraries = {line.split()[-1] for line in f if "/" in line}
        gl = ("_dri.so", "libLLVM", "libgallium")
        loaded = sorted(lib for lib in libraries if any(m in os.path.basename(lib) for m in gl))
        self.assertEqual(loaded, [])
        # The X window itself, as the user sees it, not WebDriver's picture of the page.
        self.driver.execute_script("showScreen('p0', 0)")
        time.sleep(0.5)
        png = os.path.join(self.data.name, "window.png")
        self.display.run("import", "-window", str(int(top_windows(self.display)[0], 16)), png)
        colours = subprocess.run(["identify", "-format", "%k", png], capture_output=True, text=True).stdout
        self.assertGreater(int(colours or 0), 2)

    def test_unknown_command_rejects_with_a_text(self):
        result = self.call("window.__LUMIVOR__.core.invoke('no_such_command', {a: 1})"
                           ".then(v => done(['resolved', v]), e => done(['rejected', e, typeof e]));")
        self.assertEqual(result, ["rejected", "未知命令：no_such_command", "string"])

    def test_page_starts_on_the_bootstrap_its_script_brought_and_later_calls_see_changes(self):
        # The page's first call is answered from its script: the answer must be the real one, and only once.
        self.assertEqual(wait_for(lambda: self.driver.execute_script("return S.boot && S.boot.version")), "0.8.7")
        self.assertIs(self.driver.execute_script("return S.boot.agreement_accepted"), False)
        result = self.call("const host = window.__LUMIVOR__.core;"
                           "host.invoke('accept_agreement').then(() => host.invoke('bootstrap'))"
                           ".then(b => done(b.agreement_accepted), e => done('rejected ' + e));")
        self.assertIs(result, True)

    def test_a_large_answer_reaches_the_page_whole_and_is_read_once(self):
        # Five hundred records of some 600 bytes each: an answer far past what goes inside the reply, read
        # as it arrives. Their texts hold what could end an element or an array early if it were taken for
        # the answer's own punctuation, and characters of two to four bytes that pieces of the answer cut;
        # some records are most of a piece of the answer long, so they begin in one piece and end in the next.
        folder = os.path.join(self.data.name, "Lumivor恢复")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "export-records.jsonl")
        dest = "/media/卡/" + "照片" * 100 + '],"items":[{"a":"\\"},' + "📷"
        records = [{"v": 1, "dest": dest + str(i), "failed_names": ["a]b,c", '{"x":[1]}', "\\", "\\\"" * i],
                    "files_ok": i, "nested": {"list": [[], [i, {"k": "]"}]]},
                    "note": '],"x":["' * 4000 if i % 50 == 25 else ""} for i in range(500)]
        with open(path, "w", encoding="utf-8") as f:
            for record in records:
                f.write(json.dumps(record, ensure_ascii=False) + "\n")
        self.addCleanup(os.remove, path)
        result = self.call("window.__LUMIVOR__.core.invoke('list_export_records')"
                           ".then(v => done([v.total, v.path, v.items]), e => done('rejected ' + e));")
        expected = [dict(r, seq=i + 1) for i, r in enumerate(records)][::-1]
        self.assertEqual(result[:2], [500, path])
        self.assertEqual(result[2], expected)
        # The answer named where the value waited and the page read it there: each was there to be read
        # once, and nothing else of the application scheme is there for the page to read.
        reads = self.call(
            "const read = (a) => fetch(a).then(r => r.ok ? r.json().then(v => 'read ' + v.total) : 'status ' + r.status,"
            " () => 'refused');"
            "const addresses = Array.from({length: 16}, (_, n) => 'lumivor://app/answer/' + (n + 1));"
            "Promise.all(addresses.concat(['lumivor://app/index.html']).map(read)).then(done);")
        self.assertEqual(reads, ["refused"] * 17)
        # Handed to each as they are read, the elements come back as what it made of them, in their order,
        # in a large answer and in one that comes whole inside the reply.
        each = ("window.__LUMIVOR__.core.invoke('list_export_records', {}, (key, e) => key === 'items' ? [key, e.seq] : e)"
                ".then(v => done([v.total, v.items]), e => done('rejected ' + e));")
        self.assertEqual(self.call(each), [500, [["items", 500 - i] for i in range(500)]])
        with open(path, "w", encoding="utf-8") as f:
            f.write(json.dumps(records[0], ensure_ascii=False) + "\n" + json.dumps(records[1], ensure_ascii=False) + "\n")
        self.assertEqual(self.call(each), [2, [["items", 2], ["items", 1]]])

    def test_system_file_does_not_load_as_a_picture(self):
        url = self.driver.execute_script("return window.__LUMIVOR__.core.convertFileSrc('/etc/passwd')")
        self.assertEqual(url, "lumivor-asset://localhost/%2Fetc%2Fpasswd")
        result = self.call("const img = new Image();"
                           "img.onload = () => done('loaded'); img.onerror = () => done('refused');"
                           "img.src = arguments[0];", url)
        self.assertEqual(result, "refused")
        result = self.call("fetch(arguments[0]).then(r => r.text()).then(t => done('read ' + t.length),"
                           " () => done('refused'));", url)
        self.assertEqual(result, "refused")

    def test_injected_inline_script_does_not_run(self):
        self.driver.execute_script(
            "const s = document.createElement('script'); s.textContent = 'window.__pwned = 1';"
            "document.body.appendChild(s);"
            "document.body.insertAdjacentHTML('beforeend', '<img src=\"x\" onerror=\"window.__pwned = 2\">');")
        time.sleep(1)
        self.assertIsNone(self.driver.execute_script("return window.__pwned"))

    def test_new_windows_and_other_addresses_are_refused(self):
        start = self.driver.current_url
        self.assertIsNone(self.driver.execute_script("return window.open('https://example.com/')"))
        self.assertEqual(len(self.driver.window_handles), 1)
        for target in ("https://example.com/", "file:///etc/passwd", "about:blank"):
            self.driver.execute_script("location.href = arguments[0]", target)
            time.sleep(1)
            self.assertEqual(self.driver.current_url, start, target)


ADMIN = "请以管理员身份启动本程序，或请有管理员账户的人来操作。"
# pkexec as an ordinary user meets it: each way it ends without the engine helper up, the stand-in's script,
# the screen's reason and code line, the log's line, and whether asking again is offered (only after a
# dismissed question would it help).
OUTCOMES = [
    ("ended_at_once", "exit 0",
     "授权请求结束了，但读卡助手没有启动。", "没有拿到管理员权限（code=0）",
     "[relaunch] pkexec code=0 结果=立即结束\n", False),
    ("dismissed", "exit 126",
     "系统的授权窗口被关闭了，没有完成授权。", "没有拿到管理员权限（code=126）",
     "[relaunch] pkexec code=126 结果=授权窗口被关闭\n", True),
    ("not_authorised", "echo 'Error executing command as another user: Not authorized' >&2\n"
                       "echo >&2\necho 'This incident has been reported.' >&2\nexit 127",
     "系统不允许这个账户获得管理员权限。", "没有拿到管理员权限（code=127）",
     "[relaunch] pkexec code=127 结果=未获授权 消息=Error executing command as another user: Not authorized"
     "  This incident has been reported.\n", False),
    ("no_authority", "echo 'Error getting authority: Error initializing authority: Could not connect: "
                     "No such file or directory' >&2\nexit 127",
     "系统的授权服务（polkit）没有响应，现在无法询问管理员密码。", "没有拿到管理员权限（code=127）",
     "[relaunch] pkexec code=127 结果=授权服务不可用 消息=Error getting authority: Error initializing authority: "
     "Could not connect: No such file or directory\n", False),
    ("no_agent", "echo 'Error executing command as another user: No authentication agent found.' >&2\nexit 127",
     "系统没有能询问管理员密码的授权窗口。", "没有拿到管理员权限（code=127）",
     "[relaunch] pkexec code=127 结果=没有授权代理 消息=Error executing command as another user: "
     "No authentication agent found.\n", False),
    # The password question stays up a while; the user goes on using the window meanwhile.
    ("slow_dismissed", "sleep 8\nexit 126",
     "系统的授权窗口被关闭了，没有完成授权。", "没有拿到管理员权限（code=126）",
     "[relaunch] pkexec code=126 结果=授权窗口被关闭\n", True),
]
SHOTS = os.environ.get("LUMIVOR_SHOTS")


@unittest.skipUnless(os.path.exists(os.path.join(os.environ.get("LUMIVOR_UI_DIR", "ui"), "index.html")),
                     "ui/index.html is not there yet: nothing to drive")
class AdministratorRights(unittest.TestCase):
    """"继续授权" for an ordinary user (nobody when the test runs as root, umask 002): with a pkexec that says
    yes the same window goes on as hers; with one that ends without the engine helper up the screen says
    what happened and offers a way on, and the problem log has pkexec's own words."""

    def start(self, stand_in, done):
        """The window of a user whose pkexec is `stand_in`; `done` (an ExitStack) ends it all."""
        display = Display()
        done.callback(display.close)
        tmp = tempfile.TemporaryDirectory()
        done.callback(tmp.cleanup)
        os.chmod(tmp.name, 0o755)
        driver, data, home = open_her_window(display, tmp.name, stand_in)
        done.callback(close_window, driver)
        return display, data, home, driver

    def shot(self, driver, name):
        if SHOTS:
            os.makedirs(SHOTS, exist_ok=True)
            screenshot(driver, os.path.join(SHOTS, "relaunch-%s.png" % name))

    def denied_screen(self, driver):
        return driver.execute_script(
            "const shown = id => document.getElementById(id).offsetParent !== null;"
            "return {screen: S.screenName, overlay: (document.querySelector('.overlay.active') || {dataset: {}})"
            ".dataset.overlay || null, why: document.getElementById('p0DeniedWhy').textContent,"
            "code: document.getElementById('p0DeniedCode').textContent,"
            "buttons: ['p0Retry', 'p0Home', 'p0Quit'].filter(shown).map(id => document.getElementById(id).textContent)}")

    @unittest.skipUnless(os.geteuid() == 0 and STAND_IN_PKEXEC, "needs root to set up a set-uid pkexec")
    def test_granted_the_window_stays_hers_and_only_the_helper_is_root(self):
        with contextlib.ExitStack() as done:
            display, data, home, driver = self.start(None, done)
            self.assertTrue(wait_for(lambda: driver.execute_script("return S.screenName") == "p0"))
            driver.find_element("id", "p0Start").click()
            driver.find_element("id", "uacGo").click()
            # The same window goes on to the cards.
            self.assertTrue(wait_for(lambda: driver.execute_script("return S.screenName") == "p1"))
            self.assertTrue(driver.execute_script("return S.boot.elevated"))
            self.assertEqual(len(top_windows(display)), 1)
            self.assertIn("[relaunch] pkexec code=0 结果=助手已启动", read_logs(data))
            self.shot(driver, "granted")
            shell = window_pid(display.name)
            tree = process_tree(shell)
            helpers = [p for p in tree if comm_of(p).startswith("lumivor-engine")]
            self.assertEqual(len(helpers), 1, tree)
            # Her window and its web processes are hers; root's are the helper and the engines it runs for
            # her, with nothing of the desktop in them.
            roots = process_tree(helpers[0])
            for p in tree:
                uid = uid_of(p)
                if uid is None:
                    continue  # ended meanwhile, as a device listing's engine soon does
                self.assertEqual(uid, 0 if p in roots else NOBODY, (p, comm_of(p)))
            for p in roots:
                try:
                    with open("/proc/%d/maps" % p) as f:
                        maps = f.read()
                except OSError:
                    continue  # an engine that has ended meanwhile
                for lib in ("libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libatk", "libgio-2", "libdbus"):
                    self.assertNotIn(lib, maps, (p, comm_of(p)))
            # The helper lives exactly as long as her window.
            os.kill(shell, signal.SIGKILL)
            self.assertTrue(wait_for(lambda: not alive(helpers[0]), 1), "the helper outlived the window")

    def test_each_way_pkexec_ends_without_the_helper(self):
        for name, stand_in, why, code, log_line, retry in OUTCOMES:
            with self.subTest(name), contextlib.ExitStack() as done:
                display, data, home, driver = self.start(stand_in, done)
                self.assertTrue(wait_for(lambda: driver.execute_script("return S.screenName") == "p0"))
                self.assertFalse(driver.execute_script("return S.boot.elevated"), "the test runs as root")
                driver.find_element("id", "p0Start").click()
                self.assertTrue(wait_for(lambda: driver.execute_script(
                    "return (document.querySelector('.overlay.active') || {dataset: {}}).dataset.overlay") == "uac"))
                driver.find_element("id", "uacGo").click()
                if name.startswith("slow"):
                    # While the system asks, the window says it waits; asking again shows the same, and a
                    # notice opened meanwhile does not cover the answer when it comes.
                    self.assertTrue(wait_for(lambda: driver.execute_script("return S.screenName") == "p0wait"))
                    self.assertIn("正在等待系统授权", driver.find_element("css selector", '[data-screen="p0wait"]').text)
                    self.shot(driver, "waiting")
                    driver.execute_script("startOrElevate(); showProblem({title: '别的提示', body: '还开着'})")
                    self.assertEqual(driver.execute_script("return S.screenName"), "p0wait")
                self.assertTrue(wait_for(lambda: driver.execute_script("return S.screenName") == "p0denied"))
                self.assertEqual(self.denied_screen(driver), {
                    "screen": "p0denied", "overlay": None, "why": why, "code": code,
                    "buttons": (["重新授权"] if retry else []) + ["返回首页", "退出软件"]})
                self.shot(driver, name)
                logs = read_logs(data)
                self.assertIn(log_line, logs)
                # The problem log a user sends carries the attempt with pkexec's words.
                archive = driver.execute_async_script(
                    "const done = arguments[arguments.length - 1];"
                    "window.__LUMIVOR__.core.invoke('export_problem_log', {}).then(v => done(v.path), e => done('x' + e))")
                self.assertTrue(archive.startswith(os.path.join(home, "Desktop")), archive)
                self.assertEqual(os.stat(archive).st_uid, os.geteuid() if os.geteuid() != 0 else NOBODY)
                packed = subprocess.run(["unzip", "-p", archive], capture_output=True).stdout.decode("utf-8", "replace")
                self.assertIn(log_line.strip(), packed)
                # The ways on: back to the start, where asking again is offered once more, and quit.
                driver.find_element("id", "p0Home").click()
                self.assertEqual(driver.execute_script("return S.screenName"), "p0")
                self.assertEqual(len(top_windows(display)), 1)


@unittest.skipUnless(os.path.exists(os.path.join(os.environ.get("LUMIVOR_UI_DIR", "ui"), "index.html")),
                     "ui/index.html is not there yet: nothing to drive")
class SmallScreen(unittest.TestCase):
    """On a 960 × 640 display the window and its frame cannot both be 960 × 640: the window opens within
    the screen, and every screen's main button is whole on it."""

    def test_the_window_and_its_main_buttons_are_on_the_screen(self):
        with contextlib.ExitStack() as done:
            display = Display("960x640x24")
            done.callback(display.close)
            data = tempfile.TemporaryDirectory()
            done.callback(data.cleanup)
            with unittest.mock.patch.dict(os.environ, {"DISPLAY": display.name, "XDG_DATA_HOME": data.name}):
                driver = open_window()
            done.callback(close_window, driver)
            wait_for(lambda: window_geometry(display))
            # The window with the frame its window manager drew around it.
            window = top_windows(display)[0]
            info = display.run("xwininfo", "-id", window).stdout
            fields = {k.strip(): v.strip() for k, v in (line.split(":", 1) for line in info.splitlines() if ":" in line)}
            x, y, width, height = (int(fields[k]) for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))
            extents = display.run("xprop", "-id", window, "_NET_FRAME_EXTENTS").stdout
            left, right, top, bottom = (int(n) for n in extents.split("=", 1)[1].split(","))
            self.assertGreaterEqual(min(x - left, y - top), 0, info + extents)
            self.assertLessEqual(x + width + right, 960, info + extents)
            self.assertLessEqual(y + height + bottom, 640, info + extents)
            for screen, button in (("p1", "#p1Scan"), ("p3", "#p3Recover")):
                box = driver.execute_script(
                    "showScreen(arguments[0], 1); const b = document.querySelector(arguments[1]).getBoundingClientRect();"
                    "return [b.top, b.bottom, innerHeight, document.documentElement.clientHeight];", screen, button)
                top, bottom, inner, client = box
                self.assertEqual(inner, client)
                self.assertEqual(inner, window_geometry(display)[1], "the page is as high as the window shows")
                self.assertGreater(top, 0, screen)
                self.assertLessEqual(bottom, inner, screen)
                if SHOTS:
                    os.makedirs(SHOTS, exist_ok=True)
                    screenshot(driver, os.path.join(SHOTS, "small-screen-%s.png" % screen))


class UserWindow(unittest.TestCase):
    def test_shows_its_icon_and_closes_without_scan_with_0_and_the_boot_line(self):
        display = Display()
        data = tempfile.TemporaryDirectory()
        try:
            env = dict(display.env, XDG_DATA_HOME=data.name)
            shell = subprocess.Popen([SHELL], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            self.assertTrue(wait_for(lambda: window_geometry(display)))
            # The icon comes once the window is up; the window shows it all the same.
            self.assertTrue(wait_for(lambda: "Icon (16 x 16)" in display.run(
                "xprop", "-id", top_windows(display)[0], "_NET_WM_ICON").stdout), "no window icon")
            display.run("wmctrl", "-i", "-c", top_windows(display)[0])  # the close button
            dialog = wait_for(lambda: len(top_windows(display)) > 1)
            self.assertTrue(dialog, "no close question")
            time.sleep(0.5)
            display.run("xdotool", "key", "Return")
            self.assertEqual(shell.wait(timeout=20), 0)
            self.assertRegex(read_logs(data.name), r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d \[boot\] v0\.8\.7 管理员=")
        finally:
            display.close()
            data.cleanup()

    def test_each_ending_signal_ends_it_with_0_and_no_question(self):
        # A logout sends these; nobody is there to answer a close question.
        display = Display()
        data = tempfile.TemporaryDirectory()
        try:
            env = dict(display.env, XDG_DATA_HOME=data.name)
            # The last one comes while the close question is open, which must not keep the program.
            cases = [(signal.SIGTERM, False), (signal.SIGHUP, False), (signal.SIGINT, False), (signal.SIGTERM, True)]
            for sig, asking in cases:
                with self.subTest(signal=sig.name, asking=asking):
                    shell = subprocess.Popen([SHELL], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    try:
                        self.assertTrue(wait_for(lambda: window_geometry(display)))
                        if asking:
                            display.run("wmctrl", "-i", "-c", top_windows(display)[0])
                            self.assertTrue(wait_for(lambda: len(top_windows(display)) > 1), "no close question")
                        shell.send_signal(sig)
                        self.assertEqual(shell.wait(timeout=20), 0)
                        self.assertTrue(wait_for(lambda: top_windows(display) == [], 5), "a question was left behind")
                    finally:
                        if shell.poll() is None:
                            shell.kill()
                            shell.wait()
        finally:
            display.close()
            data.cleanup()

    def test_a_crashed_page_ends_the_program_and_the_engine_it_waits_for(self):
        # The engine here stands for a card reader stuck in a device list: it never ends by itself.
        display = Display()
        data = tempfile.TemporaryDirectory()
        saved = dict(os.environ)
        try:
            engine = os.path.join(data.name, "engine.sh")
            with open(engine, "w") as f:
                f.write('#!/bin/sh\necho $$ > "$(dirname "$0")/engine.pid"\nexec sleep 300\n')
            os.chmod(engine, 0o755)
            with open(os.path.join(data.name, "config.json"), "w") as f:
                f.write('{"core_exe": "%s"}' % engine)
            os.environ.update(DISPLAY=display.name, XDG_DATA_HOME=data.name,
                              LUMIVOR_CONFIG=os.path.join(data.name, "config.json"))
            driver = open_window()
            os.environ.clear()
            os.environ.update(saved)
            driver.execute_script("window.__LUMIVOR__.core.invoke('list_devices', {})")
            pid_file = os.path.join(data.name, "engine.pid")

            def engine_started():
                try:
                    with open(pid_file) as f:
                        return f.read().strip()
                except OSError:
                    return ""
            engine_pid = int(wait_for(engine_started) or 0)
            self.assertTrue(engine_pid, "no engine started")
            shell = int(proc_stat(engine_pid)[1])

            def web_process():
                for p in os.listdir("/proc"):
                    stat = proc_stat(p) if p.isdigit() else None
                    if stat and stat[-1] == "WebKitWebProces" and int(stat[1]) == shell:
                        return int(p)
                return None
            page = wait_for(web_process)
            self.assertTrue(page, "no web process under the shell")
            os.kill(page, signal.SIGKILL)

            def gone(pid):
                stat = proc_stat(pid)
                return stat is None or stat[0] == "Z"
            self.assertTrue(wait_for(lambda: gone(shell), 20), "the program outlived its page")
            self.assertTrue(wait_for(lambda: gone(engine_pid), 5), "the engine outlived the program")
            self.assertRegex(read_logs(data.name), r"\[panic\] 网页进程意外结束（reason=\d+） @ shell/main\.cpp:\d+\n")
            # The program is gone: only its driver is left to end.
            driver.service.stop()
        finally:
            os.environ.clear()
            os.environ.update(saved)
            display.close()
            data.cleanup()

    def test_start_without_display_exits_101_and_logs_the_panic(self):
        with tempfile.TemporaryDirectory() as data:
            env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
            env["XDG_DATA_HOME"] = data
            result = subprocess.run([SHELL], env=env, capture_output=True, timeout=60)
            self.assertEqual(result.returncode, 101)
            self.assertRegex(read_logs(data), r"\[panic\] 启动失败：Lumivor·恢复: .* @ shell/main\.cpp:\d+\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
