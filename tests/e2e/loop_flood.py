"""A crowd of connections beyond the 12 slots must not keep the 12 from
being served: the server closes each surplus connection and still serves the
connections that are ready in the same pass."""

import os
import subprocess
import sys
import time
import unittest

import harness

FLOOD = os.environ.get("QBWEB_FLOOD", "")
BODY = bytes(range(256)) * 4  # 1 KiB


def talk_for(held, seconds):
    """A byte of a header on each of held every half second for seconds: a
    surplus connection closed at once is no activity, so held connections
    that said nothing for the idle time would be swept while the crowd
    arrives (under an emulator these waits pass the idle time)."""
    end = time.monotonic() + seconds
    while True:
        for s in held:
            s.sendall(b"a")
        if time.monotonic() >= end:
            return
        time.sleep(min(0.5, max(0.0, end - time.monotonic())))


class Flood(harness.ServerTest):
    FILES = {"f.bin": BODY}

    # Fault: the pass ended after closing a surplus connection, so while new
    # connections kept arriving the 12 held ones were never served.
    def test_held_connections_are_served_during_a_flood(self):
        cpus = sorted(os.sched_getaffinity(0))
        held = [self.connect(timeout=30) for _ in range(12)]
        for s in held:
            s.sendall(b"GET /f.bin HTTP/1.1\r\nX: ")
        talk_for(held, harness.scaled(0.5))  # all 12 accepted into their slots
        if len(cpus) >= 2:
            # The server on a core of its own, the crowd on the others, so
            # that the server is busy with it all the time.
            os.sched_setaffinity(self.server.proc.pid, {cpus[0]})
        seconds = harness.scaled(12)
        crowd = [subprocess.Popen(harness.EMULATOR + [FLOOD, str(self.port), "64", str(seconds)],
                                  stdout=subprocess.PIPE,
                                  preexec_fn=(lambda: os.sched_setaffinity(0, set(cpus[1:])))
                                  if len(cpus) >= 2 else None)
                 for _ in range(max(1, min(4, len(cpus) - 1)))]
        for flood in crowd:
            self.addCleanup(flood.wait)
        talk_for(held, harness.scaled(1))  # the crowd is arriving
        started = time.monotonic()
        for s in held:
            s.sendall(b"\r\n\r\n")
        for s in held:
            self.assertEqual(harness.file_reply(BODY), harness.read_all(s))
        took = time.monotonic() - started
        still_flooding = all(flood.poll() is None for flood in crowd)
        for flood in crowd:
            flood.terminate()  # the crowd has done its part
            flood.communicate(timeout=harness.scaled(30))
        print("12 replies in %.3f s" % took)
        self.assertTrue(still_flooding, "the 12 were served only after the crowd left")
        self.assertLess(took, harness.scaled(0.1))
        self.assertTrue(self.server.alive())


if __name__ == "__main__":
    if not FLOOD:
        print("QBWEB_FLOOD is not set")
        sys.exit(1)
    unittest.main(verbosity=2)
