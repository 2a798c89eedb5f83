"""Start-up, the main window, the embedded front end and the scripted desktop's own protocol."""

import base64
import hashlib
import html.parser
import json
import os
import time
import unittest

from headless import SOURCE_DIR, HeadlessTest, Headless

ASSETS = os.path.join(SOURCE_DIR, "assets")


def read_asset(path):
    with open(os.path.join(ASSETS, path), "rb") as f:
        return f.read()


def source(data):
    return "'sha256-%s'" % base64.b64encode(hashlib.sha256(data).digest()).decode()


class InlineScripts(html.parser.HTMLParser):
    """Texts of the script elements without a src attribute, in document order."""

    def __init__(self):
        super().__init__(convert_charrefs=False)
        self.scripts, self._current = [], None

    def handle_starttag(self, tag, attrs):
        if tag == "script" and not any(name == "src" for name, _ in attrs):
            self._current = ""

    def handle_data(self, data):
        if self._current is not None:
            self._current += data

    def handle_endtag(self, tag):
        if tag == "script" and self._current is not None:
            self.scripts.append(self._current)
            self._current = None


def script_sources():
    found = []
    for root, _, files in os.walk(ASSETS):
        for name in files:
            if name.endswith((".js", ".mjs")):
                found.append(source(read_asset(os.path.relpath(os.path.join(root, name), ASSETS))))
    return found


def page_sources(path):
    parser = InlineScripts()
    parser.feed(read_asset(path).decode())
    return [source(s.encode()) for s in parser.scripts]


def header(answer, name):
    for n, v in answer["headers"]:
        if n.lower() == name:
            return v
    return None


class StartupTest(HeadlessTest):
    def test_main_window_opens_hidden_then_is_shown_once_at_its_entry(self):
        h = self.start()
        state = h.request("state")
        self.assertEqual(len(state["windows"]), 1)
        main = state["windows"][0]
        self.assertEqual(main["label"], "main")
        self.assertEqual(main["url"], "app://localhost/channel/")
        self.assertEqual(main["title"], "Drov")
        self.assertEqual(main["size"], [1280, 800])
        self.assertEqual(main["min_size"], [960, 600])
        self.assertTrue(main["visible"])
        actions = [n["action"] for n in h.notices() if n["notice"] == "window"]
        self.assertEqual(actions, ["create", "show"])
        self.assertTrue(state["menu"], "the default menu is installed")

    def test_saved_window_state_is_restored_before_the_first_show_and_saved_at_exit(self):
        os.makedirs(self.home.data_dir)
        path = os.path.join(self.home.data_dir, ".window-state.json")
        with open(path, "w") as f:
            json.dump({"main": {"x": 40, "y": 30, "width": 1000, "height": 700, "maximized": False}}, f)
        h = self.start()
        self.assertEqual(h.request("state")["windows"][0]["size"], [1000, 700])
        h.send({"op": "quit"})
        self.assertEqual(h.notice("exit")["code"], 0)
        self.assertEqual(h.wait(), 0)
        with open(path) as f:
            saved = json.load(f)
        self.assertEqual((saved["main"]["width"], saved["main"]["height"]), (1000, 700))

    def test_a_window_cannot_be_restored_below_its_minimum_size(self):
        os.makedirs(self.home.data_dir)
        with open(os.path.join(self.home.data_dir, ".window-state.json"), "w") as f:
            json.dump({"main": {"width": 300, "height": 200}}, f)
        h = self.start()
        self.assertEqual(h.request("state")["windows"][0]["size"], [960, 600])

    def test_saved_sizes_beyond_any_screen_or_below_one_are_not_taken_as_they_are(self):
        os.makedirs(self.home.data_dir)
        path = os.path.join(self.home.data_dir, ".window-state.json")
        # (saved width, height) -> the size shown: clamped, or the configured size.
        cases = [((2147483647, 2147483647), [16384, 16384]),
                 ((2 ** 64 - 1, -(2 ** 63)), [1280, 800]),
                 ((1100, 2 ** 64 - 1), [1100, 16384]),
                 ((-1000, 700), [1280, 800]),
                 ((0, 0), [1280, 800])]
        for (width, height), shown in cases:
            with open(path, "w") as f:
                json.dump({"main": {"x": 2 ** 40, "y": -(2 ** 40), "width": width, "height": height}}, f)
            h = self.start()
            self.assertEqual(h.request("state")["windows"][0]["size"], shown, (width, height))
            h.close()

    def test_a_window_state_file_nested_too_deep_is_ignored_with_a_line_saying_so(self):
        os.makedirs(self.home.data_dir)
        with open(os.path.join(self.home.data_dir, ".window-state.json"), "w") as f:
            f.write('{"main": ' + "[" * 100000 + "]" * 100000 + "}")
        h = self.start()
        self.assertEqual(h.request("state")["windows"][0]["size"], [1280, 800])
        self.assertEqual(h.close(), 0)
        deadline = time.monotonic() + 5
        while not h.stderr and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(len(h.stderr), 1, h.stderr)
        self.assertRegex(h.stderr[0],
                         r"^\[window-state\] ignored .*\.window-state\.json: JSON nested deeper than 512 levels$")

    def test_quit_and_end_of_input_exit_zero(self):
        h = self.start()
        h.send({"op": "quit"})
        self.assertEqual(h.notice("exit"), {"notice": "exit", "code": 0})
        self.assertEqual(h.wait(), 0)

        h = self.start()
        self.assertEqual(h.close(), 0)
        self.assertEqual(h.notice("exit")["code"], 0)

    def test_a_failed_start_up_context_exits_101_with_one_line(self):
        huge = "x" * (1 << 19)  # the file itself is capped at 1 MiB
        for settings in ({"hosts": 5}, {"noSuchKey": True}, {"finishLabel": "short"}, {"finishLabel": huge},
                         {huge: 1}):
            h = Headless(self.home, (), settings)
            self.running.append(h)
            self.assertEqual(h.wait(), 101)
            time.sleep(0.1)
            self.assertEqual(len(h.stderr), 1, h.stderr)
            self.assertIn("start-up context panicked", h.stderr[0])
            self.assertLess(len(h.stderr[0]), 1000, "a value quoted in full")
            if huge in json.dumps(settings):
                self.assertIn("xxx...", h.stderr[0])
            self.assertTrue(h.lines.get(timeout=5) is None, "nothing on stdout")

    def test_a_second_launch_hands_over_and_brings_the_main_window_forward(self):
        first = self.start()
        first.notices()
        second = Headless(self.home, ("--flag", "morva://docs/x"))
        self.running.append(second)
        self.assertEqual(second.wait(), 0)
        for action in ("unminimize", "show", "focus"):
            first.notice("window", label="main", action=action)
        # The arguments are not deep links for this callback.
        self.assertFalse([n for n in first.notices() if n["notice"] == "event"])

    def test_reopen_and_second_instance_op_bring_the_main_window_forward(self):
        h = self.start()
        for op in ({"op": "reopen"}, {"op": "second_instance", "args": ["x"], "cwd": "/"}):
            h.notices()
            h.send(op)
            for action in ("unminimize", "show", "focus"):
                h.notice("window", label="main", action=action)

    def test_unknown_commands_are_refused_before_dispatch(self):
        h = self.start()
        answer = h.invoke("no_such_command", {})
        self.assertEqual(answer, {"id": answer["id"], "ok": False, "error": "Command no_such_command not allowed by ACL"})

    def test_bad_requests_answer_an_error_and_change_nothing(self):
        h = self.start()
        h.send("not json")
        self.assertEqual(h.next_line(lambda l: "error" in l)["id"], None)
        h.send("[1, 2]")
        self.assertEqual(h.next_line(lambda l: "error" in l)["id"], None)
        # Read without recursion: a line nested too deep is refused, and the program lives on.
        h.send('{"op": "state", "id": ' + "[" * 100000 + "]" * 100000 + "}")
        self.assertEqual(h.next_line(lambda l: "error" in l)["error"],
                         "a request is one JSON object per line: JSON nested deeper than 512 levels")
        self.assertIn("error", h.request("no_such_op"))
        self.assertEqual(h.request("y" * 100000)["error"], "unknown op " + "y" * 189 + "...")
        self.assertIn("error", h.request("invoke"))  # no cmd
        self.assertIn("error", h.request("invoke", cmd="x", body_b64="***"))
        self.assertIn("error", h.request("navigate", url="https://x.example/", window="nope"))
        self.assertEqual(len(h.request("state")["windows"]), 1)


class ManualClockTest(HeadlessTest):
    def test_the_clock_starts_at_the_real_time_and_moves_only_when_told(self):
        before = int(time.time() * 1000)
        h = self.start("--manual-clock")
        start = h.request("clock", advance_ms=0)["now_ms"]
        self.assertLessEqual(before, start)
        self.assertLessEqual(start, int(time.time() * 1000))
        self.assertEqual(h.request("clock", advance_ms=1500)["now_ms"], start + 1500)
        self.assertEqual(h.request("clock", advance_ms=0)["now_ms"], start + 1500)
        for bad in (-1, 1.5, "10", None, True, 10 ** 20):
            self.assertIn("error", h.request("clock", advance_ms=bad), bad)
        self.assertIn("error", h.request("clock"))
        self.assertEqual(h.request("clock", advance_ms=1)["now_ms"], start + 1501)

    def test_without_the_flag_the_clock_request_is_refused(self):
        h = self.start()
        answer = h.request("clock", advance_ms=1000)
        self.assertEqual(answer, {"id": answer["id"], "error": "the clock moves only with --manual-clock"})


class AppSchemeTest(HeadlessTest):
    def test_pages_carry_the_policy_with_every_script_hash_and_their_own(self):
        h = self.start()
        answer = h.request("app_request", url="app://localhost/channel/")
        self.assertEqual(answer["status"], 200)
        self.assertEqual(base64.b64decode(answer["body_b64"]), read_asset("channel/index.html"))
        self.assertTrue(header(answer, "content-type").startswith("text/html"))
        policy = header(answer, "content-security-policy")
        directives = policy.split("; ")
        self.assertEqual(directives[0], "default-src 'self'")
        script_src = directives[1].split(" ")
        self.assertEqual(script_src[:3], ["script-src", "'self'", "'wasm-unsafe-eval'"])
        hashes = [s for s in script_src if s.startswith("'sha256-")]
        scripts, inline = script_sources(), page_sources("channel/index.html")
        self.assertTrue(inline)
        self.assertEqual(len(hashes), len(scripts) + len(inline))
        self.assertEqual(sorted(hashes[:len(scripts)]), sorted(scripts))
        self.assertEqual(hashes[len(scripts):], inline)
        self.assertEqual(directives[-1], "frame-ancestors 'none'")

    def test_lookup_order(self):
        h = self.start()
        cases = {
            "app://localhost/404/": "404.html",  # "404.html" is tried before "404/index.html"
            "app://localhost/": "index.html",
            "app://localhost/no/such/page/": "index.html",
            "app://localhost/w/docs/?id=1#x": "w/docs/index.html",
        }
        for url, path in cases.items():
            answer = h.request("app_request", url=url)
            self.assertEqual(answer["status"], 200, url)
            self.assertEqual(base64.b64decode(answer["body_b64"]), read_asset(path), url)

    def test_scripts_carry_no_policy(self):
        h = self.start()
        answer = h.request("app_request", url="app://localhost/app.js")
        self.assertEqual(answer["status"], 200)
        self.assertIsNone(header(answer, "content-security-policy"))

    def test_overridden_settings_reach_the_policy(self):
        h = self.start(settings={"hosts": {"productApi": "api.other.example"}})
        policy = header(h.request("app_request", url="app://localhost/"), "content-security-policy")
        self.assertIn("https://api.other.example wss://api.other.example", policy)


if __name__ == "__main__":
    unittest.main()
