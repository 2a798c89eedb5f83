"""The push commands as the page sees them: every answer is a {code, message} record."""

import base64
import json
import unittest

from headless import HeadlessTest

NOT_SUPPORTED = {"code": "NotSupported", "message": "Push notifications are Android-only"}
TOO_MANY = {"code": "Invalid", "message": "too many conversations"}
TAG = "A" * 22


def entry(**fields):
    out = {"tag": TAG, "title": "t", "route": "/dm?id=abc"}
    out.update(fields)
    return out


def invalid(reason):
    return "invalid args `entries` for command `push_set_tags`: " + reason


class PushTest(HeadlessTest):
    def test_every_answer_of_the_push_commands(self):
        h = self.start()
        valid = entry()
        cases = [
            # (command, args, error the page gets)
            ("push_register", {}, NOT_SUPPORTED),
            ("push_unregister", {}, NOT_SUPPORTED),
            ("push_clear_previews", {}, NOT_SUPPORTED),
            ("push_take_launch_target", {}, NOT_SUPPORTED),
            ("push_set_tags", {"entries": []}, NOT_SUPPORTED),
            ("push_set_tags", {"entries": [entry(tag="=" * 22)] * 2000}, NOT_SUPPORTED),
            ("push_set_tags", {"entries": [valid] * 2001}, TOO_MANY),
            ("push_set_tags", {"entries": [valid] * 2001, "previews": "off"}, TOO_MANY),
            ("push_set_tags", {"entries": [valid], "previews": "name"}, NOT_SUPPORTED),
            ("push_set_tags", {"entries": [["x", "y", "z", True, None, None, [], []]]}, NOT_SUPPORTED),
            # Entries that the cleaning drops or trims still answer NotSupported.
            ("push_set_tags", {"entries": [entry(tag="A" * 21), entry(tag="A" * 23), entry(route="/dm?id="),
                                           entry(route="/DM?id=x"), entry(route="/channel?id=a&b"),
                                           entry(title="   "), entry(title="x" * 121),
                                           entry(group_id="a b", preview_keys=[{"key": "k" * 42, "epoch": 0}],
                                                 members=[{"key": "k" * 43, "name": "  "}])]},
             NOT_SUPPORTED),
            # Reading errors are the framework's argument errors, before any validator runs.
            ("push_set_tags", {}, "invalid args `entries` for command `push_set_tags`: command push_set_tags "
                                  "missing required key entries"),
            ("push_set_tags", {"entries": [{"tag": TAG, "route": "/dm?id=a"}] + [valid] * 2001},
             invalid("missing field `title`")),
            ("push_set_tags", {"entries": [entry(muted="yes")]},
             invalid('invalid type: string "yes", expected a boolean')),
            ("push_set_tags", {"entries": [entry(muted_until=0.5)]},
             invalid("invalid type: floating point `0.5`, expected i64")),
            ("push_set_tags", {"entries": [entry(preview_keys=None)]},
             invalid("invalid type: null, expected a sequence")),
            ("push_set_tags", {"entries": [entry(preview_keys=[{"key": "k", "epoch": -1}])]},
             invalid("invalid value: integer `-1`, expected u64")),
            ("push_set_tags", {"entries": [[TAG, "t"]]},
             invalid("invalid length 2, expected struct PushTag with 8 elements")),
            ("push_set_tags", {"entries": {}}, invalid("invalid type: map, expected a sequence")),
            ("push_set_tags", {"entries": [], "previews": 1},
             "invalid args `previews` for command `push_set_tags`: invalid type: integer `1`, expected a string"),
        ]
        for cmd, args, error in cases:
            with self.subTest(cmd=cmd, args=json.dumps(args)[:120]):
                answer = h.invoke(cmd, args)
                self.assertFalse(answer["ok"], answer)
                self.assertEqual(answer["error"], error)
                if isinstance(error, dict):  # the record's keys in their order, never null
                    self.assertEqual(list(answer["error"]), ["code", "message"])

    def test_a_key_given_twice_in_a_record_refuses_the_call(self):
        h = self.start()
        cases = [
            ('{"entries":[{"tag":"%s","title":"a","title":"b","route":"/dm?id=a"}]}' % TAG,
             invalid("duplicate field `title`")),
            ('{"entries":[{"tag":"%s","title":"a","route":"/dm?id=a","members":[{"key":"k","key":"k","name":"n"}]}]}'
             % TAG, invalid("duplicate field `key`")),
            # Keys the records do not know may repeat, and so may the call's own arguments.
            ('{"entries":[{"tag":"%s","title":"a","route":"/dm?id=a","x":1,"x":2}]}' % TAG, NOT_SUPPORTED),
            ('{"entries":7,"entries":[]}', NOT_SUPPORTED),
        ]
        for body, error in cases:
            with self.subTest(body=body):
                answer = h.invoke("push_set_tags", None, body_b64=base64.b64encode(body.encode()).decode(),
                                  headers={"Content-Type": "application/json"})
                self.assertFalse(answer["ok"], answer)
                self.assertEqual(answer["error"], error)

    def test_only_the_main_window_may_call_them(self):
        h = self.start()
        for cmd in ("push_register", "push_unregister", "push_set_tags", "push_clear_previews",
                    "push_take_launch_target"):
            answer = h.invoke(cmd, {"entries": []}, window="doc-1")
            self.assertEqual(answer, {"id": answer["id"], "ok": False,
                                      "error": "Command %s not allowed by ACL" % cmd})


if __name__ == "__main__":
    unittest.main()
