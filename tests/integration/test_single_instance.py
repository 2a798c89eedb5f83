"""A second launch hands over to the first: in order, only when taken, never hanging."""

import glob
import json
import os
import select
import signal
import socket
import threading
import time
import unittest

from headless import TIMEOUT, Headless, HeadlessTest


def hand_over_line(link):
    return (json.dumps({"args": ["morva", link], "cwd": "/"}) + "\n").encode()


class SingleInstanceTest(HeadlessTest):
    def peer(self):
        """A raw connection to the first instance's socket, the only one in the runtime folder."""
        paths = glob.glob(os.path.join(self.home.runtime, "*.sock"))
        self.assertEqual(len(paths), 1, paths)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(s.close)
        s.settimeout(TIMEOUT)
        s.connect(paths[0])
        return s

    def routes(self, h, count):
        return [h.notice("event", name="morva://navigate")["payload"] for _ in range(count)]

    def launch(self, *args):
        second = Headless(self.home, args)
        self.running.append(second)
        return second

    def test_hand_overs_are_taken_in_the_order_the_launches_connected(self):
        first = self.start()
        peers = [self.peer() for _ in range(3)]
        for i in reversed(range(3)):  # the last to connect speaks first
            peers[i].sendall(hand_over_line("morva://books?id=spc_%d" % i))
        for p in peers:
            self.assertEqual(p.makefile("rb").readline(), b"ok\n")
        self.assertEqual(self.launch("morva://books?id=spc_3").wait(), 0)
        self.assertEqual(self.routes(first, 4), ["/books/?id=spc_%d" % i for i in range(4)])

    def test_a_second_launch_gives_up_on_a_stopped_first_instance(self):
        first = self.start()
        first.notices()
        os.kill(first.proc.pid, signal.SIGSTOP)
        try:
            began = time.monotonic()
            second = self.launch("morva://books?id=spc_lost")
            self.assertEqual(second.wait(timeout=30), 1)
            self.assertLess(time.monotonic() - began, 15)
        finally:
            os.kill(first.proc.pid, signal.SIGCONT)
        deadline = time.monotonic() + TIMEOUT
        while not second.stderr and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(second.stderr,
                         ["[single-instance] the running instance did not answer the hand-over within 2 s\n"])
        # Running again, the first takes the next launch, and not the one that gave up.
        self.assertEqual(self.launch("morva://books?id=spc_next").wait(), 0)
        self.assertEqual(self.routes(first, 1), ["/books/?id=spc_next"])
        self.assertNotIn("spc_lost", json.dumps(first.notices()))

    def test_a_silent_peer_is_dropped_after_a_second_on_the_clock(self):
        first = self.start("--manual-clock")
        silent = self.peer()
        # The clock may move before the listener has taken the peer in; the next step counts then.
        for _ in range(3):
            first.request("clock", advance_ms=1000)
            # The answer comes after the peer was closed: no waiting when it was.
            if select.select([silent], [], [], 0.5)[0]:
                break
        self.assertEqual(silent.recv(16), b"")
        self.assertEqual(self.launch("morva://books?id=spc_after").wait(), 0)
        self.assertEqual(self.routes(first, 1), ["/books/?id=spc_after"])

    def test_launches_are_taken_while_the_runtime_is_stuck(self):
        first = self.start()
        busy = 20000
        with first.output_unread():
            # The app scheme's answers are written by the runtime's threads: with nobody reading,
            # each of them ends up waiting to write, and the rest of the requests queue behind.
            lines = "\n".join(json.dumps({"op": "app_request", "id": "busy%d" % i, "url": "app://localhost/wasm/add.wasm"})
                              for i in range(busy))
            feeder = threading.Thread(target=first.send, args=(lines,), daemon=True)
            feeder.start()
            feeder.join(TIMEOUT)
            self.assertFalse(feeder.is_alive())
            launches = [self.launch("morva://books?id=spc_%d" % i) for i in range(50)]
            self.assertEqual([l.wait() for l in launches], [0] * 50,
                             sorted({"".join(l.stderr) for l in launches if l.stderr}))
        for _ in range(busy):
            first.next_line(lambda l: str(l.get("id")).startswith("busy"))
        self.assertEqual(sorted(self.routes(first, 50)), sorted("/books/?id=spc_%d" % i for i in range(50)))
        first.request("state")  # the main thread has run what was queued for it
        self.assertEqual([n for n in first.notices() if n.get("name") == "morva://navigate"], [])


if __name__ == "__main__":
    unittest.main()
