"""Page calls through the access check and the command table, as the scripted desktop makes them."""

import base64
import unittest

from headless import HeadlessTest


class CommandsTest(HeadlessTest):
    def test_access_per_window_and_origin(self):
        h = self.start()
        cases = [
            # (fields, ok, error)
            (dict(cmd="leave_app", args={"extra": 1}), True, None),
            (dict(cmd="leave_app", window="doc-docs-1"), False, "Command leave_app not allowed by ACL"),
            (dict(cmd="leave_app", origin="https://drov.example"), False, "Command leave_app not allowed by ACL"),
            (dict(cmd="leave_app", origin="null"), False, "Command leave_app not allowed by ACL"),
            (dict(cmd="Leave_app"), False, "Command Leave_app not allowed by ACL"),
            # A caller that names no window, web view or origin is nobody's.
            (dict(cmd="leave_app", window=""), False, "Command leave_app not allowed by ACL"),
            (dict(cmd="leave_app", webview=""), False, "Command leave_app not allowed by ACL"),
            (dict(cmd="leave_app", origin=""), False, "Command leave_app not allowed by ACL"),
            (dict(cmd="share_kit", args={"mode": "m", "text": "t", "fileName": "f"}), False,
             "not available on this device"),
            (dict(cmd="share_kit", args={}), False,
             "invalid args `mode` for command `share_kit`: command share_kit missing required key mode"),
            (dict(cmd="share_kit", body_b64=base64.b64encode(b"x").decode()), False,
             "invalid args `mode` for command `share_kit`: command share_kit expected a value for key mode "
             "but the IPC call used a bytes payload"),
            (dict(cmd="share_kit", window="doc-docs-1"), False, "Command share_kit not allowed by ACL"),
            (dict(cmd="plugin:window|close"), False, "Command plugin:window|close not allowed by ACL"),
            (dict(cmd="plugin:dialog|save"), False, "Command plugin:dialog|save not allowed by ACL"),
            (dict(cmd="plugin:notification|show"), False, "Command plugin:notification|show not allowed by ACL"),
        ]
        for fields, ok, error in cases:
            answer = h.request("invoke", **fields)
            self.assertEqual(answer["ok"], ok, fields)
            if ok:
                self.assertIsNone(answer["json"])
            else:
                self.assertEqual(answer["error"], error, fields)

    def test_framework_commands(self):
        h = self.start("morva://docs/abc")
        self.assertEqual(h.invoke("plugin:app|version")["json"], "0.1.14")
        self.assertEqual(h.invoke("plugin:app|name", window="doc-docs-1")["json"], "Drov")
        self.assertEqual(h.invoke("plugin:deep-link|get_current")["json"], ["morva://docs/abc"])
        self.assertFalse(h.invoke("plugin:deep-link|get_current", window="doc-docs-1")["ok"])

        self.assertIsInstance(h.invoke("plugin:event|listen", {"event": "morva://menu"})["json"], int)
        bad = h.invoke("plugin:event|listen", {"event": "no spaces"})
        self.assertFalse(bad["ok"])
        h.notices()
        self.assertTrue(h.invoke("plugin:event|emit", {"event": "hello", "payload": {"a": 1}})["ok"])
        self.assertEqual(h.notice("event", name="hello"),
                         {"notice": "event", "name": "hello", "payload": {"a": 1}, "target": "all"})
        h.invoke("plugin:event|emit_to", {"target": "main", "event": "only-main"})
        self.assertEqual(h.notice("event", name="only-main")["target"], "main")

        self.assertTrue(h.invoke("plugin:notification|notify", {"options": {"title": "Hi", "body": "there"}})["ok"])
        self.assertEqual(h.notice("notification"),
                         {"notice": "notification", "title": "Hi", "body": "there", "sound": None})
        self.assertEqual(h.invoke("plugin:notification|permission_state")["json"], "granted")

        self.assertTrue(h.invoke("plugin:window|internal_toggle_maximize")["ok"])
        self.assertTrue(h.invoke("plugin:window|start_dragging")["ok"])
        # A document window may close its own window; none is open under that label here.
        self.assertEqual(h.invoke("plugin:window|close", window="doc-docs-1")["error"], "window not found")

    def test_bodies_decode_as_the_desktop_decodes_them(self):
        h = self.start()
        json_type = {"Content-Type": "application/json; charset=utf-8"}

        def raw(body, headers):
            return h.invoke("plugin:event|emit", body_b64=base64.b64encode(body).decode(), headers=headers)

        h.notices()
        self.assertTrue(raw(b'{"event":"raw-json","payload":[1]}', json_type)["ok"])
        self.assertEqual(h.notice("event", name="raw-json")["payload"], [1])
        self.assertEqual(raw(b'{"event":', json_type)["error"][:41], "the call's arguments are not valid JSON: ")
        deep = raw(b"[" * 513 + b"]" * 513, json_type)["error"]
        self.assertEqual(deep, "the call's arguments are not valid JSON: JSON nested deeper than 512 levels")
        # Without the JSON type the body stays bytes, and an empty JSON body is an empty object.
        self.assertIn("bytes payload", raw(b'{"event":"x"}', {})["error"])
        self.assertIn("missing required key event", raw(b"", json_type)["error"])

    def test_access_is_checked_before_the_body_is_read(self):
        h = self.start()
        json_type = {"Content-Type": "application/json"}
        broken = base64.b64encode(b"{").decode()
        for fields in (dict(origin="https://drov.example"), dict(window="doc-docs-1"), dict(origin="")):
            answer = h.request("invoke", cmd="leave_app", body_b64=broken, headers=json_type, **fields)
            self.assertEqual(answer["error"], "Command leave_app not allowed by ACL", fields)
        # The same body from a caller that may call it is refused by the decoder.
        answer = h.request("invoke", cmd="leave_app", body_b64=broken, headers=json_type)
        self.assertEqual(answer["error"], "the call's arguments are not valid JSON: parse error at line 1, column 2: "
                         "syntax error while parsing object key - unexpected end of input; expected string literal")

    def test_commands_no_one_offers_are_not_found(self):
        h = self.start()
        self.assertEqual(h.invoke("plugin:menu|new")["error"], "Command plugin:menu|new not found")


if __name__ == "__main__":
    unittest.main()
