"""One listening socket for both address families. A client on ::1, one on
127.0.0.1 and an IPv6 socket on ::ffff:127.0.0.1 get the same bytes for
files, error pages and device functions; where the kernel refuses IPv6
sockets the server listens on IPv4 as before, with the same startup, the
same bind failure line and status.

The kernel without IPv6 is stood in for by a shim preloaded into the server
(QBWEB_NO_IPV6, built with the server's own compiler): its socket() fails
with EAFNOSUPPORT for AF_INET6. A statically linked server loads no shim,
so those cases are skipped for such a build, saying why.
"""

import errno
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

import harness
from harness import error_reply, file_reply

SHIM = os.environ.get("QBWEB_NO_IPV6", "")
PAGE = b"<!DOCTYPE html><title>dual</title>\n"
PIECES = bytes(range(256)) * 16 + b"+"               # 4097 bytes: one over a piece
LARGE = bytes((i * 7) & 0xFF for i in range((1 << 20) + 17))
ON = b"update gpio 0 value to 1 success."
OFF = b"update gpio 0 value to 0 success."
NO_DIRECTION = b"update gpio 0 direction failed."

# (name, host, family) of each kind of client.
CLIENTS = [
    ("IPv4 127.0.0.1", "127.0.0.1", socket.AF_INET),
    ("IPv6 ::1", "::1", socket.AF_INET6),
    ("IPv4-mapped ::ffff:127.0.0.1", "::ffff:127.0.0.1", socket.AF_INET6),
]


def ipv6_loopback():
    """True when this machine has ::1 to connect to."""
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def exchange(host, family, port, request):
    """Sends request from a client of family on host; returns every byte
    until the server closes."""
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(harness.scaled(10))
        s.connect((host, port))
        s.sendall(request)
        return harness.read_all(s)


def post(target, body):
    return b"POST %s HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s" % (target, len(body), body)


def without_ipv6_env():
    """The environment of a server whose IPv6 sockets fail. The shim comes
    before a sanitizer build's runtime in the list of loaded libraries,
    which the runtime would otherwise refuse."""
    env = dict(os.environ, LD_PRELOAD=SHIM)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                 "verify_asan_link_order=0"]))
    return env


def preload_missing():
    """Why the shim cannot stand in for a kernel without IPv6 here, or None."""
    if not SHIM or not os.path.exists(SHIM):
        return "QBWEB_NO_IPV6 does not name the built shim (%r)" % SHIM
    if harness.is_static(harness.BINARY):
        return "the server is linked statically, so no library can be preloaded into it"
    return None


def run_to_end(args, env=None):
    r = subprocess.run(harness.server_command(args), stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=harness.scaled(60), env=env)
    return r.returncode, r.stdout, r.stderr


def bind_failure_line():
    """The exact line of a port in use; None under an emulator, whose
    platform numbers its errors its own way (MIPS: 125)."""
    if harness.EMULATOR and not harness.EMULATOR[0].endswith("valgrind"):
        return None
    return ("can not bind to address, %d:%s.\n"
            % (errno.EADDRINUSE, os.strerror(errno.EADDRINUSE))).encode()


class BothFamilies(harness.ServerTest):
    """Every kind of client gets the same bytes, and the bytes are the
    expected ones (the same wrong reply for all would not pass)."""

    FILES = {"index.html": PAGE, "empty.txt": b"", "pieces.bin": PIECES,
             "sub/large.bin": LARGE}

    def gpio_dir(self):
        # As root, a fake exported line shows that the function really ran
        # for each client; elsewhere it answers that the line is missing.
        if not harness.is_root():
            return None
        tree = harness.gpio_tree()
        self.addCleanup(tree.cleanup)
        self.tree = tree.name
        return tree.name

    def test_same_bytes_for_every_family(self):
        on, off, invalid = ((ON, OFF, b"Invalid parameter.") if harness.is_root()
                            else (NO_DIRECTION,) * 3)
        cases = [
            ("root page", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", file_reply(PAGE)),
            ("empty file", b"GET /empty.txt HTTP/1.1\r\n\r\n", file_reply(b"")),
            ("4097 bytes", b"GET /pieces.bin HTTP/1.1\r\n\r\n", file_reply(PIECES)),
            ("1 MiB + 17 in a folder", b"GET /sub/large.bin HTTP/1.0\r\n\r\n",
             file_reply(LARGE)),
            ("missing file", b"GET /nothing.html HTTP/1.1\r\n\r\n",
             error_reply(404, "Not Found")),
            ("parent folder", b"GET /../etc/passwd HTTP/1.1\r\n\r\n",
             error_reply(403, "Forbidden")),
            ("HEAD", b"HEAD / HTTP/1.1\r\n\r\n", error_reply(501, "Not Implemented")),
            ("POST to a file", post(b"/index.html", b"on"), error_reply(404, "Not Found")),
            ("head without its end", b"GET /" + b"a" * 4091,
             error_reply(413, "Request too large")),
            ("content over 1 MiB", b"POST /cgi-bin/gpio0ctrl HTTP/1.1\r\n"
             b"Content-Length: 1048577\r\n\r\n", error_reply(413, "Request too large")),
            ("function on", b"GET /cgi-bin/gpio0ctrl?on HTTP/1.1\r\n\r\n", on),
            ("function off by POST", post(b"/cgi-bin/gpio0ctrl", b"off"), off),
            ("function, bad parameter", b"GET /cgi-bin/gpio0ctrl?up HTTP/1.1\r\n\r\n",
             invalid),
            ("unknown function", b"GET /cgi-bin/nothing HTTP/1.1\r\n\r\n",
             error_reply(404, "Not Found")),
        ]
        for name, request, expected in cases:
            for client, host, family in CLIENTS:
                with self.subTest(name, client=client):
                    if harness.is_root() and expected in (ON, OFF):
                        with open(os.path.join(self.tree, "gpio0", "value"), "wb"):
                            pass  # emptied: the value seen after the call is this client's
                    self.assertEqual(expected, exchange(host, family, self.port, request))
                    if harness.is_root() and expected in (ON, OFF):
                        with open(os.path.join(self.tree, "gpio0", "value"), "rb") as f:
                            self.assertEqual(b"1\0" if expected == ON else b"0\0", f.read())
        self.assertTrue(self.server.alive())

    def test_clients_of_both_families_at_once(self):
        # Half-sent requests from each family wait side by side in the
        # one loop; each is answered once it is complete.
        waiting = []
        for client, host, family in CLIENTS * 2:
            s = socket.socket(family, socket.SOCK_STREAM)
            self.addCleanup(s.close)
            s.settimeout(harness.scaled(10))
            s.connect((host, self.port))
            s.sendall(b"GET /pieces.bin HTTP/1.1\r\nHost: ")
            waiting.append((client, s))
        for client, s in reversed(waiting):
            with self.subTest(client=client):
                s.sendall(b"x\r\n\r\n")
                self.assertEqual(file_reply(PIECES), harness.read_all(s))


# (name, family, address, IPV6_V6ONLY or None) of each listener that holds
# the port the server is told to use.
HOLDERS = [
    ("IPv4 loopback", socket.AF_INET, "127.0.0.1", None),
    ("IPv4 any address", socket.AF_INET, "0.0.0.0", None),
    ("IPv6 loopback", socket.AF_INET6, "::1", 1),
    ("IPv6 any address, IPv6 only", socket.AF_INET6, "::", 1),
    ("IPv6 any address, dual-stack", socket.AF_INET6, "::", 0),
]


def assert_port_held_fails(test, env=None, families=(socket.AF_INET, socket.AF_INET6)):
    """For each holder of one of families, the server started on its port
    prints the bind failure line, and nothing else, and exits with 255."""
    root = tempfile.TemporaryDirectory(prefix="qbweb-bind-")
    test.addCleanup(root.cleanup)
    for name, family, address, v6only in HOLDERS:
        if family not in families:
            continue
        with test.subTest(name), socket.socket(family, socket.SOCK_STREAM) as held:
            if v6only is not None:
                held.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, v6only)
            held.bind((address, 0))
            held.listen(1)
            status, out, err = run_to_end([held.getsockname()[1], root.name], env)
            test.assertEqual(255, status)
            test.assertEqual(b"", err)
            expected = bind_failure_line()
            if expected is None:
                test.assertRegex(out, rb"\Acan not bind to address, [0-9]+:[^\n]+\.\n\Z")
            else:
                test.assertEqual(expected, out)


class BindFailure(unittest.TestCase):
    def test_port_held_on_either_family(self):
        assert_port_held_fails(self)


class WithoutIPv6(unittest.TestCase):
    """The server on a kernel that refuses IPv6 sockets: IPv4 as before."""

    def setUp(self):
        why = preload_missing()
        if why is not None:
            if harness.IN_CI and not SHIM:
                self.fail(why)
            self.skipTest(why + "; this build shows no fallback")
        root = harness.document_root({"index.html": PAGE, "pieces.bin": PIECES})
        self.addCleanup(root.cleanup)
        self.root = root.name

    def test_serves_ipv4_clients_and_writes_nothing(self):
        server = harness.Server(self.root, popen_args={"env": without_ipv6_env()})
        try:
            cases = [
                (b"GET / HTTP/1.1\r\n\r\n", file_reply(PAGE)),
                (b"GET /pieces.bin HTTP/1.1\r\n\r\n", file_reply(PIECES)),
                (b"GET /nothing HTTP/1.1\r\n\r\n", error_reply(404, "Not Found")),
                (b"GET /cgi-bin/gpio0ctrl?on HTTP/1.1\r\n\r\n", NO_DIRECTION),
            ]
            for request, expected in cases:
                with self.subTest(request=request):
                    self.assertEqual(expected, exchange("127.0.0.1", socket.AF_INET,
                                                        server.port, request))
            # Only the IPv4 socket listens: the shim did take effect.
            if ipv6_loopback():
                with self.assertRaises(ConnectionRefusedError):
                    exchange("::1", socket.AF_INET6, server.port, b"GET / HTTP/1.1\r\n\r\n")
            self.assertTrue(server.alive())
        finally:
            server.proc.terminate()
            out, err = server.proc.communicate(timeout=harness.scaled(30))
            server.stop(expect_exit=True)
        self.assertEqual(b"", out)
        self.assertEqual(b"", err)

    def test_port_held_on_ipv4_fails_the_bind(self):
        assert_port_held_fails(self, without_ipv6_env(), families=(socket.AF_INET,))


# A call on the listening socket at startup as strace shows it, with the
# descriptor left out: "setsockopt(SOL_TCP, TCP_CORK, [1], 4) = 0".
STARTUP_CALL = re.compile(r"^(?:\d+ +)?(socket|setsockopt|bind|listen)\((?:\d+, )?(.*)\) += (-?\d+)")
MAPPED_ON = "setsockopt(SOL_IPV6, IPV6_V6ONLY, [0], 4) = 0"


def traced_children(pid):
    """The processes that process pid started."""
    children = []
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/children" % (pid, task)) as f:
            children += [int(n) for n in f.read().split()]
    return children


class StartupCalls(unittest.TestCase):
    """Both sockets get the same options, the send time-out and the cork
    included, before they bind; only the family, the mapped addresses and
    the address differ. Native builds only: under an emulator strace would
    show the emulator's calls."""

    def startup_calls(self, env):
        """The listening socket's calls of a server started with env, up to
        its listen, each as "name(arguments) = result"."""
        strace = shutil.which("strace")
        if strace is None:
            if harness.IN_CI:
                self.fail("strace is not installed")
            self.skipTest("strace is not installed")
        env = dict(env)
        # A sanitizer build's leak check can not run under ptrace.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        with tempfile.TemporaryDirectory(prefix="qbweb-trace-") as d:
            trace = os.path.join(d, "trace")
            port = harness.free_port()
            proc = subprocess.Popen([strace, "-f", "-qq", "-o", trace,
                                     "-e", "trace=socket,setsockopt,bind,listen",
                                     harness.BINARY, str(port), d],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
            try:
                harness.settle(port)
            finally:
                # Ended, strace would leave the server running: end the
                # server, and strace ends with it.
                for child in traced_children(proc.pid):
                    os.kill(child, signal.SIGTERM)
                try:
                    out, _ = proc.communicate(timeout=harness.scaled(30))
                except subprocess.TimeoutExpired:
                    proc.kill()
                    out, _ = proc.communicate(timeout=harness.scaled(30))
            self.assertEqual(b"", out)
            with open(trace) as f:
                calls = ["%s(%s) = %s" % m.groups()
                         for m in map(STARTUP_CALL.match, f.read().splitlines()) if m]
        # up to the listen: the log's datagram socket comes after it
        listens = [i for i, c in enumerate(calls) if c.startswith("listen(")]
        return port, calls[:listens[0] + 1] if listens else calls

    def split(self, calls):
        """(socket call, options, bind call, listen call) of a startup."""
        self.assertEqual(3, len([c for c in calls if not c.startswith("setsockopt")]), calls)
        self.assertTrue(calls[0].startswith("socket("), calls)
        self.assertTrue(calls[-1].startswith("listen("), calls)
        self.assertTrue(calls[-2].startswith("bind("), calls)
        return calls[0], calls[1:-2], calls[-2], calls[-1]

    def test_both_sockets_get_the_same_options(self):
        if harness.EMULATOR:
            self.skipTest("strace would show the emulator's calls, not the server's")
        port, calls = self.startup_calls(os.environ)
        made, options, bound, listened = self.split(calls)
        self.assertRegex(made, r"^socket\(AF_INET6, SOCK_STREAM, IPPROTO_TCP\) = \d+$")
        self.assertEqual(MAPPED_ON, options[0], "mapped addresses first, before the bind")
        for name in ("SO_REUSEADDR, [1]", "SO_SNDTIMEO", "TCP_CORK, [1]"):
            self.assertEqual(1, sum(name in o for o in options), (name, options))
        self.assertTrue(all(o.endswith(" = 0") for o in options), options)
        self.assertRegex(bound, r'^bind\(\{sa_family=AF_INET6, sin6_port=htons\(%d\), .*'
                         r'inet_pton\(AF_INET6, "::", &sin6_addr\).*\}, 28\) = 0$' % port)
        self.assertEqual("listen(128) = 0", listened)

        why = preload_missing()
        if why is not None:
            self.skipTest(why + "; the IPv4 socket's calls are not shown")
        # The shim answers for the IPv6 socket itself, so it is not traced.
        port, calls = self.startup_calls(without_ipv6_env())
        made, fallback_options, bound, listened = self.split(calls)
        self.assertRegex(made, r"^socket\(AF_INET, SOCK_STREAM, IPPROTO_TCP\) = \d+$")
        self.assertEqual(options[1:], fallback_options)
        self.assertEqual('bind({sa_family=AF_INET, sin_port=htons(%d), '
                         'sin_addr=inet_addr("0.0.0.0")}, 16) = 0' % port, bound)
        self.assertEqual("listen(128) = 0", listened)


if __name__ == "__main__":
    if not harness.BINARY:
        print("QBWEB_BINARY is not set")
        sys.exit(1)
    harness.require(ipv6_loopback(), "needs IPv6 on loopback (::1)")
    unittest.main(verbosity=2)
