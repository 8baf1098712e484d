"""The fair share of the slots between hosts, on a LAN in a network
namespace of its own: the loopback device there carries the board's
addresses and several clients' (IPv4 and IPv6), so that each client
connects from an address of its own.

While one host holds every slot (silent, dribbling, slowhttptest's slow
heads, slow bodies and slow reads, heads holding a zero byte) another
host's client is served within a second at least 9 times in 10; the host
alone still meets the rule of 12 (its 13th closed at once, its 12 served
when they complete); twelve hosts holding a slot each leave one for a
thirteenth. Root, unshare, ip and slowhttptest needed (in CI they must be
there)."""

import os
import socket
import subprocess
import sys
import threading
import time
import unittest

import harness
from harness import file_reply

INSIDE = "QBWEB_FAIR_SHARE_INSIDE"
SLOTS = 12
PAGE = b"page\n"
LARGE = b"L" * (8 << 20)  # a body that a slow reader keeps in flight
REQUEST = b"GET /page.txt HTTP/1.1\r\n\r\n"
BOARD = "192.168.1.1"
ATTACKER = "192.168.1.66"
OWNER = "192.168.1.20"
# Addresses of the twelve hosts that hold a slot each, and the thirteenth.
HOSTS = ["192.168.1.%d" % (100 + i) for i in range(SLOTS + 1)]
# Two addresses of one IPv6 /64 are one host; another /64 is another.
V6_BOARD = "fd00:0:0:1::1"
V6_SAME = ["fd00:0:0:1::66", "fd00:0:0:1::67"]
V6_OTHER = "fd00:0:0:2::20"
TRIES = 20
SPACING = 0.2
SERVED_WITHIN = 1.0


def lan_up():
    """The namespace's LAN: every address above on its loopback device."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    for a in [BOARD, ATTACKER, OWNER] + HOSTS:
        subprocess.run(["ip", "addr", "add", a + "/24", "dev", "lo"], check=True)
    for a in [V6_BOARD] + V6_SAME + [V6_OTHER]:
        subprocess.run(["ip", "addr", "add", a + "/64", "dev", "lo", "nodad"], check=True)


def connect_from(source, port, board=BOARD, timeout=10):
    family = socket.AF_INET6 if ":" in source else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(harness.scaled(timeout))
    try:
        s.bind((source, 0))
        s.connect((board, port))
    except OSError:
        s.close()
        raise
    return s


def owner_tries(port, source=OWNER, board=BOARD, tries=TRIES):
    """tries plain requests from source, one every SPACING seconds. Returns
    the number answered whole within SERVED_WITHIN seconds, and the
    slowest answer or refusal in seconds."""
    served = 0
    slowest = 0.0
    for _ in range(tries):
        started = time.monotonic()
        try:
            with connect_from(source, port, board) as s:
                s.sendall(REQUEST)
                reply, _ = harness.read_until_closed(s, timeout=5)
        except OSError:
            reply = b""
        took = time.monotonic() - started
        slowest = max(slowest, took)
        if reply == file_reply(PAGE) and took < harness.scaled(SERVED_WITHIN):
            served += 1
        time.sleep(SPACING)
    return served, slowest


class Holders:
    """count connections from source that each send start once, then (with
    dribble) a byte every second between them, until close()."""

    def __init__(self, port, source, count, start, dribble=False, board=BOARD):
        self.sockets = [connect_from(source, port, board) for _ in range(count)]
        for s in self.sockets:
            s.sendall(start)
        self.stop = threading.Event()
        self.thread = None
        if dribble:
            self.thread = threading.Thread(target=self._dribble, daemon=True)
            self.thread.start()

    def _dribble(self):
        step = 1.0 / len(self.sockets)
        while not self.stop.is_set():
            for s in self.sockets:
                if self.stop.wait(step):
                    return
                try:
                    s.send(b"x")
                except OSError:
                    pass  # a slot taken for another host

    def close(self):
        self.stop.set()
        if self.thread:
            self.thread.join(harness.scaled(10))
        for s in self.sockets:
            s.close()


def closed_at_once(s, within=1.0):
    """True when the server closes s, without a reply, within seconds."""
    try:
        reply, _ = harness.read_until_closed(s, timeout=within)
    except OSError:
        return True
    return reply == b""


class FairShare(unittest.TestCase):
    def test_one_host_cannot_lock_the_others_out(self):
        status, output = harness.in_network_namespace(self, __file__, INSIDE,
                                                      ("ip", "slowhttptest"), 300)
        print("\n" + output, flush=True)
        self.assertEqual(0, status, output)


@unittest.skipUnless(os.environ.get(INSIDE), "runs in the namespace that FairShare makes")
class OnTheLan(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        lan_up()
        cls.root_dir = harness.document_root({"page.txt": PAGE, "large.bin": LARGE})
        cls.root = cls.root_dir.name

    @classmethod
    def tearDownClass(cls):
        cls.root_dir.cleanup()

    def setUp(self):
        self.server = harness.Server(self.root)
        self.addCleanup(self.server.stop)
        self.port = self.server.port
        harness.settle(self.port)  # the start-up probe gone

    def owner_served(self, what, **where):
        served, slowest = owner_tries(self.port, **where)
        print("%s: the other host's client served within %.0f s %d of %d times, slowest %.3f s"
              % (what, SERVED_WITHIN, served, TRIES, slowest), file=sys.stderr, flush=True)
        self.assertGreaterEqual(served, TRIES * 9 // 10, what)

    def test_a_host_holding_every_slot_walls_off_no_other(self):
        cases = [
            ("twelve silent connections", b"GET /page.txt HTTP/1.1\r\nX: ", False),
            ("twelve dribbling connections", b"GET /page.txt HTTP/1.1\r\nX: ", True),
            ("twelve heads holding a zero byte", b"GET /page.txt HTTP/1.1\r\nX: \0\r\n\r\n", False),
            ("twelve bodies never sent", b"POST /page.txt HTTP/1.1\r\nContent-Length: 100\r\n\r\n",
             False),
        ]
        for what, start, dribble in cases:
            with self.subTest(what):
                holders = Holders(self.port, ATTACKER, SLOTS, start, dribble)
                try:
                    time.sleep(harness.scaled(0.3))
                    self.owner_served(what)
                finally:
                    holders.close()

    def test_slowhttptest_from_one_address(self):
        large = "http://%s:%d/large.bin" % (BOARD, self.port)
        page = "http://%s:%d/page.txt" % (BOARD, self.port)
        common = ["-c", "50", "-r", "50", "-l", "8", "-p", "3"]
        cases = [
            ("slowhttptest -H (slow heads)", ["-H", "-i", "1", "-u", page]),
            ("slowhttptest -B (slow bodies)", ["-B", "-i", "1", "-s", "8192", "-u", page]),
            ("slowhttptest -X (slow reads)", ["-X", "-n", "1", "-w", "16", "-y", "64", "-z", "16",
                                              "-u", large]),
        ]
        for what, args in cases:
            with self.subTest(what):
                attack = subprocess.Popen(["slowhttptest"] + common + args,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    time.sleep(2)  # its fifty connections made
                    self.owner_served(what)
                finally:
                    attack.terminate()
                    attack.wait(harness.scaled(20))

    def test_the_host_alone_still_meets_the_rule_of_twelve(self):
        holders = Holders(self.port, ATTACKER, SLOTS, b"GET /page.txt HTTP/1.1\r\n")
        try:
            time.sleep(harness.scaled(0.3))
            with connect_from(ATTACKER, self.port) as thirteenth:
                thirteenth.sendall(REQUEST)
                self.assertTrue(closed_at_once(thirteenth), "the same host's 13th was kept")
            for s in holders.sockets:
                s.sendall(b"\r\n")
            for s in holders.sockets:
                reply, _ = harness.read_until_closed(s, timeout=5)
                self.assertEqual(file_reply(PAGE), reply)
        finally:
            holders.close()

    def test_a_refused_newcomer_is_no_activity(self):
        # Twelve silent connections of one host, and that host's client
        # trying twice a second: each try is closed at once, and the idle
        # sweep still comes, 3 s after the twelve were last heard.
        holders = Holders(self.port, ATTACKER, SLOTS, b"GET /page.txt HTTP/1.1\r\nX: ")
        try:
            started = time.monotonic()
            served = None
            while served is None and time.monotonic() < started + harness.scaled(8):
                time.sleep(0.5)
                try:
                    with connect_from(ATTACKER, self.port) as s:
                        s.sendall(REQUEST)
                        reply, _ = harness.read_until_closed(s, timeout=5)
                except OSError:
                    reply = b""
                if reply:
                    served = time.monotonic() - started
            self.assertEqual([True] * SLOTS, [closed_at_once(s, 0.1) for s in holders.sockets],
                             "the idle sweep never came")
            self.assertIsNotNone(served, "the host's client was never served")
            self.assertGreater(served, 2.5, "served before the idle sweep")
            print("the idle sweep came with refused tries every 0.5 s: served after %.1f s"
                  % served, file=sys.stderr, flush=True)
        finally:
            holders.close()

    def test_one_ipv6_slash_64_is_one_host(self):
        holders = Holders(self.port, V6_SAME[0], SLOTS, b"GET /page.txt HTTP/1.1\r\n",
                          board=V6_BOARD)
        try:
            time.sleep(harness.scaled(0.3))
            with connect_from(V6_SAME[1], self.port, V6_BOARD) as same:
                same.sendall(REQUEST)
                self.assertTrue(closed_at_once(same), "an address of the same /64 was kept")
            self.owner_served("twelve silent connections from one IPv6 /64",
                              source=V6_OTHER, board=V6_BOARD)
        finally:
            holders.close()

    def test_twelve_hosts_holding_a_slot_each_leave_one_for_a_thirteenth(self):
        holders = []
        try:
            for h in HOSTS[:SLOTS]:
                holders.append(Holders(self.port, h, 1, b"GET /page.txt HTTP/1.1\r\n"))
                time.sleep(0.02)  # each later than the one before
            time.sleep(harness.scaled(0.3))
            with connect_from(HOSTS[SLOTS], self.port) as s:
                s.sendall(REQUEST)
                reply, _ = harness.read_until_closed(s, timeout=5)
            self.assertEqual(file_reply(PAGE), reply)
            # The slot that had waited longest went: the first host's.
            self.assertTrue(closed_at_once(holders[0].sockets[0]))
            for h in holders[1:]:
                self.assertTrue(harness.quiet_for(h.sockets[0], 0), "a newer slot went")
        finally:
            for h in holders:
                h.close()


if __name__ == "__main__":
    if not harness.BINARY:
        print("QBWEB_BINARY is not set")
        sys.exit(1)
    unittest.main(verbosity=2, argv=sys.argv + (["OnTheLan"] if os.environ.get(INSIDE)
                                                else ["FairShare"]))
