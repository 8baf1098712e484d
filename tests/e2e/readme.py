"""The usage examples (docs/usage.md), run as a newcomer would paste them.

The shell, Python and JavaScript blocks of docs/usage.md are taken from the
document itself, so the test fails as soon as the text and the server part
ways. Each curl or wget line runs in a shell against a server on a free port
(the port of the examples, 8080, is replaced by it) that serves the sample
site in www/ and drives a fake sysfs GPIO tree. A line followed by
"# prints: TEXT" lines must print exactly that text; a file fetch without
one must deliver the file of www/ byte for byte. The worked example of a new
device function is applied, step by step, to a copy of the sources, which is
built with the project's own warnings and then called as the text shows.
The README's own commands and the links between the documents are checked
too.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
USAGE = os.path.join(REPO, "docs", "usage.md")
WWW = os.path.join(REPO, "www")
ADDING = "Adding a device function"  # the heading of the worked example
WEB = "A web interface from flash"  # the heading of the build option's example
WEB_UI = os.environ.get("QBWEB_WEB_UI", "0") == "1"  # this build has the option
SETUP = ("mkdir ", "printf ", "gzip ")  # the lines of the example that make its site
README_PORT = "8080"
FENCE = re.compile(r"^( *)```(\w*)\s*$")
HEADING = re.compile(r"^#{2,} (.*)$")
URL = re.compile(r"http://(?:127\.0\.0\.1|\[::1\]):\d+(/[^'\"\s]*)")


SIGNIN_DOC = os.path.join(REPO, "docs", "signin.md")
SIGNIN_BINARY = os.environ.get("QBWEB_SIGNIN_BINARY", "")
SIGNIN_FILE = "/etc/qbweb/users"  # the default path, as the page names it


def usage_blocks():
    """The fenced blocks of docs/usage.md as (heading, language, text), in
    order; heading is the latest section heading above the block. Blocks
    indented under a list item are dedented."""
    with open(USAGE, encoding="utf-8") as f:
        return fenced_blocks(f.read())


def signin_blocks():
    """The fenced blocks of the sign-in page, as usage_blocks gives them."""
    with open(SIGNIN_DOC, encoding="utf-8") as f:
        return fenced_blocks(f.read())


def fenced_blocks(text):
    lines = text.split("\n")
    blocks = []
    heading = ""
    i = 0
    while i < len(lines):
        line = lines[i]
        m = HEADING.match(line)
        if m:
            heading = m.group(1).strip()
        m = FENCE.match(line)
        if m:
            indent, language = len(m.group(1)), m.group(2)
            body = []
            i += 1
            while i < len(lines) and not FENCE.match(lines[i]):
                body.append(lines[i][indent:] if lines[i][:indent].strip() == "" else lines[i])
                i += 1
            blocks.append((heading, language, "\n".join(body) + "\n"))
        i += 1
    return blocks


def commands(block_text):
    """The commands of a shell block as (line, expected output lines or None)."""
    result = []
    for line in block_text.split("\n"):
        if line.startswith("# prints: ") and result:
            command, expected = result[-1]
            result[-1] = (command, (expected or []) + [line[len("# prints: "):]])
        elif line.strip() and not line.startswith("#"):
            result.append((line, None))
    return result


def python_expected(block_text):
    return [line[len("# prints: "):] for line in block_text.split("\n")
            if line.startswith("# prints: ")]


def with_port(text, port):
    return re.sub(r"\b%s\b" % README_PORT, str(port), text)


def run_shell(command, cwd):
    return subprocess.run(["bash", "-c", command], cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=harness.scaled(60))


def printed_lines(output):
    return [line.rstrip("\r") for line in output.decode("utf-8", "replace").rstrip("\n").split("\n")]


# What the direction and value files hold after a switch that the reply
# reports as done: gpio0ctrl writes its texts with their zero byte, gpio
# without one. gpio leaves a direction that already reads "out" alone, so
# after a gpio0ctrl call it may still hold gpio0ctrl's bytes.
GPIO_FILES = {"update gpio 0 value to 1 success.": ({b"out\0"}, b"1\0"),
              "update gpio 0 value to 0 success.": ({b"out\0"}, b"0\0")}
for value in (0, 1):
    GPIO_FILES['{"lines":[{"line":0,"exported":true,"direction":"out","value":%d,'
               '"interface":"sysfs","chip":null,"offset":null,"name":null,"consumer":null}],'
               '"state":"%d"}' % (value, value)] = ({b"out", b"out\0"}, b"%d" % value)


def gpio_files(gpio_dir):
    """What the direction and value files of line 0 hold now."""
    def read(name):
        with open(os.path.join(gpio_dir, "gpio0", name), "rb") as f:
            return f.read()
    return (read("direction"), read("value"))


class ReadmeCase(unittest.TestCase):
    def check_gpio_files(self, reply, gpio_dir, example):
        """The direction and value files hold what the reply reports."""
        directions, value = GPIO_FILES[reply]
        direction_now, value_now = gpio_files(gpio_dir)
        self.assertIn(direction_now, directions, example)
        self.assertEqual(value, value_now, example)

    def check_shell_line(self, command, expected, port, gpio_dir=None):
        """Runs one curl or wget line of the examples in an empty folder and
        checks what it printed or saved."""
        line = with_port(command, port)
        with tempfile.TemporaryDirectory(prefix="qbweb-readme-") as cwd:
            done = run_shell(line, cwd)
            self.assertEqual(0, done.returncode, "%s\nstderr: %r" % (line, done.stderr))
            saved = sorted(os.listdir(cwd))
            if expected is not None:
                self.assertEqual(expected, printed_lines(done.stdout), line)
                if gpio_dir is not None and len(expected) == 1 and expected[0] in GPIO_FILES:
                    self.check_gpio_files(expected[0], gpio_dir, line)
                return
            # A file fetch without a stated result: the bytes must be the file's.
            m = URL.search(line)
            self.assertIsNotNone(m, "no result stated and no URL in %r" % line)
            self.assertNotIn("/cgi-bin/", m.group(1), "a function call needs '# prints:'")
            target = "index.html" if m.group(1) == "/" else m.group(1).lstrip("/")
            with open(os.path.join(WWW, target), "rb") as f:
                want = f.read()
            if done.stdout:
                self.assertEqual([], saved, line)
                self.assertEqual(want, done.stdout, line)
            else:
                self.assertEqual(1, len(saved), "%s saved %r" % (line, saved))
                with open(os.path.join(cwd, saved[0]), "rb") as f:
                    self.assertEqual(want, f.read(), line)


class UsageExamples(ReadmeCase):
    """The curl, wget and Python examples against the stock server."""

    def setUp(self):
        self.gpio = harness.gpio_tree()
        self.server = harness.Server(WWW, gpio_dir=self.gpio.name)

    def tearDown(self):
        self.server.stop()
        self.gpio.cleanup()

    def test_shell_examples(self):
        ran = []
        for heading, language, text in usage_blocks():
            if language != "sh" or heading.startswith((ADDING, WEB)):
                continue
            for command, expected in commands(text):
                if not command.startswith(("curl ", "wget ", "busybox wget ")):
                    continue  # starting servers and exporting lines are for people
                with self.subTest(command=command):
                    self.check_shell_line(command, expected, self.server.port, self.gpio.name)
                ran.append(command)
        self.assertTrue(self.server.alive())
        # The examples must keep showing both tools, for files and for functions.
        for tool in ("curl ", "wget "):
            with self.subTest(tool=tool):
                self.assertTrue(any(c.startswith(tool) and "/cgi-bin/" in c for c in ran))
                self.assertTrue(any(c.startswith(tool) and "/cgi-bin/" not in c for c in ran))
        self.assertTrue(any("--http0.9" in c for c in ran))
        # BusyBox wget, a router's own client, with the line the docs give it
        self.assertTrue(any(c.startswith("busybox wget ") and "/cgi-bin/gpio " in c + " "
                            for c in ran))

    def test_python_example(self):
        blocks = [text for heading, language, text in usage_blocks() if language == "python"]
        self.assertTrue(blocks, "docs/usage.md has no Python example")
        for text in blocks:
            with self.subTest(block=text.split("\n")[0]):
                expected = python_expected(text)
                self.assertTrue(expected, "the Python example states no result")
                done = subprocess.run([sys.executable, "-c", with_port(text, self.server.port)],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      timeout=harness.scaled(60))
                self.assertEqual(0, done.returncode, done.stderr)
                self.assertEqual(expected, printed_lines(done.stdout))
                if len(expected) == 1 and expected[0] in GPIO_FILES:
                    self.check_gpio_files(expected[0], self.gpio.name, text)

    def test_javascript_example(self):
        if shutil.which("node") is None:
            if harness.IN_CI:
                self.fail("the JavaScript example needs node on PATH")
            self.skipTest("the JavaScript example needs node on PATH")
        blocks = [text for heading, language, text in usage_blocks() if language == "js"]
        self.assertTrue(blocks, "docs/usage.md has no JavaScript example")
        for text in blocks:
            with self.subTest(block=text.split("\n")[0]):
                expected = [line[len("// prints: "):] for line in text.split("\n")
                            if line.startswith("// prints: ")]
                self.assertTrue(expected, "the JavaScript example states no result")
                with tempfile.TemporaryDirectory(prefix="qbweb-readme-") as cwd:
                    script = os.path.join(cwd, "gpio.mjs")  # as the example names it
                    with open(script, "w", encoding="utf-8") as f:
                        f.write(with_port(text, self.server.port))
                    done = subprocess.run(["node", script], stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, timeout=harness.scaled(60))
                self.assertEqual(0, done.returncode, done.stderr)
                self.assertEqual(expected, printed_lines(done.stdout))


def signin_home(case):
    """A folder holding qbweb-users as the sign-in page's own printf line
    makes its file; removed when the test case ends."""
    home = tempfile.TemporaryDirectory(prefix="qbweb-readme-signin-")
    case.addCleanup(home.cleanup)
    made = [c for _, language, text in signin_blocks() if language == "sh"
            for c, _ in commands(text) if c.startswith("printf ") and SIGNIN_FILE in c]
    case.assertEqual(1, len(made), "the page makes its file with one printf line")
    done = run_shell(made[0].replace(SIGNIN_FILE, "qbweb-users"), home.name)
    case.assertEqual(0, done.returncode, done.stderr)
    os.chmod(os.path.join(home.name, "qbweb-users"), 0o600)
    return home


class SigninExamples(ReadmeCase):
    """The sign-in page's examples: the credentials file made by its own
    line (in a folder of the test, which the sign-in build reads as its
    file), then its curl, wget, Python and JavaScript calls against that
    server."""

    def setUp(self):
        if not SIGNIN_BINARY:
            self.fail("QBWEB_SIGNIN_BINARY is not set")
        self.home = signin_home(self)
        self.gpio = harness.gpio_tree()
        self.addCleanup(self.gpio.cleanup)
        binary = harness.BINARY
        harness.BINARY = SIGNIN_BINARY
        try:
            self.server = harness.Server(WWW, gpio_dir=self.gpio.name,
                                         popen_args={"cwd": self.home.name})
        finally:
            harness.BINARY = binary
        self.addCleanup(self.server.stop)

    def test_shell_examples(self):
        ran = []
        for _, language, text in signin_blocks():
            if language != "sh":
                continue
            for command, expected in commands(text):
                if not command.startswith(("curl ", "wget ", "busybox wget ")):
                    continue
                with self.subTest(command=command):
                    self.assertIsNotNone(expected, "%r states no result" % command)
                    self.check_shell_line(command, expected, self.server.port, self.gpio.name)
                ran.append(command)
        for option in ("-u admin:", "--user=admin", "-c jar", "/cgi-bin/password"):
            self.assertTrue(any(option in c for c in ran), option)
        self.assertTrue(self.server.alive())

    def test_python_and_javascript_examples(self):
        languages = {language for _, language, _ in signin_blocks()}
        self.assertTrue({"python", "js"} <= languages)
        for _, language, text in signin_blocks():
            if language not in ("python", "js"):
                continue
            with self.subTest(language=language):
                marker = "# prints: " if language == "python" else "// prints: "
                expected = [line[len(marker):] for line in text.split("\n")
                            if line.startswith(marker)]
                self.assertTrue(expected, "the example states no result")
                with tempfile.TemporaryDirectory(prefix="qbweb-readme-") as cwd:
                    script = os.path.join(cwd, "example." + ("py" if language == "python"
                                                             else "mjs"))
                    with open(script, "w", encoding="utf-8") as f:
                        f.write(with_port(text, self.server.port))
                    tool = sys.executable if language == "python" else "node"
                    done = subprocess.run([tool, script], stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, timeout=harness.scaled(60))
                self.assertEqual(0, done.returncode, done.stderr)
                self.assertEqual(expected, printed_lines(done.stdout))


class WebInterfaceExample(ReadmeCase):
    """The build option's example: the site made by the example's own lines,
    served by this build (which must have the option), fetched with curl as
    shown."""

    def test_compressed_stylesheet(self):
        if not WEB_UI:
            self.skipTest("needs a build with -DQBWEB_WEB_UI=ON, whose suite runs it")
        shells = [text for heading, language, text in usage_blocks()
                  if heading.startswith(WEB) and language == "sh"]
        self.assertEqual(2, len(shells), "the example is a setup block and a block of calls")
        setup, calls = shells
        start = re.search(r'qbweb %s "\$PWD/(\w+)"' % README_PORT, setup)
        self.assertIsNotNone(start, "the setup block starts no server")
        with tempfile.TemporaryDirectory(prefix="qbweb-readme-web-") as cwd:
            for line in setup.split("\n"):
                if line.startswith(SETUP):
                    done = run_shell(line, cwd)
                    self.assertEqual(0, done.returncode, "%s\nstderr: %r" % (line, done.stderr))
            server = harness.Server(os.path.join(cwd, start.group(1)))
            try:
                ran = 0
                for command, expected in commands(calls):
                    with self.subTest(command=command):
                        self.assertIsNotNone(expected, "%r states no result" % command)
                        self.check_shell_line(command, expected, server.port)
                    ran += 1
                self.assertTrue(server.alive())
            finally:
                server.stop()
        self.assertTrue(any("--compressed" in c for c, _ in commands(calls)))
        self.assertGreaterEqual(ran, 3)


def example_parts():
    """The pieces of the worked example: (file name, file text, declaration,
    registration line, shell blocks to run)."""
    blocks = [(language, text) for heading, language, text in usage_blocks()
              if heading.startswith(ADDING)]
    cpp = [text for language, text in blocks if language == "cpp"]
    files = [t for t in cpp if "#include" in t]
    declarations = [t.strip() for t in cpp if re.fullmatch(r"int qbweb_func_\w+\(.*\);", t.strip())]
    registrations = [t.strip() for t in cpp if re.fullmatch(r'\{"\w+", qbweb_func_\w+\},', t.strip())]
    shells = [t for language, t in blocks if language == "sh"]
    assert len(files) == 1 and len(declarations) == 1 and len(registrations) == 1, blocks
    name = re.match(r"// (\w+\.cpp) - ", files[0])
    assert name, files[0].split("\n")[0]
    return "functions/" + name.group(1), files[0], declarations[0], registrations[0], shells


def top_level_extras(folder, names):
    """What copying the sources leaves out, at the top only: the repository's
    metadata, build folders, and the tests (not configured without testing)."""
    if os.path.abspath(folder) != REPO:
        return []
    return [n for n in names if n.startswith((".", "build")) or n == "tests"]


def insert_after(path, anchor, text):
    """Puts text on a line of its own after the first line holding anchor."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    at = [i for i, line in enumerate(lines) if anchor in line]
    assert at, "%s has no line holding %r" % (path, anchor)
    indent = re.match(r"\s*", lines[at[0]]).group(0)
    lines.insert(at[0] + 1, indent + text)
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


class FunctionExample(ReadmeCase):
    """The worked example's function, added to a copy of the sources as its steps
    say, must build with the server's warnings and answer as shown."""

    def test_example_builds_and_answers(self):
        path, source, declaration, registration, shells = example_parts()
        with tempfile.TemporaryDirectory(prefix="qbweb-example-") as tree:
            src = os.path.join(tree, "src")
            shutil.copytree(REPO, src, ignore=top_level_extras)
            with open(os.path.join(src, path), "w", encoding="utf-8") as f:
                f.write(source)
            insert_after(os.path.join(src, "functions", "functions.h"),
                         "int qbweb_func_gpio0ctrl(", declaration)
            insert_after(os.path.join(src, "functions", "functions.cpp"),
                         '{"gpio0ctrl", qbweb_func_gpio0ctrl},', registration)
            calls = [(c, e) for text in shells for c, e in commands(text)
                     if c.startswith(("curl ", "wget "))]
            # The calls of a signed-in user are for the build with sign-in on,
            # started in a folder that holds the file it reads.
            signed = [(c, e) for c, e in calls if " -u admin:" in c]
            calls = [(c, e) for c, e in calls if (c, e) not in signed]
            self.assertTrue(calls, "the worked example shows no call")
            self.assertTrue(signed, "the worked example shows no call with sign-in on")
            for options, cwd, wanted in (([], None, calls),
                                         (["-DQBWEB_AUTH_FILE=qbweb-users"],
                                          signin_home(self).name, signed)):
                build = os.path.join(tree, "build")
                for step in (["cmake", "-S", src, "-B", build, "-DBUILD_TESTING=OFF"] + options,
                             ["cmake", "--build", build, "-j2", "--target", "qbweb"]):
                    done = subprocess.run(step, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                          timeout=600)
                    self.assertEqual(0, done.returncode, done.stdout.decode("utf-8", "replace"))
                # The new binary, without any emulator: this build is for the host.
                server = ExampleServer(os.path.join(build, "qbweb"), WWW, cwd)
                try:
                    for command, expected in wanted:
                        with self.subTest(command=command):
                            self.assertIsNotNone(expected, "%r states no result" % command)
                            self.check_shell_line(command, expected, server.port)
                    self.assertTrue(server.alive())
                finally:
                    server.stop()


class ExampleServer(harness.Server):
    """A Server running another binary than the one under test, in cwd."""

    def __init__(self, binary, root, cwd=None):  # pylint: disable=super-init-not-called
        self.port = harness.free_port()
        self.root = root
        self.proc = subprocess.Popen([binary, str(self.port), root], cwd=cwd,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._wait_listening()


LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def anchors(path):
    """The anchors of a document's headings, as a Markdown renderer makes
    them: lower case, punctuation but '-' and '_' dropped, spaces as '-'."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)  # no headings in code
    found = set()
    for line in text.split("\n"):
        m = re.match(r"^#+ (.*)$", line)
        if m:
            found.add(re.sub(r"[^\w\- ]", "", m.group(1).lower()).replace(" ", "-"))
    return found


def documents():
    docs = os.path.join(REPO, "docs")
    return [os.path.join(REPO, "README.md")] + sorted(
        os.path.join(docs, name) for name in os.listdir(docs) if name.endswith(".md"))


class ReadmeText(unittest.TestCase):
    """The README's first commands are the ones that work, and every link of
    the README and docs/ leads somewhere."""

    def test_first_block_is_the_two_commands(self):
        with open(os.path.join(REPO, "README.md"), encoding="utf-8") as f:
            first = fenced_blocks(f.read())[0][2].rstrip("\n").split("\n")
        self.assertEqual(2, len(first), first)
        run, test = first
        self.assertRegex(run, r'&& \./build/qbweb 8080 "\$PWD/www"$')
        # The test command is the one CI runs first.
        with open(os.path.join(REPO, ".ci", "run"), encoding="utf-8") as f:
            self.assertTrue(test + "\n" in f.read(), "%r is not a line of .ci/run" % test)

    def test_board_figures_are_those_of_the_size_table(self):
        # scripts/sizes.sh writes the table of docs/boards.md; the README's
        # first screen must quote the same bytes.
        with open(os.path.join(REPO, "docs", "boards.md"), encoding="utf-8") as f:
            table = f.read()
        with open(os.path.join(REPO, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        for target, label in (("mips-linux-musl", "MIPS32"), ("arm-linux-musleabihf", "ARMv7")):
            with self.subTest(target=target):
                row = re.search(r"^\| %s \|[^|]*\| \d+ \| (\d+) \|$" % target, table, re.M)
                self.assertIsNotNone(row, "docs/boards.md has no size of %s" % target)
                quoted = re.search(r"^\| static musl binary, %s[^|]*\| ([\d,]+) bytes" % label,
                                   readme, re.M)
                self.assertIsNotNone(quoted, "the README quotes no size for %s" % label)
                self.assertEqual(row.group(1), quoted.group(1).replace(",", ""))

    def test_links_lead_to_files_and_headings(self):
        checked = 0
        for path in documents():
            with open(path, encoding="utf-8") as f:
                text = re.sub(r"^```.*?^```", "", f.read(), flags=re.S | re.M)
            for target in LINK.findall(text):
                if re.match(r"[a-z]+:", target):
                    continue  # a URL of a running server, not a file
                with self.subTest(document=os.path.relpath(path, REPO), link=target):
                    name, _, anchor = target.partition("#")
                    linked = os.path.normpath(os.path.join(os.path.dirname(path), name)) \
                        if name else path
                    self.assertTrue(os.path.exists(linked), "no file %s" % linked)
                    if anchor:
                        self.assertIn(anchor, anchors(linked))
                    checked += 1
        self.assertTrue(checked)


def missing_tools():
    tools = ["curl", "wget", "busybox", "cmake", "unshare", "bash", "openssl", "node"]
    missing = [t for t in tools if shutil.which(t) is None]
    if not harness.is_root():
        missing.append("root (for the fake GPIO tree)")
    return missing


if __name__ == "__main__":
    missing = missing_tools()
    if missing:
        print("needs: " + ", ".join(missing))
        sys.exit(1 if harness.IN_CI else 77)
    unittest.main(verbosity=2)
