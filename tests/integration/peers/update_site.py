"""A test case with a loopback update server on the product's host: the test CA, the release
key and a second key the client does not trust, and a site folder the server publishes."""

import os
import tempfile

from headless import HeadlessTest
from peers import signing, tls
from peers.server import Server


class UpdateSiteTest(HeadlessTest):
    # The folder under the site that the test publishes into.
    SITE_FOLDER = ""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.certs = tls.make_certificates(os.path.join(cls.dir.name, "tls"))
        cls.pub, cls.sec = signing.make_release_key(os.path.join(cls.dir.name, "keys"))
        cls.other_pub, cls.other_sec = signing.make_key(os.path.join(cls.dir.name, "keys"), "other")

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def setUp(self):
        super().setUp()
        self.site = os.path.join(self.home.root, "site")
        os.makedirs(os.path.join(self.site, self.SITE_FOLDER))
        self.server = Server(self.site, self.certs).__enter__()
        self.addCleanup(self.server.stop)
