"""The page's websocket link, against a real websocket server on loopback TLS reached through the
settings' resolve list and extra CA, so the origin stays the product's."""

import base64
import shutil
import tempfile
import time
import unittest

from headless import HeadlessTest
from peers import tls
from peers.ws_server import WsServer, frame

STATUS = "morva://ws-status"


class WsTest(HeadlessTest):
    @classmethod
    def setUpClass(cls):
        cls.tls_dir = tempfile.mkdtemp(prefix="morva-ws-tls-")
        cls.certs = tls.make_certificates(cls.tls_dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tls_dir, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.ws = WsServer(self.certs).__enter__()
        self.addCleanup(self.ws.stop)

    def launch(self, manual_clock=True):
        settings = {"resolve": {"api.drov.example:443": "127.0.0.1:%d" % self.ws.port}, "extraCaFile": self.certs.ca}
        return self.start(*(["--manual-clock"] if manual_clock else []), settings=settings)

    def ok(self, answer):
        self.assertEqual((answer.get("ok"), answer.get("json")), (True, None), answer)

    def start_ws(self, h, sid="sid-1", auth="auth text"):
        return h.invoke("start_ws", {"sid": sid, "auth": auth})

    def status(self, h, conn, status):
        return h.notice("event", name=STATUS, payload={"conn": conn, "status": status})

    def ws_events(self, h):
        return [(n["name"], n["payload"]) for n in h.notices()
                if n.get("notice") == "event" and n["name"].startswith("morva://ws")]

    def pipelined(self, h, calls):
        """Sends every (id, command, arguments) without waiting; the answers by id."""
        for rid, cmd, args in calls:
            h.send({"op": "invoke", "id": rid, "cmd": cmd, "args": args})
        waiting = {rid for rid, _, _ in calls}
        answers = {}
        while waiting:
            line = h.next_line(lambda l: "notice" not in l and l.get("id") in waiting)
            waiting.discard(line["id"])
            answers[line["id"]] = line
        return answers

    def sent_through(self, h, conn, text):
        """A frame from the page reaches the server's connection `conn` (a sync point too)."""
        self.ok(h.invoke("ws_send", {"text": text}))
        self.ws.connection(conn).wait(lambda got: ("text", text.encode()) in got)

    def test_handshake_auth_and_frames_both_ways(self):
        h = self.launch()
        self.ok(self.start_ws(h, sid="Ab_-9", auth='{"auth":"tok"}'))
        self.assertEqual(self.status(h, 1, "connected")["target"], "all")

        handshake = self.ws.wait_handshakes(1)[0]
        self.assertEqual(handshake["path"], "/ws?pq_sid=Ab_-9")
        names = sorted(name.lower() for name, _ in handshake["headers"])
        # The jar is empty: no Cookie; and nothing beyond the standard headers (no Origin).
        self.assertEqual(names, ["connection", "host", "sec-websocket-key", "sec-websocket-version", "upgrade"])
        self.assertIn(["Host", "api.drov.example"], handshake["headers"])

        conn = self.ws.connection(1)
        self.assertEqual(conn.wait(lambda got: got)[0], ("text", b'{"auth":"tok"}'))

        conn.send_text("héllo ✓")
        for data in (b"", b"\x00", b"\x00\x01", b"\x00\x01\x02", bytes(range(256))):
            conn.send_binary(data)
        conn.send_text("")
        expected = [("morva://ws", "héllo ✓")]
        expected += [("morva://ws-bin", base64.b64encode(d).decode()) for d in
                     (b"", b"\x00", b"\x00\x01", b"\x00\x01\x02", bytes(range(256)))]
        h.notice("event", name="morva://ws", payload="")  # the last one sent
        self.assertEqual(self.ws_events(h), expected)
        self.assertEqual([p for _, p in expected[1:5]], ["", "AA==", "AAE=", "AAEC"])

        # A ping is answered with its payload through the link's queue.
        conn.ping(b"p-1")
        conn.wait(lambda got: ("pong", b"p-1") in got)

        # The page's texts: up to 262,144 bytes; one more is refused before anything else.
        self.sent_through(h, 1, "x" * 262144)
        too_large = h.invoke("ws_send", {"text": "y" * 262145})
        self.assertEqual(too_large["error"], "ws: frame too large")
        self.ok(h.invoke("stop_ws"))
        self.assertEqual(h.invoke("ws_send", {"text": "y" * 262145})["error"], "ws: frame too large")
        self.assertEqual(h.invoke("ws_send", {"text": "y"})["error"], "ws: not connected")

    def test_inbound_messages_up_to_16_mib(self):
        h = self.launch()
        self.ok(self.start_ws(h))
        self.status(h, 1, "connected")
        conn = self.ws.connection(1)
        conn.send_binary(b"\x07" * (16 << 20))
        event = h.notice("event", name="morva://ws-bin")
        self.assertEqual(len(event["payload"]), 4 * (((16 << 20) + 2) // 3))
        conn.send_binary(b"\x07" * ((16 << 20) + 1))
        self.status(h, 1, "disconnected")
        self.assertEqual(self.ws_events(h), [])

    def test_a_server_close_ends_the_link_once(self):
        h = self.launch()
        self.ok(self.start_ws(h))
        self.status(h, 1, "connected")
        self.ws.connection(1).close()
        self.status(h, 1, "disconnected")
        self.assertEqual(h.invoke("ws_send", {"text": "late"})["error"], "ws: not connected")
        self.ws.connection(1).wait_ended()
        self.ok(h.invoke("stop_ws"))
        self.assertEqual(self.ws_events(h), [])

    def test_a_close_or_a_refused_frame_ends_the_link_at_once_though_the_socket_stays(self):
        cases = [("close frame", lambda c: c.close(), ("close", b"\x03\xe8")),
                 ("bad UTF-8", lambda c: c.send_raw(frame("text", b"ok \xff")), ("close", b"\x03\xef"))]
        for n, (name, end, reply) in enumerate(cases, 1):
            with self.subTest(name):
                h = self.launch()
                self.ok(self.start_ws(h))
                self.status(h, 1, "connected")
                conn = self.ws.connection(n)
                conn.hold_open = True
                conn.send_text("before")
                end(conn)
                h.notice("event", name="morva://ws", payload="before")
                self.status(h, 1, "disconnected")
                self.assertEqual(h.invoke("ws_send", {"text": "late"})["error"], "ws: not connected")
                conn.wait(lambda got: reply in got)
                # The closing handshake gets 2 s on the clock, then the socket is dropped.
                h.request("clock", advance_ms=1999)
                self.assertFalse(conn.ended)
                h.request("clock", advance_ms=1)
                conn.wait_ended()
                self.assertEqual(self.ws_events(h), [])
                self.assertEqual(h.close(), 0)

    def test_pipelined_sends_reach_the_server_in_the_page_order(self):
        h = self.launch()
        self.ok(self.start_ws(h))
        self.status(h, 1, "connected")
        conn = self.ws.connection(1)
        count = 10000
        for i in range(count):  # without waiting for answers
            h.send({"op": "invoke", "id": "s%d" % i, "cmd": "ws_send", "args": {"text": "%05d" % i + "m" * (i % 300)}})
        answers = {}
        while len(answers) < count:
            line = h.next_line(lambda l: isinstance(l.get("id"), str) and l["id"].startswith("s"))
            answers[line["id"]] = line
        sent = [i for i in range(count) if answers["s%d" % i].get("ok")]
        busy = {a.get("error") for a in answers.values() if not a.get("ok")}
        self.assertLessEqual(busy, {"ws: busy"})
        self.assertGreater(len(sent), 256)
        got = conn.wait(lambda got: len(got) == len(sent) + 1, timeout=60)
        self.assertEqual([data[:5] for _, data in got[1:]], [b"%05d" % i for i in sent])

    def test_start_ws_answers_when_the_server_never_reads(self):
        h = self.launch()
        big = "a" * (8 << 20)

        def opening(rid, n):
            h.send({"op": "invoke", "id": rid, "cmd": "start_ws", "args": {"sid": "s", "auth": big}})
            self.ws.connection(n).wait_writing()  # the auth text is going to a peer that does not read

        def answer(rid):
            return h.next_line(lambda l: l.get("id") == rid and "notice" not in l)["error"]

        self.ws.mode = "deaf"
        opening("slow", 1)
        h.request("clock", advance_ms=14999)
        h.request("clock", advance_ms=1)
        self.assertEqual(answer("slow"), "ws auth send: timeout")

        opening("stopped", 2)
        self.ok(h.invoke("stop_ws"))
        self.assertEqual(answer("stopped"), "ws auth send: cancelled")

        opening("replaced", 3)
        self.ws.mode = "accept"
        self.ok(self.start_ws(h))
        self.assertEqual(answer("replaced"), "ws auth send: cancelled")
        self.status(h, 1, "connected")

        self.ws.mode = "deaf"
        opening("none", 5)
        self.ok(h.invoke("set_mode", {"mode": "none", "config": {}}))
        self.assertEqual(answer("none"), "ws auth send: cancelled")
        self.ws.connection(4).wait_ended()
        self.assertEqual(h.invoke("ws_send", {"text": "x"})["error"], "ws: not connected")
        self.assertEqual(self.ws_events(h), [])

    def test_each_stop_wins_the_start_sent_before_it(self):
        # A start and a stop sent together, many times over: whichever way the start's task and
        # the network race the stop, the stop cancels the start or closes the link it made, so
        # once both have answered a send finds no link, and the peer is left with nothing open.
        h = self.launch()
        for i in range(200):
            answers = self.pipelined(h, [("start%d" % i, "start_ws", {"sid": "s%d" % i, "auth": "a"}),
                                         ("stop%d" % i, "stop_ws", {})])
            start = answers["start%d" % i]
            self.assertIn(start.get("error"), (None, "ws connect: cancelled", "ws auth send: cancelled"), start)
            self.ok(answers["stop%d" % i])
            self.assertEqual(h.invoke("ws_send", {"text": "after stop %d" % i}).get("error"), "ws: not connected", i)
        self.ws.wait_all_ended()
        events = self.ws_events(h)
        self.assertFalse([e for e in events if e[0] == STATUS and e[1]["status"] == "disconnected"], events)

    def test_a_stop_cancels_a_start_whose_tls_handshake_never_answers(self):
        # The peer takes each TCP connection and never answers TLS. On the system clock, a start
        # the stop missed would answer "ws connect: timeout" once its 15 s were up.
        self.ws.mode = "hold"
        h = self.launch(manual_clock=False)
        rounds = 100
        calls = []
        for i in range(rounds):
            calls += [("start%d" % i, "start_ws", {"sid": "s%d" % i, "auth": "a"}), ("stop%d" % i, "stop_ws", {})]
        answers = self.pipelined(h, calls)
        starts = {rid: a.get("error") for rid, a in answers.items() if rid.startswith("start")}
        self.assertEqual(starts, {"start%d" % i: "ws connect: cancelled" for i in range(rounds)})
        self.assertEqual(self.ws_events(h), [])

    def test_quitting_while_starts_wait_for_their_handshake_ends_cleanly(self):
        self.ws.mode = "hold"
        h = self.launch(manual_clock=False)
        # The start waits for the peer's TLS answer, its connection and timers on the links' loop.
        h.send({"op": "invoke", "id": "start", "cmd": "start_ws", "args": {"sid": "s1", "auth": "a"}})
        self.ws.wait_accepted(1)
        self.assertEqual(h.close(), 0, "".join(h.stderr))

    def test_stop_sends_what_is_queued_and_emits_nothing(self):
        h = self.launch()
        self.ok(h.invoke("stop_ws"))  # no link: null, nothing happens
        self.ok(self.start_ws(h))
        self.status(h, 1, "connected")
        for text in ("one", "two", "three"):
            self.ok(h.invoke("ws_send", {"text": text}))
        self.ok(h.invoke("stop_ws"))
        conn = self.ws.connection(1)
        got = conn.wait(lambda got: got and got[-1][0] == "close")
        self.assertEqual([m for m in got if m[0] == "text"],
                         [("text", b"auth text"), ("text", b"one"), ("text", b"two"), ("text", b"three")])
        conn.wait_ended()
        self.assertEqual(h.invoke("ws_send", {"text": "x"})["error"], "ws: not connected")
        self.assertEqual(self.ws_events(h), [])

    def test_a_full_queue_answers_busy_and_then_drains_in_order(self):
        h = self.launch()
        self.ok(self.start_ws(h))
        self.status(h, 1, "connected")
        conn = self.ws.connection(1)
        conn.wait(lambda got: got)
        conn.pause_reading()
        big = "z" * 262144
        sent = 0
        while True:
            answer = h.invoke("ws_send", {"text": "%06d" % sent + big[6:]})
            if not answer["ok"]:
                self.assertEqual(answer["error"], "ws: busy")
                break
            sent += 1
            self.assertLess(sent, 2000, "the queue never filled")
        self.assertGreaterEqual(sent, 256)
        conn.resume_reading()
        got = conn.wait(lambda got: len(got) == sent + 1, timeout=60)
        self.assertEqual([m[1][:6] for m in got[1:]], [b"%06d" % i for i in range(sent)])
        self.sent_through(h, 1, "after")

    def test_a_second_start_replaces_the_link_without_disconnected(self):
        h = self.launch()
        self.ok(self.start_ws(h, auth="first"))
        self.status(h, 1, "connected")
        self.ok(self.start_ws(h, auth="second"))
        self.status(h, 2, "connected")
        old = self.ws.connection(1)
        old.wait(lambda got: got and got[-1][0] == "close")
        old.wait_ended()
        self.sent_through(h, 2, "to the new link")
        self.assertNotIn(("text", b"to the new link"), old.received)
        self.assertEqual(self.ws_events(h), [])

        # Overlapping starts: the page's later one wins, cancelling the earlier if that is still
        # opening when it gets to its connect, or else replacing the link it made; either way
        # exactly one link stays open, and every other connection ends.
        for rid in ("o1", "o2"):
            h.send({"op": "invoke", "id": rid, "cmd": "start_ws", "args": {"sid": rid, "auth": rid}})
        answers = {rid: h.next_line(lambda l, rid=rid: l.get("id") == rid and "notice" not in l) for rid in ("o1", "o2")}
        self.ok(answers["o2"])
        self.assertIn(answers["o1"].get("error"), (None, "ws connect: cancelled", "ws auth send: cancelled"), answers)
        self.ok(h.invoke("ws_send", {"text": "only one"}))
        deadline = time.monotonic() + 20
        while True:
            reached = [c for c in self.ws.connections() if ("text", b"only one") in c.received]
            if reached:
                break
            self.assertLess(time.monotonic(), deadline)
            self.ws.stopping.wait(0.01)
        self.assertEqual(len(reached), 1)
        for c in self.ws.connections():
            if c is not reached[0]:
                c.wait_ended()
        events = self.ws_events(h)
        self.assertFalse([e for e in events if e[0] == STATUS and e[1]["status"] == "disconnected"], events)
        self.assertEqual(h.close(), 0)  # leaving with a link open

    def test_failed_starts_leave_the_open_link_running(self):
        h = self.launch()
        self.ok(self.start_ws(h))
        self.status(h, 1, "connected")
        invalid = ["", "s" * 129, "a.b", "a=b", "a b", "é"]
        for sid in invalid:
            with self.subTest(sid=sid):
                self.assertEqual(self.start_ws(h, sid=sid)["error"], "ws: invalid session")

        self.ws.mode = "refuse"
        refused = self.start_ws(h)
        self.assertTrue(refused["error"].startswith("ws connect: "), refused)
        self.assertNotEqual(refused["error"], "ws connect: timeout")

        self.ws.mode = "hold"
        before = len(self.ws.connections())
        h.send({"op": "invoke", "id": "held", "cmd": "start_ws", "args": {"sid": "s", "auth": "a"}})
        while len(self.ws.connections()) == before:
            self.ws.stopping.wait(0.01)
        h.request("clock", advance_ms=14999)
        h.request("clock", advance_ms=1)
        held = h.next_line(lambda l: l.get("id") == "held" and "notice" not in l)
        self.assertEqual(held["error"], "ws connect: timeout")

        # Link 1 still carries frames both ways; no start used a number.
        self.sent_through(h, 1, "still here")
        self.ws.connection(1).send_text("back")
        h.notice("event", name="morva://ws", payload="back")
        self.assertEqual(self.ws_events(h), [])

        # A session id of 128 characters is fine: it replaces the link.
        self.ws.mode = "accept"
        self.ok(self.start_ws(h, sid="s" * 128))
        self.status(h, 2, "connected")
        self.assertEqual(self.ws.handshakes()[-1]["path"], "/ws?pq_sid=" + "s" * 128)

        # Without a binding, the first check answers; switching to none also closed the link.
        self.ok(h.invoke("set_mode", {"mode": "none", "config": {}}))
        self.assertEqual(self.start_ws(h)["error"], "Cloud mode not initialized")
        self.ws.connection(2).wait_ended()
        self.assertEqual(h.invoke("ws_send", {"text": "x"})["error"], "ws: not connected")
        self.assertEqual(self.ws_events(h), [])

    def test_silence_ends_the_link_after_75_s_and_pings_keep_it(self):
        h = self.launch()
        self.ok(self.start_ws(h))
        self.status(h, 1, "connected")
        conn = self.ws.connection(1)
        pongs = 0
        for _ in range(3):  # a ping every 60 s
            h.request("clock", advance_ms=60000)
            pongs += 1
            conn.ping(b"%d" % pongs)
            conn.wait(lambda got, p=pongs: ("pong", b"%d" % p) in got)
        self.sent_through(h, 1, "alive")
        self.assertEqual(self.ws_events(h), [])
        h.request("clock", advance_ms=74999)
        self.sent_through(h, 1, "still alive")
        self.assertEqual(self.ws_events(h), [])
        h.request("clock", advance_ms=1)
        self.status(h, 1, "disconnected")
        conn.wait_ended()
        self.assertEqual(h.invoke("ws_send", {"text": "x"})["error"], "ws: not connected")

    def test_document_windows_may_only_send(self):
        h = self.launch()
        for cmd in ("start_ws", "stop_ws"):
            self.assertEqual(h.invoke(cmd, {"sid": "s", "auth": "a"}, window="doc-1")["error"],
                             "Command %s not allowed by ACL" % cmd)
        self.assertEqual(h.invoke("ws_send", {"text": "x"}, window="doc-1")["error"], "ws: not connected")


if __name__ == "__main__":
    unittest.main()
