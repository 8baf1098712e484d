"""The GPIO functions on a GPIO line that a real kernel owns.

One boot for the whole script: Debian's amd64 kernel (the version of the
installed linux-headers-*-amd64) under qemu-system-x86_64, plain emulation,
with a busybox initramfs (guest.py's common start, then
tests/kernel/start.sh) holding the e1000 module, the test GPIO chip of
tests/kernel/gpio_test_chip.c (8 lines at base 0, built here against those
headers) and a static qbweb serving on port 80, as root, and on port 8080
as the user nobody, beside the servers of the character device's lines;
a server of line 0 pinned to the character device and a program that
holds a line (tests/kernel/gpio_holder.c, static) are started and stopped
case by case. Line 0 is exported at boot. The servers' ports and the
guest's control shell (tests/kernel/control, one command line per
connection) are forwarded to loopback. Every case sets the line up through
sysfs (for the character device, sysfs then lets go of it), sends its
request whole over the forwarded port, compares the whole
reply byte for byte, and reads the line's direction and value back from
the kernel's own sysfs files, or, for the character device, from the
kernel's list of held lines (debugfs). Edges come from the chip's toggle
parameter; headless Chromium on this machine opens gpio.html through the
forwarded port and follows them.

Needs qemu-system-x86_64, make, gcc, the kernel headers and apt-get
download of linux-image-<release> and busybox-static (kept in guest.py's
cache between runs; the module, the static server and the initramfs are
built in QBWEB_KERNEL_WORK). Without them the script is skipped; in CI
it fails.
"""

import glob
import os
import re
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
CDEV_PORT = 81       # the server of the character device's lines
USER_CDEV_PORT = 8081  # ... run by nobody, who may not open /dev/gpiochip0
LINE0_PORT = 8082    # a server of line 0 through the character device, started per case
CDEV_LIST = "gpiochip0:1,line4,2,gpiochip0:3"
TOGGLE = "/sys/module/gpio_test_chip/parameters/toggle"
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


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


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

    # another program that holds a line (tests/kernel/gpio_holder.c)
    holder = os.path.join(WORK, "gpio_holder")
    run(["gcc", "-static", "-O2", "-Wall", "-Wextra", "-Werror", "-o", holder,
         os.path.join(KERNEL_DIR, "gpio_holder.c")])

    # the sysfs build of line 0, a build whose lines go through the
    # character device: by chip and offset, by name, by number (2, not
    # exported) and one that sysfs holds (3), and line 0 pinned to the
    # character device
    servers = {}
    for name, options in (("sysfs", ["-DQBWEB_GPIO_LINES=0", "-DQBWEB_GPIO_INTERFACE=sysfs"]),
                          ("cdev", ["-DQBWEB_GPIO_LINES=" + CDEV_LIST, "-DQBWEB_GPIO_INTERFACE=auto"]),
                          ("line0", ["-DQBWEB_GPIO_LINES=0", "-DQBWEB_GPIO_INTERFACE=cdev"])):
        # the release build that scripts/board-build.sh makes, with these lines
        build = os.path.join(WORK, "server-" + name)
        run(["cmake", "-S", SOURCE, "-B", build, "-C",
             os.path.join(SOURCE, "cmake", "board-release.cmake"), "-DBUILD_TESTING=OFF",
             "-DQBWEB_STATIC=ON"] + options)
        run(["cmake", "--build", build, "--target", "qbweb", "-j4"])
        servers[name] = os.path.join(build, "qbweb")

    module_list = guest.modules(modules_dir, ["e1000"]) + [("gpio_test_chip", chip)]
    with open(os.path.join(KERNEL_DIR, "start.sh")) as f:
        init = guest.busybox_init([name for name, _ in module_list]) + f.read()
    entries = guest.busybox_entries(
        os.path.join(unpacked["busybox-static"], "bin", "busybox"), init, module_list, [
            guest.file_entry("bin/control", os.path.join(KERNEL_DIR, "control")),
            guest.file_entry("bin/qbweb", servers["sysfs"]),
            guest.file_entry("bin/qbweb-cdev", servers["cdev"]),
            guest.file_entry("bin/qbweb-line0", servers["line0"]),
            guest.file_entry("bin/gpio_holder", holder),
            guest.file_entry("www/index.html", b"<!DOCTYPE html><p>guest</p>\n", 0o644),
            guest.file_entry("www/gpio.html", read_file(os.path.join(SOURCE, "www", "gpio.html")),
                             0o644),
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
                                        (0, CDEV_PORT), (0, USER_CDEV_PORT), (0, LINE0_PORT),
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
        return guest.control_output(command, out)

    def must(self, command):
        return guest.control_must(
            command, lambda data: self.exchange(self.vm.host_port(CONTROL_PORT), data))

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

# Conditions a case of sysfs runs under: shell commands that set it up and
# that undo it (run even when the case fails), and the server that is asked.
CONDITIONS = {
    None: ("true", "true", SERVER_PORT),
    # the line is not exported: gpio0/ is gone
    "not the server's": ("echo 0 > /sys/class/gpio/unexport", "echo 0 > /sys/class/gpio/export",
                         SERVER_PORT),
    # the chip refuses every direction change (EIO), so the kernel's write
    # of the direction file fails
    "refusing": ("echo Y > " + FAIL_DIRECTION, "echo N > " + FAIL_DIRECTION, SERVER_PORT),
    # the server runs as nobody: the files are root's, mode 0644
    "unprivileged": ("true", "true", USER_SERVER_PORT),
    # ... and the board gave it the direction file only, or both files
    "direction given": ("chown nobody %s/direction" % GPIO0, "chown root %s/direction" % GPIO0,
                        USER_SERVER_PORT),
    "given": ("chown nobody %s/direction %s/value" % (GPIO0, GPIO0),
              "chown root %s/direction %s/value" % (GPIO0, GPIO0), USER_SERVER_PORT),
}

HOLDER_PID = "/tmp/gpio_holder.pid"
LINE0_PID = "/tmp/qbweb-line0.pid"


def until(condition):
    """A guest command that waits for the shell condition, at most 10 s."""
    return ("i=0; until %s; do i=$((i+1)); [ $i -lt 500 ] || exit 1; sleep 0.02; done"
            % condition)


def held_by(consumer):
    return "grep -q 'gpio-0 *([^|]*|%s *)' /sys/kernel/debug/gpio" % consumer


# The line-0 server on LINE0_PORT listens: its socket in the kernel's table
# (port 8082 is 1F92), IPv4 or IPv6.
LISTENING = "grep -qs ':1F92 0*:0000 0A' /proc/net/tcp /proc/net/tcp6"


def background(command, pid_file):
    """A guest command that starts command on its own, its PID in pid_file."""
    return "{ %s </dev/null >/dev/null 2>&1 & } && echo $! > %s" % (command, pid_file)


HOLD = background("gpio_holder /dev/gpiochip0 0", HOLDER_PID) + " && " + until(held_by("holder"))

# The same conditions for the character device, where the server of line 0
# on LINE0_PORT is started for each case, after sysfs let go of the line:
# commands before it starts, its user, commands once it holds the line, the
# undoing of both, and the consumer the kernel names for line 0 meanwhile
# (None: nobody holds it). A condition missing here has no meaning there.
CDEV_CONDITIONS = {
    None: ("true", "root", "true", "true", "qbweb"),
    # another program holds the line, and stops once the server has stopped
    "not the server's": (HOLD, "root", "true", "kill $(cat %s) && %s"
                         % (HOLDER_PID, until("! " + held_by("holder"))), "holder"),
    "refusing": ("true", "root", "echo Y > " + FAIL_DIRECTION, "echo N > " + FAIL_DIRECTION,
                 "qbweb"),
    # the device is root's, mode 0600
    "unprivileged": ("true", "nobody", "true", "true", None),
    # ... and the board gave it to the server's user
    "given": ("chown nobody /dev/gpiochip0", "nobody", "true", "chown root /dev/gpiochip0",
              "qbweb"),
    # sysfs exports the line: a build pinned to the character device asks
    # the character device all the same, which names sysfs as the holder
    "exported": ("echo 0 > /sys/class/gpio/export", "root", "true",
                 "echo 0 > /sys/class/gpio/unexport", "sysfs"),
}


def each(sysfs, cdev):
    """What a case expects where the interfaces differ."""
    return {"sysfs": sysfs, "cdev": cdev}


def pick(expected, interface):
    return expected[interface] if isinstance(expected, dict) else expected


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
    ("GET on, not exported", "low", "not the server's", get(b"?on"), NO_DIRECTION, None, None),
    ("POST off, not exported", "high", "not the server's", post(b"off"), NO_DIRECTION, None, None),
    ("GET invalid, not exported", "high", "not the server's", get(b"?x"), NO_DIRECTION, None, None),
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
    ("GET on as a user given both files", "in", "given", get(b"?on"), ON, OUT, b"1\n"),
]


# The gpio function's replies, built as its own tests build them. That
# script needs root for its fake sysfs and ends the process without it
# (status 77); without root the gpio cases are left out here.
try:
    import gpio_function as gf
except SystemExit:
    gf = None


# What line 0 reports here, besides its state: through sysfs, where the
# kernel lists the test chip at base 0, and through the character device,
# held by the server, by another program or by nobody.
SYSFS_FIELDS = b',"interface":"sysfs","chip":"gpiochip0","offset":0,"name":null,"consumer":null'


def cdev_fields(consumer):
    return (b',"interface":"cdev","chip":"gpiochip0","offset":0,"name":null,"consumer":%s'
            % (b'"%s"' % consumer if consumer else b"null"))


def gpio_request(method, body=None, target=b"/cgi-bin/gpio"):
    # the Host the server sees: an address, as a client of the forwarded
    # port would send it
    return gf.request(method, target, host=b"127.0.0.1", body=body)


def gpio_cases():
    """The cases of the gpio function on line 0, in the form of
    GPIO0CTRL_CASES, for the sysfs build and for the one pinned to the
    character device."""
    get_state, post_form = (lambda: gpio_request(b"GET")), (lambda body: gpio_request(b"POST", body))
    state = lambda direction, value: each(gf.state(direction, value, SYSFS_FIELDS),
                                          gf.state(direction, value, cdev_fields(b"qbweb")))
    no_chip = gf.error(500, b"open gpiochip0 failed: Permission denied")
    return [
        # the state is the kernel's text without its newline; a line of the
        # character device that was an output is held as it was
        ("gpio GET, an input", "in", None, get_state(), state(b"in", 0), b"in\n", b"0\n"),
        ("gpio GET, a high line", "high", None, get_state(), state(b"out", 1), OUT, b"1\n"),
        ("gpio GET, a low line", "low", None, get_state(), state(b"out", 0), OUT, b"0\n"),
        ("gpio POST line=0&value=1 from low", "low", None, post_form(b"line=0&value=1"),
         state(b"out", 1), OUT, b"1\n"),
        ("gpio POST line=0&value=0 from high", "high", None, post_form(b"line=0&value=0"),
         state(b"out", 0), OUT, b"0\n"),
        ("gpio POST on from an input", "in", None, post_form(b"on"), state(b"out", 1), OUT,
         b"1\n"),
        ("gpio POST off from high", "high", None, post_form(b"off"), state(b"out", 0), OUT,
         b"0\n"),
        # nothing is written: a high line stays high
        ("gpio GET with a change", "high", None,
         gpio_request(b"GET", target=b"/cgi-bin/gpio?line=0&value=0"), gf.NOT_A_POST, OUT, b"1\n"),
        ("gpio POST malformed", "high", None, post_form(b"ON"), gf.MALFORMED, OUT, b"1\n"),
        ("gpio POST a line not listed", "high", None, post_form(b"line=1&value=0"),
         gf.error(404, b"gpio 1 is not one of the lines this server drives"), OUT, b"1\n"),
        # sysfs: gpio0/ is gone; the character device: the holder's line is
        # as it was before
        ("gpio GET, not exported", "low", "not the server's", get_state(),
         each(gf.not_exported(SYSFS_FIELDS), gf.not_exported(cdev_fields(b"holder"))),
         each(None, OUT), each(None, b"0\n")),
        ("gpio POST, not exported", "low", "not the server's", post_form(b"line=0&value=1"),
         each(gf.error(409, b"gpio 0 is not exported"), gf.error(409, b"gpio 0 is held by holder")),
         each(None, OUT), each(None, b"0\n")),
        ("gpio POST, sysfs exports it", "low", "exported", post_form(b"line=0&value=1"),
         gf.error(409, b"gpio 0 is held by sysfs"), OUT, b"0\n"),
        # gpio leaves the direction of an output alone (writing "out" again
        # would drive it low; the character device sets the value only), so
        # a chip that refuses directions is not asked
        ("gpio POST off from high, direction refused", "high", "refusing",
         post_form(b"line=0&value=0"), state(b"out", 0), OUT, b"0\n"),
        ("gpio POST on from low, direction refused", "low", "refusing",
         post_form(b"line=0&value=1"), state(b"out", 1), OUT, b"1\n"),
        # the kernel's refusal with its own error text; the value is left alone
        ("gpio POST on from an input, direction refused", "in", "refusing", post_form(b"on"),
         each(gf.error(500, b"write gpio 0 direction failed: Input/output error"),
              gf.error(500, b"set gpio 0 direction failed: Input/output error")), b"in\n", b"0\n"),
        # another user may read the files but not open them for writing, and
        # may not open the chip at all
        ("gpio GET as another user", "high", "unprivileged", get_state(),
         each(state(b"out", 1)["sysfs"], gf.not_exported(cdev_fields(None))), OUT, b"1\n"),
        ("gpio POST as another user", "high", "unprivileged", post_form(b"line=0&value=0"),
         each(gf.error(500, b"open gpio 0 value failed: Permission denied"), no_chip), OUT, b"1\n"),
        ("gpio POST from an input as another user", "in", "unprivileged", post_form(b"on"),
         each(gf.error(500, b"open gpio 0 direction failed: Permission denied"), no_chip),
         b"in\n", b"0\n"),
        ("gpio POST as a user given the direction only", "in", "direction given",
         post_form(b"line=0&value=1"),
         gf.error(500, b"open gpio 0 value failed: Permission denied"), OUT, b"0\n"),
        # the files, or the chip device
        ("gpio POST as a user given the line", "low", "given", post_form(b"line=0&value=1"),
         state(b"out", 1), OUT, b"1\n"),
        ("gpio POST off and on as a user given the line", "high", "given",
         [post_form(b"off"), post_form(b"on")], state(b"out", 1), OUT, b"1\n"),
    ]


def line0_files():
    """Line 0's direction and value as sysfs reads them (None: not exported)."""
    return GUEST.read(GPIO0 + "/direction"), GUEST.read(GPIO0 + "/value")


class RealLine(unittest.TestCase):
    def set_line(self, before):
        for word in BEFORE[before]:
            GUEST.must("echo %s > %s/direction" % (word, GPIO0))
        expected = {"in": b"in\n", "low": OUT, "high": OUT}[before]
        self.assertEqual(expected, GUEST.read(GPIO0 + "/direction"))

    def ask(self, requests, port):
        """The reply to the last of requests, each sent on its own."""
        for data in requests if isinstance(requests, list) else [requests]:
            got = GUEST.request(data, port)
        return got

    def check_cases(self, cases, interface="sysfs"):
        for name, before, condition, request, reply, direction, value in cases:
            if condition not in (CONDITIONS if interface == "sysfs" else CDEV_CONDITIONS):
                continue
            with self.subTest(name, interface=interface):
                self.set_line(before)
                if interface == "sysfs":
                    setup, undo, port = CONDITIONS[condition]
                    GUEST.must(setup)
                    try:
                        got, after, held = self.ask(request, port), line0_files(), None
                    finally:
                        GUEST.must(undo)
                else:  # read once sysfs has the line again
                    with Line0Server(condition) as server:
                        got = self.ask(request, LINE0_PORT)
                    after, held = line0_files(), server.held
                    self.assertEqual(server.consumer, held and held[2])
                self.assertEqual((pick(reply, interface), pick(direction, interface),
                                  pick(value, interface)), (got,) + after)
                if held:  # what the kernel said while the server ran
                    self.assertEqual((pick(direction, interface).strip().decode(),
                                      int(pick(value, interface))), held[:2])

    def test_gpio0ctrl(self):
        self.check_cases(GPIO0CTRL_CASES)

    @unittest.skipIf(gf is None, "the gpio function's cases need root (see gpio_function.py)")
    def test_gpio(self):
        self.check_cases(gpio_cases())

    @unittest.skipIf(gf is None, "the gpio function's cases need root (see gpio_function.py)")
    def test_gpio_through_the_character_device(self):
        self.check_cases(gpio_cases(), "cdev")

    @unittest.skipIf(gf is None, "the gpio function's cases need root (see gpio_function.py)")
    def test_gpio_takes_the_line_another_program_let_go_of(self):
        self.set_line("high")
        with Line0Server("not the server's") as server:
            self.assertEqual(gf.error(409, b"gpio 0 is held by holder"),
                             GUEST.request(gpio_request(b"POST", b"line=0&value=0"), LINE0_PORT))
            GUEST.must("kill $(cat %s) && %s" % (HOLDER_PID, until("! " + held_by("holder"))))
            server.undo = "true"
            self.assertEqual(gf.state(b"out", 0, cdev_fields(b"qbweb")),
                             GUEST.request(gpio_request(b"POST", b"line=0&value=0"), LINE0_PORT))
            self.assertEqual(("out", 0, "qbweb"), kernel_lines().get(0))
        self.assertEqual((OUT, b"0\n"), line0_files())

    @unittest.skipIf(gf is None, "the gpio function's cases need root (see gpio_function.py)")
    def test_gpio_a_named_output_on_off_and_on(self):
        """line4 of the build of CDEV_LIST, by its name: an input made an
        output, then switched off and on. (After Edges and Page, which need
        it an input: the classes run in the order of their names.)"""
        for value in (1, 0, 1):
            with self.subTest(value=value):
                reply = GUEST.request(gpio_request(b"POST", b"line=line4&value=%d" % value),
                                      CDEV_PORT)
                self.assertIn(b'{"line":"line4","exported":true,"direction":"out","value":%d,'
                              b'"interface":"cdev","chip":"gpiochip0","offset":4,"name":"line4",'
                              b'"consumer":"qbweb"}' % value, reply)
                self.assertEqual(b"%d" % value, token_of(reply)[1:2])
                self.assertEqual(("out", value, "qbweb"), kernel_lines()[4])

    def test_the_server_lives_on(self):
        self.assertEqual(ON, GUEST.request(get(b"?on")))
        self.assertEqual(2, len(GUEST.must("pidof qbweb").split()))


class Line0Server:
    """The server of line 0 pinned to the character device, on LINE0_PORT
    under a condition of CDEV_CONDITIONS, started once sysfs let go of the
    line; at the end it is stopped by its PID, the condition undone and the
    line exported again. held: what the kernel says of line 0 (direction,
    value, consumer) just before the end, None when nobody holds it."""

    def __init__(self, condition):
        self.before, self.user, self.after, self.undo, self.consumer = CDEV_CONDITIONS[condition]
        self.held = None

    def __enter__(self):
        start = "qbweb-line0 %d /www" % LINE0_PORT
        if self.user != "root":  # su runs the server in its own place
            start = "su -s /bin/sh -c 'exec %s' %s" % (start, self.user)
        start = background(start, LINE0_PID)
        started = held_by(self.consumer) if self.consumer == "qbweb" else LISTENING
        try:
            GUEST.must("rm -f %s && echo 0 > /sys/class/gpio/unexport && %s && %s && %s && %s && %s"
                       % (LINE0_PID, self.before, start, until(LISTENING), until(started),
                          self.after))
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.held = kernel_lines().get(0)
        self.stop()

    def stop(self):
        GUEST.must("kill $(cat %s) && %s; %s && %s && %s"
                   % (LINE0_PID, until("! " + LISTENING), self.undo,
                      until("! " + held_by("qbweb")),
                      until("echo 0 > /sys/class/gpio/export 2>/dev/null || [ -e %s ]" % GPIO0)))


# The kernel's own list of held lines (debugfs), one line of it per
# offset: " gpio-4   (line4               |qbweb               ) in  lo IRQ"
HELD = re.compile(r"gpio-(\d+)\s+\(([^|]*)\|([^)]*)\)\s+(in|out)\s+(hi|lo)")


def kernel_lines():
    """{offset: (direction, value, consumer)} of the lines that someone
    holds, as the kernel lists them."""
    out = GUEST.must("cat /sys/kernel/debug/gpio").decode()
    return {int(m.group(1)): (m.group(4), 1 if m.group(5) == "hi" else 0, m.group(3).strip())
            for m in HELD.finditer(out)}


# The character device build's lines: the reply's "line", offset, name.
CDEV_LINES = [(b'"gpiochip0:1"', 1, b"null"), (b'"line4"', 4, b'"line4"'), (b"2", 2, b"null"),
              (b'"gpiochip0:3"', 3, b"null")]


def cdev_state(lines):
    """The exact reply for the lines as (direction, value, consumer), a
    line that this server does not hold with direction None."""
    items, token = [], b""
    for (line, offset, name), (direction, value, consumer) in zip(CDEV_LINES, lines):
        item = b'{"line":%s,' % line
        if direction is None:
            item += b'"exported":false,"direction":null,"value":null'
            token += b"-"
        else:
            item += b'"exported":true,"direction":"%s","value":%d' % (direction, value)
            token += b"%d" % value
        item += (b',"interface":"cdev","chip":"gpiochip0","offset":%d,"name":%s,"consumer":%s}'
                 % (offset, name, consumer and b'"%s"' % consumer.encode() or b"null"))
        items.append(item)
    return gf.framed(200, b'{"lines":[' + b",".join(items) + b'],"state":"' + token + b'"}')


def wait_request(token, port):
    s = socket.create_connection(("127.0.0.1", GUEST.vm.host_port(port)),
                                 timeout=harness.scaled(30))
    s.sendall(gpio_request(b"GET", target=b"/cgi-bin/gpio?wait=" + token))
    return s


def token_of(reply):
    return reply.rsplit(b'"state":"', 1)[1].split(b'"')[0]


@unittest.skipIf(gf is None, "the gpio function's cases need root (see gpio_function.py)")
class CharacterDevice(unittest.TestCase):
    """The build of CDEV_LIST on port 81: its lines held through the
    character device from startup, line 3 held by sysfs before it started."""

    def request(self, data, port=CDEV_PORT):
        return GUEST.request(data, port)

    def test_a_every_case_through_the_character_device(self):
        q = "qbweb"
        held = lambda *lines: [(d, v, q) for d, v in lines] + [(None, 0, "sysfs")]
        post_form = lambda body: gpio_request(b"POST", body)
        # name, setup and undo in the guest, request, the whole reply, then
        # the kernel's view of offsets 1, 2, 3 and 4 afterwards
        cases = [
            ("GET: every line held, inputs at 0", None, gpio_request(b"GET"),
             cdev_state(held((b"in", 0), (b"in", 0), (b"in", 0))),
             {1: ("in", 0, q), 2: ("in", 0, q), 3: ("in", 0, "sysfs"), 4: ("in", 0, q)}),
            ("POST an input on, by chip and offset", None, post_form(b"line=gpiochip0:1&value=1"),
             cdev_state(held((b"out", 1), (b"in", 0), (b"in", 0))),
             {1: ("out", 1, q), 2: ("in", 0, q), 3: ("in", 0, "sysfs"), 4: ("in", 0, q)}),
            ("POST it off", None, post_form(b"line=gpiochip0:1&value=off"),
             cdev_state(held((b"out", 0), (b"in", 0), (b"in", 0))),
             {1: ("out", 0, q), 2: ("in", 0, q), 3: ("in", 0, "sysfs"), 4: ("in", 0, q)}),
            ("POST a line that sysfs holds", None, post_form(b"line=gpiochip0:3&value=1"),
             gf.error(409, b"gpio gpiochip0:3 is held by sysfs"),
             {1: ("out", 0, q), 2: ("in", 0, q), 3: ("in", 0, "sysfs"), 4: ("in", 0, q)}),
            ("POST an input, direction refused",
             ("echo Y > " + FAIL_DIRECTION, "echo N > " + FAIL_DIRECTION),
             post_form(b"line=line4&value=1"),
             gf.error(500, b"set gpio line4 direction failed: Input/output error"),
             {1: ("out", 0, q), 2: ("in", 0, q), 3: ("in", 0, "sysfs"), 4: ("in", 0, q)}),
            ("POST by sysfs number", None, post_form(b"line=2&value=1"),
             cdev_state(held((b"out", 0), (b"in", 0), (b"out", 1))),
             {1: ("out", 0, q), 2: ("out", 1, q), 3: ("in", 0, "sysfs"), 4: ("in", 0, q)}),
            ("GET with a change", None, gpio_request(b"GET", target=b"/cgi-bin/gpio?line=2&value=0"),
             gf.NOT_A_POST,
             {1: ("out", 0, q), 2: ("out", 1, q), 3: ("in", 0, "sysfs"), 4: ("in", 0, q)}),
            ("POST malformed", None, post_form(b"ON"), gf.MALFORMED,
             {1: ("out", 0, q), 2: ("out", 1, q), 3: ("in", 0, "sysfs"), 4: ("in", 0, q)}),
            ("POST a line not listed", None, post_form(b"line=5&value=1"),
             gf.error(404, b"gpio 5 is not one of the lines this server drives"),
             {1: ("out", 0, q), 2: ("out", 1, q), 3: ("in", 0, "sysfs"), 4: ("in", 0, q)}),
            # once sysfs lets go, the server takes the line at its next call
            ("POST the line sysfs let go of", ("echo 3 > /sys/class/gpio/unexport", "true"),
             post_form(b"line=gpiochip0:3&value=1"),
             cdev_state([(b"out", 0, q), (b"in", 0, q), (b"out", 1, q), (b"out", 1, q)]),
             {1: ("out", 0, q), 2: ("out", 1, q), 3: ("out", 1, q), 4: ("in", 0, q)}),
        ]
        for name, guest_setup, data, reply, kernel in cases:
            with self.subTest(name):
                setup, undo = guest_setup or ("true", "true")
                GUEST.must(setup)
                try:
                    got = self.request(data)
                finally:
                    GUEST.must(undo)
                self.assertEqual(reply, got)
                self.assertEqual(kernel, {k: v for k, v in kernel_lines().items() if k != 0})

    def test_b_another_user_cannot_open_the_chip(self):
        state = GUEST.request(gpio_request(b"GET"), USER_CDEV_PORT)
        self.assertIn(b'{"line":"gpiochip0:1","exported":false,"direction":null,"value":null,'
                      b'"interface":"cdev","chip":"gpiochip0","offset":1,"name":null,'
                      b'"consumer":null}', state)
        self.assertIn(b'"state":"----"}', state)
        for body, text in [(b"line=gpiochip0:1&value=1", b"open gpiochip0 failed: Permission denied"),
                           (b"line=line4&value=1",
                            b"gpio line4: a chip could not be opened: Permission denied")]:
            with self.subTest(body=body):
                self.assertEqual(gf.error(500, text),
                                 GUEST.request(gpio_request(b"POST", body), USER_CDEV_PORT))


def toggle_wakes(test, port, offset):
    """A client waits on port; line offset of the test chip changes (its
    interrupt raised): the client has the new state within 0.5 s."""
    before = GUEST.request(gpio_request(b"GET"), port)
    s = wait_request(token_of(before), port)
    with s:
        test.assertTrue(harness.quiet_for(s, 0.3), "answered before the line changed")
        started = time.monotonic()
        GUEST.must("echo %d > %s" % (offset, TOGGLE))
        reply, _ = harness.read_until_closed(s, 30)
        elapsed = time.monotonic() - started
    test.assertNotEqual(token_of(before), token_of(reply))
    test.assertEqual(GUEST.request(gpio_request(b"GET"), port), reply)
    test.assertLess(elapsed, 0.5, "the edge woke the client after %.2f s" % elapsed)
    say("line %d on port %d: the waiting client had the new state %.3f s after the toggle"
        % (offset, port, elapsed))
    return reply


@unittest.skipIf(gf is None, "the gpio function's cases need root (see gpio_function.py)")
class Edges(unittest.TestCase):
    def test_a_line_event_wakes_a_waiting_client(self):
        reply = toggle_wakes(self, CDEV_PORT, 4)
        self.assertIn(b'{"line":"line4","exported":true,"direction":"in","value":1,', reply)
        toggle_wakes(self, CDEV_PORT, 4)  # and back

    def test_a_sysfs_edge_wakes_a_waiting_client(self):
        GUEST.must("echo low > %s/direction && echo in > %s/direction" % (GPIO0, GPIO0))
        reply = toggle_wakes(self, SERVER_PORT, 0)
        self.assertIn(b'{"line":0,"exported":true,"direction":"in","value":1,', reply)
        toggle_wakes(self, SERVER_PORT, 0)
        # with no client waiting the line's edge is as it was, so that it
        # can be made an output again
        self.assertEqual(b"none\n", GUEST.read(GPIO0 + "/edge"))
        GUEST.must("echo out > %s/direction" % GPIO0)

    def check_waiting_clients_capped(self, port, offset):
        """Four clients wait on port, a fifth is refused, a file is served
        meanwhile, and line offset's edge answers all four alike."""
        token = token_of(GUEST.request(gpio_request(b"GET"), port))
        waiting = [wait_request(token, port) for _ in range(4)]
        try:
            for s in waiting:
                self.assertTrue(harness.quiet_for(s, 0.2))
            self.assertEqual(gf.error(503, b"4 clients wait already: ask again in a second",
                                      b"Retry-After: 1\r\n"),
                             GUEST.request(gpio_request(b"GET", target=b"/cgi-bin/gpio?wait=" + token),
                                           port))
            self.assertEqual(harness.file_reply(b"<!DOCTYPE html><p>guest</p>\n"),
                             GUEST.request(b"GET /index.html HTTP/1.1\r\nHost: board\r\n\r\n",
                                           port))
            GUEST.must("echo %d > %s" % (offset, TOGGLE))
            replies = [harness.read_until_closed(s, 30)[0] for s in waiting]
            now = GUEST.request(gpio_request(b"GET"), port)
            self.assertNotEqual(token, token_of(now))
            self.assertEqual([now] * 4, replies)
        finally:
            for s in waiting:
                s.close()
            GUEST.must("echo %d > %s" % (offset, TOGGLE))

    def test_waiting_clients_are_capped_and_others_are_served(self):
        self.check_waiting_clients_capped(CDEV_PORT, 4)

    def test_waiting_sysfs_clients_are_capped_and_others_are_served(self):
        GUEST.must("echo low > %s/direction && echo in > %s/direction" % (GPIO0, GPIO0))
        self.check_waiting_clients_capped(SERVER_PORT, 0)
        self.assertEqual(b"none\n", GUEST.read(GPIO0 + "/edge"))
        GUEST.must("echo out > %s/direction" % GPIO0)

    def test_a_wait_with_no_edge_ends_at_its_bound(self):
        """On an input of each interface, nothing changes: the reply comes
        after the 2 s bound and before the connection's 3 s idle time."""
        GUEST.must("echo low > %s/direction && echo in > %s/direction" % (GPIO0, GPIO0))
        try:
            ports = (SERVER_PORT, CDEV_PORT)
            before = [GUEST.request(gpio_request(b"GET"), port) for port in ports]
            started = time.monotonic()
            waiting = [wait_request(token_of(b), port) for b, port in zip(before, ports)]
            for port, s, b in zip(ports, waiting, before):
                with s:
                    reply, ended = harness.read_until_closed(s, 30)
                elapsed = ended - started
                say("a wait on port %d ended at its bound after %.3f s" % (port, elapsed))
                self.assertEqual(b, reply)
                self.assertGreaterEqual(elapsed, 1.9)
                self.assertLess(elapsed, 3.0)
        finally:
            GUEST.must("echo out > %s/direction" % GPIO0)


@unittest.skipIf(gf is None, "the gpio function's cases need root (see gpio_function.py)")
class Unplugged(unittest.TestCase):
    """Last of all (the chip is gone for the rest of the boot): the chip is
    removed while the servers hold its lines and watch nothing."""

    def test_its_lines_answer_503_and_the_server_serves_on(self):
        GUEST.must("echo Y > /sys/module/gpio_test_chip/parameters/unplug")
        self.assertEqual(gf.error(503, b"gpio gpiochip0:1: chip gpiochip0 is missing"),
                         GUEST.request(gpio_request(b"POST", b"line=gpiochip0:1&value=1"), CDEV_PORT))
        state = GUEST.request(gpio_request(b"GET"), CDEV_PORT)
        self.assertIn(b'"state":"----"}', state)
        self.assertIn(b'{"line":"gpiochip0:1","exported":false,"direction":null,"value":null,'
                      b'"interface":"cdev","chip":"gpiochip0","offset":1,"name":null,'
                      b'"consumer":null}', state)
        self.assertEqual(harness.file_reply(b"<!DOCTYPE html><p>guest</p>\n"),
                         GUEST.request(b"GET /index.html HTTP/1.1\r\nHost: board\r\n\r\n",
                                       CDEV_PORT))
        self.assertEqual(4, len(GUEST.must("pidof qbweb qbweb-cdev").split()))


class Page(unittest.TestCase):
    """gpio.html in headless Chromium on this machine, against the guest's
    server through the forwarded port: an input's lamp follows the line as
    the guest toggles it, with no reload."""

    def test_the_input_lamp_follows_the_line(self):
        import browser  # the driver of tests/e2e/browser.py
        missing = browser.missing_tools()
        if missing:
            if harness.IN_CI:
                self.fail("needs: " + ", ".join(missing))
            self.skipTest("needs: " + ", ".join(missing))
        b = browser.Browser()
        self.addCleanup(b.close)
        self.ask = lambda **command: b.ask(ms=int(harness.scaled(30000)), **command)
        base = "http://127.0.0.1:%d" % GUEST.vm.host_port(CDEV_PORT)
        page = self.ask(op="open", url=base + "/gpio.html")
        self.assertEqual("done", page["state"], page)
        before = browser.lamp_after(self, "line4", "none", 0)
        self.assertIn(before, ("on", "off"))
        after = {"on": "off", "off": "on"}[before]
        for wanted in (after, before):
            GUEST.must("echo 4 > " + TOGGLE)
            started = time.monotonic()
            self.assertEqual(wanted, browser.lamp_after(self, "line4", wanted, 10))
            elapsed = time.monotonic() - started
            say("the page's lamp of line4 was %s %.3f s after the toggle" % (wanted, elapsed))
            # within a fraction of a second: the edge ended the page's wait,
            # not the wait's 2 s bound
            self.assertLess(elapsed, harness.scaled(0.5))
        self.assertEqual("done", self.ask(op="state")["state"])


if __name__ == "__main__":
    unittest.main()
