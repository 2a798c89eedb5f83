"""Pq link forwarding ("cloud_api_bytes") against the loopback HTTPS peer standing in for the
API and identity hosts: the gate, the headers the peer receives, the reply frame and the limits."""

import base64
import json
import os
import struct
import tempfile
import unittest

from headless import HeadlessTest, Home
from peers import tls
from peers.server import Server

LIMIT = 16842752
SID = "Abc-123_xyz"


class NoDisplayHome(Home):
    """No session bus and no display: the session-store key comes from its file, never a prompt."""

    def env(self):
        env = super().env()
        for k in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(k, None)
        return env


def frame(data):
    """(meta, body) of a reply frame."""
    (n,) = struct.unpack(">I", data[:4])
    return json.loads(data[4:4 + n]), data[4 + n:], data[4:4 + n]


class PeerTest(HeadlessTest):
    """A scripted desktop whose API and identity hosts are the loopback peer."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="morva-fwd-")
        cls.certs = tls.make_certificates(os.path.join(cls.dir.name, "tls"))

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def setUp(self):
        super().setUp()
        self.home.cleanup()
        self.home = self.make_home()
        self.server = Server(None, self.certs).__enter__()
        self.addCleanup(self.server.stop)

    def make_home(self):
        return NoDisplayHome()

    def settings(self):
        route = "127.0.0.1:%d" % self.server.https_port
        return {"resolve": {"id.drov.example:443": route, "api.drov.example:443": route},
                "extraCaFile": self.certs.ca}

    def launch(self):
        return self.start(settings=self.settings())

    def forward(self, h, meta, body=b"", **fields):
        return self.answer(h, self.send_forward(h, meta, body, **fields))

    def send_forward(self, h, meta, body=b"", **fields):
        """Sends the call without waiting; its id."""
        headers = {"morva-request": meta if isinstance(meta, str) else json.dumps(meta)}
        self.calls = getattr(self, "calls", 0) + 1
        rid = "fwd%d" % self.calls
        h.send(dict(op="invoke", id=rid, cmd="cloud_api_bytes", body_b64=base64.b64encode(body).decode(),
                    headers=headers, **fields))
        return rid

    def answer(self, h, rid):
        # 16 MiB bodies each way take a while in a sanitizer build.
        return h.next_line(lambda l: l.get("id") == rid and "notice" not in l, timeout=180)

    def forwarded(self, h, meta, body=b""):
        a = self.forward(h, meta, body)
        self.assertTrue(a["ok"], str(a)[:300])
        return frame(base64.b64decode(a["bytes_b64"]))

    def logged(self, host=None):
        return [r for r in self.server.requests()
                if host is None or dict((k.lower(), v) for k, v in r["headers"]).get("host") == host]


class Forwarding(PeerTest):
    def test_the_api_target_sends_two_page_headers_and_the_origin_and_frames_the_answer(self):
        h = self.launch()
        self.server.route("/pq/batch", 200, [("Content-Type", "application/octet-stream")], b"abc")
        meta = {"method": "POST", "path": "/pq/batch",
                "headers": {"Content-Type": "application/octet-stream", "X-PQ-SID": SID, "Authorization": "x"}}
        a = self.forward(h, meta, b"\x00\x01body")
        self.assertTrue(a["ok"], a)
        text = b'{"content_type":"application/octet-stream","status":200}'
        self.assertEqual(base64.b64decode(a["bytes_b64"]), b"\x00\x00\x00\x38" + text + b"abc")

        (req,) = self.logged()
        self.assertEqual(base64.b64decode(req["body_b64"]), b"\x00\x01body")
        headers = [(k.lower(), v) for k, v in req["headers"]]
        self.assertNotIn("authorization", dict(headers))
        page = [(k, v) for k, v in headers if k in ("content-type", "x-pq-sid", "origin")]
        self.assertEqual(page, [("content-type", "application/octet-stream"), ("x-pq-sid", SID),
                                ("origin", "https://drov.example")])
        self.assertEqual(dict(headers)["host"], "api.drov.example")

    def test_the_identity_target_goes_to_the_identity_origin_with_its_own_origin_header(self):
        h = self.launch()
        self.server.route("/pq/batch", 200, [], b"id")
        meta = {"method": "POST", "path": "/pq/batch", "target": "identity",
                "headers": {"content-type": "application/x", "x-pq-sid": SID}}
        m, body, _ = self.forwarded(h, meta, b"x")
        self.assertEqual((m, body), ({"content_type": None, "status": 200}, b"id"))
        (req,) = self.logged()
        headers = [(k.lower(), v) for k, v in req["headers"]]
        self.assertEqual(dict(headers)["host"], "id.drov.example")
        page = [(k, v) for k, v in headers if k in ("content-type", "x-pq-sid", "origin")]
        self.assertEqual(page, [("origin", "https://id.drov.example"), ("content-type", "application/x"),
                                ("x-pq-sid", SID)])
        self.assertNotIn("https://drov.example", [v for _, v in headers])

    def test_the_gate_and_the_description(self):
        h = self.launch()
        cases = [
            ({"method": "post", "path": "/pq/batch"}, 'cloud_api_bytes: post "/pq/batch" is not a pq link request'),
            ({"method": "POST", "path": "/pq/batch/"}, 'cloud_api_bytes: POST "/pq/batch/" is not a pq link request'),
            ({"method": "POST", "path": "/pq/batch?x=1"},
             'cloud_api_bytes: POST "/pq/batch?x=1" is not a pq link request'),
            ({"method": "GET", "path": "/pq/batch"}, 'cloud_api_bytes: GET "/pq/batch" is not a pq link request'),
            ({"method": "POST", "path": "/pq/advert"}, 'cloud_api_bytes: POST "/pq/advert" is not a pq link request'),
            ({"method": "POST", "path": '/x"\n', "target": "identity"},
             'cloud_api_bytes: POST "/x\\"\\n" is not a pq link request'),
            ({"method": "POST", "path": "/pq/batch", "timeout_ms": -1}, "cloud_api_bytes: bad request"),
            ({"method": "POST", "path": "/pq/batch", "timeout_ms": 1.5}, "cloud_api_bytes: bad request"),
            ({"method": "POST", "path": "/pq/batch", "idempotent": "yes"}, "cloud_api_bytes: bad request"),
            ('{"method":"POST","path":"/pq/batch","path":"/pq/0rtt"}', "cloud_api_bytes: bad request"),
            ("{\"method\":\"POST\",\"path\":\"/pq/batch\"}\u00e9", "cloud_api_bytes: missing request"),
        ]
        for meta, error in cases:
            with self.subTest(meta=meta):
                a = self.forward(h, meta)
                self.assertEqual((a["ok"], a.get("error")), (False, error))
        a = h.invoke("cloud_api_bytes", body_b64="", headers={})
        self.assertEqual(a["error"], "cloud_api_bytes: missing request")
        a = h.invoke("cloud_api_bytes", "text", headers={"morva-request": '{"method":"POST","path":"/pq/batch"}'})
        self.assertEqual(a["error"], "cloud_api_bytes: expects a byte body")
        self.assertEqual(self.logged(), [])

        # A JSON array of bytes is a body too.
        self.server.route("/pq/0rtt", 204)
        a = h.invoke("cloud_api_bytes", [1, 2, 255], headers={"morva-request": '{"method":"POST","path":"/pq/0rtt"}'})
        self.assertTrue(a["ok"], a)
        self.assertEqual(base64.b64decode(self.logged()[0]["body_b64"]), b"\x01\x02\xff")

        # Without a binding, both targets answer the same, before the gate.
        self.assertTrue(h.invoke("set_mode", {"mode": "none", "config": {}})["ok"])
        for target in ("api", "identity"):
            a = self.forward(h, {"method": "POST", "path": "/nowhere", "target": target})
            self.assertEqual(a["error"], "Cloud mode not initialized")

    def test_bodies_and_answers_at_the_limit_and_one_over(self):
        h = self.launch()
        self.server.route("/pq/batch", 200)
        a = self.forward(h, {"method": "POST", "path": "/pq/batch"}, b"b" * LIMIT)
        self.assertTrue(a["ok"], str(a)[:200])
        self.assertEqual(len(base64.b64decode(self.logged()[-1]["body_b64"])), LIMIT)
        a = self.forward(h, {"method": "POST", "path": "/pq/batch"}, b"b" * (LIMIT + 1))
        self.assertEqual(a["error"], "cloud_api_bytes: request too large")

        self.server.clear()
        # Every byte in its place: the answer is read straight into the frame.
        answer = bytes(range(256)) * (LIMIT // 256)
        self.server.route("/pq/advert", 200, [], answer)
        m, body, _ = self.forwarded(h, {"method": "GET", "path": "/pq/advert"}, b"not sent")
        self.assertEqual((m["status"], len(body)), (200, LIMIT))
        self.assertTrue(body == answer)
        (req,) = self.logged()
        self.assertEqual((req["method"], req["body_b64"]), ("GET", ""))
        m, body, _ = self.forwarded(h, {"method": "GET", "path": "/pq/advert", "target": "identity"})
        self.assertTrue((m["status"], body) == (200, answer))
        a = self.forward(h, {"method": "GET", "path": "/pq/advert"}, b"b" * (LIMIT + 1))
        self.assertEqual(a["error"], "cloud_api_bytes: request too large")

        self.server.route("/pq/advert", 200, [], b"A" * (LIMIT + 1))
        for target in ("api", "identity"):
            a = self.forward(h, {"method": "GET", "path": "/pq/advert", "target": target})
            self.assertEqual(a["error"], "Request failed: the answer is too large")

    def test_redirects_statuses_and_time_outs_pass_as_they_are(self):
        h = self.launch()
        self.server.route("/pq/batch", 302, [("Location", "https://api.drov.example/pq/0rtt")], b"moved")
        m, body, text = self.forwarded(h, {"method": "POST", "path": "/pq/batch"})
        self.assertEqual((text, body), (b'{"content_type":null,"status":302}', b"moved"))
        self.assertEqual([r["path"] for r in self.logged()], ["/pq/batch"])

        self.server.route("/pq/batch", 503, [("Content-Type", "text/plain")], b"busy")
        m, body, _ = self.forwarded(h, {"method": "POST", "path": "/pq/batch"})
        self.assertEqual((m, body), ({"content_type": "text/plain", "status": 503}, b"busy"))

        # 0 is no time-out of the request's own, 500000 one of 120 s: a slow answer gets through.
        self.server.route("/pq/batch", 200, [], b"slow", delay=1.0)
        for t in (0, 500000):
            m, body, _ = self.forwarded(h, {"method": "POST", "path": "/pq/batch", "timeout_ms": t})
            self.assertEqual(body, b"slow")
        a = self.forward(h, {"method": "POST", "path": "/pq/batch", "timeout_ms": 200})
        self.assertTrue(a["error"].startswith("Request failed: net:timeout "), a)
        a = self.forward(h, {"method": "POST", "path": "/pq/batch", "timeout_ms": 200, "target": "identity"})
        self.assertTrue(a["error"].startswith("identity unreachable: net:timeout "), a)


class SentOnce(PeerTest):
    """A connection that ends under a request: the client never sends it again by itself, so a
    request the page may not repeat reaches the server once, one it may at most twice."""

    def burst(self, h, meta, bodies):
        """The answers of calls made all at once, one per body, in that order."""
        ids = [self.send_forward(h, meta, body) for body in bodies]
        return [self.answer(h, rid) for rid in ids]

    def arrivals(self, path):
        return [base64.b64decode(r["body_b64"]) for r in self.logged() if r["path"] == path]

    def test_a_request_whose_connection_ends_unanswered_arrives_as_often_as_its_retry_rule_allows(self):
        h = self.launch()
        self.server.route("/pq/advert", 200, [], b"ok")
        cases = [  # path, how the peer ends it once read whole, times it arrives
            ("/pq/batch", "close", 1),
            ("/pq/batch", "partial", 1),
            ("/pq/0rtt", "close", 2),  # send_retrying's one retry
        ]
        # After calls that leave kept connections to try, none at first.
        for warm in (0, 1, 16, 64):
            for path, how, times in cases:
                with self.subTest(warm=warm, path=path, how=how):
                    for a in self.burst(h, {"method": "GET", "path": "/pq/advert"}, [b""] * warm):
                        self.assertTrue(a["ok"], a)
                    self.server.clear()
                    self.server.route(path, fail=how)
                    a = self.forward(h, {"method": "POST", "path": path}, b"act once")
                    self.assertFalse(a["ok"], a)
                    self.assertTrue(a["error"].startswith("Request failed: net:connection_reset "), a)
                    self.assertEqual(self.arrivals(path), [b"act once"] * times)

    def test_a_burst_through_a_server_that_closes_kept_connections_sends_nothing_twice(self):
        h = self.launch()
        for path, times in (("/pq/batch", 1), ("/pq/0rtt", 2)):
            with self.subTest(path=path):
                self.server.clear()
                self.server.route(path, 200, [], b"ok", fail="kept")
                bodies = [b"call %d" % i for i in range(64)]
                answers = self.burst(h, {"method": "POST", "path": path}, bodies)
                arrived = self.arrivals(path)
                for body, a in zip(bodies, answers):
                    if a["ok"]:
                        self.assertEqual(frame(base64.b64decode(a["bytes_b64"]))[1], b"ok")
                    else:
                        self.assertTrue(a["error"].startswith("Request failed: net:connection_reset "), a)
                    self.assertGreaterEqual(arrived.count(body), 1, body)
                    self.assertLessEqual(arrived.count(body), times, body)


if __name__ == "__main__":
    unittest.main()
