"""`cmake --install` into a temporary prefix: the program, its desktop entry and its icons land
where a Linux desktop looks for them."""

import configparser
import os
import shlex
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

BUILD = Path(os.environ["MORVA_BUILD_DIR"])
SOURCE = Path(os.environ["MORVA_SOURCE_DIR"])
SYSTEM_PYTHON = os.environ["MORVA_SYSTEM_PYTHON"]
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)

# What GIO makes of the entry, as a launcher or the scheme handler lookup would.
GIO_LOAD = """
import sys, gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio
info = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])
print("loaded" if info else "not loaded")
"""


def png_size(path: Path):
    header = path.read_bytes()[:24]
    assert header[:8] == b"\x89PNG\r\n\x1a\n", path
    return int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big")


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A prefix that is on no PATH, with a blank in it, as a home folder may have.
        cls.root = Path(tempfile.mkdtemp(prefix="morva-install-"))
        cls.prefix = cls.root / "my apps" / ".local"
        cls.installed = subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(cls.prefix), "--strip"],
                                       capture_output=True, text=True, timeout=120)
        cls.entry_path = cls.prefix / "share" / "applications" / "inc.drov.morva.desktop"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def entry(self):
        parser = configparser.ConfigParser(interpolation=None, strict=True)
        parser.optionxform = str
        parser.read_string(self.entry_path.read_text())
        return parser["Desktop Entry"]

    def test_install_succeeds_and_puts_the_program_in_bin(self):
        self.assertEqual(self.installed.returncode, 0, self.installed.stderr)
        program = self.prefix / "bin" / "morva"
        self.assertTrue(os.access(program, os.X_OK), program)

    def test_the_entry_runs_the_installed_program_without_the_prefix_on_path(self):
        program = self.prefix / "bin" / "morva"
        self.assertEqual(shlex.split(self.entry()["Exec"]), [str(program), "%U"])
        # GIO drops an entry whose program it cannot find.
        env = dict(os.environ, PATH="/usr/bin:/bin")
        loaded = subprocess.run([SYSTEM_PYTHON, "-c", GIO_LOAD, str(self.entry_path)], env=env,
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(loaded.stdout.strip(), "loaded", loaded.stderr)

    def test_desktop_entry_is_valid_and_handles_both_schemes(self):
        checked = subprocess.run(["desktop-file-validate", str(self.entry_path)], capture_output=True, text=True)
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))
        self.assertEqual(set(filter(None, self.entry()["MimeType"].split(";"))),
                         {"x-scheme-handler/morva", "x-scheme-handler/inc.drov.morva"})

    def test_the_entrys_icon_resolves_in_every_size(self):
        icon = self.entry()["Icon"]
        themed = self.prefix / "share" / "icons" / "hicolor"
        self.assertEqual(sorted(p.name for p in themed.iterdir()), sorted("%dx%d" % (n, n) for n in ICON_SIZES))
        for size in ICON_SIZES:
            installed = themed / ("%dx%d" % (size, size)) / "apps" / (icon + ".png")
            self.assertEqual(png_size(installed), (size, size), installed)


if __name__ == "__main__":
    unittest.main()
