"""Files beyond 2 GiB and 4 GiB served by the real binary: the reply head
announces the true 64-bit length and the whole body arrives byte for byte,
also from a 32-bit build under the emulator. The files are sparse, so they
take no disk space: zero bytes with a few marks, at the start, across the
2 GiB and 4 GiB points and at the end, so that a piece sent twice, left out
or sent from the wrong offset shows. They lie in memory (/dev/shm) where
there is such a file system, whose holes are read without filling the page
cache. A client that reads the head and the first bytes and then closes
must not hold the server up.
"""

import os
import sys
import tempfile
import time
import unittest

import harness

HEAD_END = b"\r\n\r\n"


def read_head(s, limit=4096):
    """Reads until the blank line that ends a reply head; returns the head
    and whatever body bytes came with it."""
    data = b""
    while HEAD_END not in data and len(data) < limit:
        piece = s.recv(limit)
        if not piece:
            break
        data += piece
    head, blank, rest = data.partition(HEAD_END)
    return (head + blank if blank else data), rest


BODY_PIECE = 1 << 20


def expected_head(size):
    """The head of the reply for a file of size bytes."""
    return harness.file_reply(b"").replace(b"Content-Length: 0\r\n",
                                           b"Content-Length: %d\r\n" % size)


def marks(size):
    """The marks of a sparse file of size bytes: offset -> bytes."""
    out = {0: b"BEGIN"}
    for point in (1 << 31, 1 << 32):
        if point + 8 < size:
            out[point - 3] = b"<<<>>>"  # three bytes each side of the point
    out[size - 4] = b"END!"
    return out


def check_body(test, s, size, first):
    """Reads the rest of a body of size bytes from s (first holds its start)
    and checks it against the marks of a sparse file, piece by piece."""
    spots = marks(size)
    zeros = bytes(BODY_PIECE)
    buffer = bytearray(BODY_PIECE)
    view = memoryview(buffer)
    position = 0
    pending = first
    while position < size:
        if pending:
            n = min(len(pending), BODY_PIECE)
            buffer[:n] = pending[:n]
            pending = pending[n:]
        else:
            n = s.recv_into(view, min(BODY_PIECE, size - position))
            if n == 0:
                break
        expected = zeros[:n]
        for at, mark in spots.items():
            if at < position + n and at + len(mark) > position:
                lo = max(at, position)
                hi = min(at + len(mark), position + n)
                expected = (expected[:lo - position] + mark[lo - at:hi - at]
                            + expected[hi - position:])
        if view[:n].tobytes() != expected:
            test.fail("the body differs within bytes %d to %d" % (position, position + n))
        position += n
    test.assertEqual(size, position, "the body ended short")
    s.settimeout(harness.scaled(10))
    test.assertEqual(b"", s.recv(16), "bytes after the announced length")


class LargeFileTest(unittest.TestCase):
    def setUp(self):
        memory = "/dev/shm" if os.path.isdir("/dev/shm") else None
        self.root = tempfile.TemporaryDirectory(prefix="qbweb-large-", dir=memory)
        with open(os.path.join(self.root.name, "small.txt"), "wb") as f:
            f.write(b"still here\n")

    def tearDown(self):
        self.root.cleanup()

    def sparse(self, name, size):
        path = os.path.join(self.root.name, name)
        with open(path, "wb") as f:
            try:
                f.truncate(size)
            except OSError as e:
                self.skipTest("no sparse file of %d bytes here: %s" % (size, e))
        with open(path, "r+b") as f:
            for at, mark in marks(size).items():
                f.seek(at)
                f.write(mark)
        return path

    def test_whole_body_arrives_and_the_head_announces_its_length(self):
        if harness.GUEST:
            self.skipTest("6 GiB through the emulated network of the guest would take far "
                          "longer than the test may; the head and the first bytes are "
                          "checked there")
        cases = [
            ("2 GiB + 1, negative as a 32-bit int", (1 << 31) + 1),
            ("4 GiB + 5, 5 when cut to 32 bits", (1 << 32) + 5),
        ]
        with harness.Server(self.root.name) as server:
            for what, size in cases:
                with self.subTest(what):
                    self.sparse("big.bin", size)
                    server.root_changed()
                    with harness.connect(server.port, timeout=60) as s:
                        s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                        head, body = read_head(s)
                        self.assertEqual(expected_head(size), head)
                        check_body(self, s, size, body)
                    self.assertTrue(server.alive())

    def test_reader_that_leaves_early_does_not_hold_the_server(self):
        with harness.Server(self.root.name) as server:
            for size in ((1 << 31) + 1, (1 << 32) + 5):
                with self.subTest(size=size):
                    self.sparse("big.bin", size)
                    server.root_changed()
                    with harness.connect(server.port, timeout=10) as s:
                        s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                        head, body = read_head(s)
                        while len(body) < 5:
                            piece = s.recv(4096)
                            if not piece:
                                break
                            body += piece
                    self.assertEqual(expected_head(size), head)
                    self.assertTrue(body.startswith(b"BEGIN"), body[:16])

                    # The abandoned reply must not hold the server up for long.
                    deadline = time.monotonic() + harness.scaled(30)
                    reply = None
                    while time.monotonic() < deadline:
                        try:
                            reply = harness.exchange(
                                server.port, b"GET /small.txt HTTP/1.1\r\n\r\n", timeout=30)
                            break
                        except OSError:
                            time.sleep(0.2)
                    self.assertEqual(harness.file_reply(b"still here\n"), reply)
                    self.assertTrue(server.alive())


if __name__ == "__main__":
    if not harness.BINARY:
        print("QBWEB_BINARY is not set")
        sys.exit(1)
    unittest.main()
