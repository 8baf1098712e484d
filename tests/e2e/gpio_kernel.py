"""The GPIO functions on a GPIO line that a real kernel owns.

One boot for the whole script: Debian's amd64 kernel (the version of the
installed linux-headers-*-amd64) under qemu-system-x86_64, plain emulation,
with a busybox initramfs (guest.py's common start, then
tests/kernel/start.sh) holding the e1000 module, the test GPIO chip of
tests/kernel/gpio_test_chip.c (8 lines at base 0, built here against those
headers) and a static qbweb serving on port 80, as root, and on port 8080
as the user nobody. Line 0 is exported at boot. The servers' ports and the
guest's control shell (tests/kernel/control, one command line per
connection) are forwarded to loopback. Every case sets the line up through
sysfs, sends its request whole over the forwarded port, compares the whole
reply byte for byte, and reads the line's direction and value back from
the kernel's own sysfs files.

Needs qemu-system-x86_64, make, gcc, the kernel headers and apt-get
download of linux-image-<release> and busybox-static (kept in guest.py's
cache between runs; the module, the static server and the initramfs are
built in QBWEB_KERNEL_WORK). Without them the script is skipped; in CI
it fails.
"""

import glob
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import guest
import harness

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
KERNEL_DIR = os.path.join(SOURCE, "tests", "kernel")
WORK = os.environ.get("QBWEB_KERNEL_WORK") or os.path.join(tempfile.gettempdir(), "qbweb-kernel-gpio")
SERVER_PORT = 80    # inside the guest
USER_SERVER_PORT = 8080  # the same server run by the user nobody
CONTROL_PORT = 5555  # inside the guest
GPIO0 = "/sys/class/gpio/gpio0"
FAIL_DIRECTION = "/sys/module/gpio_test_chip/parameters/fail_direction"

ON = b"update gpio 0 value to 1 success."
OFF = b"update gpio 0 value to 0 success."
INVALID = b"Invalid parameter."
NO_DIRECTION = b"update gpio 0 direction failed."


harness.require(sys.platform.startswith("linux") and os.uname().machine == "x86_64",
                "the GPIO kernel guest is built on an x86-64 Linux machine")
harness.require_tools("qemu-system-x86_64", "make", "gcc", "apt-get", "apt-cache", "dpkg-deb",
                      "dpkg-query", "cmake")


def say(text):
    print("gpio_kernel: " + text, file=sys.stderr, flush=True)


def headers_release():
    """The newest installed linux-headers-*-amd64 as (release, package
    version), e.g. ("6.1.0-59-amd64", "6.1.195-1"); None without one."""
    found = []
    for path in glob.glob("/usr/src/linux-headers-*-amd64"):
        release = os.path.basename(path)[len("linux-headers-"):]
        done = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "linux-headers-" + release],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if done.returncode == 0 and os.path.exists(os.path.join(path, "Makefile")):
            found.append((release, done.stdout.decode()))
    if not found:
        return None
    return max(found, key=lambda f: [int(p) if p.isdigit() else 0
                                     for p in f[0].replace("-", ".").split(".")])


def run(command, cwd=None, timeout=900):
    done = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError("%s failed (status %d):\n%s"
                           % (" ".join(command), done.returncode, done.stdout.decode(errors="replace")))
    return done.stdout.decode(errors="replace")


def candidate_version(package):
    """The version of package that apt-get download would fetch (None when
    apt knows none)."""
    out = run(["apt-cache", "policy", package])
    for line in out.splitlines():
        if line.strip().startswith("Candidate:"):
            return line.split(":", 1)[1].strip()
    return None


def build_guest():
    """Builds everything the guest needs (the packages are kept in the
    toolkit's cache between runs); returns the paths of the kernel and the
    initramfs."""
    release, version = headers_release()
    package = "linux-image-" + release
    # The test chip is built against the headers: the kernel must be exactly
    # theirs.
    candidate = candidate_version(package)
    harness.require(candidate == version,
                    "apt offers %s %s, but the installed headers are %s (apt-get update, "
                    "then install linux-headers-amd64 again)" % (package, candidate, version))
    try:
        unpacked = guest.download([package, "busybox-static"], "amd64")
    except guest.GuestError as e:
        harness.require(False, "could not download the guest's packages: %s" % e)
    kernel, modules_dir = guest.kernel_files(unpacked[package])
    if os.path.basename(modules_dir) != release:
        raise RuntimeError("%s holds the modules of %s, not of %s"
                           % (package, os.path.basename(modules_dir), release))

    module_dir = os.path.join(WORK, "module")
    shutil.rmtree(module_dir, ignore_errors=True)
    os.makedirs(module_dir)
    for name in ("gpio_test_chip.c", "Kbuild"):
        shutil.copy(os.path.join(KERNEL_DIR, name), module_dir)
    run(["make", "-C", "/usr/src/linux-headers-" + release, "M=" + module_dir, "modules"])
    with open(os.path.join(module_dir, "gpio_test_chip.ko"), "rb") as f:
        chip = f.read()

    out = run(["sh", os.path.join(SOURCE, "scripts", "board-build.sh"), "host", "static",
               os.path.join(WORK, "server")])
    server = out.strip().splitlines()[-1]

    module_list = guest.modules(modules_dir, ["e1000"]) + [("gpio_test_chip", chip)]
    with open(os.path.join(KERNEL_DIR, "start.sh")) as f:
        init = guest.busybox_init([name for name, _ in module_list]) + f.read()
    entries = guest.busybox_entries(
        os.path.join(unpacked["busybox-static"], "bin", "busybox"), init, module_list, [
            guest.file_entry("bin/control", os.path.join(KERNEL_DIR, "control")),
            guest.file_entry("bin/qbweb", server),
            guest.file_entry("www/index.html", b"<!DOCTYPE html><p>guest</p>\n", 0o644),
        ])
    initramfs = os.path.join(WORK, "initramfs.gz")
    guest.initramfs(entries, initramfs)
    return kernel, initramfs


class Guest:
    """The booted guest: the server and the control shell forwarded to
    loopback ports."""

    def __init__(self, kernel, initramfs):
        self.vm = guest.Guest("amd64", kernel, initramfs,
                              forwards=[(0, SERVER_PORT), (0, USER_SERVER_PORT),
                                        (0, CONTROL_PORT)],
                              append="quiet", log=os.path.join(WORK, "console.log"))
        try:
            self.boot_seconds = self.vm.wait("guest: ready", harness.scaled(300))
        except guest.GuestError:
            self.vm.stop()
            raise

    def stop(self):
        self.vm.stop()

    def exchange(self, port, data, timeout=60):
        """Sends data whole on a new connection to port and returns
        everything until the guest closes."""
        with socket.create_connection(("127.0.0.1", port), timeout=harness.scaled(timeout)) as s:
            s.sendall(data)
            reply, _ = harness.read_until_closed(s, timeout)
            return reply

    def request(self, data, port=SERVER_PORT):
        return self.exchange(self.vm.host_port(port), data)

    def shell(self, command):
        """Runs command in the guest's shell; returns (status, output)."""
        out = self.exchange(self.vm.host_port(CONTROL_PORT), command.encode() + b"\n")
        body, _, last = out.rstrip(b"\n").rpartition(b"\n")
        if not last.startswith(b"status "):
            raise RuntimeError("no status from the guest for %r: %r" % (command, out))
        return int(last[len(b"status "):]), body + b"\n" if body else b""

    def must(self, command):
        status, out = self.shell(command)
        if status != 0:
            raise RuntimeError("%r failed in the guest (status %d): %r" % (command, status, out))
        return out

    def read(self, path):
        """The bytes of a guest file, or None when it does not exist."""
        status, out = self.shell("cat %s" % path)
        return out if status == 0 else None


harness.require(headers_release() is not None,
                "needs the kernel headers of Debian's amd64 kernel (linux-headers-amd64)")

GUEST = None


def setUpModule():
    global GUEST
    started = time.monotonic()
    kernel, initramfs = build_guest()
    built = time.monotonic()
    GUEST = Guest(kernel, initramfs)
    say("guest built in %.1f s, booted to ready in %.1f s" % (built - started, GUEST.boot_seconds))


def tearDownModule():
    if GUEST is not None:
        GUEST.stop()


def get(parameters):
    return b"GET /cgi-bin/gpio0ctrl%s HTTP/1.1\r\nHost: board\r\n\r\n" % parameters


def post(body):
    return (b"POST /cgi-bin/gpio0ctrl HTTP/1.1\r\nHost: board\r\nContent-Length: %d\r\n\r\n"
            % len(body)) + body


# The line's state before a case, written to its direction file: an input
# (driven low before, so that its value reads 0), or an output driven low
# or high (the kernel's own words for the direction file).
BEFORE = {"in": ("low", "in"), "low": ("low",), "high": ("high",)}

# Conditions a case runs under: shell commands that set it up and that
# undo it (run even when the case fails), and the server that is asked.
CONDITIONS = {
    None: ("true", "true", SERVER_PORT),
    # the line is not exported: gpio0/ is gone
    "unexported": ("echo 0 > /sys/class/gpio/unexport", "echo 0 > /sys/class/gpio/export",
                   SERVER_PORT),
    # the chip refuses every direction change (EIO), so the kernel's write
    # of the direction file fails
    "refusing": ("echo Y > " + FAIL_DIRECTION, "echo N > " + FAIL_DIRECTION, SERVER_PORT),
    # the server runs as nobody: the files are root's, mode 0644
    "unprivileged": ("true", "true", USER_SERVER_PORT),
    # ... and the board gave it the direction file only, or both files
    "direction given": ("chown nobody %s/direction" % GPIO0, "chown root %s/direction" % GPIO0,
                        USER_SERVER_PORT),
    "files given": ("chown nobody %s/direction %s/value" % (GPIO0, GPIO0),
                    "chown root %s/direction %s/value" % (GPIO0, GPIO0), USER_SERVER_PORT),
}

OUT = b"out\n"
# name, the line before, condition, request, the whole reply, then what the
# kernel reads back afterwards: direction and value (None: no gpio0/)
GPIO0CTRL_CASES = [
    ("GET on from low", "low", None, get(b"?on"), ON, OUT, b"1\n"),
    ("GET off from high", "high", None, get(b"?off"), OFF, OUT, b"0\n"),
    ("GET on from an input", "in", None, get(b"?on"), ON, OUT, b"1\n"),
    ("GET off from an input", "in", None, get(b"?off"), OFF, OUT, b"0\n"),
    ("GET onward counts as on", "low", None, get(b"?onward"), ON, OUT, b"1\n"),
    ("POST on", "low", None, post(b"on"), ON, OUT, b"1\n"),
    ("POST off", "high", None, post(b"off"), OFF, OUT, b"0\n"),
    # "out" alone makes the line an output driven low: an invalid parameter
    # switches a high line off
    ("GET invalid from high", "high", None, get(b"?ON"), INVALID, OUT, b"0\n"),
    ("GET without parameters from an input", "in", None, get(b""), INVALID, OUT, b"0\n"),
    ("POST invalid from high", "high", None, post(b"x"), INVALID, OUT, b"0\n"),
    ("GET on, not exported", "low", "unexported", get(b"?on"), NO_DIRECTION, None, None),
    ("POST off, not exported", "high", "unexported", post(b"off"), NO_DIRECTION, None, None),
    ("GET invalid, not exported", "high", "unexported", get(b"?x"), NO_DIRECTION, None, None),
    # the kernel refuses the direction: nothing may touch the value
    ("GET off, direction refused", "high", "refusing", get(b"?off"), NO_DIRECTION, OUT, b"1\n"),
    ("POST on, direction refused", "low", "refusing", post(b"on"), NO_DIRECTION, OUT, b"0\n"),
    ("GET on from an input, direction refused", "in", "refusing", get(b"?on"), NO_DIRECTION,
     b"in\n", b"0\n"),
    ("GET on as another user", "low", "unprivileged", get(b"?on"), NO_DIRECTION, OUT, b"0\n"),
    ("POST off as another user", "high", "unprivileged", post(b"off"), NO_DIRECTION, OUT,
     b"1\n"),
    # the direction was set, and so the line driven low, before the value
    # file refused to open
    ("GET on as a user given the direction only", "high", "direction given", get(b"?on"),
     b"update gpio 0 value to 1 failed.", OUT, b"0\n"),
    ("POST off as a user given the direction only", "in", "direction given", post(b"off"),
     b"update gpio 0 value to 0 failed.", OUT, b"0\n"),
    ("GET on as a user given both files", "in", "files given", get(b"?on"), ON, OUT, b"1\n"),
]


# The gpio function's replies, built as its own tests build them. That
# script needs root for its fake sysfs and ends the process without it
# (status 77); without root the gpio cases are left out here.
try:
    import gpio_function as gf
except SystemExit:
    gf = None


def gpio_request(method, body=None, target=b"/cgi-bin/gpio"):
    # the Host the server sees: an address, as a client of the forwarded
    # port would send it
    return gf.request(method, target, host=b"127.0.0.1", body=body)


def gpio_cases():
    """The cases of the gpio function, in the form of GPIO0CTRL_CASES."""
    get_state, post_form = (lambda: gpio_request(b"GET")), (lambda body: gpio_request(b"POST", body))
    off_line = gf.framed(200, b'{"lines":[{"line":0,"exported":false,"direction":null,'
                              b'"value":null}]}')
    return [
        # the state is the kernel's text without its newline
        ("gpio GET, an input", "in", None, get_state(), gf.state(b"in", 0), b"in\n", b"0\n"),
        ("gpio GET, a high line", "high", None, get_state(), gf.state(b"out", 1), OUT, b"1\n"),
        ("gpio GET, a low line", "low", None, get_state(), gf.state(b"out", 0), OUT, b"0\n"),
        ("gpio POST line=0&value=1 from low", "low", None, post_form(b"line=0&value=1"),
         gf.state(b"out", 1), OUT, b"1\n"),
        ("gpio POST line=0&value=0 from high", "high", None, post_form(b"line=0&value=0"),
         gf.state(b"out", 0), OUT, b"0\n"),
        ("gpio POST on from an input", "in", None, post_form(b"on"), gf.state(b"out", 1), OUT,
         b"1\n"),
        ("gpio POST off from high", "high", None, post_form(b"off"), gf.state(b"out", 0), OUT,
         b"0\n"),
        # nothing is written: a high line stays high
        ("gpio GET with a change", "high", None,
         gpio_request(b"GET", target=b"/cgi-bin/gpio?line=0&value=0"), gf.NOT_A_POST, OUT, b"1\n"),
        ("gpio POST malformed", "high", None, post_form(b"ON"), gf.MALFORMED, OUT, b"1\n"),
        ("gpio POST a line not listed", "high", None, post_form(b"line=1&value=0"),
         gf.error(404, b"gpio 1 is not one of the lines this server drives"), OUT, b"1\n"),
        ("gpio GET, not exported", "low", "unexported", get_state(), off_line, None, None),
        ("gpio POST, not exported", "low", "unexported", post_form(b"line=0&value=1"),
         gf.error(409, b"gpio 0 is not exported"), None, None),
        # gpio leaves the direction of an output alone (writing "out" again
        # would drive it low), so a chip that refuses directions is not asked
        ("gpio POST off from high, direction refused", "high", "refusing",
         post_form(b"line=0&value=0"), gf.state(b"out", 0), OUT, b"0\n"),
        # the kernel's refusal with its own error text; the value is left alone
        ("gpio POST on from an input, direction refused", "in", "refusing", post_form(b"on"),
         gf.error(500, b"write gpio 0 direction failed: Input/output error"), b"in\n", b"0\n"),
        # another user may read the files but not open them for writing
        ("gpio GET as another user", "high", "unprivileged", get_state(), gf.state(b"out", 1),
         OUT, b"1\n"),
        ("gpio POST as another user", "high", "unprivileged", post_form(b"line=0&value=0"),
         gf.error(500, b"open gpio 0 value failed: Permission denied"), OUT, b"1\n"),
        ("gpio POST from an input as another user", "in", "unprivileged", post_form(b"on"),
         gf.error(500, b"open gpio 0 direction failed: Permission denied"), b"in\n", b"0\n"),
        ("gpio POST as a user given the direction only", "in", "direction given",
         post_form(b"line=0&value=1"),
         gf.error(500, b"open gpio 0 value failed: Permission denied"), OUT, b"0\n"),
        ("gpio POST as a user given both files", "low", "files given",
         post_form(b"line=0&value=1"), gf.state(b"out", 1), OUT, b"1\n"),
    ]


class RealLine(unittest.TestCase):
    def set_line(self, before):
        for word in BEFORE[before]:
            GUEST.must("echo %s > %s/direction" % (word, GPIO0))
        expected = {"in": b"in\n", "low": OUT, "high": OUT}[before]
        self.assertEqual(expected, GUEST.read(GPIO0 + "/direction"))

    def check_cases(self, cases):
        for name, before, condition, request, reply, direction, value in cases:
            with self.subTest(name):
                self.set_line(before)
                setup, undo, port = CONDITIONS[condition]
                GUEST.must(setup)
                try:
                    got = GUEST.request(request, port)
                    self.assertEqual((reply, direction, value),
                                     (got, GUEST.read(GPIO0 + "/direction"),
                                      GUEST.read(GPIO0 + "/value")))
                finally:
                    GUEST.must(undo)

    def test_gpio0ctrl(self):
        self.check_cases(GPIO0CTRL_CASES)

    @unittest.skipIf(gf is None, "the gpio function's cases need root (see gpio_function.py)")
    def test_gpio(self):
        self.check_cases(gpio_cases())

    def test_the_server_lives_on(self):
        self.assertEqual(ON, GUEST.request(get(b"?on")))
        self.assertEqual(2, len(GUEST.must("pidof qbweb").split()))


if __name__ == "__main__":
    unittest.main()
