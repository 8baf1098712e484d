"""Shared helpers for the tests that drive the real qbweb binary.

The binary comes from QBWEB_BINARY (set by CTest); QBWEB_EMULATOR, when set,
is put in front of it (qemu for a cross build) and QBWEB_TIME_SCALE stretches
every time-out for a slower emulated binary. Everything talks to 127.0.0.1
only, and every wait is bounded.
"""

import os
import shlex
import socket
import subprocess
import tempfile
import time

BINARY = os.environ.get("QBWEB_BINARY", "")
EMULATOR = shlex.split(os.environ.get("QBWEB_EMULATOR", ""))
TIME_SCALE = float(os.environ.get("QBWEB_TIME_SCALE", "1"))
IN_CI = os.environ.get("CI", "") not in ("", "0", "false")


def scaled(seconds):
    """A time-out of seconds on the host, stretched for an emulated binary."""
    return seconds * TIME_SCALE


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def is_root():
    return hasattr(os, "geteuid") and os.geteuid() == 0


def server_command(args, gpio_dir=None):
    """The command line that runs qbweb with args, under the emulator if any,
    and with gpio_dir bound at /sys/class/gpio in a private mount namespace
    when gpio_dir is given (needs root)."""
    command = EMULATOR + [BINARY] + [str(a) for a in args]
    if gpio_dir is None:
        return command
    script = ("mount -t tmpfs tmpfs /sys/class && mkdir /sys/class/gpio && "
              'mount --bind "$0" /sys/class/gpio && exec "$@"')
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", script,
            gpio_dir] + command


class Server:
    """A running qbweb on 127.0.0.1:port, serving root; stopped by stop() or
    at the end of a with block."""

    def __init__(self, root, port=None, gpio_dir=None, extra_args=None):
        self.port = port or free_port()
        self.root = root
        args = [self.port, root] if extra_args is None else extra_args
        self.proc = subprocess.Popen(server_command(args, gpio_dir),
                                     stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self._wait_listening()

    def _wait_listening(self):
        deadline = time.monotonic() + scaled(10)
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                out, err = self.proc.communicate()
                raise RuntimeError("qbweb ended at startup: %r %r" % (out, err))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return  # this probe connection is closed without a request
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("qbweb did not listen on port %d" % self.port)

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=scaled(10))
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def connect(port, timeout=5):
    s = socket.create_connection(("127.0.0.1", port), timeout=scaled(timeout))
    return s


def read_all(s, limit=1 << 26):
    """Reads until the peer closes; returns the bytes (at most limit)."""
    chunks = []
    total = 0
    while total < limit:
        try:
            piece = s.recv(65536)
        except ConnectionResetError:
            break
        if not piece:
            break
        chunks.append(piece)
        total += len(piece)
    return b"".join(chunks)


def exchange(port, request, timeout=5):
    """Sends request whole, then returns everything until the server closes."""
    with connect(port, timeout) as s:
        s.sendall(request)
        return read_all(s)


def error_reply(code, text):
    """The exact bytes of the server's error reply for code."""
    page = ("<html><head><title>%d %s</title></head><body style=\"font-family: Arial\">"
            "<h1 style=\"color:#0040F0\">%d %s</h1><hr><p>Sorry, I have tried my best... "
            ":'(</p></body></html>" % (code, text, code, text)).encode()
    head = ("HTTP/1.1 %d %s\r\nServer: Quibel's Web Server\r\nContent-Length: %d\r\n\r\n"
            % (code, text, len(page))).encode()
    return head + page


def file_reply(body):
    """The exact bytes of the server's reply for a file holding body."""
    head = ("HTTP/1.1 200 OK\r\nServer: Quibel's Web Server\r\nContent-Length: %d\r\n"
            "Connection: close\r\n\r\n" % len(body)).encode()
    return head + body


def gpio_tree():
    """A folder laid out like an exported GPIO line 0: gpio0/direction and
    gpio0/value, both empty. Returns the TemporaryDirectory."""
    d = tempfile.TemporaryDirectory(prefix="qbweb-gpio-")
    os.mkdir(os.path.join(d.name, "gpio0"))
    for name in ("direction", "value"):
        open(os.path.join(d.name, "gpio0", name), "wb").close()
    return d
