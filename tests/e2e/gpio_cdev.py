"""The gpio function on the GPIO character device, without a board.

The real binary, built with QBWEB_GPIO_LINES naming its lines every way
the list takes (gpiochip0:0, the names button and relay, gpiochip0:3, the
sysfs number 8 and gpiochip1:0), runs with the chip stand-in of
tests/tools/gpiochip_standin.cpp preloaded: its /dev/gpiochipN are text
files of the test, one line per offset, and a line's events are records
that the test writes into a FIFO. As in gpio.py the server runs in a
private mount namespace where a folder of the test is /sys/class/gpio;
there that folder lists chip gpiochip0 at base 4, so that line 8 is its
offset 4. Every case checks the whole reply byte for byte and what the
chip files hold afterwards. The same lines built pinned to sysfs
(QBWEB_GPIO_LINES_SYSFS_BINARY) run once more, and leave the chips alone;
pinned to the character device (QBWEB_GPIO_LINES_CDEV_BINARY) they run the
cases of Lines again.
Needs root (for the namespace).
"""

import os
import socket
import struct
import tempfile
import time
import unittest
from unittest import mock

import harness
from gpio_function import PHRASES, error, framed, post, request

harness.require(harness.is_root(), "the GPIO tests need root for a private mount namespace")
harness.require_tools("unshare")
SHIM = os.environ.get("QBWEB_GPIOCHIP_SHIM", "")
harness.require(os.path.exists(SHIM), "the chip stand-in is not built (QBWEB_GPIOCHIP_SHIM)")
# the server built with this script's lines, in place of the stock one
harness.BINARY = os.environ.get("QBWEB_GPIO_LINES_BINARY", "")
harness.require(os.path.exists(harness.BINARY),
                "the server of these lines is not built (QBWEB_GPIO_LINES_BINARY)")

# The chips as a board would have them at startup: name, direction, value,
# consumer ("-": none) of each offset.
CHIPS = {
    "gpiochip0": [("led", "out", 0, "-"), ("button", "in", 0, "-"), ("relay", "out", 1, "-"),
                  ("busy", "in", 0, "other-program"), ("-", "out", 1, "-")],
    "gpiochip1": [("-", "in", 1, "-")],
}
# The listed lines in their order: (the reply's "line", chip, offset).
LINES = [(b'"gpiochip0:0"', "gpiochip0", 0), (b'"button"', "gpiochip0", 1),
         (b'"relay"', "gpiochip0", 2), (b'"gpiochip0:3"', "gpiochip0", 3), (b"8", "gpiochip0", 4),
         (b'"gpiochip1:0"', "gpiochip1", 0)]
BUSY = error(409, b"gpio gpiochip0:3 is held by other-program")
NOT_A_NUMBER = error(400, b"line must be a decimal number of up to 6 digits")
WAIT_CAP = error(503, b"4 clients wait already: ask again in a second", b"Retry-After: 1\r\n")


def json_text(text):
    return b"null" if text in ("-", "") else b'"%s"' % text.encode()


class ChipTest(harness.ServerTest):
    """A server of the line build with the chip stand-in over self.chips."""

    START = CHIPS
    # the fake /sys/class/gpio: chip gpiochip0 listed at base 4
    EXPORTED = ()

    def gpio_dir(self):
        tree = tempfile.TemporaryDirectory(prefix="qbweb-gpio-")
        self.addCleanup(tree.cleanup)
        chip = os.path.join(tree.name, "gpiochip4")
        os.mkdir(chip)
        with open(os.path.join(chip, "ngpio"), "w") as f:
            f.write("5\n")
        os.symlink("../../../gpiochip0", os.path.join(chip, "device"))
        for number, direction, value in self.EXPORTED:
            os.mkdir(os.path.join(tree.name, "gpio%d" % number))
            for name, text in (("direction", direction), ("value", value)):
                with open(os.path.join(tree.name, "gpio%d" % number, name), "w") as f:
                    f.write(text)
        self.tree = tree.name
        return tree.name

    def setUp(self):
        if harness.GUEST:
            self.skipTest("the server runs in the guest, started by its agent: nothing is "
                          "preloaded into it there")
        if harness.is_static(harness.BINARY):
            self.skipTest("the binary is static: no dynamic loader preloads the stand-in")
        chips = tempfile.TemporaryDirectory(prefix="qbweb-chips-")
        self.addCleanup(chips.cleanup)
        self.chips = chips.name
        for name, lines in self.START.items():
            self.write_chip(name, lines)
        root = harness.document_root({"index.html": b"<p>index</p>\n"})
        self.addCleanup(root.cleanup)
        env = dict(os.environ, QBWEB_GPIOCHIP_DIR=self.chips)
        if harness.EMULATOR and os.path.basename(harness.EMULATOR[0]).startswith("qemu-"):
            env["QEMU_SET_ENV"] = "LD_PRELOAD=" + SHIM  # for the emulated program only
        else:
            env["LD_PRELOAD"] = SHIM
            # a sanitizer build checks that its runtime comes first
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""),
                                                         "verify_asan_link_order=0"]))
        self.server = harness.Server(root.name, gpio_dir=self.gpio_dir(),
                                     popen_args={"env": env})
        self.addCleanup(self.server.stop)
        self.port = self.server.port
        harness.settle(self.port)

    def write_chip(self, name, lines):
        # whole or not at all, as the stand-in writes it
        path = os.path.join(self.chips, name)
        with open(path + ".test", "w") as f:
            for line in lines:
                f.write(" ".join(str(part) for part in line) + "\n")
        os.replace(path + ".test", path)

    def chip(self, name):
        """The chip's lines as the stand-in holds them now."""
        with open(os.path.join(self.chips, name)) as f:
            return [tuple(int(p) if i == 2 else p for i, p in enumerate(line.split()))
                    for line in f]

    def set_chip(self, name, offset, **fields):
        lines = [list(line) + [""] * (5 - len(line)) for line in self.chip(name)]
        for key, value in fields.items():
            lines[offset][["name", "direction", "value", "consumer", "option"].index(key)] = value
        self.write_chip(name, lines)

    def edge(self, name, offset, value):
        """The line goes to value, with the event the kernel would queue."""
        self.set_chip(name, offset, value=value)
        fifo = os.path.join(self.chips, "%s.%d.events" % (name, offset))
        fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        try:
            os.write(fd, struct.pack("=QIIII6I", time.monotonic_ns(), 1 if value else 2, offset,
                                     1, 1, 0, 0, 0, 0, 0, 0))
        finally:
            os.close(fd)

    def send(self, data):
        s = self.connect()
        s.sendall(data.replace(b"Host: HOST", b"Host: 127.0.0.1"))
        reply, _ = harness.read_until_closed(s)
        return reply

    def expected(self, missing=()):
        """The exact 200 reply for the chips as they are now; chips in
        missing are shown as the server sees a missing chip."""
        items, token = [], b""
        for line, chip, offset in LINES:
            if chip in missing:
                name, consumer = "-", "-"
                exported, value, direction = False, None, None
                located = chip
            else:
                name, direction, value, consumer = self.chip(chip)[offset][:4]
                exported = consumer == "qbweb"
                located = chip
            head = b'{"line":%s,' % line
            if exported:
                head += b'"exported":true,"direction":"%s","value":%d' % (direction.encode(), value)
                token += b"%d" % value
            else:
                head += b'"exported":false,"direction":null,"value":null'
                token += b"-"
            head += b',"interface":"cdev","chip":%s,' % json_text(located or "")
            head += (b'"offset":%d' % offset) if located else b'"offset":null'
            head += b',"name":%s,"consumer":%s}' % (json_text(name), json_text(consumer))
            items.append(head)
        return framed(200, b'{"lines":[' + b",".join(items) + b'],"state":"' + token + b'"}')

    def token(self):
        reply = self.send(request(b"GET"))
        return reply.rsplit(b'"state":"', 1)[1].split(b'"')[0]

    def waiter(self, token):
        s = self.connect()
        s.sendall(request(b"GET", b"/cgi-bin/gpio?wait=" + token).replace(b"Host: HOST",
                                                                         b"Host: 127.0.0.1"))
        return s


class Lines(ChipTest):
    def test_every_line_is_held_from_startup_and_reported(self):
        # no request yet: the server holds its lines from the start
        self.assertEqual(["qbweb", "qbweb", "qbweb", "other-program", "qbweb"],
                         [line[3] for line in self.chip("gpiochip0")])
        self.assertEqual("qbweb", self.chip("gpiochip1")[0][3])
        reply = self.send(request(b"GET"))
        self.assertEqual(self.expected(), reply)
        self.assertIn(b'"state":"001-11"}', reply)

    def test_changes(self):
        # name, body, the line changed (chip, offset) and what it holds
        # afterwards (direction, value), or the error reply and no change
        cases = [
            ("an output on, by chip and offset", b"line=gpiochip0:0&value=1", (0, "out", 1), None),
            ("an input made an output at its value in one step", b"line=button&value=on",
             (1, "out", 1), None),
            ("an output off, by its name", b"line=relay&value=0", (2, "out", 0), None),
            ("a line by its sysfs number", b"line=8&value=off", (4, "out", 0), None),
            ("on alone is line 0, not listed here", b"on", None,
             error(404, b"gpio 0 is not one of the lines this server drives")),
            ("a line that another program holds", b"line=gpiochip0:3&value=1", None, BUSY),
            ("a name that is not listed", b"line=nosuch&value=1", None, NOT_A_NUMBER),
            ("a number that is not listed", b"line=5&value=1", None,
             error(404, b"gpio 5 is not one of the lines this server drives")),
            ("a listed name with another case", b"line=RELAY&value=1", None, NOT_A_NUMBER),
        ]
        for name, body, change, refused in cases:
            with self.subTest(name):
                self.write_chip("gpiochip0", CHIPS["gpiochip0"])
                for offset in (0, 1, 2, 4):
                    self.set_chip("gpiochip0", offset, consumer="qbweb")
                before = self.chip("gpiochip0")
                reply = self.send(post(body))
                if refused is not None:
                    self.assertEqual(refused, reply)
                    self.assertEqual(before, self.chip("gpiochip0"))
                    continue
                offset, direction, value = change
                after = [list(line) for line in before]
                after[offset][1:3] = [direction, value]
                self.assertEqual([tuple(line) for line in after], self.chip("gpiochip0"))
                self.assertEqual(self.expected(), reply)

    def test_a_chip_that_refuses_answers_500(self):
        eio = harness.error_text("EIO").split(":", 1)[1].encode()  # the C library's text
        for name, offset, body, text in [
                ("an output's value", 2, b"line=relay&value=0", b"set gpio relay value failed: " + eio),
                ("an input's direction", 1, b"line=button&value=1",
                 b"set gpio button direction failed: " + eio)]:
            with self.subTest(name):
                self.set_chip("gpiochip0", offset, option="refuse")
                before = self.chip("gpiochip0")
                self.assertEqual(error(500, text), self.send(post(body)))
                self.assertEqual(before, self.chip("gpiochip0"))

    def test_a_chip_that_goes_away_and_comes_back(self):
        os.unlink(os.path.join(self.chips, "gpiochip1"))  # unplugged
        missing = error(503, b"gpio gpiochip1:0: chip gpiochip1 is missing")
        self.assertEqual(missing, self.send(post(b"line=gpiochip1:0&value=1")))
        self.assertEqual(self.expected(missing=("gpiochip1",)), self.send(request(b"GET")))
        # the other chip's lines are served all the while
        self.assertEqual(200, int(self.send(post(b"line=relay&value=0")).split()[1]))
        self.assertEqual(("relay", "out", 0, "qbweb"), self.chip("gpiochip0")[2][:4])
        self.write_chip("gpiochip1", [("-", "in", 0, "-")])  # plugged in again
        reply = self.send(request(b"GET"))
        self.assertEqual(self.expected(), reply)
        self.assertEqual("qbweb", self.chip("gpiochip1")[0][3])


class MissingAtStart(ChipTest):
    START = {"gpiochip0": CHIPS["gpiochip0"]}

    def test_its_lines_answer_503_and_the_rest_serve(self):
        self.assertEqual(self.expected(missing=("gpiochip1",)), self.send(request(b"GET")))
        self.assertEqual(error(503, b"gpio gpiochip1:0: chip gpiochip1 is missing"),
                         self.send(post(b"line=gpiochip1:0&value=0")))
        reply = self.send(post(b"line=gpiochip0:0&value=1"))
        self.assertEqual(self.expected(missing=("gpiochip1",)), reply)
        self.assertEqual(1, self.chip("gpiochip0")[0][2])


class NumberedLineOfAnUnpluggedChip(ChipTest):
    """Line 8 was held through the character device when its chip went
    away, the board's only /dev/gpiochip0: it stays with the character
    device and says that its chip is missing, and is held again when the
    chip comes back (found again through sysfs's list of chips)."""

    def test_it_answers_503_and_comes_back(self):
        os.unlink(os.path.join(self.chips, "gpiochip0"))  # unplugged
        self.assertEqual(error(503, b"gpio 8: chip gpiochip0 is missing"),
                         self.send(post(b"line=8&value=1")))
        reply = self.send(request(b"GET"))
        self.assertIn(b'{"line":8,"exported":false,"direction":null,"value":null,'
                      b'"interface":"cdev","chip":null,"offset":null,', reply)
        self.write_chip("gpiochip0", CHIPS["gpiochip0"])  # plugged in again
        reply = self.send(post(b"line=8&value=0"))
        self.assertIn(b'{"line":8,"exported":true,"direction":"out","value":0,'
                      b'"interface":"cdev","chip":"gpiochip0","offset":4,', reply)
        self.assertEqual(("-", "out", 0, "qbweb"), self.chip("gpiochip0")[4][:4])


class NoInterrupt(ChipTest):
    """The button's chip has no interrupt for it: edges are refused."""
    START = dict(CHIPS, gpiochip0=[l if l[0] != "button" else l + ("noirq",)
                                   for l in CHIPS["gpiochip0"]])

    def test_the_input_is_held_without_edges_and_a_wait_ends_at_its_bound(self):
        self.assertEqual("qbweb", self.chip("gpiochip0")[1][3])
        self.assertEqual(self.expected(), self.send(request(b"GET")))
        s = self.waiter(self.token())
        self.assert_quiet(s, 0.3)
        self.set_chip("gpiochip0", 1, value=1)  # no event comes
        self.assert_quiet(s, 0.7)
        self.assert_reply(s, self.expected(), timeout=harness.scaled(10))
        self.assertIn(b'"state":"011-11"}', self.expected())


class ExportedInSysfs(ChipTest):
    """Line 8 is exported in sysfs: the server drives it there, and finds
    its chip and offset through sysfs's list of chips."""
    EXPORTED = ((8, "in\n", "1\n"),)

    def test_the_exported_line_goes_through_sysfs(self):
        reply = self.send(request(b"GET"))
        self.assertIn(b'{"line":8,"exported":true,"direction":"in","value":1,"interface":"sysfs",'
                      b'"chip":"gpiochip0","offset":4,"name":null,"consumer":null}', reply)
        self.assertEqual("-", self.chip("gpiochip0")[4][3])  # not held through the chip
        self.assertIn(b'"state":"001-01"}', self.send(post(b"line=8&value=0")))
        with open(os.path.join(self.tree, "gpio8", "direction")) as f:
            self.assertEqual("out", f.read())


class PinnedToSysfs(ChipTest):
    """The same lines in a build pinned to sysfs, line 8 exported there: it
    never opens a chip, a line named by chip and offset or by name answers
    503, and line 8 goes through sysfs as a board's start script left it.
    Line 0, not listed, is exported too: a line not listed by number never
    shows line 0's state."""
    EXPORTED = ((8, "in\n", "1\n"), (0, "out\n", "1\n"))

    def setUp(self):
        binary = os.environ.get("QBWEB_GPIO_LINES_SYSFS_BINARY", "")
        harness.require(os.path.exists(binary), "the sysfs build of these lines is not built")
        with mock.patch.object(harness, "BINARY", binary):
            super().setUp()

    def state(self, line8):
        items = [b'{"line":%s,"exported":false,"direction":null,"value":null,"interface":"sysfs",'
                 b'"chip":null,"offset":null,"name":null,"consumer":null}' % line
                 for line, _, _ in LINES]
        items[4] = (b'{"line":8,"exported":true,"direction":"%s","value":%d,"interface":"sysfs",'
                    b'"chip":"gpiochip0","offset":4,"name":null,"consumer":null}' % line8)
        return framed(200, b'{"lines":[%s],"state":"----%d-"}' % (b",".join(items), line8[1]))

    def test_only_numbered_lines_are_driven(self):
        self.assertEqual(self.state((b"in", 1)), self.send(request(b"GET")))
        for line, _, _ in LINES:
            if line != b"8":
                entry = line.strip(b'"')
                with self.subTest(line=entry):
                    self.assertEqual(error(503, b"gpio %s: sysfs names lines by number only" % entry),
                                     self.send(post(b"line=%s&value=1" % entry)))
        self.assertEqual(self.state((b"out", 0)), self.send(post(b"line=8&value=0")))
        for name, text in (("direction", "out"), ("value", "0")):
            with open(os.path.join(self.tree, "gpio8", name)) as f:
                self.assertEqual(text, f.read())
        # no chip was held, nor changed
        for name, lines in CHIPS.items():
            self.assertEqual([tuple(line) for line in lines], self.chip(name))


class PinnedToTheCharacterDevice(Lines):
    """The same lines in a build pinned to the character device: every case
    of Lines alike, and line 8 goes through its chip even while sysfs
    exports it."""
    EXPORTED = ((8, "in\n", "1\n"),)

    def setUp(self):
        binary = os.environ.get("QBWEB_GPIO_LINES_CDEV_BINARY", "")
        harness.require(os.path.exists(binary), "the cdev build of these lines is not built")
        with mock.patch.object(harness, "BINARY", binary):
            super().setUp()

    def test_an_exported_line_goes_through_its_chip(self):
        self.assertIn(b'{"line":8,"exported":true,"direction":"out","value":1,"interface":"cdev",'
                      b'"chip":"gpiochip0","offset":4,"name":null,"consumer":"qbweb"}',
                      self.send(request(b"GET")))
        self.assertEqual("qbweb", self.chip("gpiochip0")[4][3])


class Waiting(ChipTest):
    def test_a_state_other_than_the_current_one_is_answered_at_once(self):
        for seen in (b"", b"000000", b"001-1", b"001-11x", b"x"):
            with self.subTest(seen=seen):
                s = self.waiter(seen)
                self.assert_reply(s, self.expected(), timeout=harness.scaled(1.5))

    def test_an_edge_wakes_a_waiting_client(self):
        s = self.waiter(self.token())
        self.assert_quiet(s, 0.3)
        started = time.monotonic()
        self.edge("gpiochip0", 1, 1)
        self.assert_reply(s, self.expected(), timeout=harness.scaled(10))
        # well before the wait's own bound of 2 s
        self.assertLess(time.monotonic() - started, 1.5)
        self.assertIn(b'"state":"011-11"}', self.expected())

    def test_a_change_by_another_client_wakes_a_waiting_client(self):
        s = self.waiter(self.token())
        self.assert_quiet(s, 0.3)
        self.assertEqual(200, int(self.send(post(b"line=gpiochip0:0&value=1")).split()[1]))
        self.assert_reply(s, self.expected(), timeout=harness.scaled(1.5))
        self.assertIn(b'"state":"101-11"}', self.expected())

    def test_a_wait_without_an_edge_ends_within_its_bound(self):
        s = self.waiter(self.token())
        self.assert_quiet(s, 1.0)
        self.assert_reply(s, self.expected(), timeout=harness.scaled(10))

    def test_waiting_clients_are_capped_and_others_are_served(self):
        token = self.token()
        waiting = [self.waiter(token) for _ in range(4)]
        for s in waiting:
            self.assert_quiet(s, 0.1)
        # the fifth waits no more: it is told to come back
        self.assertEqual(WAIT_CAP, self.send(request(b"GET", b"/cgi-bin/gpio?wait=" + token)))
        # everyone else is served while they wait
        self.assertEqual(harness.file_reply(b"<p>index</p>\n"),
                         self.send(b"GET /index.html HTTP/1.1\r\nHost: HOST\r\n\r\n"))
        self.assertEqual(self.expected(), self.send(request(b"GET")))
        self.edge("gpiochip1", 0, 0)
        for s in waiting:
            self.assert_reply(s, self.expected(), timeout=harness.scaled(10))
        # the slots are free again
        s = self.waiter(self.token())
        self.assert_quiet(s, 0.3)

    def test_a_client_that_leaves_while_waiting_harms_nothing(self):
        s = self.waiter(self.token())
        self.assert_quiet(s, 0.2)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()  # a reset
        self.edge("gpiochip0", 1, 1)
        self.assertEqual(self.expected(), self.send(request(b"GET")))
        self.assertTrue(self.server.alive())


if __name__ == "__main__":
    unittest.main()
