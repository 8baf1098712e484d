"""Connections of the real server: the twelve slots and the thirteenth
connection, descriptors that do not fit the select read set, and the
startup failure lines."""

import os
import resource
import socket
import subprocess
import tempfile
import time
import unittest

import harness
from harness import file_reply, read_until_closed

READ_SET_SIZE = 1024   # descriptors 0 to 1023 fit the server's read set
FILLED_UP_TO = 1030    # the test fills descriptors up to this one


def files():
    return {"f%d.txt" % i: b"file number %d\n" % i for i in range(13)}


def request(i):
    return b"GET /f%d.txt HTTP/1.1\r\n\r\n" % i


class Slots(harness.ServerTest):
    FILES = files()

    def test_thirteenth_connection_is_closed_at_once_and_the_twelve_are_served(self):
        held = []
        for i in range(12):
            s = self.connect()
            s.sendall(request(i)[:10])  # half a head: each waits in its slot
            held.append(s)
        extra = self.connect()
        reply, _ = read_until_closed(extra)
        self.assertEqual(b"", reply)
        for i in reversed(range(12)):
            with self.subTest(connection=i):
                held[i].sendall(request(i)[10:])
                self.assert_reply(held[i], file_reply(self.FILES["f%d.txt" % i]))
        # every slot is free again
        self.assertEqual(file_reply(self.FILES["f12.txt"]), harness.exchange(self.port, request(12)))

    def test_thirteenth_connection_with_a_request_gets_no_reply(self):
        held = [self.connect() for _ in range(12)]
        for s in held:
            s.sendall(b"GET /f0")
        extra = self.connect()
        extra.sendall(request(12))
        reply, _ = read_until_closed(extra)
        self.assertEqual(b"", reply)
        for s in held:
            s.sendall(b".txt HTTP/1.1\r\n\r\n")
        for s in held:
            self.assert_reply(s, file_reply(self.FILES["f0.txt"]))


def raise_descriptor_limit(needed):
    """Lets this process (and the servers it starts) open descriptors up to
    needed; raising the hard limit too needs root. False when it cannot."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY or soft >= needed:
        return True
    if hard != resource.RLIM_INFINITY and hard < needed:
        hard = needed
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))
    except (ValueError, OSError):
        return False
    return True


class Filler:
    """Holds /dev/null open at every descriptor number in numbers that this
    process does not use, so that a child started with pass_fds=numbers has
    all of them taken. Closes what it opened at the end of a with block."""

    def __init__(self, numbers):
        self.numbers = list(numbers)
        self.opened = []

    def __enter__(self):
        null = os.open(os.devnull, os.O_RDONLY)
        if null in self.numbers:
            self.opened.append(null)  # it fills its own number
        for n in self.numbers:
            try:
                os.fstat(n)
            except OSError:
                os.dup2(null, n, inheritable=False)
                self.opened.append(n)
        if null not in self.numbers:
            os.close(null)
        return self

    def __exit__(self, *exc):
        for n in self.opened:
            os.close(n)


class Descriptors(unittest.TestCase):
    def setUp(self):
        if not raise_descriptor_limit(2 * READ_SET_SIZE):
            self.skipTest("the descriptor limit cannot be raised above %d" % READ_SET_SIZE)
        root = harness.document_root(files())
        self.addCleanup(root.cleanup)
        self.root = root.name

    def test_accepted_descriptor_beyond_the_read_set_is_closed_without_reply(self):
        # 0 to 2 are the standard streams, 3 becomes the listening socket and
        # 4 is left free; 5 to 1030 are taken, so the second connection open
        # at one time gets a number of 1031 or more.
        numbers = range(5, FILLED_UP_TO + 1)
        with Filler(numbers):
            server = harness.Server(self.root, popen_args={"pass_fds": numbers})
        self.addCleanup(server.stop)
        port = server.port
        pid = server.proc.pid

        deadline = time.monotonic() + harness.scaled(10)
        while True:  # the probe of Server() may hold the low descriptor for a moment
            if harness.exchange(port, request(0)) == file_reply(b"file number 0\n"):
                break
            self.assertLess(time.monotonic(), deadline, "no connection was ever served")
            time.sleep(0.05)
        # what the server holds above the read set from startup on: its
        # spare descriptor, kept there for shedding a connection
        spare = [n for n in harness.open_descriptors(pid) if n > FILLED_UP_TO]
        self.assertLessEqual(len(spare), 1, "more than one descriptor beyond the read set")
        free = [n for n in range(READ_SET_SIZE) if n not in harness.open_descriptors(pid)]
        self.assertTrue(1 <= len(free) <= 11, "descriptors below %d left free: %r" % (READ_SET_SIZE, free))

        held = []
        for i in range(len(free)):  # these take every low number left
            s = harness.connect(port, 10)
            self.addCleanup(s.close)
            s.sendall(request(i)[:8])
            held.append(s)
        deadline = time.monotonic() + harness.scaled(10)
        while any(n not in harness.open_descriptors(pid) for n in free):
            self.assertLess(time.monotonic(), deadline, "the connections were not accepted")
            time.sleep(0.02)

        for attempt in range(3):
            with self.subTest(attempt=attempt), harness.connect(port, 10) as s:
                s.sendall(request(12))
                reply, _ = read_until_closed(s)
                self.assertEqual(b"", reply)
                self.assertTrue(server.alive())
                high = [n for n in harness.open_descriptors(pid) if n > FILLED_UP_TO]
                self.assertEqual(spare, high, "a descriptor beyond the read set stayed open")

        for i, s in enumerate(held):
            s.sendall(request(i)[8:])
            reply, _ = read_until_closed(s)
            self.assertEqual(file_reply(b"file number %d\n" % i), reply)
        self.assertEqual(file_reply(b"file number 12\n"), harness.exchange(port, request(12)))

    def test_startup_fails_when_the_listening_socket_would_not_fit_the_read_set(self):
        numbers = range(3, FILLED_UP_TO + 1)
        with Filler(numbers):
            proc = subprocess.run(harness.server_command([harness.free_port(), self.root]),
                                  pass_fds=numbers, capture_output=True,
                                  timeout=harness.scaled(30))
        self.assertEqual(255, proc.returncode)
        expected = "can not listen to port, %s.\n" % harness.error_text("EMFILE")
        self.assertEqual(expected, proc.stdout.decode())


class Startup(unittest.TestCase):
    def test_port_in_use_prints_the_bind_failure_line(self):
        with tempfile.TemporaryDirectory() as root, socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            proc = subprocess.run(harness.server_command([port, root]), capture_output=True,
                                  timeout=harness.scaled(30))
        self.assertEqual(255, proc.returncode)
        self.assertEqual(b"", proc.stderr)
        self.assertEqual("can not bind to address, %s.\n" % harness.error_text("EADDRINUSE"),
                         proc.stdout.decode())


if __name__ == "__main__":
    unittest.main()
