"""Slow senders. The idle time is global: a pass in which any socket shows
activity keeps every connection, so twelve clients that each send a byte
of a head every second or so hold all 12 slots for as long as they keep it
up, and every other client is closed at once, without a reply. The
measurement counts the legitimate requests refused while they are at it.

A per-source connection limit in the firewall (nftables' "ct count") keeps
one address from taking every slot; the second test shows the rule that the
limits of docs/behaviour.md give at work in a network namespace of its own (root, unshare and
nft needed; in CI they must be there)."""

import os
import socket
import subprocess
import sys
import threading
import time
import unittest

import harness
from harness import file_reply

SLOTS = 12
PERIOD = 1.5  # seconds between two bytes of one slow sender: within the idle time
TRIES = 20
SPACING = 0.25
PER_SOURCE = 4
PAGE = b"page\n"
REQUEST = b"GET /page.txt HTTP/1.1\r\n\r\n"
INSIDE = "QBWEB_SLOW_SENDERS_INSIDE"
LIMITS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "behaviour.md")  # set in the namespace the firewall test makes


def readme_rule():
    """The nftables rule set of the documented limits (their nft block)."""
    with open(LIMITS) as f:
        text = f.read()
    start = text.index("```nft\n") + len("```nft\n")
    block = text[start:text.index("```", start)]
    return "\n".join(line.strip() for line in block.splitlines()) + "\n"


def connect_from(source, port, timeout=10):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(harness.scaled(timeout))
    try:
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
    except OSError:
        s.close()
        raise
    return s


class SlowSenders:
    """count clients from source that each send the start of a head, then
    one more byte every PERIOD seconds (staggered), until close(). refused
    counts those whose connect was refused."""

    def __init__(self, port, count, source="127.0.0.1"):
        self.sockets, self.refused, self.failed = [], 0, []
        for _ in range(count):
            try:
                s = connect_from(source, port)
            except ConnectionRefusedError:
                self.refused += 1
                continue
            s.sendall(b"GET /page.txt HTTP/1.1\r\nX: ")
            self.sockets.append(s)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._dribble, daemon=True)
        self.thread.start()

    def _dribble(self):
        step = PERIOD / max(1, len(self.sockets))
        while not self.stop.is_set():
            for s in self.sockets:
                if self.stop.wait(step):
                    return
                try:
                    s.send(b"x")
                except OSError as e:
                    self.failed.append(e)

    def all_open(self):
        """True when the server has closed none of them (nothing to read)."""
        return not self.failed and all(harness.quiet_for(s, 0) for s in self.sockets)

    def close(self):
        self.stop.set()
        self.thread.join(harness.scaled(10))
        for s in self.sockets:
            s.close()


def legitimate_tries(port, source="127.0.0.1"):
    """TRIES plain requests from source, one every SPACING seconds. Returns
    (served, refused, the longest wait for a refusal in seconds); a refused
    request is one closed without a reply (a reset included)."""
    served = refused = 0
    slowest = 0.0
    for _ in range(TRIES):
        started = time.monotonic()
        try:
            with connect_from(source, port) as s:
                s.sendall(REQUEST)
                reply, _ = harness.read_until_closed(s, timeout=10)
        except (ConnectionResetError, BrokenPipeError, ConnectionRefusedError):
            reply = b""
        if reply == file_reply(PAGE):
            served += 1
        elif reply == b"":
            refused += 1
            slowest = max(slowest, time.monotonic() - started)
        time.sleep(SPACING)
    return served, refused, slowest


def served_again(port, timeout=10):
    """Waits until a plain request is answered (the slots come free as the
    server sees the slow senders' closes); returns the reply."""
    deadline = time.monotonic() + harness.scaled(timeout)
    while True:
        try:
            reply = harness.exchange(port, REQUEST)
        except (ConnectionResetError, BrokenPipeError):
            reply = b""
        if reply or time.monotonic() > deadline:
            return reply
        time.sleep(0.05)


class SlowSendersHoldEverySlot(harness.ServerTest):
    FILES = {"page.txt": PAGE}

    def test_twelve_slow_senders_shut_every_other_client_out(self):
        senders = SlowSenders(self.port, SLOTS)
        self.addCleanup(senders.close)
        time.sleep(harness.scaled(0.5))  # all twelve accepted
        served, refused, slowest = legitimate_tries(self.port)
        print("\n%d slow senders: %d of %d legitimate requests refused, %d served; "
              "refusals within %.3f s" % (SLOTS, refused, TRIES, served, slowest), flush=True)
        self.assertEqual((0, TRIES), (served, refused))
        self.assertLess(slowest, harness.scaled(1), "a refusal was not at once")
        self.assertTrue(senders.all_open(), "the idle sweep closed a slow sender: %s"
                        % senders.failed)
        senders.close()
        self.assertEqual(file_reply(PAGE), served_again(self.port))


class PerSourceLimit(unittest.TestCase):
    def test_a_per_source_limit_in_the_firewall_keeps_slots_for_others(self):
        status, output = harness.in_network_namespace(self, __file__, INSIDE, ("nft", "ip"), 120)
        self.assertEqual(0, status, output)
        self.assertIn("OK", output)
        found = output.find("with the per-source limit")
        print("\n" + output[found:output.find("\n", found)], flush=True)


@unittest.skipUnless(os.environ.get(INSIDE), "runs in the namespace that PerSourceLimit makes")
class FirewalledInside(unittest.TestCase):
    """In a network namespace of its own: the loopback device, the documented
    rule set with this server's port in place of 80, and slow senders from
    127.0.0.2 while the legitimate requests come from 127.0.0.3."""

    def test_slow_senders_from_one_address_take_only_their_share(self):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        with harness.document_root({"page.txt": PAGE}) as root:
            server = harness.Server(root)
            self.addCleanup(server.stop)
            port = server.port
            rules = readme_rule().replace("dport 80 ", "dport %d " % port)
            self.assertIn("ct count over %d " % PER_SOURCE, rules)
            subprocess.run(["nft", "-f", "-"], input=rules.encode(), check=True)
            senders = SlowSenders(port, SLOTS, source="127.0.0.2")
            self.addCleanup(senders.close)
            time.sleep(harness.scaled(0.5))
            served, refused, _ = legitimate_tries(port, source="127.0.0.3")
            print("with the per-source limit of %d: %d of %d slow senders refused at connect, "
                  "%d of %d legitimate requests served" % (PER_SOURCE, senders.refused, SLOTS,
                                                           served, TRIES), file=sys.stderr)
            self.assertEqual(SLOTS - PER_SOURCE, senders.refused)
            self.assertEqual((TRIES, 0), (served, refused))
            self.assertTrue(senders.all_open(), "a slow sender inside the limit was closed")


if __name__ == "__main__":
    if not harness.BINARY:
        print("QBWEB_BINARY is not set")
        sys.exit(1)
    # In the namespace only the firewalled run, or it would start another.
    unittest.main(verbosity=2, argv=sys.argv + (["FirewalledInside"] if os.environ.get(INSIDE)
                                                else []))
