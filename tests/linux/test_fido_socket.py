"""libfido2 against the software authenticator, reached through the socket transport.

fido_socket_probe (C++, libfido2) runs the ceremonies; what it returns is checked here on its
own: signatures with python3-fido2 and the credential's public key as the key stored it, PRF
outputs as HMAC-SHA-256 under the credential's secret."""

import hashlib
import hmac
import json
import os
import socket
import subprocess
import sys
import tempfile
import unittest

from peers import soft_fido  # first: it makes Debian's cbor2 and fido2 importable
from peers.soft_fido import SoftFido

from fido2 import cbor
from fido2.attestation import PackedAttestation
from fido2.cose import CoseKey
from fido2.ctap2 import AuthenticatorData

PROBE = os.environ.get("FIDO_SOCKET_PROBE", "")
RP = "morva.example.test"
PIN = "4321"


def cdh(tag):
    return hashlib.sha256(tag.encode()).digest()


class FidoCase(unittest.TestCase):
    pin = PIN
    retries = 8
    uv_secrets = False

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "key.sock")
        self.key = SoftFido(self.path, pin=self.pin, retries=self.retries, uv_secrets=self.uv_secrets)

    def tearDown(self):
        self.key.close()
        self.dir.cleanup()

    def probe(self, **req):
        req.setdefault("socket", self.path)
        done = subprocess.run([PROBE, json.dumps(req)], capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def start_probe(self, cancel=True, **req):
        """A probe whose call waits; with cancel, a line on its stdin cancels it."""
        req.update(socket=self.path, cancel=cancel)
        return subprocess.Popen([PROBE, json.dumps(req)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def make(self, **req):
        req.setdefault("rp", RP)
        req.setdefault("cdh", cdh("create").hex())
        return self.probe(op="make", **req)

    def get(self, **req):
        req.setdefault("rp", RP)
        req.setdefault("cdh", cdh("get").hex())
        return self.probe(op="get", **req)

    def stored(self, cred_id):
        found = [c for c in self.key.credentials() if c.credential_id.hex() == cred_id]
        self.assertEqual(len(found), 1)
        return found[0]

    def check_attestation(self, made, client_data_hash):
        """The packed self attestation verifies over authData || clientDataHash, with the key
        the authenticator stored for that credential."""
        auth_data = AuthenticatorData(bytes.fromhex(made["authdata"]))
        statement = cbor.decode(bytes.fromhex(made["attstmt"]))
        PackedAttestation().verify(statement, auth_data, client_data_hash)
        self.assertEqual(auth_data.rp_id_hash, hashlib.sha256(RP.encode()).digest())
        cred = auth_data.credential_data
        self.assertEqual(cred.credential_id.hex(), made["id"])
        stored = self.stored(made["id"])
        self.assertEqual(dict(cred.public_key), stored.cose_key)
        return auth_data

    def check_assertion(self, assertion, client_data_hash):
        auth_data = AuthenticatorData(cbor.decode(bytes.fromhex(assertion["authdata_cbor"])))
        stored = self.stored(assertion["id"])
        CoseKey.parse(stored.cose_key).verify(auth_data + client_data_hash, bytes.fromhex(assertion["sig"]))
        self.assertEqual(auth_data.rp_id_hash, hashlib.sha256(RP.encode()).digest())
        return auth_data, stored


class Ceremonies(FidoCase):
    def test_info_tells_the_pin_and_extensions(self):
        info = self.probe(op="info")
        self.assertEqual(info["result"], "FIDO_ERR_SUCCESS")
        self.assertIn("FIDO_2_1", info["versions"])
        self.assertEqual(info["extensions"], ["hmac-secret"])
        self.assertTrue(info["options"]["clientPin"])
        self.assertTrue(info["options"]["rk"])
        self.assertIn(2, info["protocols"])
        self.assertTrue(info["has_pin"])

    def test_create_then_get_with_pin_and_prf(self):
        self.create_then_get(protocol=2)

    def test_pin_protocol_one(self):
        self.key.pin_protocols = [1]
        self.create_then_get(protocol=1)

    def create_then_get(self, protocol):
        made = self.make(pin=PIN, rk=True, hmac=True, user_id="0102")
        self.assertEqual(made["result"], "FIDO_ERR_SUCCESS")
        self.assertEqual(made["fmt"], "packed")
        self.assertEqual(made["x5c"], "")
        auth_data = self.check_attestation(made, cdh("create"))
        self.assertTrue(auth_data.is_user_verified())
        self.assertEqual(auth_data.extensions, {"hmac-secret": True})
        stored = self.stored(made["id"])
        self.assertTrue(stored.resident)
        self.assertEqual(stored.user_id, bytes([1, 2]))
        # the PIN went through the protocol, as a token with permissions for this relying party
        pin_calls = [e["params"] for e in self.key.commands("clientPin")]
        self.assertIn(0x09, [p[2] for p in pin_calls])
        self.assertTrue(all(p[1] == protocol for p in pin_calls))

        outputs = {}
        for salt in ("a", "a", "b"):
            salt_bytes = hashlib.sha256(salt.encode()).digest()
            got = self.get(pin=PIN, salt=salt_bytes.hex())
            self.assertEqual(got["result"], "FIDO_ERR_SUCCESS")
            self.assertEqual(self.key.commands("getAssertion")[-1]["params"][4]["hmac-secret"].get(4, 1), protocol)
            [assertion] = got["assertions"]
            self.assertEqual(assertion["id"], made["id"])
            self.assertEqual(assertion["user_id"], "0102")
            auth_data, stored = self.check_assertion(assertion, cdh("get"))
            self.assertTrue(auth_data.is_user_verified())
            expected = hmac.new(stored.cred_random_uv, salt_bytes, hashlib.sha256).hexdigest()
            self.assertEqual(assertion["hmac_secret"], expected)
            outputs.setdefault(salt, set()).add(assertion["hmac_secret"])
        self.assertEqual(len(outputs["a"]), 1)
        self.assertNotEqual(outputs["a"], outputs["b"])

    def test_excluded_credential_is_refused_after_a_touch(self):
        made = self.make(pin=PIN)
        again = self.make(pin=PIN, exclude=["00" * 16, made["id"]])
        self.assertEqual(again["result"], "FIDO_ERR_CREDENTIAL_EXCLUDED")
        self.assertEqual(len(self.key.credentials()), 1)
        # a credential of another relying party excludes nothing
        other = self.make(pin=PIN, rp="other.example.test", exclude=[made["id"]])
        self.assertEqual(other["result"], "FIDO_ERR_SUCCESS")

    def test_allow_list_and_several_discoverable_credentials(self):
        first = self.make(pin=PIN, rk=True, user_id="01")
        second = self.make(pin=PIN, rk=True, user_id="02")
        self.make(pin=PIN, rk=True, rp="other.example.test", user_id="03")
        got = self.get(pin=PIN)
        self.assertEqual(got["result"], "FIDO_ERR_SUCCESS")
        self.assertEqual({a["id"] for a in got["assertions"]}, {first["id"], second["id"]})
        for assertion in got["assertions"]:
            self.check_assertion(assertion, cdh("get"))
        only = self.get(allow=[second["id"]])
        self.assertEqual([a["id"] for a in only["assertions"]], [second["id"]])
        self.assertEqual(self.get(allow=["00" * 16])["result"], "FIDO_ERR_NO_CREDENTIALS")

    def test_wrong_pin_then_right(self):
        self.assertEqual(self.make(pin="0000")["result"], "FIDO_ERR_PIN_INVALID")
        self.assertEqual(self.probe(op="retries")["retries"], 7)
        self.assertEqual(self.make(pin=PIN)["result"], "FIDO_ERR_SUCCESS")
        self.assertEqual(self.probe(op="retries")["retries"], 8)

    def test_three_wrong_in_a_row_need_a_power_cycle(self):
        for _ in range(2):
            self.assertEqual(self.make(pin="0000")["result"], "FIDO_ERR_PIN_INVALID")
        self.assertEqual(self.make(pin="0000")["result"], "FIDO_ERR_PIN_AUTH_BLOCKED")
        self.assertEqual(self.make(pin=PIN)["result"], "FIDO_ERR_PIN_AUTH_BLOCKED")
        self.key.power_cycle()
        self.assertEqual(self.make(pin=PIN)["result"], "FIDO_ERR_SUCCESS")

    def test_cancel_while_waiting_for_a_touch(self):
        self.key.set_touch("never")
        for op in ("make", "get"):
            if op == "get":
                self.key.touch()
                self.make(pin=PIN, rk=True)
            running = self.start_probe(op=op, rp=RP, cdh=cdh(op).hex(), pin=PIN)
            try:
                self.assertTrue(self.key.wait_touch_request(10))
                out, err = running.communicate("cancel\n", timeout=30)
            finally:
                running.kill()
            self.assertEqual(json.loads(out)["result"], "FIDO_ERR_KEEPALIVE_CANCEL", err)
            self.assertFalse(self.key.waiting_for_touch)
        self.assertEqual(len(self.key.commands("cancel")), 2)
        self.assertEqual(len(self.key.credentials()), 1)

    def test_a_readers_call_ends_on_libfido2s_time_out(self):
        """A reader's key (libfido2's own functions, which no guard stops) is given the guard's
        silence as libfido2's time-out for the whole call; a USB key waiting for a touch, with
        keepalives, is not."""
        self.key.set_touch(15)  # touched after 1.5 s of keepalives
        for path, result in (("nfc:/sys/devices/pci0000:00/nfc0", "FIDO_ERR_RX"),
                             ("pcsc://slot0", "FIDO_ERR_RX"),
                             ("/dev/hidraw3", "FIDO_ERR_SUCCESS")):
            with self.subTest(path=path):
                made = self.make(pin=PIN, **{"as": path, "silence_ms": 600})
                self.assertEqual((made["result"], made.get("stage")), (result, None))  # the call's, not the open's
        self.assertEqual(len(self.key.credentials()), 1)

    def test_touch_after_keepalives(self):
        self.key.set_touch(3)
        self.assertEqual(self.make(pin=PIN)["result"], "FIDO_ERR_SUCCESS")

    def test_touch_probe(self):
        """libfido2's touch probe (a request the key refuses once touched) sees the touch."""
        self.key.set_touch("never")
        self.key.touch()
        touched = self.probe(op="touch")
        self.assertEqual((touched["result"], touched["touched"]), ("FIDO_ERR_SUCCESS", True))
        self.assertEqual(self.key.credentials(), [])

    def test_key_pulled_out_during_a_ceremony(self):
        self.key.set_touch("never")
        running = self.start_probe(cancel=False, op="make", rp=RP, cdh=cdh("make").hex(), pin=PIN)
        try:
            self.assertTrue(self.key.wait_touch_request(10))
            self.key.unplug()
            out, err = running.communicate("", timeout=30)
        finally:
            running.kill()
        self.assertEqual(json.loads(out)["result"], "FIDO_ERR_RX", err)
        self.assertEqual(self.probe(op="info")["stage"], "open")
        self.key.plug()
        self.assertEqual(self.probe(op="info")["result"], "FIDO_ERR_SUCCESS")


class NoPin(FidoCase):
    pin = None

    def test_prf_with_two_salts_without_verification(self):
        info = self.probe(op="info")
        self.assertFalse(info["options"]["clientPin"])
        made = self.make(rk=True, hmac=True)
        self.check_attestation(made, cdh("create"))
        salts = hashlib.sha256(b"one").digest() + hashlib.sha256(b"two").digest()
        got = self.get(salt=salts.hex())
        [assertion] = got["assertions"]
        auth_data, stored = self.check_assertion(assertion, cdh("get"))
        self.assertFalse(auth_data.is_user_verified())
        expected = b"".join(hmac.new(stored.cred_random, s, hashlib.sha256).digest()
                            for s in (salts[:32], salts[32:]))
        self.assertEqual(assertion["hmac_secret"], expected.hex())

    def test_set_pin_then_it_is_required(self):
        self.assertEqual(self.probe(op="set_pin", pin="98765")["result"], "FIDO_ERR_SUCCESS")
        self.assertEqual(self.key.pin, "98765")
        self.assertEqual(self.make()["result"], "FIDO_ERR_PIN_REQUIRED")
        self.assertEqual(self.make(pin="98765")["result"], "FIDO_ERR_SUCCESS")


class BlockedPin(FidoCase):
    retries = 1

    def test_last_wrong_pin_blocks(self):
        self.assertEqual(self.make(pin="0000")["result"], "FIDO_ERR_PIN_BLOCKED")
        self.assertEqual(self.make(pin=PIN)["result"], "FIDO_ERR_PIN_BLOCKED")
        self.assertEqual(self.probe(op="retries")["retries"], 0)


class UvSecrets(FidoCase):
    uv_secrets = True

    def test_prf_differs_with_and_without_verification(self):
        made = self.make(pin=PIN, rk=True, hmac=True)
        salt = hashlib.sha256(b"salt").digest()
        stored = self.stored(made["id"])
        expected = {uv: hmac.new(stored.prf_secret(uv), salt, hashlib.sha256).hexdigest() for uv in (True, False)}
        self.assertNotEqual(expected[True], expected[False])
        [with_pin] = self.get(pin=PIN, salt=salt.hex())["assertions"]
        [without] = self.get(salt=salt.hex())["assertions"]
        self.assertEqual(with_pin["hmac_secret"], expected[True])
        self.assertEqual(without["hmac_secret"], expected[False])


class CommandLine(unittest.TestCase):
    """The key as its own process, driven by JSON lines."""

    def test_ready_line_and_control(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "key.sock")
            key = subprocess.Popen([sys.executable, soft_fido.__file__, "--socket", path, "--pin", PIN,
                                    "--touch", "never"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            try:
                def ask(**req):
                    key.stdin.write(json.dumps(req) + "\n")
                    key.stdin.flush()
                    return json.loads(key.stdout.readline())

                self.assertEqual(json.loads(key.stdout.readline()), {"ready": path})
                self.assertEqual(ask(op="touch"), {"ok": True})
                req = {"op": "make", "socket": path, "pin": PIN, "rp": RP, "cdh": cdh("c").hex(), "hmac": True}
                made = json.loads(subprocess.run([PROBE, json.dumps(req)], capture_output=True, text=True,
                                                 timeout=30).stdout)
                self.assertEqual(made["result"], "FIDO_ERR_SUCCESS")
                [stored] = ask(op="credentials")["credentials"]
                self.assertEqual(stored["credential_id"], made["id"])
                self.assertEqual(len(bytes.fromhex(stored["cred_random"])), 32)
                self.assertEqual(ask(op="pin"), {"pin": PIN, "retries": 8})
                self.assertIn({"cmd": "makeCredential", "status": 0}, ask(op="log")["log"])
                self.assertEqual(ask(op="wait_touch", timeout=0.01), {"waiting": False})
                self.assertEqual(ask(op="unplug"), {"ok": True})
                self.assertFalse(os.path.exists(path))
                key.stdin.close()
                self.assertEqual(key.wait(timeout=10), 0)
            finally:
                key.kill()


class Transport(unittest.TestCase):
    """The read function against a plain socket: time-outs, a report cut in two, a device that
    goes away, and the report id dropped on writes."""

    def test_reads(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "raw.sock")
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listener.bind(path)
            listener.listen(1)
            probe = subprocess.Popen([PROBE, json.dumps({"op": "read", "socket": path, "ms": [50, -1, -1, -1]})],
                                     stdout=subprocess.PIPE, text=True)
            try:
                listener.settimeout(10)
                conn, _ = listener.accept()
                conn.settimeout(10)
                first, second = bytes(range(64)), bytes(range(100, 164))

                def mark():
                    got = b""
                    while len(got) < 64:
                        got += conn.recv(64 - len(got))
                    return got

                conn.sendall(first[:30])
                self.assertEqual(mark(), bytes([0]) + bytes(63))
                conn.sendall(first[30:] + second)
                self.assertEqual(mark()[0], 1)
                self.assertEqual(mark()[0], 2)
                conn.close()
                out, _ = probe.communicate(timeout=10)
            finally:
                probe.kill()
                listener.close()
        reads = json.loads(out)["reads"]
        self.assertEqual([r["n"] for r in reads], [-1, 64, 64, -1])
        self.assertEqual(reads[1]["data"], first.hex())
        self.assertEqual(reads[2]["data"], second.hex())
        self.assertEqual(reads[0]["written"], 65)

    def test_no_socket_fails_to_open(self):
        with tempfile.TemporaryDirectory() as d:
            done = subprocess.run([PROBE, json.dumps({"op": "info", "socket": os.path.join(d, "none")})],
                                  capture_output=True, text=True, timeout=30)
        out = json.loads(done.stdout)
        self.assertEqual(out["stage"], "open")
        self.assertNotEqual(out["code"], 0)


if __name__ == "__main__":
    unittest.main()
