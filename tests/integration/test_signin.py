"""Browser sign-in through the scripted desktop: the loopback return and the custom scheme,
with a raw-socket browser and an independent Ed25519 check of the finish signature."""

import base64
import hashlib
import json
import os
import secrets
import select
import socket
import time
import unittest

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

from headless import SOURCE_DIR, TIMEOUT, Headless, HeadlessTest, Home

with open(os.path.join(SOURCE_DIR, "config", "release-settings.json")) as f:
    SETTINGS = json.load(f)
LABEL = SETTINGS["finishLabel"].encode()
WEB = SETTINGS["webDomains"][0]

PREPARE_KEYS = ["client_public_key_b64", "code_challenge", "create", "platform", "redirect_uri"]
FINISH_KEYS = ["client_signature_b64", "code_verifier", "flow_id", "handoff_code"]
REDIRECT = (b"HTTP/1.1 302 Found\r\nLocation: /signed-in\r\nCache-Control: no-store\r\n"
            b"Referrer-Policy: no-referrer\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
NOT_WAITING = "No sign-in is waiting for this flow. Start again."
NOT_PREPARED = "No sign-in was prepared. Start again."
NOT_OURS = "The sign-in link is not a Drov link."


def token():
    return secrets.token_urlsafe(32)


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def service_answer(flow, code="123456", link=None):
    """What the identity service answers to a prepare body."""
    if link is None:
        link = "https://%s/auth/identity/app#flow=%s&ticket=%s" % (WEB, flow, token())
    return {"flow_id": flow, "verification_code": code, "handoff_url": link}


def http_get(port, raw):
    """The browser: sends `raw` as it is, ends its sending side and reads the answer to the end
    of the stream."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        s.sendall(raw)
        s.shutdown(socket.SHUT_WR)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def get(port, target):
    return http_get(port, b"GET " + target.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")


def refused(port):
    """True once the port refuses connections (the listener closes on its own thread)."""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT).close()
        except ConnectionRefusedError:
            return True
        except ConnectionResetError:
            pass  # taken in while the listener closed
        time.sleep(0.02)
    return False


def page(answer):
    head, _, body = answer.partition(b"\r\n\r\n")
    length = int([l for l in head.split(b"\r\n") if l.startswith(b"Content-Length: ")][0][16:])
    return head.split(b"\r\n")[0], length, body


class CustomSchemeHome(Home):
    def env(self):
        env = super().env()
        env["MORVA_SIGNIN_SCHEME"] = "1"
        return env


class SignInTest(HeadlessTest):
    def prepare(self, h, **args):
        answer = h.invoke("identity_sign_in_prepare", args)
        self.assertTrue(answer["ok"], answer)
        return answer["json"]["body"]

    def port_of(self, body):
        prefix, suffix = "http://127.0.0.1:", "/auth/identity"
        uri = body["redirect_uri"]
        self.assertTrue(uri.startswith(prefix) and uri.endswith(suffix), uri)
        return int(uri[len(prefix):-len(suffix)])

    def start_sign_in(self, h, flow):
        """Start with a good answer; the link must be opened before the answer comes."""
        h.send({"op": "invoke", "id": "start", "cmd": "identity_sign_in_start",
                "args": {"answer": service_answer(flow)}})
        first = h.next_line(lambda l: l.get("notice") == "open_url" or l.get("id") == "start")
        self.assertEqual(first.get("notice"), "open_url", first)
        self.assertTrue(first["url"].startswith("https://%s/auth/identity/app#flow=%s&ticket=" % (WEB, flow)))
        answer = h.next_line(lambda l: l.get("id") == "start")
        self.assertEqual(answer, {"id": "start", "ok": True,
                                  "json": {"flow_id": flow, "verification_code": "123456"}})

    def finish(self, h, flow):
        return h.invoke("identity_sign_in_finish", {"flow": flow})

    def check_finish(self, prepare_body, finish_answer, flow, code):
        self.assertTrue(finish_answer["ok"], finish_answer)
        body = finish_answer["json"]["body"]
        self.assertEqual(list(body), FINISH_KEYS)
        self.assertEqual(body["flow_id"], flow)
        self.assertEqual(body["handoff_code"], code)
        verifier = body["code_verifier"]
        self.assertEqual(len(verifier), 43)
        self.assertEqual(prepare_body["code_challenge"], b64url(hashlib.sha256(verifier.encode()).digest()))
        message = LABEL + b"\0" + flow.encode() + b"\0" + hashlib.sha256(code.encode()).digest()
        self.assertEqual(len(message), 115)
        key = Ed25519PublicKey.from_public_bytes(unb64url(prepare_body["client_public_key_b64"]))
        key.verify(unb64url(body["client_signature_b64"]), message)
        with self.assertRaises(InvalidSignature):
            key.verify(unb64url(body["client_signature_b64"]), message[:-1] + bytes([message[-1] ^ 1]))

    def callback(self, h, flow):
        event = h.notice("event", name="morva://identity-callback")
        self.assertEqual((event["payload"], event["target"]), ({"flow": flow}, "all"))
        for action in ("unminimize", "show", "focus"):
            h.notice("window", label="main", action=action)

    def test_a_loopback_sign_in_end_to_end(self):
        h = self.start()
        older = self.prepare(h)
        body = self.prepare(h, create=True)
        # A second prepare stops the first listener and makes new secrets.
        self.assertTrue(refused(self.port_of(older)))
        for key in ("client_public_key_b64", "code_challenge", "redirect_uri"):
            self.assertNotEqual(older[key], body[key])
        self.assertEqual(list(body), PREPARE_KEYS)
        self.assertEqual((body["create"], body["platform"]), (True, "linux"))
        self.assertEqual(len(unb64url(body["client_public_key_b64"])), 32)
        port = self.port_of(body)
        socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT).close()

        flow, code = token(), token()
        self.start_sign_in(h, flow)
        h.notices()
        answer = get(port, "/auth/identity?flow=%s&code=%s" % (flow, code))
        self.assertEqual(answer, REDIRECT)
        self.assertEqual(len(answer), 137)
        self.callback(h, flow)
        # The browser follows the redirect.
        signed_in = get(port, "/signed-in")
        self.assertEqual(len(signed_in), 268)
        self.assertEqual(page(signed_in)[:2], (b"HTTP/1.1 200 OK", 114))
        self.assertIn(b"<p>Signed in. You can close this tab and return to Drov.</p>", signed_in)

        self.check_finish(body, self.finish(h, flow), flow, code)
        self.assertTrue(refused(port))
        again = self.finish(h, flow)
        self.assertEqual((again["ok"], again["error"]), (False, NOT_WAITING))
        self.assertNotIn(code, "".join(h.stderr))

    def test_a_custom_scheme_sign_in_end_to_end(self):
        self.home.cleanup()
        self.home = CustomSchemeHome()
        h = self.start()
        body = self.prepare(h)
        self.assertEqual(list(body), PREPARE_KEYS)
        self.assertEqual((body["create"], body["redirect_uri"]), (False, "inc.drov.morva:/auth/identity"))
        flow, code = token(), token()
        self.start_sign_in(h, flow)
        second = Headless(self.home, ["inc.drov.morva:/auth/identity?code=%s&flow=%s" % (code, flow)])
        self.running.append(second)
        self.assertEqual(second.wait(), 0)
        self.callback(h, flow)
        self.check_finish(body, self.finish(h, flow), flow, code)

    def test_start_checks_in_order_each_consuming_the_prepared_sign_in(self):
        h = self.start()
        flow = token()
        link = "https://%s/auth/identity/app#flow=%s&ticket=%s" % (WEB, flow, token())
        cases = [
            ({"flow_id": flow, "verification_code": "12345a", "handoff_url": "not a link"},
             "Unexpected sign-in verification code."),
            ([flow], "Unexpected sign-in flow."),
            (None, "Unexpected sign-in flow."),
            (service_answer(flow[:-1], link="x"), "Unexpected sign-in flow."),
            (service_answer(flow, code="1234567"), "Unexpected sign-in verification code."),
            (service_answer(flow, code=123456), "Unexpected sign-in verification code."),
            (service_answer(flow, link="https://"), "The sign-in link is not valid."),
            ({"flow_id": flow, "verification_code": "123456"}, "The sign-in link is not valid."),
            (service_answer(flow, link=link.replace(WEB, "evil.example")), NOT_OURS),
            (service_answer(flow, link=link.replace("https:", "http:")), NOT_OURS),
            (service_answer(flow, link=link.replace("/app#", "/app/#")), NOT_OURS),
            (service_answer(flow, link=link.replace("/app#", "/app?#")), NOT_OURS),
            (service_answer(flow, link=link.replace("https://", "https://user@")), NOT_OURS),
            (service_answer(flow, link=link.replace("#flow=%s&ticket=" % flow, "#ticket=%s&flow=" % flow)),
             NOT_OURS),
            (service_answer(flow, link=link + "&x=1"), NOT_OURS),
            (service_answer(flow, link=link.replace(flow, token())), NOT_OURS),
        ]
        for answer, text in cases:
            with self.subTest(answer=answer):
                port = self.port_of(self.prepare(h))
                got = h.invoke("identity_sign_in_start", {"answer": answer})
                self.assertEqual((got["ok"], got["error"]), (False, text))
                self.assertTrue(refused(port))
                again = h.invoke("identity_sign_in_start", {"answer": service_answer(flow)})
                self.assertEqual(again["error"], NOT_PREPARED)
        self.assertEqual([n for n in h.notices() if n["notice"] == "open_url"], [])
        # A host in capitals passes and opens in lower case.
        self.prepare(h)
        h.invoke("identity_sign_in_start", {"answer": service_answer(flow, link=link.replace(WEB, WEB.upper()))})
        self.assertEqual(h.notice("open_url")["url"], link)

    def test_the_listener_refuses_what_is_not_the_return(self):
        h = self.start()
        port = self.port_of(self.prepare(h))
        flow, code = token(), token()
        self.start_sign_in(h, flow)
        ret = "/auth/identity?flow=%s&code=%s" % (flow, code)
        requests = [
            b"GET /signed-in?x HTTP/1.1\r\n\r\n",
            b"GET /favicon.ico HTTP/1.1\r\n\r\n",
            b"POST /signed-in HTTP/1.1\r\n\r\n",
            b"HEAD /signed-in HTTP/1.1\r\n\r\n",
            b"GET  /signed-in HTTP/1.1\r\n\r\n",
            b"GET / HTTP/2\r\n\r\n",
            b"get /signed-in HTTP/1.1\r\n\r\n",
            b"GET /signed-in HTTP/1.1 x\r\n\r\n",
            b"GET \xff/signed-in HTTP/1.1\r\n\r\n",
            b"",
            ("GET %s&x=1 HTTP/1.1\r\n\r\n" % ret).encode(),
            ("GET %s&flow=%s HTTP/1.1\r\n\r\n" % (ret, flow)).encode(),
            ("GET %sA HTTP/1.1\r\n\r\n" % ret).encode(),
            ("GET %s# HTTP/1.1\r\n\r\n" % ret).encode(),
            ("GET /auth/identity?flow=%s&code=%s HTTP/1.1\r\n\r\n" % (token(), code)).encode(),
            ("GET /auth/identity?flow=%s&code=%s HTTP/1.1\r\n\r\n" % (flow, code[:-1])).encode(),
            # Bare LF and the sending side closed: it is all one line of more than three pieces.
            ("GET %s HTTP/1.1\nHost: 127.0.0.1\n\n" % ret).encode(),
        ]
        for raw in requests:
            with self.subTest(raw=raw):
                answer = http_get(port, raw)
                self.assertEqual(len(answer), 266)
                self.assertEqual(page(answer)[:2], (b"HTTP/1.1 400 Bad Request", 103))
                self.assertIn(b"<p>This is not a sign-in Drov is waiting for.</p>", answer)
        # The warning comes from the main thread, possibly after the page was answered.
        warnings = [h.notice("warning")] + [n for n in h.notices() if n["notice"] == "warning"]
        self.assertEqual({(w["message"], json.dumps(w["fields"])) for w in warnings},
                         {("ignored a sign-in return that is not for the pending sign-in", "{}")})
        # Still waiting: the right return is taken, once.
        self.assertEqual(get(port, ret), REDIRECT)
        self.assertEqual(len(get(port, ret)), 266)
        # A head that reaches the reader's limit unfinished is still answered, from what was read
        # (all of it: unread bytes would make the close a reset).
        head = b"GET /signed-in HTTP/1.1\r\nX: "
        self.assertEqual(len(http_get(port, head + b"a" * (8192 - len(head)))), 268)
        # Leaving does not wait for the listener.
        self.assertEqual(h.close(), 0)

    def test_a_silent_client_is_dropped_after_five_seconds_without_a_byte(self):
        h = self.start("--manual-clock")
        port = self.port_of(self.prepare(h))
        for raw in (b"", b"GET /signed-in HTTP/1.1\nHost: x\n\n"):
            with self.subTest(raw=raw), socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
                s.sendall(raw)
                # The listener takes connections in order: once a later one is answered, this
                # one is being served and its limit runs.
                self.assertEqual(len(get(port, "/signed-in")), 268)
                self.assertEqual(select.select([s], [], [], 0.2)[0], [])
                for _ in range(3):
                    h.request("clock", advance_ms=5000)
                    if select.select([s], [], [], 0.5)[0]:
                        break
                self.assertEqual(s.recv(1024), b"")

    def test_the_listener_ends_at_600_seconds(self):
        h = self.start("--manual-clock")
        port = self.port_of(self.prepare(h))
        h.request("clock", advance_ms=599_999)
        self.assertEqual(len(get(port, "/signed-in")), 268)
        h.request("clock", advance_ms=1)
        self.assertTrue(refused(port))

    def test_finish_refusals(self):
        h = self.start()
        body = self.prepare(h)
        port = self.port_of(body)
        flow, code = token(), token()
        self.start_sign_in(h, flow)
        # Before the browser came back.
        self.assertEqual(self.finish(h, flow)["error"], NOT_WAITING)
        self.assertEqual(get(port, "/auth/identity?flow=%s&code=%s" % (flow, code)), REDIRECT)
        self.assertEqual(self.finish(h, token())["error"], NOT_WAITING)
        self.check_finish(body, self.finish(h, flow), flow, code)
        # Twice.
        self.assertEqual(self.finish(h, flow)["error"], NOT_WAITING)

        # After a newer start, the older flow is gone and its listener stopped.
        port1 = self.port_of(self.prepare(h))
        old = token()
        self.start_sign_in(h, old)
        port2 = self.port_of(self.prepare(h))
        new = token()
        self.start_sign_in(h, new)
        self.assertTrue(refused(port1))
        self.assertEqual(len(get(port2, "/auth/identity?flow=%s&code=%s" % (old, code))), 266)
        self.assertEqual(self.finish(h, old)["error"], NOT_WAITING)
        self.assertEqual(get(port2, "/auth/identity?flow=%s&code=%s" % (new, code)), REDIRECT)
        self.assertTrue(self.finish(h, new)["ok"])


if __name__ == "__main__":
    unittest.main()
