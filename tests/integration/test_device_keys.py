"""The device keys end to end: the wrapping key in a real keyring (gnome-keyring on a private
session bus), sealed values checked against an independent AES-GCM, and the value store."""

import base64
import os
import stat
import time
import unittest

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from headless import Headless, HeadlessTest
from keyring_bus import BusHome, PrivateKeyring

SERVICE = "inc.drov.morva.device-keys"
ACCOUNT = "wallet-wrapping-key"
LABEL = b"morva.dk-wrap.aead.v1"
LSAN_SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lsan.supp")
NO_OPEN = {"name": "OperationError", "message": "the sealed value does not open under this key and AAD"}
GONE = {"name": "KeyUnavailable", "message": "the wrapping key is gone; reopen the wallet with the passkey"}


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class KeyringTest(HeadlessTest):
    """Each test gets a fresh keyring and a scripted desktop that reaches it."""

    def setUp(self):
        self.keyring = PrivateKeyring(SERVICE, ACCOUNT)
        self.addCleanup(self.keyring.close)
        self.home = BusHome({"DBUS_SESSION_BUS_ADDRESS": self.keyring.address})
        self.running = []
        self.h = Headless(self.home)
        self.running.append(self.h)
        self.h.ready()

    def ok(self, cmd, args=None):
        a = self.h.invoke(cmd, args if args is not None else {})
        self.assertTrue(a["ok"], (cmd, a))
        return a["json"]

    def error(self, cmd, args=None):
        a = self.h.invoke(cmd, args if args is not None else {})
        self.assertFalse(a["ok"], (cmd, str(a)[:200]))
        return a["error"]


class WrappingKey(KeyringTest):
    def test_ensure_twice_leaves_one_strict_item(self):
        self.assertIsNone(self.ok("dk_ensure"))
        first = self.keyring.lookup()
        self.assertIsNone(self.ok("dk_ensure"))
        self.assertEqual(len(self.keyring.items()), 1)
        self.assertEqual(self.keyring.lookup(), first)
        self.assertEqual(len(first), 43)
        self.assertEqual(b64(unb64(first)), first)
        self.assertIsNone(self.ok("dk_destroy"))
        self.assertEqual(self.keyring.items(), [])
        self.assertIsNone(self.ok("dk_reset_wrapping_key"))

    def test_wrap_creates_the_key_unwrap_never(self):
        self.assertEqual(self.error("dk_unwrap", {"data": b64(bytes(29)), "aad": ""}), GONE)
        self.assertEqual(self.keyring.items(), [])
        blob = self.ok("dk_wrap", {"data": "", "aad": ""})
        self.assertEqual(len(blob), 39)
        self.assertEqual(len(self.keyring.items()), 1)
        self.assertEqual(self.ok("dk_unwrap", {"data": blob, "aad": ""}), "")

    def test_planted_items_answer_until_destroyed(self):
        key = bytes(range(32))
        good = b64(key)
        cases = [
            (good + "=", "malformed"),
            ("+" + good[1:], "malformed"),
            (b64(key[:31]), "has the wrong length"),  # 42 characters
            (good[:42] + "B", "malformed"),  # 0x1f ends in "8": "B" leaves bits set
        ]
        for item, why in cases:
            with self.subTest(item=item):
                self.keyring.plant(item)
                message = "keychain_unreadable: the Keychain item " + ("is malformed" if why == "malformed" else why)
                expected = {"name": "KeyUnavailable", "message": message, "code": "keychain_unreadable"}
                for cmd, args in (("dk_ensure", {}), ("dk_ensure", {}), ("dk_wrap", {"data": "", "aad": ""}),
                                  ("dk_unwrap", {"data": "", "aad": ""})):
                    self.assertEqual(self.error(cmd, args), expected)
                    self.assertEqual(list(self.error(cmd, args)), ["name", "message", "code"])
                self.assertEqual(self.keyring.lookup(), item)  # never repaired
                self.assertIsNone(self.ok("dk_destroy"))
                self.assertEqual(self.keyring.items(), [])
        self.keyring.plant(good)
        self.assertIsNone(self.ok("dk_ensure"))
        self.assertEqual(self.keyring.lookup(), good)

    def test_a_restarted_keyring_is_reached_again(self):
        self.ok("dk_ensure")
        blob = self.ok("dk_wrap", {"data": b64(b"seed"), "aad": ""})
        self.keyring.kill()
        e = self.error("dk_unwrap", {"data": blob, "aad": ""})
        self.assertEqual(e["code"], "keychain_unreadable", e)
        # Back on the same bus with the same keyring files: a new daemon, a new unique name.
        self.keyring.start()
        self.assertEqual(unb64(self.ok("dk_unwrap", {"data": blob, "aad": ""})), b"seed")
        # Restarted while the client still holds a connection that worked.
        self.keyring.kill()
        self.keyring.start()
        self.assertEqual(unb64(self.ok("dk_unwrap", {"data": blob, "aad": ""})), b"seed")
        self.assertIsNone(self.ok("dk_ensure"))
        self.assertEqual(len(self.keyring.items()), 1)

    def test_a_stalled_keyring_is_used_again_once_it_answers(self):
        self.ok("dk_ensure")
        blob = self.ok("dk_wrap", {"data": b64(b"seed"), "aad": ""})
        calls = self.keyring.watch_calls()
        self.keyring.stop()
        # One call waits out the bus's time-out; while the keyring stays stopped, the next ones
        # answer the same failure at once, without a call to it.
        timed_out = self.error("dk_unwrap", {"data": blob, "aad": ""})
        self.assertEqual((timed_out["name"], timed_out["code"]), ("KeyUnavailable", "keychain_unreadable"))
        sent = len(calls())
        for cmd, args in (("dk_unwrap", {"data": blob, "aad": ""}), ("dk_ensure", {}),
                          ("dk_wrap", {"data": "", "aad": ""})):
            self.assertEqual(self.error(cmd, args), timed_out)
        self.assertEqual(len(calls()), sent, calls())
        # Going on, it is asked again within 30 s of the time-out, and used.
        self.keyring.cont()
        deadline = time.monotonic() + 35
        while True:
            a = self.h.invoke("dk_unwrap", {"data": blob, "aad": ""})
            if a["ok"]:
                break
            self.assertEqual(a["error"], timed_out)
            self.assertLess(time.monotonic(), deadline, "still failing 35 s after the keyring went on")
            time.sleep(1)
        self.assertEqual(unb64(a["json"]), b"seed")
        self.assertIsNone(self.ok("dk_ensure"))
        self.assertEqual(len(self.keyring.items()), 1)

    def test_locked_item_is_denied_and_kept(self):
        self.ok("dk_ensure")
        self.keyring.lock()
        for cmd, op in (("dk_ensure", "read"), ("dk_wrap", "read"), ("dk_destroy", "delete"),
                        ("dk_reset_wrapping_key", "delete")):
            e = self.error(cmd, {"data": "", "aad": ""} if cmd == "dk_wrap" else {})
            self.assertEqual(e["code"], "keychain_denied")
            self.assertTrue(e["message"].startswith("keychain_denied: Keychain %s: " % op), e)
            self.assertTrue(e["message"].endswith("(secret-error 2)"), e)
        self.assertEqual(len(self.keyring.items()), 1)

    def test_locked_empty_collection_is_denied_on_write(self):
        self.keyring.lock()
        e = self.error("dk_ensure")
        self.assertEqual(e["code"], "keychain_denied")
        self.assertTrue(e["message"].startswith("keychain_denied: Keychain write: "), e)
        self.assertEqual(self.keyring.items(), [])
        self.assertEqual(self.error("dk_unwrap", {"data": "", "aad": ""}), GONE)


class KeyringWithoutCollection(HeadlessTest):
    """A keyring never used before has no default collection: the first key makes one, through
    the keyring's own password prompt."""

    def launch_answering(self, prompts):
        self.keyring = PrivateKeyring(SERVICE, ACCOUNT, prompts=prompts)
        self.addCleanup(self.keyring.close)
        self.home.cleanup()
        # Under the address sanitizer: libsecret keeps two small blocks of its prompt, which
        # only a full unwind names (see lsan.supp).
        sanitizer = {"LSAN_OPTIONS": "suppressions=" + LSAN_SUPPRESSIONS,
                     "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":fast_unwind_on_malloc=0"}
        self.home = BusHome(dict(sanitizer, DBUS_SESSION_BUS_ADDRESS=self.keyring.address))
        self.h = Headless(self.home)
        self.running.append(self.h)
        self.h.ready()

    def test_the_first_key_makes_the_default_collection(self):
        self.launch_answering(["password:chosen"])
        self.assertEqual(self.keyring.default_collection(), "/")
        a = self.h.invoke("dk_ensure", {})
        self.assertTrue(a["ok"], a)
        self.assertTrue(self.keyring.prompts_answered())
        self.assertNotEqual(self.keyring.default_collection(), "/")
        self.assertEqual(len(self.keyring.lookup()), 43)
        # The session-store key goes to the same collection, without another prompt.
        a = self.h.invoke("restore_session", {})
        self.assertEqual(a["json"], {"status": "none"}, a)
        session_key = self.keyring.tool("lookup", "service", "inc.drov.morva", "account", "session-store-key")
        self.assertEqual(len(session_key.stdout), 44, session_key.stderr)
        self.assertEqual(self.h.close(), 0)
        self.assertNotIn("[device_key]", "".join(self.h.stderr))

    def test_a_dismissed_prompt_is_asked_once_per_start(self):
        self.launch_answering(["cancel", "cancel"])
        calls = self.keyring.watch_calls()
        prompts = lambda: [c for c in calls() if "member=CreateCollection" in c]
        dismissed = {
            "name": "KeyUnavailable", "code": "keychain_write_failed",
            "message": "keychain_write_failed: Keychain write: the keyring has no default collection (secret-error 3)"}
        # Every later call that needs the collection fails at once, without a prompt of its own.
        for cmd, args, error in (("dk_ensure", {}, dismissed), ("dk_wrap", {"data": "", "aad": ""}, dismissed),
                                 ("dk_unwrap", {"data": "", "aad": ""}, GONE), ("dk_ensure", {}, dismissed)):
            with self.subTest(cmd=cmd):
                self.assertEqual(self.h.invoke(cmd, args).get("error"), error)
        self.assertIsNone(self.h.invoke("dk_destroy", {})["json"])
        # The session-store key takes its file instead, without a prompt either.
        a = self.h.invoke("restore_session", {})
        self.assertEqual(a["json"], {"status": "none"}, a)
        self.assertEqual(len(prompts()), 1, prompts())
        self.assertEqual(self.h.close(), 0)

        # The next start asks again.
        self.h = self.start()
        self.assertEqual(self.h.invoke("dk_ensure", {}).get("error"), dismissed)
        self.assertEqual(len(prompts()), 2, prompts())
        self.assertTrue(self.keyring.prompts_answered())
        self.assertEqual(self.keyring.default_collection(), "/")


class SealedValues(KeyringTest):
    def setUp(self):
        super().setUp()
        self.key = os.urandom(32)
        self.keyring.plant(b64(self.key))
        self.aead = AESGCM(self.key)

    def seal(self, data, aad):
        nonce = os.urandom(12)
        return b64(b"\x01" + nonce + self.aead.encrypt(nonce, data, LABEL + b"\x00\x01" + aad))

    def open(self, blob, aad):
        raw = unb64(blob)
        self.assertEqual(raw[0], 1)
        return self.aead.decrypt(raw[1:13], raw[13:], LABEL + b"\x00\x01" + aad)

    def test_blob_layout_both_ways(self):
        data, aad = b"wallet seed \xff\x00", b"ctx-1"
        blob = self.ok("dk_wrap", {"data": b64(data), "aad": b64(aad)})
        self.assertEqual(len(unb64(blob)), len(data) + 29)
        self.assertEqual(self.open(blob, aad), data)
        self.assertNotEqual(self.ok("dk_wrap", {"data": b64(data), "aad": b64(aad)}), blob)
        self.assertEqual(unb64(self.ok("dk_unwrap", {"data": self.seal(data, aad), "aad": b64(aad)})), data)
        self.assertEqual(self.error("dk_unwrap", {"data": self.seal(data, aad), "aad": b64(aad + b"x")}), NO_OPEN)

    def test_each_argument_at_its_limit_and_one_over(self):
        biggest = os.urandom(4194304)
        blob = self.ok("dk_wrap", {"data": b64(biggest), "aad": "A" * 5464})
        self.assertEqual(self.open(blob, unb64("A" * 5464)), biggest)
        # The text limit, not the decoded length: 5592408 characters are 4194306 bytes.
        self.assertEqual(len(unb64(self.ok("dk_wrap", {"data": "A" * 5592408, "aad": ""}))), 4194306 + 29)
        too_large = lambda field: {"name": "InvalidInput", "message": field + " is too large"}
        self.assertEqual(self.error("dk_wrap", {"data": "A" * 5592409, "aad": ""}), too_large("data"))
        self.assertEqual(self.error("dk_wrap", {"data": "", "aad": "A" * 5465}), too_large("aad"))
        big_blob = self.seal(os.urandom(4194368 - 29), b"")
        self.assertEqual(len(unb64(self.ok("dk_unwrap", {"data": big_blob, "aad": ""}))), 4194368 - 29)
        self.assertEqual(self.error("dk_unwrap", {"data": "A" * 5592492, "aad": "A" * 5464}), NO_OPEN)
        self.assertEqual(self.error("dk_unwrap", {"data": "A" * 5592493, "aad": ""}), too_large("data"))
        self.assertEqual(self.error("dk_unwrap", {"data": "", "aad": "A" * 5465}), too_large("aad"))

    def test_base64url_table(self):
        for text in ("AA==", "AAA=", "AAAAA", "a+b_", "a/b-", "AB", "AAB", " AAA"):
            with self.subTest(text=text):
                for cmd in ("dk_wrap", "dk_unwrap"):
                    self.assertEqual(self.error(cmd, {"data": text, "aad": ""}),
                                     {"name": "InvalidInput", "message": "data is not unpadded base64url"})
                    self.assertEqual(self.error(cmd, {"data": "", "aad": text}),
                                     {"name": "InvalidInput", "message": "aad is not unpadded base64url"})
        # Both bad: only the first is reported.
        self.assertEqual(self.error("dk_wrap", {"data": "A=", "aad": "A" * 6000}),
                         {"name": "InvalidInput", "message": "data is not unpadded base64url"})

    def test_short_blob_with_and_without_a_key(self):
        short = b64(b"\x01" + bytes(27))
        self.assertEqual(self.error("dk_unwrap", {"data": short, "aad": ""}), NO_OPEN)
        self.ok("dk_destroy")
        self.assertEqual(self.error("dk_unwrap", {"data": short, "aad": ""}), GONE)
        self.assertEqual(self.keyring.items(), [])


class NoBus(HeadlessTest):
    def test_key_commands_answer_key_unavailable(self):
        self.home.cleanup()
        self.home = BusHome({"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/morva-test-bus"})
        h = self.start()
        for cmd, code in (("dk_ensure", "keychain_unreadable"), ("dk_wrap", "keychain_unreadable"),
                          ("dk_unwrap", "keychain_unreadable"), ("dk_destroy", "keychain_delete_failed"),
                          ("dk_reset_wrapping_key", "keychain_delete_failed")):
            a = h.invoke(cmd, {"data": "", "aad": ""})
            self.assertFalse(a["ok"], a)
            self.assertEqual(a["error"]["name"], "KeyUnavailable")
            self.assertEqual(a["error"]["code"], code)
            self.assertRegex(a["error"]["message"], "^%s: Keychain (read|delete): .+ \\([a-z-]+ \\d+\\)$" % code)


class ValueStore(HeadlessTest):
    def setUp(self):
        super().setUp()
        self.h = self.start()
        self.dir = os.path.join(self.home.data_dir, "device-keys")

    def call(self, cmd, **args):
        return self.h.invoke(cmd, args)

    def test_names(self):
        for name, error in (("a", None), ("Z9.a_b-c", None), ("n" * 64, None),
                            ("", "a store name is 1 to 64 characters"), ("n" * 65, "a store name is 1 to 64 characters"),
                            (".v", "a store name starts with a letter or digit"),
                            ("-v", "a store name starts with a letter or digit"),
                            ("_v", "a store name starts with a letter or digit"),
                            ("a/b", "a store name uses only A-Z a-z 0-9 . _ -"),
                            ("a b", "a store name uses only A-Z a-z 0-9 . _ -"),
                            ("caf\u00e9", "a store name uses only A-Z a-z 0-9 . _ -")):
            with self.subTest(name=name):
                for cmd, args in (("dk_store_put", {"value": "AA"}), ("dk_store_get", {}), ("dk_store_delete", {})):
                    a = self.call(cmd, name=name, **args)
                    if error is None:
                        self.assertTrue(a["ok"], a)
                    else:
                        self.assertEqual(a["error"], {"name": "InvalidName", "message": error})
        # A bad name wins over a bad value.
        self.assertEqual(self.call("dk_store_put", name=".v", value="=")["error"]["name"], "InvalidName")

    def test_values_modes_and_limits(self):
        self.assertIsNone(self.call("dk_store_get", name="v")["json"])
        self.assertTrue(self.call("dk_store_put", name="v", value="")["ok"])
        empty = self.call("dk_store_get", name="v")
        self.assertTrue(empty["ok"], empty)
        self.assertEqual(empty["json"], "")
        self.assertEqual(stat.S_IMODE(os.stat(self.dir).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.dir, "v")).st_mode), 0o600)

        biggest = os.urandom(4194304)
        self.assertEqual(len(b64(biggest)), 5592406)
        self.assertTrue(self.call("dk_store_put", name="big", value=b64(biggest))["ok"])
        with open(os.path.join(self.dir, "big"), "rb") as f:
            self.assertEqual(f.read(), biggest)
        self.assertEqual(self.call("dk_store_get", name="big")["json"], b64(biggest))
        for length in (5592407, 5592408, 5592409):
            self.assertEqual(self.call("dk_store_put", name="big", value="A" * length)["error"],
                             {"name": "InvalidInput", "message": "value is too large"})
        self.assertEqual(self.call("dk_store_get", name="big")["json"], b64(biggest))
        self.assertEqual(self.call("dk_store_put", name="v", value="AAAAA")["error"],
                         {"name": "InvalidInput", "message": "value is not unpadded base64url"})

        self.assertIsNone(self.call("dk_store_delete", name="big")["json"])
        self.assertIsNone(self.call("dk_store_delete", name="big")["json"])
        self.assertIsNone(self.call("dk_store_get", name="big")["json"])

    def test_temporary_files_and_directories(self):
        self.assertTrue(self.call("dk_store_put", name="v", value="dmFsdWU")["ok"])
        with open(os.path.join(self.dir, ".v.AAAAAAAAAAA.tmp"), "wb") as f:
            f.write(b"half")
        self.assertEqual(self.call("dk_store_get", name="v")["json"], "dmFsdWU")

        os.makedirs(os.path.join(self.dir, "d", "inside"))
        is_dir = {"name": "UnknownError", "message": "Is a directory (os error 21)"}
        self.assertEqual(self.call("dk_store_put", name="d", value="AA")["error"], is_dir)
        self.assertEqual(self.call("dk_store_get", name="d")["error"], is_dir)
        self.assertEqual(self.call("dk_store_delete", name="d")["error"], is_dir)
        self.assertEqual(sorted(os.listdir(self.dir)), [".v.AAAAAAAAAAA.tmp", "d", "v"])

    def test_only_a_regular_file_within_the_limit_is_a_value(self):
        self.assertTrue(self.call("dk_store_put", name="v", value="dmFsdWU")["ok"])
        os.mkfifo(os.path.join(self.dir, "fifo"))
        os.symlink("/dev/zero", os.path.join(self.dir, "zero"))
        os.symlink("v", os.path.join(self.dir, "link"))
        with open(os.path.join(self.dir, "huge"), "wb") as f:
            f.truncate(64 << 20)
        not_regular = {"name": "UnknownError", "message": "the stored value is not a regular file"}
        for name, error in (("fifo", not_regular), ("zero", not_regular), ("link", not_regular),
                            ("huge", {"name": "UnknownError", "message": "the stored value is larger than 4194304 bytes"})):
            with self.subTest(name=name):
                self.assertEqual(self.call("dk_store_get", name=name)["error"], error)
        self.assertEqual(self.call("dk_store_get", name="v")["json"], "dmFsdWU")

    def test_killed_puts_leave_nothing_behind(self):
        self.assertTrue(self.call("dk_store_put", name="v", value="AA")["ok"])
        planted = [".v.AAAAAAAAAAA.tmp", ".v.-_aZ09AAAAA.tmp", ".w.AAAAAAAAAAA.tmp", ".v.AAAA.tmp", "v.AAAAAAAAAAA.tmp"]
        for name in planted:
            with open(os.path.join(self.dir, name), "wb") as f:
                f.write(b"half")
        # The next put of a name sweeps its own; the next start sweeps every put's.
        self.assertTrue(self.call("dk_store_put", name="v", value="AQ")["ok"])
        self.assertEqual(sorted(os.listdir(self.dir)), [".v.AAAA.tmp", ".w.AAAAAAAAAAA.tmp", "v", "v.AAAAAAAAAAA.tmp"])
        self.assertEqual(self.h.close(), 0)
        self.h = self.start()
        self.assertEqual(sorted(os.listdir(self.dir)), [".v.AAAA.tmp", "v", "v.AAAAAAAAAAA.tmp"])


if __name__ == "__main__":
    unittest.main()
