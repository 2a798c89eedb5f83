"""The application mode and its binding to an API origin, as the page switches them."""

import os
import unittest

from headless import HeadlessTest


class CloudModeTest(HeadlessTest):
    def mode(self, h, window="main"):
        answer = h.invoke("get_current_mode", {}, window=window)
        self.assertTrue(answer["ok"], answer)
        return answer["json"]

    def test_the_page_switches_modes_and_a_refused_origin_keeps_the_binding(self):
        h = self.start("--manual-clock")
        self.assertEqual(self.mode(h), "cloud")  # bound to the built-in origin at start

        refused_http = "api_url must use https:// (got http://api.drov.example/)"
        cases = [
            # (mode as sent, config, error or None, mode afterwards)
            ("none", {"api_url": "https://evil.example/x"}, None, "none"),
            ("Cloud", {}, "Invalid mode: Cloud", "none"),
            (" cloud", {}, "Invalid mode:  cloud", "none"),
            ("cloud\\u0000", {}, "Invalid mode: cloud\\u0000", "none"),
            ('cloud"', {}, 'Invalid mode: cloud"', "none"),
            ("clo\\u0075d", {}, None, "cloud"),
            ("none", {}, None, "none"),
            ("none", {}, None, "none"),
            ("cloud", {"api_url": None}, None, "cloud"),
            ("cloud", {"api_url": "https://api.drov-work.example/"}, None, "cloud"),
            ("cloud", {"api_url": "  https://drov.example  "}, None, "cloud"),
            ("cloud", {"api_url": "HTTPS://API.DROV.EXAMPLE:443"}, None, "cloud"),
            ("cloud", ["https://drov-work.example"], None, "cloud"),
            ("cloud", {"api_url": "http://api.drov.example"}, refused_http, "cloud"),
            ("cloud", {"api_url": "https://evil.example"}, "api_url https://evil.example is not a Drov API origin",
             "cloud"),
            ("cloud", {"api_url": "https://api.drov.example:8443"},
             "api_url https://api.drov.example:8443 is not a Drov API origin", "cloud"),
            ("cloud", {"api_url": "http://localhost:8080"}, "api_url http://localhost:8080 is not a Drov API origin",
             "cloud"),
            ("cloud", {"api_url": "http://127.0.0.2"}, "api_url http://127.0.0.2 is not a Drov API origin", "cloud"),
            ("cloud", {"api_url": " https://drov.example/x"},
             "api_url must be an origin with no path, query or credentials (got  https://drov.example/x)", "cloud"),
            ("cloud", {"api_url": "https://drov.example?"},
             "api_url must be an origin with no path, query or credentials (got https://drov.example?)", "cloud"),
            ("cloud", {"api_url": "https://me@drov.example"},
             "api_url must be an origin with no path, query or credentials (got https://me@drov.example)", "cloud"),
            ("cloud", {"api_url": "ftp://drov.example"}, "api_url must be an http(s) origin (got ftp://drov.example)",
             "cloud"),
            ("cloud", {"api_url": "drov.example"}, "api_url is not a URL: not an absolute URL", "cloud"),
            ("cloud", {"api_url": 5},
             "invalid args `config` for command `set_mode`: invalid type: integer `5`, expected a string", "cloud"),
            ("cloud", ["https://drov.example", "x"],
             "invalid args `config` for command `set_mode`: invalid length 2, expected struct ModeConfig with 1 "
             "element", "cloud"),
            ("none", "x",
             "invalid args `config` for command `set_mode`: invalid type: string \"x\", expected struct ModeConfig",
             "cloud"),
        ]
        for mode, config, error, after in cases:
            with self.subTest(mode=mode, config=config):
                answer = h.invoke("set_mode", {"mode": mode, "config": config})
                if error is None:
                    self.assertEqual(answer, {"id": answer["id"], "ok": True, "json": None})
                else:
                    self.assertEqual((answer["ok"], answer["error"]), (False, error))
                self.assertEqual(self.mode(h), after)

        missing = h.invoke("set_mode", {"mode": "none"})
        self.assertEqual(missing["error"], "invalid args `config` for command `set_mode`: "
                                           "command set_mode missing required key config")
        self.assertEqual(self.mode(h), "cloud")

    def test_document_windows_read_the_mode_but_never_switch_it(self):
        h = self.start("--manual-clock")
        self.assertEqual(self.mode(h, window="doc-1"), "cloud")
        answer = h.invoke("set_mode", {"mode": "none", "config": {}}, window="doc-1")
        self.assertEqual(answer["error"], "Command set_mode not allowed by ACL")
        self.assertEqual(self.mode(h), "cloud")

    def test_a_failed_start_up_switch_is_one_line_and_the_identity_client_ends_start_up(self):
        # A CA file with no certificate in it: no client can be built for the built-in origin,
        # which start-up only reports; nor for the identity origin, which ends it.
        empty_ca = os.path.join(self.home.root, "empty-ca.pem")
        with open(empty_ca, "w") as f:
            f.write("no certificate here\n")
        h = self.start("--manual-clock", settings={"extraCaFile": empty_ca}, ready=False)
        self.assertEqual(h.wait(), 101)
        lines = "".join(h.stderr).splitlines()
        self.assertEqual(len(lines), 2, lines)
        self.assertTrue(lines[0].startswith("[startup] cloud mode init failed: http client: "), lines)
        why = lines[0][len("[startup] cloud mode init failed: http client: "):]
        self.assertEqual(lines[1], "Failed to setup app: error encountered during setup hook: identity client: " + why)


if __name__ == "__main__":
    unittest.main()
