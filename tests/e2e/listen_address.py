"""The addresses to listen on (QBWEB_LISTEN), in the server built to take
them (QBWEB_LISTEN_BINARY): a table of rows, each an address list and the
addresses that answer and those that do not, or the one line that refuses
the start; and on a LAN in a network namespace of its own, a server bound
to the LAN address is reachable there and not on another address of the
same machine. The default build takes the variable too; an empty one
means every address. Root, unshare and ip
needed for the namespace (in CI they must be there)."""

import os
import socket
import subprocess
import sys
import time
import unittest

import harness
from harness import file_reply

INSIDE = "QBWEB_LISTEN_INSIDE"
PAGE = b"page\n"
REQUEST = b"GET /page.txt HTTP/1.1\r\n\r\n"
LISTEN_BINARY = os.environ.get("QBWEB_LISTEN_BINARY", "")


def answers(address, port):
    """The reply from address:port, or None when nothing listens there."""
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    try:
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.settimeout(harness.scaled(5))
            s.connect((address, port))
            s.sendall(REQUEST)
            return harness.read_all(s)
    except OSError:
        return None


def start(binary, listen, root, port):
    env = dict(os.environ, QBWEB_LISTEN=listen)
    return subprocess.Popen(harness.EMULATOR + [binary, str(port), root], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def stop(proc):
    """Ends a server started here as the harness ends its own, with SIGTERM,
    so that a server under memcheck still writes its report."""
    proc.terminate()
    try:
        proc.communicate(timeout=harness.scaled(30))
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()


def wait_answering(proc, address, port):
    deadline = time.monotonic() + harness.scaled(10)
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError("the server ended: %r" % (proc.communicate(),))
        if answers(address, port) is not None:
            return
        time.sleep(0.05)
    raise AssertionError("nothing answers on %s" % address)


class ListenAddresses(unittest.TestCase):
    def setUp(self):
        if not LISTEN_BINARY:
            if harness.IN_CI:
                self.fail("QBWEB_LISTEN_BINARY is not set")
            self.skipTest("QBWEB_LISTEN_BINARY is not set (run the test through CTest)")
        if harness.GUEST:
            self.skipTest("the guest's server listens where the guest forwards")
        d = harness.document_root({"page.txt": PAGE})
        self.addCleanup(d.cleanup)
        self.root = d.name

    def test_addresses_answer_where_listed(self):
        v6 = socket.has_ipv6 and answers_on_v6_loopback()
        rows = [
            ("127.0.0.1", ["127.0.0.1"], ["::1"] if v6 else []),
            ("::1", ["::1"], ["127.0.0.1"]) if v6 else None,
            ("127.0.0.1,::1", ["127.0.0.1", "::1"], []) if v6 else None,
            (" 127.0.0.1 \t127.0.0.2 , 127.0.0.3", ["127.0.0.1", "127.0.0.2", "127.0.0.3"],
             ["127.0.0.4"]),
            ("", ["127.0.0.1", "127.0.0.5"] + (["::1"] if v6 else []), []),
        ]
        for listen, reached, unreached in filter(None, rows):
            with self.subTest(listen=listen):
                port = harness.free_port()
                proc = start(LISTEN_BINARY, listen, self.root, port)
                try:
                    wait_answering(proc, reached[0], port)
                    for a in reached:
                        self.assertEqual(file_reply(PAGE), answers(a, port), a)
                    for a in unreached:
                        self.assertIsNone(answers(a, port), a)
                finally:
                    stop(proc)

    def test_a_bad_list_refuses_the_start_with_one_line(self):
        rows = [
            ("bogus", b"can not listen on bogus, not an address.\n"),
            ("127.0.0.1,300.1.1.1", b"can not listen on 300.1.1.1, not an address.\n"),
            ("fd00::1::2", b"can not listen on fd00::1::2, not an address.\n"),
            ("127.0.0.1 127.0.0.2 127.0.0.3 127.0.0.4 127.0.0.5",
             b"can not listen on 127.0.0.5, more than 4 addresses.\n"),
            ("x" * 80, b"can not listen on " + b"x" * 47 + b", not an address.\n"),
        ]
        for listen, line in rows:
            with self.subTest(listen=listen):
                proc = start(LISTEN_BINARY, listen, self.root, harness.free_port())
                out, err = proc.communicate(timeout=harness.scaled(10))
                self.assertEqual((255, line, b""), (proc.returncode, out, err))

    def test_the_server_as_built_takes_the_choice_and_without_one_every_address(self):
        # The default build offers the choice (QBWEB_LISTEN_CHOICE is on
        # unless turned off): a word that is no address refuses its start,
        # and an empty list listens on every address.
        if os.environ.get("QBWEB_LISTEN_CHOICE_BUILD", "1") == "1":
            proc = start(harness.BINARY, "bogus", self.root, harness.free_port())
            out, err = proc.communicate(timeout=harness.scaled(10))
            self.assertEqual((255, b"can not listen on bogus, not an address.\n", b""),
                             (proc.returncode, out, err))
        port = harness.free_port()
        proc = start(harness.BINARY, "", self.root, port)
        try:
            wait_answering(proc, "127.0.0.1", port)
            self.assertEqual(file_reply(PAGE), answers("127.0.0.2", port))
        finally:
            stop(proc)

    def test_bound_to_the_lan_address_alone(self):
        status, output = harness.in_network_namespace(self, __file__, INSIDE, ("ip",), 120)
        self.assertEqual(0, status, output)
        self.assertIn("Ran 1 test", output)
        self.assertNotIn("skipped", output)


def answers_on_v6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@unittest.skipUnless(os.environ.get(INSIDE), "runs in the namespace that ListenAddresses makes")
class OnTheLan(unittest.TestCase):
    """A LAN side (192.168.1.1, fd00:0:0:1::1 on a veth pair's board end)
    and a WAN side (10.0.0.1 on the loopback device) of one board."""

    def test_the_lan_address_answers_and_the_wan_address_does_not(self):
        run = lambda *a: subprocess.run(list(a), check=True)
        run("ip", "link", "set", "lo", "up")
        run("ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1")
        run("ip", "addr", "add", "192.168.1.1/24", "dev", "lan0")
        run("ip", "addr", "add", "192.168.1.2/24", "dev", "lan1")
        run("ip", "addr", "add", "fd00:0:0:1::1/64", "dev", "lan0", "nodad")
        run("ip", "addr", "add", "fd00:0:0:1::2/64", "dev", "lan1", "nodad")
        run("ip", "link", "set", "lan0", "up")
        run("ip", "link", "set", "lan1", "up")
        run("ip", "addr", "add", "10.0.0.1/8", "dev", "lo")
        with harness.document_root({"page.txt": PAGE}) as root:
            port = harness.free_port()
            proc = start(LISTEN_BINARY, "192.168.1.1, fd00:0:0:1::1", root, port)
            try:
                wait_answering(proc, "192.168.1.1", port)
                self.assertEqual(file_reply(PAGE), answers("192.168.1.1", port))
                self.assertEqual(file_reply(PAGE), answers("fd00:0:0:1::1", port))
                for other in ("10.0.0.1", "127.0.0.1", "::1", "192.168.1.2"):
                    self.assertIsNone(answers(other, port), other)
            finally:
                stop(proc)


if __name__ == "__main__":
    if not harness.BINARY:
        print("QBWEB_BINARY is not set")
        sys.exit(1)
    unittest.main(verbosity=2, argv=sys.argv + (["OnTheLan"] if os.environ.get(INSIDE)
                                                else ["ListenAddresses"]))
