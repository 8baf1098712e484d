"""The gpio function of the real server (framed JSON replies), without a
board: as in gpio.py, the server runs in a private mount namespace where a
folder of the test is /sys/class/gpio. Every case checks the whole reply
byte for byte and what the sysfs files hold afterwards. Needs root."""

import http.client
import json
import os
import shutil
import socket
import subprocess
import unittest
from unittest import mock
import urllib.error
import urllib.request

import harness
from gpio import GpioTest

harness.require(harness.is_root(), "the GPIO tests need root for a private mount namespace")
harness.require_tools("unshare", "curl", "wget")

PHRASES = {200: "OK", 400: "Bad Request", 403: "Forbidden", 404: "Not Found",
           405: "Method Not Allowed", 409: "Conflict", 500: "Internal Server Error",
           503: "Service Unavailable"}


def framed(code, body, extra=b""):
    """The exact bytes of a framed JSON reply."""
    return (b"HTTP/1.1 %d %s\r\nServer: Quibel's Web Server\r\n"
            b"Content-Type: application/json\r\nContent-Length: %d\r\n"
            b"Cache-Control: no-store\r\n%sConnection: close\r\n\r\n"
            % (code, PHRASES[code].encode(), len(body), extra)) + body


# What a line driven through sysfs reports besides its state: sysfs lists no
# chip here, and names no line.
SYSFS_FIELDS = b',"interface":"sysfs","chip":null,"offset":null,"name":null,"consumer":null'


def state(direction, value, fields=SYSFS_FIELDS):
    return framed(200, b'{"lines":[{"line":0,"exported":true,"direction":"%s","value":%d%s}],'
                       b'"state":"%d"}' % (direction, value, fields, value))


def not_exported(fields=SYSFS_FIELDS):
    return framed(200, b'{"lines":[{"line":0,"exported":false,"direction":null,"value":null%s}],'
                       b'"state":"-"}' % fields)


def error(code, text, extra=b""):
    return framed(code, b'{"error":"%s"}' % text, extra)


NOT_A_POST = error(405, b"a change must be a POST; a GET only reads the state", b"Allow: POST\r\n")
HOST_REFUSED = error(403, b"Host refused: call the board by its address or its own name")
CROSS_ORIGIN = error(403, b"cross-origin request refused")
NO_PARAMETERS = error(400, b"no parameters: send line=N&value=0 or 1")
MALFORMED = error(400, b"malformed parameters: send line=N&value=0 or 1")
INITIAL = (b"in\n", b"0\n")      # what the files hold before each case, as sysfs has them
ON = (b"out", b"1")              # what a change writes
OFF = (b"out", b"0")


def request(method, target=b"/cgi-bin/gpio", host=b"HOST", fields=(), body=None):
    """A request; the Host "HOST" becomes 127.0.0.1:port when it is sent."""
    lines = [b"%s %s HTTP/1.1" % (method, target)]
    if host is not None:
        lines.append(b"Host: " + host)
    lines.extend(fields)
    if body is not None:
        lines.append(b"Content-Length: %d" % len(body))
    return b"\r\n".join(lines) + b"\r\n\r\n" + (body or b"")


def post(body, **kw):
    return request(b"POST", body=body, **kw)


class FunctionTest(GpioTest):
    def make_tree(self, path):
        os.mkdir(os.path.join(path, "gpio0"))
        self.reset_files(path)

    def reset_files(self, path=None):
        for name, text in zip(("direction", "value"), INITIAL):
            with open(os.path.join(path or self.tree, "gpio0", name), "wb") as f:
                f.write(text)

    def files(self):
        return (self.read("direction"), self.read("value"))

    def send(self, data):
        own = b"127.0.0.1:%d" % self.port
        return self.call(data.replace(b"Host: HOST", b"Host: " + own)
                         .replace(b"://HOST", b"://" + own))

    def check_cases(self, cases):
        """cases: (name, request, exact reply, files afterwards)."""
        for name, data, reply, files in cases:
            with self.subTest(name):
                self.reset_files()
                got = self.send(data)
                self.assertEqual(reply, got)
                self.assertEqual(files, self.files())
                json.loads(got.split(b"\r\n\r\n", 1)[1])  # a JSON reader takes it


class Requests(FunctionTest):
    def test_state_and_changes(self):
        self.check_cases([
            ("GET reads the state", request(b"GET"), state(b"in", 0), INITIAL),
            ("GET with an empty query", request(b"GET", b"/cgi-bin/gpio?"), state(b"in", 0), INITIAL),
            ("POST line=0&value=1", post(b"line=0&value=1"), state(b"out", 1), ON),
            ("POST value first", post(b"value=0&line=0"), state(b"out", 0), OFF),
            ("POST on", post(b"on"), state(b"out", 1), ON),
            ("POST off", post(b"off"), state(b"out", 0), OFF),
            ("POST value=on", post(b"line=0&value=on"), state(b"out", 1), ON),
            ("POST value=off", post(b"line=0&value=off"), state(b"out", 0), OFF),
            ("POST line=00", post(b"line=00&value=1"), state(b"out", 1), ON),
            # what echo, curl --data-binary @file and an ab -p file send
            ("POST with CR LF after the form", post(b"line=0&value=1\r\n"), state(b"out", 1), ON),
            ("POST with LF after the form", post(b"line=0&value=0\n"), state(b"out", 0), OFF),
            ("POST on with CR LF", post(b"on\r\n"), state(b"out", 1), ON),
            ("POST off with two line ends", post(b"off\n\n"), state(b"out", 0), OFF),
        ])

    def test_a_change_by_get_is_refused(self):
        self.check_cases([
            ("GET ?on", request(b"GET", b"/cgi-bin/gpio?on"), NOT_A_POST, INITIAL),
            ("GET ?line=0&value=1", request(b"GET", b"/cgi-bin/gpio?line=0&value=1"),
             NOT_A_POST, INITIAL),
            ("GET ?x", request(b"GET", b"/cgi-bin/gpio?x"), NOT_A_POST, INITIAL),
        ])

    def test_malformed_parameters(self):
        self.check_cases([
            ("no content", post(b""), NO_PARAMETERS, INITIAL),
            ("no Content-Length", request(b"POST"), NO_PARAMETERS, INITIAL),
            ("onward (gpio0ctrl takes it, gpio does not)", post(b"onward"), MALFORMED, INITIAL),
            ("ON", post(b"ON"), MALFORMED, INITIAL),
            ("a trailing &", post(b"line=0&value=1&"), MALFORMED, INITIAL),
            ("a line end inside the form", post(b"line=0\r\n&value=1"),
             error(400, b"line must be a decimal number of up to 6 digits"), INITIAL),
            ("a line end alone", post(b"\r\n"), NO_PARAMETERS, INITIAL),
            ("a space after the form", post(b"line=0&value=1 "),
             error(400, b"value must be 0, 1, on or off"), INITIAL),
            ("no value", post(b"line=0"), error(400, b"no value given: send line=N&value=0 or 1"),
             INITIAL),
            ("no line", post(b"value=1"), error(400, b"no line given: send line=N&value=0 or 1"),
             INITIAL),
            ("line not a number", post(b"line=x&value=1"),
             error(400, b"line must be a decimal number of up to 6 digits"), INITIAL),
            ("line of 7 digits", post(b"line=1234567&value=1"),
             error(400, b"line must be a decimal number of up to 6 digits"), INITIAL),
            ("empty line", post(b"line=&value=1"),
             error(400, b"line must be a decimal number of up to 6 digits"), INITIAL),
            ("value 2", post(b"line=0&value=2"), error(400, b"value must be 0, 1, on or off"), INITIAL),
            ("line twice", post(b"line=0&line=0&value=1"), error(400, b"line given twice"), INITIAL),
            ("value twice", post(b"line=0&value=1&value=0"), error(400, b"value given twice"), INITIAL),
            ("another parameter", post(b"line=0&value=1&x=1"),
             error(400, b"unknown parameter: only line and value are taken"), INITIAL),
            ("%-escaped name", post(b"lin%65=0&value=1"),
             error(400, b"unknown parameter: only line and value are taken"), INITIAL),
        ])

    def test_a_line_not_in_the_list(self):
        self.check_cases([
            ("line 1", post(b"line=1&value=1"),
             error(404, b"gpio 1 is not one of the lines this server drives"), INITIAL),
            ("line 999999", post(b"line=999999&value=0"),
             error(404, b"gpio 999999 is not one of the lines this server drives"), INITIAL),
        ])

    def test_host_names(self):
        # DNS rebinding: a page of another site, whose name now resolves to
        # the board, reaches it with that site's name in Host.
        own = socket.gethostname().split(".")[0].encode()
        port = b":%d" % self.port
        self.check_cases([
            ("a name of another site, GET", request(b"GET", host=b"evil.example" + port),
             HOST_REFUSED, INITIAL),
            ("a name of another site, POST", post(b"on", host=b"evil.example"), HOST_REFUSED, INITIAL),
            ("an address inside a name", post(b"on", host=b"127.0.0.1.evil.example"),
             HOST_REFUSED, INITIAL),
            ("a short form of an address", post(b"on", host=b"127.1"), HOST_REFUSED, INITIAL),
            ("IPv6 without brackets", post(b"on", host=b"::1"), HOST_REFUSED, INITIAL),
            ("an empty port", post(b"on", host=b"127.0.0.1:"), HOST_REFUSED, INITIAL),
            ("a port of letters", post(b"on", host=b"127.0.0.1:80a"), HOST_REFUSED, INITIAL),
            ("an empty Host", post(b"on", host=b""), HOST_REFUSED, INITIAL),
            ("two Host fields", post(b"on", fields=[b"Host: 127.0.0.1"]), HOST_REFUSED, INITIAL),
            ("localhost", post(b"on", host=b"localhost" + port), state(b"out", 1), ON),
            ("LOCALHOST.", post(b"on", host=b"LOCALHOST."), state(b"out", 1), ON),
            ("a name below localhost", post(b"on", host=b"board.localhost"), state(b"out", 1), ON),
            ("IPv4 without a port", post(b"on", host=b"192.0.2.7"), state(b"out", 1), ON),
            ("IPv6 with a port", post(b"on", host=b"[::1]" + port), state(b"out", 1), ON),
            ("IPv6 without a port", post(b"on", host=b"[fe80::1]"), state(b"out", 1), ON),
            ("this machine's name", post(b"on", host=own), state(b"out", 1), ON),
            ("its name .local", post(b"on", host=own + b".local" + port), state(b"out", 1), ON),
            ("its name .lan", post(b"on", host=own + b".lan"), state(b"out", 1), ON),
            ("its name .home.arpa", post(b"on", host=own + b".home.arpa"), state(b"out", 1), ON),
            ("its name with another domain", post(b"on", host=own + b".evil.example"),
             HOST_REFUSED, INITIAL),
            # names that the LAN's own resolver gives the board
            ("another name below .lan", post(b"on", host=b"router.lan" + port), state(b"out", 1), ON),
            ("a name below .home.arpa", post(b"on", host=b"router.home.arpa"), state(b"out", 1), ON),
            ("a name below .local", post(b"on", host=b"Router.Local."), state(b"out", 1), ON),
            (".lan inside another site's name", post(b"on", host=b"router.lan.evil.example"),
             HOST_REFUSED, INITIAL),
            ("no Host at all (a script)", post(b"on", host=None), state(b"out", 1), ON),
        ])

    def test_cross_origin_requests(self):
        other = b"Origin: http://127.0.0.1:%d" % (self.port + 1 if self.port < 65535 else 1)
        self.check_cases([
            ("Origin of the same host and port", post(b"on", fields=[b"Origin: http://HOST"]),
             state(b"out", 1), ON),
            ("Origin of another port", post(b"on", fields=[other]), CROSS_ORIGIN, INITIAL),
            ("Origin of another host", post(b"on", fields=[b"Origin: http://evil.example"]),
             CROSS_ORIGIN, INITIAL),
            ("Origin null (a sandboxed page)", post(b"on", fields=[b"Origin: null"]),
             CROSS_ORIGIN, INITIAL),
            ("Origin without Host", post(b"on", host=None, fields=[b"Origin: http://127.0.0.1"]),
             CROSS_ORIGIN, INITIAL),
            ("field names in lower case", post(b"on", fields=[b"origin: http://evil.example"]),
             CROSS_ORIGIN, INITIAL),
            ("Sec-Fetch-Site cross-site", post(b"on", fields=[b"Sec-Fetch-Site: cross-site"]),
             CROSS_ORIGIN, INITIAL),
            ("Sec-Fetch-Site same-site", post(b"on", fields=[b"Sec-Fetch-Site: same-site"]),
             CROSS_ORIGIN, INITIAL),
            ("Sec-Fetch-Site same-origin with another Origin",
             post(b"on", fields=[b"Sec-Fetch-Site: same-origin", other]), CROSS_ORIGIN, INITIAL),
            ("Sec-Fetch-Site twice",
             post(b"on", fields=[b"Sec-Fetch-Site: same-origin", b"Sec-Fetch-Site: cross-site"]),
             CROSS_ORIGIN, INITIAL),
            ("Sec-Fetch-Site same-origin", post(b"on", fields=[
                b"Sec-Fetch-Site: same-origin", b"Origin: http://HOST"]), state(b"out", 1), ON),
            ("Sec-Fetch-Site none (typed by the user)", post(b"on", fields=[
                b"Sec-Fetch-Site: none"]), state(b"out", 1), ON),
            ("a GET from another origin only reads", request(b"GET", fields=[
                other, b"Sec-Fetch-Site: cross-site"]), state(b"in", 0), INITIAL),
        ])

    def test_a_change_reads_the_state_back(self):
        self.assertEqual(state(b"out", 1), self.send(post(b"line=0&value=1")))
        self.assertEqual(state(b"out", 1), self.send(request(b"GET")))
        # the reply is what the files say, not what was asked for
        with open(self.path("value"), "wb") as f:
            f.write(b"0\n")
        self.assertEqual(state(b"out", 0), self.send(request(b"GET")))

    def test_an_output_is_not_made_an_output_again(self):
        # "out" to the direction file of a real line sets it to 0 as well:
        # switching on a line that is on would pulse it off.
        for body, value in ((b"on", b"1"), (b"off", b"0")):
            with self.subTest(body=body):
                for name, text in (("direction", b"out\n"), ("value", b"1\n")):
                    with open(self.path(name), "wb") as f:
                        f.write(text)
                self.assertEqual(state(b"out", int(value)), self.send(post(body)))
                self.assertEqual((b"out\n", value), self.files())

    def test_other_methods_are_the_servers(self):
        self.assertEqual(harness.error_reply(501, "Not Implemented"),
                         self.send(request(b"PUT", body=b"on")))
        self.assertEqual(INITIAL, self.files())


class LengthInAnotherCase(FunctionTest):
    """Content announced by a length field whose name is written in another
    case than "Content-Length" (Node's fetch sends "content-length"): the
    server gathers it in its loop as any content, and gpio gets it whole."""

    def post(self, body, name=b"content-length", length=None):
        length = len(body) if length is None else length
        return request(b"POST", fields=[b"%s: %d" % (name, length)]) + body

    def test_content_that_came_with_the_head(self):
        long_form = b"line=0&value=1&" + b"x" * 300  # longer than any change
        self.check_cases([
            ("content-length", self.post(b"line=0&value=1"), state(b"out", 1), ON),
            ("CONTENT-LENGTH", self.post(b"off", name=b"CONTENT-LENGTH"), state(b"out", 0), OFF),
            ("only the announced bytes", self.post(b"on&x", length=2), state(b"out", 1), ON),
            ("announced 0", self.post(b"on", length=0), NO_PARAMETERS, INITIAL),
            ("longer than a change can be", self.post(long_form), MALFORMED, INITIAL),
            ("a zero byte inside", self.post(b"o\0n"), MALFORMED, INITIAL),
        ])

    def test_content_that_comes_later_is_waited_for_in_the_loop(self):
        # While the content is missing the server serves other clients: a
        # function that waited for it itself would hold them all up.
        s = self.connect()
        own = b"127.0.0.1:%d" % self.port
        harness.send_pieces(s, [self.post(b"line=0", length=14).replace(b"Host: HOST", b"Host: " + own)])
        self.assert_quiet(s)
        self.assertEqual(state(b"in", 0), self.send(request(b"GET")))
        self.assert_quiet(s)
        s.sendall(b"&value=1")
        self.assert_reply(s, state(b"out", 1))
        self.assertEqual(ON, self.files())

    def test_content_that_never_comes_changes_nothing(self):
        # the idle sweep ends the connection without a reply
        s = self.connect()
        s.sendall(self.post(b"line=0", length=14).replace(b"Host: HOST", b"Host: 127.0.0.1"))
        self.assert_reply(s, b"", timeout=20)
        self.assertEqual(INITIAL, self.files())


class Clients(FunctionTest):
    """Which clients take which reply, as the table of docs/usage.md says: every
    HTTP client takes gpio's framed reply; gpio0ctrl's bare text only curl
    with --http0.9 and wget."""

    def url(self, name):
        return "http://127.0.0.1:%d/cgi-bin/%s" % (self.port, name)

    def test_python(self):
        with urllib.request.urlopen(self.url("gpio"), data=b"on",
                                    timeout=harness.scaled(10)) as reply:
            self.assertEqual((200, "application/json", "no-store"),
                             (reply.status, reply.headers["Content-Type"],
                              reply.headers["Cache-Control"]))
            self.assertEqual(1, json.load(reply)["lines"][0]["value"])
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(self.url("gpio?on"), timeout=harness.scaled(10))
        self.assertEqual((405, "POST"), (refused.exception.code, refused.exception.headers["Allow"]))
        with self.assertRaises(http.client.BadStatusLine):
            urllib.request.urlopen(self.url("gpio0ctrl?off"), timeout=harness.scaled(10))
        self.assertEqual(b"0\0", self.read("value"), "gpio0ctrl ran all the same")

    def test_node(self):
        if shutil.which("node") is None:
            if harness.IN_CI:
                self.fail("node is not on PATH")
            self.skipTest("node is not on PATH")
        script = (
            "const base = process.argv[1];"
            "for (const [name, init] of [['gpio', {method: 'POST', body: 'on'}],"
            "                            ['gpio0ctrl?off', {}]]) {"
            "  try { const r = await fetch(base + name, init);"
            "        console.log(name, r.status, (await r.json()).lines[0].value); }"
            "  catch (e) { console.log(name, 'refused'); } }")
        done = subprocess.run(["node", "--input-type=module", "-e", script,
                               "http://127.0.0.1:%d/cgi-bin/" % self.port],
                              capture_output=True, timeout=harness.scaled(60))
        self.assertEqual(0, done.returncode, done.stderr)
        self.assertEqual(b"gpio 200 1\ngpio0ctrl?off refused\n", done.stdout)

    def test_curl_and_wget(self):
        cases = [
            (["curl", "-sS", "-d", "on", self.url("gpio")], 0, state(b"out", 1).split(b"\r\n\r\n")[1]),
            (["curl", "-sS", self.url("gpio0ctrl?off")], 1, b""),  # "Received HTTP/0.9 ..."
            (["curl", "-sS", "--http0.9", self.url("gpio0ctrl?on")], 0,
             b"update gpio 0 value to 1 success."),
            (["wget", "-qO-", "--post-data=off", self.url("gpio")], 0,
             state(b"out", 0).split(b"\r\n\r\n")[1]),
            (["wget", "-qO-", self.url("gpio0ctrl?on")], 0, b"update gpio 0 value to 1 success."),
        ]
        for command, status, output in cases:
            with self.subTest(command=command):
                done = subprocess.run(command, capture_output=True, timeout=harness.scaled(60))
                self.assertEqual((status, output), (done.returncode, done.stdout), done.stderr)


class NotExported(FunctionTest):
    def make_tree(self, path):
        pass  # no gpio0

    def test_the_state_says_so_and_a_change_gets_409(self):
        self.assertEqual(not_exported(), self.send(request(b"GET")))
        for body in (b"on", b"line=0&value=0"):
            with self.subTest(body=body):
                self.assertEqual(error(409, b"gpio 0 is not exported"), self.send(post(body)))
                self.assertEqual([], os.listdir(self.tree))


class NotExportedOnABoardWithAChip(NotExported):
    """The same where the machine has a /dev/gpiochip0, made here in a
    namespace around the server's own: the server's namespace hides it, so
    that these tests take the sysfs road on any host."""

    def setUp(self):
        inner = harness.server_command
        board = ("mount -t tmpfs tmpfs /dev && mknod -m 666 /dev/null c 1 3 && "
                 ': > /dev/gpiochip0 && exec "$@"')
        outer = ["unshare", "-m", "--propagation", "private", "sh", "-c", board, "sh"]
        with mock.patch.object(harness, "server_command",
                               lambda *args, **kw: outer + inner(*args, **kw)):
            super().setUp()


class ValueWritesFail(FunctionTest):
    FULL = ("gpio0/value",)   # /dev/full in the server's namespace, as in gpio.py

    def test_the_failed_write_is_reported(self):
        self.check_cases([
            ("POST on", post(b"on"),
             error(500, b"write gpio 0 value failed: No space left on device"), (b"out", INITIAL[1])),
            # /dev/full reads as zero bytes: no value
            ("GET", request(b"GET"), error(500, b"read gpio 0 value failed: neither 0 nor 1"),
             INITIAL),
        ])


class DirectionWritesFail(FunctionTest):
    FULL = ("gpio0/direction",)

    def test_the_value_is_left_alone(self):
        self.check_cases([
            ("POST on", post(b"on"),
             error(500, b"write gpio 0 direction failed: No space left on device"), INITIAL),
            ("GET", request(b"GET"), error(500, b"read gpio 0 direction failed: neither in nor out"),
             INITIAL),
        ])


class DirectionMissing(FunctionTest):
    def make_tree(self, path):
        os.mkdir(os.path.join(path, "gpio0"))
        with open(os.path.join(path, "gpio0", "value"), "wb") as f:
            f.write(INITIAL[1])

    def test_the_open_failure_is_reported_and_nothing_is_created(self):
        self.assertEqual(error(500, b"open gpio 0 direction failed: No such file or directory"),
                         self.send(post(b"on")))
        self.assertEqual(["value"], os.listdir(os.path.join(self.tree, "gpio0")))
        self.assertEqual(INITIAL[1], self.read("value"))


if __name__ == "__main__":
    unittest.main()
