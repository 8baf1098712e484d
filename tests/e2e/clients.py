"""Real HTTP clients against the real server: curl, wget and Python's own
urllib fetch files intact and see the status codes of the error pages;
BusyBox wget, a router's own client, switches a line through gpio and
reports it done, and refuses gpio0ctrl's bare reply though the line was
switched, as docs/usage.md's client table says."""

import hashlib
import os
import subprocess
import tempfile
import urllib.error
import urllib.request
import unittest

import harness

harness.require_tools("curl", "wget", "busybox")

PAGE = b"<!DOCTYPE html>\n<title>qbweb</title>\n<h1>It works</h1>\n"
# every byte value, zero and CR LF included, and more than one 4096-byte piece
BINARY = bytes(range(256)) * 517 + b"\r\n\r\n\0tail"
FILES = {"index.html": PAGE, "data/blob.bin": BINARY, "empty.txt": b""}


class Clients(harness.ServerTest):
    FILES = FILES

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def run_tool(self, command):
        return subprocess.run(command, capture_output=True, timeout=harness.scaled(60))

    def test_curl(self):
        cases = [
            ("index for /", ["/"], PAGE, "200"),
            ("binary file", ["/data/blob.bin"], BINARY, "200"),
            ("empty file", ["/empty.txt"], b"", "200"),
            ("missing file", ["/nosuch.html"], None, "404"),
            ("unregistered function", ["/cgi-bin/nosuch"], None, "404"),
            ("a path with ..", ["--path-as-is", "/data/../index.html"], None, "403"),
            ("a method not served", ["-X", "DELETE", "/index.html"], None, "501"),
            ("POST to a file", ["--data-binary", "x", "/index.html"], None, "404"),
        ]
        for name, arguments, body, code in cases:
            with self.subTest(name):
                *options, path = arguments
                done = self.run_tool(["curl", "-sS", "-o", "-", "-w", "%{http_code}"] + options
                                     + [self.url(path)])
                self.assertEqual(0, done.returncode, done.stderr)
                self.assertTrue(done.stdout.endswith(code.encode()), done.stdout[-40:])
                got = done.stdout[:-len(code)]
                if body is None:
                    self.assertIn(b"<h1 style=\"color:#0040F0\">%s " % code.encode(), got)
                else:
                    self.assertEqual(body, got)

    def test_wget(self):
        with tempfile.TemporaryDirectory() as out:
            target = os.path.join(out, "blob.bin")
            done = self.run_tool(["wget", "-q", "-O", target, self.url("/data/blob.bin")])
            self.assertEqual(0, done.returncode, done.stderr)
            with open(target, "rb") as f:
                self.assertEqual(hashlib.sha256(BINARY).hexdigest(), hashlib.sha256(f.read()).hexdigest())

            done = self.run_tool(["wget", "-O", os.path.join(out, "missing"), self.url("/nosuch.html")])
            self.assertEqual(8, done.returncode, "wget reports a server error with status 8")
            self.assertIn(b"404 Not Found", done.stderr)

    def test_busybox_wget(self):
        with tempfile.TemporaryDirectory() as out:
            target = os.path.join(out, "blob.bin")
            done = self.run_tool(["busybox", "wget", "-q", "-O", target, self.url("/data/blob.bin")])
            self.assertEqual(0, done.returncode, done.stderr)
            with open(target, "rb") as f:
                self.assertEqual(BINARY, f.read())

    def test_urllib(self):
        with urllib.request.urlopen(self.url("/data/blob.bin"), timeout=harness.scaled(30)) as r:
            self.assertEqual(200, r.status)
            self.assertEqual(str(len(BINARY)), r.headers["Content-Length"])
            self.assertEqual(BINARY, r.read())
        cases = [
            ("missing file", urllib.request.Request(self.url("/nosuch.html")), 404),
            ("a path with ..", urllib.request.Request(self.url("/data/../index.html")), 403),
            ("a method not served", urllib.request.Request(self.url("/"), method="DELETE"), 501),
            ("POST to a file", urllib.request.Request(self.url("/index.html"), data=b"x"), 404),
        ]
        for name, req, code in cases:
            with self.subTest(name):
                with self.assertRaises(urllib.error.HTTPError) as caught:
                    urllib.request.urlopen(req, timeout=harness.scaled(30)).close()
                self.assertEqual(code, caught.exception.code)
                self.assertIn(b"%d " % code, caught.exception.read())
                caught.exception.close()


class BusyBoxWgetFunctions(harness.ServerTest):
    """BusyBox wget against the two functions, on a fake sysfs line 0."""

    def gpio_dir(self):
        tree = harness.gpio_tree()
        self.addCleanup(tree.cleanup)
        self.tree = tree.name
        return tree.name

    def value(self):
        with open(os.path.join(self.tree, "gpio0", "value"), "rb") as f:
            return f.read()

    def test_gpio_is_taken_and_gpio0ctrl_refused(self):
        base = "http://127.0.0.1:%d/cgi-bin/" % self.port
        state = ('{"lines":[{"line":0,"exported":true,"direction":"out","value":%d,'
                 '"interface":"sysfs","chip":null,"offset":null,"name":null,"consumer":null}],'
                 '"state":"%d"}')
        rows = [
            # arguments, exit status, output, what stderr holds, the value file after
            (["--post-data=line=0&value=1", base + "gpio"], 0, state % (1, 1), "", b"1"),
            (["--post-data=off", base + "gpio"], 0, state % (0, 0), "", b"0"),
            ([base + "gpio"], 0, state % (0, 0), "", b"0"),
            # the bare reply: refused, although the line was switched
            ([base + "gpio0ctrl?on"], 1, "", "wget: error getting response", b"1\0"),
        ]
        for args, status, output, error, value in rows:
            with self.subTest(args=args):
                done = subprocess.run(["busybox", "wget", "-qO-"] + args, capture_output=True,
                                      timeout=harness.scaled(60))
                self.assertEqual((status, output), (done.returncode, done.stdout.decode()),
                                 done.stderr)
                self.assertIn(error, done.stderr.decode())
                self.assertEqual(value, self.value())


if __name__ == "__main__":
    unittest.main()
