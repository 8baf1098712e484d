"""The sample site in a real browser: headless Chromium, driven by
playwright-core (tests/browser/drive.js), against the real binary on an
ordinary port (not 80).

The server runs in a private mount namespace with the fake sysfs GPIO tree
(which needs root), the browser outside it; the test reads the tree's files
to see what the server wrote. The control page must show each line's state,
switch it, keep showing it after a reload, and show the server's errors. A
page of another origin (a second server on another port) and a page reached
through a rebinding-style name (Chromium maps evil.example to 127.0.0.1)
must not be able to switch the line.

Chromium is the one found on PATH (or named by QBWEB_CHROMIUM); the driver's
node_modules come from .ci/setup.d. Screenshots are kept in the build folder
(QBWEB_ARTIFACTS) and their paths printed.
"""

import json
import os
import select
import shutil
import subprocess
import tempfile
import time
import unittest

import harness

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
WWW = os.path.join(REPO, "www")
DRIVER_DIR = os.path.join(REPO, "tests", "browser")
DRIVER = os.path.join(DRIVER_DIR, "drive.js")

NODE = shutil.which("node")
CHROMIUM = os.environ.get("QBWEB_CHROMIUM") or next(
    (p for p in map(shutil.which, ("chromium", "chromium-browser")) if p), None)

# A name that only this browser resolves, to the board: the name of another
# site whose address now is the board's (DNS rebinding).
REBOUND = "evil.example"
BROWSER_ARGS = ["--host-resolver-rules=MAP %s 127.0.0.1" % REBOUND]

CROSS_ORIGIN = '{"error":"cross-origin request refused"}'
HOST_REFUSED = '{"error":"Host refused: call the board by its address or its own name"}'


def artifact_dir():
    d = os.environ.get("QBWEB_ARTIFACTS") or os.path.join(
        os.path.dirname(os.path.abspath(harness.BINARY or ".")), "browser-artifacts")
    os.makedirs(d, exist_ok=True)
    return d


class Browser:
    """One headless Chromium under drive.js; every answer is awaited for a
    bounded time."""

    def __init__(self, args=None, credentials=None, driver=DRIVER, executable=None):
        """args in place of BROWSER_ARGS; credentials ("user:password")
        answer every Basic challenge, as a person at the password dialog;
        driver and executable (the browser) in place of drive.js and
        Chromium."""
        self.log = tempfile.TemporaryFile()
        env = dict(os.environ)
        if credentials:
            env["QBWEB_HTTP_CREDENTIALS"] = credentials
        self.proc = subprocess.Popen([NODE, driver, executable or CHROMIUM] + (args or BROWSER_ARGS),
                                     cwd=DRIVER_DIR, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, env=env)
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


def shot(browser, name):
    path = os.path.join(artifact_dir(), name)
    browser.ask(op="shot", path=path)
    print("screenshot: " + path)


def lamp_after(test, line, wanted, seconds):
    """The state of line's lamp on the open page once it is wanted, or
    what it is after seconds."""
    js = 'document.getElementById("line-%s").getAttribute("data-state")' % line
    deadline = time.monotonic() + harness.scaled(seconds)
    while True:
        got = test.ask(op="eval", js=js)["value"]
        if got == wanted or time.monotonic() > deadline:
            return got
        time.sleep(0.05)


class SiteTest(unittest.TestCase):
    """The server on a free port with the fake tree (line 0 exported, an
    input at 0, as the kernel has it), and a browser."""

    def setUp(self):
        tree = harness.gpio_tree()
        self.addCleanup(tree.cleanup)
        self.tree = tree.name
        self.server = harness.Server(WWW, gpio_dir=self.tree)
        self.addCleanup(self.server.stop)
        self.browser = Browser()
        self.addCleanup(self.browser.close)
        self.base = "http://127.0.0.1:%d" % self.server.port

    def file(self, name):
        return os.path.join(self.tree, "gpio0", name)

    def ask(self, **command):
        return self.browser.ask(ms=int(harness.scaled(30000)), **command)

    def switches(self):
        """The number of line 0's buttons that the page shows."""
        return self.ask(op="eval", js="Array.from(document.querySelectorAll('#line-0 button'))"
                        ".filter(function (b) { return b.offsetParent !== null; }).length")["value"]

    def line_state(self, page):
        self.assertEqual(1, len(page["lines"]), page)
        self.assertEqual("0", page["lines"][0]["line"])
        return page["lines"][0]["state"]


class StartPage(SiteTest):
    def test_it_describes_both_functions_with_this_servers_address(self):
        page = self.ask(op="open", url=self.base + "/")
        self.assertEqual("qbweb", page["title"])
        self.assertEqual("qbweb is running", page["heading"])
        examples = self.ask(op="text", selector="body")["text"]
        here = "127.0.0.1:%d" % self.server.port
        for needed in ("curl 'http://%s/cgi-bin/gpio'" % here,
                       "curl -d 'line=0&value=1' 'http://%s/cgi-bin/gpio'" % here,
                       "curl --http0.9 'http://%s/cgi-bin/gpio0ctrl?on'" % here,
                       "wget -qO- 'http://%s/cgi-bin/gpio0ctrl?off'" % here):
            with self.subTest(needed=needed):
                self.assertIn(needed, examples)


class ControlPage(SiteTest):
    def test_the_page_shows_and_switches_the_line(self):
        page = self.ask(op="open", url=self.base + "/gpio.html")
        self.assertEqual("GPIO", page["heading"])
        self.assertEqual(("off", "done"), (self.line_state(page), page["state"]), page)
        self.assertIn("off (in)", page["lines"][0]["text"])
        shot(self.browser, "gpio-page-off.png")

        page = self.ask(op="click", button="on")
        shot(self.browser, "gpio-page-on.png")
        self.assertEqual(("on", "done"), (self.line_state(page), page["state"]), page)
        self.assertIn("on (out)", page["lines"][0]["text"])
        self.assertEqual(b"out", read(self.file("direction")))
        self.assertEqual(b"1", read(self.file("value")))

        page = self.ask(op="reload")
        self.assertEqual(("on", "done"), (self.line_state(page), page["state"]), page)

        # the page shows what the board reads, not what was clicked last
        with open(self.file("value"), "wb") as f:
            f.write(b"0\n")
        page = self.ask(op="reload")
        self.assertEqual("off", self.line_state(page), page)

        page = self.ask(op="click", button="off")
        self.assertEqual(("off", "done"), (self.line_state(page), page["state"]), page)
        self.assertEqual(b"0", read(self.file("value")))
        # a reload cancels the page's pending wait for a change, and nothing else
        failed = [line for line in self.browser.driver_log().splitlines() if "ERR_" in line
                  and not ("/cgi-bin/gpio?wait=" in line and "ERR_ABORTED" in line)]
        self.assertEqual([], failed)

    def test_an_input_lamp_follows_the_line_without_a_reload(self):
        page = self.ask(op="open", url=self.base + "/gpio.html")
        self.assertEqual("off", self.line_state(page), page)
        with open(self.file("value"), "wb") as f:  # the input goes high
            f.write(b"1\n")
        # this tree has no edges: the page's wait ends at its 2 s bound
        self.assertEqual("on", lamp_after(self, "0", "on", 10), self.browser.driver_log())
        self.assertIn("on (in)", self.ask(op="state")["lines"][0]["text"])

    def test_an_unexported_line_is_shown_as_the_server_says(self):
        page = self.ask(op="open", url=self.base + "/gpio.html")
        self.assertEqual("off", self.line_state(page), page)
        # the line is unexported while the page is open
        os.rename(os.path.join(self.tree, "gpio0"), os.path.join(self.tree, "gone"))
        page = self.ask(op="click", button="on")
        self.assertEqual("unexported", self.line_state(page), page)
        self.assertEqual(("The server answered 409 Conflict: gpio 0 is not exported.", "failed"),
                         (page["reply"], page["state"]))
        self.assertEqual(["export-help"], page["help"])
        page = self.ask(op="reload")
        shot(self.browser, "gpio-page-unexported.png")
        self.assertEqual("unexported", self.line_state(page), page)
        self.assertEqual(("GPIO 0 not exported.", "failed"), (page["reply"], page["state"]))
        self.assertEqual(["export-help"], page["help"])
        self.assertIn("echo 0 > /sys/class/gpio/export",
                      self.ask(op="text", selector="#export-help")["text"])
        self.assertEqual(b"0\n", read(os.path.join(self.tree, "gone", "value")))
        self.assertEqual(0, self.switches(), "a line that cannot be switched offers no switch")
        os.rename(os.path.join(self.tree, "gone"), os.path.join(self.tree, "gpio0"))
        page = self.ask(op="reload")
        self.assertEqual(("off", 2), (self.line_state(page), self.switches()), page)


class Refusals(SiteTest):
    """What another site's page can make this browser send changes nothing."""

    def test_a_page_of_another_origin_cannot_switch_the_line(self):
        # Neither needs the board's consent: a form post, and a fetch whose
        # answer the page does not want to read (no-cors).
        target = self.base + "/cgi-bin/gpio"
        attack = harness.document_root({"attack.html": (
            '<!DOCTYPE html><html><body><h1>another site</h1>'
            '<form method="post" action="%s"><input type="hidden" name="line" value="0">'
            '<input type="hidden" name="value" value="1"><button id="form">form</button></form>'
            '<button id="fetch" onclick="fetch(\'%s\', {method: \'POST\', mode: \'no-cors\', '
            'body: new URLSearchParams({line: \'0\', value: \'1\'})}).catch(function () {})">'
            'fetch</button></body></html>' % (target, target)).encode()})
        self.addCleanup(attack.cleanup)
        other = harness.Server(attack.name)
        self.addCleanup(other.stop)
        origin = "http://127.0.0.1:%d" % other.port
        for way in ("fetch", "form"):  # the form last: it leaves the page
            with self.subTest(way=way):
                self.ask(op="open", url=origin + "/attack.html")
                got = self.ask(op="respond", click="#" + way, part="/cgi-bin/gpio")
                self.assertEqual(403, got["status"])
                if way == "form":  # a fetch's opaque answer keeps neither body nor all headers
                    self.assertEqual(CROSS_ORIGIN, got["body"])
                    self.assertEqual(origin, got["headers"].get("origin"), got["headers"])
                self.assertEqual(b"0\n", read(self.file("value")))
                self.assertEqual(b"in\n", read(self.file("direction")))
        shot(self.browser, "gpio-cross-origin-form.png")

    def test_a_rebound_name_gets_nothing(self):
        rebound = "http://%s:%d" % (REBOUND, self.server.port)
        page = self.ask(op="open", url=rebound + "/gpio.html")
        shot(self.browser, "gpio-page-rebound-name.png")
        self.assertEqual([], page["lines"])
        self.assertEqual(("The server answered 403 Forbidden: Host refused: call the board by "
                          "its address or its own name.", "failed"), (page["reply"], page["state"]))
        # a script of that origin posts same-origin, as far as the browser knows
        got = self.ask(op="fetch", url="/cgi-bin/gpio", form={"line": "0", "value": "1"})
        self.assertEqual((403, HOST_REFUSED), (got["status"], got["body"]))
        self.assertEqual(b"0\n", read(self.file("value")))
        # the same page by the board's address works
        page = self.ask(op="open", url=self.base + "/gpio.html")
        self.assertEqual("off", self.line_state(page), page)


def missing_tools():
    missing = []
    if NODE is None:
        missing.append("node")
    if CHROMIUM is None:
        missing.append("chromium on PATH")
    if not os.path.isdir(os.path.join(DRIVER_DIR, "node_modules", "playwright-core")):
        missing.append("playwright-core (cd tests/browser && npm ci)")
    if shutil.which("unshare") is None:
        missing.append("unshare")
    if not harness.is_root():
        missing.append("root (for the server's private mount namespace)")
    return missing


if __name__ == "__main__":
    missing = missing_tools()
    harness.require(not missing, "needs: " + ", ".join(missing))
    unittest.main(verbosity=2)
