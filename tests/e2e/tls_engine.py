"""The TLS connection engine driven by real clients through
qbweb_tls_pump, which pumps each connection with one select loop: Python's
ssl with host name checking, curl, Node's https and openssl s_client are
served byte for byte, TLS 1.2 only with the two AEAD suites of
ECDHE-ECDSA, the server's preference first; renegotiation is refused;
sessions resume; close_notify is sent; a handshake one byte a segment
completes; plain HTTP, garbage and a reset mid-record end only their own
connection; a newcomer beyond the pool's contexts is refused until one is
free."""

import os
import re
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import time
import unittest

import harness
import tls_support
from tls_support import BIG, GET, HELLO_REPLY, Pump

harness.require_tools("openssl", "curl")
NAMES = ["router.lan", "127.0.0.1"]
CONTEXTS = 4  # the pool's size in the tests' build (QBWEB_TLS_CONTEXTS)


def read_to_close_notify(s, limit=1 << 22):
    """What s reads until the peer's close_notify; a TCP end without one
    raises ssl.SSLEOFError (ragged ends are not suppressed)."""
    data = b""
    while len(data) < limit:
        piece = s.recv(65536)
        if not piece:
            return data
        data += piece
    return data


class Engine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qbweb-tls-engine-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        cls.key = os.path.join(cls.dir, "key.pem")
        cls.cert = os.path.join(cls.dir, "cert.pem")
        cls.pump = Pump(cls.key, cls.cert, NAMES)
        cls.addClassCleanup(cls.pump.stop)

    def setUp(self):
        self.pump.drain()  # what a failed test before left

    def context(self, **settings):
        c = ssl.create_default_context(cafile=self.cert)
        for name, value in settings.items():
            setattr(c, name, value)
        return c

    def connect(self, context=None, host="localhost", **wrap):
        raw = socket.create_connection(("127.0.0.1", self.pump.port),
                                       timeout=harness.scaled(10))
        return (context or self.context()).wrap_socket(raw, server_hostname=host,
                                                       suppress_ragged_eofs=False, **wrap)

    def exchange(self, request=GET, **connect):
        """One request over a new connection: (reply, cipher, version,
        session, reused), the reply read to the server's close_notify,
        then the client's own close_notify."""
        with self.connect(**connect) as s:
            s.sendall(request)
            reply = read_to_close_notify(s)
            result = (reply, s.cipher()[0], s.version(), s.session, s.session_reused)
            s.unwrap()
        self.assertEqual(self.pump.ended(), 0)
        return result

    def test_clients_served_byte_for_byte(self):
        for host in ("localhost", "router.lan", "127.0.0.1"):
            with self.subTest(host=host):
                reply, cipher, version, _, _ = self.exchange(host=host)
                self.assertEqual(reply, HELLO_REPLY)
                self.assertEqual(version, "TLSv1.2")
                self.assertEqual(cipher, "ECDHE-ECDSA-CHACHA20-POLY1305")
        reply = self.exchange(b"GET /big HTTP/1.1\r\nHost: localhost\r\n\r\n")[0]
        head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % BIG
        self.assertEqual(reply, head + b"0123456789" * (BIG // 10))

        # Node's https, trusting the certificate as its ca, by name.
        harness.require_tools("node")
        script = ("const https = require('https'), fs = require('fs');"
                  "https.get({host: '127.0.0.1', servername: 'localhost', port: %d, path: '/',"
                  " ca: fs.readFileSync(%r)}, r => { let b = ''; r.on('data', d => b += d);"
                  " r.on('end', () => process.stdout.write(r.statusCode + ' ' + b)); })"
                  ".on('error', e => { console.error(e.message); process.exit(1); });"
                  % (self.pump.port, self.cert))
        done = subprocess.run(["node", "-e", script], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60)
        self.assertEqual((done.returncode, done.stdout), (0, b"200 hello over TLS\n"),
                         done.stderr)
        self.assertIsNotNone(self.pump.ended())

        url = "https://localhost:%d/" % self.pump.port
        for args in (["--cacert", self.cert], ["-k"]):
            with self.subTest(curl=args[0]):
                done = subprocess.run(["curl", "-sS", "--max-time", "20"] + args + [url],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      timeout=60)
                self.assertEqual((done.returncode, done.stdout), (0, b"hello over TLS\n"),
                                 done.stderr)
                self.assertIsNotNone(self.pump.ended())

    def test_suites_and_versions(self):
        # Each suite the engine offers, when it is all a client offers.
        for cipher in ("ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"):
            with self.subTest(cipher=cipher):
                c = self.context(maximum_version=ssl.TLSVersion.TLSv1_2)
                c.set_ciphers(cipher)
                self.assertEqual(self.exchange(context=c)[1], cipher)
        # What it refuses: older versions, 1.3 alone, suites without ECDHE-ECDSA
        # AEAD. Each ends its connection with an error.
        refused = [
            ("TLS 1.1", ["-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"]),
            ("TLS 1.0", ["-tls1", "-cipher", "DEFAULT@SECLEVEL=0"]),
            ("TLS 1.3 alone", ["-tls1_3"]),
            ("CBC suites alone", ["-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA256:AES128-SHA"]),
            ("AES-256-GCM alone", ["-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384"]),
            ("RSA suites alone", ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"]),
        ]
        for what, args in refused:
            with self.subTest(what):
                self.pump.drain()
                done = subprocess.run(
                    ["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.pump.port] + args,
                    input=b"", stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
                self.assertNotEqual(done.returncode, 0, done.stdout)
                error = self.pump.ended()
                self.assertIsNotNone(error)
                self.assertNotEqual(error, 0)
        done = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.pump.port,
                               "-tls1_2", "-CAfile", self.cert, "-verify_return_error",
                               "-servername", "localhost", "-quiet"],
                              input=GET, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=60)
        self.assertEqual(done.stdout, HELLO_REPLY, done.stderr)
        self.assertIsNotNone(self.pump.ended())

    def test_renegotiation_refused(self):
        # openssl s_client's R asks for a new handshake mid-connection: the
        # engine answers no_renegotiation, and the client gives up.
        client = subprocess.Popen(["openssl", "s_client", "-connect",
                                   "127.0.0.1:%d" % self.pump.port, "-tls1_2", "-msg"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)
        try:
            client.stdin.write(b"R\n")
            client.stdin.flush()
            out = client.communicate(timeout=harness.scaled(30))[0].decode(errors="replace")
        finally:
            if client.poll() is None:
                client.kill()
                client.wait()
        self.assertIn("RENEGOTIATING", out)
        self.assertIn("<<< TLS 1.2, Alert [length 0002], warning no_renegotiation", out)
        hellos = re.findall(r"^<<< TLS 1.2, Handshake \[length [0-9a-f]+\], ServerHello$", out,
                            re.M)
        self.assertEqual(len(hellos), 1, out)  # no second handshake
        error = self.pump.ended()
        self.assertIsNotNone(error)

    def test_sessions_resume(self):
        c = self.context()
        first = self.exchange(context=c)
        self.assertFalse(first[4])
        second = self.exchange(context=c, session=first[3])
        self.assertEqual(second[0], HELLO_REPLY)
        self.assertTrue(second[4])
        third = self.exchange(context=c, session=second[3])
        self.assertTrue(third[4])

    def test_a_handshake_one_byte_a_segment(self):
        raw = socket.create_connection(("127.0.0.1", self.pump.port), timeout=harness.scaled(10))
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = self.context().wrap_bio(incoming, outgoing, server_hostname="localhost")

        def flush():
            for byte in outgoing.read():
                raw.sendall(bytes([byte]))
                time.sleep(0.001)

        with raw:
            deadline = time.monotonic() + harness.scaled(30)
            while True:
                self.assertLess(time.monotonic(), deadline)
                try:
                    tls.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    flush()
                    piece = raw.recv(65536)
                    self.assertTrue(piece, "the server closed mid-handshake")
                    incoming.write(piece)
            tls.write(GET)
            flush()
            reply = b""
            while True:
                self.assertLess(time.monotonic(), deadline)
                try:
                    piece = tls.read(65536)
                    if not piece:
                        break
                    reply += piece
                except ssl.SSLWantReadError:
                    piece = raw.recv(65536)
                    if not piece:
                        break
                    incoming.write(piece)
                except ssl.SSLZeroReturnError:
                    break  # the server's close_notify
            self.assertEqual(reply, HELLO_REPLY)
        self.assertIsNotNone(self.pump.ended())

    def test_bad_peers_end_only_their_own_connection(self):
        hello = self.client_hello()
        cases = [
            ("plain HTTP", GET, False),
            ("TLS garbage", b"\x16\x03\x03\x00\x05\xff\xff\xff\xff\xff" + bytes(range(256)), False),
            ("a record header and nothing", b"\x16\x03\x01\x40\x00", True),
            ("a reset mid-record", hello[:len(hello) // 2], True),
        ]
        for what, data, reset in cases:
            with self.subTest(what):
                self.pump.drain()
                # a client mid-handshake all along, served at the end
                waiting = socket.create_connection(("127.0.0.1", self.pump.port),
                                                   timeout=harness.scaled(10))
                waiting.sendall(hello[:10])
                s = socket.create_connection(("127.0.0.1", self.pump.port),
                                             timeout=harness.scaled(10))
                s.sendall(data)
                if reset:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    s.close()
                    self.assertIsNotNone(self.pump.ended())
                else:
                    # the engine answers with an alert, or closes, and ends
                    try:
                        answer = harness.read_until_closed(s, timeout=harness.scaled(10))[0]
                    except ConnectionResetError:
                        answer = b""
                    s.close()
                    self.assertTrue(answer == b"" or answer[0] == 0x15, answer)  # an alert
                    self.assertNotEqual(self.pump.ended(), 0)
                self.assertEqual(self.exchange()[0], HELLO_REPLY)
                waiting.close()
                self.assertIsNotNone(self.pump.ended())

    def client_hello(self):
        """A real ClientHello's bytes, from a client that sends nothing more."""
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = self.context().wrap_bio(incoming, outgoing, server_hostname="localhost")
        try:
            tls.do_handshake()
        except ssl.SSLWantReadError:
            pass
        return outgoing.read()

    def test_a_newcomer_beyond_the_pool_is_refused_until_one_is_free(self):
        held = [socket.create_connection(("127.0.0.1", self.pump.port),
                                         timeout=harness.scaled(10)) for _ in range(CONTEXTS)]
        try:
            extra = socket.create_connection(("127.0.0.1", self.pump.port),
                                             timeout=harness.scaled(10))
            with extra:
                self.assertEqual(self.pump.line(), "refused")
                try:
                    self.assertEqual(extra.recv(10), b"")
                except ConnectionResetError:
                    pass
            held.pop().close()
            self.assertEqual(self.pump.ended(), 0)
            self.assertEqual(self.exchange()[0], HELLO_REPLY)
        finally:
            for s in held:
                s.close()
        for _ in held:
            self.assertIsNotNone(self.pump.ended())


if __name__ == "__main__":
    harness.require(tls_support.PUMP != "", "QBWEB_TLS_PUMP names no qbweb_tls_pump")
    unittest.main()
