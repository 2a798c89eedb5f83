"""The desktop program on a virtual display.

DesktopTest runs the real `morva` with a private home, under the X server and session bus that
the test command started (see CMakeLists.txt). A GTK module (probe_module.cpp) runs
page_probe.js in each app page once it has loaded and writes what the page saw to
report.jsonl; everything else is watched from outside: the session bus, the X window
properties, the process tree, and a stand-in browser registered as the desktop's handler of
https links. A stand-in notification service (tests/linux/notification_server.py) records the
notifications and clicks one; later launches hand over to the first, also while its main loop
is kept busy by the probe. RestartTest runs the program made to restart itself once
(restarting.cpp). SecurityKeyPromptTest runs it with a settings file (with_settings.cpp) that
points it at the software security key of the integration tests. WindowManagerTest runs it
on an X server of its own under a window manager (openbox): a launch's startup id; the window
state tests do so under openbox, xfwm4, fluxbox and icewm: a maximised window's size and place,
and a state saved on a larger screen. A window is acted on (focused, typed into, sized, measured)
only once it is viewable: the program builds its windows hidden, and they exist, titled, before
they are shown.
"""

import json
import os
import re
import select
import signal
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

MORVA = os.environ["MORVA"]
RESTARTING = os.environ["MORVA_RESTARTING"]
WITH_SETTINGS = os.environ["MORVA_WITH_SETTINGS"]
PROBE = os.environ["MORVA_GUI_PROBE"]
ARTEFACTS = Path(os.environ["MORVA_GUI_ARTEFACTS"])
SOURCE = Path(os.environ["MORVA_SOURCE_DIR"])
SYSTEM_PYTHON = os.environ["MORVA_SYSTEM_PYTHON"]
HERE = Path(__file__).resolve().parent
NOTIFY_SERVER = HERE.parent / "linux" / "notification_server.py"

NOT_ALLOWED = "Command {} not allowed by ACL"
DEEP_LINK = "morva://docs/?id=spc_cli"
NOT_A_ROUTE = "morva://docs/abc"
# A right-to-left override would turn around what a terminal shows after it.
BIDI_LINK = "morva://docs/\u202eabc"
# 256 is in the icon theme only: it would take the window's icon property past what X takes.
WINDOW_ICON_SIZES = {16, 24, 32, 48, 64, 128}
OUTSIDE_LINK = "https://drov.example/gui-probe?from=page"
IGNORED = '[deep_link] ignored a deep link that is not an app route link="{}"'
BUSY_LAUNCHES = 50


def wait_for(what, check, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def private_home(root: Path) -> dict:
    """A home of its own, with a browser stand-in that writes down the links it is given."""
    env = dict(os.environ)
    dirs = {"HOME": root, "XDG_CONFIG_HOME": root / "config", "XDG_DATA_HOME": root / "data",
            "XDG_CACHE_HOME": root / "cache", "XDG_RUNTIME_DIR": root / "runtime"}
    for key, path in dirs.items():
        path.mkdir(mode=0o700, parents=True, exist_ok=True)
        env[key] = str(path)
    browser = root / "browser"
    browser.write_text('#!/bin/sh\nprintf "%s\\n" "$1" >> "{}"\n'.format(root / "opened.txt"))
    browser.chmod(0o755)
    apps = dirs["XDG_DATA_HOME"] / "applications"
    apps.mkdir()
    (apps / "gui-browser.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Browser\nExec={} %u\n"
        "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n".format(browser))
    (dirs["XDG_CONFIG_HOME"] / "mimeapps.list").write_text(
        "[Default Applications]\nx-scheme-handler/https=gui-browser.desktop\n")
    env.update(NO_AT_BRIDGE="1", GTK_MODULES=PROBE, MORVA_GUI_PROBE_OUT=str(root),
               MORVA_GUI_PROBE_SCRIPTS=str(HERE))
    return env


def children(pid: int) -> dict:
    """Every process below `pid`: {pid: command line}."""
    parents, commands = {}, {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            commands[int(entry.name)] = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode()
        except OSError:
            continue
        parents[int(entry.name)] = int(stat[stat.rindex(")") + 2:].split()[1])
    found, todo = {}, [pid]
    while todo:
        parent = todo.pop()
        for child, ppid in parents.items():
            if ppid == parent and child not in found:
                found[child] = commands[child]
                todo.append(child)
    return found


def viewable(window: str) -> bool:
    """The window is viewable: mapped, as are the windows above it (a window manager's frame)."""
    info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True).stdout
    return "Map State: IsViewable" in info


def shown_windows(*search) -> list:
    """The viewable windows that `xdotool search` finds by `search`."""
    return subprocess.run(["xdotool", "search", "--onlyvisible", *search], capture_output=True, text=True).stdout.split()


def x_property(window: str, name: str) -> str:
    where = ["-root"] if window == "root" else ["-id", window]
    return subprocess.run(["xprop", *where, name], capture_output=True, text=True).stdout


def gdbus(*args) -> str:
    return subprocess.run(["gdbus", "call", "--session", *args], capture_output=True, text=True, timeout=10).stdout


def attempt(what):
    """What `what()` gives, or the text of its failure: one step's failure fails only its test."""
    try:
        return what()
    except Exception as e:  # noqa: BLE001 - reported by the test that reads it
        return "failed: {!r}".format(e)


def bus_messages(text: str, member: str) -> list:
    """The messages of a dbus-monitor log whose member is `member`: (header, body) pairs."""
    found = []
    for block in re.split(r"\n(?=\S)", text):
        header, _, body = block.partition("\n")
        if "member=" + member in header:
            found.append((header, body))
    return found


class DesktopTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = Path(tempfile.mkdtemp(prefix="morva-gui-"))
        env = private_home(cls.root)
        cls.env = env
        cls.notifications = subprocess.Popen([SYSTEM_PYTHON, str(NOTIFY_SERVER)], stdin=subprocess.DEVNULL)
        wait_for("the notification service", lambda: "true" in gdbus(
            "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
            "--method", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.Notifications"), timeout=10)
        monitor_log = open(cls.root / "bus.txt", "w")
        cls.monitor = subprocess.Popen(
            ["dbus-monitor", "--session", "type='signal',interface='com.canonical.Unity.LauncherEntry'",
             "type='method_call',interface='org.freedesktop.Notifications'"],
            stdout=monitor_log, stderr=subprocess.STDOUT)
        wait_for("the bus monitor", lambda: "member=NameAcquired" in cls.read(cls.root / "bus.txt"), timeout=10)
        cls.stderr = open(cls.root / "stderr.txt", "w")
        cls.morva = subprocess.Popen([MORVA, DEEP_LINK, "not a link", NOT_A_ROUTE, BIDI_LINK], env=env, cwd=cls.root,
                                     stdin=subprocess.DEVNULL, stdout=cls.stderr, stderr=cls.stderr)
        try:
            # The user turns to the document window once it is shown.
            doc = wait_for("the document window shown", lambda: cls.x_windows(only_shown=True).get("Drov Docs"))
            subprocess.run(["xdotool", "windowfocus", "--sync", doc], check=True, timeout=10)
            cls.reports = wait_for("the pages and the screenshot", cls.read_reports)
            cls.processes = children(cls.morva.pid)
            cls.windows = cls.x_windows()
            cls.main_hints = x_property(cls.windows.get("Drov", "0"), "WM_HINTS")
            cls.main_class = x_property(cls.windows.get("Drov", "0"), "WM_CLASS")
            cls.main_icons = x_property(cls.windows.get("Drov", "0"), "_NET_WM_ICON")
            cls.opened = wait_for("the browser", lambda: cls.read(cls.root / "opened.txt"), timeout=10)
            wait_for("the bus messages", lambda: "member=Notify" in cls.read(cls.root / "bus.txt"), timeout=10)
            cls.bus = cls.read(cls.root / "bus.txt")
            cls.query = cls.ask_launcher_entry()
            # The page leaves a save panel open, after the screenshot: the program ends with it.
            try:
                cls.panel = wait_for("the save panel", cls.dialog_shown, timeout=20)
            except AssertionError:
                cls.panel = None
            cls.doc_state = attempt(cls.resize_and_close_document)
            cls.second_launch = attempt(cls.launch_again)
            cls.huge_token_launch = attempt(cls.launch_with_a_huge_token)
            cls.toast_click = attempt(cls.click_notification)
            cls.busy_launches = attempt(cls.launch_while_busy)
        finally:
            cls.morva.terminate()
            cls.code = cls.morva.wait(timeout=30)
            cls.notifications.terminate()
            cls.notifications.wait()
            cls.monitor.terminate()
            cls.monitor.wait()
            monitor_log.close()
            cls.stderr.close()
            cls.keep_artefacts()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def ask_launcher_entry(cls) -> str:
        """What the program answers a dock that starts after the count was sent."""
        updates = bus_messages(cls.bus, "Update")
        if not updates:
            return ""
        header = updates[0][0]
        sender = re.search(r"sender=(\S+)", header).group(1)
        path = re.search(r"path=([^;]+);", header).group(1)
        return subprocess.run(["gdbus", "call", "--session", "--dest", sender, "--object-path", path,
                               "--method", "com.canonical.Unity.LauncherEntry.Query"],
                              capture_output=True, text=True, timeout=10).stdout.strip()

    @classmethod
    def main_user_time(cls) -> str:
        return x_property(cls.windows.get("Drov", "0"), "_NET_WM_USER_TIME").strip()

    @classmethod
    def launch(cls, link: str, **extra) -> subprocess.Popen:
        env = dict(cls.env, **extra)
        del env["GTK_MODULES"]
        return subprocess.Popen([MORVA, link], env=env, cwd=cls.root, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    @classmethod
    def resize_and_close_document(cls) -> dict:
        """The user makes the document window larger and closes it: its state is on disk then."""
        state = cls.root / "config" / "inc.drov.morva" / ".window-state.json"
        os.kill(cls.morva.pid, signal.SIGUSR2)
        wait_for("the closed window's state",
                 lambda: "doc-docs-spc_gui" in cls.read(state) and "Drov Docs" not in cls.x_windows(), timeout=20)
        return json.loads(state.read_text())["doc-docs-spc_gui"]

    @classmethod
    def launch_again(cls) -> dict:
        """A second launch with a startup id: the first presents its main window with it."""
        second = cls.launch("morva://docs/second", DESKTOP_STARTUP_ID="gui-launch_TIME4242")
        output, _ = second.communicate(timeout=60)
        wait_for("the launch's time on the main window", lambda: cls.main_user_time().endswith(" 4242"), timeout=10)
        return {"code": second.returncode, "output": output, "user_time": cls.main_user_time(),
                "startup_id": x_property(cls.windows.get("Drov", "0"), "_NET_STARTUP_ID").strip()}

    @classmethod
    def launch_with_a_huge_token(cls) -> dict:
        """A launch whose startup id is 120 kB: handed over, and presented without it."""
        link = "morva://docs/huge-token"
        launch = cls.launch(link, DESKTOP_STARTUP_ID="x" * (120 * 1024) + "_TIME4343")
        output, _ = launch.communicate(timeout=60)
        wait_for("the launch's link", lambda: IGNORED.format(link) in cls.read(cls.root / "stderr.txt"), timeout=10)
        return {"code": launch.returncode, "output": output,
                "startup_id": x_property(cls.windows.get("Drov", "0"), "_NET_STARTUP_ID").strip()}

    @classmethod
    def click_notification(cls) -> str:
        """The user clicks the page's notification; the service hands over its activation token."""
        gdbus("--dest", "org.freedesktop.Notifications", "--object-path", "/org/freedesktop/Notifications",
              "--method", "test.Notifications.Click", "1", "gui-toast_TIME5151")
        wait_for("the click's time on the main window", lambda: cls.main_user_time().endswith(" 5151"), timeout=10)
        return cls.main_user_time()

    @classmethod
    def launch_while_busy(cls) -> dict:
        """Launches that come while the first's main loop is busy for four seconds."""
        os.kill(cls.morva.pid, signal.SIGUSR1)
        launches = [cls.launch("morva://docs/busy-%d" % i) for i in range(BUSY_LAUNCHES)]
        results = {}
        for i, launch in enumerate(launches):
            output, _ = launch.communicate(timeout=120)
            results[i] = (launch.returncode, output)
        # Every one delivered, once the loop got to it.
        expected = [IGNORED.format("morva://docs/busy-%d" % i) for i in range(BUSY_LAUNCHES)]
        try:
            wait_for("the launches' links", lambda: all(e in cls.read(cls.root / "stderr.txt") for e in expected),
                     timeout=30)
        except AssertionError:
            pass
        return results

    @staticmethod
    def x_windows(only_shown=False) -> dict:
        """The program's windows by title: every one that exists, or only the viewable ones."""
        search = ["--class", "inc.drov.morva"]
        found = shown_windows(*search) if only_shown else subprocess.run(
            ["xdotool", "search", *search], capture_output=True, text=True).stdout.split()
        return {x_property(w, "WM_NAME").split("=", 1)[-1].strip().strip('"'): w for w in found}

    @classmethod
    def dialog_shown(cls):
        """The open dialog's title and what it is transient for."""
        for title, w in cls.x_windows().items():
            if "_NET_WM_WINDOW_TYPE_DIALOG" in x_property(w, "_NET_WM_WINDOW_TYPE"):
                return {"title": title, "transient_for": x_property(w, "WM_TRANSIENT_FOR"),
                        "modal": "_NET_WM_STATE_MODAL" in x_property(w, "_NET_WM_STATE")}
        return None

    @staticmethod
    def read(path: Path) -> str:
        return path.read_text() if path.exists() else ""

    @classmethod
    def read_reports(cls):
        lines = [json.loads(line) for line in cls.read(cls.root / "report.jsonl").splitlines()]
        if not any("screenshot" in r or "screenshot_error" in r for r in lines):
            return None
        if not any(r["uri"] == "about:blank" for r in lines):
            return None
        return {r["uri"]: r for r in lines}

    @classmethod
    def keep_artefacts(cls):
        ARTEFACTS.mkdir(parents=True, exist_ok=True)
        for name in ("desktop.png", "report.jsonl", "bus.txt", "stderr.txt"):
            if (cls.root / name).exists():
                shutil.copy(cls.root / name, ARTEFACTS / name)

    def page(self, path: str) -> dict:
        for uri, report in self.reports.items():
            if uri.startswith("app://localhost" + path):
                self.assertIn("result", report, report)
                return report["result"]
        self.fail("no report from " + path)

    # --- the main window -----------------------------------------------------------------------

    def test_main_page_calls_commands_and_gets_answers(self):
        main = self.page("/channel/")
        self.assertEqual(main["calls"]["version"], {"ok": True, "value": "0.1.14"})
        self.assertEqual(main["calls"]["share"], {"ok": False, "error": "not available on this device"})
        # The link the program was started with: the front end took it as it loaded.
        self.assertEqual(main["shown"]["pending"], "/docs/?id=spc_cli")
        self.assertEqual(main["calls"]["pending"], {"ok": True, "value": None})

    def test_main_page_receives_the_event_it_sent(self):
        self.assertEqual(self.page("/channel/")["event"],
                         {"name": "gui-probe", "payload": {"n": 42, "at": "/channel/"}})

    def test_foreign_frame_is_refused_every_command(self):
        frame = self.page("/channel/")["frame"]
        self.assertEqual(frame["origin"], "null")
        # A body that does not parse is not read at all: the refusal is the same.
        for key, cmd in (("pending", "take_pending_route"), ("version", "plugin:app|version"),
                         ("broken", "leave_app")):
            self.assertEqual(frame[key], {"status": 400, "body": json.dumps(NOT_ALLOWED.format(cmd))})

    def test_permission_requests_are_denied(self):
        self.assertEqual(self.page("/channel/")["permission"], "denied")

    def test_links_out_of_the_app_go_to_the_browser(self):
        self.assertEqual(self.opened.split(), [OUTSIDE_LINK])

    # --- the document window -------------------------------------------------------------------

    def test_document_window_is_refused_main_only_commands(self):
        self.assertEqual(self.page("/channel/")["doc"], {"ok": True, "value": None})
        calls = self.page("/w/docs/?id=spc_gui")["calls"]
        self.assertEqual(calls["version"], {"ok": True, "value": "0.1.14"})
        self.assertEqual(calls["pending"], {"ok": False, "error": NOT_ALLOWED.format("take_pending_route")})
        self.assertEqual(calls["share"], {"ok": False, "error": NOT_ALLOWED.format("share_kit")})
        self.assertIn("Drov Docs", self.windows)

    def test_bridge_is_only_in_the_apps_own_pages(self):
        # The same window, the same user scripts; only the page differs.
        self.assertEqual(self.reports["about:blank"], {"uri": "about:blank", "bridge": "undefined"})

    # --- the desktop ---------------------------------------------------------------------------

    def test_unread_badge_reaches_the_launcher(self):
        self.assertEqual(self.page("/channel/")["badge"], {"ok": True, "value": None})
        updates = bus_messages(self.bus, "Update")
        self.assertEqual(len(updates), 1, self.bus)
        header, body = updates[0]
        self.assertIn("path=/com/canonical/unity/launcherentry/", header)
        self.assertRegex(body, r'string "application://inc\.drov\.morva\.desktop"')
        self.assertRegex(body, r'string "count"\s+variant\s+int64 7')
        self.assertRegex(body, r'string "count-visible"\s+variant\s+boolean true')
        self.assertEqual(self.query,
                         "('application://inc.drov.morva.desktop', {'count': <int64 7>, 'count-visible': <true>})")

    def test_notification_goes_to_the_notification_service(self):
        notes = bus_messages(self.bus, "Notify")
        self.assertEqual(len(notes), 1, self.bus)
        body = notes[0][1]
        # The application's icon and desktop entry, and a default action: a click comes back.
        self.assertRegex(body, r'string "Drov"\s+uint32 0\s+string "inc.drov.morva"\s+string "gui probe"\s+'
                               r'string "hello"\s+array \[\s+string "default"\s+string "Open"\s+\]')
        self.assertRegex(body, r'string "desktop-entry"\s+variant\s+string "inc.drov.morva"')

    def test_a_click_on_the_notification_presents_the_main_window(self):
        self.assertEqual(self.toast_click, "_NET_WM_USER_TIME(CARDINAL) = 5151")

    def test_a_second_launch_presents_the_main_window_with_its_startup_id(self):
        launch = self.second_launch
        self.assertIsInstance(launch, dict, launch)
        self.assertEqual(launch["code"], 0, launch["output"])
        self.assertEqual(launch["user_time"], "_NET_WM_USER_TIME(CARDINAL) = 4242")
        self.assertEqual(launch["startup_id"], '_NET_STARTUP_ID(UTF8_STRING) = "gui-launch_TIME4242"')

    def test_a_launch_with_a_huge_startup_id_is_taken_without_it(self):
        launch = self.huge_token_launch
        self.assertIsInstance(launch, dict, launch)
        self.assertEqual(launch["code"], 0, launch["output"])
        # The huge one never became a window property.
        self.assertNotIn("TIME4343", launch["startup_id"])
        self.assertLess(len(launch["startup_id"]), 1024)

    def test_launches_while_the_main_loop_is_busy_are_all_taken(self):
        results = self.busy_launches
        self.assertIsInstance(results, dict, results)
        failed = {i: r for i, r in results.items() if r[0] != 0}
        self.assertEqual(failed, {})
        stderr = self.read(ARTEFACTS / "stderr.txt")
        lost = [i for i in range(BUSY_LAUNCHES) if IGNORED.format("morva://docs/busy-%d" % i) not in stderr]
        self.assertEqual(lost, [])

    def test_warnings_reach_stderr_from_the_first_and_a_later_launch(self):
        lines = self.read(ARTEFACTS / "stderr.txt").splitlines()
        for link in (NOT_A_ROUTE, "morva://docs/second"):
            self.assertIn(IGNORED.format(link), lines)

    def test_bidirectional_controls_are_escaped_in_log_lines(self):
        text = self.read(ARTEFACTS / "stderr.txt")
        self.assertIn(IGNORED.format("morva://docs/\\u{202E}abc"), text.splitlines())
        self.assertNotIn("\u202e", text)

    def test_a_closed_document_window_keeps_its_size(self):
        state = self.doc_state
        self.assertIsInstance(state, dict, state)
        # The web view's size: the window's less its menu bar.
        self.assertEqual(state["width"], 1234)
        self.assertIn(state["height"], range(700, 778))

    def test_window_has_every_icon_size(self):
        icons = re.findall(r"Icon \((\d+) x (\d+)\)", self.main_icons)
        self.assertEqual({int(w) for w, h in icons if w == h}, WINDOW_ICON_SIZES)

    def test_notification_names_the_icon_file_for_services_without_icon_themes(self):
        [(_, body)] = bus_messages(self.bus, "Notify")
        path = re.search(r'string "image-path"\s+variant\s+string "([^"]*)"', body)
        self.assertIsNotNone(path, body)
        image = Path(path.group(1))
        self.assertTrue(image.is_absolute(), image)
        self.assertEqual(image.parts[-5:], ("icons", "hicolor", "256x256", "apps", "inc.drov.morva.png"))
        self.assertEqual(image.read_bytes()[:8], b"\x89PNG\r\n\x1a\n")

    def test_attention_sets_the_urgency_hint(self):
        main = self.page("/channel/")
        self.assertFalse(main["focused"])
        self.assertEqual(main["attention"], {"ok": True, "value": None})
        self.assertIn("The urgency hint bit is set", self.main_hints)

    def test_window_class_matches_the_desktop_file(self):
        entry = (SOURCE / "packaging" / "inc.drov.morva.desktop.in").read_text()
        wm_class = re.search(r"^StartupWMClass=(.*)$", entry, re.M).group(1)
        self.assertIn('"{}"'.format(wm_class), self.main_class.split("=", 1)[1].split(",")[-1])

    def test_pages_run_in_the_sandbox(self):
        web = [cmd for cmd in self.processes.values() if "WebKitWebProcess" in cmd]
        self.assertTrue(web, self.processes)
        self.assertTrue(any(cmd.startswith("/usr/bin/bwrap ") for cmd in web), web)

    def test_screenshot_is_kept(self):
        self.assertIn("", self.reports)
        self.assertIn("screenshot", self.reports[""], self.reports[""])
        self.assertTrue((ARTEFACTS / "desktop.png").stat().st_size > 0)

    def test_program_ends_like_quit_when_told_to(self):
        self.assertEqual(self.code, 0)
        self.assertNotIn("[webview]", self.read(ARTEFACTS / "stderr.txt"))

    def test_program_ends_with_a_save_panel_open(self):
        self.assertTrue(self.panel)
        self.assertEqual(self.code, 0)

    def test_save_panel_is_titled_and_belongs_to_the_window_that_asked(self):
        self.assertIsNotNone(self.panel)
        self.assertEqual(self.panel["title"], "Save File")
        self.assertIn(hex(int(self.windows["Drov"])), self.panel["transient_for"])
        self.assertTrue(self.panel["modal"], self.panel)
        # It starts in the downloads folder, made for it: this home had none.
        self.assertTrue((self.root / "Downloads").is_dir())


class PasskeyPromptTest(unittest.TestCase):
    def test_prompt_waits_for_a_key_and_cancel_answers_the_page(self):
        root = Path(tempfile.mkdtemp(prefix="morva-passkey-"))
        self.addCleanup(shutil.rmtree, root, True)
        env = private_home(root)
        env["MORVA_GUI_PROBE_PAGE"] = "passkey_probe.js"
        program = subprocess.Popen([MORVA], env=env, cwd=root, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            found = lambda: subprocess.run(["xdotool", "search", "--name", "^Security key$"],
                                           capture_output=True, text=True).stdout.split()
            [prompt] = wait_for("the security-key prompt shown", lambda: shown_windows("--name", "^Security key$"))
            self.assertIn("_NET_WM_WINDOW_TYPE_DIALOG", x_property(prompt, "_NET_WM_WINDOW_TYPE"))
            main = DesktopTest.x_windows()["Drov"]
            self.assertIn(hex(int(main)), x_property(prompt, "WM_TRANSIENT_FOR"))
            # No key comes: the user gives up.
            subprocess.run(["xdotool", "windowfocus", "--sync", prompt], check=True, timeout=10)
            subprocess.run(["xdotool", "key", "Escape"], check=True, timeout=10)
            reports = lambda: [json.loads(line) for line in DesktopTest.read(root / "report.jsonl").splitlines()
                               if "result" in line and "/w/" not in line]
            [report] = wait_for("the page's answer", reports, timeout=20)
            self.assertEqual((report["result"]["ok"], report["result"]["name"]), (False, "NotAllowedError"))
            wait_for("the prompt to close", lambda: not found(), timeout=10)
        finally:
            program.terminate()
            self.assertEqual(program.wait(timeout=30), 0)


class SecurityKeyPromptTest(unittest.TestCase):
    """The prompt over a software key, answered from the keyboard. The probe reports each text
    the prompt shows, so keys are typed only once it asks."""

    def setUp(self):
        sys.path.insert(0, str(HERE.parent / "integration"))
        from peers.soft_fido import SoftFido
        self.root = Path(tempfile.mkdtemp(prefix="morva-key-"))
        self.addCleanup(shutil.rmtree, self.root, True)
        self.socket = self.root / "key.sock"
        self.make_key = lambda: SoftFido(str(self.socket), pin="4096")
        self.texts_seen = 0

    def next_prompt(self, text):
        """Waits for the prompt to show `text` after what was already seen; its window."""
        def shown():
            texts = [json.loads(line)["prompt"] for line in DesktopTest.read(self.root / "report.jsonl").splitlines()
                     if '"prompt"' in line]
            if text in texts[self.texts_seen:]:
                self.texts_seen += texts[self.texts_seen:].index(text) + 1
                return True
            return False
        wait_for("the prompt to show " + repr(text), shown, timeout=30)
        [window] = wait_for("the prompt shown", lambda: shown_windows("--name", "^Security key$"), timeout=10)
        subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True, timeout=10)

    def keys(self, *keys, text=None):
        if text:
            subprocess.run(["xdotool", "type", "--delay", "30", text], check=True, timeout=10)
        subprocess.run(["xdotool", "key", "--delay", "30", *keys], check=True, timeout=10)

    def test_pin_steps_and_the_choice_of_account_take_the_keyboard(self):
        settings = self.root / "settings.json"
        settings.write_text(json.dumps({"fidoTestDevice": str(self.socket)}))
        env = private_home(self.root)
        env.update(MORVA_GUI_PROBE_PAGE="security_key_probe.js", MORVA_TEST_SETTINGS=str(settings))
        program = subprocess.Popen([WITH_SETTINGS], env=env, cwd=self.root, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        key = None
        try:
            # The PIN step after "insert": Enter submits it.
            self.next_prompt("Insert your security key to use a passkey for drov.example.")
            key = self.make_key()
            self.next_prompt("Enter the PIN of your security key. 8 tries left.")
            self.keys("Return", text="4096")
            # After a wrong PIN the prompt says so, and Enter submits the next.
            self.next_prompt("Enter the PIN of your security key. 8 tries left.")
            self.keys("Return", text="0000")
            self.next_prompt("Wrong PIN. 7 tries left.")
            self.keys("Return", text="4096")
            # Two passkeys: the newest is listed first, Down and Enter take the other.
            self.next_prompt("Enter the PIN of your security key. 8 tries left.")
            self.keys("Return", text="4096")
            self.next_prompt("Choose the account to sign in to drov.example with.")
            self.keys("Down", "Return")
            reports = lambda: [json.loads(line) for line in DesktopTest.read(self.root / "report.jsonl").splitlines()
                               if '"result"' in line and "/w/" not in line]
            [report] = wait_for("the page's answer", reports, timeout=30)
            result = report["result"]
            self.assertTrue(result["ok"], result)
            self.assertEqual(result["chosen"], result["ada"])
            self.assertEqual((key.pin, key.retries), ("4096", 8))
        finally:
            program.terminate()
            self.assertEqual(program.wait(timeout=30), 0)
            if key:
                key.close()


class RestartTest(unittest.TestCase):
    def test_restart_runs_the_new_image_and_reaps_the_old_pages(self):
        root = Path(tempfile.mkdtemp(prefix="morva-restart-"))
        self.addCleanup(shutil.rmtree, root, True)
        env = private_home(root)
        del env["GTK_MODULES"]
        errors = open(root / "stderr.txt", "w")
        self.addCleanup(errors.close)
        program = subprocess.Popen([RESTARTING], env=env, cwd=root, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=errors, text=True)
        try:
            lines = [program.stdout.readline().split() for _ in range(3)]
            self.assertEqual([line[:2] for line in lines],
                             [["loaded", str(program.pid)], ["restarting", str(program.pid)],
                              ["loaded", str(program.pid)]], DesktopTest.read(root / "stderr.txt")[-4000:])
            old_children = [int(pid) for pid in lines[1][2:]]
            self.assertTrue(old_children)
            # Gone from the process table: ended, and reaped by the new image.
            wait_for("the old page processes", lambda: not any(Path(f"/proc/{pid}").exists() for pid in old_children),
                     timeout=20)
        finally:
            program.terminate()
            self.assertEqual(program.wait(timeout=30), 0)


def window_size(window: str) -> tuple:
    info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True).stdout
    return tuple(int(re.search(r"^\s*{}: (\d+)$".format(k), info, re.M).group(1)) for k in ("Width", "Height"))


def window_place(window: str) -> tuple:
    """Where the window (inside its frame) is on the screen."""
    info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True).stdout
    return tuple(int(re.search(r"^\s*Absolute upper-left {}: +(-?\d+)$".format(k), info, re.M).group(1))
                 for k in ("X", "Y"))


def near(place: tuple, to: tuple, within=40) -> bool:
    return all(abs(a - b) <= within for a, b in zip(place, to))


def maximised(window: str) -> bool:
    state = x_property(window, "_NET_WM_STATE")
    return "_NET_WM_STATE_MAXIMIZED_VERT" in state and "_NET_WM_STATE_MAXIMIZED_HORZ" in state


def cardinals(window: str, name: str) -> list:
    return [int(v) for v in re.findall(r"-?\d+", x_property(window, name).partition("=")[2])]


def frame(window: str):
    """The window with the window manager's frame around it: (x, y, width, height) on the
    screen; nothing before the window manager has framed it."""
    extents = cardinals(window, "_NET_FRAME_EXTENTS")
    if len(extents) != 4:
        return None
    left, right, top, bottom = extents
    info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True).stdout
    x, y, width, height = (int(re.search(r"^\s*{}: +(-?\d+)$".format(k), info, re.M).group(1))
                           for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))
    return x - left, y - top, width + left + right, height + top + bottom


def least_size(window: str) -> tuple:
    """The least size the window asks the window manager for; none asked, (0, 0)."""
    found = re.search(r"minimum size: (\d+) by (\d+)", x_property(window, "WM_NORMAL_HINTS"))
    return (int(found.group(1)), int(found.group(2))) if found else (0, 0)


def own_screen(size: str):
    """An X server of its own with one screen of `size`: its process and its display."""
    read, write = os.pipe()
    # Without -noreset the server starts over whenever its last client leaves (a tool's query
    # before the window manager is in), and turns away whoever connects meanwhile.
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", size + "x24", "-nolisten", "tcp",
                               "-noreset"],
                              pass_fds=(write,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as told:
        # The server writes its display number once it takes connections.
        ready = select.select([told], [], [], 30)[0]
        number = told.readline().strip() if ready else ""
    if not number:
        server.kill()
        server.wait(timeout=10)
        raise AssertionError("the X server did not start")
    return server, ":" + number


class WindowManagerCase(unittest.TestCase):
    """The program under a window manager, as a desktop user runs it: each test on an X server
    of its own, with the window manager of its class."""

    window_manager = ["openbox", "--sm-disable"]

    def setUp(self):
        self.root = Path(tempfile.mkdtemp(prefix="morva-wm-"))
        self.addCleanup(shutil.rmtree, self.root, True)
        self.env = private_home(self.root)
        del self.env["GTK_MODULES"]
        self.state_file = self.root / "config" / "inc.drov.morva" / ".window-state.json"

    def desktop(self, size="1600x1000"):
        """A screen of `size` with the window manager running on it; the tools and the program
        use that screen."""
        server, display = own_screen(size)
        self.addCleanup(self.stop, server)
        old_display = os.environ.get("DISPLAY")
        os.environ["DISPLAY"] = self.env["DISPLAY"] = display
        self.addCleanup(lambda: os.environ.__setitem__("DISPLAY", old_display) if old_display
                        else os.environ.pop("DISPLAY", None))
        home = self.root / "wm"
        home.mkdir()
        env = dict(os.environ, NO_AT_BRIDGE="1", HOME=str(home), XDG_CONFIG_HOME=str(home / "config"),
                   XDG_CACHE_HOME=str(home / "cache"), XDG_DATA_HOME=str(home / "data"))
        # In a process group of its own: the window manager and what it starts end together.
        wm = subprocess.Popen(self.window_manager, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(self.stop, wm, True)
        wait_for("the window manager", lambda: "window id" in x_property("root", "_NET_SUPPORTING_WM_CHECK"),
                 timeout=20)
        # It names the work area a moment later (openbox on a busy machine): windows are fitted to it.
        wait_for("the work area", lambda: len(cardinals("root", "_NET_WORKAREA")) >= 4, timeout=20)

    @staticmethod
    def stop(process, group=False):
        if process.poll() is None:
            if group:
                os.killpg(process.pid, signal.SIGTERM)
            else:
                process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL) if group else process.kill()
                process.wait(timeout=10)
        if group:
            # What the leader started may outlive it (an xfwm4 that did not take the SIGTERM).
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def start(self, **extra):
        """The program and its main window, once the window manager manages it and it is viewable."""
        errors = open(self.root / "stderr.txt", "a")
        self.addCleanup(errors.close)
        program = subprocess.Popen([MORVA], env=dict(self.env, **extra), cwd=self.root, stdin=subprocess.DEVNULL,
                                   stdout=errors, stderr=errors)
        self.addCleanup(self.end, program)
        main = wait_for("the main window", self.managed_main_window, timeout=30)
        # Listed as it is taken over, which may be before it is mapped.
        wait_for("the main window shown", lambda: viewable(main), timeout=10)
        return program, main

    @staticmethod
    def managed_main_window():
        """The program's window titled "Drov" among those the window manager manages."""
        listed = x_property("root", "_NET_CLIENT_LIST").partition("#")[2].replace(",", " ").split()
        for window in listed:
            if '"inc.drov.morva"' in x_property(window, "WM_CLASS") and x_property(window, "WM_NAME").endswith(
                    '= "Drov"\n'):
                return window
        return None

    @staticmethod
    def end(program):
        if program.poll() is None:
            program.kill()
            program.wait(timeout=30)

    def quit(self, program):
        program.terminate()
        self.assertEqual(program.wait(timeout=30), 0, DesktopTest.read(self.root / "stderr.txt")[-4000:])


class WindowManagerTest(WindowManagerCase):
    def test_an_unusable_startup_id_never_reaches_the_display(self):
        self.desktop()
        # Past the 1 KiB bound and with a control character: the toolkit must not see it either.
        program, main = self.start(DESKTOP_STARTUP_ID="gui-start\x07" + "s" * 3000 + "_TIME4545")
        leader = x_property(main, "WM_CLIENT_LEADER").split()[-1]
        for window in (main, leader):
            self.assertNotIn("TIME4545", x_property(window, "_NET_STARTUP_ID"), window)
        self.quit(program)


class WindowStateCases:
    """The saved state of the main window under the window manager of the class."""

    def maximise(self, main, on: bool, size=None, place=None):
        """Has the window manager maximise the window or take it out of that, as wmctrl does, and
        waits for the state (and, when given, the size of the window and its place, within 40
        pixels: window managers frame a window differently) to follow."""
        subprocess.run(["wmctrl", "-i", "-r", main, "-b", ("add" if on else "remove") + ",maximized_vert,maximized_horz"],
                       check=True, timeout=10)
        done = lambda: maximised(main) == on and (size is None or window_size(main) == size) and (
            place is None or near(window_place(main), place))
        try:
            wait_for("the window's state", done, timeout=10)
        except AssertionError:
            self.fail("{} the window is {} at {}, maximised: {}".format(
                "maximising" if on else "after un-maximising", window_size(main), window_place(main), maximised(main)))

    def quit_with_keys(self, program, main):
        """The user's Ctrl+Q in the main window."""
        subprocess.run(["xdotool", "windowactivate", "--sync", main], check=True, timeout=10)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+q"], check=True, timeout=10)
        self.assertEqual(program.wait(timeout=30), 0, DesktopTest.read(self.root / "stderr.txt")[-4000:])

    def test_a_maximised_window_keeps_its_normal_size_across_a_restart(self):
        self.desktop()
        program, main = self.start()
        subprocess.run(["xdotool", "windowsize", main, "1000", "700"], check=True, timeout=10)
        wait_for("the window at 1000x700", lambda: window_size(main) == (1000, 700), timeout=10)
        place = window_place(main)
        # Maximised, back, and maximised again: window managers send the size and the state in
        # either order, and the size in one step or more.
        self.maximise(main, True)
        self.assertGreater(window_size(main)[0], 1000)
        self.maximise(main, False, (1000, 700), place)
        self.maximise(main, True)
        self.quit_with_keys(program, main)
        saved = json.loads(self.state_file.read_text())["main"]
        # The page's size: the window's less its menu bar.
        self.assertEqual((saved["width"], saved["maximized"]), (1000, True), saved)
        self.assertIn(saved["height"], range(620, 700), saved)

        program, main = self.start()
        wait_for("the window maximised again", lambda: maximised(main), timeout=10)
        # Back where it was, though this window manager saw it only maximised.
        self.maximise(main, False, (1000, 700), place)
        # Maximised one way only, the desktop sizes it too: its normal size is what is kept.
        subprocess.run(["wmctrl", "-i", "-r", main, "-b", "add,maximized_vert"], check=True, timeout=10)
        wait_for("the window maximised upright", lambda: "_NET_WM_STATE_MAXIMIZED_VERT" in x_property(
            main, "_NET_WM_STATE") and window_size(main)[1] > 700, timeout=10)
        # The keys reach the program after the state change: it has seen that when it quits.
        self.quit_with_keys(program, main)
        saved = json.loads(self.state_file.read_text())["main"]
        self.assertEqual((saved["width"], saved["maximized"]), (1000, False), saved)
        self.assertIn(saved["height"], range(620, 700), saved)

    def test_a_state_saved_on_a_bigger_screen_fits_a_smaller_one(self):
        # A laptop taken off a larger monitor: a window larger than this screen, left maximised
        # or not; a maximised one fits once it leaves that state.
        self.desktop("1024x768")
        self.state_file.parent.mkdir(parents=True)
        area = cardinals("root", "_NET_WORKAREA")[:4]
        on_screen = lambda f: f and f[0] >= area[0] and f[1] >= area[1] and f[0] + f[2] <= area[0] + area[2] \
            and f[1] + f[3] <= area[1] + area[3]
        for was_maximised in (False, True):
            with self.subTest(maximised=was_maximised):
                self.state_file.write_text(json.dumps({"main": {"width": 1500, "height": 925, "x": 500, "y": 250,
                                                                "maximized": was_maximised}}))
                program, main = self.start()
                try:
                    # Once the menu bar is in: its height is part of the window's least size.
                    wait_for("the menu bar", lambda: least_size(main)[1] > 600, timeout=10)
                    if was_maximised:
                        wait_for("the window maximised", lambda: maximised(main), timeout=10)
                        subprocess.run(["wmctrl", "-i", "-r", main, "-b", "remove,maximized_vert,maximized_horz"],
                                       check=True, timeout=10)
                    try:
                        wait_for("the frame on the screen", lambda: on_screen(frame(main)) and not maximised(main),
                                 timeout=10)
                    except AssertionError:
                        self.fail("the frame is {} in the work area {}, maximised: {}".format(
                            frame(main), area, maximised(main)))
                    self.quit(program)
                finally:
                    self.end(program)  # a failed case leaves no program for the next to hand over to
                saved = json.loads(self.state_file.read_text())["main"]
                self.assertFalse(saved["maximized"], saved)
                # Never below the least size, either way.
                self.assertGreaterEqual(saved["width"], 960, saved)
                self.assertGreaterEqual(saved["height"], 600, saved)


class OpenboxWindowStateTest(WindowStateCases, WindowManagerCase):
    pass


class Xfwm4WindowStateTest(WindowStateCases, WindowManagerCase):
    """xfwm4 sends a maximised window's size before its state, and the normal size before the
    state on the way back; it maximises a window that maps as large as the work area. Its own
    settings service comes up on a session bus of its own."""

    window_manager = ["dbus-run-session", "--", "xfwm4", "--compositor=off", "--sm-client-disable"]


class Xfwm4CompositingWindowStateTest(Xfwm4WindowStateTest):
    """xfwm4 with its compositor on, as many run it."""

    window_manager = ["dbus-run-session", "--", "xfwm4", "--compositor=on", "--sm-client-disable"]


class FluxboxWindowStateTest(WindowStateCases, WindowManagerCase):
    """fluxbox maximises a window in two steps, its height and then its width, the first before
    the state says so, and changes its frame for the state before it sizes it."""

    window_manager = ["fluxbox"]


class IcewmWindowStateTest(WindowStateCases, WindowManagerCase):
    """icewm sends a maximised window's size before its state, keeps its frame (off the screen),
    and takes a window that was shown maximised out of that state without moving it."""

    window_manager = ["icewm"]


if __name__ == "__main__":
    unittest.main()
