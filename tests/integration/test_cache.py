"""The cache database "cache.db" as start-up leaves it on disk."""

import os
import sqlite3
import stat
import unittest

from headless import HeadlessTest

SCHEMA = ("CREATE TABLE kv (\n"
          "                 profile    TEXT NOT NULL,\n"
          "                 path       TEXT NOT NULL,\n"
          "                 body       BLOB NOT NULL,\n"
          "                 updated_at INTEGER NOT NULL,\n"
          "                 PRIMARY KEY (profile, path)\n"
          "             )")
FALLBACK = "[cache] on-disk open failed (unable to open database file); using in-memory cache\n"


class CacheTest(HeadlessTest):
    def path(self):
        return os.path.join(self.home.data_dir, "cache.db")

    def run_once(self):
        """Starts the program, checks it answers a call, and ends it; its "[cache]" lines."""
        h = self.start()
        answer = h.invoke("get_current_mode", {})
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(h.close(), 0)
        return [line for line in h.stderr if line.startswith("[cache]")]

    def old_file(self, version, rows):
        os.makedirs(self.home.data_dir, exist_ok=True)
        with sqlite3.connect(self.path()) as db:
            db.execute("CREATE TABLE kv (profile TEXT NOT NULL, path TEXT NOT NULL, body BLOB NOT NULL, "
                       "updated_at INTEGER NOT NULL, PRIMARY KEY (profile, path))")
            db.executemany("INSERT INTO kv VALUES (?, ?, ?, ?)", rows)
            db.execute("PRAGMA user_version = %d" % version)
        db.close()

    def read(self):
        db = sqlite3.connect(self.path())
        try:
            return (db.execute("SELECT sql FROM sqlite_master WHERE type = 'table'").fetchall(),
                    db.execute("PRAGMA user_version").fetchone()[0],
                    db.execute("SELECT profile, path, body, updated_at FROM kv ORDER BY path").fetchall())
        finally:
            db.close()

    def test_a_fresh_data_directory_gets_a_private_database(self):
        self.assertEqual(self.run_once(), [])
        self.assertEqual(stat.S_IMODE(os.stat(self.path()).st_mode), 0o600)
        self.assertEqual(self.read(), ([(SCHEMA,)], 2, []))

    def test_a_file_of_version_1_is_emptied_and_one_of_version_2_kept(self):
        rows = [("p", "/a", b"\x00\x01", 1), ("p", "/b", b"", 2)]
        self.old_file(1, rows)
        self.assertEqual(self.run_once(), [])
        self.assertEqual(self.read(), ([(SCHEMA,)], 2, []))

        with sqlite3.connect(self.path()) as db:
            db.executemany("INSERT INTO kv VALUES (?, ?, ?, ?)", rows)
        db.close()
        self.assertEqual(self.run_once(), [])
        self.assertEqual(self.read(), ([(SCHEMA,)], 2, rows))

    def test_an_unopenable_path_falls_back_to_memory_and_the_program_runs_on(self):
        os.makedirs(self.path())
        self.assertEqual(self.run_once(), [FALLBACK])
        self.assertEqual(os.listdir(self.path()), [])

    def test_a_file_that_is_not_a_database_stays_bound_and_untouched(self):
        os.makedirs(self.home.data_dir)
        junk = b"not a database, " * 512
        with open(self.path(), "wb") as f:
            f.write(junk)
        os.chmod(self.path(), 0o644)
        self.assertEqual(self.run_once(), [])
        with open(self.path(), "rb") as f:
            self.assertEqual(f.read(), junk)
        self.assertEqual(stat.S_IMODE(os.stat(self.path()).st_mode), 0o600)


if __name__ == "__main__":
    unittest.main()
