"""The gpio function on the router's kind of kernel: MIPS, musl, the GPIO
character device only.

The kernel is built here from Debian's linux-source-6.1 the way router
firmware builds it: tinyconfig for the Malta board, little-endian, with
tests/kernel/router.config over it (GPIO_CDEV on, GPIO_CDEV_V1 and
GPIO_SYSFS off, gpio-sim and configfs in, no modules). It is kept in
QBWEB_ROUTER_WORK under a name made of its configuration and source, so
that a second run boots it without building it again. It boots under
qemu-system-mipsel -M malta (plain emulation) with a BusyBox initramfs
(guest.py's common start, then tests/kernel/router_start.sh), which makes
a gpio-sim chip through configfs with named lines, one line that the
kernel hogs and one that another program (tests/kernel/gpio_holder.c)
holds. The static musl mipsel board build of the server, once for each
interface the build can pin (auto, cdev, sysfs), with the lines

    led,button,relay,gpiochip0:3,gpiochip0:5,gpiochip0:6,7

is started in the guest by the host, one at a time, and every case sends
its request whole over the forwarded port and compares the whole reply
byte for byte; a line's value is read back from gpio-sim's own sysfs
files, and edges come from its pull attribute.

Environment: QBWEB_ROUTER_WORK (the work folder), QBWEB_KERNEL_JOBS (the
kernel build's jobs, default 2). Needs qemu-system-mipsel, Debian's mipsel
cross compiler, linux-source-6.1, flex, bison, bc and apt's mipsel lists
(busybox-static); without them the script is skipped, and in CI it fails.
"""

import glob
import hashlib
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
from gpio_function import error, framed

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
KERNEL_DIR = os.path.join(SOURCE, "tests", "kernel")
WORK = os.environ.get("QBWEB_ROUTER_WORK") or os.path.join(tempfile.gettempdir(),
                                                           "qbweb-router-kernel")
TARBALL = "/usr/src/linux-source-6.1.tar.xz"
CROSS = "mipsel-linux-gnu-"
SERVER_PORT = 80      # inside the guest
CONTROL_PORT = 5555   # inside the guest
LINES = "led,button,relay,gpiochip0:3,gpiochip0:5,gpiochip0:6,7"
BUILDS = ("auto", "cdev", "sysfs")
SIM = "/sys/kernel/config/gpio-sim/board"
# The options that make it the router's kind of kernel, as the built
# configuration must hold them.
ROUTER_OPTIONS = ["CONFIG_GPIO_CDEV=y", "# CONFIG_GPIO_CDEV_V1 is not set",
                  "CONFIG_GPIO_SIM=y", "CONFIG_CONFIGFS_FS=y", "# CONFIG_MODULES is not set",
                  "CONFIG_MIPS_MALTA=y", "CONFIG_CPU_LITTLE_ENDIAN=y"]

harness.require(sys.platform.startswith("linux"), "the router kernel is built on Linux")
harness.require_tools("qemu-system-mipsel", CROSS + "gcc", CROSS + "g++", "make", "flex",
                      "bison", "bc", "cmake", "apt-get", "apt-cache", "dpkg-deb")
harness.require(os.path.exists(TARBALL), "needs Debian's linux-source-6.1 (%s)" % TARBALL)


def say(text):
    print("gpio_router: " + text, file=sys.stderr, flush=True)


def run(command, cwd=None, timeout=1800):
    done = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError("%s failed (status %d):\n%s" % (
            " ".join(command), done.returncode, done.stdout.decode(errors="replace")[-4000:]))
    return done.stdout.decode(errors="replace")


def kernel_build():
    """The router kernel's vmlinux, built now unless a build of the same
    configuration and source is kept in WORK."""
    with open(os.path.join(KERNEL_DIR, "router.config"), "rb") as f:
        fragment = f.read()
    st = os.stat(TARBALL)
    key = hashlib.sha256(fragment + b"%d %d" % (st.st_size, int(st.st_mtime))).hexdigest()[:16]
    kept = os.path.join(WORK, "vmlinux-" + key)
    if os.path.exists(kept):
        say("kernel kept from an earlier run: %s" % kept)
        return kept
    source = os.path.join(WORK, "linux-source-6.1")
    objects = os.path.join(WORK, "kernel-build")
    shutil.rmtree(source, ignore_errors=True)
    shutil.rmtree(objects, ignore_errors=True)
    started = time.monotonic()
    run(["tar", "-xf", TARBALL, "-C", WORK])
    unpacked = time.monotonic()
    make = ["make", "-s", "ARCH=mips", "CROSS_COMPILE=" + CROSS, "O=" + objects]
    run(make + ["KCONFIG_ALLCONFIG=" + os.path.join(KERNEL_DIR, "router.config"), "tinyconfig"],
        cwd=source)
    with open(os.path.join(objects, ".config")) as f:
        config = f.read().splitlines()
    missing = [o for o in ROUTER_OPTIONS if o not in config]
    if missing or any(line.startswith("CONFIG_GPIO_SYSFS=") for line in config):
        raise RuntimeError("the kernel configuration lacks %s (or has GPIO_SYSFS)" % missing)
    jobs = os.environ.get("QBWEB_KERNEL_JOBS", "2")
    run(make + ["-j" + jobs, "vmlinux"], cwd=source)
    built = time.monotonic()
    shutil.copy(os.path.join(objects, "vmlinux"), kept + ".part")
    os.replace(kept + ".part", kept)
    shutil.rmtree(source, ignore_errors=True)  # a kept kernel needs neither
    shutil.rmtree(objects, ignore_errors=True)
    say("kernel unpacked in %.1f s, built with %s jobs in %.1f s (%d options set)"
        % (unpacked - started, jobs, built - unpacked,
           sum(1 for line in config if line.endswith("=y"))))
    return kept


def server_build(interface):
    """The static musl mipsel board build of LINES pinned to interface."""
    build = os.path.join(WORK, "server-" + interface)
    run(["cmake", "-S", SOURCE, "-B", build, "-C",
         os.path.join(SOURCE, "cmake", "board-release.cmake"), "-DBUILD_TESTING=OFF",
         "-DQBWEB_STATIC=ON",
         "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(SOURCE, "cmake", "mipsel-linux-musl.cmake"),
         "-DQBWEB_GPIO_LINES=" + LINES, "-DQBWEB_GPIO_INTERFACE=" + interface])
    run(["cmake", "--build", build, "--target", "qbweb", "-j2"])
    return os.path.join(build, "qbweb")


def guest_build():
    """The kernel and the initramfs."""
    os.makedirs(WORK, exist_ok=True)
    kernel = kernel_build()
    try:
        unpacked = guest.download(["busybox-static"], "mipsel")
    except guest.GuestError as e:
        harness.require(False, "could not download busybox-static:mipsel: %s" % e)
    holder = os.path.join(WORK, "gpio_holder")
    run([CROSS + "gcc", "-static", "-O2", "-Wall", "-Wextra", "-Werror", "-o", holder,
         os.path.join(KERNEL_DIR, "gpio_holder.c")])
    servers = [guest.file_entry("bin/qbweb-" + name, server_build(name)) for name in BUILDS]
    with open(os.path.join(KERNEL_DIR, "router_start.sh")) as f:
        init = guest.busybox_init([]) + f.read()
    entries = guest.busybox_entries(
        os.path.join(unpacked["busybox-static"], "bin", "busybox"), init, [], servers + [
            guest.file_entry("bin/control", os.path.join(KERNEL_DIR, "control")),
            guest.file_entry("bin/gpio_holder", holder),
            guest.file_entry("www/index.html", b"<!DOCTYPE html><p>router</p>\n", 0o644)])
    initramfs = os.path.join(WORK, "initramfs.gz")
    guest.initramfs(entries, initramfs)
    return kernel, initramfs


class Guest:
    """The booted guest: the server's port and the control shell forwarded
    to loopback ports."""

    def __init__(self, kernel, initramfs):
        self.vm = guest.Guest("mipsel", kernel, initramfs,
                              forwards=[(0, SERVER_PORT), (0, CONTROL_PORT)],
                              append="quiet", log=os.path.join(WORK, "console.log"),
                              nic="virtio-net-pci")
        try:
            self.boot_seconds = self.vm.wait("guest: ready", harness.scaled(300))
        except guest.GuestError:
            self.vm.stop()
            raise

    def exchange(self, port, data, timeout=60):
        with socket.create_connection(("127.0.0.1", self.vm.host_port(port)),
                                      timeout=harness.scaled(timeout)) as s:
            s.sendall(data)
            reply, _ = harness.read_until_closed(s, harness.scaled(timeout))
            return reply

    def must(self, command):
        """Runs command in the guest's shell; returns its output."""
        return guest.control_must(command, lambda data: self.exchange(CONTROL_PORT, data))


GUEST = None


def setUpModule():
    global GUEST
    started = time.monotonic()
    kernel, initramfs = guest_build()
    built = time.monotonic()
    GUEST = Guest(kernel, initramfs)
    say("guest made in %.1f s, booted to ready in %.1f s" % (built - started, GUEST.boot_seconds))
    say(GUEST.must("uname -srm").decode().strip())


def tearDownModule():
    if GUEST is not None:
        GUEST.vm.stop()


def until(condition):
    """A guest command that waits for the shell condition, at most 20 s."""
    return ("i=0; until %s; do i=$((i+1)); [ $i -lt 400 ] || exit 1; sleep 0.05; done"
            % condition)


# The server's socket listens (port 80 is 0050), IPv4 or IPv6.
LISTENING = "grep -qs ':0050 0*:0000 0A' /proc/net/tcp /proc/net/tcp6"
HOLDER = ("{ gpio_holder /dev/gpiochip0 5 </dev/null >/dev/null 2>&1 & } && "
          "echo $! > /tmp/holder.pid")


def sim(offset, attribute):
    """A gpio-sim attribute of a line of the chip."""
    return "/sys/devices/platform/$(cat %s/dev_name)/$(cat %s/bank0/chip_name)/sim_gpio%s/%s" % (
        SIM, SIM, offset, attribute)


def gpio(method, body=None, target=b"/cgi-bin/gpio"):
    head = b"%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % (method, target)
    if body is not None:
        head += b"Content-Length: %d\r\n" % len(body)
    return head + b"\r\n" + (body or b"")


def wait_request(token):
    s = socket.create_connection(("127.0.0.1", GUEST.vm.host_port(SERVER_PORT)),
                                 timeout=harness.scaled(30))
    s.sendall(gpio(b"GET", target=b"/cgi-bin/gpio?wait=" + token))
    return s


def token_of(reply):
    return reply.rsplit(b'"state":"', 1)[1].split(b'"')[0]


def text(value):
    return b"null" if value is None else b'"%s"' % value.encode()


# Each listed line as the chip has it at the start: (the reply's "line",
# offset, name, consumer, who drives it).
START = [(b'"led"', 0, "led", None), (b'"button"', 1, "button", None),
         (b'"relay"', 2, "relay", None), (b'"gpiochip0:3"', 3, "busy", "busy-hog"),
         (b'"gpiochip0:5"', 5, None, "holder"), (b'"gpiochip0:6"', 6, None, None),
         (b"7", None, None, None)]


def state_reply(interface, lines):
    """The exact 200 reply: lines maps the reply's "line" to (direction,
    value) for a line the server drives; every other line is not exported,
    as interface shows it."""
    items, token = [], b""
    for line, offset, name, consumer in START:
        shown = lines.get(line)
        item = b'{"line":%s,' % line
        if shown:
            item += b'"exported":true,"direction":"%s","value":%d' % (shown[0].encode(), shown[1])
            token += b"%d" % shown[1]
        else:
            item += b'"exported":false,"direction":null,"value":null'
            token += b"-"
        if interface == "sysfs":  # sysfs knows no chip, and has none here
            item += (b',"interface":"sysfs","chip":null,"offset":null,"name":null,'
                     b'"consumer":null}')
        else:
            held = consumer if not shown else "qbweb"
            item += b',"interface":"cdev","chip":%s,"offset":%s,"name":%s,"consumer":%s}' % (
                text("gpiochip0" if offset is not None else None),
                b"null" if offset is None else b"%d" % offset, text(name),
                text(held if offset is not None else None))
        items.append(item)
    return framed(200, b'{"lines":[' + b",".join(items) + b'],"state":"' + token + b'"}')


INPUTS = {b'"led"': ("in", 0), b'"button"': ("in", 0), b'"relay"': ("in", 0),
          b'"gpiochip0:6"': ("in", 0)}
NO_NUMBERS = error(503, b"gpio 7: this kernel has no sysfs GPIO to number lines by")
BY_NUMBER_ONLY = "gpio %s: sysfs names lines by number only"


def cases(interface):
    """(name, request, the reply's lines or an error reply, the chip's values
    afterwards by offset); each case runs after the ones before it."""
    if interface == "sysfs":
        return [("GET", gpio(b"GET"), {}, {})] + [
            ("POST %s" % entry, gpio(b"POST", b"line=%s&value=1" % entry.encode()),
             error(503, (BY_NUMBER_ONLY % entry).encode()), {})
            for entry in ("led", "button", "gpiochip0:3", "gpiochip0:6")] + [
            # nothing is exported on a kernel without sysfs GPIO
            ("POST a numbered line", gpio(b"POST", b"line=7&value=1"),
             error(409, b"gpio 7 is not exported"), {})]
    on = {**INPUTS, b'"led"': ("out", 1)}
    return [
        ("GET: every line held from the start but the hogged and the held",
         gpio(b"GET"), INPUTS, {0: 0, 2: 0}),
        ("an input switched on by name", gpio(b"POST", b"line=led&value=1"), on, {0: 1}),
        ("the same line on again", gpio(b"POST", b"line=led&value=on"), on, {0: 1}),
        ("an input made an output at 0", gpio(b"POST", b"line=relay&value=0"),
         {**on, b'"relay"': ("out", 0)}, {2: 0}),
        ("an output switched on, with CR LF after the form",
         gpio(b"POST", b"line=relay&value=1\r\n"), {**on, b'"relay"': ("out", 1)}, {2: 1}),
        ("an output switched off", gpio(b"POST", b"line=led&value=off"),
         {**INPUTS, b'"led"': ("out", 0), b'"relay"': ("out", 1)}, {0: 0}),
        ("the kernel's hog", gpio(b"POST", b"line=gpiochip0:3&value=0"),
         error(409, b"gpio gpiochip0:3 is held by busy-hog"), {3: 1}),
        ("another program's line", gpio(b"POST", b"line=gpiochip0:5&value=1"),
         error(409, b"gpio gpiochip0:5 is held by holder"), {5: 0}),
        ("a numbered line without sysfs GPIO", gpio(b"POST", b"line=7&value=1"), NO_NUMBERS,
         {}),
        ("a line not listed", gpio(b"POST", b"line=4&value=1"),
         error(404, b"gpio 4 is not one of the lines this server drives"), {4: 0}),
    ]


class Server:
    """One build of the server, run in the guest on SERVER_PORT."""

    def __init__(self, interface):
        self.interface = interface

    def __enter__(self):
        GUEST.must("[ -e /proc/$(cat /tmp/holder.pid)/exe ] || { %s; }" % HOLDER)
        GUEST.must("{ qbweb-%s %d /www </dev/null >/tmp/server.log 2>&1 & } && "
                   "echo $! > /tmp/server.pid && %s"
                   % (self.interface, SERVER_PORT, until(LISTENING)))
        return self

    def __exit__(self, *exc):
        GUEST.must("kill $(cat /tmp/server.pid) && %s && rm /tmp/server.pid"
                   % until("! [ -e /proc/$(cat /tmp/server.pid)/exe ]"))

    def ask(self, data):
        return GUEST.exchange(SERVER_PORT, data)


def fresh_chip():
    """The chip made anew, as at boot (gpio-sim's live to 0 and to 1, with
    nothing holding its lines, so that it is gpiochip0 again): every line an
    input pulled down, but the hog's; the holder is started by Server."""
    GUEST.must("{ ! [ -e /proc/$(cat /tmp/holder.pid)/exe ] || kill $(cat /tmp/holder.pid); } && "
               "%s && echo 0 > %s/live && echo 1 > %s/live && [ $(cat %s/bank0/chip_name) = "
               "gpiochip0 ]" % (until("! [ -e /proc/$(cat /tmp/holder.pid)/exe ]"), SIM, SIM, SIM))


def chip_values(offsets):
    return {k: int(GUEST.must("cat " + sim(k, "value"))) for k in offsets}


class Builds(unittest.TestCase):
    maxDiff = None

    """The table of cases through each build, each on a fresh chip."""

    def check_build(self, interface):
        fresh_chip()
        with Server(interface) as server:
            for name, data, reply, values in cases(interface):
                with self.subTest(name, build=interface):
                    if isinstance(reply, dict):
                        reply = state_reply(interface, reply)
                    self.assertEqual(reply.decode(), server.ask(data).decode())
                    self.assertEqual(values, chip_values(values))
            if interface != "sysfs":
                # the holder lets go: the next call takes the line
                GUEST.must("kill $(cat /tmp/holder.pid)")
                got = server.ask(gpio(b"POST", b"line=gpiochip0:5&value=1"))
                self.assertIn(b'{"line":"gpiochip0:5","exported":true,"direction":"out",'
                              b'"value":1,"interface":"cdev","chip":"gpiochip0","offset":5,'
                              b'"name":null,"consumer":"qbweb"}', got)
                self.assertEqual({5: 1}, chip_values([5]))

    def test_auto(self):
        self.check_build("auto")

    def test_cdev(self):
        self.check_build("cdev")

    def test_sysfs(self):
        self.check_build("sysfs")


def edge(offset, value):
    GUEST.must("echo %s > %s" % ("pull-up" if value else "pull-down", sim(offset, "pull")))


class Waiting(unittest.TestCase):
    """Edges of gpio-sim's interrupts wake the waiting clients of the build
    that the board runs (auto)."""

    def setUp(self):
        fresh_chip()
        self.server = Server("auto")
        self.server.__enter__()
        self.addCleanup(self.server.__exit__)

    def test_an_edge_wakes_a_waiting_client(self):
        for offset, line in ((1, b'"button"'), (6, b'"gpiochip0:6"')):
            for value in (1, 0):
                with self.subTest(offset=offset, value=value):
                    before = self.server.ask(gpio(b"GET"))
                    s = wait_request(token_of(before))
                    with s:
                        self.assertTrue(harness.quiet_for(s, 0.3), "answered before the edge")
                        started = time.monotonic()
                        edge(offset, value)
                        reply, _ = harness.read_until_closed(s, harness.scaled(30))
                        elapsed = time.monotonic() - started
                    self.assertEqual(self.server.ask(gpio(b"GET")), reply)
                    self.assertIn(b'{"line":%s,"exported":true,"direction":"in","value":%d,'
                                  % (line, value), reply)
                    self.assertLess(elapsed, 1.5, "the edge woke the client after %.3f s" % elapsed)
                    say("line %d to %d: the waiting client had the new state %.3f s after the "
                        "guest's command returned" % (offset, value, elapsed))

    def test_a_change_wakes_a_waiting_client(self):
        before = self.server.ask(gpio(b"GET"))
        with wait_request(token_of(before)) as s:
            self.assertTrue(harness.quiet_for(s, 0.3))
            changed = self.server.ask(gpio(b"POST", b"line=led&value=1"))
            reply, _ = harness.read_until_closed(s, harness.scaled(30))
        self.assertEqual(changed, reply)
        self.server.ask(gpio(b"POST", b"line=led&value=0"))

    def test_a_wait_without_an_edge_ends_at_its_bound(self):
        before = self.server.ask(gpio(b"GET"))
        started = time.monotonic()
        with wait_request(token_of(before)) as s:
            reply, ended = harness.read_until_closed(s, harness.scaled(30))
        say("a wait without an edge ended after %.3f s" % (ended - started))
        self.assertEqual(before, reply)
        self.assertGreaterEqual(ended - started, 1.9)
        self.assertLess(ended - started, 3.0)

    def test_the_fifth_waiter_is_refused_and_files_are_served(self):
        token = token_of(self.server.ask(gpio(b"GET")))
        waiting = [wait_request(token) for _ in range(4)]
        try:
            for s in waiting:
                self.assertTrue(harness.quiet_for(s, 0.2))
            self.assertEqual(error(503, b"4 clients wait already: ask again in a second",
                                   b"Retry-After: 1\r\n"),
                             self.server.ask(gpio(b"GET", target=b"/cgi-bin/gpio?wait=" + token)))
            self.assertEqual(harness.file_reply(b"<!DOCTYPE html><p>router</p>\n"),
                             self.server.ask(b"GET /index.html HTTP/1.1\r\n\r\n"))
            edge(1, 1)
            replies = [harness.read_until_closed(s, harness.scaled(30))[0] for s in waiting]
            self.assertEqual([self.server.ask(gpio(b"GET"))] * 4, replies)
        finally:
            for s in waiting:
                s.close()
            edge(1, 0)


class WhenTheChipGoesAndComesBack(unittest.TestCase):
    maxDiff = None

    """Last of all: the chip goes away (gpio-sim's live to 0) while the
    server and another program hold its lines. Its lines answer 503
    meanwhile, and the server lets go of them at once; the other program
    does not, so the kernel keeps the gone chip's device, and the chip
    comes back as gpiochip1. The next call holds every line again: a named
    line by its name, a line listed as gpiochip0:N by the chip's label."""

    def test_its_lines_answer_503_and_come_back_under_another_name(self):
        fresh_chip()
        with Server("auto") as server:
            self.assertEqual(state_reply("auto", INPUTS).decode(), server.ask(gpio(b"GET")).decode())
            GUEST.must("echo 0 > %s/live" % SIM)
            self.assertEqual(error(503, b"gpio gpiochip0:6: chip gpiochip0 is missing"),
                             server.ask(gpio(b"POST", b"line=gpiochip0:6&value=1")))
            self.assertIn(b'"state":"-------"', server.ask(gpio(b"GET")))
            self.assertEqual(harness.file_reply(b"<!DOCTYPE html><p>router</p>\n"),
                             server.ask(b"GET /index.html HTTP/1.1\r\n\r\n"))
            GUEST.must("echo 1 > %s/live" % SIM)
            self.assertEqual(b"gpiochip1\n", GUEST.must("cat %s/bank0/chip_name" % SIM))
            got = server.ask(gpio(b"POST", b"line=gpiochip0:6&value=1"))
            self.assertIn(b'{"line":"gpiochip0:6","exported":true,"direction":"out","value":1,'
                          b'"interface":"cdev","chip":"gpiochip1","offset":6,', got)
            self.assertIn(b'{"line":"led","exported":true,"direction":"in","value":0,'
                          b'"interface":"cdev","chip":"gpiochip1","offset":0,', got)
            self.assertEqual({6: 1}, chip_values([6]))
        GUEST.must("kill $(cat /tmp/holder.pid)")


if __name__ == "__main__":
    unittest.main(verbosity=2)
