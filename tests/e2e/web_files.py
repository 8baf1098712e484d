"""File replies of the web interface option, on the real binary, byte for
byte: the type of every extension in the table and of others, the .gz
beside a file chosen or not by Accept-Encoding, a .gz alone, a directory
named like a .gz, and If-Modified-Since before, at, after the file's time
and malformed; and what a real site needs: HEAD, single Range requests
(206, 416, If-Range; a list of ranges gets the whole file), a folder's
index.html and the redirect of its name without the '/', a query ignored,
%XX decoded (a decoded '/', '..' or zero byte refused), beside what curl
(-I, -r, -C -) and wget (-c) make of them.

The same table runs against a build without the option (QBWEB_WEB_UI=0),
where every request must get the plain reply of the named file, as if the
fields were not there.
"""

import gzip
import os
import subprocess
import tempfile
import unittest

import harness

WEB_UI = os.environ.get("QBWEB_WEB_UI", "0") == "1"

T = 784111777  # Sun, 06 Nov 1994 08:49:37 GMT
T_DATE = "Sun, 06 Nov 1994 08:49:37 GMT"
GZ_T = T + 60  # the .gz files were made a minute later
GZ_DATE = "Sun, 06 Nov 1994 08:50:37 GMT"

CSS = b"body { color: teal }\n" * 40
ONLY = b"p { margin: 0 }\n" * 30

FILES = {
    "index.html": b"<!DOCTYPE html><p>index</p>\n",
    "a.css": CSS,
    "a.css.gz": gzip.compress(CSS, mtime=0),
    "only.css.gz": gzip.compress(ONLY, mtime=0),
    "dir.css": b"the plain dir.css\n",
    "app.js": b"export const x = 1;\n",
    "m.mjs": b"export default 2;\n",
    "d.json": b"{\"on\": true}\n",
    "i.svg": b"<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n",
    "p.png": b"\x89PNG\r\n\x1a\n",
    "p.jpeg": b"\xff\xd8\xff\xe0",
    "p.jpg": b"\xff\xd8\xff\xe1",
    "g.gif": b"GIF89a",
    "favicon.ico": b"\x00\x00\x01\x00",
    "w.webp": b"RIFF\x00\x00\x00\x00WEBP",
    "m.wasm": b"\x00asm\x01\x00\x00\x00",
    "f.woff2": b"wOF2",
    "t.txt": b"plain text\n",
    "UP.CSS": b"p{}\n",
    "blob.bin": b"\x00\x01\x02",
    "noext": b"no extension\n",
    "sub/x.svg": b"<svg/>\n",
    "sub/.gz": b"a file named .gz\n",
    "r.txt": b"0123456789",
    "v.bin": bytes(range(256)) * 40,  # beyond one 4096-byte piece: sent by sendfile
    "my file.txt": b"a name with a space\n",
    "pages/index.html": b"<!DOCTYPE html><p>pages</p>\n",
    "pages/empty/x.txt": b"no index here\n",
}

NOSNIFF = "X-Content-Type-Options: nosniff"
GZIP_LINES = ["Content-Encoding: gzip", "Vary: Accept-Encoding"]
HTML = "text/html; charset=utf-8"
CSS_TYPE = "text/css; charset=utf-8"
JS = "text/javascript; charset=utf-8"


def typed(t):
    return ["Content-Type: " + t, NOSNIFF]


def modified(date=T_DATE):
    return ["Last-Modified: " + date]


def reply(file, lines):
    """The option's 200 reply carrying file (a name in FILES) with lines."""
    body = FILES[file]
    head = "HTTP/1.1 200 OK\r\nServer: Quibel's Web Server\r\nContent-Length: %d\r\n" % len(body)
    head += "".join(line + "\r\n" for line in lines) + "Connection: close\r\n\r\n"
    return head.encode() + body


def not_modified(lines):
    head = "HTTP/1.1 304 Not Modified\r\nServer: Quibel's Web Server\r\n"
    head += "".join(line + "\r\n" for line in lines) + "Connection: close\r\n\r\n"
    return head.encode()


NOT_FOUND = harness.error_reply(404, "Not Found")
GZIP = "Accept-Encoding: gzip, deflate, br"


def since(date):
    return "If-Modified-Since: " + date


# (what, target, header lines, the reply with the option, the plain file
# that a build without it sends, or None for 404)
CASES = [
    ("index", "/", [], reply("index.html", typed(HTML) + modified()), "index.html"),
    ("html", "/index.html", [], reply("index.html", typed(HTML) + modified()), "index.html"),
    ("css", "/a.css", [], reply("a.css", typed(CSS_TYPE) + modified()), "a.css"),
    ("js", "/app.js", [], reply("app.js", typed(JS) + modified()), "app.js"),
    ("mjs", "/m.mjs", [], reply("m.mjs", typed(JS) + modified()), "m.mjs"),
    ("json", "/d.json", [], reply("d.json", typed("application/json") + modified()), "d.json"),
    ("svg", "/i.svg", [], reply("i.svg", typed("image/svg+xml") + modified()), "i.svg"),
    ("svg in a folder", "/sub/x.svg", [], reply("sub/x.svg", typed("image/svg+xml") + modified()),
     "sub/x.svg"),
    ("png", "/p.png", [], reply("p.png", typed("image/png") + modified()), "p.png"),
    ("jpeg", "/p.jpeg", [], reply("p.jpeg", typed("image/jpeg") + modified()), "p.jpeg"),
    ("jpg", "/p.jpg", [], reply("p.jpg", typed("image/jpeg") + modified()), "p.jpg"),
    ("gif", "/g.gif", [], reply("g.gif", typed("image/gif") + modified()), "g.gif"),
    ("ico", "/favicon.ico", [], reply("favicon.ico", typed("image/x-icon") + modified()),
     "favicon.ico"),
    ("webp", "/w.webp", [], reply("w.webp", typed("image/webp") + modified()), "w.webp"),
    ("wasm", "/m.wasm", [], reply("m.wasm", typed("application/wasm") + modified()), "m.wasm"),
    ("woff2", "/f.woff2", [], reply("f.woff2", typed("font/woff2") + modified()), "f.woff2"),
    ("txt", "/t.txt", [], reply("t.txt", typed("text/plain; charset=utf-8") + modified()),
     "t.txt"),
    ("extension in capitals", "/UP.CSS", [], reply("UP.CSS", typed(CSS_TYPE) + modified()),
     "UP.CSS"),
    ("unknown extension", "/blob.bin", [], reply("blob.bin", modified()), "blob.bin"),
    ("no extension", "/noext", [], reply("noext", modified()), "noext"),
    # The .gz beside the file.
    ("gzip among others", "/a.css", [GZIP],
     reply("a.css.gz", typed(CSS_TYPE) + GZIP_LINES + modified(GZ_DATE)), "a.css"),
    ("gzip alone", "/a.css", ["Accept-Encoding: gzip"],
     reply("a.css.gz", typed(CSS_TYPE) + GZIP_LINES + modified(GZ_DATE)), "a.css"),
    ("identity only", "/a.css", ["Accept-Encoding: identity"],
     reply("a.css", typed(CSS_TYPE) + modified()), "a.css"),
    ("gzip refused with q=0", "/a.css", ["Accept-Encoding: gzip;q=0, identity"],
     reply("a.css", typed(CSS_TYPE) + modified()), "a.css"),
    ("field name in lower case", "/a.css", ["accept-encoding: gzip"],
     reply("a.css.gz", typed(CSS_TYPE) + GZIP_LINES + modified(GZ_DATE)), "a.css"),
    (".gz only, no gzip", "/only.css", [], NOT_FOUND, None),
    (".gz only, identity", "/only.css", ["Accept-Encoding: identity"], NOT_FOUND, None),
    (".gz only, gzip", "/only.css", [GZIP],
     reply("only.css.gz", typed(CSS_TYPE) + GZIP_LINES + modified(GZ_DATE)), None),
    ("a folder's name and .gz", "/sub/", [GZIP], NOT_FOUND, None),
    ("a folder named like the .gz", "/dir.css", [GZIP],
     reply("dir.css", typed(CSS_TYPE) + modified()), "dir.css"),
    ("the .gz asked for itself", "/a.css.gz", [], reply("a.css.gz", modified(GZ_DATE)),
     "a.css.gz"),
    ("the .gz asked for itself, gzip", "/a.css.gz", [GZIP], reply("a.css.gz", modified(GZ_DATE)),
     "a.css.gz"),
    # Revalidation.
    ("modified since an earlier time", "/a.css", [since("Sun, 06 Nov 1994 08:49:36 GMT")],
     reply("a.css", typed(CSS_TYPE) + modified()), "a.css"),
    ("not modified since its own time", "/a.css", [since(T_DATE)], not_modified(modified()),
     "a.css"),
    ("not modified since a later time", "/a.css", [since("Mon, 07 Nov 1994 00:00:00 GMT")],
     not_modified(modified()), "a.css"),
    ("obsolete date form", "/a.css", [since("Sunday, 06-Nov-94 08:49:37 GMT")],
     not_modified(modified()), "a.css"),
    ("asctime date form", "/a.css", [since("Sun Nov  6 08:49:37 1994")],
     not_modified(modified()), "a.css"),
    ("two dates", "/a.css", [since(T_DATE), since(T_DATE)],
     reply("a.css", typed(CSS_TYPE) + modified()), "a.css"),
    ("date field name in lower case", "/a.css", ["if-modified-since: " + T_DATE],
     not_modified(modified()), "a.css"),
    ("malformed date", "/a.css", [since("06 Nov 1994 08:49:37")],
     reply("a.css", typed(CSS_TYPE) + modified()), "a.css"),
    ("not a date at all", "/a.css", [since("yesterday")],
     reply("a.css", typed(CSS_TYPE) + modified()), "a.css"),
    ("the .gz is newer than the time asked", "/a.css", [GZIP, since(T_DATE)],
     reply("a.css.gz", typed(CSS_TYPE) + GZIP_LINES + modified(GZ_DATE)), "a.css"),
    ("the .gz not modified", "/a.css", [GZIP, since(GZ_DATE)],
     not_modified(["Vary: Accept-Encoding"] + modified(GZ_DATE)), "a.css"),
    ("missing file with a date", "/nothing.css", [GZIP, since(T_DATE)], NOT_FOUND, None),
]


SERVER = "Server: Quibel's Web Server\r\n"


def part(file, first, last, lines):
    """The option's 206 reply with the bytes first to last of file."""
    body = FILES[file]
    head = "HTTP/1.1 206 Partial Content\r\n" + SERVER
    head += "Content-Length: %d\r\nContent-Range: bytes %d-%d/%d\r\n" % (
        last - first + 1, first, last, len(body))
    head += "".join(line + "\r\n" for line in lines) + "Connection: close\r\n\r\n"
    return head.encode() + body[first:last + 1]


def unsatisfiable(file):
    head = "HTTP/1.1 416 Range Not Satisfiable\r\n" + SERVER
    head += "Content-Range: bytes */%d\r\nContent-Length: 0\r\n" % len(FILES[file])
    return (head + "Last-Modified: " + T_DATE + "\r\nConnection: close\r\n\r\n").encode()


def head_of(whole):
    return whole[:whole.index(b"\r\n\r\n") + 4]


def moved(location):
    return ("HTTP/1.1 301 Moved Permanently\r\n" + SERVER + "Location: %s\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n" % location).encode()


FORBIDDEN = harness.error_reply(403, "Forbidden")
NOT_IMPLEMENTED = harness.error_reply(501, "Not Implemented")
TXT = typed("text/plain; charset=utf-8") + modified()
BIN = modified()


def ranged(ranges, *more):
    return ["Range: " + ranges] + list(more)


# (what, method, target, header lines, the reply with the option, the
# reply without it)
SITE_CASES = [
    ("HEAD of a file", "HEAD", "/t.txt", [], head_of(reply("t.txt", TXT)), NOT_IMPLEMENTED),
    ("HEAD of a folder's index", "HEAD", "/pages/", [],
     head_of(reply("pages/index.html", typed(HTML) + modified())), NOT_IMPLEMENTED),
    ("HEAD with a range: the whole head", "HEAD", "/r.txt", ranged("bytes=2-5"),
     head_of(reply("r.txt", TXT)), NOT_IMPLEMENTED),
    ("HEAD of a function", "HEAD", "/cgi-bin/gpio", [], head_of(NOT_IMPLEMENTED),
     NOT_IMPLEMENTED),
    ("HEAD of a missing file", "HEAD", "/nothing.txt", [], head_of(NOT_FOUND), NOT_IMPLEMENTED),
    ("HEAD of a decoded ..", "HEAD", "/%2e%2e/t.txt", [], head_of(FORBIDDEN), NOT_IMPLEMENTED),
    ("HEAD of a folder's name", "HEAD", "/pages", [], moved("/pages/"), NOT_IMPLEMENTED),
    ("a range", "GET", "/r.txt", ranged("bytes=2-5"), part("r.txt", 2, 5, TXT), None),
    ("a range to the end", "GET", "/r.txt", ranged("bytes=7-"), part("r.txt", 7, 9, TXT), None),
    ("the last bytes", "GET", "/r.txt", ranged("bytes=-3"), part("r.txt", 7, 9, TXT), None),
    ("more last bytes than the file", "GET", "/r.txt", ranged("bytes=-30"),
     part("r.txt", 0, 9, TXT), None),
    ("a range beyond the end, cut", "GET", "/r.txt", ranged("bytes=5-100"),
     part("r.txt", 5, 9, TXT), None),
    ("the first byte", "GET", "/r.txt", ranged("bytes=0-0"), part("r.txt", 0, 0, TXT), None),
    ("unit in capitals, spaces", "GET", "/r.txt", ["range:  BYTES=1-2 "],
     part("r.txt", 1, 2, TXT), None),
    ("a range from the end on", "GET", "/r.txt", ranged("bytes=10-"), unsatisfiable("r.txt"),
     None),
    ("no last bytes", "GET", "/r.txt", ranged("bytes=-0"), unsatisfiable("r.txt"), None),
    ("a list of ranges: the whole file", "GET", "/r.txt", ranged("bytes=0-1,4-5"),
     reply("r.txt", TXT), None),
    ("a backward range: ignored", "GET", "/r.txt", ranged("bytes=5-2"), reply("r.txt", TXT),
     None),
    ("another unit: ignored", "GET", "/r.txt", ranged("items=0-1"), reply("r.txt", TXT), None),
    ("two Range fields: ignored", "GET", "/r.txt", ranged("bytes=1-2", "Range: bytes=3-4"),
     reply("r.txt", TXT), None),
    ("a position of 19 digits: ignored", "GET", "/r.txt", ranged("bytes=1000000000000000000-"),
     reply("r.txt", TXT), None),
    ("If-Range of the file's date", "GET", "/r.txt", ranged("bytes=2-5", "If-Range: " + T_DATE),
     part("r.txt", 2, 5, TXT), None),
    ("If-Range of another date", "GET", "/r.txt",
     ranged("bytes=2-5", "If-Range: Sun, 06 Nov 1994 08:49:38 GMT"), reply("r.txt", TXT), None),
    ("If-Range of an entity tag", "GET", "/r.txt", ranged("bytes=2-5", 'If-Range: "abc"'),
     reply("r.txt", TXT), None),
    ("a range of a large file", "GET", "/v.bin", ranged("bytes=5000-"),
     part("v.bin", 5000, 10239, BIN), None),
    ("a range inside a large file", "GET", "/v.bin", ranged("bytes=100-8291"),
     part("v.bin", 100, 8291, BIN), None),
    ("a query ignored", "GET", "/t.txt?v=2", [], reply("t.txt", TXT), NOT_FOUND),
    ("an empty query", "GET", "/t.txt?", [], reply("t.txt", TXT), NOT_FOUND),
    ("%20 decoded", "GET", "/my%20file.txt", [], reply("my file.txt", TXT), NOT_FOUND),
    ("escapes in both cases", "GET", "/%74.%54xt", [], NOT_FOUND, NOT_FOUND),
    ("lower and upper hex", "GET", "/r%2etxt", [], reply("r.txt", TXT), NOT_FOUND),
    ("a % without digits stays", "GET", "/r.txt%", [], NOT_FOUND, NOT_FOUND),
    ("a decoded ..", "GET", "/%2e%2e/t.txt", [], FORBIDDEN, NOT_FOUND),
    ("a decoded / refused", "GET", "/pages%2findex.html", [], FORBIDDEN, NOT_FOUND),
    ("a decoded zero byte refused", "GET", "/t.txt%00", [], FORBIDDEN, NOT_FOUND),
    ("a decoded ? is a name's", "GET", "/t.txt%3fv=2", [], NOT_FOUND, NOT_FOUND),
    ("a folder's index.html", "GET", "/pages/", [],
     reply("pages/index.html", typed(HTML) + modified()), NOT_FOUND),
    ("a folder's name: redirected", "GET", "/pages", [], moved("/pages/"), NOT_FOUND),
    ("a folder's name with a query", "GET", "/pages?x=1", [], moved("/pages/"), NOT_FOUND),
    ("a folder without index.html", "GET", "/pages/empty/", [], NOT_FOUND, NOT_FOUND),
    ("the root's index", "GET", "/?x=1", [], reply("index.html", typed(HTML) + modified()),
     NOT_FOUND),
]


class WebFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = harness.document_root(FILES)
        os.mkdir(os.path.join(cls.root.name, "dir.css.gz"))
        for name in FILES:
            t = GZ_T if name.endswith(".gz") else T
            os.utime(os.path.join(cls.root.name, name), (t, t))
        cls.server = harness.Server(cls.root.name)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.root.cleanup()

    def test_table(self):
        for what, target, lines, with_option, plain in CASES:
            with self.subTest(what=what):
                request = "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" % (
                    target, "".join(line + "\r\n" for line in lines))
                got = harness.exchange(self.server.port, request.encode(), timeout=10)
                if WEB_UI:
                    want = with_option
                elif plain is None:
                    want = NOT_FOUND
                else:
                    want = harness.file_reply(FILES[plain])
                self.assertEqual(want, got)
        self.assertTrue(self.server.alive())

    def test_site_table(self):
        for what, method, target, lines, with_option, plain in SITE_CASES:
            with self.subTest(what=what):
                request = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" % (
                    method, target, "".join(line + "\r\n" for line in lines))
                got = harness.exchange(self.server.port, request.encode(), timeout=10)
                if WEB_UI:
                    want = with_option
                elif plain is None:
                    want = harness.file_reply(FILES[target.lstrip("/")])
                else:
                    want = plain
                self.assertEqual(want, got)
        self.assertTrue(self.server.alive())

    def test_curl_and_wget(self):
        harness.require_tools("curl", "wget")
        url = "http://127.0.0.1:%d/" % self.server.port
        big = FILES["v.bin"]

        def run(command, cwd):
            return subprocess.run(command, cwd=cwd, capture_output=True,
                                  timeout=harness.scaled(60))
        with tempfile.TemporaryDirectory(prefix="qbweb-clients-") as d:
            head = run(["curl", "-sS", "-I", url + "t.txt"], d)
            ranged_out = run(["curl", "-sS", "-r", "2-5", url + "r.txt"], d)
            with open(os.path.join(d, "v.bin"), "wb") as f:
                f.write(big[:5000])  # a download cut short, resumed
            resumed = run(["curl", "-sS", "-C", "-", "-o", "v.bin", url + "v.bin"], d)
            with open(os.path.join(d, "v.bin"), "rb") as f:
                curl_file = f.read()
            with open(os.path.join(d, "w.bin"), "wb") as f:
                f.write(big[:3000])
            wget = run(["wget", "-q", "-c", "-O", "w.bin", url + "v.bin"], d)
            with open(os.path.join(d, "w.bin"), "rb") as f:
                wget_file = f.read()
        if WEB_UI:
            self.assertEqual((0, head_of(reply("t.txt", TXT))), (head.returncode, head.stdout))
            self.assertEqual((0, b"2345"), (ranged_out.returncode, ranged_out.stdout))
            self.assertEqual((0, big), (resumed.returncode, curl_file))
            self.assertEqual((0, big), (wget.returncode, wget_file))
        else:
            # HEAD is 501, a range gets the whole file, and curl cannot resume
            self.assertEqual(head_of(NOT_IMPLEMENTED), head.stdout)
            self.assertEqual(FILES["r.txt"], ranged_out.stdout)
            self.assertEqual(33, resumed.returncode)  # "server doesn't seem to support byte ranges"
            self.assertEqual(0, wget.returncode)

    def test_a_browsers_request_head(self):
        # Chromium's own lines for a stylesheet on a reload, in its order.
        request = ("GET /a.css HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n"
                   "Cache-Control: max-age=0\r\nUser-Agent: Mozilla/5.0\r\n"
                   "Accept: text/css,*/*;q=0.1\r\nAccept-Encoding: gzip, deflate, br\r\n"
                   "Accept-Language: en-US,en;q=0.9\r\nIf-Modified-Since: %s\r\n\r\n" % GZ_DATE)
        got = harness.exchange(self.server.port, request.encode(), timeout=10)
        if WEB_UI:
            self.assertEqual(not_modified(["Vary: Accept-Encoding"] + modified(GZ_DATE)), got)
        else:
            self.assertEqual(harness.file_reply(CSS), got)


if __name__ == "__main__":
    unittest.main(verbosity=2)
