"""The GPIO 0 function of the real server, without a board: the server runs
in a private mount namespace where a folder of the test is
/sys/class/gpio, so the production paths are the ones written. Needs root
(for the namespace); elsewhere the script is skipped, in CI it fails.

The folder's files differ from the kernel's (docs/usage.md, "On a real
GPIO line"; gpio_kernel.py checks the real ones): they take any bytes and read
back exactly what was written ("out" and its zero, where the kernel reads
"out" and a newline), and writing "out" leaves the value as it was, where
the kernel drives the line low. A refused write is /dev/full bound over a
file: the open succeeds and the write fails, as a refusal of the kernel
does. They start as the kernel shows a line just exported: an input at 0."""

import os
import subprocess
import tempfile
import unittest

import harness
from harness import read_until_closed

harness.require(harness.is_root(), "the GPIO tests need root for a private mount namespace")
harness.require_tools("unshare", "curl")

ON = b"update gpio 0 value to 1 success."
OFF = b"update gpio 0 value to 0 success."
INVALID = b"Invalid parameter."
NO_DIRECTION = b"update gpio 0 direction failed."
UNTOUCHED = b"untouched"   # what the value file holds before each call


class GpioTest(harness.ServerTest):
    """A server whose /sys/class/gpio is self.tree, laid out by make_tree()."""

    def make_tree(self, path):
        """Lays out an exported line 0 below path, holding what the kernel
        reads back for a line just exported."""
        os.mkdir(os.path.join(path, "gpio0"))
        for name, text in (("direction", b"in\n"), ("value", b"0\n")):
            with open(os.path.join(path, "gpio0", name), "wb") as f:
                f.write(text)

    def gpio_dir(self):
        tree = tempfile.TemporaryDirectory(prefix="qbweb-gpio-")
        self.addCleanup(tree.cleanup)
        self.tree = tree.name
        self.make_tree(self.tree)
        return self.tree

    def path(self, name):
        return os.path.join(self.tree, "gpio0", name)

    def reset(self):
        with open(self.path("direction"), "wb"):
            pass
        with open(self.path("value"), "wb") as f:
            f.write(UNTOUCHED)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def call(self, data):
        """Sends data on a connection of its own; returns the whole reply."""
        s = self.connect()
        s.sendall(data)
        reply, _ = read_until_closed(s)
        return reply


def get(parameters):
    return b"GET /cgi-bin/gpio0ctrl%s HTTP/1.1\r\nHost: board\r\n\r\n" % parameters


def post(body, length=None, name=b"Content-Length"):
    length = len(body) if length is None else length
    return (b"POST /cgi-bin/gpio0ctrl HTTP/1.1\r\nHost: board\r\n%s: %d\r\n\r\n"
            % (name, length)) + body


# The calls of the tests whose value file fails, and their replies.
VALUE_FAILS = [
    (get(b"?on"), b"update gpio 0 value to 1 failed."),
    (get(b"?off"), b"update gpio 0 value to 0 failed."),
    (post(b"on"), b"update gpio 0 value to 1 failed."),
    (post(b"off"), b"update gpio 0 value to 0 failed."),
    (get(b"?bad"), INVALID),
]


class Parameters(GpioTest):
    def test_parameters_of_a_get(self):
        cases = [
            (b"?on", ON, b"1\0"),
            (b"?off", OFF, b"0\0"),
            (b"?onward", ON, b"1\0"),
            (b"?offset", OFF, b"0\0"),
            (b"?on&x=1", ON, b"1\0"),
            (b"?ON", INVALID, UNTOUCHED),
            (b"?Off", INVALID, UNTOUCHED),
            (b"?o", INVALID, UNTOUCHED),
            (b"?of", INVALID, UNTOUCHED),
            (b"?x=on", INVALID, UNTOUCHED),
            (b"?", INVALID, UNTOUCHED),
            (b"", INVALID, UNTOUCHED),
        ]
        for parameters, reply, value in cases:
            with self.subTest(parameters=parameters):
                self.reset()
                # the whole reply is the text: no status line, nothing after it
                self.assertEqual(reply, self.call(get(parameters)))
                self.assertEqual(b"out\0", self.read("direction"))
                self.assertEqual(value, self.read("value"))

    def test_parameters_in_the_content_of_a_post(self):
        cases = [
            ("on", post(b"on"), ON, b"1\0"),
            ("off", post(b"off"), OFF, b"0\0"),
            ("on with more after it", post(b"on\r\n"), ON, b"1\0"),
            ("o", post(b"o"), INVALID, UNTOUCHED),
            ("OFF", post(b"OFF"), INVALID, UNTOUCHED),
            ("Content-Length 0", post(b""), INVALID, UNTOUCHED),
            ("no Content-Length", b"POST /cgi-bin/gpio0ctrl HTTP/1.1\r\n\r\n", INVALID, UNTOUCHED),
            # only the announced bytes are the parameter
            ("announced 1 of on", post(b"on", length=1), INVALID, UNTOUCHED),
            # the length field named in any case (Node's fetch: "content-length")
            ("content-length", post(b"on", name=b"content-length"), ON, b"1\0"),
            ("CONTENT-LENGTH", post(b"off", name=b"CONTENT-LENGTH"), OFF, b"0\0"),
            ("content-length 1 of on", post(b"on", length=1, name=b"content-length"), INVALID,
             UNTOUCHED),
        ]
        for name, data, reply, value in cases:
            with self.subTest(name):
                self.reset()
                self.assertEqual(reply, self.call(data))
                self.assertEqual(b"out\0", self.read("direction"))
                self.assertEqual(value, self.read("value"))

    def test_content_reaches_the_function_only_when_complete(self):
        filler = b"x" * (1 << 20)
        cases = [
            ("on, one byte at a time", b"on" + b"!" * 8, 1),
            ("off, in pieces", b"off" + b"-" * 97, 10),
            ("on, 4096 bytes", b"on" + filler[:4094], 1000),
            ("off, 8192 bytes", b"off" + filler[:8189], 1000),
            ("on, exactly 1 MiB", b"on" + filler[:(1 << 20) - 2], 65536),
        ]
        for name, body, piece in cases:
            with self.subTest(name):
                self.reset()
                expected = (ON, b"1\0") if body.startswith(b"on") else (OFF, b"0\0")
                s = self.connect(timeout=30)
                head = post(b"", length=len(body))
                # the head with the first content byte, then the rest in
                # pieces; the last byte alone
                middle = body[1:-1]
                pieces = [head + body[:1]] + [middle[i:i + piece] for i in range(0, len(middle), piece)]
                harness.send_pieces(s, pieces, pause=0.005)
                self.assert_quiet(s)
                self.assertEqual(UNTOUCHED, self.read("value"), "the function ran early")
                self.assertEqual(b"", self.read("direction"), "the function ran early")
                s.sendall(body[-1:])
                self.assert_reply(s, expected[0], timeout=30)
                self.assertEqual(expected[1], self.read("value"))

    def test_content_that_came_with_the_head_reaches_the_function(self):
        cases = [
            ("in one send", [post(b"on")]),
            ("first byte with the head", [post(b"on")[:-1], b"n"]),
            ("head alone first", [post(b"on")[:-2], b"on"]),
            ("content kept apart, first byte with the head",
             [post(b"on" + b"." * 5000)[:-5001], b"n" + b"." * 5000]),
            ("content-length, head alone first", [post(b"on", name=b"content-length")[:-2], b"on"]),
            ("content-length, first byte with the head",
             [post(b"on", name=b"content-length")[:-1], b"n"]),
        ]
        for name, sends in cases:
            with self.subTest(name):
                self.reset()
                s = self.connect()
                harness.send_pieces(s, sends)
                self.assert_reply(s, ON)
                self.assertEqual(b"1\0", self.read("value"))

    def test_curl_sees_the_bare_reply(self):
        url = "http://127.0.0.1:%d/cgi-bin/gpio0ctrl" % self.port
        cases = [
            ("GET on", ["curl", "-sS", "--http0.9", url + "?on"], ON, b"1\0"),
            ("POST off", ["curl", "-sS", "--http0.9", "--data-binary", "off", url], OFF, b"0\0"),
        ]
        for name, command, reply, value in cases:
            with self.subTest(name):
                self.reset()
                done = subprocess.run(command, capture_output=True, timeout=harness.scaled(30))
                self.assertEqual(0, done.returncode, done.stderr)
                self.assertEqual(reply, done.stdout)
                self.assertEqual(value, self.read("value"))


class NotExported(GpioTest):
    def make_tree(self, path):
        pass  # no gpio0: the line is not exported

    def test_every_call_fails_on_the_direction_and_writes_nothing(self):
        for data in (get(b"?on"), get(b"?off"), get(b"?x"), post(b"on")):
            with self.subTest(data=data):
                self.assertEqual(NO_DIRECTION, self.call(data))
                self.assertEqual([], os.listdir(self.tree))


class ValueNotWritable(GpioTest):
    def make_tree(self, path):
        os.mkdir(os.path.join(path, "gpio0"))
        open(os.path.join(path, "gpio0", "direction"), "wb").close()
        os.mkdir(os.path.join(path, "gpio0", "value"))  # a folder cannot be opened for writing

    def test_value_failure_is_reported_after_the_direction_was_set(self):
        for data, reply in VALUE_FAILS:
            with self.subTest(data=data):
                with open(self.path("direction"), "wb"):
                    pass
                self.assertEqual(reply, self.call(data))
                self.assertEqual(b"out\0", self.read("direction"))
                self.assertEqual([], os.listdir(self.path("value")))


# /dev/full over one of the two files, in the server's namespace only: the
# file opens, but the write (at the latest the flush at its close) fails
# with ENOSPC, while the test still reads the real file. Before the writes
# and closes were checked, both cases replied success.

class ValueWritesFail(GpioTest):
    FULL = ("gpio0/value",)

    def test_a_value_that_cannot_be_written_is_reported_as_failed(self):
        for data, reply in VALUE_FAILS:
            with self.subTest(data=data):
                self.reset()
                self.assertEqual(reply, self.call(data))
                self.assertEqual(b"out\0", self.read("direction"))
                self.assertEqual(UNTOUCHED, self.read("value"), "the write went past /dev/full")


class DirectionWritesFail(GpioTest):
    FULL = ("gpio0/direction",)

    def test_a_direction_that_cannot_be_written_leaves_the_value_alone(self):
        for data in (get(b"?on"), get(b"?off"), get(b"?bad"), get(b""), post(b"on")):
            with self.subTest(data=data):
                self.reset()
                self.assertEqual(NO_DIRECTION, self.call(data))
                # the value file was not even opened: "w" would have emptied it
                self.assertEqual(UNTOUCHED, self.read("value"))
                self.assertEqual(b"", self.read("direction"))


if __name__ == "__main__":
    unittest.main()
