"""Desktop alerts, downloads and saved files, and document windows on the scripted desktop."""

import base64
import errno
import os
import re
import time
import unittest

from headless import HeadlessTest

QUARANTINE = "user.com.apple.quarantine"


def b64(data):
    return base64.b64encode(data).decode()


def events(notices, name):
    return [n["payload"] for n in notices if n["notice"] == "event" and n["name"] == name]


def window(h, label):
    found = [w for w in h.request("state")["windows"] if w["label"] == label]
    return found[0] if found else None


def quarantine(path):
    try:
        return os.getxattr(path, QUARANTINE).decode()
    except OSError as e:
        if e.errno == errno.ENODATA:
            return None
        raise


def xattrs_supported(folder):
    probe = os.path.join(folder, ".xattr-probe")
    open(probe, "w").close()
    try:
        os.setxattr(probe, "user.probe", b"1")
        return True
    except OSError:
        return False
    finally:
        os.remove(probe)


class AlertsTest(HeadlessTest):
    def focus_main(self, h):
        """Focuses the main window; answers the notices of its focus handler."""
        h.notices()
        h.send({"op": "window_event", "window": "main", "event": "unfocused"})
        h.send({"op": "window_event", "window": "main", "event": "focused"})
        h.notice("window", label="main", action="attention_clear")
        h.request("state")
        return h.notices()

    def toast(self, h, title="New message", body="", sound=False, target="", **fields):
        return h.invoke("show_toast", {"title": title, "body": body, "sound": sound, "target": target}, **fields)

    def test_a_toast_clicked_by_focusing_the_main_window(self):
        h = self.start()
        self.assertEqual(self.toast(h, body="Hi <b>there</b>", sound=True, target="/chat/7")["json"], None)
        note = h.notice("notification")
        self.assertEqual((note["title"], note["body"], note["sound"]),
                         ("New message", "Hi <b>there</b>", "NSUserNotificationDefaultSoundName"))
        self.assertEqual(events(self.focus_main(h), "morva://toast-click"), ["/chat/7"])
        # Taken by that focus: the next one sends nothing.
        self.assertEqual(events(self.focus_main(h), "morva://toast-click"), [])

        # Shown while the main window has the focus: nothing to click later.
        self.toast(h, target="/chat/8")
        h.send({"op": "window_event", "window": "main", "event": "focused"})  # already focused: no event
        self.assertEqual(events(self.focus_main(h), "morva://toast-click"), [])

    def test_toast_refusals_post_nothing(self):
        h = self.start()
        cases = [
            ({"target": "//evil.example"}, "target must be an absolute app route"),
            ({"target": "x" * 2049}, "target longer than 2048 bytes"),
            ({"target": "/a\u0085"}, "target contains control characters"),
        ]
        for fields, error in cases:
            self.assertEqual(self.toast(h, **fields)["error"], error, fields)
        missing = h.invoke("show_toast", {"title": "t", "body": "b"})
        self.assertEqual(missing["error"],
                         "invalid args `sound` for command `show_toast`: command show_toast missing required key sound")
        doc = self.toast(h, window="doc-docs-x")
        self.assertEqual(doc["error"], "Command show_toast not allowed by ACL")
        h.request("state")
        self.assertEqual([n for n in h.notices() if n["notice"] == "notification"], [])

    def test_focus_badge_and_attention(self):
        h = self.start()
        self.assertEqual(h.invoke("window_focused")["json"], False)
        for count, badge in ((7, "7"), (4294967295, "4294967295"), (0, None)):
            self.assertTrue(h.invoke("set_unread_badge", {"count": count})["ok"])
            self.assertEqual(window(h, "main")["badge"], badge, count)
        self.assertIn("invalid args `count`", h.invoke("set_unread_badge", {"count": -1})["error"])

        for critical, kind in ((True, "critical"), (False, "informational")):
            h.invoke("request_attention", {"critical": critical})
            self.assertEqual(window(h, "main")["attention"], kind)
        h.invoke("request_attention_clear")
        self.assertIsNone(window(h, "main")["attention"])

        self.focus_main(h)
        self.assertEqual(h.invoke("window_focused")["json"], True)
        self.assertEqual(h.invoke("request_attention", {"critical": True})["json"], None)
        self.assertIsNone(window(h, "main")["attention"])


class DownloadsTest(HeadlessTest):
    def download(self, h, suggested, data=b"payload", ok=True, url="https://drov.example/f/x", **fields):
        h.notices()
        answer = h.request("download", url=url, suggested=suggested, body_b64=b64(data), ok=ok, **fields)
        h.request("state")
        return answer, events(h.notices(), "morva://download")

    def save(self, h, data, name=None, answer=None, **fields):
        h.send({"op": "save_panel", "answer": answer})
        headers = {} if name is None else {"x-morva-file-name": name}
        reply = h.request("invoke", cmd="save_file", body_b64=b64(data), headers=headers, **fields)
        return reply, h.notice("save_panel")

    def test_a_download_lands_under_a_free_name_with_the_mark(self):
        h = self.start()
        downloads = self.home.downloads
        for taken in ("report.pdf", "report (1).pdf"):
            open(os.path.join(downloads, taken), "w").close()
        before = int(time.time())
        answer, reported = self.download(h, "report.pdf", b"%PDF-1.7")
        target = os.path.join(downloads, "report (2).pdf")
        self.assertEqual(answer, {"id": answer["id"], "allow": True, "path": target})
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"%PDF-1.7")
        self.assertEqual(reported, [{"ok": True, "name": "report (2).pdf", "path": target}])
        self.assertEqual(list(reported[0]), ["ok", "name", "path"])  # the order the page is promised
        if xattrs_supported(downloads):
            mark = re.fullmatch(r"0081;([0-9a-f]+);Drov;", quarantine(target))
            self.assertTrue(mark, quarantine(target))
            self.assertTrue(before <= int(mark.group(1), 16) <= int(time.time()))

        # A reported failure still names the file, and leaves it unmarked.
        answer, reported = self.download(h, None, ok=False, url="https://drov.example/f/a%2Fb.pdf")
        target = os.path.join(downloads, "b.pdf")
        self.assertEqual(reported, [{"ok": False, "name": "b.pdf", "path": target}])
        self.assertFalse(os.path.exists(target))

        # Downloaded files may be revealed; document windows have no download hook.
        self.assertEqual(h.invoke("reveal_file", {"path": os.path.join(downloads, "report (2).pdf")})["json"], None)
        h.notice("reveal", path=os.path.join(downloads, "report (2).pdf"))
        h.invoke("open_doc_window", {"page": "docs", "id": "d1"})
        answer, reported = self.download(h, "x.txt", window="doc-docs-d1")
        self.assertEqual((answer["allow"], answer["path"], reported), (False, None, []))

    def test_save_cancel_and_reveal(self):
        h = self.start()
        downloads = self.home.downloads
        target = os.path.join(self.home.root, "chosen.txt")
        reply, panel = self.save(h, b"notes\x00\xff", "my%20notes.txt", target)
        self.assertEqual(panel, {"notice": "save_panel", "suggested": "my notes.txt", "folder": downloads})
        self.assertEqual(reply["json"], target)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"notes\x00\xff")
        if xattrs_supported(self.home.root):
            self.assertRegex(quarantine(target), r"^0081;[0-9a-f]+;Drov;$")

        self.assertEqual(h.invoke("reveal_file", {"path": target}, window="doc-sheets-q")["json"], None)
        self.assertEqual(h.notice("reveal")["path"], target)

        # Cancelled: nothing written or remembered.
        other = os.path.join(self.home.root, "other.txt")
        reply, panel = self.save(h, b"x", "caf\u00e9.txt")
        self.assertEqual((reply["json"], panel["suggested"]), (None, "file"))
        refused = h.invoke("reveal_file", {"path": other})
        self.assertEqual(refused["error"], "not a file Drov saved")

        # On disk, but not saved by this process.
        open(os.path.join(downloads, "old.txt"), "w").close()
        self.assertEqual(h.invoke("reveal_file", {"path": os.path.join(downloads, "old.txt")})["error"],
                         "not a file Drov saved")

    def test_save_failures(self):
        h = self.start()
        json_body = h.invoke("save_file", {"bytes": [1, 2]})
        self.assertEqual(json_body["error"], "expected the file bytes as the request body")
        reply, _ = self.save(h, b"x", "a.txt", os.path.join(self.home.root, "missing", "a.txt"))
        self.assertEqual(reply["error"], "could not save the file: No such file or directory")
        h.request("state")
        self.assertEqual([n for n in h.notices() if n["notice"] == "save_panel"], [])

    def test_leaving_with_a_save_panel_open(self):
        # The panel's answer belongs to a task of the runtime: it must end before the runtime.
        for leave in ("quit", "end of input"):
            with self.subTest(leave=leave):
                h = self.start()
                h.send({"op": "invoke", "id": "open", "cmd": "save_file", "body_b64": b64(b"x")})
                h.notice("save_panel")
                if leave == "quit":
                    h.send({"op": "quit"})
                    code = h.wait()
                else:
                    code = h.close()
                self.assertEqual(code, 0, "".join(h.stderr))
                self.assertEqual(h.notice("exit")["code"], 0)
                self.assertFalse(h.next_line(lambda l: l.get("id") == "open")["ok"])
                self.assertNotIn("Sanitizer", "".join(h.stderr))


class DocWindowTest(HeadlessTest):
    def test_a_document_window(self):
        h = self.start()
        self.assertEqual(h.invoke("open_doc_window", {"page": "docs", "id": "abc-123_X"})["json"], None)
        doc = window(h, "doc-docs-abc-123_X")
        self.assertEqual({k: doc[k] for k in ("url", "title", "visible", "focused", "size", "min_size")},
                         {"url": "app://localhost/w/docs/?id=abc-123_X", "title": "Drov Docs", "visible": True,
                          "focused": True, "size": [1100, 800], "min_size": [640, 480]})

        # Its page stays on the app's pages and opens no windows.
        self.assertFalse(h.request("navigate", url="https://drov.example/x", window=doc["label"])["allow"])
        self.assertEqual(h.notice("open_url")["url"], "https://drov.example/x")
        self.assertTrue(h.request("navigate", url="app://localhost/w/docs/?id=z", window=doc["label"])["allow"])
        self.assertFalse(h.request("new_window", url="https://drov.example/y", window=doc["label"])["created"])
        self.assertEqual(h.notice("open_url")["url"], "https://drov.example/y")

        # Asked again while minimized: brought back as it is, not reloaded.
        h.send({"op": "window_event", "window": doc["label"], "event": "minimized"})
        h.notices()
        self.assertEqual(h.invoke("open_doc_window", {"page": "docs", "id": "abc-123_X"})["json"], None)
        actions = [n["action"] for n in h.notices() if n["notice"] == "window"]
        self.assertEqual(actions, ["unminimize", "show", "focus"])
        doc = window(h, "doc-docs-abc-123_X")
        self.assertEqual((doc["minimized"], doc["visible"], doc["focused"]), (False, True, True))
        self.assertEqual(len(h.request("state")["windows"]), 2)

        # Another kind of window for the same id.
        h.invoke("open_doc_window", {"page": "sheets", "id": "abc-123_X"})
        self.assertEqual(window(h, "doc-sheets-abc-123_X")["title"], "Drov Sheets")
        self.assertEqual(len(h.request("state")["windows"]), 3)

        # A close request closes it for good; asking again builds it anew.
        h.send({"op": "window_event", "window": "doc-docs-abc-123_X", "event": "close_requested"})
        h.notice("window", label="doc-docs-abc-123_X", action="close")
        self.assertIsNone(window(h, "doc-docs-abc-123_X"))
        h.invoke("open_doc_window", {"page": "docs", "id": "abc-123_X"})
        h.notice("window", label="doc-docs-abc-123_X", action="create")

    def test_refusals(self):
        h = self.start()
        cases = [
            ({"page": "Docs", "id": "a"}, "doc window: unknown page"),
            ({"page": "doc", "id": "a b"}, "doc window: unknown page"),
            ({"page": "books", "id": "a" * 129}, "doc window: bad file id"),
            ({"page": "books", "id": "a/b"}, "doc window: bad file id"),
            ({"page": "books", "id": ""}, "doc window: bad file id"),
        ]
        for args, error in cases:
            self.assertEqual(h.invoke("open_doc_window", args)["error"], error, args)
        self.assertEqual(h.invoke("open_doc_window", {"page": "books", "id": "a"}, window="doc-books-b")["error"],
                         "Command open_doc_window not allowed by ACL")
        self.assertEqual(len(h.request("state")["windows"]), 1)


if __name__ == "__main__":
    unittest.main()
