"""Attack and soak: the real server under 64 concurrent clients for a bounded
time, in phases that each add one kind of abuse to a steady stream of valid
requests: heads dribbled a byte at a time, connections reset or half-closed
in the middle of a head or of content, heads over 4096 bytes, announced
lengths far beyond 1 MiB, clients that ask for a large file and never read
it, and bursts of connections beyond the 12 the server keeps.

The server answers one request at a time and closes a connection it has no
slot for at once, without a reply; a client of a valid request that meets
such a close (nothing received) tries again. Asserted:
  - the server never ends by itself;
  - every valid request that was answered was answered byte for byte
    correctly, and a half-closed request is never answered;
  - after each phase the server answers a fresh request within a bound;
  - after the run and more than 3 s of quiet (so the idle sweep has run) the
    server holds the descriptors it held at the start and its resident
    memory is back near its starting level.
The figures (requests by kind, answers checked, peak and final memory and
descriptors) are printed.

QBWEB_SOAK_SECONDS sets the length of the run: 20 s by default, 90 s in CI.
"""

import os
import random
import socket
import struct
import sys
import threading
import time
import unittest

import harness
from harness import error_reply, file_reply

IN_CI = harness.IN_CI
SECONDS = float(os.environ.get("QBWEB_SOAK_SECONDS", "90" if IN_CI else "20"))
CLIENTS = 64
MAX_CONNECTIONS = 12
MAX_CONTENT = 1 << 20
HEAD_SIZE = 4096
STALL = 10.0               # seconds a reply may stand still before the server drops it
BIG = 64 << 20             # far more than the socket buffers between the two ends
# Bytes the allocator may keep after the run: once 1 MiB blocks have been
# freed, the C library takes later ones from its heap and keeps up to twice
# that size at the heap's top instead of giving it back.
RSS_MARGIN = 3 << 20
CLIENT_WAIT = 40.0         # seconds (scaled) a client waits for any one reply
RETRIES = 200              # attempts of one valid request before it counts as unanswered
REQUESTS_PER_CLIENT = 100000  # a bound on every client's loop besides its deadline


def pattern(n, seed):
    r = random.Random(seed)
    return bytes(r.getrandbits(8) for _ in range(n))


FILES = {
    "index.html": b"<html><body>soak</body></html>\n",
    "small.txt": b"a small file\n",
    "piece.bin": pattern(4096, 1),
    "longer.bin": pattern(20000, 2),
    "medium.bin": pattern(300000, 3),
    "sub/deep.txt": b"a file in a subdirectory\n",
}
FILE_REQUESTS = [("/", FILES["index.html"])] + [("/" + n, b) for n, b in sorted(FILES.items())]


class Tally:
    """Counts per kind of request, shared by every client thread."""

    FIELDS = ("attempts", "answered", "checked", "turned_away", "wrong")

    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.faults = []

    def add(self, kind, field, n=1):
        with self.lock:
            row = self.counts.setdefault(kind, dict.fromkeys(self.FIELDS, 0))
            row[field] += n

    def fault(self, kind, what):
        with self.lock:
            self.counts.setdefault(kind, dict.fromkeys(self.FIELDS, 0))["wrong"] += 1
            if len(self.faults) < 50:
                self.faults.append("%s: %s" % (kind, what))

    def total(self, field):
        with self.lock:
            return sum(row[field] for row in self.counts.values())


class Monitor(threading.Thread):
    """Samples the server's resident memory and open descriptors until
    stopped, keeping the peaks."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.stopping = threading.Event()
        self.peak_rss = 0
        self.peak_fds = 0

    def run(self):
        while not self.stopping.wait(0.1):
            try:
                self.peak_rss = max(self.peak_rss, status_bytes(self.pid, "VmRSS"))
                self.peak_fds = max(self.peak_fds, len(harness.open_descriptors(self.pid)))
            except (OSError, ValueError):
                return  # the process is gone; the test notices that itself


def status_bytes(pid, field):
    """A size in bytes from /proc/<pid>/status: VmRSS (resident), VmHWM (its
    peak) or VmData (heap and private mappings)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise ValueError("no %s for %d" % (field, pid))


def abort(s):
    """Closes s with a reset instead of an orderly close."""
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    s.close()


def read_reply(s, limit=1 << 22):
    """Reads s until the server closes it. Returns (bytes, how): how is
    "closed", "reset" or "timeout"."""
    chunks = []
    total = 0
    while total < limit:
        try:
            piece = s.recv(65536)
        except (ConnectionResetError, ConnectionAbortedError):
            return b"".join(chunks), "reset"
        except socket.timeout:
            return b"".join(chunks), "timeout"
        if not piece:
            break
        chunks.append(piece)
        total += len(piece)
    return b"".join(chunks), "closed"


class Soak:
    def __init__(self, port, gpio, tally):
        self.port = port
        self.gpio = gpio
        self.tally = tally
        self.staller = threading.Semaphore(1)   # one client at a time holds a reply still
        self.never_readers = threading.Semaphore(2)
        self.stall_allowed = False

    # -- the pieces every client is made of

    def connect(self, receive_buffer=None):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        s.settimeout(harness.scaled(CLIENT_WAIT))
        try:
            s.connect(("127.0.0.1", self.port))
        except OSError:
            s.close()
            raise
        return s

    def one_exchange(self, pieces, pause=0.0):
        """Sends pieces (with pause after each) on a new connection and
        reads the reply. Returns (bytes, how); how is "refused" when the
        connection could not even be made or was closed before the request
        was sent."""
        try:
            s = self.connect()
        except OSError:
            return b"", "refused"
        try:
            if pause:
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for p in pieces:
                s.sendall(p)
                if pause:
                    time.sleep(pause)
        except OSError:
            # turned away while sending: whatever came before the close
            reply, how = read_reply(s)
            s.close()
            return reply, "refused" if not reply else how
        reply, how = read_reply(s)
        s.close()
        return reply, how

    def valid(self, kind, pieces, expected, deadline, pause=0.0, allowed=None, tries=RETRIES):
        """A request with a known answer: tried again (up to tries times)
        while the server turns it away, and once answered the answer must be
        expected (or one of allowed)."""
        for _ in range(tries):
            self.tally.add(kind, "attempts")
            reply, how = self.one_exchange(pieces, pause)
            if not reply and how in ("closed", "reset", "refused"):
                self.tally.add(kind, "turned_away")
                if time.monotonic() > deadline + harness.scaled(30):
                    return
                time.sleep(random.uniform(0.005, 0.03))
                continue
            self.tally.add(kind, "answered")
            if reply == expected or (allowed is not None and reply in allowed):
                self.tally.add(kind, "checked")
            else:
                self.tally.fault(kind, "%r answered with %d bytes (%s): %r" % (
                    b"".join(pieces)[:60], len(reply), how, reply[:120]))
            return

    # -- the kinds of client

    def file(self, deadline, pause=0.0, kind="file"):
        target, body = random.choice(FILE_REQUESTS)
        request = b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % target.encode()
        pieces = [request[i:i + 1] for i in range(len(request))] if pause else [request]
        self.valid(kind, pieces, file_reply(body), deadline, pause)

    def function(self, deadline, pause=0.0, kind="function"):
        word = random.choice(["on", "off", "onward", "bogus", None])
        if random.random() < 0.5:
            request = (b"GET /cgi-bin/gpio0ctrl HTTP/1.1\r\n\r\n" if word is None else
                       b"GET /cgi-bin/gpio0ctrl?%s HTTP/1.1\r\n\r\n" % word.encode())
        else:
            body = (word or "").encode()
            request = (b"POST /cgi-bin/gpio0ctrl HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s"
                       % (len(body), body))
        if not self.gpio:
            expected = b"update gpio 0 direction failed."
        elif word is not None and word.startswith("on"):
            expected = b"update gpio 0 value to 1 success."
        elif word is not None and word.startswith("off"):
            expected = b"update gpio 0 value to 0 success."
        else:
            expected = b"Invalid parameter."
        pieces = [request[i:i + 1] for i in range(len(request))] if pause else [request]
        self.valid(kind, pieces, expected, deadline, pause)

    ERRORS = [
        (b"PUT /small.txt HTTP/1.1\r\n\r\n", 501),
        (b"get /small.txt HTTP/1.1\r\n\r\n", 501),
        (b"GET /missing.txt HTTP/1.1\r\n\r\n", 404),
        (b"GET /sub HTTP/1.1\r\n\r\n", 404),
        (b"GET /../etc/passwd HTTP/1.1\r\n\r\n", 403),
        (b"GET /cgi-bin/nosuch?x HTTP/1.1\r\n\r\n", 404),
        (b"GET /cgi-bin/" + b"n" * 40 + b" HTTP/1.1\r\n\r\n", 403),
        (b"GET /small.txt\r\n\r\n", 404),
        (b"POST /small.txt HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", 404),
    ]
    TEXTS = {403: "Forbidden", 404: "Not Found", 413: "Request too large",
             501: "Not Implemented"}

    def error(self, deadline):
        request, code = random.choice(self.ERRORS)
        self.valid("error", [request], error_reply(code, self.TEXTS[code]), deadline)

    def dribble(self, deadline):
        if random.random() < 0.7:
            self.file(deadline, pause=random.uniform(0.002, 0.01), kind="dribbled")
        else:
            self.function(deadline, pause=random.uniform(0.002, 0.01), kind="dribbled")

    def cut(self, deadline, content, reset):
        """A request cut short: in its head, or in its content (an announced
        length up to 1 MiB), then reset or half-closed. A half-closed
        request must get no reply at all."""
        kind = "%s mid-%s" % ("reset" if reset else "half-close", "content" if content else "head")
        self.tally.add(kind, "attempts")
        if content:
            length = random.choice([10, 5000, 100000, MAX_CONTENT])
            head = b"POST /cgi-bin/gpio0ctrl HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % length
            sent = head + b"o" * random.randrange(0, min(length, 70000))
        else:
            request = b"GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
            sent = request[:random.randrange(1, len(request) - 1)]
        try:
            s = self.connect()
        except OSError:
            self.tally.add(kind, "turned_away")
            return
        try:
            s.sendall(sent)
            time.sleep(random.uniform(0, 0.05))
            if reset:
                abort(s)
                return
            s.shutdown(socket.SHUT_WR)
        except OSError:
            s.close()
            self.tally.add(kind, "turned_away")
            return
        reply, how = read_reply(s)
        s.close()
        if reply or how == "timeout":
            self.tally.fault(kind, "a request cut after %d bytes got %r (%s)"
                             % (len(sent), reply[:120], how))
        else:
            self.tally.add(kind, "checked")

    def oversized(self, deadline):
        """A head without a blank line in its first 4096 bytes gets 413;
        when more follows, the server may reset before the page is read."""
        too_large = error_reply(413, self.TEXTS[413])
        variant = random.choice(["exact", "zero byte", "longer"])
        if variant == "exact":
            data = b"GET /small.txt HTTP/1.1\r\nX-Pad: " + b"p" * (HEAD_SIZE - 31) + b"\r\n\r"
            data = data[:HEAD_SIZE]
            self.valid("oversized head", [data], too_large, deadline)
        elif variant == "zero byte":
            head = b"GET /small.txt HTTP/1.1\r\nX: \0\r\n\r\n"
            data = head + b"q" * (HEAD_SIZE - len(head))
            self.valid("oversized head", [data], too_large, deadline)
        else:
            data = b"GET /small.txt HTTP/1.1\r\nX-Pad: " + b"p" * 12000 + b"\r\n\r\n"
            prefixes = {too_large[:n] for n in range(1, len(too_large))}
            # the reset usually takes the page with it: one try only
            self.valid("oversized head", [data], too_large, deadline, allowed=prefixes, tries=1)

    HUGE = [b"1048577", b"2147483648", b"4294967295", b"99999999999"]

    def huge(self, deadline):
        length = random.choice(self.HUGE)
        request = b"POST /cgi-bin/gpio0ctrl HTTP/1.1\r\nContent-Length: %s\r\n\r\n" % length
        self.valid("huge length", [request], error_reply(413, self.TEXTS[413]), deadline)

    def never_read(self, deadline):
        """Asks for a 64 MiB file and does not read: the server's send then
        waits. Most such clients give up within 2 s (closing with the data
        unread resets the connection); in a long enough phase one at a time
        holds on until the server drops the reply itself."""
        kind = "never reads"
        stall = self.stall_allowed and self.staller.acquire(blocking=False)
        if not stall and not self.never_readers.acquire(timeout=1):
            return
        try:
            self.tally.add(kind, "attempts")
            try:
                s = self.connect(receive_buffer=4096)
                s.sendall(b"GET /big.bin HTTP/1.1\r\n\r\n")
            except OSError:
                self.tally.add(kind, "turned_away")
                return
            if not stall:
                time.sleep(random.uniform(0.2, 2.0))
                s.close()
                return
            time.sleep(STALL + 5)
            expected_head = (b"HTTP/1.1 200 OK\r\nServer: Quibel's Web Server\r\n"
                             b"Content-Length: %d\r\nConnection: close\r\n\r\n" % BIG)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            reply, how = read_reply(s, limit=BIG + 4096)
            s.close()
            body = reply[len(expected_head):]
            if not reply:
                self.tally.add(kind, "turned_away")
            elif (reply.startswith(expected_head) and len(body) <= BIG and how == "closed"
                  and body.count(0) == len(body)):
                # normally cut short, then closed by the server; whole when
                # the server reached this reply too late to give it up
                # before the client read on
                self.tally.add(kind, "checked")
                self.tally.add("stall given up", "checked",
                               1 if len(body) < BIG else 0)
            else:
                self.tally.fault(kind, "a stalled reply came back as %d bytes (%s): %r"
                                 % (len(reply), how, reply[:120]))
        finally:
            (self.staller if stall else self.never_readers).release()

    def burst(self, deadline):
        """Opens 16 to 24 connections at once, then sends a file request on
        each: the server keeps at most 12 and closes the others without a
        reply. Every reply that comes must be right."""
        kind = "burst"
        sockets = []
        for _ in range(random.randrange(16, 25)):
            try:
                sockets.append(self.connect())
            except OSError:
                pass
        self.tally.add(kind, "attempts", len(sockets))
        target, body = random.choice(FILE_REQUESTS)
        request = b"GET %s HTTP/1.1\r\n\r\n" % target.encode()
        live = []
        for s in sockets:
            try:
                s.sendall(request)
                live.append(s)
            except OSError:
                self.tally.add(kind, "turned_away")
                s.close()
        for s in live:
            reply, how = read_reply(s)
            s.close()
            if not reply and how != "timeout":
                self.tally.add(kind, "turned_away")
            elif reply == file_reply(body):
                self.tally.add(kind, "answered")
                self.tally.add(kind, "checked")
            else:
                self.tally.fault(kind, "%s answered with %d bytes (%s): %r"
                                 % (target, len(reply), how, reply[:120]))

    # -- phases

    def valid_mix(self, deadline):
        r = random.random()
        if r < 0.55:
            self.file(deadline)
        elif r < 0.8:
            self.function(deadline)
        else:
            self.error(deadline)

    def phase_kinds(self):
        valid = (self.valid_mix, 1.0)
        return [
            ("valid requests", [valid]),
            ("dribbled heads", [valid, (self.dribble, 1.0)]),
            ("resets and half-closes", [
                valid,
                (lambda d: self.cut(d, content=False, reset=True), 0.4),
                (lambda d: self.cut(d, content=False, reset=False), 0.4),
                (lambda d: self.cut(d, content=True, reset=True), 0.4),
                (lambda d: self.cut(d, content=True, reset=False), 0.4)]),
            ("oversized heads and huge lengths", [
                valid, (self.oversized, 0.5), (self.huge, 0.5)]),
            ("clients that never read", [valid, (self.never_read, 0.1)]),
            ("bursts beyond 12 connections", [valid, (self.burst, 0.1)]),
            ("everything at once", [
                valid, (self.dribble, 0.3), (self.oversized, 0.2), (self.huge, 0.2),
                (self.never_read, 0.03), (self.burst, 0.03),
                (lambda d: self.cut(d, content=False, reset=True), 0.1),
                (lambda d: self.cut(d, content=False, reset=False), 0.1),
                (lambda d: self.cut(d, content=True, reset=True), 0.1),
                (lambda d: self.cut(d, content=True, reset=False), 0.1)]),
        ]

    def client(self, kinds, deadline, seed):
        random.seed(seed)
        total = sum(w for _, w in kinds)
        for _ in range(REQUESTS_PER_CLIENT):
            if time.monotonic() >= deadline:
                return
            pick = random.uniform(0, total)
            for run, weight in kinds:
                pick -= weight
                if pick <= 0:
                    break
            run(deadline)
            time.sleep(random.uniform(0, 0.01))

    def run_phase(self, kinds, seconds, seed):
        deadline = time.monotonic() + seconds
        threads = [threading.Thread(target=self.client, args=(kinds, deadline, seed * 1000 + i),
                                    daemon=True) for i in range(CLIENTS)]
        for t in threads:
            t.start()
        # every client ends its last request within its own waits
        limit = deadline + harness.scaled(CLIENT_WAIT) * 3 + STALL + 30
        for t in threads:
            t.join(max(0, limit - time.monotonic()))
        return sum(t.is_alive() for t in threads)


def fresh_answer_time(port):
    """Seconds until a new GET / is answered whole, trying again while the
    server turns it away; None when it is not answered within the bound."""
    start = time.monotonic()
    bound = start + harness.scaled(20)
    expected = file_reply(FILES["index.html"])
    while time.monotonic() < bound:
        try:
            reply = harness.exchange(port, b"GET / HTTP/1.1\r\n\r\n", timeout=20)
        except OSError:
            reply = b""
        if reply == expected:
            return time.monotonic() - start
        if reply:
            raise AssertionError("the fresh request got %r" % reply[:120])
        time.sleep(0.05)
    return None


class AttackAndSoak(unittest.TestCase):

    def test_attack_and_soak(self):
        gpio = harness.gpio_tree() if harness.is_root() else None
        if gpio is not None:
            self.addCleanup(gpio.cleanup)
        else:
            print("not root: the GPIO function answers that the line is not exported")
        root = harness.document_root(FILES)
        self.addCleanup(root.cleanup)
        with open(os.path.join(root.name, "big.bin"), "wb") as f:
            f.truncate(BIG)  # sparse: reads as zero bytes, costs no disk

        server = harness.Server(root.name, gpio_dir=gpio.name if gpio else None)
        self.addCleanup(server.stop)
        pid = server.proc.pid
        harness.settle(server.port)
        time.sleep(harness.scaled(1))
        start_fds = harness.open_descriptors(pid)
        start_rss = status_bytes(pid, "VmRSS")
        start_data = status_bytes(pid, "VmData")

        tally = Tally()
        soak = Soak(server.port, gpio is not None, tally)
        monitor = Monitor(pid)
        monitor.start()
        self.addCleanup(monitor.stopping.set)

        phases = soak.phase_kinds()
        each = SECONDS / len(phases)
        # a client that holds a reply still takes the server for 10 s: only
        # in phases long enough to show more than that
        soak.stall_allowed = each >= STALL + 2
        print("%d clients, %d phases of %.1f s" % (CLIENTS, len(phases), each), flush=True)
        began = time.monotonic()
        for number, (name, kinds) in enumerate(phases):
            hung = soak.run_phase(kinds, each, number + 1)
            self.assertEqual(0, hung, "clients still running after phase %r" % name)
            self.assertTrue(server.alive(), "the server ended during phase %r" % name)
            answered_in = fresh_answer_time(server.port)
            self.assertIsNotNone(answered_in, "no fresh answer after phase %r" % name)
            print("phase %-34s done; a fresh request answered in %.3f s"
                  % (name, answered_in), flush=True)
        ran = time.monotonic() - began

        # quiet for longer than the idle time, so the sweep has run
        time.sleep(3 + harness.scaled(2))
        monitor.stopping.set()
        monitor.join(5)
        final_fds = harness.open_descriptors(pid)
        final_rss = status_bytes(pid, "VmRSS")
        final_data = status_bytes(pid, "VmData")
        peak_rss = max(monitor.peak_rss, status_bytes(pid, "VmHWM"))

        print("\n%-24s %9s %9s %9s %11s %6s" % ("kind", "attempts", "answered", "checked",
                                                 "turned away", "wrong"))
        for kind in sorted(tally.counts):
            row = tally.counts[kind]
            print("%-24s %9d %9d %9d %11d %6d" % ((kind,) + tuple(row[f] for f in Tally.FIELDS)))
        print("ran %.0f s; %d connections, %d answers checked byte for byte"
              % (ran, tally.total("attempts"), tally.total("checked")))
        print("resident memory: start %d KiB, peak %d KiB, final %d KiB"
              % (start_rss >> 10, peak_rss >> 10, final_rss >> 10))
        print("heap and private mappings: start %d KiB, final %d KiB"
              % (start_data >> 10, final_data >> 10))
        print("open descriptors: start %d, peak %d, final %d"
              % (len(start_fds), monitor.peak_fds, len(final_fds)), flush=True)

        self.assertEqual([], tally.faults, "wrong answers")
        self.assertTrue(server.alive(), "the server ended")
        self.assertGreater(tally.total("checked"), 0)
        for kind in ("file", "function", "error", "dribbled"):
            self.assertGreater(tally.counts.get(kind, {}).get("checked", 0), 0,
                               "no %s request was ever answered" % kind)
        self.assertEqual(start_fds, final_fds, "descriptors held after the run")
        self.assertLessEqual(final_rss, start_rss + RSS_MARGIN,
                             "resident memory did not come back to its starting level")
        # content storage that was taken but never written shows here only
        self.assertLessEqual(final_data, start_data + RSS_MARGIN,
                             "the heap did not come back to its starting size")


if __name__ == "__main__":
    if not harness.BINARY:
        print("QBWEB_BINARY is not set")
        sys.exit(1)
    unittest.main(verbosity=2)
