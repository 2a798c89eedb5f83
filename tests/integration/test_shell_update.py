"""Native-client updates end to end: a loopback update server on the product's host, releases
signed with minisign, and a stand-in for the installed executable."""

import base64
import json
import os
import shutil
import stat
import time
import unittest

from headless import BINARY
from peers import signing
from peers.update_site import UpdateSiteTest

DESKTOP = "updates/stable/desktop/"
TARGET = "linux-" + os.uname().machine
OLD = b"#!/bin/sh\necho installed 0.1.14\n"


class ShellUpdateTest(UpdateSiteTest):
    SITE_FOLDER = DESKTOP

    def setUp(self):
        super().setUp()
        self.installed = os.path.join(self.home.root, "app", "morva")
        os.makedirs(os.path.dirname(self.installed))
        with open(self.installed, "wb") as f:
            f.write(OLD)
        os.chmod(self.installed, 0o755)

    def launch(self, installed=None):
        settings = {"resolve": {"drov.example:443": "127.0.0.1:%d" % self.server.https_port},
                    "extraCaFile": self.certs.ca, "releaseKey": signing.release_key(self.pub),
                    "installedExecutable": installed or self.installed}
        return self.start("--manual-clock", settings=settings)

    def publish(self, version, body, comment=None, key=None, url=None, top_level=False, platform=TARGET):
        """The release document, the new executable and its signature on the server."""
        folder = os.path.join(self.site, DESKTOP)
        name = "morva-" + version
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(body)
        sig = signing.sign(path, key or self.sec, trusted_comment=comment or "timestamp:1\tversion:" + version)
        with open(sig, "rb") as f:
            entry = {"url": url or "https://drov.example/" + DESKTOP + name,
                     "signature": base64.b64encode(f.read()).decode("ascii")}
        doc = {"version": version, "notes": "fixes", "pub_date": "2027-01-01T00:00:00Z"}
        if top_level:
            doc.update(entry)
        else:
            doc["platforms"] = {"linux-other": {"url": "https://drov.example/x", "signature": ""}, platform: entry}
        with open(os.path.join(folder, "latest.json"), "w") as f:
            json.dump(doc, f)

    def asked(self):
        return [r["path"] for r in self.server.requests() if r["path"].startswith("/" + DESKTOP)]

    def installed_bytes(self):
        with open(self.installed, "rb") as f:
            return f.read()

    def failures(self, h):
        self.assertEqual(h.close(), 0)
        return [l for l in "".join(h.stderr).splitlines() if l.startswith("[shell-update]")]

    def first_check(self, h, expect_line):
        """Runs the check due 20 s after start and waits for its outcome: its failure line, or
        (a silent check) the release document's request."""
        h.request("clock", advance_ms=20000)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if expect_line and any(l.startswith("[shell-update]") for l in h.stderr):
                return
            if not expect_line and self.asked():
                return
            time.sleep(0.02)
        self.fail("the check did not end")

    def test_a_signed_newer_client_is_installed_announced_and_checked_for_no_more(self):
        # The new client says who it is, then carries on as the scripted desktop.
        binary = os.path.abspath(shutil.which(BINARY) or BINARY)
        new = ('#!/bin/sh\necho \'{"notice":"new-client"}\'\nexec %s "$@"\n' % binary).encode()
        self.publish("0.1.15", new)
        h = self.launch()
        self.assertEqual(h.invoke("shell_update_status", {})["json"], None)
        self.assertEqual(h.invoke("shell_update_apply", {})["json"], False)

        h.request("clock", advance_ms=19999)
        self.assertEqual(self.asked(), [])
        h.request("clock", advance_ms=1)
        ready = {"kind": "restart", "version": "0.1.15"}
        self.assertEqual(h.notice("event", name="shell-update-ready")["payload"], ready)
        self.assertEqual(self.asked(), ["/" + DESKTOP + "latest.json", "/" + DESKTOP + "morva-0.1.15"])
        self.assertEqual(h.invoke("shell_update_status", {})["json"], ready)
        self.assertEqual(self.installed_bytes(), new)
        self.assertEqual(stat.S_IMODE(os.stat(self.installed).st_mode) & 0o111, 0o111)
        self.assertEqual([n for n in os.listdir(os.path.dirname(self.installed))], ["morva"])

        # Installed: no further check in this process, even after six hours.
        self.publish("0.1.16", b"newer")
        h.request("clock", advance_ms=2 * 21600 * 1000)
        self.assertEqual(len(self.asked()), 2)

        # Applying restarts into the installed client, which starts with nothing ready.
        h.send({"op": "invoke", "id": "apply", "cmd": "shell_update_apply", "args": {}})
        h.notice("restart")
        h.notice("new-client")
        h.notice("ready")
        self.assertEqual(h.invoke("shell_update_status", {})["json"], None)
        self.assertEqual(self.failures(h), [])

    def test_refused_releases_leave_the_installed_client_as_it_was(self):
        cases = [
            # (publish arguments, the start of the failure line, or None for a silent check)
            (dict(key="other"), "check failed: the update's signature: "),
            (dict(comment="timestamp:1\tversion:0.1.150"),
             "check failed: the update's signature does not name version 0.1.15"),
            (dict(url="http://drov.example/" + DESKTOP + "morva-0.1.15"),
             "check failed: the updater refuses insecure transport: the download http://drov.example/" + DESKTOP +
             "morva-0.1.15 is not https"),
            (dict(top_level=True, key="other"), "check failed: the update's signature: "),
            (dict(version="0.1.14"), None),
            (dict(version="0.1.2"), None),
            (dict(version="0.1.2", platform="linux-elsewhere"), None),  # not newer: nothing else matters
            (dict(platform="linux-elsewhere"), "check failed: the release document has no entry for " + TARGET),
        ]
        for args, failure in cases:
            with self.subTest(args=args):
                self.server.clear()
                version = args.pop("version", "0.1.15")
                if args.get("key") == "other":
                    args["key"] = self.other_sec
                self.publish(version, b"not to be installed", **args)
                h = self.launch()
                self.first_check(h, failure is not None)
                self.assertEqual(h.invoke("shell_update_status", {})["json"], None)
                lines = self.failures(h)
                self.assertEqual(self.installed_bytes(), OLD)
                self.assertEqual(os.listdir(os.path.dirname(self.installed)), ["morva"])
                if failure is None:
                    self.assertEqual(lines, [])
                    self.assertEqual(self.asked(), ["/" + DESKTOP + "latest.json"])
                else:
                    self.assertEqual(len(lines), 1, lines)
                    self.assertTrue(lines[0].startswith("[shell-update] " + failure), lines[0])

    def test_a_folder_that_cannot_be_written_is_a_failed_check(self):
        self.publish("0.1.15", b"new")
        h = self.launch(installed=os.path.join(self.home.root, "no-such-folder", "morva"))
        self.first_check(h, True)
        lines = self.failures(h)
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("[shell-update] check failed: cannot install the update: cannot create "),
                        lines)


if __name__ == "__main__":
    unittest.main()
