"""The build's list of GPIO lines and its interface: CMake takes what
QBWEB_GPIO_LINES and QBWEB_GPIO_INTERFACE may hold and refuses anything
else at configure time, before a server could be built that cannot name
its lines. One configured folder, configured again for each case."""

import os
import shutil
import subprocess
import tempfile
import unittest

import harness

harness.require_tools("cmake")
SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

# QBWEB_GPIO_LINES, QBWEB_GPIO_INTERFACE, and whether CMake takes them
CASES = [
    ("0", "auto", True),
    ("0,17,gpiochip1:5,led-red,button_1.a", "auto", True),
    ("999999", "sysfs", True),
    ("gpiochip123456:999999", "cdev", True),
    ("a" * 31, "auto", True),
    (",".join(str(n) for n in range(64)), "auto", True),
    ("1234567", "auto", False),            # more than 6 digits
    ("a" * 32, "auto", False),             # a name of 32 characters
    ("gpiochip12345678:1", "auto", False),  # a chip of 16 characters
    ("gpiochip0:1234567", "auto", False),  # an offset of 7 digits
    ("gpiochip0:", "auto", False),
    (":3", "auto", False),
    ("led red", "auto", False),            # a POST could not name it
    ('led"x', "auto", False),
    ("0,,1", "auto", False),               # an empty entry
    ("", "auto", False),
    (",".join(str(n) for n in range(65)), "auto", False),
    ("0", "both", False),
    ("0", "", False),
]


class LineList(unittest.TestCase):
    def test_the_list_and_the_interface(self):
        build = tempfile.mkdtemp(prefix="qbweb-gpio-option-")
        self.addCleanup(shutil.rmtree, build, True)
        for lines, interface, taken in CASES:
            with self.subTest(lines=lines[:40], interface=interface):
                done = subprocess.run(
                    ["cmake", "-S", SOURCE, "-B", build, "-DBUILD_TESTING=OFF",
                     "-DQBWEB_GPIO_LINES=" + lines, "-DQBWEB_GPIO_INTERFACE=" + interface],
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                    timeout=harness.scaled(120))
                out = done.stdout.decode(errors="replace")
                self.assertEqual(taken, done.returncode == 0, out[-2000:])
                if not taken:
                    self.assertIn("QBWEB_GPIO_", out)


if __name__ == "__main__":
    unittest.main()
