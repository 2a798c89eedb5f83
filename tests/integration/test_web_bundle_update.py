"""Signed front-end updates end to end: a loopback update server on the product's host, real
minisign signatures and real archives, through morva-headless."""

import base64
import datetime
import hashlib
import io
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import zipfile

from headless import eventually
from peers import signing
from peers.small_disk import SmallDiskMixin
from peers.update_site import UpdateSiteTest

CHANNEL = "updates/stable/"
V1, V2 = "2027.1.1-1", "2027.1.2-1"
MANIFEST_URL = "https://drov.example/updates/stable/latest.json"


def zip_with_zip_program(files):
    """A real archive made by `zip` from a folder holding `files`."""
    with tempfile.TemporaryDirectory() as d:
        for name, data in files.items():
            path = os.path.join(d, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(data)
        subprocess.run(["zip", "-q", "-r", "bundle.zip", "."], cwd=d, check=True)
        with open(os.path.join(d, "bundle.zip"), "rb") as f:
            return f.read()


def zip_in_memory(entries):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, data in entries:
            z.writestr(name, data)
    return out.getvalue()


class UpdateTest(SmallDiskMixin, UpdateSiteTest):
    SITE_FOLDER = CHANNEL

    def setUp(self):
        super().setUp()
        self.store = os.path.join(self.home.data_dir, "web-bundles")

    def settings(self):
        return {"resolve": {"drov.example:443": "127.0.0.1:%d" % self.server.https_port},
                "extraCaFile": self.certs.ca, "releaseKey": signing.release_key(self.pub)}

    def launch(self):
        return self.start("--manual-clock", settings=self.settings())

    def manifest(self, version, archive, overrides):
        expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=1)
        m = {"version": version, "web_commit": "abc123", "min_shell": "0.1.0",
             "sha256": hashlib.sha256(archive).hexdigest(), "url": "bundle-%s.zip" % version,
             "created": "2027-01-01T00:00:00Z", "channel": "stable", "platform": "linux",
             "expires": expires.isoformat()}
        m.update(overrides)
        return m

    def publish(self, version, archive=None, manifest_text=None, key=None, overrides=None):
        """Puts a manifest, its signature and the archive on the server."""
        archive = archive if archive is not None else zip_with_zip_program(
            {"index.html": "<script>boot()</script><p>bundle %s" % version, "assets/app.js": "app()"})
        folder = os.path.join(self.site, CHANNEL)
        if manifest_text is None:
            manifest_text = json.dumps(self.manifest(version, archive, overrides or {}))
        path = os.path.join(folder, "latest.json")
        with open(path, "w") as f:
            f.write(manifest_text)
        signing.sign(path, key or self.sec)
        with open(os.path.join(folder, "bundle-%s.zip" % version), "wb") as f:
            f.write(archive)
        return path

    def check(self, h):
        answer = h.invoke("web_bundle_check_now", {})
        self.assertTrue(answer["ok"], answer)
        return answer["json"]

    def fetched(self):
        return [r["path"] for r in self.server.requests()]

    def read(self, name):
        path = os.path.join(self.store, name)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return f.read()

    def test_a_signed_bundle_is_staged_applied_confirmed_and_kept(self):
        self.publish(V1)
        h = self.launch()
        status = self.check(h)
        self.assertEqual(status, {"installed": None, "pending": V1, "last_check": status["last_check"],
                                  "last_error": None, "shell_update_needed": False})
        self.assertEqual(h.notice("event", name="web-bundle-ready")["payload"], {"version": V1})
        self.assertEqual(self.read("pending"), V1)
        with open(os.path.join(self.store, "state.json")) as f:
            state = f.read()
        self.assertRegex(state, r'^\{"last_check":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00",'
                                r'"last_error":null,"shell_update_needed":false,"failed_version":null\}$')
        self.assertEqual(self.fetched(), ["/updates/stable/latest.json", "/updates/stable/latest.json.minisig",
                                          "/updates/stable/bundle-%s.zip" % V1])
        self.assertFalse(os.path.exists(os.path.join(self.store, "staging", V1 + ".zip")))

        h.send({"op": "invoke", "id": "apply", "cmd": "web_bundle_apply", "args": {}})
        h.notice("restart")
        h.notice("ready")
        self.assertEqual(self.read("probation"), V1)
        answer = h.request("app_request", url="app://localhost/")
        self.assertIn(b"bundle " + V1.encode(), base64.b64decode(answer["body_b64"]))
        self.assertEqual(h.invoke("web_bundle_booted", {})["json"], True)

        self.server.clear()
        self.assertIsNone(self.check(h)["last_error"])
        self.assertEqual(self.fetched(), ["/updates/stable/latest.json", "/updates/stable/latest.json.minisig"],
                         "the archive is not fetched again")
        self.assertEqual(h.close(), 0)

        h = self.launch()
        self.assertEqual(h.invoke("web_bundle_status", {})["json"]["installed"], V1)
        self.assertIsNone(self.read("probation"))

    def test_apply_without_a_staged_bundle_answers_false(self):
        h = self.launch()
        self.assertEqual(h.invoke("web_bundle_apply", {})["json"], False)

    def refused(self, h, expected):
        status = self.check(h)
        self.assertEqual(status["last_error"], expected)
        self.assertIsNone(status["pending"])
        self.assertIsNone(self.read("pending"))
        line = "[web-bundle] check failed: %s\n" % expected
        self.assertTrue(self.wait_for(lambda: line in h.stderr), h.stderr)
        return status

    def test_refusals(self):
        h = self.launch()
        folder = os.path.join(self.site, CHANNEL)
        self.refused(h, "network: %s: HTTP 404 Not Found" % MANIFEST_URL)
        # An error answer is reported by its status, whatever the size of its page.
        self.server.route("/updates/stable/latest.json", status=503, body="x" * 100000)
        self.refused(h, "network: %s: HTTP 503 Service Unavailable" % MANIFEST_URL)
        self.server.route("/updates/stable/latest.json", status=520, body="x")
        self.refused(h, "network: %s: HTTP 520" % MANIFEST_URL)
        self.server.unroute("/updates/stable/latest.json")

        # The same archive both times: `zip` stamps entries with the time, so a second one made
        # a second later would not match the sha256 in the padded manifest.
        archive = zip_with_zip_program({"index.html": "<script>boot()</script><p>bundle " + V1,
                                        "assets/app.js": "app()"})
        path = self.publish(V1, archive)
        with open(path) as f:
            text = f.read()
        # The limit counts what arrives: exactly 65536 bytes pass, one more does not.
        padded = text[:-1] + " " * (65536 - len(text)) + "}"
        self.publish(V1, archive, manifest_text=padded)
        status = self.check(h)
        self.assertEqual(status["pending"], V1, status)
        os.remove(os.path.join(self.store, "pending"))
        shutil.rmtree(os.path.join(self.store, V1))
        self.publish(V1, manifest_text=padded[:-1] + " }")
        self.refused(h, "network: %s: larger than 65536 bytes" % MANIFEST_URL)

        for variant in ("other key", "edited comment", "legacy", "garbage"):
            path = self.publish(V1, key=self.other_sec if variant == "other key" else None)
            sig = path + ".minisig"
            if variant == "edited comment":
                with open(sig) as f:
                    lines = f.read().split("\n")
                lines[2] = lines[2] + " edited"
                with open(sig, "w") as f:
                    f.write("\n".join(lines))
            elif variant == "legacy":
                signing.sign(path, self.sec, legacy=True)
            elif variant == "garbage":
                with open(sig, "wb") as f:
                    f.write(b"\xff\xfe not a signature")
            self.refused(h, "manifest signature does not verify")

        archive = zip_with_zip_program({"index.html": "x"})
        for overrides, error in [
                ({"sha256": "0" * 64}, "bundle zip does not match the signed sha256"),
                ({"platform": "macos"}, "manifest is for another target: platform `macos`, this is `linux`"),
                ({"channel": "beta"}, "manifest is for another target: channel `beta`, this shell follows `stable`"),
                ({"expires": "2020-01-01T00:00:00Z"}, "manifest expired at 2020-01-01T00:00:00Z"),
                ({"version": "1.2"}, "bad manifest: version `1.2`")]:
            self.publish(V1, archive, overrides=overrides)
            self.refused(h, error)

        hostile = zip_in_memory([("index.html", "x"), ("../evil.txt", "x")])
        self.publish(V1, hostile)
        self.refused(h, "bad bundle zip: unsafe path `../evil.txt`")
        self.assertFalse(os.path.exists(os.path.join(self.store, V1 + ".partial")))
        self.assertFalse(os.path.exists(os.path.join(self.home.data_dir, "evil.txt")))

        # Not newer than the embedded front end: up to date, the earlier error cleared.
        self.publish("2026.12.11-8", archive)
        self.assertIsNone(self.check(h)["last_error"])

    def test_an_entry_name_cannot_forge_a_log_line(self):
        h = self.launch()
        name = "../x\n[web-bundle] FORGED LINE"
        self.publish(V1, zip_in_memory([("index.html", "x"), (name, "x")]))
        # The page reads the text as it is; the stderr line carries it escaped, on one line.
        self.assertEqual(self.check(h)["last_error"], "bad bundle zip: unsafe path `%s`" % name)
        line = "[web-bundle] check failed: bad bundle zip: unsafe path `../x\\n[web-bundle] FORGED LINE`\n"
        self.assertTrue(self.wait_for(lambda: line in "".join(h.stderr)), h.stderr)
        self.assertEqual(h.close(), 0)
        self.assertFalse([l for l in "".join(h.stderr).splitlines() if l.startswith("[web-bundle] FORGED")])

    def test_shell_update_needed_survives_a_later_network_error(self):
        h = self.launch()
        self.publish(V1, overrides={"min_shell": "0.2.0"})
        status = self.check(h)
        self.assertEqual(status["last_error"], "shell update needed (bundle needs shell 0.2.0, this is 0.1.14)")
        self.assertTrue(status["shell_update_needed"])
        os.remove(os.path.join(self.site, CHANNEL, "latest.json"))
        status = self.check(h)
        self.assertEqual(status["last_error"], "network: %s: HTTP 404 Not Found" % MANIFEST_URL)
        self.assertTrue(status["shell_update_needed"])

    def test_a_version_that_failed_to_boot_is_not_staged_again(self):
        os.makedirs(self.store)
        with open(os.path.join(self.store, "state.json"), "w") as f:
            f.write('{"last_check":null,"last_error":null,"shell_update_needed":false,"failed_version":"%s"}' % V1)
        h = self.launch()
        self.publish(V1)
        self.refused(h, "bundle %s failed to boot before" % V1)

    def test_the_task_checks_after_its_pause_and_then_every_six_hours(self):
        self.publish(V1)
        h = self.launch()
        h.request("clock", advance_ms=4999)
        h.invoke("web_bundle_status", {})
        self.assertEqual(self.fetched(), [], "no check before the pause has passed")
        self.advance_until(h, 1, lambda: "/updates/stable/bundle-%s.zip" % V1 in self.fetched())
        h.notice("event", name="web-bundle-ready")
        self.server.clear()
        self.advance_until(h, 21600 * 1000, lambda: len(self.fetched()) >= 2)

    def advance_until(self, h, ms, condition):
        """Moves the clock by ms until condition holds. The task registers its next sleep on a
        runtime thread just after the step before it, so a move may come a moment early; the
        task then waits for the next one."""
        for _ in range(3):
            h.request("clock", advance_ms=ms)
            if self.wait_for(condition, seconds=3):
                return
            ms = max(ms, 5000)
        self.fail("no check ran")

    def wait_for(self, condition, seconds=20):
        # What the check does runs on the runtime after the clock answered.
        return eventually(condition, seconds)

    def test_leaving_does_not_wait_for_a_check_in_flight(self):
        self.server.route("/updates/stable/latest.json", body="{}", delay=60)
        h = self.launch()
        h.send({"op": "invoke", "id": "check", "cmd": "web_bundle_check_now", "args": {}})
        self.wait_for(lambda: self.fetched() == ["/updates/stable/latest.json"])
        h.send({"op": "quit"})
        self.assertEqual(h.wait(), 0)  # within the driver's bound, far below the server's delay

    def test_a_bundle_that_does_not_confirm_its_boot_is_rolled_back_after_the_window(self):
        for v in (V1, V2):
            os.makedirs(os.path.join(self.store, v))
            with open(os.path.join(self.store, v, "index.html"), "w") as f:
                f.write("bundle " + v)
        for name, value in (("previous", V1), ("current", V2), ("probation", V2), ("strikes", "1")):
            with open(os.path.join(self.store, name), "w") as f:
                f.write(value)
        h = self.launch()
        h.request("clock", advance_ms=10000)
        h.notice("window", label="main", action="reload")
        line = "[web-bundle] %s did not boot; reverted\n" % V2
        self.assertTrue(self.wait_for(lambda: line in h.stderr), h.stderr)
        self.assertEqual(self.read("current"), V1)
        self.assertEqual(h.invoke("web_bundle_status", {})["json"]["last_error"],
                         "rolled back %s: the new bundle did not confirm it booted" % V2)

    def test_a_check_on_a_full_disk_is_reported_and_leaves_nothing(self):
        disk = self.small_disk(self.store)
        disk.fill()
        self.publish(V1)
        h = self.launch()
        status = self.check(h)
        self.assertRegex(status["last_error"] or "", r"^io: .*No space left on device")
        self.assertIsNotNone(status["last_check"])
        self.assertIsNone(status["pending"])
        self.assertEqual(h.invoke("web_bundle_status", {})["json"], status)
        self.assertEqual(sorted(os.listdir(self.store)), ["filler"], "no staging folder, no partial folder")


if __name__ == "__main__":
    unittest.main()
