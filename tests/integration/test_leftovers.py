"""Temporary files that killed writes left: the product removes its own at the next start (or
at the next write of the same file), and nothing else."""

import os
import unittest

from headless import HeadlessTest


class Leftovers(HeadlessTest):
    def test_the_next_start_removes_the_writers_own_temporaries_only(self):
        data = self.home.data_dir
        installed = os.path.join(self.home.root, "app", "morva")
        os.makedirs(os.path.join(data, "device-keys"))
        os.makedirs(os.path.dirname(installed))
        ours = [os.path.join(data, n) for n in ("session.json.tmp-123", "identity-session.bin.tmp-9",
                                                "identity-logout-pending.bin.tmp-1", "session.key.tmp-77",
                                                ".window-state.json.tmp-4294967295")]
        ours += [os.path.join(data, "device-keys", ".v.AAAAAAAAAAA.tmp"), installed + ".tmp-42"]
        others = [os.path.join(data, n) for n in ("session.json.tmp-x", "notes.tmp-1", "session.json.tmp")]
        others += [os.path.join(data, "device-keys", ".v.AAAA.tmp"), installed + ".tmp-42.bak", installed]
        for path in ours + others:
            with open(path, "wb") as f:
                f.write(b"left")
        h = self.start(settings={"installedExecutable": installed})
        for path in ours:
            self.assertFalse(os.path.exists(path), path)
        for path in others:
            self.assertTrue(os.path.exists(path), path)
        self.assertEqual(h.close(), 0)


if __name__ == "__main__":
    unittest.main()
