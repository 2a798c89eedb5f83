"""Passkeys on the scripted desktop: the commands' argument and request checks. A request that
passes them starts a ceremony on a security key; none is plugged in here (the test device names
no socket), so the prompt asks for one and is cancelled (test_security_keys.py has the keys)."""

import os
import unittest

from headless import HeadlessTest

RP = "drov.example"
NOT_JSON = {"name": "TypeError", "message": "the options are not JSON"}
# A request that passed every check: its ceremony started and waited for a key.
STARTED = "started"


def invalid(message):
    return {"name": "InvalidInput", "message": message}


class PasskeyTest(HeadlessTest):
    def start(self, settings=None):
        settings = dict(settings or {}, fidoTestDevice=os.path.join(self.home.runtime, "no-key.sock"))
        return super().start(settings=settings)

    def answer(self, h, cmd, args=None, **fields):
        """The answer, or STARTED for a ceremony that waited for a key (then cancelled)."""
        h._next_id += 1
        rid = "p%d" % h._next_id
        h.send(dict(op="invoke", id=rid, cmd=cmd, **({"args": args} if args is not None else {}), **fields))
        line = h.next_line(lambda l: l.get("id") == rid and "notice" not in l or l.get("notice") == "passkey_prompt")
        if line.get("notice"):
            self.assertEqual((line["step"], line["rp_id"]), ("insert", h.rp))
            self.assertTrue(h.request("passkey_prompt", cancel=True)["ok"])
            reply = h.next_line(lambda l: l.get("id") == rid and "notice" not in l)
            self.assertEqual(reply["error"]["name"], "NotAllowedError")
            h.notice("passkey_prompt", step="closed")
            return STARTED
        return line["json"] if line["ok"] else ("error", line["error"])

    def test_linux_answers_and_argument_errors(self):
        h = self.start()
        h.rp = RP
        self.assertEqual(self.answer(h, "passkey_inapp_supported"), True)
        self.assertEqual(self.answer(h, "dk_passkey_prf_supported"), True)
        for cmd in ("passkey_get", "passkey_create"):
            for window in ("main", "doc-docs-1"):
                self.assertEqual(self.answer(h, cmd, {"requestJson": "not json"}, window=window), ("error", NOT_JSON))
            self.assertEqual(self.answer(h, cmd, {"requestJson": 5}),
                             ("error", "invalid args `requestJson` for command `%s`: invalid type: integer `5`, "
                                       "expected a string" % cmd))
            self.assertEqual(self.answer(h, cmd, {}),
                             ("error", "invalid args `requestJson` for command `%s`: command %s missing required key "
                                       "requestJson" % (cmd, cmd)))
        self.assertEqual(self.answer(h, "passkey_inapp_supported", window="doc-docs-1"),
                         ("error", "Command passkey_inapp_supported not allowed by ACL"))
        self.assertEqual(self.answer(h, "dk_passkey_prf_supported", window="doc-docs-1"), True)

        prefix = "invalid args `request` for command `dk_passkey_prf`: "
        for request, reason in [
            (None, "command dk_passkey_prf missing required key request"),
            (5, "invalid type: integer `5`, expected a PrfRequest record"),
            ("x", 'invalid type: string "x", expected a PrfRequest record'),
            ({"rpId": RP}, "missing field `salt`"),
            ({"salt": "AA"}, "missing field `rpId`"),
            ({"rpId": RP, "salt": 5}, "invalid type: integer `5`, expected a string"),
            ({"salt": 5}, "invalid type: integer `5`, expected a string"),
            ({"rpId": RP, "salt": "AA", "allowCredentials": "AA"}, 'invalid type: string "AA", expected a sequence'),
            ({"rpId": RP, "salt": "AA", "allowCredentials": None}, "invalid type: null, expected a sequence"),
            ({"rpId": RP, "salt": "AA", "allowCredentials": ["AA", 5]}, "invalid type: integer `5`, expected a string"),
            ([RP], "invalid length 1, expected 2 or 3 elements"),
            ([RP, "AA", [], "x"], "invalid length 4, expected 2 or 3 elements"),
            ([RP, 7], "invalid type: integer `7`, expected a string"),
        ]:
            args = {} if request is None else {"request": request}
            self.assertEqual(self.answer(h, "dk_passkey_prf", args), ("error", prefix + reason), request)
        # Other keys are ignored; the array form works as the object form.
        self.assertEqual(self.answer(h, "dk_passkey_prf", {"request": {"rpId": RP, "salt": "AA", "x": 1}}),
                         STARTED)
        self.assertEqual(self.answer(h, "dk_passkey_prf", {"request": [RP, "AA"]}), STARTED)
        self.assertEqual(self.answer(h, "dk_passkey_prf", {"request": [RP, "AA", ["AA"]]}, window="doc-docs-1"),
                         STARTED)
        self.assertEqual(h.close(), 0)

    def prf_cases(self, h, rp):
        ids = lambda n, text="AA": [text] * n
        for request, outcome in [
            ({"rpId": rp, "salt": "A" * 342}, STARTED),  # 256 bytes
            ({"rpId": rp, "salt": "A" * 343}, invalid("salt is 1 to 256 bytes")),
            ({"rpId": rp, "salt": "A" * 344}, invalid("salt is 1 to 256 bytes")),
            ({"rpId": rp, "salt": "A" * 345}, invalid("salt is too large")),
            ({"rpId": rp, "salt": ""}, invalid("salt is 1 to 256 bytes")),
            ({"rpId": rp, "salt": "AA=="}, invalid("salt is not unpadded base64url")),
            ({"rpId": rp, "salt": "AA", "allowCredentials": ids(64)}, STARTED),
            ({"rpId": rp, "salt": "AA", "allowCredentials": ids(65)}, invalid("too many allowCredentials")),
            ({"rpId": rp, "salt": "AA", "allowCredentials": ids(65, "*")}, invalid("too many allowCredentials")),
            ({"rpId": rp, "salt": "AA", "allowCredentials": ["A" * 1364]}, STARTED),  # 1023 bytes
            ({"rpId": rp, "salt": "AA", "allowCredentials": ["A" * 1366]},  # 1024 bytes
             invalid("a credential ID is 1 to 1023 bytes")),
            ({"rpId": rp, "salt": "AA", "allowCredentials": ["AA", ""]}, invalid("a credential ID is 1 to 1023 bytes")),
            ({"rpId": rp, "salt": "AA", "allowCredentials": ["A" * 1369]}, invalid("allowCredentials is too large")),
            ({"rpId": rp, "salt": "AA", "allowCredentials": ["AA", "A+"]},
             invalid("allowCredentials is not unpadded base64url")),
            ({"rpId": rp.upper(), "salt": "AA"}, invalid("RP ID %s is not allowed" % rp.upper())),
            ({"rpId": rp, "salt": "A" * 345, "allowCredentials": ids(65)}, invalid("salt is too large")),
        ]:
            expected = outcome if outcome == STARTED else ("error", outcome)
            self.assertEqual(self.answer(h, "dk_passkey_prf", {"request": request}), expected,
                             {k: (v if len(str(v)) < 40 else "...") for k, v in request.items()})

    def test_prf_request_checks(self):
        h = self.start()
        h.rp = RP
        self.prf_cases(h, RP)
        self.assertEqual(h.close(), 0)

    def test_prf_relying_party_is_the_release_setting(self):
        h = self.start(settings={"relyingPartyId": "passkeys.test"})
        h.rp = "passkeys.test"
        self.prf_cases(h, "passkeys.test")
        self.assertEqual(self.answer(h, "dk_passkey_prf", {"request": {"rpId": RP, "salt": "AA"}}),
                         ("error", invalid("RP ID drov.example is not allowed")))
        self.assertEqual(self.answer(h, "passkey_inapp_supported"), True)
        # The page's own relying party only.
        self.assertEqual(self.answer(h, "passkey_get", {"requestJson": '{"rpId":"drov.example","challenge":""}'}),
                         ("error", {"name": "SecurityError", "message": "drov.example is not a relying party this app may use"}))
        self.assertEqual(h.close(), 0)


if __name__ == "__main__":
    unittest.main()
