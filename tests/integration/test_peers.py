"""The loopback peers the integration tests build on: they must serve, log and sign."""

import http.client
import os
import socket
import ssl
import subprocess
import tempfile
import unittest

from peers import signing, tls
from peers.server import Server


class PeersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.certs = tls.make_certificates(os.path.join(cls.dir.name, "tls"))
        cls.folder = os.path.join(cls.dir.name, "files")
        os.makedirs(os.path.join(cls.folder, "sub"))
        with open(os.path.join(cls.folder, "sub", "a.txt"), "wb") as f:
            f.write(b"file body")

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def connect(self, server):
        context = ssl.create_default_context(cafile=self.certs.ca)
        # The certificate names the product's hosts: reach one of them on the loopback port.
        conn = http.client.HTTPSConnection("api.drov.example", server.https_port, context=context, timeout=5)
        conn.sock = context.wrap_socket(socket.create_connection(("127.0.0.1", server.https_port), timeout=5),
                                        server_hostname="api.drov.example")
        self.addCleanup(conn.close)
        return conn

    def test_serves_files_and_routes_and_logs_requests(self):
        with Server(self.folder, self.certs) as server:
            server.route("/made", status=418, headers=[("X-Z", "1"), ("X-A", "2")], body="teapot")
            conn = self.connect(server)
            conn.request("GET", "/sub/a.txt", headers={"X-Test": "yes"})
            answer = conn.getresponse()
            self.assertEqual((answer.status, answer.read()), (200, b"file body"))
            conn.request("POST", "/made", body=b"payload")
            answer = conn.getresponse()
            self.assertEqual((answer.status, answer.read()), (418, b"teapot"))
            self.assertEqual([h for h in answer.getheaders() if h[0].startswith("X-")], [("X-Z", "1"), ("X-A", "2")])
            conn.request("GET", "/../outside")
            self.assertEqual(conn.getresponse().status, 404)
            log = server.requests()
            self.assertEqual([(r["method"], r["path"]) for r in log],
                             [("GET", "/sub/a.txt"), ("POST", "/made"), ("GET", "/../outside")])
            self.assertIn(["X-Test", "yes"], log[0]["headers"])
            self.assertEqual(log[1]["body_b64"], "cGF5bG9hZA==")

    def test_certificate_names_the_product_hosts_only(self):
        self.assertIn("api.drov.example", self.certs.hosts)
        verify = subprocess.run(["openssl", "verify", "-CAfile", self.certs.ca, "-verify_hostname", "other.example",
                                 self.certs.cert], capture_output=True)
        self.assertNotEqual(verify.returncode, 0)

    def test_signs_with_minisign(self):
        pub, sec = signing.make_release_key(os.path.join(self.dir.name, "keys"))
        path = os.path.join(self.dir.name, "manifest.json")
        with open(path, "w") as f:
            f.write("{}")
        sig = signing.sign(path, sec, trusted_comment="version 2")
        with open(sig) as f:
            self.assertIn("trusted comment: version 2\n", f.read())
        subprocess.run(["minisign", "-V", "-q", "-p", pub, "-m", path, "-x", sig], check=True)
        self.assertEqual(len(signing.release_key(pub)), 152)


if __name__ == "__main__":
    unittest.main()
