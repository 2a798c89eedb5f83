"""Many cloud calls in flight at once: the program, started at a login's descriptor limit, holds
them all, and quitting or the end of input while they wait ends it cleanly."""

import resource
import unittest

from headless import TIMEOUT, eventually
from peers.holding import HoldingPeer
from test_forwarding import PeerTest

LOGIN_SOFT_LIMIT = 1024  # a fresh Debian login's soft limit on open files
LANES = 8  # the HTTP client's lanes, each a curl multi
CEILING = 65536  # the most the program raises its soft limit to


def connections_within(soft):
    """The most connections the program's HTTP client holds at once under that soft limit on open
    files: the rest is its reserve for the program's own descriptors, a quarter of the limit and
    at least 128 (at most half)."""
    return soft - max(soft // 4, min(128, soft // 2))


def at_a_logins_limit():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (LOGIN_SOFT_LIMIT, hard))


class HeldCalls(PeerTest):
    """A scripted desktop whose API host is a holding peer."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The peer's end of every held connection is in this process.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 4096:
            raise unittest.SkipTest("the hard limit on open files is below 4,096 here")
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536) if hard != resource.RLIM_INFINITY else 65536,
                                                    hard))

    def start_holding(self, mode, preexec_fn):
        """A holding peer in `mode`, and the program (its limits set by `preexec_fn`) calling it."""
        peer = HoldingPeer(self.certs, mode)
        self.addCleanup(peer.stop)
        route = "127.0.0.1:%d" % peer.port
        h = self.start(settings={"resolve": {"api.drov.example:443": route}, "extraCaFile": self.certs.ca},
                       preexec_fn=preexec_fn)
        return peer, h

    @staticmethod
    def answers(h):
        h.notices()  # everything read so far into the backlog, the notices taken out
        return [l for l in h.backlog if "id" in l]

    def assert_ended_cleanly(self, h, code):
        err = "".join(h.stderr)
        self.assertEqual(code, 0, err[-3000:])
        self.assertNotIn("runtime error", err)
        self.assertNotIn("Sanitizer", err)


class CallsInFlight(HeldCalls):
    def hold(self, mode, calls):
        """A program at a login's descriptor limit with `calls` pq requests waiting on a peer in
        `mode`, once the peer sees all of them that are on the wire."""
        peer, h = self.start_holding(mode, at_a_logins_limit)
        for _ in range(calls):
            self.send_forward(h, {"method": "POST", "path": "/pq/batch"}, b"held")
        if mode == "hold":
            # The program raises its soft limit to the hard one: every call has a connection of
            # its own, and its request reaches the peer.
            soft = min(resource.getrlimit(resource.RLIMIT_NOFILE)[1], CEILING)
            arrived, want = peer.received, min(calls, connections_within(soft))
            self.assertEqual(want, calls)
        else:
            # The handshake never ends, and until a host's first connection has said whether it
            # speaks HTTP/2 the calls beside it wait for it: one connection a lane on the wire,
            # every other call waiting in the client (in curl or its lane's queue).
            arrived, want = peer.accepted, min(calls, LANES)
        if not eventually(lambda: arrived() >= want, timeout=120):
            h.kill()
            self.fail("%d of %d calls reached the peer; answers: %r" % (arrived(), calls, self.answers(h)[:3]))
        self.assertEqual(arrived(), want)
        return h

    def test_quitting_or_the_end_of_input_with_calls_in_flight_ends_cleanly(self):
        for mode, calls, end in (("hold", 9, "quit"), ("hold", 16, "eof"), ("hold", 64, "quit"),
                                 ("hold", 1100, "quit"), ("silent", 9, "eof"), ("silent", 16, "quit"),
                                 ("silent", 64, "eof"), ("silent", 1000, "quit")):
            with self.subTest(mode=mode, calls=calls, end=end):
                h = self.hold(mode, calls)
                try:
                    self.assertEqual(self.answers(h), [])  # all still waiting
                    if end == "quit":
                        h.send({"op": "quit"})
                        code = h.wait(TIMEOUT)
                    else:
                        code = h.close()
                    self.assert_ended_cleanly(h, code)
                finally:
                    h.kill()


if __name__ == "__main__":
    unittest.main()
