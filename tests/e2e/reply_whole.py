"""A reply reaches its client whole, even when the client sent more than the
server reads: a second request behind the first, bytes behind a head, a
head far beyond 4096 bytes. Closing a socket with unread bytes resets the
connection, and the reset throws away the part of the reply that the
client has not yet taken in."""

import socket
import sys
import time
import unittest

import harness
from harness import error_reply, file_reply

LARGE = bytes((i * 7 + i // 251) & 0xFF for i in range(4 << 20))  # beyond the socket buffers


def slow_read(s, limit=8 << 20):
    """Reads s in small pieces with a pause after each, until the server
    closes it or resets it. Returns (bytes, reset)."""
    chunks = []
    total = 0
    s.settimeout(harness.scaled(30))
    while total < limit:
        try:
            piece = s.recv(16384)
        except ConnectionResetError:
            return b"".join(chunks), True
        if not piece:
            break
        chunks.append(piece)
        total += len(piece)
        time.sleep(0.0005)
    return b"".join(chunks), False


class ReplyWhole(harness.ServerTest):
    FILES = {"large.bin": LARGE, "small.txt": b"small\n"}

    # Fault: the server closed with the client's further bytes unread, so
    # the connection was reset and the client lost most of the reply.
    def test_reply_is_whole_when_the_client_sent_more(self):
        large = b"GET /large.bin HTTP/1.1\r\n\r\n"
        cases = [
            ("a second request behind the first", [large, b"GET /small.txt HTTP/1.1\r\n\r\n"],
             file_reply(LARGE)),
            ("bytes behind the head", [large, b"x" * 3000], file_reply(LARGE)),
            ("more content than announced",
             [b"GET /large.bin HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", b"cdefgh" * 100],
             file_reply(LARGE)),
            ("a head of 12000 bytes", [b"GET /small.txt HTTP/1.1\r\nX: " + b"p" * 12000],
             error_reply(413, "Request too large")),
        ]
        for name, sends, expected in cases:
            with self.subTest(name):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                self.addCleanup(s.close)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                s.connect(("127.0.0.1", self.port))
                for i, data in enumerate(sends):
                    if i:
                        time.sleep(0.05)  # its own segment, while the reply is going out
                    s.sendall(data)
                reply, reset = slow_read(s)
                self.assertFalse(reset, "reset after %d of %d bytes" % (len(reply), len(expected)))
                self.assertEqual(len(expected), len(reply))
                self.assertEqual(expected, reply)
                self.assertEqual(file_reply(b"small\n"),
                                 harness.exchange(self.port, b"GET /small.txt HTTP/1.1\r\n\r\n"))


if __name__ == "__main__":
    if not harness.BINARY:
        print("QBWEB_BINARY is not set")
        sys.exit(1)
    unittest.main(verbosity=2)
