"""`cmake --install` into a temporary prefix: the program, its desktop entry and its icons land
where a Linux desktop looks for them."""

import configparser
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

BUILD = Path(os.environ["MORVA_BUILD_DIR"])
SOURCE = Path(os.environ["MORVA_SOURCE_DIR"])


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = Path(tempfile.mkdtemp(prefix="morva-install-"))
        cls.installed = subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(cls.prefix)],
                                       capture_output=True, text=True, timeout=120)
        cls.entry_path = cls.prefix / "share" / "applications" / "inc.drov.morva.desktop"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def entry(self):
        parser = configparser.ConfigParser(interpolation=None, strict=True)
        parser.optionxform = str
        parser.read_string(self.entry_path.read_text())
        return parser["Desktop Entry"]

    def test_install_succeeds_and_puts_the_program_in_bin(self):
        self.assertEqual(self.installed.returncode, 0, self.installed.stderr)
        program = self.prefix / "bin" / "morva"
        self.assertTrue(os.access(program, os.X_OK), program)
        self.assertEqual(self.entry()["Exec"].split()[0], program.name)

    def test_desktop_entry_is_valid_and_handles_both_schemes(self):
        checked = subprocess.run(["desktop-file-validate", str(self.entry_path)], capture_output=True, text=True)
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))
        self.assertEqual(set(filter(None, self.entry()["MimeType"].split(";"))),
                         {"x-scheme-handler/morva", "x-scheme-handler/inc.drov.morva"})

    def test_the_entrys_icon_resolves_in_every_size(self):
        icon = self.entry()["Icon"]
        for source in sorted((SOURCE / "config" / "icons" / "drov").glob("*x*.png")):
            installed = self.prefix / "share" / "icons" / "hicolor" / source.stem / "apps" / (icon + ".png")
            self.assertTrue(installed.is_file(), installed)
            self.assertEqual(installed.read_bytes(), source.read_bytes())


if __name__ == "__main__":
    unittest.main()
