"""Downloaded front ends through the app scheme, and their life across starts."""

import base64
import json
import os
import time
import unittest

from headless import HeadlessTest
from peers.small_disk import SmallDiskMixin

V1, V2 = "2027.1.1-1", "2027.1.2-1"
PAGE = "<!doctype html><script>boot()</script><p>bundle %s"


class WebBundleTest(SmallDiskMixin, HeadlessTest):
    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.home.data_dir, "web-bundles")
        os.makedirs(self.root)

    def write(self, rel, data):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)

    def read(self, rel):
        path = os.path.join(self.root, rel)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return f.read()

    def bundle(self, version):
        self.write(version + "/index.html", PAGE % version)
        self.write(version + "/assets/app.js", "app()")
        self.write(version + "/channel/index.html", "channel")

    def get(self, h, path):
        answer = h.request("app_request", url="app://localhost" + path)
        headers = {name: value for name, value in answer["headers"]}
        return answer["status"], headers, base64.b64decode(answer["body_b64"])

    def status(self, h):
        answer = h.invoke("web_bundle_status", {})
        self.assertTrue(answer["ok"], answer)
        return answer["json"]

    def test_pages_come_from_the_active_bundle_and_never_from_outside(self):
        self.bundle(V1)
        self.write("current", V1)
        secret = os.path.join(self.home.root, "secret.txt")
        with open(secret, "w") as f:
            f.write("SECRET")
        self.write("secret.txt", "SECRET")
        os.symlink(secret, os.path.join(self.root, V1, "link.txt"))
        h = self.start("--manual-clock")  # no update check runs on its own

        status, headers, body = self.get(h, "/")
        self.assertEqual((status, body), (200, (PAGE % V1).encode()))
        self.assertEqual(list(headers)[:2], ["content-type", "access-control-allow-origin"])
        self.assertEqual(headers["access-control-allow-origin"], "app://localhost")
        digest = base64.b64encode(__import__("hashlib").sha256(b"boot()").digest()).decode()
        self.assertIn("'sha256-%s'" % digest, headers["content-security-policy"])

        self.assertEqual(self.get(h, "/assets/app.js?v=1")[2], b"app()")
        self.assertEqual(self.get(h, "/channel/")[2], b"channel")
        for path in ["/../secret.txt", "/%2e%2e/secret.txt", "/assets/..%2F..%2Fsecret.txt",
                     "/%2Fetc%2Fpasswd", "/index.html%00.png", "/link.txt", "/..%2f..%2f..%2fsecret.txt"]:
            status, _, body = self.get(h, path)
            self.assertEqual((status, body), (200, (PAGE % V1).encode()), path)

        self.assertEqual(self.status(h), {"installed": V1, "pending": None, "last_check": None,
                                          "last_error": None, "shell_update_needed": False})

    def test_the_embedded_front_end_answers_without_a_newer_bundle(self):
        self.bundle("2026.12.11-8")
        self.write("current", "2026.12.11-8")
        h = self.start("--manual-clock")
        status, headers, body = self.get(h, "/")
        self.assertEqual(status, 200)
        self.assertNotIn(b"bundle 2026", body)
        self.assertIn("script-src", headers["content-security-policy"])
        self.assertIsNone(self.status(h)["installed"])
        self.assertIsNone(self.read("current"), "a pointer no newer than the embedded version is cleared")

    def test_a_staged_bundle_is_promoted_and_confirmed(self):
        self.bundle(V1)
        self.bundle(V2)
        self.write("current", V1)
        self.write("pending", V2)
        h = self.start("--manual-clock")
        self.assertEqual(self.status(h)["installed"], V2)
        self.assertEqual(self.read("probation"), V2)
        self.assertEqual(self.read("previous"), V1)
        self.assertEqual(h.invoke("web_bundle_booted", {})["json"], True)
        self.assertEqual(h.invoke("web_bundle_booted", {})["json"], False)
        self.assertEqual(h.close(), 0)

        h = self.start("--manual-clock")
        self.assertEqual(self.status(h)["installed"], V2, "a confirmed bundle is kept")
        self.assertIsNone(self.read("probation"))

    def test_a_bundle_that_never_confirmed_is_rolled_back_at_the_next_start(self):
        self.bundle(V1)
        self.bundle(V2)
        self.write("previous", V1)
        self.write("current", V2)
        self.write("probation", V2)
        self.write("strikes", "2")
        h = self.start("--manual-clock")
        status = self.status(h)
        self.assertEqual(status["installed"], V1)
        self.assertEqual(status["last_error"],
                         "rolled back %s: the bundle ran its boot window unconfirmed twice" % V2)
        self.assertFalse(os.path.exists(os.path.join(self.root, V2)))
        self.assertEqual(json.loads(self.read("state.json"))["failed_version"], V2)
        self.assertEqual(self.get(h, "/")[2], (PAGE % V1).encode())

    def served(self, h):
        return self.get(h, "/")[2]

    def on_disk(self):
        pointers = {name: self.read(name) for name in ("current", "previous", "probation", "pending")}
        folders = sorted(n for n in os.listdir(self.root) if os.path.isdir(os.path.join(self.root, n)))
        return pointers, folders

    def wait_for_line(self, h, *texts):
        deadline = time.monotonic() + 20
        while not any(t in line for line in h.stderr for t in texts):
            self.assertLess(time.monotonic(), deadline, h.stderr)
            time.sleep(0.02)

    # States that a kill left: the confirmed V1 must stay the way back.

    def test_a_promotion_killed_before_previous_was_written_keeps_the_confirmed_bundle(self):
        self.bundle(V1)
        self.bundle(V2)
        self.write("current", V1)
        self.write("probation", V2)
        self.write("pending", V2)
        h = self.start("--manual-clock")
        self.assertEqual(self.served(h), (PAGE % V2).encode())
        self.assertEqual(self.on_disk(), ({"current": V2, "previous": V1, "probation": V2, "pending": None},
                                          [V1, V2]))
        self.assertEqual(h.close(), 0)

        self.write("strikes", "2")
        h = self.start("--manual-clock")
        self.assertEqual(self.served(h), (PAGE % V1).encode())
        self.assertEqual(self.on_disk(), ({"current": V1, "previous": None, "probation": None, "pending": None},
                                          [V1]))

    def test_a_rollback_killed_after_previous_was_cleared_still_ends_on_the_confirmed_bundle(self):
        self.bundle(V1)
        self.bundle(V2)
        self.write("current", V1)
        self.write("probation", V2)
        self.write("strikes", "2")
        h = self.start("--manual-clock")
        self.assertEqual(self.served(h), (PAGE % V1).encode())
        self.assertEqual(self.on_disk(), ({"current": V1, "previous": None, "probation": None, "pending": None},
                                          [V1]))
        self.assertEqual(self.status(h)["last_error"],
                         "rolled back %s: the bundle ran its boot window unconfirmed twice" % V2)

    # A full disk: every change stops at its first failed write and the next start finishes it.

    def test_a_full_disk_at_the_end_of_the_boot_window_loses_nothing(self):
        disk = self.small_disk(self.root)
        self.bundle(V1)
        self.bundle(V2)
        self.write("previous", V1)
        self.write("current", V2)
        self.write("probation", V2)
        self.write("strikes", "1")
        disk.fill()
        h = self.start("--manual-clock")
        h.request("clock", advance_ms=10000)
        self.wait_for_line(h, "reverted", "rolling back %s failed" % V2)
        self.assertFalse(any("reverted" in line for line in h.stderr), h.stderr)
        self.assertEqual(self.served(h), (PAGE % V2).encode())
        self.assertEqual(self.on_disk(), ({"current": V2, "previous": V1, "probation": V2, "pending": None},
                                          [V1, V2]))
        self.assertEqual(h.close(), 0)

        disk.free()
        h = self.start("--manual-clock")
        h.request("clock", advance_ms=10000)
        self.wait_for_line(h, "%s did not boot; reverted" % V2)
        self.assertEqual(self.served(h), (PAGE % V1).encode())
        self.assertEqual(self.on_disk(), ({"current": V1, "previous": None, "probation": None, "pending": None},
                                          [V1]))

    def test_a_full_disk_during_a_promotion_loses_nothing(self):
        disk = self.small_disk(self.root)
        self.bundle(V1)
        self.bundle(V2)
        self.write("current", V1)
        self.write("pending", V2)
        disk.fill(leave_pages=1)  # the first pointer written fits, the next does not
        h = self.start("--manual-clock")
        self.assertEqual(self.served(h), (PAGE % V1).encode())
        self.assertEqual(self.read("pending"), V2)
        self.assertEqual(h.close(), 0)

        disk.free()
        h = self.start("--manual-clock")
        self.assertEqual(self.served(h), (PAGE % V2).encode())
        self.assertEqual(self.on_disk(), ({"current": V2, "previous": V1, "probation": V2, "pending": None},
                                          [V1, V2]))

    def test_the_executable_names_its_embedded_version(self):
        with open(os.environ["MORVA_HEADLESS"], "rb") as f:
            self.assertIn(b"morva-baked-web-version=2026.12.11-8;", f.read())


if __name__ == "__main__":
    unittest.main()
