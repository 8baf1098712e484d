"""A web interface in a real browser: headless Chromium, driven by
playwright-core (tests/browser/drive.js), against the real binary built
with the web interface option, serving a site made for this test.

The page shows an SVG image, runs a module script that imports another
module, and takes its heading's colour from a stylesheet stored only as
style.css.gz. A reload must revalidate the page: the browser's own network
log (the DevTools protocol's) shows the server's 304 for it. A media
element plays a sound file and seeks in it, which the browser does with
Range requests that the server answers with 206.
"""

import gzip
import io
import os
import sys
import unittest
import wave

import browser
import harness

WEB_UI = os.environ.get("QBWEB_WEB_UI", "0") == "1"

TEAL = "rgb(0, 128, 128)"
SITE = {
    "index.html": b"""<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>web interface</title>
<link rel="stylesheet" href="style.css">
<script type="module" src="app.mjs"></script>
</head><body>
<h1 id="heading">web interface</h1>
<img id="icon" src="icon.svg" alt="icon">
<p id="module">the module has not run</p>
</body></html>
""",
    "style.css.gz": gzip.compress(b"h1 { color: " + TEAL.encode() + b"; }\n", mtime=0),
    "app.mjs": b'import { word } from "./word.js";\n'
               b'document.getElementById("module").textContent = word;\n',
    "word.js": b'export const word = "the module ran";\n',
    "icon.svg": b'<svg xmlns="http://www.w3.org/2000/svg" width="48" height="32">'
                b'<rect width="48" height="32" fill="teal"/></svg>\n',
}


def tone(seconds):
    """A WAV file: seconds of a square wave, 8 kHz, 16-bit stereo."""
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(8000)
        period = b"\x00\x20\x00\x20" * 10 + b"\x00\xe0\x00\xe0" * 10
        w.writeframes(period * (400 * seconds))
    return out.getvalue()


SITE["tone.wav"] = tone(60)
SITE["media.html"] = b"""<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>media</title></head><body>
<h1>media</h1>
<video id="media" src="tone.wav" preload="metadata"></video>
</body></html>
"""

# Waits for the media element's metadata, seeks to 50 s and waits for the
# seek to end; gives [duration, position, error code or null].
SEEK = """(async () => {
    const m = document.getElementById('media');
    const failed = () => new Error('media error ' + (m.error ? m.error.code : '?'));
    if (m.readyState < 1)
        await new Promise((ok, no) => { m.onloadedmetadata = ok; m.onerror = () => no(failed()); });
    const seeked = new Promise((ok, no) => { m.onseeked = ok; m.onerror = () => no(failed()); });
    m.currentTime = 50;
    await seeked;
    return [Math.round(m.duration), Math.round(m.currentTime), m.error ? m.error.code : null];
})()"""


class WebInterface(unittest.TestCase):
    def setUp(self):
        self.root = harness.document_root(SITE)
        self.addCleanup(self.root.cleanup)
        for name in SITE:  # an old bundle, as one flashed long ago
            os.utime(os.path.join(self.root.name, name), (784111777, 784111777))
        self.server = harness.Server(self.root.name)
        self.addCleanup(self.server.stop)
        self.browser = browser.Browser()
        self.addCleanup(self.browser.close)
        self.base = "http://127.0.0.1:%d/" % self.server.port

    def value(self, js):
        return self.browser.ask(op="eval", js=js)["value"]

    def test_page_and_reload(self):
        self.browser.ask(op="network")  # starts the log
        page = self.browser.ask(op="open", url=self.base)
        self.assertEqual("web interface", page["heading"])
        shot = os.path.join(browser.artifact_dir(), "web-interface.png")
        self.browser.ask(op="shot", path=shot)
        print("screenshot: " + shot)

        with self.subTest("an SVG image shows"):
            self.assertEqual([True, 48, 32], self.value(
                "(() => { const i = document.getElementById('icon');"
                " return [i.complete, i.naturalWidth, i.naturalHeight]; })()"))
        with self.subTest("a module script runs"):
            self.assertEqual("the module ran", self.value(
                "document.getElementById('module').textContent"))
        with self.subTest("a stylesheet stored only as .gz applies"):
            self.assertEqual(TEAL, self.value(
                "getComputedStyle(document.getElementById('heading')).color"))

        first = {r["url"][len(self.base) - 1:]: r
                 for r in self.browser.ask(op="network")["responses"]}
        for path, mime in (("/", "text/html"), ("/style.css", "text/css"),
                           ("/app.mjs", "text/javascript"), ("/word.js", "text/javascript"),
                           ("/icon.svg", "image/svg+xml")):
            with self.subTest(path=path):
                self.assertIn(path, first)
                self.assertEqual(200, first[path]["status"])
                self.assertEqual(200, first[path].get("wireStatus"))
                self.assertEqual(mime, first[path]["mimeType"])
        headers = {k.lower(): v for k, v in first["/style.css"]["headers"].items()}
        self.assertEqual("gzip", headers.get("content-encoding"))

        self.browser.ask(op="reload")
        again = [r for r in self.browser.ask(op="network")["responses"]
                 if r["url"] == self.base]
        self.assertEqual(1, len(again), again)
        # The server's 304, reported as the cached page it renewed.
        self.assertEqual(304, again[0].get("wireStatus"), again)
        self.assertEqual(200, again[0]["status"], again)
        # The page, from the browser's cache, still works.
        self.assertEqual("the module ran", self.value(
            "document.getElementById('module').textContent"))
        self.assertEqual(TEAL, self.value(
            "getComputedStyle(document.getElementById('heading')).color"))
        self.assertTrue(self.server.alive())

    def test_media_seeks_by_range(self):
        self.browser.ask(op="network")  # starts the log
        page = self.browser.ask(op="open", url=self.base + "media.html")
        self.assertEqual("media", page["heading"])
        self.assertEqual([60, 50, None], self.value(SEEK))
        media = [r for r in self.browser.ask(op="network")["responses"]
                 if r["url"] == self.base + "tone.wav"]
        self.assertTrue(media, "the browser fetched no media")
        size = len(SITE["tone.wav"])
        print("media replies: " + ", ".join(
            str(r["headers"].get("Content-Range", r["headers"].get("content-range"))) for r in media))
        for r in media:
            headers = {k.lower(): v for k, v in r["headers"].items()}
            self.assertEqual(206, r["status"], r)
            self.assertRegex(headers.get("content-range", ""), r"^bytes \d+-\d+/%d$" % size)
        self.assertTrue(self.server.alive())


if __name__ == "__main__":
    harness.require(WEB_UI, "needs a build with -DQBWEB_WEB_UI=ON")
    missing = browser.missing_tools()
    if missing:
        print("needs: " + ", ".join(missing))
        sys.exit(1 if harness.IN_CI else 77)
    unittest.main(verbosity=2)
