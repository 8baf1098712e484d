"""Password guessing against the real server, measured: a client that
guesses as fast as it can from one address gets a handful of guesses, and
guesses from many addresses at once get no more hash checks than the
budget allows, while a signed-in client at another address is served
throughout without waiting. The figures are printed."""

import math
import os
import socket
import statistics
import threading
import time
import unittest

import harness
from signin_support import (PASSWORD, basic, cookie_of, hash_of, home, request)

GUESS_SECONDS = 20
FLOOD_SECONDS = 10
FLOOD_ADDRESSES = 48
# Guessers at once: with the signed-in client, fewer than the 12 connections
# the server holds, so that none is turned away for want of a slot.
FLOOD_THREADS = 8
ROTATE_ADDRESSES = 40
ROTATE_SECONDS = int(os.environ.get("QBWEB_ROTATE_SECONDS", "15"))
QBWEB_FREE = 5  # failures before the first refusal
TIMING_SAMPLES = 15


def exchange_from(source, port, data, timeout=10):
    """Sends data from the local address source and returns the reply."""
    with socket.create_connection(("127.0.0.1", port), timeout=harness.scaled(timeout),
                                  source_address=(source, 0)) as s:
        s.sendall(data)
        return harness.read_all(s)


def status_of(reply):
    return int(reply.split(b" ", 2)[1]) if reply.startswith(b"HTTP/1.1 ") else 0


class Watcher(threading.Thread):
    """A signed-in client at source (127.0.0.2) that asks for the state of
    the lines five times a second, with field as its credentials (the
    session cookie), and notes how long each answer took."""

    def __init__(self, port, field, source="127.0.0.2"):
        super().__init__(daemon=True)
        self.port = port
        self.source = source
        self.data = request("GET", "/cgi-bin/gpio", (field,), port=port)
        self.latencies = []
        self.statuses = []
        self.done = threading.Event()

    def run(self):
        while not self.done.wait(0.2):
            start = time.monotonic()
            reply = exchange_from(self.source, self.port, self.data)
            self.latencies.append(time.monotonic() - start)
            self.statuses.append(status_of(reply))

    def summary(self):
        return "%d requests, median %.1f ms, max %.1f ms" % (
            len(self.latencies), 1000 * statistics.median(self.latencies),
            1000 * max(self.latencies))


class Guessing(unittest.TestCase):
    ROUNDS = None  # the default 5000
    OWNERS = 0  # more users of the same password: owner1, owner2, ...

    def setUp(self):
        salt = "labelsalt" if self.ROUNDS is None else "rounds=%d$labelsalt" % self.ROUNDS
        hashed = hash_of(PASSWORD, salt)
        self.home = home(["admin:" + hashed] +
                         ["owner%d:%s" % (i + 1, hashed) for i in range(self.OWNERS)])
        self.addCleanup(self.home.cleanup)
        self.server = harness.Server(self.home.name, popen_args={"cwd": self.home.name})
        self.addCleanup(self.server.stop)
        self.port = self.server.port
        body = "user=admin&password=" + PASSWORD
        reply = exchange_from("127.0.0.2", self.port,
                              request("POST", "/cgi-bin/login", (), body, port=self.port))
        self.watcher = Watcher(self.port, "Cookie: qbweb_session=" + cookie_of(reply))

    def watched(self, work):
        self.watcher.start()
        try:
            work()
        finally:
            self.watcher.done.set()
            self.watcher.join(timeout=harness.scaled(30))
        self.assertTrue(self.watcher.latencies, "the signed-in client was never answered")
        self.assertEqual({200}, set(self.watcher.statuses))
        self.assertLess(max(self.watcher.latencies), harness.scaled(2))

    def guess(self, source, n):
        data = request("GET", "/cgi-bin/gpio0ctrl?on", (basic("admin", "guess%d" % n),),
                       port=self.port)
        return exchange_from(source, self.port, data)


def first_minute(free, refusals):
    """Guesses checked in the first minute: the free ones at once, then one
    at the end of each refusal, their lengths as seen (refusals, in
    seconds) and twice the last one after those."""
    checked, at, wait = free, 0, 0
    for i in range(60):
        wait = refusals[i] if i < len(refusals) else wait * 2
        at += wait
        if at >= 60:
            break
        checked += 1
    return checked


class OneAddress(Guessing):
    def test_a_fast_guesser_gets_a_handful(self):
        counts = {401: 0, 429: 0}
        retry_after = set()
        refusals = []  # the Retry-After of the first 429 after each checked guess
        free = []  # the guesses checked before the first refusal

        def work():
            end = time.monotonic() + GUESS_SECONDS
            n = 0
            checked = False
            while time.monotonic() < end:
                reply = self.guess("127.0.0.1", n)
                n += 1
                counts[status_of(reply)] = counts.get(status_of(reply), 0) + 1
                if status_of(reply) == 401:
                    checked = True
                if status_of(reply) == 429:
                    retry = int(reply.split(b"Retry-After: ")[1].split(b"\r\n")[0])
                    retry_after.add(retry)
                    if checked and not free:
                        free.append(counts[401])
                    if checked:
                        refusals.append(retry)
                    checked = False

        self.watched(work)
        # 6 guesses (the 6th starts a refusal of 1 s), then one each time a
        # refusal of 1, 2, 4 and 8 s ends (15 s); the next after 16 s more.
        self.assertGreaterEqual(counts[401], 9)
        self.assertLessEqual(counts[401], 10)
        self.assertGreater(counts[429], 100)
        self.assertTrue(retry_after <= set(range(1, 17)), retry_after)
        print("\none address, %d s: %d guesses checked, %d refused with 429; refusals of %s s; "
              "on that schedule %d guesses in the first minute; "
              "signed-in client at another address: %s"
              % (GUESS_SECONDS, counts[401], counts[429], ", ".join(map(str, refusals)),
                 first_minute(free[0], refusals), self.watcher.summary()))


class ManyAddresses(Guessing):
    ROUNDS = 20000  # the most a file may ask for: the budget is a few checks a second

    def test_the_hash_budget_holds_the_loop(self):
        counts = {}
        lock = threading.Lock()
        end = time.monotonic() + FLOOD_SECONDS

        def guesser(i):
            sources = ["127.0.1.%d" % (a + 1) for a in range(i, FLOOD_ADDRESSES, FLOOD_THREADS)]
            n = 0
            while time.monotonic() < end:
                status = status_of(self.guess(sources[n % len(sources)], n))
                n += 1
                with lock:
                    counts[status] = counts.get(status, 0) + 1

        def work():
            threads = [threading.Thread(target=guesser, args=(i,), daemon=True)
                       for i in range(FLOOD_THREADS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=harness.scaled(60))

        # What one check takes here: the quickest of a few wrong guesses from
        # fresh addresses, one at a time, each answered once checked.
        took = []
        for i in range(3):
            begun = time.monotonic()
            if status_of(self.guess("127.0.2.%d" % (i + 1), i)) == 401:
                took.append(time.monotonic() - begun)
            time.sleep(1.0)  # a second of its own in the budget
        self.assertTrue(took, "no guess was checked")
        check = min(took)
        end = time.monotonic() + FLOOD_SECONDS
        # A script with Basic credentials that passed once: remembered, its
        # requests need no check, so the spent budget refuses none of them.
        script = Watcher(self.port, basic("admin", PASSWORD), "127.0.0.3")
        self.assertEqual(200, status_of(exchange_from("127.0.0.3", self.port, script.data)))
        script.start()
        start = time.monotonic()
        try:
            self.watched(work)
        finally:
            script.done.set()
            script.join(timeout=harness.scaled(30))
        seconds = time.monotonic() - start
        self.assertTrue(script.statuses, "the script was never answered")
        self.assertEqual({200}, set(script.statuses), "remembered credentials were checked again")
        checked = counts.get(401, 0)
        # 250 ms of checks a second, and the check that crosses it: about
        # 0.25 / check + 1 a second. Half as much again is allowed; without
        # the budget the loop would check all the time, 1 / check a second.
        most = (seconds + 1) * (0.25 / check + 1) * 1.5
        self.assertLessEqual(checked, most)
        self.assertGreater(counts.get(429, 0), 0)
        print("\n%d addresses, %.0f s, %.0f ms a check: %d guesses checked (%.0f a second), "
              "%d refused with 429; signed-in client: %s"
              % (FLOOD_ADDRESSES, seconds, 1000 * check, checked, checked / seconds,
                 counts.get(429, 0), self.watcher.summary()))
        print("script with remembered Basic credentials: " + script.summary())


class RotatingAddresses(Guessing):
    """Guessers rotating over more addresses than they need, with the owner
    signing in from another address meanwhile: every address keeps its own
    count (or, beyond the table, the shared one), and the owner, a source
    with no failures, is checked ahead of them within the hash budget."""

    ROUNDS = 20000  # the budget, not the count alone, is what the owner competes for
    # Each sign-in of the owner under a name of its own, so that each is
    # checked: credentials that passed are remembered and cost no check.
    OWNERS = 7

    def test_forty_addresses_and_the_owner(self):
        counts = {}
        owner = []
        lock = threading.Lock()
        stop = threading.Event()

        def guesser(i):
            sources = ["127.0.3.%d" % (a + 1) for a in range(i, ROTATE_ADDRESSES, FLOOD_THREADS - 1)]
            n = 0
            while not stop.is_set():
                status = status_of(self.guess(sources[n % len(sources)], n))
                n += 1
                with lock:
                    counts[status] = counts.get(status, 0) + 1

        def owner_signs_in():
            # A fresh address has no failures either: the guessers' first
            # try from each competes with the owner as an equal. Past that
            # first round every guesser is a failing source.
            deadline = time.monotonic() + harness.scaled(60)
            while counts.get(401, 0) < ROTATE_ADDRESSES and time.monotonic() < deadline:
                time.sleep(0.1)
            end = time.monotonic() + ROTATE_SECONDS
            for i in range(self.OWNERS):
                time.sleep(ROTATE_SECONDS / (self.OWNERS + 1))
                body = "user=owner%d&password=%s" % (i + 1, PASSWORD)
                tries = []
                for _ in range(6):  # a person tries again when told to wait a second
                    begun = time.monotonic()
                    reply = exchange_from("127.0.0.4", self.port, request(
                        "POST", "/cgi-bin/login", (), body, port=self.port))
                    tries.append(status_of(reply))
                    if status_of(reply) != 429 or b"\r\nRetry-After: 1\r\n" not in reply:
                        break
                    time.sleep(1.05)
                owner.append((tries, time.monotonic() - begun))
                if status_of(reply) == 200:  # and out again: the session table stays free
                    exchange_from("127.0.0.4", self.port, request(
                        "POST", "/cgi-bin/logout", ("Cookie: qbweb_session=" + cookie_of(reply),),
                        "", port=self.port))
            time.sleep(max(0, end - time.monotonic()))
            stop.set()

        def work():
            threads = [threading.Thread(target=guesser, args=(i,), daemon=True)
                       for i in range(FLOOD_THREADS - 1)]
            threads.append(threading.Thread(target=owner_signs_in, daemon=True))
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=harness.scaled(ROTATE_SECONDS + 120))
            stop.set()

        start = time.monotonic()
        self.watched(work)
        seconds = time.monotonic() - start
        checked = counts.get(401, 0)
        # Each address: five free failures, then one each time a refusal of
        # 1, 2, 4, ... s ends.
        per_address = QBWEB_FREE + 2 + math.log2(seconds + 1)
        self.assertLessEqual(checked, ROTATE_ADDRESSES * per_address)
        self.assertGreater(counts.get(429, 0), 0)
        statuses = [tries[-1] for tries, _ in owner]
        first = [tries[0] for tries, _ in owner]
        self.assertTrue(statuses, "the owner was never answered")
        self.assertEqual({200}, set(statuses), "the owner was refused: %s" % owner)
        print("\n%d addresses rotating, %.0f s: %d passwords checked (%.0f a minute), %d refused "
              "with 429; the owner at another address: %d of %d sign-ins passed at once, %d at "
              "the latest after waiting a second a few times, the check median %.0f ms, "
              "max %.0f ms; signed-in client: %s"
              % (ROTATE_ADDRESSES, seconds, checked, 60 * checked / seconds,
                 counts.get(429, 0), first.count(200), len(statuses), statuses.count(200),
                 1000 * statistics.median(t for _, t in owner), 1000 * max(t for _, t in owner),
                 self.watcher.summary()))


class MissingUser(unittest.TestCase):
    """A user name that is not in the file costs the check of the file's
    dearest hash: the time of a wrong password does not tell whether the
    name exists."""

    def test_a_missing_user_takes_as_long_as_the_dearest(self):
        lines = ["guest:" + hash_of("guest-pass-1"),
                 "admin:" + hash_of(PASSWORD, "rounds=20000$labelsalt", kind="-6")]
        folder = home(lines)
        self.addCleanup(folder.cleanup)
        server = harness.Server(folder.name, popen_args={"cwd": folder.name})
        self.addCleanup(server.stop)
        took = {"admin": [], "nobody": []}
        for i in range(TIMING_SAMPLES):
            for user in ("admin", "nobody"):
                # A fresh address for each: no count, no refusal.
                source = "127.0.4.%d" % (1 + 2 * i + (user == "nobody"))
                data = request("GET", "/cgi-bin/gpio0ctrl?on", (basic(user, "guess"),),
                               port=server.port)
                for _ in range(10):  # past a budget refusal, the next second
                    begun = time.monotonic()
                    reply = exchange_from(source, server.port, data)
                    if status_of(reply) != 429:
                        break
                    time.sleep(1.05)
                if status_of(reply) == 401:
                    took[user].append(time.monotonic() - begun)
        self.assertGreater(len(took["admin"]), TIMING_SAMPLES // 2)
        self.assertGreater(len(took["nobody"]), TIMING_SAMPLES // 2)
        dearest, missing = (statistics.median(took[u]) for u in ("admin", "nobody"))
        # Without the dearest hash a missing name took a quarter of the time.
        self.assertGreater(missing, 0.6 * dearest)
        print("\na wrong password, medians of %d: the $6$ user of 20000 rounds %.2f ms, "
              "a missing user %.2f ms" % (TIMING_SAMPLES, 1000 * dearest, 1000 * missing))


if __name__ == "__main__":
    unittest.main()
