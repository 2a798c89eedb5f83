"""Sessions end to end: the session-store key in a real keyring (gnome-keyring on a private
bus) or its file, the sealed session files opened with an independent AES-GCM, the session
commands, and the identity client's cookies across restarts, against the loopback peer."""

import base64
import json
import os
import random
import stat
import time
import unittest

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from keyring_bus import PrivateKeyring
from test_forwarding import NoDisplayHome, PeerTest

SERVICE = "inc.drov.morva"
ACCOUNT = "session-store-key"
BATCH = {"method": "POST", "path": "/pq/batch"}
ID_BATCH = {"method": "POST", "path": "/pq/batch", "target": "identity"}


def unseal(key, data):
    return AESGCM(key).decrypt(data[:12], data[12:], None)


def seal(key, plaintext):
    nonce = os.urandom(12)
    return nonce + AESGCM(key).encrypt(nonce, plaintext, None)


class BusNoDisplayHome(NoDisplayHome):
    def __init__(self, address):
        super().__init__()
        self.address = address

    def env(self):
        env = super().env()
        env["DBUS_SESSION_BUS_ADDRESS"] = self.address
        return env


class SessionTest(PeerTest):
    def path(self, name):
        return os.path.join(self.home.data_dir, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def write(self, name, data):
        os.makedirs(self.home.data_dir, exist_ok=True)
        with open(self.path(name), "wb") as f:
            f.write(data)

    def ok(self, h, cmd, args=None):
        a = h.invoke(cmd, args if args is not None else {})
        self.assertTrue(a["ok"], (cmd, a))
        return a["json"]

    def cookie_sent(self, host):
        """The Cookie header of the last request the peer had for host (None without one)."""
        req = self.logged(host)[-1]
        return dict((k.lower(), v) for k, v in req["headers"]).get("cookie")

    def lines(self, h, prefix):
        self.assertEqual(h.close(), 0)
        return [l for l in "".join(h.stderr).splitlines() if l.startswith(prefix)]


class KeyringSessions(SessionTest):
    def make_home(self):
        self.keyring = PrivateKeyring(SERVICE, ACCOUNT)
        self.addCleanup(self.keyring.close)
        return BusNoDisplayHome(self.keyring.address)

    def key(self):
        text = self.keyring.lookup()
        self.assertEqual(len(text), 44)
        key = base64.b64decode(text, validate=True)
        self.assertEqual(len(key), 32)
        return key

    def test_a_session_is_sealed_restored_and_cleared(self):
        h = self.launch()
        a = h.invoke("persist_session", {"jwt": 5})
        self.assertFalse(a["ok"])
        self.server.route("/pq/batch", 200, [("Set-Cookie", "api=1; Path=/; Secure")])
        self.forwarded(h, BATCH)
        self.assertIsNone(self.ok(h, "persist_session", {"jwt": "t1"}))

        plain = b'{"cookie":"api=1","jwt":"t1","api_url":"https://api.drov.example"}'
        sealed = self.read("session.json")
        self.assertEqual(len(sealed), len(plain) + 28)
        self.assertEqual(unseal(self.key(), sealed), plain)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("session.json")).st_mode), 0o600)
        self.assertEqual([n for n in os.listdir(self.home.data_dir) if ".tmp" in n or n.startswith("session.")],
                         ["session.json"])
        self.assertEqual(len(self.keyring.items()), 1)
        h.close()

        # The next start takes it back into a fresh binding's jar.
        h = self.launch()
        self.assertEqual(self.ok(h, "restore_session"), {"status": "ok", "token": "t1"})
        self.forwarded(h, BATCH)
        self.assertEqual(self.cookie_sent("api.drov.example"), "api=1")

        self.assertIsNone(self.ok(h, "clear_session", {"pending": True}))
        self.assertEqual(unseal(self.key(), self.read("identity-logout-pending.bin")), b"1")
        self.assertEqual(self.ok(h, "restore_session"), {"status": "pending", "token": "t1"})

        self.assertIsNone(self.ok(h, "clear_session", {"pending": None}))
        self.assertIsNone(self.ok(h, "clear_session"))  # twice: missing files are no failure
        for name in ("session.json", "identity-session.bin", "identity-logout-pending.bin"):
            self.assertFalse(os.path.exists(self.path(name)), name)
        self.assertEqual(self.ok(h, "get_current_mode"), "cloud")
        self.forwarded(h, BATCH)
        self.assertIsNone(self.cookie_sent("api.drov.example"))
        self.assertEqual(self.ok(h, "restore_session"), {"status": "none"})
        self.assertEqual(self.lines(h, "[session]"),
                         ["[session] restore: no session file (or undecryptable) \u2192 showing login"])

    def test_restore_checks_the_stored_origin_and_cookie(self):
        h = self.launch()
        self.assertIsNone(self.ok(h, "persist_session", {"jwt": "t"}))  # no cookie in the jar
        self.assertEqual(self.ok(h, "restore_session"), {"status": "none"})
        self.write("session.json", seal(self.key(), b'["a=1","t","https://drov-work.example"]'))
        self.assertEqual(self.ok(h, "restore_session"), {"status": "none"})
        self.forwarded(h, BATCH)
        self.assertIsNone(self.cookie_sent("api.drov.example"))

        # No binding: the record's origin is bound; an empty one means the built-in origin.
        self.ok(h, "set_mode", {"mode": "none", "config": {}})
        self.assertEqual(self.ok(h, "restore_session"), {"status": "ok", "token": "t"})
        self.ok(h, "set_mode", {"mode": "none", "config": {}})
        self.write("session.json", seal(self.key(), b'{"cookie":"b=2","jwt":"u","api_url":""}'))
        self.assertEqual(self.ok(h, "restore_session"), {"status": "ok", "token": "u"})
        self.forwarded(h, BATCH)
        self.assertEqual(self.cookie_sent("api.drov.example"), "b=2")
        self.ok(h, "set_mode", {"mode": "none", "config": {}})
        self.write("session.json", seal(self.key(), b'{"cookie":"b=2","jwt":"u","api_url":"https://evil.example"}'))
        self.assertEqual(h.invoke("restore_session", {})["error"],
                         "api_url https://evil.example is not a Drov API origin")
        self.assertEqual(h.invoke("persist_session", {"jwt": "t"})["error"], "Cloud mode not initialized")
        self.assertEqual(self.lines(h, "[session]"), [
            "[session] restore: stored cookie empty \u2192 showing login",
            "[session] restore: stored session is for https://drov-work.example but the client points at "
            "https://api.drov.example \u2192 not loaded",
        ])

    def test_an_older_key_file_moves_into_the_keyring_once(self):
        old = os.urandom(32)
        self.write("session.key", old)
        h = self.launch()
        self.ok(h, "persist_session", {"jwt": "t"})
        self.assertEqual(self.key(), old)
        self.assertFalse(os.path.exists(self.path("session.key")))
        self.assertEqual(json.loads(unseal(old, self.read("session.json")))["jwt"], "t")

    def test_a_short_key_file_is_neither_used_nor_touched(self):
        short = os.urandom(31)
        self.write("session.key", short)
        h = self.launch()
        self.ok(h, "persist_session", {"jwt": "t"})
        self.assertEqual(self.read("session.key"), short)
        unseal(self.key(), self.read("session.json"))
        self.assertEqual(self.lines(h, "[device_key]"), [])

    def test_an_item_that_is_no_key_gives_the_file_and_stays(self):
        cases = [(base64.b64encode(os.urandom(31)).decode(), "stored key has wrong length"),
                 (base64.b64encode(os.urandom(33)).decode(), "stored key has wrong length"),
                 (base64.b64encode(os.urandom(32)).decode().rstrip("="), "key decode: not canonical padded Base64")]
        for item, reason in cases:
            with self.subTest(item=item):
                self.keyring.plant(item)
                h = self.launch()
                self.ok(h, "clear_session")
                line = ("[device_key] keychain unavailable for session-store-key (%s); using file-backed key" % reason)
                self.assertEqual(self.lines(h, "[device_key]"), [line])
                self.assertEqual(self.keyring.lookup(), item)
                self.assertEqual(len(self.read("session.key")), 32)
                self.assertEqual(stat.S_IMODE(os.stat(self.path("session.key")).st_mode), 0o600)

    def test_a_locked_item_stays_the_only_one(self):
        item = base64.b64encode(os.urandom(32)).decode()
        self.keyring.plant(item)
        self.keyring.lock()
        h = self.launch()
        self.ok(h, "persist_session", {"jwt": "t"})
        self.assertEqual(len(self.keyring.items()), 1)
        self.assertEqual(self.lines(h, "[device_key]"), [
            "[device_key] keychain unavailable for session-store-key (keyring get: the item is locked); "
            "using file-backed key"])

    def test_eight_first_persists_at_once_leave_one_item(self):
        h = self.launch()
        ids = ["p%d" % i for i in range(8)]
        for rid in ids:
            h.send({"op": "invoke", "id": rid, "cmd": "persist_session", "args": {"jwt": rid}})
        for rid in ids:
            a = h.next_line(lambda l, rid=rid: l.get("id") == rid)
            self.assertTrue(a["ok"], a)
        self.assertEqual(len(self.keyring.items()), 1)
        json.loads(unseal(self.key(), self.read("session.json")))

    def signed_in(self):
        """A client that has persisted a session under the keyring's key."""
        h = self.launch()
        self.server.route("/pq/batch", 200, [("Set-Cookie", "api=1; Path=/; Secure")])
        self.forwarded(h, BATCH)
        self.assertIsNone(self.ok(h, "persist_session", {"jwt": "t1"}))
        return h, self.key()

    def assert_sealed_under(self, key, jwt):
        self.assertEqual(json.loads(unseal(key, self.read("session.json")))["jwt"], jwt)
        self.assertFalse(os.path.exists(self.path("session.key")))

    def test_a_keyring_lost_mid_session_keeps_the_key_the_client_had(self):
        for outage in ("kill", "stop", "lock"):  # lock last: nothing here unlocks it
            with self.subTest(outage=outage):
                h, key = self.signed_in()
                getattr(self.keyring, outage)()
                self.assertIsNone(self.ok(h, "persist_session", {"jwt": "t2"}))
                self.assert_sealed_under(key, "t2")
                self.assertEqual(self.lines(h, "[device_key]"), [])
                # Back, it still holds the key the session was sealed under.
                if outage == "kill":
                    self.keyring.start()
                elif outage == "stop":
                    self.keyring.cont()
                else:
                    continue  # nothing unlocks it without a prompt; the restart below needs it
                h = self.launch()
                self.assertEqual(self.ok(h, "restore_session"), {"status": "ok", "token": "t2"})
                self.assertEqual(h.close(), 0)

    def test_a_restore_falls_back_to_the_key_file_of_a_client_without_keyring(self):
        h, key = self.signed_in()
        h.close()
        file_key = os.urandom(32)
        self.write("session.key", file_key)
        self.write("session.json", seal(file_key, b'{"cookie":"a=1","jwt":"f","api_url":"https://api.drov.example"}'))
        h = self.launch()
        self.assertEqual(self.ok(h, "restore_session"), {"status": "ok", "token": "f"})
        self.assertIsNone(self.ok(h, "persist_session", {"jwt": "k"}))
        self.assertEqual(json.loads(unseal(key, self.read("session.json")))["jwt"], "k")

    def test_quitting_while_the_keyring_hangs_ends_at_once_and_writes_nothing(self):
        self.keyring.stop()
        h = self.launch()
        h.send({"op": "invoke", "id": "p", "cmd": "persist_session", "args": {"jwt": "t"}})
        time.sleep(0.5)  # the call is on its way to the keyring, which does not answer
        started = time.monotonic()
        self.assertEqual(h.close(timeout=10), 0)
        self.assertLess(time.monotonic() - started, 5)
        self.assertFalse(os.path.exists(self.path("session.key")))
        self.assertFalse(os.path.exists(self.path("session.json")))

    def test_a_hung_keyring_is_waited_for_once(self):
        self.keyring.stop()
        calls = self.keyring.watch_calls()
        h = self.launch()
        self.server.route("/pq/batch", 200, [("Set-Cookie", "api=1; Path=/; Secure")])
        self.forwarded(h, BATCH)
        # The session's key: the keyring's time-out, then the key file.
        self.assertIsNone(self.ok(h, "persist_session", {"jwt": "t"}))
        # Another key, another command: the same keyring is not waited for again.
        a = h.invoke("dk_ensure", {})
        self.assertEqual(a["error"]["name"], "KeyUnavailable", a)
        self.assertEqual(self.ok(h, "restore_session"), {"status": "ok", "token": "t"})
        self.assertEqual(h.close(timeout=10), 0)
        self.assertEqual(len(calls()), 1, calls())
        self.assertEqual(len(self.read("session.key")), 32)

    def test_identity_cookies_persist_until_the_session_ends(self):
        h = self.launch()
        self.server.route("/pq/batch", 200, [("Set-Cookie", "sid=1; Path=/; Secure; HttpOnly")])
        self.forwarded(h, ID_BATCH)
        sealed = self.read("identity-session.bin")
        self.assertEqual(unseal(self.key(), sealed), b"sid=1")
        self.server.route("/pq/batch", 200)
        self.forwarded(h, ID_BATCH)
        self.assertEqual(self.read("identity-session.bin"), sealed)  # unchanged answer: untouched
        h.close()

        h = self.launch()
        self.forwarded(h, ID_BATCH)
        self.assertEqual(self.cookie_sent("id.drov.example"), "sid=1")
        # Read once per process: a file planted now is never read.
        self.write("identity-session.bin", seal(self.key(), b"planted=1"))
        self.forwarded(h, ID_BATCH)
        self.assertEqual(self.cookie_sent("id.drov.example"), "sid=1")
        # The API target never carries identity cookies.
        self.forwarded(h, BATCH)
        self.assertIsNone(self.cookie_sent("api.drov.example"))

        self.server.route("/pq/batch", 200, [("Set-Cookie", "sid=; Max-Age=0; Path=/")])
        self.forwarded(h, ID_BATCH)
        self.assertFalse(os.path.exists(self.path("identity-session.bin")))

        for end in ("identity_forget", "clear_session"):
            with self.subTest(end=end):
                self.server.route("/pq/batch", 200, [("Set-Cookie", "sid=2; Path=/; Secure")])
                self.forwarded(h, ID_BATCH)
                self.assertTrue(os.path.exists(self.path("identity-session.bin")))
                self.write("identity-logout-pending.bin", seal(self.key(), b"1"))
                self.assertIsNone(self.ok(h, end))
                self.assertFalse(os.path.exists(self.path("identity-session.bin")))
                self.assertFalse(os.path.exists(self.path("identity-logout-pending.bin")))
                self.server.route("/pq/batch", 200)
                self.forwarded(h, ID_BATCH)
                self.assertIsNone(self.cookie_sent("id.drov.example"))


class FileKeySessions(SessionTest):
    """No session bus: the key lives in "session.key"."""

    def test_without_a_bus_the_key_file_serves(self):
        h = self.launch()
        self.ok(h, "clear_session")
        self.ok(h, "persist_session", {"jwt": "t"})
        self.ok(h, "restore_session")
        # Said once per process, however often the key is used.
        [line] = self.lines(h, "[device_key]")
        self.assertTrue(line.startswith("[device_key] keychain unavailable for session-store-key (keyring entry: "),
                        line)
        self.assertEqual(len(self.read("session.key")), 32)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("session.key")).st_mode), 0o600)

    def test_a_kill_at_any_moment_leaves_a_readable_session(self):
        rng = random.Random(14)
        runs = seen = 0
        while runs < 200:
            h = self.launch()
            if runs == 0:
                # A session on disk before the first kill, however slow the start: every kill
                # after it lands while that file is being replaced or after.
                self.ok(h, "persist_session", {"jwt": "first"})
            for i in range(10):
                h.send({"op": "invoke", "id": "k%d" % runs, "cmd": "persist_session", "args": {"jwt": "t%d" % runs}})
                runs += 1
            time.sleep(rng.uniform(0, 0.03))
            h.kill()
            if os.path.exists(self.path("session.json")):
                record = json.loads(unseal(self.read("session.key"), self.read("session.json")))
                self.assertEqual(sorted(record), ["api_url", "cookie", "jwt"])
                seen += 1
        self.assertEqual(seen, 20)
        # What the kills left is gone after the next start.
        h = self.launch()
        self.assertEqual([n for n in os.listdir(self.home.data_dir) if ".tmp" in n], [])
        self.assertEqual(h.close(), 0)


if __name__ == "__main__":
    unittest.main()
