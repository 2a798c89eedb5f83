"""The shell around the page: navigation policy, deep links, the menu and the main window."""

import unittest

from headless import HeadlessTest

TOKEN = "A" * 22 + "b" * 20 + "_"  # 43 bytes of the token alphabet
OTHER = "Z9-" * 14 + "x"


class NavigationTest(HeadlessTest):
    def test_navigation_decisions(self):
        h = self.start()
        # (url, allowed, opened outside as, warning scheme)
        cases = [
            ("about:blank", True, None, None),
            ("about:srcdoc", True, None, None),
            ("about:config", False, None, "about"),
            ("blob:app://localhost/6b1c", True, None, None),
            ("blob:https://app.localhost/6b1c", False, None, "blob"),
            ("blob:https://evil.example/6b1c", False, None, "blob"),
            ("app://localhost/channel/", True, None, None),
            # Not the app on this desktop: whatever answers there locally is neither shown nor opened.
            ("http://app.localhost/x", False, None, "http"),
            ("https://app.localhost/x", False, None, "https"),
            ("https://app.localhost:8443/x", False, None, "https"),
            ("HTTPS://Drov.Example:443/a b?q=1#f", False, "https://drov.example/a%20b?q=1#f", None),
            ("http://localhost:3100/", False, "http://localhost:3100/", None),
            ("https://münchen.de/", False, "https://xn--mnchen-3ya.de/", None),
            ("https://XN--MNCHEN-3YA.de/ü", False, "https://xn--mnchen-3ya.de/%C3%BC", None),
            ("mailto:someone@drov.example", False, "mailto:someone@drov.example", None),
            ("tel:+15551234", False, "tel:+15551234", None),
            ("mailto:", False, None, "mailto"),
            ("tel:", False, None, "tel"),
            ("file:///etc/passwd", False, None, "file"),
            ("javascript:alert(1)", False, None, "javascript"),
            ("data:text/html,<b>x</b>", False, None, "data"),
            ("ftp://drov.example/", False, None, "ftp"),
            ("https://xn--a.example/", False, None, ""),
        ]
        for url, allowed, outside, warning in cases:
            h.notices()
            self.assertEqual(h.request("navigate", url=url)["allow"], allowed, url)
            if outside:
                self.assertEqual(h.notice("open_url")["url"], outside, url)
            if warning is not None:
                w = h.notice("warning")
                self.assertEqual((w["target"], w["message"], w["fields"]),
                                 ("morva_app::shell_nav", "refused a navigation", {"scheme": warning}), url)
            if allowed:
                self.assertFalse([n for n in h.notices() if n["notice"] in ("open_url", "warning")], url)

    def test_app_localhost_is_neither_shown_nor_opened_outside(self):
        h = self.start()
        h.notices()
        for url in ("http://app.localhost/", "https://app.localhost:8443/x"):
            self.assertFalse(h.request("navigate", url=url)["allow"], url)
            self.assertFalse(h.request("new_window", url=url)["created"], url)
        # Links are opened on threads of their own: one opened after these marks the end.
        h.request("new_window", url="https://drov.example/after")
        h.notice("open_url", url="https://drov.example/after")
        self.assertEqual([n["url"] for n in h.notices() if n["notice"] == "open_url"], [])

    def test_new_windows_are_never_created(self):
        h = self.start()
        self.assertFalse(h.request("new_window", url="app://localhost/channel/")["created"])
        self.assertFalse(h.request("new_window", url="https://drov.example/x")["created"])
        self.assertEqual(h.notice("open_url")["url"], "https://drov.example/x")
        self.assertEqual(len(h.request("state")["windows"]), 1)


class DeepLinkTest(HeadlessTest):
    def open(self, h, url):
        h.notices()
        h.send({"op": "open_urls", "payload": [url]})
        h.request("state")  # everything the link caused is printed before this answer
        return h.notices()

    def routed(self, h, url):
        notices = self.open(h, url)
        events = [n for n in notices if n["notice"] == "event"]
        return events[0]["payload"] if events else None

    def test_app_routes(self):
        h = self.start()
        cases = {
            "https://drov.example/join": "/join/",
            "https://drov.example/join//": "/join/",
            "https://drov-work.example/invite/space/?x=1#top": "/invite/space/?x=1#top",
            "https://drov.example:443/link?": "/link/",
            "https://drov.example/devices/add?a=%22": "/devices/add/?a=%22",
            "morva://docs": "/docs/",
            "morva://docs/": "/docs/",
            "morva://sheets?id=spc_a1": "/sheets/?id=spc_a1",
            "morva://books?id=spc%5Fx": "/books/?id=spc_x",
            "morva://docs?id=spc_a#frag": "/docs/?id=spc_a",
            "morva://docs?id=spc_" + "a" * 124: "/docs/?id=spc_" + "a" * 124,
            "https://drov.example/join?" + "q" * (2048 - len("/join/?")): "/join/?" + "q" * (2048 - len("/join/?")),
        }
        for url, route in cases.items():
            notices = self.open(h, url)
            self.assertIn({"notice": "event", "name": "morva://navigate", "payload": route, "target": "all"},
                          notices, url)
            actions = [n["action"] for n in notices if n["notice"] == "window" and n["action"] != "attention_clear"]
            self.assertEqual(actions[-3:], ["unminimize", "show", "focus"], url)
            self.assertEqual(h.invoke("take_pending_route")["json"], route, url)

    def test_links_that_are_not_app_routes(self):
        h = self.start()
        for url in [
            "https://drov.example:8443/join", "https://user@drov.example/join", "http://drov.example/join",
            "https://drov.example/Join", "https://drov.example/", "https://other.example/join",
            "https://drov.example/join?a=`b", "https://drov.example/join#a\\b",
            "https://drov.example/join?" + "q" * (2049 - len("/join/?")),
            "morva://docs?id=spc_", "morva://docs?id=spc_" + "a" * 125, "morva://docs?id=abc_x",
            "morva://docs?id=spc_a&x=1", "morva://docs?id=spc_a&id=spc_b", "morva://docs?x=1",
            "morva://docs/page", "morva://Docs", "morva://files", "morva:docs", "not a url", "mailto:x@y",
        ]:
            notices = self.open(h, url)
            self.assertFalse([n for n in notices if n["notice"] in ("event", "window")], url)
            warning = [n for n in notices if n["notice"] == "warning"]
            self.assertEqual(len(warning), 1, url)
            self.assertEqual(warning[0]["target"], "morva_app::deep_link")
            self.assertEqual(warning[0]["message"], "ignored a deep link that is not an app route")
        notices = self.open(h, "https://other.example/x?q=1#y")
        self.assertEqual(notices[0]["fields"], {"link": "https://other.example/x"})
        self.assertIsNone(h.invoke("take_pending_route")["json"])

    def test_pending_route_keeps_the_newest_until_taken(self):
        h = self.start()
        self.routed(h, "morva://docs")
        self.routed(h, "morva://sheets")
        self.assertEqual(h.invoke("take_pending_route")["json"], "/sheets/")
        self.assertIsNone(h.invoke("take_pending_route")["json"])
        self.assertFalse(h.invoke("take_pending_route", window="doc-docs-1")["ok"])

    def test_sign_in_returns_go_to_sign_in_and_nowhere_else(self):
        h = self.start()
        returns = [
            "inc.drov.morva:/auth/identity?flow=%s&code=%s" % (TOKEN, OTHER),
            "inc.drov.morva:/auth/identity?code=%s&flow=%s" % (OTHER, TOKEN),
            "http://127.0.0.1:53211/auth/identity?flow=%s&code=%s" % (TOKEN, OTHER),
        ]
        for url in returns:
            notices = self.open(h, url)
            # No sign-in in progress takes it: only the sign-in's own warning, no route.
            self.assertEqual(notices, [{"notice": "warning", "target": "morva_app::native_signin",
                                        "message": "ignored a sign-in return that is not for the pending sign-in",
                                        "fields": {}}], url)
        not_returns = [
            "inc.drov.morva:///auth/identity?flow=%s&code=%s" % (TOKEN, OTHER),
            "inc.drov.morva:/auth/identity?flow=%s&code=%s&x=1" % (TOKEN, OTHER),
            "inc.drov.morva:/auth/identity?flow=%s&flow=%s&code=%s" % (TOKEN, TOKEN, OTHER),
            "inc.drov.morva:/auth/identity?flow=%s&code=%s#" % (TOKEN, OTHER),
            "inc.drov.morva:/auth/identity/?flow=%s&code=%s" % (TOKEN, OTHER),
            "inc.drov.morva:/auth/identity?flow=%s&code=%s" % (TOKEN[:42], OTHER),
            "inc.drov.morva:/auth/identity?flow=%s&code=%s" % (TOKEN[:42] + "+", OTHER),
            "http://127.0.0.1/auth/identity?flow=%s&code=%s" % (TOKEN, OTHER),
            "http://127.0.0.1:80/auth/identity?flow=%s&code=%s" % (TOKEN, OTHER),
            "http://localhost:53211/auth/identity?flow=%s&code=%s" % (TOKEN, OTHER),
            "https://127.0.0.1:53211/auth/identity?flow=%s&code=%s" % (TOKEN, OTHER),
        ]
        for url in not_returns:
            notices = self.open(h, url)
            self.assertEqual([n["notice"] for n in notices], ["warning"], url)
        self.assertIsNone(h.invoke("take_pending_route")["json"])

    def test_a_link_held_at_launch_is_taken_once_the_shell_is_ready(self):
        h = self.start("morva://books?id=spc_launch", "https://ignored.example/not-a-registered-scheme")
        self.assertEqual(h.notice("event", name="morva://navigate")["payload"], "/books/?id=spc_launch")
        self.assertTrue(h.request("state")["menu"][1]["label"] == "File")
        self.assertEqual(h.invoke("take_pending_route")["json"], "/books/?id=spc_launch")

    def test_a_second_launch_hands_over_its_links(self):
        h = self.start()
        h.send({"op": "second_instance", "args": ["morva", "--x", "morva://sheets"], "cwd": "/"})
        self.assertEqual(h.notice("event", name="morva://navigate")["payload"], "/sheets/")


class MenuAndWindowTest(HeadlessTest):
    def test_the_menu(self):
        h = self.start()
        menu = h.request("state")["menu"]
        self.assertEqual([m["label"] for m in menu], ["Drov", "File", "Edit", "View", "Window", "Help"])
        app_items = menu[0]["items"]
        self.assertEqual(app_items[0]["label"], "About Drov")
        self.assertEqual(app_items[2], {"id": "settings", "label": "Settings\u2026", "accelerator": "CmdOrCtrl+,"})
        self.assertEqual(app_items[-1]["label"], "Quit Drov")
        self.assertEqual(menu[5]["items"], [{"id": "help", "label": "Drov Help"}])

    def test_page_routed_items_show_the_main_window_then_tell_the_page(self):
        h = self.start()
        h.send({"op": "window_event", "window": "main", "event": "minimized"})
        for item in ("settings", "new-message", "new-channel", "back", "forward"):
            h.notices()
            h.send({"op": "menu", "item": item})
            h.request("state")
            notices = h.notices()
            kinds = [(n["notice"], n.get("action") or n.get("name")) for n in notices
                     if n["notice"] in ("window", "event") and n.get("action") != "attention_clear"]
            self.assertEqual(kinds, [("window", "unminimize"), ("window", "show"), ("window", "focus"),
                                     ("event", "morva://menu")], item)
            self.assertEqual([n for n in notices if n["notice"] == "event"][0]["payload"], item)
        h.notices()
        h.send({"op": "menu", "item": "settings "})
        h.request("state")
        self.assertEqual(h.notices(), [])

    def test_close_hides_the_main_window_and_the_program_goes_on(self):
        h = self.start()
        for op in ({"op": "window_event", "window": "main", "event": "close_requested"},
                   {"op": "menu", "item": "close-window"}):
            h.send(op)
            h.notice("window", label="main", action="hide")
            main = h.request("state")["windows"][0]
            self.assertFalse(main["visible"])
            h.send({"op": "reopen"})
            h.notice("window", label="main", action="show")

    def test_focus_clears_attention(self):
        h = self.start()
        h.send({"op": "window_event", "window": "main", "event": "focused"})
        h.notice("window", label="main", action="attention_clear")

    def test_help_opens_outside_and_quit_exits(self):
        h = self.start()
        h.send({"op": "menu", "item": "help"})
        self.assertEqual(h.notice("open_url")["url"], "https://drov.example/help")
        h.send({"op": "menu", "item": "quit"})
        self.assertEqual(h.notice("exit")["code"], 0)
        self.assertEqual(h.wait(), 0)


if __name__ == "__main__":
    unittest.main()
