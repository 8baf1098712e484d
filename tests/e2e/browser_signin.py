"""Sign-in in a real browser: headless Chromium (as in browser.py) against
the sign-in build, with the fake sysfs tree. The control page asks for the
sign-in when the server answers 401, switches the line once signed in, is
still signed in after a reload, and after the sign-out a switch is
refused; while the user is signed in, a page of another origin cannot
switch the line, though the browser sends the session cookie along (the
same host on another port is the same site), nor, when the browser signed
in by HTTP Basic, the credentials it keeps."""

import os
import unittest

import harness
import signin_support
from browser import CROSS_ORIGIN, REBOUND, WWW, Browser, missing_tools, read, shot
from signin_support import PASSWORD, DefaultServer, home

UNAUTHORIZED_BODY = '{"error":"sign-in required"}'
# Signed out, the page shows its sign-in and says so calmly: no error.
SIGNED_OUT = ("Sign in to read and switch the lines.", "idle")


class SignedInSite(unittest.TestCase):
    def setUp(self):
        tree = harness.gpio_tree()
        self.addCleanup(tree.cleanup)
        self.tree = tree.name
        folder = home(["admin:" + signin_support.HASH])
        self.addCleanup(folder.cleanup)
        self.server = harness.Server(WWW, gpio_dir=self.tree, popen_args={"cwd": folder.name})
        self.addCleanup(self.server.stop)
        self.browser = Browser()
        self.addCleanup(self.browser.close)
        self.base = "http://127.0.0.1:%d" % self.server.port

    def ask(self, **command):
        return self.browser.ask(ms=int(harness.scaled(30000)), **command)

    def value(self):
        return read(os.path.join(self.tree, "gpio0", "value"))

    def shown(self, element):
        return self.ask(op="eval", js="!document.getElementById(%r).hidden" % element)["value"]

    def sign_in(self, password):
        self.ask(op="eval", js="document.getElementById('signin-user').value = 'admin'")
        self.ask(op="eval", js="document.getElementById('signin-password').value = %r" % password)
        return self.ask(op="click", button="Sign in")

    def test_sign_in_switch_reload_sign_out(self):
        page = self.ask(op="open", url=self.base + "/gpio.html")
        self.assertEqual(SIGNED_OUT, (page["reply"], page["state"]))
        self.assertTrue(self.shown("signin"))
        self.assertFalse(self.shown("signed-in"))
        shot(self.browser, "signin-page-asks.png")

        page = self.sign_in("not-the-password")
        self.assertEqual(("Not signed in: wrong user name or password.", "failed"),
                         (page["reply"], page["state"]))
        page = self.sign_in(PASSWORD)
        self.assertEqual(("State read.", "done"), (page["reply"], page["state"]))
        self.assertEqual("off", page["lines"][0]["state"])
        self.assertFalse(self.shown("signin"))
        self.assertTrue(self.shown("signed-in"))
        # HttpOnly: no script of the page sees the session.
        self.assertEqual("", self.ask(op="eval", js="document.cookie")["value"])

        page = self.ask(op="click", button="on")
        self.assertEqual(("on", "done"), (page["lines"][0]["state"], page["state"]), page)
        self.assertEqual(b"1", self.value())

        page = self.ask(op="reload")
        self.assertEqual(("on", "done"), (page["lines"][0]["state"], page["state"]), page)
        self.assertEqual("admin", self.ask(op="text", selector="#signed-user")["text"])
        shot(self.browser, "signin-page-signed-in.png")

        page = self.ask(op="click", button="Sign out")
        self.assertEqual(("Signed out.", "done"), (page["reply"], page["state"]))
        page = self.ask(op="click", button="off")
        self.assertEqual(SIGNED_OUT, (page["reply"], page["state"]))
        self.assertTrue(self.shown("signin"))
        self.assertEqual(b"1", self.value())
        page = self.ask(op="reload")
        self.assertEqual(SIGNED_OUT, (page["reply"], page["state"]))

    def test_the_signed_in_owner_changes_the_password(self):
        self.ask(op="open", url=self.base + "/gpio.html")
        self.assertFalse(self.shown("password-change"))
        self.sign_in(PASSWORD)
        self.assertTrue(self.shown("password-change"))
        new = "a-new-board-password"
        for old, wanted in (("not-the-password", ("Password not changed: wrong old password.",
                                                   "failed")),
                            (PASSWORD, ("Password changed.", "done"))):
            with self.subTest(old=old):
                self.ask(op="eval", js="document.getElementById('password-old').value = %r" % old)
                self.ask(op="eval", js="document.getElementById('password-new').value = %r" % new)
                self.ask(op="click", button="Change password")
                page = self.ask(op="state")
                for _ in range(50):
                    if page["state"] != "waiting":
                        break
                    page = self.ask(op="state")
                self.assertEqual(wanted, (page["reply"], page["state"]))
        shot(self.browser, "signin-password-changed.png")
        self.ask(op="reload")  # the change ended the other sessions, not this one
        self.assertTrue(self.shown("password-change"))
        self.ask(op="click", button="Sign out")
        self.assertFalse(self.shown("password-change"))
        page = self.sign_in(PASSWORD)
        self.assertEqual(("Not signed in: wrong user name or password.", "failed"),
                         (page["reply"], page["state"]))
        page = self.sign_in(new)
        self.assertEqual(("State read.", "done"), (page["reply"], page["state"]))

    def test_the_login_page_signs_in(self):
        self.ask(op="open", url=self.base + "/login.html")
        self.ask(op="eval", js="document.getElementById('signin-password').value = %r" % PASSWORD)
        self.ask(op="click", button="Sign in")
        page = self.ask(op="state")
        for _ in range(50):  # the login page moves on to the control page
            if page["lines"]:
                break
            page = self.ask(op="state")
        self.assertEqual(("off", "done"), (page["lines"][0]["state"], page["state"]), page)

    def test_a_page_of_another_origin_cannot_switch_the_line(self):
        self.ask(op="open", url=self.base + "/gpio.html")
        self.sign_in(PASSWORD)
        self.ask(op="click", button="on")
        self.assertEqual(b"1", self.value())
        gpio = self.base + "/cgi-bin/gpio"
        gpio0ctrl = self.base + "/cgi-bin/gpio0ctrl?off"
        attack = harness.document_root({"attack.html": (
            '<!DOCTYPE html><html><body><h1>another site</h1>'
            '<form method="post" action="%s"><input type="hidden" name="line" value="0">'
            '<input type="hidden" name="value" value="0"><button id="form">form</button></form>'
            '<button id="fetch" onclick="fetch(\'%s\', {method: \'POST\', mode: \'no-cors\', '
            'credentials: \'include\', body: new URLSearchParams({line: \'0\', value: \'0\'})})'
            '.catch(function () {})">fetch</button>'
            '</body></html>' % (gpio, gpio)).encode()})
        self.addCleanup(attack.cleanup)
        other = DefaultServer(attack.name)
        self.addCleanup(other.stop)
        origin = "http://127.0.0.1:%d" % other.port
        for way in ("fetch", "form"):  # the form last: it leaves the page
            with self.subTest(way=way):
                self.ask(op="open", url=origin + "/attack.html")
                got = self.ask(op="respond", click="#" + way, part="/cgi-bin/gpio")
                # 403, not 401: the cookie came along (the same host on another
                # port is the same site), and the origin check refused it.
                self.assertEqual(403, got["status"])
                if way == "form":
                    self.assertEqual(CROSS_ORIGIN, got["body"])
                self.assertEqual(b"1", self.value())
        # An image of gpio0ctrl's GET: the answer is blocked from the page,
        # and the server changed nothing.
        self.ask(op="open", url=origin + "/attack.html")
        self.ask(op="eval", js="new Promise(function (done) { var i = new Image(); "
                 "i.onload = i.onerror = function () { done(true); }; i.src = %r; })" % gpio0ctrl)
        self.assertEqual(b"1", self.value())
        # Still signed in on the board's own page.
        page = self.ask(op="open", url=self.base + "/gpio.html")
        self.assertEqual("on", page["lines"][0]["state"])

    def test_another_sites_page_cannot_use_the_browsers_basic_credentials(self):
        # Credentials in the URL would answer the server's challenge as
        # those typed into the browser's own dialog would, and the browser
        # would keep them for the board; but a browser's navigation gets no
        # challenge, so it keeps nothing, and the board's page is not
        # signed in by them.
        self.ask(op="open", url="http://admin:%s@127.0.0.1:%d/cgi-bin/gpio"
                 % (PASSWORD, self.server.port))
        page = self.ask(op="open", url=self.base + "/gpio.html")
        self.assertEqual(SIGNED_OUT, (page["reply"], page["state"]))
        self.sign_in(PASSWORD)
        page = self.ask(op="click", button="on")
        self.assertEqual(("on", "done"), (page["lines"][0]["state"], page["state"]), page)
        self.assertEqual(b"1", self.value())
        gpio = self.base + "/cgi-bin/gpio"
        attack = harness.document_root({"attack.html": (
            '<!DOCTYPE html><html><body><h1>another site</h1>'
            '<form method="post" action="%s"><input type="hidden" name="line" value="0">'
            '<input type="hidden" name="value" value="0"><button id="form">form</button></form>'
            '<a id="link" href="%s?off">link</a></body></html>'
            % (gpio, self.base + "/cgi-bin/gpio0ctrl")).encode()})
        self.addCleanup(attack.cleanup)
        other = DefaultServer(attack.name)
        self.addCleanup(other.stop)
        # Another site (a name the browser maps to 127.0.0.1), and another
        # origin of the same site (the board's address, another port).
        for origin in ("http://%s:%d" % (REBOUND, other.port), "http://127.0.0.1:%d" % other.port):
            with self.subTest(origin=origin, way="image"):
                # Chromium keeps HTTP credentials apart for each top site:
                # another site's image goes without them, another port's
                # page (the same site) sends them along.
                self.ask(op="open", url=origin + "/attack.html")
                self.ask(op="eval", js="new Promise(function (done) { var i = new Image(); "
                         "i.onload = i.onerror = function () { done(true); }; i.src = %r; })"
                         % (self.base + "/cgi-bin/gpio0ctrl?off"))
                self.assertEqual(b"1", self.value())
            for way in ("link", "form"):  # each leaves the page
                with self.subTest(origin=origin, way=way):
                    self.ask(op="open", url=origin + "/attack.html")
                    got = self.ask(op="respond", click="#" + way, part="/cgi-bin/gpio")
                    # A navigation: the browser kept no Basic credentials to
                    # send along; another site's page sends no cookie (401),
                    # another port's page does, and is refused (403).
                    self.assertNotIn("authorization", got["headers"])
                    self.assertIn((got["status"], got["body"]),
                                  [(403, CROSS_ORIGIN), (401, UNAUTHORIZED_BODY)])
                    self.assertEqual(b"1", self.value())


if __name__ == "__main__":
    missing = missing_tools()
    harness.require(not missing, "needs: " + ", ".join(missing))
    unittest.main(verbosity=2)
