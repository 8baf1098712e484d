"""A failing accept does not spin: when accept fails for want of
descriptors or buffers (EMFILE, ENFILE, ENOBUFS), the connection it could
not take stays queued and the listening socket stays readable, so a loop
that waits on it again at once turns at full speed and never finds the time
quiet enough for the idle sweep. The server takes the listening socket out
of its wait for a short while instead, counts that time toward the idle
sweep, sheds a surplus connection with a descriptor it keeps in reserve, and
serves again once descriptors are free.

ENFILE and ENOBUFS come from a stand-in for accept preloaded into the
server (tests/tools/accept_refuse.cpp, QBWEB_ACCEPT_SHIM); EMFILE from a
real descriptor limit."""

import os
import resource
import select
import socket
import tempfile
import time
import unittest

import harness
from harness import file_reply, read_until_closed

IDLE = 3.0
SMALL = b"small\n"
REQUEST = b"GET /small.txt HTTP/1.1\r\n\r\n"
WINDOW = 5.0           # seconds over which the server's CPU time is taken
CPU_MOST = 0.25        # seconds of CPU in that window that count as near zero
ROOM = 7               # descriptors left for connections in the limit case


def cpu_seconds(pid):
    """User and system CPU time of process pid so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def half_head(port):
    """A connection holding half a request head: the idle sweep ends it."""
    s = harness.connect(port, 30)
    s.sendall(b"GET /small.txt HTTP/1.1\r\nHost: ha")
    return s


def closed_within(s, seconds):
    """True when the server ends s within seconds, a reply or not."""
    try:
        read_until_closed(s, timeout=seconds)
        return True
    except TimeoutError:
        return False


class AcceptFailure(unittest.TestCase):
    def setUp(self):
        if harness.GUEST:
            self.skipTest("the server in the guest has neither a stand-in nor a limit of its own")
        root = harness.document_root({"small.txt": SMALL})
        self.addCleanup(root.cleanup)
        self.root = root.name
        d = tempfile.TemporaryDirectory(prefix="qbweb-accept-")
        self.addCleanup(d.cleanup)
        self.dir = d.name

    def start(self, popen_args):
        server = harness.Server(self.root, popen_args=popen_args)
        self.addCleanup(server.stop)
        harness.settle(server.port)
        return server

    def shim_server(self):
        """A server with the stand-in preloaded; returns it, the steering
        file (absent: accept works) and the stand-in's log."""
        shim = os.environ.get("QBWEB_ACCEPT_SHIM", "")
        if not shim:
            if harness.IN_CI:
                self.fail("QBWEB_ACCEPT_SHIM is not set")
            self.skipTest("QBWEB_ACCEPT_SHIM is not set (run the test through CTest)")
        if harness.is_static(harness.BINARY):
            self.skipTest("the binary is static: no dynamic loader preloads a stand-in into it")
        steer = os.path.join(self.dir, "refuse")
        log = os.path.join(self.dir, "log")
        env = dict(os.environ, QBWEB_ACCEPT_REFUSE=steer, QBWEB_ACCEPT_LOG=log)
        if harness.EMULATOR and os.path.basename(harness.EMULATOR[0]).startswith("qemu-"):
            env["QEMU_SET_ENV"] = "LD_PRELOAD=" + shim
        else:
            env["LD_PRELOAD"] = shim
            env["ASAN_OPTIONS"] = ":".join(
                filter(None, [env.get("ASAN_OPTIONS", ""), "verify_asan_link_order=0"]))
        return self.start({"env": env}), steer, log

    def check_quiet_and_swept(self, server, idle, last_activity):
        """Over WINDOW seconds from now: the server takes next to no CPU
        time, and the idle connections are closed at the idle time."""
        pid = server.proc.pid
        started, cpu_before = time.monotonic(), cpu_seconds(pid)
        for s in idle:
            reply, swept = read_until_closed(s, timeout=IDLE + 10)
            self.assertEqual(b"", reply)
            self.assertGreater(swept - last_activity, IDLE - 0.5, "swept before the idle time")
            self.assertLess(swept - last_activity, IDLE + harness.scaled(1.5),
                            "the idle sweep did not come at the idle time")
        time.sleep(max(0.0, started + WINDOW - time.monotonic()))
        cpu = cpu_seconds(pid) - cpu_before
        print("CPU time over %.1f s with accept failing: %.3f s" % (WINDOW, cpu))
        # Fault: the loop turned at full speed, about WINDOW seconds of CPU.
        self.assertLess(cpu, CPU_MOST * harness.TIME_SCALE, "the loop spun")

    def test_stand_in_failures_pause_the_listener(self):
        for error in ("ENFILE", "ENOBUFS"):
            with self.subTest(error):
                server, steer, log = self.shim_server()
                pid = server.proc.pid
                before = len(harness.open_descriptors(pid))
                idle = [half_head(server.port) for _ in range(3)]
                for s in idle:
                    self.addCleanup(s.close)
                # taken in before accept fails: else they only wait in the queue
                deadline = time.monotonic() + harness.scaled(10)
                while len(harness.open_descriptors(pid)) < before + len(idle):
                    self.assertLess(time.monotonic(), deadline, "the idle clients were not taken in")
                    time.sleep(0.02)
                last_activity = time.monotonic()
                with open(steer, "w") as f:
                    f.write(error + "\n")
                waiting = harness.connect(server.port, 30)  # queued: accept fails for it
                self.addCleanup(waiting.close)
                waiting.sendall(REQUEST)
                self.check_quiet_and_swept(server, idle, last_activity)
                with open(log) as f:
                    refusals = len(f.readlines())
                print("%s: %d failed accepts in %.1f s" % (error, refusals, WINDOW))
                self.assertGreater(refusals, 0, "the stand-in was never called")
                self.assertLess(refusals, 200, "accept was retried without a pause")
                # Service resumes once accept works: the queued client first.
                os.unlink(steer)
                reply, _ = read_until_closed(waiting, timeout=10)
                self.assertEqual(file_reply(SMALL), reply)
                self.assertEqual(file_reply(SMALL), harness.exchange(server.port, REQUEST))
                server.stop()
                os.unlink(log)

    def test_descriptor_limit_sheds_the_surplus_and_serves_again(self):
        if harness.EMULATOR:
            self.skipTest("the emulator takes descriptors of its own under the limit, more "
                          "as it goes; the stand-in's cases run under it")
        # What the server's process holds before any connection, and room
        # for 7 more.
        probe = self.start(None)
        limit = len(harness.open_descriptors(probe.proc.pid)) + ROOM
        probe.stop()

        def limited():
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
        server = self.start({"preexec_fn": limited})
        clients = [half_head(server.port) for _ in range(ROOM + 5)]
        for s in clients:
            self.addCleanup(s.close)
        time.sleep(harness.scaled(1))
        late = harness.connect(server.port, 30)  # more than there are descriptors
        self.addCleanup(late.close)
        last_activity = time.monotonic()
        # Those beyond the descriptors left are closed at once, as a
        # connection beyond the 12 is, and the rest are held.
        time.sleep(harness.scaled(1))
        ended, _, _ = select.select(clients + [late], [], [], 0)
        shed = [s for s in clients if s in ended]
        held = [s for s in clients if s not in ended]
        print("%d connections held, %d shed under a limit of %d descriptors"
              % (len(held), len(shed), limit))
        self.assertTrue(shed, "no connection was shed")
        self.assertTrue(held, "no connection was held")
        self.assertLess(len(held), 12)
        self.assertIn(late, ended, "a surplus connection was kept waiting")
        self.check_quiet_and_swept(server, held, last_activity)
        self.assertEqual(file_reply(SMALL), harness.exchange(server.port, REQUEST))

    def test_a_file_that_finds_no_descriptor_is_busy_not_missing(self):
        if harness.EMULATOR:
            self.skipTest("the emulator takes descriptors of its own under the limit")
        probe = self.start(None)
        held = len(harness.open_descriptors(probe.proc.pid))
        probe.stop()
        busy = (b"HTTP/1.1 503 Service Unavailable\r\nServer: Quibel's Web Server\r\n"
                b"Content-Type: text/plain\r\nContent-Length: 26\r\nCache-Control: no-store\r\n"
                b"Retry-After: 1\r\nConnection: close\r\n\r\n"
                b"Busy: out of descriptors.\n")
        missing = harness.error_reply(404, "Not Found")
        # room: descriptors beyond those held before any connection; with
        # one, the connection's socket takes it and its file finds none.
        cases = [(1, REQUEST, busy), (1, b"GET /none.txt HTTP/1.1\r\n\r\n", busy),
                 (2, REQUEST, file_reply(SMALL)),
                 (2, b"GET /none.txt HTTP/1.1\r\n\r\n", missing)]
        for room, request, expected in cases:
            with self.subTest(room=room, request=request):
                def limited(limit=held + room):
                    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
                server = self.start({"preexec_fn": limited})
                self.assertEqual(expected, harness.exchange(server.port, request))
                server.stop()


if __name__ == "__main__":
    if not harness.BINARY:
        print("QBWEB_BINARY is not set")
        raise SystemExit(1)
    unittest.main(verbosity=2)
