"""The table of the suite's parts (QBWEB_TEST_PARTS in tests/CMakeLists.txt)
and its guard, on a copy of what the configure reads, configured and never
built. A part file that the table does not name, a named part whose file is
gone, and an entry whose builds are neither all nor plain each stop the
configure with their message; the plain build takes in every part, and the
web interface build exactly the parts marked all. Each part file of the
copy reports itself when it is included, so the test sees which parts a
build took in. One configured folder, configured again for each case."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness

harness.require_tools("cmake")
SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
# What a configure reads: the build's files and every source it names. The
# tests' scripts, pages and guest files are only named, so they stay out.
COPIED = ["CMakeLists.txt", "cmake", "server", "tables", "record", "http", "functions", "bench",
          "tests"]
LEFT_OUT = shutil.ignore_patterns("e2e", "browser", "kernel", "node_modules", "__pycache__")
REPORT = "included test part: "

with open(os.path.join(SOURCE, "tests", "CMakeLists.txt")) as f:
    TABLE_TEXT = re.search(r"set\(QBWEB_TEST_PARTS\n(.*?)\)", f.read(), re.S).group(1)
# part -> the builds that run it, as the table has them
TABLE = dict(entry.split(":") for entry in TABLE_TEXT.split())


def flat(text):
    """text with every run of white space as one space, as CMake wraps its
    messages at any space."""
    return " ".join(text.split())


class Parts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="qbweb-test-parts-")
        cls.addClassCleanup(shutil.rmtree, cls.top, True)
        cls.copy = os.path.join(cls.top, "source")
        cls.build = os.path.join(cls.top, "build")
        os.mkdir(cls.copy)
        for name in COPIED:
            path = os.path.join(SOURCE, name)
            if os.path.isdir(path):
                shutil.copytree(path, os.path.join(cls.copy, name), ignore=LEFT_OUT)
            else:
                shutil.copy(path, os.path.join(cls.copy, name))
        cls.tests = os.path.join(cls.copy, "tests")
        for name in os.listdir(cls.tests):
            if name.endswith(".cmake"):
                with open(os.path.join(cls.tests, name), "a") as f:
                    f.write('\nmessage(STATUS "%s%s")\n' % (REPORT, name[:-len(".cmake")]))

    def configure(self, web_ui):
        done = subprocess.run(
            ["cmake", "-S", self.copy, "-B", self.build,
             "-DQBWEB_WEB_UI=" + ("ON" if web_ui else "OFF")],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=harness.scaled(120))
        return done.returncode, done.stdout.decode(errors="replace")

    def change(self, name, text):
        """Puts text (None: nothing) in place of tests/NAME of the copy;
        returns what puts the file back."""
        path = os.path.join(self.tests, name)
        before = None
        if os.path.exists(path):
            with open(path) as f:
                before = f.read()
            os.remove(path)
        if text is not None:
            with open(path, "w") as f:
                f.write(text)

        def restore():
            if os.path.exists(path):
                os.remove(path)
            if before is not None:
                with open(path, "w") as f:
                    f.write(before)
        return restore

    def test_a_part_out_of_step_with_the_table_stops_the_configure(self):
        last = list(TABLE)[-1]
        marked = next(part for part, builds in TABLE.items() if builds == "all")
        with open(os.path.join(self.tests, "CMakeLists.txt")) as f:
            lists = f.read()
        self.assertIn("  %s:all\n" % marked, lists, "the table's entries are not one a line")
        # what is changed in tests/ (file, its new text or None), and the message
        cases = [
            ("a part file the table does not name",
             "extra.cmake", 'add_test(NAME extra COMMAND true)\n',
             "tests/extra.cmake is not in QBWEB_TEST_PARTS (tests/CMakeLists.txt): "
             "name it there with the builds that run it"),
            ("a named part whose file is gone", last + ".cmake", None,
             "tests/%s.cmake, named in QBWEB_TEST_PARTS, is missing" % last),
            ("builds neither all nor plain", "CMakeLists.txt",
             lists.replace("  %s:all\n" % marked, "  %s:web\n" % marked, 1),
             "tests/%s.cmake: builds must be all or plain, not web" % marked),
        ]
        for what, name, text, message in cases:
            for web_ui in (False, True):
                with self.subTest(what, web_ui=web_ui):
                    restore = self.change(name, text)
                    try:
                        status, out = self.configure(web_ui)
                    finally:
                        restore()
                    self.assertNotEqual(0, status, out[-3000:])
                    self.assertIn(flat(message), flat(out), out[-3000:])

    def test_each_build_takes_in_the_parts_marked_for_it(self):
        # the option, and the parts that the build includes
        cases = [
            (False, sorted(TABLE)),
            (True, sorted(part for part, builds in TABLE.items() if builds == "all")),
        ]
        self.assertTrue(cases[1][1], "no part is marked all")
        for web_ui, parts in cases:
            with self.subTest(web_ui=web_ui):
                status, out = self.configure(web_ui)
                self.assertEqual(0, status, out[-3000:])
                included = sorted(line.split(REPORT, 1)[1].strip()
                                  for line in out.splitlines() if REPORT in line)
                self.assertEqual(parts, included)


if __name__ == "__main__":
    unittest.main()
