"""A client that stops reading a large reply: the server, which answers one
request at a time, gives the reply up after 10 seconds without room to
send more, removes that connection and serves the others again; also when
the client stops in the middle of a body that goes out by sendfile."""

import os
import socket
import struct
import time
import unittest

import harness
from harness import file_reply, read_until_closed

STALL = 10.0             # seconds a reply may make no progress
BIG = 64 << 20           # far more than every socket buffer between the two ends
SMALL = b"small file\n"


class StalledReader(harness.ServerTest):
    FILES = {"small.txt": SMALL}

    def setUp(self):
        super().setUp()
        with open(os.path.join(self.root, "big.bin"), "wb") as f:
            f.truncate(BIG)  # sparse: reads as zero bytes, costs no disk
        self.server.root_changed()

    def stalled_client(self, receive_buffer, taken=0):
        """A connection that asks for the big file and reads its first taken
        bytes, then no more; with receive_buffer, its window is that small
        from the handshake on."""
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(s.close)
        if receive_buffer:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        s.settimeout(harness.scaled(60))
        s.connect(("127.0.0.1", self.port))
        s.sendall(b"GET /big.bin HTTP/1.1\r\n\r\n")
        self.taken = b""
        while len(self.taken) < taken:
            piece = s.recv(min(65536, taken - len(self.taken)))
            self.assertTrue(piece, "the reply ended after %d bytes" % len(self.taken))
            self.taken += piece
        time.sleep(0.5)  # the server is now inside the reply
        return s

    def check_other_client_waits_for_the_drop(self, stalled, longest):
        other = self.connect(timeout=longest + 30)
        sent_at = time.monotonic()
        other.sendall(b"GET /small.txt HTTP/1.1\r\n\r\n")
        reply, answered_at = read_until_closed(other, timeout=longest + 30)
        self.assertEqual(file_reply(SMALL), reply)
        waited = answered_at - sent_at
        print("the waiting client was answered after %.1f s" % waited)
        self.assertGreater(waited, STALL / 2, "the reply was given up too soon")
        self.assertLess(waited, longest)

        # the stalled client then finds a cut-short reply and the close
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        got, _ = read_until_closed(stalled, timeout=60, limit=BIG + 1024)
        got = self.taken + got
        self.assertTrue(got.startswith(b"HTTP/1.1 200 OK\r\n"))
        self.assertIn(b"Content-Length: %d\r\n" % BIG, got)
        self.assertLess(len(got), BIG)
        self.assertEqual(file_reply(SMALL), harness.exchange(self.port, b"GET /small.txt HTTP/1.1\r\n\r\n"))

    def test_reader_that_leaves_in_the_middle_of_a_reply(self):
        # the sends that follow fail (a reset, or a broken pipe, whose
        # signal the server ignores); the server lives on and serves
        for how in ("reset", "close"):
            with self.subTest(how):
                s = self.connect()
                s.sendall(b"GET /big.bin HTTP/1.1\r\n\r\n")
                self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 200 OK\r\n"))
                if how == "reset":
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
                self.assertEqual(file_reply(SMALL),
                                 harness.exchange(self.port, b"GET /small.txt HTTP/1.1\r\n\r\n", timeout=30))
                self.assertTrue(self.server.alive())

    def test_reply_that_stands_still_is_abandoned_after_10_seconds(self):
        # a window of 4 KiB is full at once and never opens again
        stalled = self.stalled_client(4096)
        self.check_other_client_waits_for_the_drop(stalled, STALL + harness.scaled(20))

    def test_reader_with_ordinary_buffers_is_dropped_too(self):
        # With a large window the kernel still lets a few bytes in now and
        # then, but that never makes room for more of the body: the drop
        # comes 10 s after the reader stopped, as for a small window.
        stalled = self.stalled_client(None)
        self.check_other_client_waits_for_the_drop(stalled, STALL + harness.scaled(20))

    def test_reader_that_stops_in_the_middle_of_a_large_body_is_dropped(self):
        # 8 MiB in, the body is going out by sendfile when the reader stops.
        stalled = self.stalled_client(None, taken=8 << 20)
        self.check_other_client_waits_for_the_drop(stalled, STALL + harness.scaled(20))


if __name__ == "__main__":
    unittest.main()
