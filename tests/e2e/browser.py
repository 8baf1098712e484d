"""The sample site in a real browser: headless Chromium, driven by
playwright-core (tests/browser/drive.js), against the real binary.

On an ordinary port the pages render, and Chromium refuses a device
function's reply, which has no status line: the control page must then say
why and what to do. On port 80 Chromium takes such a reply, so the test also
runs the server and the browser on port 80 inside a network namespace of
their own (nothing else can hold that port there), with the fake sysfs GPIO
tree, and clicks "on" and "off" for real.

Chromium is the one found on PATH (or named by QBWEB_CHROMIUM); the driver's
node_modules come from .ci/setup.d. Screenshots are kept in the build folder
(QBWEB_ARTIFACTS) and their paths printed.
"""

import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import harness

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
WWW = os.path.join(REPO, "www")
DRIVER_DIR = os.path.join(REPO, "tests", "browser")
DRIVER = os.path.join(DRIVER_DIR, "drive.js")
INSIDE = "--in-private-network"  # the argument of the run inside the namespace
GPIO_ENV = "QBWEB_BROWSER_GPIO"

NODE = shutil.which("node")
CHROMIUM = os.environ.get("QBWEB_CHROMIUM") or next(
    (p for p in map(shutil.which, ("chromium", "chromium-browser")) if p), None)

ON_TEXT = "update gpio 0 value to 1 success."
OFF_TEXT = "update gpio 0 value to 0 success."


def artifact_dir():
    d = os.environ.get("QBWEB_ARTIFACTS") or os.path.join(
        os.path.dirname(os.path.abspath(harness.BINARY or ".")), "browser-artifacts")
    os.makedirs(d, exist_ok=True)
    return d


class Browser:
    """One headless Chromium under drive.js; every answer is awaited for a
    bounded time."""

    def __init__(self):
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([NODE, DRIVER, CHROMIUM], cwd=DRIVER_DIR,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log)
        self.pending = b""

    def ask(self, wait=60, **command):
        """Sends one command and returns its answer; raises AssertionError
        with the driver's log when the answer is a failure or does not come."""
        self.proc.stdin.write((json.dumps(command) + "\n").encode())
        self.proc.stdin.flush()
        deadline = time.monotonic() + harness.scaled(wait)
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no answer to %r\n%s" % (command, self.driver_log()))
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                piece = os.read(self.proc.stdout.fileno(), 65536)
                if not piece:
                    raise AssertionError("driver ended at %r\n%s" % (command, self.driver_log()))
                self.pending += piece
        line, self.pending = self.pending.split(b"\n", 1)
        answer = json.loads(line)
        if not answer.get("ok"):
            raise AssertionError("%r failed: %s\n%s" % (command, answer.get("error"),
                                                         self.driver_log()))
        return answer

    def driver_log(self):
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=harness.scaled(60))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.log.close()


def read(path):
    with open(path, "rb") as f:
        return f.read()


class OrdinaryPort(unittest.TestCase):
    """The server on a free port: the pages work, the function's reply is
    refused by the browser, and the control page explains it."""

    def setUp(self):
        # As root the fake GPIO tree shows that the function ran all the
        # same, as the page says it does.
        self.gpio = harness.gpio_tree() if harness.is_root() else None
        self.server = harness.Server(WWW, gpio_dir=self.gpio.name if self.gpio else None)
        self.browser = Browser()
        self.base = "http://127.0.0.1:%d" % self.server.port

    def tearDown(self):
        self.browser.close()
        self.server.stop()
        if self.gpio:
            self.gpio.cleanup()

    def test_index_page_renders_with_this_servers_address(self):
        page = self.browser.ask(op="open", url=self.base + "/")
        self.assertEqual("qbweb", page["title"])
        self.assertEqual("qbweb is running", page["heading"])
        # The examples are filled in with the address the page came from.
        examples = self.browser.ask(op="text", selector="pre")["text"]
        self.assertIn("curl --http0.9 'http://127.0.0.1:%d/cgi-bin/gpio0ctrl?on'"
                      % self.server.port, examples)
        self.assertIn("wget -qO- 'http://127.0.0.1:%d/cgi-bin/gpio0ctrl?off'"
                      % self.server.port, examples)
        self.assertTrue(self.server.alive())

    def test_control_page_explains_a_refused_reply(self):
        page = self.browser.ask(op="open", url=self.base + "/gpio.html")
        self.assertEqual("GPIO 0", page["heading"])
        clicked = self.browser.ask(op="click", button="on", ms=int(harness.scaled(30000)))
        shot = os.path.join(artifact_dir(), "gpio-page-refused.png")
        self.browser.ask(op="shot", path=shot)
        print("screenshot: " + shot)
        self.assertEqual("refused", clicked["state"], clicked)
        self.assertEqual(["refused-help"], clicked["help"])
        self.assertIn("ERR_INVALID_HTTP_RESPONSE", self.browser.driver_log())
        help_text = self.browser.ask(op="text", selector="#refused-help")["text"]
        for needed in ("port 80", "came from port %d" % self.server.port,
                       "qbweb 80", "curl --http0.9 'http://127.0.0.1:%d/cgi-bin/gpio0ctrl?on'"
                       % self.server.port, "wget -qO-"):
            with self.subTest(needed=needed):
                self.assertIn(needed, help_text)
        if self.gpio:
            self.assertEqual(b"1\0", read(os.path.join(self.gpio.name, "gpio0", "value")))
        self.assertTrue(self.server.alive())


class PortEighty(unittest.TestCase):
    """Starts this script again inside a private network namespace, where
    InPrivateNetwork runs the server and the browser on port 80."""

    def test_buttons_switch_the_line_on_port_80(self):
        if not harness.is_root():
            if harness.IN_CI:
                self.fail("a private network namespace needs root")
            self.skipTest("a private network namespace needs root")
        gpio = harness.gpio_tree()
        try:
            env = dict(os.environ, QBWEB_ARTIFACTS=artifact_dir())
            env[GPIO_ENV] = gpio.name
            done = subprocess.run(["unshare", "-n", "--", sys.executable, __file__, INSIDE],
                                  env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  timeout=harness.scaled(400))
            output = done.stdout.decode("utf-8", "replace")
            print(output)
            self.assertEqual(0, done.returncode, output)
            self.assertIn("Ran 1 test", output)  # the inner run did not skip itself
            # Seen from outside the namespace: "off" came last.
            self.assertEqual(b"0\0", read(os.path.join(gpio.name, "gpio0", "value")))
        finally:
            gpio.cleanup()


class InPrivateNetwork(unittest.TestCase):
    """Runs only inside the namespace that PortEighty makes."""

    def setUp(self):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=harness.scaled(30))
        self.gpio_dir = os.environ[GPIO_ENV]
        self.server = harness.Server(WWW, port=80, gpio_dir=self.gpio_dir)
        self.browser = Browser()

    def tearDown(self):
        self.browser.close()
        self.server.stop()

    def test_on_then_off(self):
        page = self.browser.ask(op="open", url="http://127.0.0.1/gpio.html")
        self.assertEqual("GPIO 0", page["heading"])
        value = os.path.join(self.gpio_dir, "gpio0", "value")
        direction = os.path.join(self.gpio_dir, "gpio0", "direction")
        for button, text, stored in (("on", ON_TEXT, b"1\0"), ("off", OFF_TEXT, b"0\0")):
            with self.subTest(button=button):
                clicked = self.browser.ask(op="click", button=button,
                                           ms=int(harness.scaled(30000)))
                if button == "on":
                    shot = os.path.join(artifact_dir(), "gpio-page-port-80-on.png")
                    self.browser.ask(op="shot", path=shot)
                    print("screenshot: " + shot)
                self.assertEqual({"reply": text, "state": "done", "help": []},
                                 {k: clicked[k] for k in ("reply", "state", "help")})
                self.assertEqual(stored, read(value))
                self.assertEqual(b"out\0", read(direction))
        self.assertTrue(self.server.alive())


def missing_tools():
    missing = []
    if NODE is None:
        missing.append("node")
    if CHROMIUM is None:
        missing.append("chromium on PATH")
    if not os.path.isdir(os.path.join(DRIVER_DIR, "node_modules", "playwright-core")):
        missing.append("playwright-core (cd tests/browser && npm ci)")
    for tool in ("unshare", "ip"):
        if shutil.which(tool) is None:
            missing.append(tool)
    return missing


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == INSIDE:
        unittest.main(argv=[sys.argv[0], "InPrivateNetwork"], verbosity=2)
    missing = missing_tools()
    if missing:
        print("needs: " + ", ".join(missing))
        sys.exit(1 if harness.IN_CI else 77)
    unittest.main(argv=[sys.argv[0], "OrdinaryPort", "PortEighty"], verbosity=2)
