"""Passkeys on the scripted desktop: Linux has no platform authenticator, so the commands say so,
after the framework's argument checks and, for the PRF, after the request's own checks."""

import unittest

from headless import HeadlessTest

RP = "drov.example"
NO_PASSKEYS = {"name": "NotSupportedError",
               "message": "passkeys in the app need a platform authenticator, and this system has none"}
NO_PRF = {"name": "PrfUnsupported", "message": "passkey PRF needs a platform authenticator, and this system has none"}


def invalid(message):
    return {"name": "InvalidInput", "message": message}


class PasskeyTest(HeadlessTest):
    def answer(self, h, cmd, args=None, **fields):
        reply = h.invoke(cmd, args, **fields)
        return reply["json"] if reply["ok"] else ("error", reply["error"])

    def test_linux_answers_and_argument_errors(self):
        h = self.start()
        self.assertEqual(self.answer(h, "passkey_inapp_supported"), False)
        self.assertEqual(self.answer(h, "dk_passkey_prf_supported"), False)
        for cmd in ("passkey_get", "passkey_create"):
            for window in ("main", "doc-docs-1"):
                # Refused before the options are read, whatever they are.
                self.assertEqual(self.answer(h, cmd, {"requestJson": "not json"}, window=window), ("error", NO_PASSKEYS))
            self.assertEqual(self.answer(h, cmd, {"requestJson": 5}),
                             ("error", "invalid args `requestJson` for command `%s`: invalid type: integer `5`, "
                                       "expected a string" % cmd))
            self.assertEqual(self.answer(h, cmd, {}),
                             ("error", "invalid args `requestJson` for command `%s`: command %s missing required key "
                                       "requestJson" % (cmd, cmd)))
        self.assertEqual(self.answer(h, "passkey_inapp_supported", window="doc-docs-1"),
                         ("error", "Command passkey_inapp_supported not allowed by ACL"))
        self.assertEqual(self.answer(h, "dk_passkey_prf_supported", window="doc-docs-1"), False)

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
                         ("error", NO_PRF))
        self.assertEqual(self.answer(h, "dk_passkey_prf", {"request": [RP, "AA"]}), ("error", NO_PRF))
        self.assertEqual(self.answer(h, "dk_passkey_prf", {"request": [RP, "AA", ["AA"]]}, window="doc-docs-1"),
                         ("error", NO_PRF))
        self.assertEqual(h.close(), 0)

    def prf_cases(self, h, rp):
        ids = lambda n, text="AA": [text] * n
        for request, outcome in [
            ({"rpId": rp, "salt": "A" * 342}, NO_PRF),  # 256 bytes
            ({"rpId": rp, "salt": "A" * 343}, invalid("salt is 1 to 256 bytes")),
            ({"rpId": rp, "salt": "A" * 344}, invalid("salt is 1 to 256 bytes")),
            ({"rpId": rp, "salt": "A" * 345}, invalid("salt is too large")),
            ({"rpId": rp, "salt": ""}, invalid("salt is 1 to 256 bytes")),
            ({"rpId": rp, "salt": "AA=="}, invalid("salt is not unpadded base64url")),
            ({"rpId": rp, "salt": "AA", "allowCredentials": ids(64)}, NO_PRF),
            ({"rpId": rp, "salt": "AA", "allowCredentials": ids(65)}, invalid("too many allowCredentials")),
            ({"rpId": rp, "salt": "AA", "allowCredentials": ids(65, "*")}, invalid("too many allowCredentials")),
            ({"rpId": rp, "salt": "AA", "allowCredentials": ["A" * 1364]}, NO_PRF),  # 1023 bytes
            ({"rpId": rp, "salt": "AA", "allowCredentials": ["A" * 1366]},  # 1024 bytes
             invalid("a credential ID is 1 to 1023 bytes")),
            ({"rpId": rp, "salt": "AA", "allowCredentials": ["AA", ""]}, invalid("a credential ID is 1 to 1023 bytes")),
            ({"rpId": rp, "salt": "AA", "allowCredentials": ["A" * 1369]}, invalid("allowCredentials is too large")),
            ({"rpId": rp, "salt": "AA", "allowCredentials": ["AA", "A+"]},
             invalid("allowCredentials is not unpadded base64url")),
            ({"rpId": rp.upper(), "salt": "AA"}, invalid("RP ID %s is not allowed" % rp.upper())),
            ({"rpId": rp, "salt": "A" * 345, "allowCredentials": ids(65)}, invalid("salt is too large")),
        ]:
            self.assertEqual(self.answer(h, "dk_passkey_prf", {"request": request}), ("error", outcome),
                             {k: (v if len(str(v)) < 40 else "...") for k, v in request.items()})

    def test_prf_request_checks(self):
        h = self.start()
        self.prf_cases(h, RP)
        self.assertEqual(h.close(), 0)

    def test_prf_relying_party_is_the_release_setting(self):
        h = self.start(settings={"relyingPartyId": "passkeys.test"})
        self.prf_cases(h, "passkeys.test")
        self.assertEqual(self.answer(h, "dk_passkey_prf", {"request": {"rpId": RP, "salt": "AA"}}),
                         ("error", invalid("RP ID drov.example is not allowed")))
        self.assertEqual(self.answer(h, "passkey_inapp_supported"), False)
        self.assertEqual(h.close(), 0)


if __name__ == "__main__":
    unittest.main()
