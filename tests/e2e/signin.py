"""Sign-in on the real server: which requests pass with which credentials,
byte for byte; the start refused for a credentials file that cannot be
used; and the password change, also when the file cannot be written. The
server runs in a private mount namespace (a folder of the test is
/sys/class/gpio, as in gpio.py), so the tests need root."""

import atexit
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import harness
from signin_support import (CALL, CALL_REFUSED, CROSS_ORIGIN, HASH, PASSWORD, SIGNIN_BINARY, UNAUTHORIZED,
                            UNAUTHORIZED_PAGE, USERS, basic, exchange, framed, hash_of, home,
                            login, login_reply, request, too_many, write_users)

harness.require(harness.is_root(), "the sign-in tests need root for a private mount namespace")
harness.require_tools("unshare", "setpriv")

ON = b"update gpio 0 value to 1 success."
OFF = b"update gpio 0 value to 0 success."
INDEX = b"<html>the board</html>"
ADMIN = b"<html>the owner's page</html>"
LOGIN_PAGE = b"<html>sign in</html>"
FILES = {"index.html": INDEX, "admin/settings.html": ADMIN, "login.html": LOGIN_PAGE}
STATE_ON = framed(200, b'{"lines":[{"line":0,"exported":true,"direction":"out","value":1,'
                         b'"interface":"sysfs","chip":null,"offset":null,"name":null,'
                         b'"consumer":null}],"state":"1"}')


class SignedIn(unittest.TestCase):
    """A server with sign-in on: one user, and /admin/ a protected prefix."""

    LINES = ["# made with openssl passwd -5", "admin:" + HASH, "", "/admin/"]

    def setUp(self):
        self.home = home(self.LINES)
        self.addCleanup(self.home.cleanup)
        root = harness.document_root(FILES)
        self.addCleanup(root.cleanup)
        self.tree = harness.gpio_tree()
        self.addCleanup(self.tree.cleanup)
        self.server = harness.Server(root.name, gpio_dir=self.tree.name,
                                     popen_args={"cwd": self.home.name})
        self.addCleanup(lambda: self.server.stop())  # the one running at the end
        self.port = self.server.port

    def send(self, method, target, fields=(), body=None):
        return exchange(self.port, request(method, target, fields, body, port=self.port))

    def value(self):
        with open(os.path.join(self.tree.name, "gpio0", "value"), "rb") as f:
            return f.read()


class IndexPrefix(SignedIn):
    """A prefix names a file: every target that serves it is covered."""

    LINES = ["admin:" + HASH, "/index.html"]

    def test_every_name_of_the_file(self):
        served = harness.file_reply(INDEX)
        folder = harness.error_reply(404, "Not Found")  # only "/" itself serves the index
        for target, signed_in in (("/", served), ("/index.html", served), ("//", folder),
                                  ("/./", folder), ("/.//index.html", served)):
            for fields, expected in (((), UNAUTHORIZED), ((basic("admin", PASSWORD),), signed_in)):
                with self.subTest(target=target, fields=fields):
                    self.assertEqual(expected, self.send("GET", target, fields))
        self.assertEqual(harness.file_reply(LOGIN_PAGE), self.send("GET", "/login.html"))


class Requests(SignedIn):
    def test_each_kind_of_credentials(self):
        good = basic("admin", PASSWORD)
        cases = [
            # (what, method, target, fields, reply)
            ("no credentials", "GET", "/cgi-bin/gpio0ctrl?on", (), UNAUTHORIZED),
            ("no credentials, gpio", "GET", "/cgi-bin/gpio", (), UNAUTHORIZED),
            ("a page's own fetch gets no challenge", "GET", "/cgi-bin/gpio",
             ("Sec-Fetch-Mode: cors",), UNAUTHORIZED_PAGE),
            ("a navigation gets no challenge", "GET", "/cgi-bin/gpio",
             ("Sec-Fetch-Mode: navigate",), UNAUTHORIZED_PAGE),
            ("wrong password", "GET", "/cgi-bin/gpio0ctrl?on", (basic("admin", "guess"),),
             UNAUTHORIZED),
            ("unknown user", "GET", "/cgi-bin/gpio0ctrl?on", (basic("root", PASSWORD),),
             UNAUTHORIZED),
            ("a password that only begins right", "GET", "/cgi-bin/gpio0ctrl?on",
             (basic("admin", PASSWORD[:-1]),), UNAUTHORIZED),
            ("not base64", "GET", "/cgi-bin/gpio0ctrl?on", ("Authorization: Basic %%%%",),
             UNAUTHORIZED),
            ("no colon", "GET", "/cgi-bin/gpio0ctrl?on", ("Authorization: Basic YWRtaW4=",),
             UNAUTHORIZED),
            ("another scheme", "GET", "/cgi-bin/gpio0ctrl?on", ("Authorization: Bearer abc",),
             UNAUTHORIZED),
            ("two Authorization fields", "GET", "/cgi-bin/gpio0ctrl?on", (good, good),
             UNAUTHORIZED),
            ("a forged cookie", "GET", "/cgi-bin/gpio0ctrl?on",
             ("Cookie: qbweb_session=" + "0" * 32,), UNAUTHORIZED),
            ("a malformed cookie", "GET", "/cgi-bin/gpio0ctrl?on",
             ("Cookie: qbweb_session=xyz",), UNAUTHORIZED),
            ("an unknown function is looked up first", "GET", "/cgi-bin/nosuch", (),
             harness.error_reply(404, "Not Found")),
            ("a file outside every prefix", "GET", "/index.html", (), harness.file_reply(INDEX)),
            ("the login page", "GET", "/login.html", (), harness.file_reply(LOGIN_PAGE)),
            ("a file below a prefix", "GET", "/admin/settings.html", (), UNAUTHORIZED),
            ("a file below a prefix, Basic", "GET", "/admin/settings.html", (good,),
             harness.file_reply(ADMIN)),
            ("a doubled slash", "GET", "//admin/settings.html", (), UNAUTHORIZED),
            ("a dot folder", "GET", "/./admin/settings.html", (), UNAUTHORIZED),
            ("both, and more", "GET", "/.//./admin//settings.html", (), UNAUTHORIZED),
            ("a doubled slash, Basic", "GET", "//admin/settings.html", (good,),
             harness.file_reply(ADMIN)),
            ("a dot file beside the prefix", "GET", "/.admin/settings.html", (),
             harness.error_reply(404, "Not Found")),
            ("Basic: gpio0ctrl's reply stays bare", "GET", "/cgi-bin/gpio0ctrl?on", (good,), ON),
            ("Basic of any case", "GET", "/cgi-bin/gpio0ctrl?off",
             ("authorization: bAsIc  " + good.split()[-1],), OFF),
            ("Basic: gpio", "GET", "/cgi-bin/gpio0ctrl?on", (good,), ON),
            ("Basic: gpio state", "GET", "/cgi-bin/gpio", (good,), STATE_ON),
            # A browser holding Basic credentials from its own dialog sends
            # them with other sites' requests too; the page's origin decides.
            ("Basic from another site's page", "GET", "/cgi-bin/gpio0ctrl?off",
             (good, "Sec-Fetch-Site: cross-site"), CROSS_ORIGIN),
            ("Basic from a sibling site", "GET", "/cgi-bin/gpio0ctrl?off",
             (good, "Sec-Fetch-Site: same-site"), CROSS_ORIGIN),
            ("Basic with a foreign Origin", "GET", "/cgi-bin/gpio0ctrl?off",
             (good, "Origin: http://evil.example"), CROSS_ORIGIN),
            ("Basic with an opaque Origin", "GET", "/cgi-bin/gpio0ctrl?off",
             (good, "Origin: null"), CROSS_ORIGIN),
            ("Basic with the board's port changed", "GET", "/cgi-bin/gpio0ctrl?off",
             (good, "Origin: http://127.0.0.1:1"), CROSS_ORIGIN),
            ("a wrong password from another site", "GET", "/cgi-bin/gpio0ctrl?off",
             (basic("admin", "guess"), "Sec-Fetch-Site: cross-site"), CROSS_ORIGIN),
            ("Basic from the board's own page", "GET", "/cgi-bin/gpio0ctrl?on",
             (good, "Origin: http://127.0.0.1:%d" % self.port, "Sec-Fetch-Site: same-origin",
              "Sec-Fetch-Mode: cors"), ON),
            # A navigation never carries the call field (the loop below
            # sends none with it): over plain HTTP to a board's address a
            # browser sends no Sec-Fetch-Site, and no Origin with a GET, so
            # whatever page it comes from, its kept Basic credentials call
            # nothing, and no guess is checked.
            ("Basic, typed into the address bar", "GET", "/cgi-bin/gpio0ctrl?on",
             (good, "Sec-Fetch-Site: none", "Sec-Fetch-Mode: navigate"), CALL_REFUSED),
            ("Basic, another site's link over plain HTTP", "GET", "/cgi-bin/gpio0ctrl?off",
             (good, "Upgrade-Insecure-Requests: 1"), CALL_REFUSED),
            ("Basic, a link with another site as Referer", "GET", "/cgi-bin/gpio0ctrl?off",
             (good, "Upgrade-Insecure-Requests: 1", "Referer: http://evil.example/x"),
             CALL_REFUSED),
            ("Basic, a link from a name that only begins as the board's", "GET",
             "/cgi-bin/gpio0ctrl?off", (good, "Upgrade-Insecure-Requests: 1",
                                         "Referer: http://127.0.0.1:%d.evil.example/" % self.port),
             CALL_REFUSED),
            ("Basic, a navigation of the fetch fields alone", "GET", "/cgi-bin/gpio0ctrl?off",
             (good, "Sec-Fetch-Mode: navigate"), CALL_REFUSED),
            ("Basic, a wrong password by a link", "GET", "/cgi-bin/gpio0ctrl?off",
             (basic("admin", "guess"), "Upgrade-Insecure-Requests: 1"), CALL_REFUSED),
            ("Basic, a link on the board's own page", "GET", "/cgi-bin/gpio0ctrl?on",
             (good, "Upgrade-Insecure-Requests: 1",
              "Referer: http://127.0.0.1:%d/gpio.html" % self.port), CALL_REFUSED),
            ("Basic, a file below a prefix by a link", "GET", "/admin/settings.html",
             (good, "Upgrade-Insecure-Requests: 1"), harness.file_reply(ADMIN)),
        ]
        for what, method, target, fields, expected in cases:
            with self.subTest(what):
                navigation = [f for f in fields if f.startswith(("Upgrade-Insecure-Requests",
                                                                 "Sec-Fetch-Mode: navigate"))]
                self.assertEqual(expected, exchange(self.port, request(
                    method, target, fields, port=self.port, call=not navigation)))
        self.assertEqual(b"1", self.value()[:1])
        # A form, even one of the board's own pages, is a navigation too,
        # and sets no field of its own.
        own = "Origin: http://127.0.0.1:%d" % self.port
        for fields in ((good, "Upgrade-Insecure-Requests: 1"),
                       (good, "Upgrade-Insecure-Requests: 1", own)):
            with self.subTest("Basic, a form", fields=fields):
                self.assertEqual(CALL_REFUSED, exchange(self.port, request(
                    "POST", "/cgi-bin/gpio0ctrl", fields, "off", port=self.port, call=False)))
                self.assertEqual(b"1", self.value()[:1])

    def test_no_challenge_to_a_browser(self):
        # A browser would put up its own password dialog for the challenge,
        # and keep what was typed for every later request: its pages and
        # navigations get the 401 without it; scripts get it.
        cases = [
            # (what, target, fields, call field, reply)
            ("a script", "/cgi-bin/gpio0ctrl?on", (), False, UNAUTHORIZED),
            ("a script that sends the call field", "/cgi-bin/gpio0ctrl?on", (), True,
             UNAUTHORIZED),
            ("a script, a file below a prefix", "/admin/settings.html", (), False, UNAUTHORIZED),
            ("the board's own page", "/cgi-bin/gpio", ("X-Qbweb-Call: page",), False,
             UNAUTHORIZED_PAGE),
            ("a navigation over plain HTTP", "/cgi-bin/gpio0ctrl?on",
             ("Upgrade-Insecure-Requests: 1",), False, UNAUTHORIZED_PAGE),
            ("a navigation to a file below a prefix", "/admin/settings.html",
             ("Upgrade-Insecure-Requests: 1",), False, UNAUTHORIZED_PAGE),
            ("a fetch to a trustworthy address", "/cgi-bin/gpio", ("Sec-Fetch-Mode: cors",),
             False, UNAUTHORIZED_PAGE),
            ("a wrong password from the board's own page", "/cgi-bin/gpio",
             (basic("admin", "guess"), "X-Qbweb-Call: page"), False, UNAUTHORIZED_PAGE),
        ]
        for what, target, fields, call, expected in cases:
            with self.subTest(what):
                self.assertEqual(expected, exchange(
                    self.port, request("GET", target, fields, port=self.port, call=call)))

    def test_ambient_credentials_call_nothing(self):
        # Every way a page of another origin reaches the board (an img, a
        # no-cors fetch, a link, a form) sends the browser's cookie or kept
        # Basic credentials, and no field of the page's own: refused, before
        # any password is checked, whatever the function.
        cookie, _ = login(self.port)
        jar = "Cookie: qbweb_session=" + cookie
        own = "http://127.0.0.1:%d/gpio.html" % self.port
        ways = [
            # (what, method, target, fields, body)
            ("an img or a no-cors fetch", "GET", "/cgi-bin/gpio0ctrl?on", (), None),
            ("a link on a page of the board's", "GET", "/cgi-bin/gpio0ctrl?on",
             ("Upgrade-Insecure-Requests: 1", "Referer: " + own), None),
            ("a form's GET", "GET", "/cgi-bin/gpio?line=0&value=1", (), None),
            ("a form's POST to gpio", "POST", "/cgi-bin/gpio",
             ("Content-Type: application/x-www-form-urlencoded",), "line=0&value=1"),
            ("a form's POST to gpio0ctrl", "POST", "/cgi-bin/gpio0ctrl", (), "on"),
            ("a sign-out", "POST", "/cgi-bin/logout", (), ""),
            ("a password change", "POST", "/cgi-bin/password", (),
             "old=%s&new=another-secret-1" % PASSWORD),
        ]
        for kind, credentials in (("cookie", jar), ("Basic", basic("admin", PASSWORD))):
            for what, method, target, fields, body in ways:
                with self.subTest(kind + ": " + what):
                    self.assertEqual(CALL_REFUSED, exchange(self.port, request(
                        method, target, (credentials,) + fields, body, port=self.port,
                        call=False)))
                    self.assertEqual(b"0\n", self.value())
        # The session is still open and the password as it was; with the
        # field, as the board's page and a script send it, the call is made.
        for fields, target, expected in (((jar, "X-Qbweb-Call: page"), "on", ON),
                                         ((basic("admin", PASSWORD), CALL), "off", OFF)):
            with self.subTest(fields=fields):
                self.assertEqual(expected, exchange(self.port, request(
                    "GET", "/cgi-bin/gpio0ctrl?" + target, fields, port=self.port, call=False)))

    def test_a_rebound_name_reaches_nothing(self):
        # A page of a name that was made to point at the board is of the
        # same origin to the browser: it may set fields, but its Host is
        # none of the board's. Neither a call nor a protected file, and no
        # guess is counted.
        hosts = ["router.example.com", "attacker.example:%d" % self.port,
                 "127.0.0.1.attacker.example"]
        for host in hosts:
            for target in ("/cgi-bin/gpio0ctrl?on", "/admin/settings.html"):
                for password in (PASSWORD, "guess"):
                    with self.subTest(host=host, target=target, password=password):
                        data = ("GET %s HTTP/1.1\r\nHost: %s\r\n%s\r\n%s\r\n\r\n"
                                % (target, host, basic("admin", password), CALL)).encode()
                        self.assertEqual(CROSS_ORIGIN, exchange(self.port, data))
        self.assertEqual(b"0\n", self.value())
        # Six wrong guesses above, none counted: five more are still free.
        for _ in range(5):
            self.assertEqual(UNAUTHORIZED, self.send("GET", "/cgi-bin/gpio0ctrl?on",
                                                     (basic("admin", "guess"),)))
        self.assertEqual(ON, self.send("GET", "/cgi-bin/gpio0ctrl?on", (basic("admin", PASSWORD),)))

    def test_remembered_credentials_hold_on_a_locked_address(self):
        # Another client behind the same address (a NAT, the same /64)
        # guesses until the address is refused: a script's credentials
        # that passed before are remembered, not checked, and still work.
        good = (basic("admin", PASSWORD),)
        self.assertEqual(ON, self.send("GET", "/cgi-bin/gpio0ctrl?on", good))
        wrong = (basic("admin", "guess"),)
        for _ in range(6):
            self.assertEqual(UNAUTHORIZED, self.send("GET", "/cgi-bin/gpio0ctrl?on", wrong))
        time.sleep(1.1)  # the first refusal, 1 s, is over; the next is 2 s
        self.assertEqual(UNAUTHORIZED, self.send("GET", "/cgi-bin/gpio0ctrl?on", wrong))
        port = self.port
        self.assertIn(harness.exchange(port, request("GET", "/cgi-bin/gpio0ctrl?on", wrong,
                                                     port=port)), (too_many(2), too_many(1)))
        self.assertEqual(OFF, harness.exchange(port, request("GET", "/cgi-bin/gpio0ctrl?off", good,
                                                             port=port)))
        self.assertIn(harness.exchange(port, request("GET", "/cgi-bin/gpio0ctrl?on",
                                                     (basic("admin", PASSWORD + "x"),),
                                                     port=port)), (too_many(2), too_many(1)))

    def test_the_refusal_byte_for_byte(self):
        wrong = (basic("admin", "guess"),)
        for i in range(6):  # five are free, the sixth refuses for 1 s
            self.assertEqual(UNAUTHORIZED, self.send("GET", "/cgi-bin/gpio0ctrl?on", wrong))
        time.sleep(1.1)  # past it on the server's clock of whole seconds
        self.assertEqual(UNAUTHORIZED, self.send("GET", "/cgi-bin/gpio0ctrl?on", wrong))
        # Refused for 2 s from the second of that check: what follows within
        # a second is refused with 2 or, past the next tick, 1 s left.
        cases = [
            ("the guess past the limit", "GET", "/cgi-bin/gpio0ctrl?on", wrong, None),
            ("the right password", "GET", "/cgi-bin/gpio0ctrl?on",
             (basic("admin", PASSWORD),), None),
            ("the right password by the login page", "POST", "/cgi-bin/login", (),
             "user=admin&password=" + PASSWORD),
            ("a file below a prefix", "GET", "/admin/settings.html", (basic("admin", PASSWORD),),
             None),
        ]
        left = 2
        for what, method, target, fields, body in cases:
            with self.subTest(what):
                reply = harness.exchange(
                    self.port, request(method, target, fields, body, port=self.port))
                self.assertIn(reply, [too_many(n) for n in range(left, 0, -1)])
                left = [too_many(n) for n in range(3)].index(reply)
        self.assertEqual(b"0\n", self.value())
        time.sleep(left + 0.1)
        self.assertEqual(ON, self.send("GET", "/cgi-bin/gpio0ctrl?on", (basic("admin", PASSWORD),)))

    def test_refused_requests_change_nothing(self):
        for fields in ((), (basic("admin", "guess"),)):
            with self.subTest(fields=fields):
                self.send("GET", "/cgi-bin/gpio0ctrl?on", fields)
                self.send("POST", "/cgi-bin/gpio", fields, "line=0&value=1")
                self.assertEqual(b"0\n", self.value())

    def test_session_cookie(self):
        cookie, reply = login(self.port)
        self.assertEqual(login_reply("admin", cookie), reply)
        jar = "Cookie: theme=dark; qbweb_session=%s; lang=en" % cookie
        self.assertEqual(framed(200, b'{"user":"admin"}'),
                         self.send("GET", "/cgi-bin/login", (jar,)))
        cases = [
            ("the cookie among others", "GET", "/cgi-bin/gpio0ctrl?on", (jar,), None, ON),
            ("gpio POST from its own page", "POST", "/cgi-bin/gpio",
             (jar, "Origin: http://127.0.0.1:%d" % self.port, "Sec-Fetch-Site: same-origin"),
             "line=0&value=1", STATE_ON),
            ("another origin's POST", "POST", "/cgi-bin/gpio",
             (jar, "Origin: http://127.0.0.1:1"), "line=0&value=0", CROSS_ORIGIN),
            ("another site's GET of gpio0ctrl", "GET", "/cgi-bin/gpio0ctrl?off",
             (jar, "Sec-Fetch-Site: same-site"), None, CROSS_ORIGIN),
            ("a Host of another name", "GET", "/cgi-bin/gpio0ctrl?off",
             (jar, "Host: attacker.example"), None, CROSS_ORIGIN),
        ]
        for what, method, target, fields, body, expected in cases:
            with self.subTest(what):
                # The second Host field of the last case makes two: refused.
                self.assertEqual(expected, self.send(method, target, fields, body))
        self.assertEqual(b"1", self.value()[:1])
        logout = self.send("POST", "/cgi-bin/logout", (jar,), "")
        self.assertEqual(framed(200, b'{"user":null}',
                                b"Set-Cookie: qbweb_session=; HttpOnly; SameSite=Strict; Path=/;"
                                b" Max-Age=0\r\n"), logout)
        self.assertEqual(UNAUTHORIZED, self.send("GET", "/cgi-bin/gpio0ctrl?off", (jar,)))
        self.assertEqual(framed(200, b'{"user":null}'), self.send("GET", "/cgi-bin/login", (jar,)))
        self.assertEqual(b"1", self.value()[:1])

    def test_login_refusals(self):
        cases = [
            ("a wrong password", "POST", "user=admin&password=guess", (),
             framed(403, b'{"error":"wrong user name or password"}')),
            ("an unknown user", "POST", "user=root&password=" + PASSWORD, (),
             framed(403, b'{"error":"wrong user name or password"}')),
            ("no password field", "POST", "user=admin", (),
             framed(400, b'{"error":"send user=NAME&password=PASSWORD"}')),
            ("a GET without a session", "GET", None, (), framed(200, b'{"user":null}')),
            ("a GET with a forged session", "GET", None, ("Cookie: qbweb_session=" + "a" * 32,),
             framed(200, b'{"user":null}')),
            ("from another site's page", "POST", "user=admin&password=" + PASSWORD,
             ("Sec-Fetch-Site: cross-site",), CROSS_ORIGIN),
        ]
        for what, method, body, fields, expected in cases:
            with self.subTest(what):
                self.assertEqual(expected, self.send(method, "/cgi-bin/login", fields, body))

    def test_form_fields_are_decoded(self):
        # The password as a browser form sends it: %XX escapes and + for space.
        write_users(self.home.name, ["admin:" + hash_of("a b&c%d")])
        self.server.stop()
        self.server = harness.Server(self.server.root, gpio_dir=self.tree.name,
                                     popen_args={"cwd": self.home.name})
        self.port = self.server.port
        cookie, _ = login(self.port, password="a+b%26c%25d")
        self.assertEqual(ON, self.send("GET", "/cgi-bin/gpio0ctrl?on",
                                       ("Cookie: qbweb_session=" + cookie,)))

    def test_the_table_keeps_the_newest_sessions(self):
        first, _ = login(self.port)
        later = [login(self.port)[0] for _ in range(16)]
        self.assertEqual(UNAUTHORIZED, self.send("GET", "/cgi-bin/gpio0ctrl?on",
                                                 ("Cookie: qbweb_session=" + first,)))
        for cookie in (later[0], later[-1]):
            self.assertEqual(ON, self.send("GET", "/cgi-bin/gpio0ctrl?on",
                                           ("Cookie: qbweb_session=" + cookie,)))


def reachable_copy(binary):
    """A copy of binary in a folder that every user may enter, for a program
    that must open it as another user: the emulator reads the binary it
    runs, and the build may lie below a folder that only its owner enters.
    The folder goes when the process ends."""
    folder = tempfile.mkdtemp(prefix="qbweb-signin-binary-")
    os.chmod(folder, 0o755)
    copy = os.path.join(folder, os.path.basename(binary))
    shutil.copy2(binary, copy)
    atexit.register(shutil.rmtree, folder, True)
    return copy


def start(folder, port=None, user=None):
    """Runs the sign-in build in folder (as user, a uid, if given) until it
    ends or listens; returns (status or None, stderr, process)."""
    binary = SIGNIN_BINARY
    if user is not None and harness.EMULATOR:
        binary = reachable_copy(SIGNIN_BINARY)
    command = harness.EMULATOR + [binary, str(port or harness.free_port()), folder]
    if user is not None:
        command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + command
    proc = subprocess.Popen(command, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = proc.communicate(timeout=harness.scaled(3))
        return proc.returncode, out, err
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        return None, b"", b""


class Startup(unittest.TestCase):
    def refusal(self, why):
        return ("qbweb: can not use the sign-in file %s: %s.\n" % (USERS, why)).encode()

    def test_files_that_stop_the_start(self):
        sha512 = "admin:" + hash_of(PASSWORD, kind="-6")
        cases = [
            # (what, lines, mode, stderr)
            ("not user:hash", ["admin"], 0o600, "line 1: not user:hash"),
            ("a plain-text password", ["admin:secret"], 0o600,
             "line 1: the hash is not a $5$ or $6$ crypt hash"),
            ("an MD5 hash", ["admin:$1$salt$qJH7.N4xYta3aEG/dfqo/0"], 0o600,
             "line 1: the hash is not a $5$ or $6$ crypt hash"),
            ("a cut hash", ["admin:" + HASH[:-3]], 0o600,
             "line 1: the hash is not a $5$ or $6$ crypt hash"),
            ("an empty name", [":" + HASH], 0o600, "line 1: a user name must have 1 to 31 characters"),
            ("a name with a space", ["# a comment", "ad min:" + HASH], 0o600,
             "line 2: a user name takes only A-Z a-z 0-9 . _ -"),
            ("a user twice", ["admin:" + HASH, sha512], 0o600, "line 2: a user named twice"),
            ("no user at all", ["/admin/", "# nobody"], 0o600, "no user:hash line"),
            ("writable by others", ["admin:" + HASH], 0o602, "others than its owner may write it"),
            ("writable by the group", ["admin:" + HASH], 0o620,
             "others than its owner may write it"),
            ("too many users", ["u%d:%s" % (i, HASH) for i in range(9)], 0o600,
             "line 9: more than 8 users"),
            ("too many rounds", ["admin:" + hash_of(PASSWORD, "rounds=20001$labelsalt")], 0o600,
             "line 1: more than 20000 rounds: a check would hold the server"),
            # A prefix that no target matches would protect nothing.
            *[("a path prefix " + what, ["admin:" + HASH, prefix], 0o600,
               "line 2: a path prefix that no target matches")
              for what, prefix in (("with a trailing blank", "/admin/ "),
                                   ("with a trailing tab", "/admin/\t"),
                                   ("with a doubled slash", "/admin//"),
                                   ("with a dot folder", "/./admin/"),
                                   ("with a parent folder", "/admin/../secret/"),
                                   ("with a query", "/admin?x"),
                                   ("with a fragment", "/admin#x"))],
            ("mkpasswd's own default, yescrypt",
             ["admin:$y$j9T$z06/ObNTPl.HOSX6TpSu5.$FwVGhT8LJ6GsZ7hjlUhiHYyytvHmj9c5CJIIwntbfoB"],
             0o600, "line 1: the hash is not a $5$ or $6$ crypt hash"),
        ]
        for what, lines, mode, why in cases:
            with self.subTest(what):
                with home(lines, mode) as folder:
                    status, out, err = start(folder)
                    self.assertEqual((255, b"", self.refusal(why)), (status, out, err))

    def test_other_things_in_place_of_the_file(self):
        # Only a path where nothing at all is found means no sign-in.
        cases = [
            ("a folder", lambda path: os.mkdir(path), "not a regular file"),
            ("a link to a file not there (yet)",
             lambda path: os.symlink("/nonexistent/users", path),
             "a link to a missing file"),
            ("a link to itself", lambda path: os.symlink(USERS, path),
             ("Too many levels of symbolic links", "Symbolic link loop")),  # glibc's, musl's
            ("a link to a folder", lambda path: os.symlink("/", path), "not a regular file"),
            # Whoever may write the target's folder may put another file there.
            ("a link into a folder that others may write",
             lambda path: (os.mkdir(path + ".d", 0o777), os.chmod(path + ".d", 0o777),
                           write_users(path + ".d", ["admin:" + HASH]),
                           os.symlink(USERS + ".d/" + USERS, path)),
             "a link into a folder others may write"),
        ]
        for what, make, why in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                make(os.path.join(folder, USERS))
                texts = why if isinstance(why, tuple) else (why,)
                self.assertIn(start(folder), [(255, b"", self.refusal(t)) for t in texts])

    def test_a_file_the_server_may_not_read(self):
        if any("valgrind" in a for a in harness.EMULATOR):
            self.skipTest("memcheck's log folder is not the unprivileged user's to write")
        with home(["admin:" + HASH], 0o600) as folder:
            status, out, err = start(folder, user=65534)
            self.assertEqual((255, b"", self.refusal("Permission denied")), (status, out, err))

    def test_hashes_of_each_tool_start(self):
        # Hashes of PASSWORD as the tools a board's owner may have at hand
        # made them, kept as they came out (so that no test needs the tools).
        made = [
            ("mkpasswd -m sha-256",
             "$5$qy0K8L5W5Mu6Oq7p$EJl5FFYc4NwC2cc.4NwyvGzcIfIJIWGV0mp7maA0nu1"),
            ("mkpasswd -m sha-512",
             "$6$K9AKkFnBkC.9d6.q$O5fmdzMAghaU8Q8d3UyYCQ27fwIi4.OK4ocDa7.lxo4Y2"
             "eMvyTUUbXX1/yWi.kAs/0lOHOi9mwlrUJUZ.HDMw."),
            ("mkpasswd -m sha-256 -R 12000 -S mkpasswdsalt03",
             "$5$rounds=12000$mkpasswdsalt03$Z5ffrxUIeFDLny/wfnS06eI7MCR1UF4ycvbRci4lJH7"),
            ("mkpasswd -m sha-512 -R 1000 -S mkpasswdsalt04",
             "$6$rounds=1000$mkpasswdsalt04$xkfMg.Ib/56TbzMX5VajoqLIcr2SthxKNI8vdAqRxCV33INquyRIq"
             "i.5TUVxzLzjzXUJAyP3KMkPO6vM/8pj2."),
            # BusyBox 1.35's cryptpw, by its other name mkpasswd
            ("cryptpw -m sha256",
             "$5$/Dl3AadkzkAulElF$A7FiR9kUgYmVKf..9WDq.E.0GR5lG4jC94R1qmj43RD"),
            ("cryptpw -m sha512 -S bbsalt06",
             "$6$bbsalt06$6wKzteoB8di5L7xdw7NCqyQW1uytiCzYLrS63ybT8"
             "ZpTsim213wCEQK0UYUEeI2OjxKZEOmp1n2Cn82mLReyD0"),
            ("cryptpw -m sha256 -S 'rounds=7000$bbsalt07'",
             "$5$rounds=7000$bbsalt07$Rj21cpDwopvdp9X1NKyRHGk1BwLOXEOyV.bKUb5aql3"),
            ("openssl passwd -6", hash_of(PASSWORD, kind="-6")),
            ("openssl passwd -5, the most rounds", hash_of(PASSWORD, "rounds=20000$labelsalt")),
        ]
        for tool, made_hash in made:
            with self.subTest(tool), home(["admin:" + made_hash]) as folder:
                server = harness.Server(folder, popen_args={"cwd": folder})
                try:
                    for password, expected in ((PASSWORD + "x", UNAUTHORIZED),
                                               (PASSWORD, b"update gpio 0 direction failed.")):
                        self.assertEqual(expected, exchange(server.port, request(
                            "GET", "/cgi-bin/gpio0ctrl?on", (basic("admin", password),),
                            port=server.port)))
                finally:
                    server.stop()

    def test_no_file_no_sign_in(self):
        # The same replies as the default build: functions open to all, and
        # the sign-in functions not there.
        with tempfile.TemporaryDirectory() as folder:
            server = harness.Server(folder, popen_args={"cwd": folder})
            try:
                for target, expected in (
                        ("/cgi-bin/gpio0ctrl?on", b"update gpio 0 direction failed."),
                        ("/cgi-bin/login", harness.error_reply(404, "Not Found"))):
                    self.assertEqual(expected, harness.exchange(server.port, (
                        "GET %s HTTP/1.1\r\n\r\n" % target).encode()))
            finally:
                server.stop()


class BoundServer(harness.Server):
    """The sign-in build in its own mount namespace, in folder, after the
    shell commands of setup (run there first)."""

    def __init__(self, root, folder, setup):
        self.port = harness.free_port()
        self.root = root
        script = setup + ' && cd "$0" && exec "$@"'
        self.proc = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c", script, folder] +
            harness.EMULATOR + [SIGNIN_BINARY, str(self.port), root],
            cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._wait_listening()


class Password(unittest.TestCase):
    NEW = "new-label-9K4M"
    LINES = ["# the board's users", "guest:" + hash_of("guest-pass-1"), "admin:" + HASH,
             "/admin/"]

    def setUp(self):
        self.home = home(self.LINES, 0o640)
        self.addCleanup(self.home.cleanup)
        self.path = os.path.join(self.home.name, USERS)
        os.chown(self.path, 1234, 4321)
        with open(self.path, "rb") as f:
            self.before = f.read()

    def run_server(self, setup="true"):
        server = BoundServer(self.home.name, self.home.name, setup)
        self.addCleanup(server.stop)
        return server

    def send(self, server, fields, body, target="/cgi-bin/password"):
        return exchange(server.port, request("POST", target, fields, body, port=server.port))

    def gpio(self, server, fields):
        return exchange(server.port, request("GET", "/cgi-bin/gpio0ctrl?on", fields,
                                             port=server.port))

    def test_change(self):
        server = self.run_server()
        mine, _ = login(server.port)
        other, _ = login(server.port)
        guest, _ = login(server.port, "guest", "guest-pass-1")
        reply = self.send(server, ("Cookie: qbweb_session=" + mine,),
                          "old=%s&new=%s" % (PASSWORD, self.NEW))
        self.assertEqual(framed(200, b'{"changed":true}'), reply)
        with open(self.path, "rb") as f:
            after = f.read()
        old_lines, new_lines = self.before.split(b"\n"), after.split(b"\n")
        self.assertEqual(len(old_lines), len(new_lines))
        for i, (old, new) in enumerate(zip(old_lines, new_lines)):
            if old.startswith(b"admin:"):
                self.assertRegex(new, rb"^admin:\$5\$[./0-9A-Za-z]{16}\$[./0-9A-Za-z]{43}$")
                self.assertNotEqual(old, new)
            else:
                self.assertEqual(old, new, "line %d" % (i + 1))
        st = os.stat(self.path)
        self.assertEqual((0o640, 1234, 4321), (st.st_mode & 0o7777, st.st_uid, st.st_gid))
        self.assertEqual([USERS], os.listdir(self.home.name))
        failed = b"update gpio 0 direction failed."  # signed in: no line in this namespace
        for what, fields, expected in [
                ("the session that changed it", ("Cookie: qbweb_session=" + mine,), failed),
                ("another session of the user", ("Cookie: qbweb_session=" + other,),
                 UNAUTHORIZED),
                ("another user's session", ("Cookie: qbweb_session=" + guest,), failed),
                ("the new password", (basic("admin", self.NEW),), failed),
                ("the old password", (basic("admin", PASSWORD),), UNAUTHORIZED)]:
            with self.subTest(what):
                self.assertEqual(expected, self.gpio(server, fields))

    def test_change_through_a_link(self):
        # /etc/qbweb/users a link into lasting storage: the target is
        # rewritten in its own folder, and the link stays a link.
        store = os.path.join(self.home.name, "store")
        os.mkdir(store, 0o755)
        os.rename(self.path, os.path.join(store, USERS))
        os.symlink(os.path.join("store", USERS), self.path)
        server = self.run_server()
        reply = self.send(server, (basic("admin", PASSWORD),),
                          "old=%s&new=%s" % (PASSWORD, self.NEW))
        self.assertEqual(framed(200, b'{"changed":true}'), reply)
        self.assertEqual(os.path.join("store", USERS), os.readlink(self.path))
        self.assertEqual([USERS], os.listdir(store))
        self.assertEqual(sorted([USERS, "store"]), sorted(os.listdir(self.home.name)))
        with open(self.path, "rb") as f:
            after = f.read()
        self.assertEqual([line for line in self.before.split(b"\n") if not line.startswith(b"admin:")],
                         [line for line in after.split(b"\n") if not line.startswith(b"admin:")])
        self.assertNotEqual(self.before, after)
        st = os.stat(self.path)
        self.assertEqual((0o640, 1234, 4321), (st.st_mode & 0o7777, st.st_uid, st.st_gid))
        self.assertEqual(b"update gpio 0 direction failed.",
                         self.gpio(server, (basic("admin", self.NEW),)))

    def test_refusals_leave_the_file(self):
        server = self.run_server()
        good = basic("admin", PASSWORD)
        cases = [
            ("a wrong old password", (good,), "old=guess&new=" + self.NEW,
             framed(403, b'{"error":"wrong old password"}')),
            ("a short new password", (good,), "old=%s&new=short" % PASSWORD,
             framed(400, b'{"error":"the new password needs at least 8 characters"}')),
            ("no new password", (good,), "old=" + PASSWORD,
             framed(400, b'{"error":"send old=PASSWORD&new=PASSWORD"}')),
            ("not signed in", (), "old=%s&new=%s" % (PASSWORD, self.NEW), UNAUTHORIZED),
            ("from another site's page", (good, "Origin: http://evil.example"),
             "old=%s&new=%s" % (PASSWORD, self.NEW), CROSS_ORIGIN),
        ]
        for what, fields, body, expected in cases:
            with self.subTest(what):
                self.assertEqual(expected, self.send(server, fields, body))
                with open(self.path, "rb") as f:
                    self.assertEqual(self.before, f.read())

    def failing_write(self, setup, expected):
        server = self.run_server(setup)
        reply = self.send(server, (basic("admin", PASSWORD),),
                          "old=%s&new=%s" % (PASSWORD, self.NEW))
        self.assertEqual(framed(500, expected), reply)
        with open(self.path, "rb") as f:
            self.assertEqual(self.before, f.read())
        st = os.stat(self.path)
        self.assertEqual((0o640, 1234, 4321), (st.st_mode & 0o7777, st.st_uid, st.st_gid))
        # The old password still holds.
        self.assertEqual(b"update gpio 0 direction failed.",
                         self.gpio(server, (basic("admin", PASSWORD),)))

    def test_a_full_flash(self):
        temporary = os.path.join(self.home.name, USERS + ".new")
        open(temporary, "wb").close()
        self.failing_write(
            "mount --bind /dev/full %s" % temporary,
            b'{"error":"write qbweb-users.new failed: No space left on device; '
            b'the old password still holds"}')

    def test_a_read_only_file_system(self):
        folder = self.home.name
        self.failing_write(
            "mount --bind %s %s && mount -o remount,bind,ro %s" % (folder, folder, folder),
            b'{"error":"open qbweb-users.new failed: Read-only file system; '
            b'the old password still holds"}')


if __name__ == "__main__":
    unittest.main()
