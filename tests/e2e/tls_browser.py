"""Chromium and the board's own certificate: a page over the TLS engine
(qbweb_tls_pump) loads once the certificate is trusted in the browser's
NSS database (certutil, as an owner adds it), by the board's name, by
localhost and by its address, and does not load without that trust."""

import os
import shutil
import subprocess
import tempfile
import unittest

import harness
import tls_support
from tls_support import Pump

CHROMIUM = next(
    (p for p in map(shutil.which, ("chromium", "chromium-browser")) if p), None)
harness.require(CHROMIUM is not None, "needs chromium on PATH (Debian package chromium)")
harness.require_tools("certutil")


class Browser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qbweb-tls-browser-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        cls.cert = os.path.join(cls.dir, "cert.pem")
        cls.pump = Pump(os.path.join(cls.dir, "key.pem"), cls.cert,
                        ["router.lan", "127.0.0.1"])
        cls.addClassCleanup(cls.pump.stop)

    def profile(self, trusted):
        """A home folder for Chromium, with the board's certificate in its
        NSS database when trusted."""
        home = tempfile.mkdtemp(dir=self.dir)
        nssdb = "sql:" + os.path.join(home, ".pki", "nssdb")
        os.makedirs(os.path.join(home, ".pki", "nssdb"))
        steps = [["certutil", "-d", nssdb, "-N", "--empty-password"]]
        if trusted:
            steps.append(["certutil", "-d", nssdb, "-A", "-t", "P,,", "-n", "board",
                          "-i", self.cert])
        for step in steps:
            done = subprocess.run(step, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  timeout=60)
            self.assertEqual(done.returncode, 0, done.stdout)
        return home

    def page(self, home, url, resolve=None):
        """The DOM Chromium shows for url, with HOME at home, and its log."""
        env = dict(os.environ, HOME=home)
        command = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu",
                   "--no-first-run", "--user-data-dir=" + os.path.join(home, "profile")]
        if resolve:
            command.append("--host-resolver-rules=MAP %s 127.0.0.1" % resolve)
        done = subprocess.run(command + ["--dump-dom", url], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=harness.scaled(120))
        return done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")

    def test_loads_once_trusted(self):
        trusted = self.profile(True)
        for host, resolve in (("router.lan", "router.lan"), ("localhost", None),
                              ("127.0.0.1", None)):
            with self.subTest(host=host):
                url = "https://%s:%d/" % (host, self.pump.port)
                dom, log = self.page(trusted, url, resolve)
                self.assertIn("hello over TLS", dom, log)

    def test_refused_without_trust(self):
        url = "https://localhost:%d/" % self.pump.port
        dom, log = self.page(self.profile(False), url)
        self.assertNotIn("hello over TLS", dom)
        self.assertIn("ERR_CERT_AUTHORITY_INVALID", log)


if __name__ == "__main__":
    harness.require(tls_support.PUMP != "", "QBWEB_TLS_PUMP names no qbweb_tls_pump")
    unittest.main()
