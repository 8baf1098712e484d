"""Content storage within the build's budget: a request whose content would
take the storage held by all connections beyond the budget gets 503 with
Retry-After at once, and the server lives on and serves; storage given
back is taken again. The server here is the build with a budget of 4 MiB
(QBWEB_SMALL_BUDGET_BINARY); under a memory limit of 8 MiB, where twelve
clients holding 1 MiB each end the build with 12 MiB, it lives on."""

import os
import select
import tempfile
import time
import unittest

import harness
from harness import error_reply, read_until_closed

MIB = 1 << 20
BUDGET = 4 * MIB
LIMIT = 8 * MIB
NOT_FOUND = error_reply(404, "Not Found")
HEAD = b"POST /cgi-bin/nosuch HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % MIB


def memory_cgroup(limit):
    """A new memory cgroup of at most limit bytes, no swap: returns its
    folder, or None where none can be made (no memory controller, no
    right to make one)."""
    unified = "/sys/fs/cgroup/cgroup.controllers"
    try:
        if os.path.exists(unified) and "memory" in open(unified).read().split():
            try:
                with open("/sys/fs/cgroup/cgroup.subtree_control", "w") as f:
                    f.write("+memory")
            except OSError:
                pass
            path = tempfile.mkdtemp(prefix="qbweb-budget-", dir="/sys/fs/cgroup")
            files = {"memory.max": limit, "memory.swap.max": 0}
        elif os.path.isdir("/sys/fs/cgroup/memory"):
            path = tempfile.mkdtemp(prefix="qbweb-budget-", dir="/sys/fs/cgroup/memory")
            files = {"memory.limit_in_bytes": limit, "memory.memsw.limit_in_bytes": limit}
        else:
            return None
    except OSError:
        return None
    for name, value in files.items():
        if os.path.exists(os.path.join(path, name)):
            with open(os.path.join(path, name), "w") as f:
                f.write(str(value))
    return path


def cgroup_remove(path):
    deadline = time.monotonic() + 10
    while True:
        try:
            os.rmdir(path)
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


class ContentBudget(unittest.TestCase):
    def setUp(self):
        root = harness.document_root({"small.txt": b"small\n"})
        self.addCleanup(root.cleanup)
        self.root = root.name

    def server(self, binary, cgroup=None):
        popen_args = None
        if cgroup is not None:
            procs = os.path.join(cgroup, "cgroup.procs")

            def enter():
                with open(procs, "w") as f:
                    f.write(str(os.getpid()))
            popen_args = {"preexec_fn": enter}
        saved = harness.BINARY
        harness.BINARY = binary
        try:
            server = harness.Server(self.root, popen_args=popen_args)
        finally:
            harness.BINARY = saved
        harness.settle(server.port)
        return server

    def hold_twelve(self, server):
        """Twelve clients announce 1 MiB of content each, one after the
        other. Returns (the clients whose content has storage, the replies
        of the others, each read whole)."""
        clients = []
        for _ in range(12):
            s = harness.connect(server.port, 30)
            self.addCleanup(s.close)
            s.sendall(HEAD)
            time.sleep(0.1 * harness.TIME_SCALE)  # its head is taken before the next one's
            clients.append(s)
        # all looked at once: the idle sweep would end the held ones while
        # each was waited for in turn
        ended, _, _ = select.select(clients, [], [], 0.2 * harness.TIME_SCALE)
        held = [s for s in clients if s not in ended]
        refused = [read_until_closed(s, timeout=10)[0] for s in clients if s in ended]
        return held, refused

    def check_budget_kept(self, server):
        # Fault: content storage had no bound beside the slots, twelve
        # times the largest content, more than a small board has.
        held, refused = self.hold_twelve(server)
        self.assertEqual(BUDGET // MIB, len(held), "content storage beyond the budget")
        self.assertEqual([harness.busy_reply()] * (12 - len(held)), refused)
        for s in held:  # their content comes whole and is answered
            s.sendall(b"c" * MIB)
        for s in held:
            self.assertEqual(NOT_FOUND, read_until_closed(s, timeout=30)[0])
        self.assertTrue(server.alive())
        # the storage given back is there for the next ones
        held, refused = self.hold_twelve(server)
        self.assertEqual(BUDGET // MIB, len(held), "storage given back was not taken again")
        for s in held:
            s.sendall(b"c" * MIB)
            self.assertEqual(NOT_FOUND, read_until_closed(s, timeout=30)[0])
        self.assertEqual(b"HTTP/1.1 200 OK", harness.exchange(
            server.port, b"GET /small.txt HTTP/1.1\r\n\r\n")[:15])

    def small_budget_binary(self):
        binary = os.environ.get("QBWEB_SMALL_BUDGET_BINARY", "")
        harness.require(binary, "QBWEB_SMALL_BUDGET_BINARY is not set (run the test through CTest)")
        return binary

    def test_requests_beyond_the_budget_get_503(self):
        server = self.server(self.small_budget_binary())
        self.addCleanup(server.stop)
        self.check_budget_kept(server)

    def test_the_budget_keeps_the_server_alive_under_a_memory_limit(self):
        if harness.EMULATOR:
            self.skipTest("the emulator's own memory would count against the limit")
        harness.require(harness.is_root(), "needs root to make a memory cgroup")
        binary = self.small_budget_binary()
        with open(binary, "rb") as f:
            if b"__asan_init" in f.read():
                self.skipTest("the sanitizers' runtime holds memory beyond the limit")
        cgroup = memory_cgroup(LIMIT)
        harness.require(cgroup is not None, "no memory cgroup can be made here")
        self.addCleanup(cgroup_remove, cgroup)
        # The limit is real: the build with the default budget, 12 MiB,
        # does not live through twelve clients holding 1 MiB each.
        default = self.server(harness.BINARY, cgroup)
        clients = []
        try:
            for _ in range(12):
                s = harness.connect(default.port, 30)
                self.addCleanup(s.close)
                clients.append(s)
                s.sendall(HEAD + b"c" * (MIB - 1))
        except OSError:
            pass  # ended while it took the content in
        deadline = time.monotonic() + harness.scaled(10)
        while default.alive() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(default.alive(), "the memory limit did not bite")
        default.stop(expect_exit=True)
        for s in clients:
            s.close()

        server = self.server(binary, cgroup)
        self.addCleanup(server.stop)
        self.check_budget_kept(server)
        self.assertTrue(server.alive(), "killed under the memory limit")


if __name__ == "__main__":
    if not harness.BINARY:
        print("QBWEB_BINARY is not set")
        raise SystemExit(1)
    unittest.main(verbosity=2)
