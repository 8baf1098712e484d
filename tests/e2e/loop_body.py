"""The content of a request, byte for byte over loopback: content that comes
with the head, in pieces, across the 4096-byte head buffer, of no length,
announced by a length field named in another case, and above the 1 MiB
limit, which is refused as soon as the head is there.
The server answers a POST to an unregistered name with 404 only once the
content is complete, which shows when the request reached the filter."""

import os
import resource
import unittest

import harness
from harness import error_reply, file_reply, read_until_closed

ALPHA = b"alpha file\n"
NOT_FOUND = error_reply(404, "Not Found")
TOO_LARGE = error_reply(413, "Request too large")
MAX_CONTENT = 1 << 20


def post_head(length, target=b"/cgi-bin/nosuch", name=b"Content-Length"):
    return b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s: %d\r\n\r\n" % (target, name, length)


def content(length):
    """length bytes that are not all alike, with no zero byte. The last one
    is 0xff: a server that stored it one byte past its buffer would change
    the next field by as much as one byte can."""
    return bytes(1 + i % 251 for i in range(length - 1)) + b"\xff"[:length]


def in_pieces(head, body):
    """The head with the first content byte, the content between in pieces
    of 3000 bytes, and the last content byte alone."""
    if len(body) < 2:
        return [head, body]
    middle = body[1:-1]
    return ([head + body[:1]] + [middle[i:i + 3000] for i in range(0, len(middle), 3000)]
            + [body[-1:]])


class Content(harness.ServerTest):
    FILES = {"a.txt": ALPHA}

    def test_request_reaches_the_filter_when_its_content_is_complete(self):
        fits = 4096 - len(post_head(4000))  # head and content fill the buffer exactly
        sizes = [1, 2, fits, fits + 1, 4096, 8192, MAX_CONTENT]
        for size in sizes:
            head = post_head(size)
            body = content(size)
            deliveries = {
                "with the head": [head + body],
                "after the head": [head, body],
                "in pieces": in_pieces(head, body),
            }
            for name, sends in deliveries.items():
                with self.subTest(size=size, delivery=name):
                    s = self.connect(timeout=30)
                    if len(sends) > 1:
                        harness.send_pieces(s, sends[:-1], pause=0.005)
                        self.assert_quiet(s)
                    s.sendall(sends[-1])
                    self.assert_reply(s, NOT_FOUND, timeout=30)

    def test_content_behind_a_full_head_is_kept_apart(self):
        start = post_head(10)[:-4] + b"\r\nX-Pad: "
        head = start + b"p" * (4096 - len(start) - 4) + b"\r\n\r\n"
        self.assertEqual(4096, len(head))
        for sends in ([head, content(10)], [head + content(10)]):
            with self.subTest(pieces=len(sends)):
                s = self.connect()
                harness.send_pieces(s, sends)
                self.assert_reply(s, NOT_FOUND)

    def test_get_with_content_is_answered_after_the_content(self):
        s = self.connect()
        s.sendall(b"GET /a.txt HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + content(4999))
        self.assert_quiet(s)
        s.sendall(b"x")
        self.assert_reply(s, file_reply(ALPHA))

    def test_no_content_announced_is_answered_at_once(self):
        cases = [
            ("POST with Content-Length 0", post_head(0), NOT_FOUND),
            ("POST without Content-Length", b"POST /cgi-bin/nosuch HTTP/1.1\r\n\r\n", NOT_FOUND),
            ("GET with Content-Length 0", b"GET /a.txt HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
             file_reply(ALPHA)),
        ]
        for name, head, expected in cases:
            with self.subTest(name):
                s = self.connect()
                s.sendall(head)
                self.assert_reply(s, expected)

    def test_content_above_1_mib_is_refused_as_soon_as_the_head_is_there(self):
        for name in (b"Content-Length", b"content-length"):
            for announced in (b"1048577", b"2147483647", b"4294967296", b"99999999999"):
                with self.subTest(name=name, announced=announced):
                    s = self.connect()
                    s.sendall(b"POST /cgi-bin/nosuch HTTP/1.1\r\n%s: %s\r\n\r\n" % (name, announced))
                    self.assert_reply(s, TOO_LARGE)
        self.assertEqual(file_reply(ALPHA), harness.exchange(self.port, b"GET /a.txt HTTP/1.1\r\n\r\n"))

    def test_a_length_named_in_another_case_is_waited_for_in_the_loop(self):
        # Some clients (Node's fetch) write "content-length". Its content is
        # gathered as any other: while it is missing, the server serves others.
        for name in (b"content-length", b"CONTENT-length"):
            for size in (10, 8192):
                with self.subTest(name=name, size=size):
                    body = content(size)
                    s = self.connect(timeout=30)
                    harness.send_pieces(s, [post_head(size, name=name) + body[:1], body[1:-1]])
                    self.assert_quiet(s)
                    self.assertEqual(file_reply(ALPHA),
                                     harness.exchange(self.port, b"GET /a.txt HTTP/1.1\r\n\r\n"))
                    self.assert_quiet(s)
                    s.sendall(body[-1:])
                    self.assert_reply(s, NOT_FOUND)

    def test_twelve_clients_holding_large_content_are_all_answered(self):
        clients = []
        for _ in range(12):
            s = self.connect(timeout=30)
            s.sendall(post_head(MAX_CONTENT) + content(MAX_CONTENT // 2))
            clients.append(s)
        for s in clients:
            s.sendall(content(MAX_CONTENT - MAX_CONTENT // 2))
        for s in clients:
            self.assert_reply(s, NOT_FOUND, timeout=30)


class ContentWithoutMemory(harness.ServerTest):
    """When no storage can be had for the content, the request gets 503 at
    once, with the time to try again, and the server goes on serving."""

    def setUp(self):
        super().setUp()
        if harness.EMULATOR:
            self.skipTest("the address-space limit is the host's, not the emulated binary's")
        pid = self.server.proc.pid
        with open("/proc/%d/maps" % pid) as f:
            if "libasan" in f.read():
                self.skipTest("the sanitizer's allocator holds memory in advance")
        with open("/proc/%d/status" % pid) as f:
            size_kib = next(int(line.split()[1]) for line in f if line.startswith("VmSize:"))
        self.pid = pid
        self.limits = resource.prlimit(pid, resource.RLIMIT_AS)
        # room for what the server already does, none for 1 MiB more
        resource.prlimit(pid, resource.RLIMIT_AS, ((size_kib + 256) * 1024, self.limits[1]))

    def test_content_without_storage_gets_503_at_once(self):
        s = self.connect()
        s.sendall(post_head(MAX_CONTENT))
        self.assert_reply(s, harness.busy_reply())
        # content that fits beside the head needs no storage
        self.assertEqual(NOT_FOUND, harness.exchange(self.port, post_head(100) + content(100)))
        resource.prlimit(self.pid, resource.RLIMIT_AS, self.limits)
        self.assertEqual(NOT_FOUND, harness.exchange(self.port, post_head(MAX_CONTENT) + content(MAX_CONTENT),
                                                     timeout=30))


if __name__ == "__main__":
    unittest.main()
