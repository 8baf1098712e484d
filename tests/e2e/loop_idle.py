"""The global idle time of the real server: after 3 seconds without
activity on any socket every open connection is closed without a reply,
whatever it holds; while some client keeps a socket busy, none is."""

import time
import unittest

import harness
from harness import file_reply, read_until_closed

IDLE = 3.0
ALPHA = b"alpha file\n"
REQUEST = b"GET /a.txt HTTP/1.1\r\n\r\n"


class IdleSweep(harness.ServerTest):
    FILES = {"a.txt": ALPHA}

    def test_idle_connections_are_closed_without_reply_after_3_seconds(self):
        cases = [
            ("nothing sent", b""),
            ("half a head", REQUEST[:12]),
            ("a zero byte in the head", b"GET /\0" + REQUEST[5:]),
            ("half the content, beside the head",
             b"POST /cgi-bin/nosuch HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + b"c" * 50),
            ("half the content, kept apart",
             b"POST /cgi-bin/nosuch HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + b"c" * 50000),
        ]
        sockets = []
        for name, data in cases:
            s = self.connect(timeout=30)
            s.sendall(data)
            sockets.append(s)
        last_activity = time.monotonic()
        for (name, _), s in zip(cases, sockets):
            with self.subTest(name):
                reply, closed_at = read_until_closed(s, timeout=IDLE + 20)
                self.assertEqual(b"", reply)
                self.assertGreater(closed_at - last_activity, IDLE - 0.5, "closed before the idle time")
        self.assertLess(time.monotonic() - last_activity, harness.scaled(IDLE + 10))
        self.assertEqual(file_reply(ALPHA), harness.exchange(self.port, REQUEST))

    def test_every_slot_is_free_after_a_sweep(self):
        for _ in range(2):
            held = []
            for _ in range(12):
                s = self.connect(timeout=30)
                s.sendall(REQUEST[:5])
                held.append(s)
            for s in held:
                reply, _ = read_until_closed(s, timeout=IDLE + 20)
                self.assertEqual(b"", reply)
        held = [self.connect() for _ in range(12)]
        for s in held:
            s.sendall(REQUEST)
        for s in held:
            self.assert_reply(s, file_reply(ALPHA))

    def test_activity_of_other_clients_keeps_an_idle_connection_open(self):
        silent = self.connect(timeout=30)
        half = self.witness()
        start = time.monotonic()
        last = start
        while last - start < 7.0:  # a request every second, for about 7 s
            self.assertEqual(file_reply(ALPHA), harness.exchange(self.port, REQUEST))
            time.sleep(1.0)
            last = time.monotonic()
        lone = self.connect(timeout=30)  # opened last: the sweep must come for it
        self.witness_served(half)
        self.assertTrue(harness.quiet_for(silent, 0.1), "the silent connection was closed")
        silent.sendall(REQUEST)
        self.assert_reply(silent, file_reply(ALPHA))
        last_activity = time.monotonic()
        reply, closed_at = read_until_closed(lone, timeout=IDLE + 20)
        self.assertEqual(b"", reply)
        self.assertGreater(closed_at - last_activity, IDLE - 0.5)

if __name__ == "__main__":
    unittest.main()
