"""The desktop program on a virtual display.

DesktopTest runs the real `morva` with a private home, under the X server and session bus that
the test command started (see CMakeLists.txt). A GTK module (probe_module.cpp) runs
page_probe.js in each app page once it has loaded and writes what the page saw to
report.jsonl; everything else is watched from outside: the session bus, the X window
properties, the process tree, and a stand-in browser registered as the desktop's handler of
https links. RestartTest runs the program made to restart itself once (restarting.cpp).
"""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

MORVA = os.environ["MORVA"]
RESTARTING = os.environ["MORVA_RESTARTING"]
PROBE = os.environ["MORVA_GUI_PROBE"]
ARTEFACTS = Path(os.environ["MORVA_GUI_ARTEFACTS"])
SOURCE = Path(os.environ["MORVA_SOURCE_DIR"])
HERE = Path(__file__).resolve().parent

NOT_ALLOWED = "Command {} not allowed by ACL"
DEEP_LINK = "morva://docs/?id=spc_cli"
OUTSIDE_LINK = "https://drov.example/gui-probe?from=page"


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


def x_property(window: str, name: str) -> str:
    return subprocess.run(["xprop", "-id", window, name], capture_output=True, text=True).stdout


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
        monitor_log = open(cls.root / "bus.txt", "w")
        cls.monitor = subprocess.Popen(
            ["dbus-monitor", "--session", "type='signal',interface='com.canonical.Unity.LauncherEntry'",
             "type='method_call',interface='org.freedesktop.Notifications'"],
            stdout=monitor_log, stderr=subprocess.STDOUT)
        wait_for("the bus monitor", lambda: "member=NameAcquired" in cls.read(cls.root / "bus.txt"), timeout=10)
        cls.stderr = open(cls.root / "stderr.txt", "w")
        cls.morva = subprocess.Popen([MORVA, DEEP_LINK, "not a link"], env=env, cwd=cls.root,
                                     stdin=subprocess.DEVNULL, stdout=cls.stderr, stderr=cls.stderr)
        try:
            # The user turns to the document window once it is there.
            doc = wait_for("the document window", lambda: cls.x_windows().get("Drov Docs"))
            subprocess.run(["xdotool", "windowfocus", "--sync", doc], check=True, timeout=10)
            cls.reports = wait_for("the pages and the screenshot", cls.read_reports)
            cls.processes = children(cls.morva.pid)
            cls.windows = cls.x_windows()
            cls.main_hints = x_property(cls.windows.get("Drov", "0"), "WM_HINTS")
            cls.main_class = x_property(cls.windows.get("Drov", "0"), "WM_CLASS")
            cls.opened = wait_for("the browser", lambda: cls.read(cls.root / "opened.txt"), timeout=10)
            wait_for("the bus messages", lambda: "member=Notify" in cls.read(cls.root / "bus.txt"), timeout=10)
            cls.bus = cls.read(cls.root / "bus.txt")
            cls.query = cls.ask_launcher_entry()
            # The page leaves a save panel open, after the screenshot: the program ends with it.
            try:
                cls.panel_open = wait_for("the save panel", cls.dialog_shown, timeout=20)
            except AssertionError:
                cls.panel_open = False
        finally:
            cls.morva.terminate()
            cls.code = cls.morva.wait(timeout=30)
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

    @staticmethod
    def x_windows() -> dict:
        """The program's windows by title."""
        found = subprocess.run(["xdotool", "search", "--class", "inc.drov.morva"],
                               capture_output=True, text=True).stdout.split()
        return {x_property(w, "WM_NAME").split("=", 1)[-1].strip().strip('"'): w for w in found}

    @classmethod
    def dialog_shown(cls) -> bool:
        return any("_NET_WM_WINDOW_TYPE_DIALOG" in x_property(w, "_NET_WM_WINDOW_TYPE")
                   for w in cls.x_windows().values())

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
        for key, cmd in (("pending", "take_pending_route"), ("version", "plugin:app|version")):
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
        self.assertRegex(notes[0][1], r'string "Drov"\s+uint32 0\s+string ""\s+string "gui probe"\s+string "hello"')

    def test_attention_sets_the_urgency_hint(self):
        main = self.page("/channel/")
        self.assertFalse(main["focused"])
        self.assertEqual(main["attention"], {"ok": True, "value": None})
        self.assertIn("The urgency hint bit is set", self.main_hints)

    def test_window_class_matches_the_desktop_file(self):
        entry = (SOURCE / "packaging" / "inc.drov.morva.desktop").read_text()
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
        self.assertTrue(self.panel_open)
        self.assertEqual(self.code, 0)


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
            [prompt] = wait_for("the security-key prompt", found)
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


class RestartTest(unittest.TestCase):
    def test_restart_runs_the_new_image_and_reaps_the_old_pages(self):
        root = Path(tempfile.mkdtemp(prefix="morva-restart-"))
        self.addCleanup(shutil.rmtree, root, True)
        env = private_home(root)
        del env["GTK_MODULES"]
        program = subprocess.Popen([RESTARTING], env=env, cwd=root, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            lines = [program.stdout.readline().split() for _ in range(3)]
            self.assertEqual([line[:2] for line in lines],
                             [["loaded", str(program.pid)], ["restarting", str(program.pid)],
                              ["loaded", str(program.pid)]])
            old_children = [int(pid) for pid in lines[1][2:]]
            self.assertTrue(old_children)
            # Gone from the process table: ended, and reaped by the new image.
            wait_for("the old page processes", lambda: not any(Path(f"/proc/{pid}").exists() for pid in old_children),
                     timeout=20)
        finally:
            program.terminate()
            self.assertEqual(program.wait(timeout=30), 0)


if __name__ == "__main__":
    unittest.main()
