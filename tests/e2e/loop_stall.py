"""A client that reads a large reply slowly, or stops reading it: its body
stays in flight in its connection while the server answers everybody
else at once, and a body that makes no progress for 10 seconds is given up
and its connection removed; also when the client stops in the middle of a
body that goes out by sendfile."""

import os
import socket
import struct
import threading
import time
import unittest

import harness
from harness import file_reply, read_until_closed

STALL = 10.0             # seconds a reply may make no progress
BIG = 64 << 20           # far more than every socket buffer between the two ends
SMALL = b"small file\n"
# The longest wait for a reply to another client while one reads slowly: a
# second, natively, under qemu and in the MIPS guest.
PROMPT = 1.0 * max(1.0, harness.TIME_SCALE / 8)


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
        from the handshake on. self.stopped is when it last read."""
        self.baseline = len(harness.open_descriptors(self.server.proc.pid))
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
        self.stopped = time.monotonic()
        time.sleep(0.5)  # the server is now inside the reply
        return s

    def check_others_served_and_the_stalled_one_cut(self, stalled, longest):
        # Fault: the server sent one reply to its end before it served the
        # next, so every other client waited for the stall time.
        waited = []
        for _ in range(3):
            with self.connect(timeout=longest + 30) as other:
                sent_at = time.monotonic()
                other.sendall(b"GET /small.txt HTTP/1.1\r\n\r\n")
                reply, answered_at = read_until_closed(other, timeout=longest + 30)
            self.assertEqual(file_reply(SMALL), reply)
            waited.append(answered_at - sent_at)
        print("other clients answered after %s ms" % ", ".join("%.1f" % (w * 1000) for w in waited))
        self.assertLess(max(waited), PROMPT, "another client waited for the stalled reader")

        # The stalled connection goes once its body has made no progress
        # for the stall time: its socket and its file close.
        pid = self.server.proc.pid
        deadline = self.stopped + longest
        while len(harness.open_descriptors(pid)) > self.baseline:
            self.assertLess(time.monotonic(), deadline, "the stalled reply was never given up")
            time.sleep(0.05)
        cut = time.monotonic() - self.stopped
        print("the stalled reply was given up %.1f s after its reader stopped" % cut)
        self.assertGreater(cut, STALL - 1, "the reply was given up too soon")

        # the stalled client then finds a cut-short reply and the close
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        got, _ = read_until_closed(stalled, timeout=60, limit=BIG + 1024)
        got = self.taken + got
        self.assertTrue(got.startswith(b"HTTP/1.1 200 OK\r\n"))
        self.assertIn(b"Content-Length: %d\r\n" % BIG, got)
        self.assertLess(len(got), BIG)
        self.assertEqual(file_reply(SMALL), harness.exchange(self.port, b"GET /small.txt HTTP/1.1\r\n\r\n"))

    def test_steady_slow_reader_holds_nobody(self):
        # A reader taking the big file at 256 KiB/s, as a phone on weak
        # Wi-Fi might, for a few seconds, while others ask for a small file.
        s = self.connect(timeout=60)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        s.sendall(b"GET /big.bin HTTP/1.1\r\n\r\n")
        got = bytearray()
        done = threading.Event()

        def read_slowly():
            started = time.monotonic()
            while not done.is_set() and time.monotonic() - started < harness.scaled(30):
                piece = s.recv(16384)
                if not piece:
                    break
                got.extend(piece)
                time.sleep(len(piece) / (256 << 10))

        reader = threading.Thread(target=read_slowly, daemon=True)
        reader.start()
        time.sleep(0.5)  # the big body is in flight by now
        waited = []
        for _ in range(10):
            with self.connect(timeout=30) as other:
                sent_at = time.monotonic()
                other.sendall(b"GET /small.txt HTTP/1.1\r\n\r\n")
                reply, answered_at = read_until_closed(other, timeout=30)
            self.assertEqual(file_reply(SMALL), reply)
            waited.append(answered_at - sent_at)
            time.sleep(0.2)
        done.set()
        reader.join(harness.scaled(30))
        print("beside a slow reader, answered after at most %.1f ms (median %.1f ms)"
              % (max(waited) * 1000, sorted(waited)[len(waited) // 2] * 1000))
        self.assertLess(max(waited), PROMPT, "a client waited for the slow reader")
        self.assertTrue(got.startswith(b"HTTP/1.1 200 OK\r\n"))
        self.assertGreater(len(got), 256 << 10, "the slow reader got hardly anything")
        self.assertLess(len(got), BIG // 4, "the reader was not slow")
        body = bytes(got[got.index(b"\r\n\r\n") + 4:])
        self.assertEqual(bytes(len(body)), body, "the slow reader's bytes are not the file's")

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

    def test_reply_that_stands_still_is_given_up_after_10_seconds(self):
        # a window of 4 KiB is full at once and never opens again
        stalled = self.stalled_client(4096)
        self.check_others_served_and_the_stalled_one_cut(stalled, STALL + harness.scaled(20))

    def test_reader_with_ordinary_buffers_is_dropped_too(self):
        # With a large window the kernel still lets a few bytes in now and
        # then, but that never makes room for more of the body: the drop
        # comes 10 s after the reader stopped, as for a small window.
        stalled = self.stalled_client(None)
        self.check_others_served_and_the_stalled_one_cut(stalled, STALL + harness.scaled(20))

    def test_reader_that_stops_in_the_middle_of_a_large_body_is_dropped(self):
        # 8 MiB in, the body is going out by sendfile when the reader stops.
        stalled = self.stalled_client(None, taken=8 << 20)
        self.check_others_served_and_the_stalled_one_cut(stalled, STALL + harness.scaled(20))


if __name__ == "__main__":
    unittest.main()
