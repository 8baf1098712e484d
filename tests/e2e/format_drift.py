"""scripts/format-check.sh against a misformatted file: on a copy of the
product code and .clang-format it passes while the copy is as the tree has
it, and fails with status 1, naming that file and no other, once one line of
a source or a header is indented otherwise. Without clang-format it skips,
or fails in CI, as the check itself does."""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
FOLDERS = ["server", "tables", "signin", "record", "http", "functions", "tls"]
NAMING = "not laid out as .clang-format says: "

# the files of which one is changed, and the lines of them that may be:
# a statement, or a member of a record, four spaces in, or a declaration
# on a line of its own
CASES = [
    ("server/*.cpp", re.compile(r"^    [a-z_].*;$")),
    ("http/*.h", re.compile(r"^[a-z_][a-z_ ]* [a-z_]+\(.*\);$")),
    ("signin/*.h", re.compile(r"^    [a-z_].*;$")),
]


def copy_check(root):
    """Puts the check into root/scripts, as the tree has it."""
    os.mkdir(os.path.join(root, "scripts"))
    shutil.copy(os.path.join(SOURCE, "scripts", "format-check.sh"), os.path.join(root, "scripts"))


def check(root):
    """Runs the check of root: its status and what it wrote."""
    done = subprocess.run(["sh", os.path.join(root, "scripts", "format-check.sh")],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=harness.scaled(120))
    return done.returncode, done.stdout.decode(errors="replace")


class Drift(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.copy = tempfile.mkdtemp(prefix="qbweb-format-")
        cls.addClassCleanup(shutil.rmtree, cls.copy, True)
        for name in FOLDERS:
            shutil.copytree(os.path.join(SOURCE, name), os.path.join(cls.copy, name))
        copy_check(cls.copy)
        shutil.copy(os.path.join(SOURCE, ".clang-format"), cls.copy)

    def test_the_copy_as_it_is_passes(self):
        status, out = check(self.copy)
        self.assertEqual(0, status, out)
        self.assertNotIn(NAMING, out)

    def test_one_line_indented_otherwise_fails_naming_its_file(self):
        for pattern, changeable in CASES:
            with self.subTest(pattern):
                name, lines, number = self.first_line(pattern, changeable)
                path = os.path.join(self.copy, name)
                changed = list(lines)
                changed[number] = "  " + lines[number]
                with open(path, "w") as f:
                    f.writelines(changed)
                try:
                    status, out = check(self.copy)
                finally:
                    with open(path, "w") as f:
                        f.writelines(lines)
                self.assertEqual(1, status, out)
                named = [line[len(NAMING):].split(" ")[0] for line in out.splitlines()
                         if line.startswith(NAMING)]
                self.assertEqual([name], named, out)

    def first_line(self, pattern, changeable):
        """The first file of the copy that pattern matches with a line that
        changeable matches: its name, its lines and that line's index."""
        for path in sorted(glob.glob(os.path.join(self.copy, pattern))):
            with open(path) as f:
                lines = f.readlines()
            for number, line in enumerate(lines):
                if changeable.match(line.rstrip("\n")):
                    return os.path.relpath(path, self.copy), lines, number
        self.fail("no line of %s to change" % pattern)


if __name__ == "__main__":
    # A tree without files shows what the check makes of this machine: a
    # missing clang-format skips (77), or fails in CI, before any file.
    with tempfile.TemporaryDirectory(prefix="qbweb-format-") as empty:
        copy_check(empty)
        status, out = check(empty)
    if status != 0:
        print(out, end="", flush=True)
        sys.exit(status)
    unittest.main()
