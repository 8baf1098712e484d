"""Files beyond 2 GiB and 4 GiB served by the real binary: the reply head
announces the true 64-bit length, also from a 32-bit build under the
emulator. The files are sparse, so they take no disk space; the client
reads the head and the first bytes of the body, then closes, and the server
must drop that reply and go on answering.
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


class LargeFileTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.TemporaryDirectory(prefix="qbweb-large-")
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
        with open(path, "r+b") as f:  # a marker in the first block
            f.write(b"BEGIN")
        return path

    def test_head_announces_the_whole_length(self):
        cases = [
            ("2 GiB + 1, negative as a 32-bit int", (1 << 31) + 1),
            ("4 GiB + 5, 5 when cut to 32 bits", (1 << 32) + 5),
        ]
        with harness.Server(self.root.name) as server:
            for what, size in cases:
                with self.subTest(what):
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
                    expected = harness.file_reply(b"")
                    expected = expected.replace(b"Content-Length: 0\r\n",
                                                b"Content-Length: %d\r\n" % size)
                    self.assertEqual(expected, head)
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
