"""sslscan against the TLS engine (through qbweb_tls_pump): TLS 1.2 only
(SSLv2, SSLv3, TLS 1.0, 1.1 and 1.3 refused), exactly the two AEAD suites
of ECDHE-ECDSA on P-256 with ChaCha20-Poly1305 preferred, no
renegotiation, not vulnerable to heartbleed, and the certificate the
scanner sees is the board's own."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness
import tls_support
from tls_support import Pump

harness.require_tools("sslscan")


class Scan(unittest.TestCase):
    def test_only_tls12_with_two_aead_suites(self):
        folder = tempfile.mkdtemp(prefix="qbweb-tls-scan-")
        self.addCleanup(shutil.rmtree, folder, True)
        with Pump(os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem"),
                  ["router.lan", "127.0.0.1"]) as pump:
            done = subprocess.run(["sslscan", "--no-colour", "127.0.0.1:%d" % pump.port],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  timeout=harness.scaled(300))
        out = done.stdout.decode(errors="replace")
        self.assertEqual(done.returncode, 0, out)
        protocols = dict(re.findall(r"^(SSLv[23]|TLSv1\.[0-3])\s+(enabled|disabled)$", out, re.M))
        self.assertEqual(protocols, {"SSLv2": "disabled", "SSLv3": "disabled",
                                     "TLSv1.0": "disabled", "TLSv1.1": "disabled",
                                     "TLSv1.2": "enabled", "TLSv1.3": "disabled"}, out)
        suites = re.findall(r"^(Preferred|Accepted)\s+(TLSv1\.\d)\s+\d+ bits\s+(\S+)\s+(.*)$",
                            out, re.M)
        self.assertEqual([s[:3] for s in suites],
                         [("Preferred", "TLSv1.2", "ECDHE-ECDSA-CHACHA20-POLY1305"),
                          ("Accepted", "TLSv1.2", "ECDHE-ECDSA-AES128-GCM-SHA256")], out)
        for suite in suites:
            self.assertTrue(suite[3].startswith("Curve P-256 DHE 256"), suite)
        self.assertIn("Session renegotiation not supported", out)
        self.assertIn("TLSv1.2 not vulnerable to heartbleed", out)
        self.assertNotIn("Compression enabled", out)
        self.assertIn("Altnames: DNS:router.lan, DNS:localhost, IP Address:127.0.0.1", out)
        self.assertIn("Signature Algorithm: ecdsa-with-SHA256", out)


if __name__ == "__main__":
    harness.require(tls_support.PUMP != "", "QBWEB_TLS_PUMP names no qbweb_tls_pump")
    unittest.main()
