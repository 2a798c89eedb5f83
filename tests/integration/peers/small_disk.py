"""A small tmpfs mounted over a folder, which a test fills to run the client out of disk space.
Mounting needs root; where it is refused the test is skipped."""

import errno
import os
import subprocess
import unittest

PAGE = os.sysconf("SC_PAGE_SIZE")


class SmallDisk:
    def __init__(self, path, kib=1024):
        os.makedirs(path, exist_ok=True)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dk,mode=0700" % kib, "tmpfs", path],
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise unittest.SkipTest("cannot mount a tmpfs here: " + done.stderr.strip())
        self.path = path
        self.filler = os.path.join(path, "filler")

    def fill(self, leave_pages=0):
        """Takes every free page but `leave_pages`; each small file written takes one."""
        fd = os.open(self.filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        try:
            while True:
                os.write(fd, b"\1" * PAGE)
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise
        # A tmpfs takes whole pages, so the file is a whole number of them.
        os.ftruncate(fd, os.fstat(fd).st_size - PAGE * leave_pages)
        os.close(fd)

    def free(self):
        os.unlink(self.filler)

    def unmount(self):
        subprocess.run(["umount", "-l", self.path], capture_output=True)


class SmallDiskMixin:
    """For a HeadlessTest: disks made by small_disk() are unmounted after the processes end."""

    def small_disk(self, path, kib=1024):
        disk = SmallDisk(path, kib)
        self.__dict__.setdefault("_disks", []).append(disk)
        return disk

    def tearDown(self):
        for h in self.running:
            h.kill()
        for disk in self.__dict__.get("_disks", []):
            disk.unmount()
        super().tearDown()
