"""Sign-in on a LAN, in a real browser: headless Chromium against the
sign-in build at a LAN address in a network namespace of the test's own
(the board at 10.9.0.1, another site at 10.9.0.2, and another port of the
board's own address). To such an address over plain HTTP a browser sends
no Sec-Fetch-* fields and, with a GET, no Origin; the same-site cookie is
sent from another port of the board's address. Signed in each way (the
board's sign-in form, and Basic credentials that the browser keeps and
answers every challenge with), every way a page of another origin has (an
image, a link, an iframe, a form's GET and POST, a no-cors fetch), and a
page of a rebound name (the board's address under another name, which may
set any field) switch nothing; the board's own page still does. The
requests' answers and fields are printed as a table."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness
import signin_support
from browser import DRIVER_DIR, WWW, Browser, missing_tools, read
from signin_support import PASSWORD, DefaultServer, home

BOARD = "10.9.0.1"
OTHER = "10.9.0.2"
REBOUND = "rebound.example"  # a name this browser resolves to the board's address
INSIDE = "QBWEB_LAN_NAMESPACE"
FIREFOX = os.environ.get("QBWEB_FIREFOX") or shutil.which("firefox-esr") or shutil.which("firefox")
FIREFOX_DRIVER = os.path.join(DRIVER_DIR, "drive_firefox.js")

# Every way of reaching the board that a page has, each a button (or a
# link) of the page; BOARD_URL is the board's origin after the "#" of the
# page's address, or none for the page of a rebound name, whose own origin
# the board's address now serves.
ATTACK = b"""<!DOCTYPE html><html><body><h1>another site</h1>
<a id="link" href="#">link</a>
<form id="form-get" method="get"><input type="hidden" name="line" value="0">
<input type="hidden" name="value" value="1"><button id="get">form GET</button></form>
<form id="form-post" method="post"><input type="hidden" name="line" value="0">
<input type="hidden" name="value" value="1"><button id="post">form POST</button></form>
<button id="img">img</button><button id="iframe">iframe</button>
<button id="fetch">no-cors fetch</button><button id="fetch-post">no-cors fetch POST</button>
<button id="field">fetch with the call field</button>
<script>
var board = location.hash.slice(1);
var on = board + "/cgi-bin/gpio0ctrl?on";
document.getElementById("link").href = on;
document.getElementById("form-get").action = board + "/cgi-bin/gpio";
document.getElementById("form-post").action = board + "/cgi-bin/gpio";
document.getElementById("img").onclick = function () { new Image().src = on; };
document.getElementById("iframe").onclick = function () {
    var f = document.createElement("iframe");
    f.src = on;
    document.body.appendChild(f);
};
document.getElementById("fetch").onclick = function () {
    fetch(on, { mode: "no-cors", credentials: "include" }).catch(function () {});
};
document.getElementById("fetch-post").onclick = function () {
    fetch(board + "/cgi-bin/gpio", { method: "POST", mode: "no-cors", credentials: "include",
                                     body: new URLSearchParams({ line: "0", value: "1" }) })
        .catch(function () {});
};
document.getElementById("field").onclick = function () {
    // Across origins a preflight, which the board never grants; from a
    // rebound name the same origin, sent as it is.
    fetch(on, { headers: { "X-Qbweb-Call": "1" }, credentials: "include" }).catch(function () {});
};
</script></body></html>"""

WAYS = [("img", "#img"), ("link", "#link"), ("iframe", "#iframe"), ("form GET", "#get"),
        ("form POST", "#post"), ("no-cors fetch", "#fetch"), ("no-cors fetch POST", "#fetch-post"),
        ("fetch with the call field", "#field")]


def lan_up():
    """The namespace's loopback, and a veth pair holding the board's and the
    other site's addresses."""
    for command in (["ip", "link", "set", "lo", "up"],
                    ["ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"],
                    ["ip", "addr", "add", BOARD + "/24", "dev", "lan0"],
                    ["ip", "addr", "add", OTHER + "/24", "dev", "lan1"],
                    ["ip", "link", "set", "lan0", "up"], ["ip", "link", "set", "lan1", "up"]):
        subprocess.run(command, check=True, timeout=30)


class Lan(unittest.TestCase):
    NAME = "Chromium"

    @classmethod
    def setUpClass(cls):
        cls.ROWS = []  # (sign-in, origin, way, what the requests got)

    @classmethod
    def tearDownClass(cls):
        print("\n%s:\n%-24s %-27s %-26s %s" % (cls.NAME, "signed in by", "page of", "way",
                                                "answer"))
        for row in cls.ROWS:
            print("%-24s %-27s %-26s %s" % row)

    def setUp(self):
        tree = harness.gpio_tree()
        self.addCleanup(tree.cleanup)
        self.tree = tree.name
        root = tempfile.TemporaryDirectory(prefix="qbweb-lan-www-")
        self.addCleanup(root.cleanup)
        www = os.path.join(root.name, "www")
        shutil.copytree(WWW, www)
        with open(os.path.join(www, "attack.html"), "wb") as f:
            f.write(ATTACK)  # what a rebound name's page is, served from the board's address
        folder = home(["admin:" + signin_support.HASH])
        self.addCleanup(folder.cleanup)
        self.server = harness.Server(www, gpio_dir=self.tree, popen_args={"cwd": folder.name})
        self.addCleanup(self.server.stop)
        other = tempfile.TemporaryDirectory(prefix="qbweb-lan-other-")
        self.addCleanup(other.cleanup)
        with open(os.path.join(other.name, "attack.html"), "wb") as f:
            f.write(ATTACK)
        self.other = DefaultServer(other.name)
        self.addCleanup(self.other.stop)
        self.base = "http://%s:%d" % (BOARD, self.server.port)

    def browser(self, credentials=None):
        if self.NAME == "Firefox":  # every name resolves to the board's address
            b = Browser(["%s=%s" % (REBOUND, BOARD)], credentials, FIREFOX_DRIVER, FIREFOX)
        else:
            b = Browser(["--host-resolver-rules=MAP %s %s" % (REBOUND, BOARD)], credentials)
        self.addCleanup(b.close)
        return b

    def ask(self, b, **command):
        command.setdefault("ms", int(harness.scaled(30000)))
        return b.ask(**command)

    def value(self):
        return read(os.path.join(self.tree, "gpio0", "value"))[:1]

    def sign_in(self, b, kept=False):
        page = self.ask(b, op="open", url=self.base + "/gpio.html")
        if kept and page["state"] == "done":
            return  # the kept credentials came along with the page's own requests
        self.assertEqual(("Sign in to read and switch the lines.", "idle"),
                         (page["reply"], page["state"]))
        self.ask(b, op="eval", js="document.getElementById('signin-user').value = 'admin'")
        self.ask(b, op="eval", js="document.getElementById('signin-password').value = %r"
                 % PASSWORD)
        page = self.ask(b, op="click", button="Sign in")
        self.assertEqual(("State read.", "done"), (page["reply"], page["state"]))

    def attacks(self, b, signed_in):
        pages = [("another site", "http://%s:%d/attack.html#%s" % (OTHER, self.other.port,
                                                                   self.base)),
                 ("another port of the board", "http://%s:%d/attack.html#%s"
                  % (BOARD, self.other.port, self.base)),
                 ("a rebound name", "http://%s:%d/attack.html" % (REBOUND, self.server.port))]
        for origin, url in pages:
            for way, element in WAYS:
                with self.subTest(signed_in=signed_in, origin=origin, way=way):
                    self.ask(b, op="open", url=url)
                    got = self.ask(b, op="attempt", click=element, part="/cgi-bin/gpio",
                                   ms=int(harness.scaled(5000)))
                    answers = []
                    for r in got["requests"]:
                        fields = [name for name, there in (
                            ("Authorization", "authorization" in r["headers"]),
                            ("Cookie", "qbweb_session" in r["headers"].get("cookie", "")),
                            ("Origin", "origin" in r["headers"])) if there]
                        answers.append("%s %s%s" % (r["method"], r["status"] or r["failure"],
                                                    "".join(", " + f for f in fields)))
                        # Answered, it is refused (a preflight with 501: the
                        # board grants none); else the browser stopped it.
                        self.assertIn(r["status"], (None, 501) if r["method"] == "OPTIONS"
                                      else (None, 401, 403), r)
                    self.ROWS.append((signed_in, origin, way, "; ".join(answers) or "no request"))
                    self.assertEqual(b"0", self.value())

    def own_page_switches(self, b):
        page = self.ask(b, op="open", url=self.base + "/gpio.html")
        self.assertEqual(("State read.", "done"), (page["reply"], page["state"]))
        page = self.ask(b, op="click", button="on")
        self.assertEqual(("on", "done"), (page["lines"][0]["state"], page["state"]), page)
        self.assertEqual(b"1", self.value())

    def test_signed_in_by_the_board_s_page(self):
        b = self.browser()
        self.sign_in(b)
        self.attacks(b, "the sign-in form")
        self.own_page_switches(b)

    def test_basic_credentials_the_browser_keeps(self):
        # The browser answers every challenge with the credentials, as with
        # those typed into its dialog, and then sends them along unasked;
        # the board's own page gets no challenge, and takes them once the
        # browser sends them, or else signs in by its form.
        b = self.browser("admin:" + PASSWORD)
        self.attacks(b, "kept Basic")
        self.sign_in(b, kept=True)
        self.own_page_switches(b)


class LanFirefox(Lan):
    NAME = "Firefox"


if __name__ == "__main__":
    missing = missing_tools()
    if FIREFOX is None:
        missing.append("firefox-esr")
    if not os.path.isdir(os.path.join(DRIVER_DIR, "node_modules", "puppeteer-core")):
        missing.append("puppeteer-core (cd tests/browser && npm ci)")
    if shutil.which("ip") is None:
        missing.append("ip (iproute2)")
    harness.require(not missing, "needs: " + ", ".join(missing))
    if os.environ.get(INSIDE) != "1":
        # Once more, in a network namespace of its own.
        os.environ[INSIDE] = "1"
        done = subprocess.run(["unshare", "-n", sys.executable] + sys.argv, timeout=900)
        sys.exit(done.returncode)
    lan_up()
    unittest.main(verbosity=2)
