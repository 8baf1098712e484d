"""The head phase of the real server, byte for byte over loopback: heads in
pieces, the 4096-byte head limit, zero bytes, peers that close early, and
pipelined requests that must never be answered."""

import socket
import struct
import time
import unittest

import harness
from harness import error_reply, file_reply, read_until_closed

ALPHA = b"alpha file\n"
BETA = b"beta file, a second one\n"
REQUEST = b"GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
TOO_LARGE = error_reply(413, "Request too large")


def padded_head(length):
    """A GET of /a.txt whose head, blank line included, is length bytes."""
    start = b"GET /a.txt HTTP/1.1\r\nX-Pad: "
    end = b"\r\n\r\n"
    head = start + b"p" * (length - len(start) - len(end)) + end
    assert len(head) == length
    return head


class HeadPhase(harness.ServerTest):
    FILES = {"a.txt": ALPHA, "b.txt": BETA}

    def test_head_in_pieces_is_served_once_the_blank_line_is_complete(self):
        cases = [
            ("one byte at a time", [REQUEST[i:i + 1] for i in range(len(REQUEST))]),
            ("last LF alone", [REQUEST[:-1], REQUEST[-1:]]),
            ("blank line cut in half", [REQUEST[:-2], REQUEST[-2:]]),
            ("blank line alone", [REQUEST[:-4], REQUEST[-4:]]),
            ("method cut", [REQUEST[:2], REQUEST[2:]]),
        ]
        for name, pieces in cases:
            with self.subTest(name):
                s = self.connect()
                harness.send_pieces(s, pieces[:-1])
                self.assert_quiet(s)
                s.sendall(pieces[-1])
                self.assert_reply(s, file_reply(ALPHA))

    def test_head_limit_of_4096_bytes(self):
        no_blank = padded_head(4097)[:4096]  # ends in "\r\n\r": one byte short
        cases = [
            ("blank line ends at byte 4095", padded_head(4095), file_reply(ALPHA)),
            ("blank line ends at byte 4096", padded_head(4096), file_reply(ALPHA)),
            ("blank line would end at byte 4097", no_blank, TOO_LARGE),
            ("4096 bytes without a line end", b"G" * 4096, TOO_LARGE),
            ("4096 line ends without a blank line", b"\n" * 4096, TOO_LARGE),
        ]
        for name, data, expected in cases:
            for mode in ("whole", "pieces"):
                with self.subTest(name, mode=mode):
                    s = self.connect()
                    if mode == "pieces":
                        # all but the last byte in pieces of 1000, then the
                        # last byte alone: nothing may come before it
                        rest = data[:-1]
                        harness.send_pieces(s, [rest[i:i + 1000] for i in range(0, len(rest), 1000)])
                        self.assert_quiet(s)
                        s.sendall(data[-1:])
                    else:
                        s.sendall(data)
                    self.assert_reply(s, expected)

    def test_zero_byte_hides_the_blank_line_until_413(self):
        cases = [
            ("zero first", b"\0" + REQUEST),
            ("zero in the request line", REQUEST.replace(b"a.txt", b"a\0txt")),
            ("zero just before the blank line", REQUEST[:-4] + b"\0" + REQUEST[-4:]),
            ("zero between CR LF and CR LF", REQUEST[:-2] + b"\0" + REQUEST[-2:]),
        ]
        for name, data in cases:
            with self.subTest(name):
                s = self.connect()
                s.sendall(data)
                # the head text ends at the zero, so the server keeps waiting
                self.assert_quiet(s, 1.0)
                s.sendall(b"z" * (4096 - len(data)))
                self.assert_reply(s, TOO_LARGE)

    def test_peer_that_leaves_gets_no_reply(self):
        def close_at_once(s):
            s.close()
            return None

        def reset_after(data):
            def leave(s):
                if data:
                    harness.send_pieces(s, [data])
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()  # a reset: the server's receive fails
                return None
            return leave

        def half_close(data):
            def leave(s):
                if data:
                    harness.send_pieces(s, [data])
                s.shutdown(socket.SHUT_WR)
                return s
            return leave

        cases = [
            ("connect and close", close_at_once),
            ("connect and reset", reset_after(b"")),
            ("reset inside the head", reset_after(REQUEST[:20])),
            ("reset inside content kept apart",
             reset_after(b"POST /cgi-bin/nosuch HTTP/1.1\r\nContent-Length: 9000\r\n\r\nabc")),
            ("half-close before any byte", half_close(b"")),
            ("half-close inside the head", half_close(REQUEST[:20])),
            ("half-close inside the content",
             half_close(b"POST /cgi-bin/nosuch HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc")),
            ("half-close inside content kept apart",
             half_close(b"POST /cgi-bin/nosuch HTTP/1.1\r\nContent-Length: 9000\r\n\r\nabc")),
        ]
        pid = self.server.proc.pid
        baseline = harness.open_descriptors(pid)
        for name, leave in cases:
            with self.subTest(name):
                witness = self.witness()
                s = leave(harness.connect(self.port))
                if s is not None:
                    with s:
                        reply, _ = read_until_closed(s)
                    self.assertEqual(b"", reply)
                self.witness_served(witness)
                self.assertEqual(file_reply(ALPHA), harness.exchange(self.port, REQUEST))
                # the connection that left holds no descriptor any more
                deadline = time.monotonic() + harness.scaled(5)
                while harness.open_descriptors(pid) != baseline and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertEqual(baseline, harness.open_descriptors(pid))

    def test_second_request_on_a_connection_is_never_answered(self):
        second = b"GET /b.txt HTTP/1.1\r\n\r\n"
        cases = [
            ("two heads in one send", [REQUEST + second], file_reply(ALPHA)),
            ("keep-alive asked for",
             [b"GET /a.txt HTTP/1.1\r\nConnection: keep-alive\r\n\r\n" + second],
             file_reply(ALPHA)),
            ("second head in its own send", [REQUEST, second], file_reply(ALPHA)),
            ("content, then a second head",
             [b"GET /a.txt HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc" + second],
             file_reply(ALPHA)),
            ("function call with content, then a second head",
             [b"POST /cgi-bin/nosuch HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc" + second],
             error_reply(404, "Not Found")),
        ]
        for name, sends, expected in cases:
            with self.subTest(name):
                s = self.connect()
                for data in sends:
                    s.sendall(data)
                self.assert_reply(s, expected)


if __name__ == "__main__":
    unittest.main()
