"""The server's key and certificate files, through qbweb_tls_pump, which
reads or makes them as the server does at start: made at first start (mode
0600, PEM, a certificate that openssl verifies against itself and that
names the board), reused after, provisioned ones (openssl's, SEC1 and
PKCS#8 keys, a chain) used as they are, and every file that cannot be used
refused with one line and status 255, nothing made in its place."""

import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

import harness
import tls_support
from tls_support import Pump, pump_fails

harness.require_tools("openssl")
NAMES = ["router.lan", "192.168.1.1", "fd00::1", "127.0.0.1"]


def openssl(*args, data=None):
    done = subprocess.run(["openssl"] + list(args), input=data, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=60)
    return done.returncode, done.stdout.decode(errors="replace")


def openssl_fingerprint(cert):
    status, out = openssl("x509", "-in", cert, "-noout", "-fingerprint", "-sha256")
    assert status == 0, out
    return out.strip().split("=", 1)[1]


class Keys(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qbweb-tls-keys-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.key = os.path.join(self.dir, "key.pem")
        self.cert = os.path.join(self.dir, "cert.pem")

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_made_at_first_start_and_reused_after(self):
        with Pump(self.key, self.cert, NAMES) as pump:
            self.assertTrue(pump.made)
            first = pump.fingerprint
        for path in (self.key, self.cert):
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, path)
        self.assertEqual(sorted(os.listdir(self.dir)), ["cert.pem", "key.pem"])  # no .new left
        self.assertTrue(self.read(self.key).startswith(b"-----BEGIN EC PRIVATE KEY-----\n"))
        self.assertEqual(openssl("verify", "-CAfile", self.cert, self.cert),
                         (0, self.cert + ": OK\n"))
        status, text = openssl("x509", "-in", self.cert, "-noout", "-text")
        self.assertEqual(status, 0, text)
        self.assertIn("Subject: CN = router.lan", text)
        self.assertIn("Issuer: CN = router.lan", text)
        self.assertIn("ecdsa-with-SHA256", text)
        self.assertIn("NIST CURVE: P-256", text)
        self.assertIn("TLS Web Server Authentication", text)
        self.assertNotIn("CA:TRUE", text)
        names = re.search(r"Subject Alternative Name: *\n *(.*)\n", text).group(1)
        self.assertEqual(names, "DNS:router.lan, DNS:localhost, IP Address:192.168.1.1, "
                                "IP Address:FD00:0:0:0:0:0:0:1, IP Address:127.0.0.1")
        self.assertEqual(first, openssl_fingerprint(self.cert))
        status, out = openssl("ec", "-in", self.key, "-noout", "-check")
        self.assertEqual(status, 0, out)

        key, cert = self.read(self.key), self.read(self.cert)
        with Pump(self.key, self.cert, NAMES) as pump:
            self.assertFalse(pump.made)
            self.assertEqual(pump.fingerprint, first)
        self.assertEqual((self.read(self.key), self.read(self.cert)), (key, cert))

    def test_this_machines_names_by_default(self):
        with Pump(self.key, self.cert):
            pass
        status, text = openssl("x509", "-in", self.cert, "-noout", "-text")
        self.assertIn("DNS:localhost", text)
        self.assertIn("IP Address:127.0.0.1", text)
        self.assertIn("Subject: CN = " + os.uname().nodename[:63], text)

    def test_provisioned_files_used_as_they_are(self):
        # SEC1 ("EC PRIVATE KEY") and PKCS#8 ("PRIVATE KEY") keys, and a chain
        # of the server's certificate and its issuer's.
        ca_key, ca_cert = os.path.join(self.dir, "ca.key"), os.path.join(self.dir, "ca.pem")
        csr = os.path.join(self.dir, "server.csr")
        steps = [
            ["ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", ca_key],
            ["req", "-x509", "-new", "-key", ca_key, "-subj", "/CN=test CA", "-days", "30",
             "-out", ca_cert],
        ]
        for step in steps:
            status, out = openssl(*step)
            self.assertEqual(status, 0, out)
        for form in (["ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", self.key],
                     ["genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                      "-out", self.key]):
            with self.subTest(form=form[0]):
                for path in (self.key, self.cert):
                    if os.path.exists(path):
                        os.unlink(path)
                for step in (form,
                             ["req", "-new", "-key", self.key, "-subj", "/CN=localhost",
                              "-out", csr],
                             ["x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
                              "-days", "30", "-out", self.cert]):
                    status, out = openssl(*step)
                    self.assertEqual(status, 0, out)
                server_cert = self.read(self.cert)
                with open(self.cert, "ab") as f:
                    f.write(self.read(ca_cert))
                key_text = self.read(self.key)
                with Pump(self.key, self.cert) as pump:
                    self.assertFalse(pump.made)
                    self.assertEqual(pump.fingerprint, openssl_fingerprint(self.cert))
                    status, out = openssl("s_client", "-connect", "127.0.0.1:%d" % pump.port,
                                          "-showcerts", "-CAfile", ca_cert,
                                          "-verify_return_error", data=b"")
                    self.assertEqual(status, 0, out)
                    self.assertEqual(out.count("-----BEGIN CERTIFICATE-----"), 2, out)
                self.assertEqual(self.read(self.key), key_text)
                self.assertTrue(self.read(self.cert).startswith(server_cert))

    def write(self, path, data, mode=0o600):
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)

    def test_files_that_cannot_be_used_stop_the_start(self):
        made = os.path.join(self.dir, "made")
        os.mkdir(made)
        made_key, made_cert = os.path.join(made, "key.pem"), os.path.join(made, "cert.pem")
        with Pump(made_key, made_cert, NAMES):
            pass
        other = os.path.join(self.dir, "other")
        os.mkdir(other)
        with Pump(os.path.join(other, "key.pem"), os.path.join(other, "cert.pem"), NAMES):
            pass
        good_key, good_cert = self.read(made_key), self.read(made_cert)
        body = good_key.splitlines()
        corrupt = b"\n".join(body[:1] + [body[1][:20] + b"!!" + body[1][22:]] + body[2:]) + b"\n"
        rsa = os.path.join(self.dir, "rsa.pem")
        rsa_cert = os.path.join(self.dir, "rsa-cert.pem")
        p384 = os.path.join(self.dir, "p384.pem")
        for step in (["genrsa", "-out", rsa, "1024"],
                     ["req", "-x509", "-new", "-key", rsa, "-subj", "/CN=rsa", "-days", "30",
                      "-out", rsa_cert],
                     ["ecparam", "-name", "secp384r1", "-genkey", "-noout", "-out", p384]):
            status, out = openssl(*step)
            self.assertEqual(status, 0, out)

        key_file = "qbweb: can not use the TLS file %s: " % self.key
        cert_file = "qbweb: can not use the TLS file %s: " % self.cert
        cases = [
            # (what, key bytes or None for a folder, key mode, cert bytes or None, line)
            ("a key file that others may write", good_key, 0o602, good_cert,
             key_file + "others may write it."),
            ("a corrupt key", corrupt, 0o600, good_cert, key_file + "it holds no PEM private key."),
            ("no PEM at all", b"\x00\xff garbage\n", 0o600, good_cert,
             key_file + "it holds no PEM private key."),
            ("a key that is a folder", None, 0o700, good_cert,
             key_file + "it is not a regular file."),
            ("an RSA key", self.read(rsa), 0o600, good_cert,
             key_file + "its key is not a P-256 key."),
            ("a P-384 key", self.read(p384), 0o600, good_cert,
             key_file + "its key is not a P-256 key."),
            ("a key without its certificate", good_key, 0o600, None,
             cert_file + "there is no certificate for the key."),
            ("a certificate of another key", good_key, 0o600,
             self.read(os.path.join(other, "cert.pem")),
             cert_file + "its first certificate is not for the key."),
            ("a certificate of an RSA key", good_key, 0o600, self.read(rsa_cert),
             cert_file + "its first certificate holds no P-256 key."),
            ("a certificate file without a certificate", good_key, 0o600, good_key,
             cert_file
             + "it holds no PEM certificate, or more than 4, or more than 8 KiB of them."),
            ("a certificate that others may write", good_key, 0o600, good_cert + b"", None),
        ]
        for what, key, mode, cert, line in cases:
            with self.subTest(what):
                for path in (self.key, self.cert):
                    if os.path.isdir(path):
                        os.rmdir(path)
                    elif os.path.exists(path):
                        os.unlink(path)
                if key is None:
                    os.mkdir(self.key, mode)
                else:
                    self.write(self.key, key, mode)
                if cert is not None:
                    self.write(self.cert, cert, 0o600 if line is not None else 0o666)
                if line is None:
                    line = cert_file + "others may write it."
                status, err = pump_fails(self.key, self.cert, NAMES)
                self.assertEqual((status, err), (255, line + "\n"))
                if key is not None:
                    self.assertEqual(self.read(self.key), key)  # never replaced

    def test_a_store_that_fails(self):
        # The certificate is stored first: a key that then fails to be
        # stored leaves a certificate that the next start replaces.
        missing = os.path.join(self.dir, "no-such-folder")
        status, err = pump_fails(self.key, os.path.join(missing, "cert.pem"), NAMES)
        self.assertEqual((status, err),
                         (255, "qbweb: can not use the TLS file %s: "
                               "the new certificate could not be stored.\n" % self.key))
        self.assertEqual(os.listdir(self.dir), [])
        status, err = pump_fails(os.path.join(missing, "key.pem"), self.cert, NAMES)
        self.assertEqual((status, err),
                         (255, "qbweb: can not use the TLS file %s/key.pem: "
                               "the new key could not be stored.\n" % missing))
        self.assertEqual(os.listdir(self.dir), ["cert.pem"])
        with Pump(self.key, self.cert, NAMES) as pump:
            self.assertTrue(pump.made)
        self.assertEqual(pump.fingerprint, openssl_fingerprint(self.cert))

if __name__ == "__main__":
    harness.require(tls_support.PUMP != "", "QBWEB_TLS_PUMP names no qbweb_tls_pump")
    unittest.main()
