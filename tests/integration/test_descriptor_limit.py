"""The program started where its soft and hard limits on open files are equal, so it cannot raise
them (as a service manager or a container may start it): its HTTP client leaves a reserve of
descriptors to the rest of the program, and calls beyond the client's connections wait for one
instead of failing."""

import base64
import resource
import unittest

from headless import TIMEOUT, eventually
from test_calls_in_flight import HeldCalls, connections_within
from test_forwarding import frame


def limits_of(n):
    """For preexec_fn: soft and hard limits on open files both `n` in the child before it runs
    (lowering them needs no privilege)."""
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))


class DescriptorLimit(HeldCalls):
    def held(self, limit, calls):
        """A program at `limit` descriptors with `calls` pq requests sent to a holding peer, once
        those the client has connections for have reached it; their ids."""
        self.peer, h = self.start_holding("hold", limits_of(limit))
        rids = [self.send_forward(h, {"method": "POST", "path": "/pq/batch"}, b"call %d" % i) for i in range(calls)]
        on_the_wire = connections_within(limit)
        self.assertLess(on_the_wire, calls)
        if not eventually(lambda: self.peer.received() >= on_the_wire, timeout=120):
            h.kill()
            self.fail("%d of %d calls reached the peer; answers: %r"
                      % (self.peer.received(), calls, self.answers(h)[:3]))
        return h, rids

    def quit(self, h):
        h.send({"op": "quit"})
        self.assert_ended_cleanly(h, h.wait(TIMEOUT))

    def test_the_session_commands_are_answered_beside_more_held_calls_than_the_limit_allows(self):
        h, _ = self.held(256, 400)
        # The keyring's GLib context and bus connection, the session files and the key file find
        # descriptors free.
        for cmd, args, want in (("persist_session", {"jwt": "t"}, None), ("clear_session", {}, None),
                                ("restore_session", None, {"status": "none"})):
            a = h.invoke(cmd, args)
            self.assertEqual((a["ok"], a.get("json")), (True, want), "%s: %r" % (cmd, a))
        self.assertIsNone(h.proc.poll())
        self.assertEqual(self.answers(h), [])  # the held calls still wait, none failed
        self.assertEqual(self.peer.peak(), connections_within(256))
        self.quit(h)

    def test_calls_beyond_the_clients_connections_wait_and_are_answered_once_others_are(self):
        calls = 1100
        h, rids = self.held(1024, calls)
        self.assertEqual(self.answers(h), [])  # none failed for want of a descriptor
        self.assertEqual(self.peer.release(), connections_within(1024))
        for i, rid in enumerate(rids):
            a = self.answer(h, rid)
            self.assertTrue(a["ok"], a)
            meta, body, _ = frame(base64.b64decode(a["bytes_b64"]))
            self.assertEqual((meta["status"], body), (200, b"call %d" % i))
        self.quit(h)


if __name__ == "__main__":
    unittest.main()
