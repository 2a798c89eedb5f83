"""Passkeys on a FIDO2 security key: the scripted desktop reaches a software authenticator
(peers/soft_fido.py) through libfido2, answers its prompt through the "passkey_prompt" request,
and every result is checked here against what the key itself holds."""

import base64
import hashlib
import hmac
import io
import json
import os
import struct
import time
import unittest

import cbor2
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec

from headless import HeadlessTest, eventually
from peers.soft_fido import SoftFido

RP = "drov.example"
PIN = "4096"


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def prf_of(credential, salt):
    """What the PRF gives for a salt: hmac-secret over the WebAuthn-hashed salt, verified user."""
    return hmac.new(credential.prf_secret(True), hashlib.sha256(b"WebAuthn PRF\x00" + salt).digest(),
                    hashlib.sha256).digest()


def cose_public_key(cose):
    x, y = int.from_bytes(cose[-2], "big"), int.from_bytes(cose[-3], "big")
    return ec.EllipticCurvePublicNumbers(x, y, ec.SECP256R1()).public_key()


def read_attested(auth_data):
    """(rp id hash, flags, credential id, COSE key) of a registration's authenticator data."""
    rp_hash, flags = auth_data[:32], auth_data[32]
    length = struct.unpack(">H", auth_data[53:55])[0]
    cred_id = auth_data[55:55 + length]
    # The COSE key may be followed by the extensions.
    cose = cbor2.CBORDecoder(io.BytesIO(auth_data[55 + length:])).decode()
    return rp_hash, flags, cred_id, cose


def verify(public_key, signature, signed):
    try:
        public_key.verify(signature, signed, ec.ECDSA(hashes.SHA256()))
        return True
    except InvalidSignature:
        return False


def client_data(kind, challenge):
    return ('{"type":"webauthn.%s","challenge":"%s","origin":"https://%s","crossOrigin":false}'
            % (kind, b64(challenge), RP)).encode()


def creation(challenge, user_id, hints=(), **extra):
    options = {"rp": {"id": RP, "name": "Drov"}, "challenge": b64(challenge),
               "user": {"id": b64(user_id), "name": "ada@drov.example", "displayName": "Ada"},
               "pubKeyCredParams": [{"type": "public-key", "alg": -7}], "hints": list(hints)}
    options.update(extra)
    return {"requestJson": json.dumps(options)}


def request(challenge, **extra):
    options = {"rpId": RP, "challenge": b64(challenge)}
    options.update(extra)
    return {"requestJson": json.dumps(options)}


def refused(name, message):
    return {"ok": False, "error": {"name": name, "message": message}}


CANCELLED = refused("NotAllowedError", "the passkey request was cancelled")
REINSERT = refused("UnknownError",
                   "ASAuthorizationError 1004: too many wrong PINs; remove the security key and insert it again")
EXCLUDED = refused("InvalidStateError", "the security key already holds a credential the page excluded")
SILENT = refused("UnknownError",
                 "ASAuthorizationError 1004: the security key stopped answering; remove it and insert it again")
SECURITY_KEY = {"hints": ["security-key"], "authenticatorSelection": {"userVerification": "discouraged"}}


class SecurityKeyTest(HeadlessTest):
    def setUp(self):
        super().setUp()
        self.socket = os.path.join(self.home.runtime, "key.sock")
        self.keys = []

    def tearDown(self):
        for key in self.keys:
            key.close()
        super().tearDown()

    def key(self, **options):
        key = SoftFido(self.socket, **options)
        self.keys.append(key)
        return key

    def desktop(self, **settings):
        return self.start(settings={"fidoTestDevice": self.socket, **settings})

    def begin(self, h, cmd, args):
        """Sends the command without waiting; its answer is read by `outcome`."""
        h._next_id += 1
        rid = "c%d" % h._next_id
        h.send({"op": "invoke", "id": rid, "cmd": cmd, "args": args})
        return rid

    def outcome(self, h, rid):
        line = h.next_line(lambda l: l.get("id") == rid and "notice" not in l)
        return {k: v for k, v in line.items() if k != "id"}

    def registration_waiting_for_touch(self):
        """A security-key registration that waits for a touch that does not come."""
        key = self.key(touch="never")
        h = self.desktop()
        rid = self.begin(h, "passkey_create", creation(b"c", b"u", hints=["security-key"],
                                                       authenticatorSelection={"userVerification": "discouraged"}))
        self.prompt(h, "touch")
        self.assertTrue(key.wait_touch_request())
        return key, h, rid

    def prompt(self, h, step, **match):
        return h.notice("passkey_prompt", step=step, **match)

    def answer_prompt(self, h, **fields):
        self.assertEqual(h.request("passkey_prompt", **fields), {"id": "r%d" % h._next_id, "ok": True})

    def with_pin(self, h, rid, retries=8):
        self.assertEqual(self.prompt(h, "pin")["retries"], retries)
        self.answer_prompt(h, pin=PIN)
        self.prompt(h, "touch")
        result = self.outcome(h, rid)
        self.prompt(h, "closed")
        return result

    def test_passkey_is_created_used_and_evaluates_the_prf(self):
        key = self.key(pin=PIN)
        h = self.desktop()
        self.assertEqual(h.invoke("passkey_inapp_supported")["json"], True)
        self.assertEqual(h.invoke("dk_passkey_prf_supported")["json"], True)

        challenge, user_id = os.urandom(32), os.urandom(16)
        rid = self.begin(h, "passkey_create", creation(challenge, user_id, extensions={"prf": {}}))
        made = self.with_pin(h, rid)
        self.assertTrue(made["ok"], made)
        reg = json.loads(made["json"])
        [stored] = key.credentials()
        self.assertEqual((stored.rp_id, stored.user_id, stored.resident), (RP, user_id, True))
        self.assertEqual(unb64(reg["rawId"]), stored.credential_id)
        self.assertEqual(reg["authenticatorAttachment"], "platform")
        self.assertEqual(reg["clientExtensionResults"], {"credProps": {"rk": True}, "prf": {"enabled": True}})
        self.assertEqual(reg["response"]["transports"], ["internal", "hybrid"])
        data = unb64(reg["response"]["clientDataJSON"])
        self.assertEqual(data, client_data("create", challenge))
        attestation = cbor2.loads(unb64(reg["response"]["attestationObject"]))
        self.assertEqual(attestation["fmt"], "packed")
        auth_data = attestation["authData"]
        rp_hash, flags, cred_id, cose = read_attested(auth_data)
        self.assertEqual(rp_hash, hashlib.sha256(RP.encode()).digest())
        self.assertEqual(flags & 0x45, 0x45)  # user present, verified, attested
        self.assertEqual((cred_id, cose), (stored.credential_id, cbor2.loads(cbor2.dumps(stored.cose_key))))
        public_key = cose_public_key(cose)
        self.assertEqual(attestation["attStmt"]["alg"], -7)
        self.assertTrue(verify(public_key, attestation["attStmt"]["sig"],
                               auth_data + hashlib.sha256(data).digest()))

        # The PRF: 32 bytes, the same twice, another for another salt; all as the key computes.
        outputs = []
        for salt in (b"wallet", b"wallet", b"other"):
            rid = self.begin(h, "dk_passkey_prf", {"request": {"rpId": RP, "salt": b64(salt),
                                                               "allowCredentials": [reg["id"]]}})
            got = self.with_pin(h, rid)
            self.assertTrue(got["ok"], got)
            self.assertEqual(unb64(got["json"]), prf_of(stored, salt))
            outputs.append(got["json"])
        self.assertEqual(outputs[0], outputs[1])
        self.assertNotEqual(outputs[0], outputs[2])
        self.assertEqual(len(unb64(outputs[0])), 32)

        # An assertion from the page, with both PRF salts, verified with the stored key.
        challenge = os.urandom(32)
        rid = self.begin(h, "passkey_get", request(challenge, extensions={
            "prf": {"eval": {"first": b64(b"one"), "second": b64(b"two")}}}))
        got = self.with_pin(h, rid)
        assertion = json.loads(got["json"])
        response = assertion["response"]
        self.assertEqual(unb64(assertion["id"]), stored.credential_id)
        self.assertEqual(unb64(response["userHandle"]), user_id)
        self.assertEqual(unb64(response["clientDataJSON"]), client_data("get", challenge))
        signed = unb64(response["authenticatorData"]) + hashlib.sha256(unb64(response["clientDataJSON"])).digest()
        self.assertTrue(verify(stored.public_key, unb64(response["signature"]), signed))
        self.assertEqual(assertion["clientExtensionResults"]["prf"]["results"],
                         {"first": b64(prf_of(stored, b"one")), "second": b64(prf_of(stored, b"two"))})
        self.assertEqual(h.close(), 0)

    def test_security_key_registration_keeps_its_rules(self):
        key = self.key()
        h = self.desktop()
        rid = self.begin(h, "passkey_create", creation(os.urandom(32), b"u1", hints=["security-key"],
                                                       authenticatorSelection={"userVerification": "discouraged"}))
        self.prompt(h, "touch")
        reg = json.loads(self.outcome(h, rid)["json"])
        [stored] = key.credentials()
        self.assertFalse(stored.resident)
        self.assertEqual((reg["authenticatorAttachment"], reg["response"]["transports"],
                          reg["clientExtensionResults"]), ("cross-platform", ["usb"], {}))
        # The page excludes what the key already holds: refused once the user has touched it.
        excluded = [{"type": "public-key", "id": reg["id"], "transports": ["usb"]}]
        rid = self.begin(h, "passkey_create", creation(os.urandom(32), b"u1", hints=["security-key"],
                                                       excludeCredentials=excluded,
                                                       authenticatorSelection={"userVerification": "discouraged"}))
        self.assertEqual(self.outcome(h, rid), refused(
            "InvalidStateError", "the security key already holds a credential the page excluded"))
        self.assertEqual(len(key.credentials()), 1)
        self.assertEqual(h.close(), 0)

    def test_cancel_while_waiting_for_a_key_and_for_a_touch(self):
        h = self.desktop()
        # No key yet: the prompt asks for one, and Cancel answers the page.
        rid = self.begin(h, "passkey_get", request(b"c"))
        self.assertEqual(self.prompt(h, "insert")["rp_id"], RP)
        self.answer_prompt(h, cancel=True)
        self.assertEqual(self.outcome(h, rid), CANCELLED)
        self.prompt(h, "closed")
        self.assertEqual(h.request("passkey_prompt", cancel=True)["error"], "no passkey prompt")

        # A key plugged in while the prompt waits is used.
        rid = self.begin(h, "passkey_create", creation(b"c", b"u", hints=["security-key"],
                                                       authenticatorSelection={"userVerification": "discouraged"}))
        self.prompt(h, "insert")
        key = self.key(touch="never")
        self.prompt(h, "touch")
        self.assertTrue(key.wait_touch_request())
        self.answer_prompt(h, cancel=True)
        self.assertEqual(self.outcome(h, rid), CANCELLED)
        # The key was told: it stopped waiting for the touch.
        deadline = time.monotonic() + 10
        while key.waiting_for_touch and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(key.waiting_for_touch)
        self.assertEqual(key.credentials(), [])

        # Nothing is left running: the next ceremony starts and finishes.
        key.set_touch("auto")
        rid = self.begin(h, "passkey_create", creation(b"c", b"u", hints=["security-key"],
                                                       authenticatorSelection={"userVerification": "discouraged"}))
        self.assertTrue(self.outcome(h, rid)["ok"])
        self.assertEqual(h.close(), 0)

    def test_wrong_pin_asks_again_and_a_blocked_pin_fails(self):
        key = self.key(pin=PIN)
        h = self.desktop()
        rid = self.begin(h, "passkey_create", creation(b"c", b"u"))
        self.assertEqual(self.prompt(h, "pin")["retries"], 8)
        # An empty entry is asked again, and the key hears nothing of it.
        self.answer_prompt(h, pin="")
        self.assertEqual(self.prompt(h, "pin")["retries"], 8)
        self.assertEqual(key.commands("makeCredential"), [])
        self.answer_prompt(h, pin="0000")
        self.assertEqual(self.prompt(h, "pin")["retries"], 7)
        self.answer_prompt(h, pin=PIN)
        self.prompt(h, "touch")
        self.assertTrue(self.outcome(h, rid)["ok"])
        self.assertEqual((key.pin, key.retries), (PIN, 8))
        self.prompt(h, "closed")
        self.assertEqual(h.close(), 0)

        blocked = self.key(pin=PIN, retries=0)
        h = self.desktop()
        rid = self.begin(h, "dk_passkey_prf", {"request": {"rpId": RP, "salt": "AA"}})
        self.assertEqual(self.outcome(h, rid), refused(
            "UnknownError", "ASAuthorizationError 1004: the security key's PIN is blocked; reset the key to use it again"))
        self.assertNotIn("pin", [n.get("step") for n in h.notices() if n["notice"] == "passkey_prompt"])
        self.assertEqual(blocked.credentials(), [])
        self.assertEqual(h.close(), 0)

    def test_a_second_ceremony_is_refused_while_one_waits(self):
        key, h, rid = self.registration_waiting_for_touch()
        self.assertEqual(h.invoke("passkey_get", request(b"d")),
                         {"id": "r%d" % h._next_id, **refused("InvalidStateError", "a passkey request is already running")})
        # The PRF has a slot of its own, but the key is taken.
        self.assertEqual(h.invoke("dk_passkey_prf", {"request": {"rpId": RP, "salt": "AA"}})["error"],
                         {"name": "UnknownError",
                          "message": "ASAuthorizationError 1004: another passkey request is using the security key"})
        key.touch()
        self.assertTrue(self.outcome(h, rid)["ok"])
        self.assertEqual(h.close(), 0)

    def test_quitting_during_a_ceremony_stops_it(self):
        key, h, rid = self.registration_waiting_for_touch()
        h.send({"op": "quit"})
        self.assertEqual(h.wait(timeout=20), 0)
        self.assertFalse(key.waiting_for_touch)
        self.assertEqual(key.credentials(), [])


    def made(self, h, rid, pin=None, retries=8):
        """The registration of a ceremony, with the PIN typed when given."""
        got = self.with_pin(h, rid, retries) if pin else self.outcome(h, rid)
        self.assertTrue(got["ok"], got)
        return json.loads(got["json"])

    def test_cancel_ends_what_a_misbehaving_key_never_finishes(self):
        key = self.key()
        h = self.desktop()
        for fault in ("cut", "other_channel", "ignore_cancel"):
            with self.subTest(fault=fault):
                key.fault = fault
                key.set_touch("never" if fault == "ignore_cancel" else "auto")
                before = len(key.commands("makeCredential"))
                rid = self.begin(h, "passkey_create", creation(os.urandom(32), b"u", **SECURITY_KEY))
                self.prompt(h, "touch")
                if fault == "ignore_cancel":
                    self.assertTrue(key.wait_touch_request())
                else:  # the key has sent what it will of its answer
                    self.assertTrue(eventually(lambda: [e["status"] is not None
                                                        for e in key.commands("makeCredential")[before:]] == [True]))
                self.answer_prompt(h, cancel=True)
                self.assertEqual(self.outcome(h, rid), CANCELLED)
                self.prompt(h, "closed")
                # The stuck call let go of the key.
                self.assertTrue(eventually(lambda: not key.waiting_for_touch))
                # The slot is free again, for the page and for the PRF.
                key.fault = None
                key.set_touch("auto")
                rid = self.begin(h, "passkey_create", creation(os.urandom(32), b"u", **SECURITY_KEY))
                self.assertTrue(self.outcome(h, rid)["ok"])
                rid = self.begin(h, "dk_passkey_prf", {"request": {"rpId": RP, "salt": "AA"}})
                self.assertEqual(self.outcome(h, rid), refused(
                    "UnknownError", "ASAuthorizationError 1004: the security key has no PIN; set one to use it here"))
        self.assertEqual(h.close(), 0)

    def test_cancel_answers_at_once_while_a_wedged_key_blocks_writes(self):
        key = self.key(fault="stall")
        h = self.desktop()
        # A request of many reports, which the key stops taking part of the way through.
        excluded = [{"type": "public-key", "id": b64(os.urandom(48))} for _ in range(12)]
        rid = self.begin(h, "passkey_create", creation(os.urandom(32), b"u", excludeCredentials=excluded,
                                                       **SECURITY_KEY))
        self.prompt(h, "touch")
        # The program's socket holds a few reports: with these unread, its next write blocks.
        self.assertTrue(eventually(lambda: key.stalled and key.unread() >= 4 * 64), key.unread())
        self.answer_prompt(h, cancel=True)
        self.assertEqual(self.outcome(h, rid), CANCELLED)
        self.prompt(h, "closed")
        # Once the key takes reports again, the next ceremony has it.
        key.fault = None
        rid = self.begin(h, "passkey_create", creation(os.urandom(32), b"u", **SECURITY_KEY))
        self.assertTrue(self.outcome(h, rid)["ok"])
        self.assertEqual(h.close(), 0)

    def test_a_key_that_goes_silent_fails_in_words(self):
        key = self.key()
        h = self.desktop(fidoSilenceMs=1000)
        for fault in ("cut", "other_channel"):
            with self.subTest(fault=fault):
                key.fault = fault
                rid = self.begin(h, "passkey_create", creation(os.urandom(32), b"u", **SECURITY_KEY))
                self.assertEqual(self.outcome(h, rid), SILENT)
                self.prompt(h, "closed")
        self.assertEqual(h.close(), 0)

    def test_after_three_wrong_pins_the_key_must_be_plugged_in_again(self):
        key = self.key(pin=PIN)
        h = self.desktop()
        rid = self.begin(h, "passkey_create", creation(b"c", b"u"))
        for retries in (8, 7, 6):
            self.assertEqual(self.prompt(h, "pin")["retries"], retries)
            self.answer_prompt(h, pin="0000")
        self.assertEqual(self.outcome(h, rid), REINSERT)
        self.prompt(h, "closed")
        # The next ceremony says so at once: no PIN is asked.
        rid = self.begin(h, "passkey_create", creation(b"c", b"u"))
        self.assertEqual(self.outcome(h, rid), REINSERT)
        self.assertNotIn("pin", [n.get("step") for n in h.notices() if n["notice"] == "passkey_prompt"])
        # Out and in again: the PIN is asked, with the tries the key has left.
        key.unplug()
        key.power_cycle()
        key.plug()
        rid = self.begin(h, "passkey_create", creation(b"c", b"u"))
        self.made(h, rid, pin=PIN, retries=5)
        self.assertEqual(key.retries, 8)
        self.assertEqual(h.close(), 0)

    def test_long_allow_lists_are_sent_in_parts_the_key_takes(self):
        key = self.key(pin=PIN, max_list=8, max_id=64)
        h = self.desktop()
        reg = self.made(h, self.begin(h, "passkey_create", creation(os.urandom(32), b"u")), pin=PIN)
        mine = unb64(reg["id"])
        others = [os.urandom(48) for _ in range(9)]
        # An id longer than the key takes is left out; the page's own comes last.
        listed = others[:4] + [os.urandom(100)] + others[4:] + [mine]
        sent = others + [mine]
        rid = self.begin(h, "passkey_get", request(os.urandom(32), allowCredentials=[
            {"type": "public-key", "id": b64(i)} for i in listed]))
        got = self.with_pin(h, rid)
        self.assertTrue(got["ok"], got)
        self.assertEqual(unb64(json.loads(got["json"])["id"]), mine)
        asked = [([d["id"] for d in e["params"][3]], e["params"].get(5, {}).get("up", True))
                 for e in key.commands("getAssertion")]
        # Part by part without a touch, then the real assertion with the one that matched.
        self.assertEqual(asked, [(sent[:8], False), (sent[8:], False), ([mine], True)])
        # The PRF takes 64 ids; the key gets them the same way.
        rid = self.begin(h, "dk_passkey_prf", {"request": {"rpId": RP, "salt": b64(b"s"),
                                                           "allowCredentials": [b64(i) for i in sent]}})
        self.assertEqual(unb64(self.with_pin(h, rid)["json"]), prf_of(key.credentials()[0], b"s"))
        # None of them on the key.
        rid = self.begin(h, "passkey_get", request(os.urandom(32), allowCredentials=[
            {"type": "public-key", "id": b64(i)} for i in others]))
        self.assertEqual(self.outcome(h, rid), refused(
            "UnknownError", "ASAuthorizationError 1004: the security key holds no passkey for " + RP))
        self.assertEqual(h.close(), 0)

    def test_a_key_without_an_algorithm_list_is_offered_each_in_turn(self):
        key = self.key(algorithms=False)
        h = self.desktop()
        params = [{"type": "public-key", "alg": -8}, {"type": "public-key", "alg": -7}]
        reg = self.made(h, self.begin(h, "passkey_create", creation(os.urandom(32), b"u", pubKeyCredParams=params,
                                                                      **SECURITY_KEY)))
        self.assertEqual(unb64(reg["id"]), key.credentials()[0].credential_id)
        self.assertEqual([e["params"][4] for e in key.commands("makeCredential")], [params[:1], params[1:]])
        self.assertEqual(h.close(), 0)

    def test_a_registration_never_replaces_an_excluded_passkey(self):
        key = self.key(max_list=2)
        h = self.desktop()
        reg = self.made(h, self.begin(h, "passkey_create", creation(os.urandom(32), b"u")))
        [stored] = key.credentials()
        for excluded in ([reg["id"]], [b64(os.urandom(48)), b64(os.urandom(48)), reg["id"]]):
            with self.subTest(excluded=len(excluded)):
                rid = self.begin(h, "passkey_create", creation(os.urandom(32), b"u", excludeCredentials=[
                    {"type": "public-key", "id": i} for i in excluded]))
                self.assertEqual(self.outcome(h, rid), EXCLUDED)
                self.assertEqual(key.credentials(), [stored])
                self.assertEqual(key.commands("makeCredential")[-1]["params"][5],
                                 [{"id": stored.credential_id, "type": "public-key"}])
        rid = self.begin(h, "passkey_get", request(os.urandom(32), allowCredentials=[{"type": "public-key",
                                                                                       "id": reg["id"]}]))
        self.assertTrue(self.outcome(h, rid)["ok"])
        self.assertEqual(h.close(), 0)

    def test_the_user_chooses_among_the_passkeys_the_key_holds(self):
        key = self.key(pin=PIN)
        h = self.desktop()
        people = [(os.urandom(16), "ada@drov.example", "Ada"), (os.urandom(16), "bob@drov.example", None)]
        for user_id, name, display in people:
            user = {"id": b64(user_id), "name": name, **({"displayName": display} if display else {})}
            self.made(h, self.begin(h, "passkey_create", creation(os.urandom(32), user_id, user=user)), pin=PIN)
        ada = next(c for c in key.credentials() if c.user_id == people[0][0])
        rid = self.begin(h, "passkey_get", request(os.urandom(32)))
        self.prompt(h, "pin")
        self.answer_prompt(h, pin=PIN)
        # The newest first, as the key lists them.
        shown = self.prompt(h, "choose")
        self.assertEqual(shown["accounts"], [{"name": "bob@drov.example", "display_name": None},
                                             {"name": "ada@drov.example", "display_name": "Ada"}])
        for wrong in ({"account": 2}, {"account": -1}, {"account": "1"}):
            self.assertEqual(h.request("passkey_prompt", **wrong)["error"], "no such account")
        self.assertEqual(h.request("passkey_prompt", pin=PIN)["error"], "no passkey prompt")
        self.answer_prompt(h, account=1)
        got = json.loads(self.outcome(h, rid)["json"])
        self.assertEqual((unb64(got["id"]), unb64(got["response"]["userHandle"])), (ada.credential_id, ada.user_id))
        signed = unb64(got["response"]["authenticatorData"]) + hashlib.sha256(
            unb64(got["response"]["clientDataJSON"])).digest()
        self.assertTrue(verify(ada.public_key, unb64(got["response"]["signature"]), signed))
        self.prompt(h, "closed")
        # Cancel at the choice is the page's cancel; an account asked elsewhere is no account.
        rid = self.begin(h, "passkey_get", request(os.urandom(32)))
        self.prompt(h, "pin")
        self.assertEqual(h.request("passkey_prompt", account=0)["error"], "no such account")
        self.answer_prompt(h, pin=PIN)
        self.prompt(h, "choose")
        self.answer_prompt(h, cancel=True)
        self.assertEqual(self.outcome(h, rid), CANCELLED)
        self.assertEqual(h.close(), 0)


if __name__ == "__main__":
    unittest.main()
