"""The system log, byte for byte, from the server built with the access log
and its log socket at qbweb-log in the folder it starts in: each test binds
that datagram socket itself and reads what came; and the default binary's
lines as BusyBox's syslogd writes them, from /dev/log in a mount namespace. The start, every start
failure (each also on standard output or standard error as before, with
status 255), the stop by SIGTERM or SIGINT (status 0), and with
QBWEB_ACCESS_LOG on one line per reply: address, request line, status and
bytes; with it off or "0", none. The default binary refuses a missing or
non-folder document root the same way."""

import os
import re
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import harness

LOGGED = os.environ.get("QBWEB_LOGGED_BINARY", "")
PAGE = b"a page for the access log\n"
NOTICE, ERROR, INFO = b"<29>qbweb: ", b"<27>qbweb: ", b"<30>qbweb: "


class LogTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="qbweb-log-")
        self.dir = self.folder.name
        self.root = os.path.join(self.dir, "www")
        os.mkdir(self.root)
        with open(os.path.join(self.root, "page.txt"), "wb") as f:
            f.write(PAGE)
        self.log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.log.bind(os.path.join(self.dir, "qbweb-log"))

    def tearDown(self):
        self.log.close()
        self.folder.cleanup()

    def lines(self, wait=0.3):
        """Every datagram that came, waiting up to wait seconds after the
        last one."""
        got = []
        self.log.settimeout(harness.scaled(wait))
        while True:
            try:
                got.append(self.log.recv(4096))
            except socket.timeout:
                return got

    def start(self, args, env=None):
        return subprocess.Popen(harness.EMULATOR + [LOGGED] + [str(a) for a in args],
                                cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def serve(self, env=None):
        """A logged server on a free port; returns (process, port, start line)."""
        port = harness.free_port()
        proc = self.start([port, self.root], env)
        self.addCleanup(lambda: (proc.poll() is None and proc.kill(), proc.communicate()))
        harness.settle(port)
        return proc, port, self.lines()

    def access_env(self, value):
        env = dict(os.environ)
        env.pop("QBWEB_ACCESS_LOG", None)
        if value is not None:
            env["QBWEB_ACCESS_LOG"] = value
        return env


@unittest.skipUnless(LOGGED, "needs QBWEB_LOGGED_BINARY")
class StartAndStop(LogTest):
    def test_start_and_stop_lines(self):
        for name, sig in (("SIGTERM", signal.SIGTERM), ("SIGINT", signal.SIGINT)):
            with self.subTest(name):
                proc, port, got = self.serve(self.access_env(None))
                self.assertEqual([NOTICE + b"started on port %d, root %s" % (
                    port, self.root.encode())], [g for g in got if b"started" in g])
                proc.send_signal(sig)
                out, err = proc.communicate(timeout=harness.scaled(10))
                self.assertEqual((0, b"", b""), (proc.returncode, out, err))
                self.assertEqual([NOTICE + b"stopped"], self.lines())

    def test_usage_line_is_not_logged(self):
        # a wrong argument count opens no socket at all, the log's included
        proc = self.start([1, 2, 3])
        out, _ = proc.communicate(timeout=harness.scaled(30))
        self.assertEqual((255, b"usage: qbweb [port] [home]\n"), (proc.returncode, out))
        self.assertEqual([], self.lines())

    def test_start_failures(self):
        with open(os.path.join(self.dir, "afile"), "wb") as f:
            f.write(b"not a folder\n")
        blocker = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        blocker.bind(("::", 0))
        blocker.listen(1)
        held = blocker.getsockname()[1]
        self.addCleanup(blocker.close)
        rows = [
            # name, arguments, credentials file text or None, stream, line
            ("missing root", [0, os.path.join(self.dir, "none")], None, "stdout",
             b"can not open the document root, %s." % harness.error_text("ENOENT").encode()),
            ("root is a file", [0, os.path.join(self.dir, "afile")], None, "stdout",
             b"can not open the document root, %s." % harness.error_text("ENOTDIR").encode()),
            ("port in use", [held, self.root], None, "stdout",
             b"can not bind to address, %s." % harness.error_text("EADDRINUSE").encode()),
            ("bad credentials", [0, self.root], b"no colon here\n", "stderr",
             b"can not use the sign-in file qbweb-users: line 1: "),
        ]
        users = os.path.join(self.dir, "qbweb-users")
        for name, args, users_text, stream, line in rows:
            with self.subTest(name):
                if users_text is not None:
                    with open(users, "wb") as f:
                        f.write(users_text)
                    os.chmod(users, 0o600)
                try:
                    proc = self.start(args)
                    out, err = proc.communicate(timeout=harness.scaled(30))
                finally:
                    if os.path.exists(users):
                        os.unlink(users)
                self.assertEqual(255, proc.returncode)
                got = self.lines()
                self.assertEqual(1, len(got), got)
                self.assertTrue(got[0].startswith(ERROR + line), got)
                printed = out if stream == "stdout" else err
                # the same line as on its stream, where "qbweb: " is the log's tag
                self.assertEqual(printed.rstrip(b"\n").replace(b"qbweb: ", b""),
                                 got[0][len(ERROR):])


@unittest.skipUnless(LOGGED, "needs QBWEB_LOGGED_BINARY")
class AccessLog(LogTest):
    def test_one_line_per_reply_with_the_switch_on(self):
        proc, port, got = self.serve(self.access_env("1"))
        self.assertEqual([NOTICE + b"started on port %d, root %s, access log on"
                          % (port, self.root.encode()),
                          INFO + b'127.0.0.1 "GET / HTTP/1.1" 404 %d'
                          % len(harness.error_reply(404, "Not Found"))], got)
        file_reply = harness.file_reply(PAGE)
        rows = [
            # request, access line after the address
            (b"GET /page.txt HTTP/1.1\r\n\r\n",
             b'"GET /page.txt HTTP/1.1" 200 %d' % len(file_reply)),
            (b"GET /none HTTP/1.0\r\nHost: x\r\n\r\n",
             b'"GET /none HTTP/1.0" 404 %d' % len(harness.error_reply(404, "Not Found"))),
            (b"DELETE /page.txt HTTP/1.1\r\n\r\n",
             b'"DELETE /page.txt HTTP/1.1" 501 %d'
             % len(harness.error_reply(501, "Not Implemented"))),
            (b"GET /\x01\"x HTTP/1.1\r\n\r\n", b'"GET /??x HTTP/1.1" 404 %d'
             % len(harness.error_reply(404, "Not Found"))),
        ]
        for request, line in rows:
            with self.subTest(request):
                harness.exchange(port, request)
                self.assertEqual([INFO + b"127.0.0.1 " + line], self.lines())
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.settimeout(harness.scaled(10))
            s.connect(("::1", port))
            s.sendall(b"GET /page.txt HTTP/1.1\r\n\r\n")
            harness.read_until_closed(s)
        self.assertEqual([INFO + b'0:0:0:0:0:0:0:1 "GET /page.txt HTTP/1.1" 200 %d'
                          % len(file_reply)], self.lines())
        big = b"x" * 100000
        with open(os.path.join(self.root, "big.bin"), "wb") as f:
            f.write(big)
        reply = harness.exchange(port, b"GET /big.bin HTTP/1.1\r\n\r\n")
        self.assertEqual([INFO + b'127.0.0.1 "GET /big.bin HTTP/1.1" 200 %d' % len(reply)],
                         self.lines())

    def test_no_lines_with_the_switch_off(self):
        for value in (None, "", "0"):
            with self.subTest(value):
                proc, port, got = self.serve(self.access_env(value))
                self.assertEqual(1, len(got), got)
                harness.exchange(port, b"GET /page.txt HTTP/1.1\r\n\r\n")
                harness.exchange(port, b"GET /none HTTP/1.1\r\n\r\n")
                self.assertEqual([], self.lines())
                proc.terminate()
                proc.communicate(timeout=harness.scaled(10))
                self.lines()


# In a private mount namespace with a /dev of its own, BusyBox's syslogd
# (what a router runs) makes /dev/log and writes what comes to a file; the
# default binary is started there, stopped by SIGTERM once the test has
# been served (the file "served" appears), then refused for a missing root.
# Arguments: the folder, the port, the root, then the server's command.
SYSLOGD_SCRIPT = r"""
folder=$1 port=$2 root=$3
shift 3
mount -t tmpfs -o mode=755 tmpfs /dev
mknod -m 666 /dev/null c 1 3 && mknod -m 666 /dev/zero c 1 5 && mknod -m 666 /dev/urandom c 1 9
busybox syslogd -n -O "$folder/messages" & daemon=$!
i=0; while [ ! -S /dev/log ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
"$@" "$port" "$root" & server=$!
i=0; while [ ! -e "$folder/served" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done
kill -TERM $server; wait $server; echo "stopped: $?"
"$@" "$port" "$folder/none"; echo "refused: $?"
sleep 0.5; kill $daemon; wait $daemon
exit 0
"""


class BusyBoxSyslogd(unittest.TestCase):
    def test_busybox_syslogd_takes_the_lines(self):
        harness.require(harness.is_root(), "needs root for a mount namespace")
        harness.require_tools("busybox", "unshare")
        with tempfile.TemporaryDirectory(prefix="qbweb-syslogd-") as d:
            root = os.path.join(d, "www")
            os.mkdir(root)
            with open(os.path.join(root, "page.txt"), "wb") as f:
                f.write(PAGE)
            port = harness.free_port()
            proc = subprocess.Popen(
                ["unshare", "-m", "--propagation", "private", "sh", "-c", SYSLOGD_SCRIPT, "sh",
                 d, str(port), root] + harness.EMULATOR + [harness.BINARY],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                harness.settle(port, timeout=30)
            finally:
                open(os.path.join(d, "served"), "wb").close()
                out, err = proc.communicate(timeout=harness.scaled(60))
            self.assertIn(b"stopped: 0\n", out, err)
            self.assertIn(b"refused: 255\n", out, err)
            with open(os.path.join(d, "messages"), "rb") as f:
                # "Jan  4 04:49:52 HOST daemon.notice qbweb: ...": the daemon's
                # own time and host name before the facility and the tag
                lines = [re.sub(rb"^\w{3} [ \d]\d \d\d:\d\d:\d\d \S+ ", b"", line)
                         for line in f.read().splitlines() if b" qbweb: " in line]
            self.assertEqual([b"daemon.notice qbweb: started on port %d, root %s"
                              % (port, root.encode()),
                              b"daemon.notice qbweb: stopped",
                              b"daemon.err qbweb: can not open the document root, %s."
                              % harness.error_text("ENOENT").encode()], lines)


class MissingRoot(unittest.TestCase):
    """The default binary: a document root that is missing or not a folder
    stops the start with the one line and status 255, before it listens."""

    def test_missing_root_refused(self):
        with tempfile.TemporaryDirectory(prefix="qbweb-noroot-") as d:
            with open(os.path.join(d, "afile"), "wb") as f:
                f.write(b"x")
            for name, path, error in (("missing", os.path.join(d, "none"), "ENOENT"),
                                      ("a file", os.path.join(d, "afile"), "ENOTDIR"),
                                      ("below a file", os.path.join(d, "afile", "x"), "ENOTDIR")):
                with self.subTest(name):
                    port = harness.free_port()
                    r = subprocess.run(harness.server_command([port, path]),
                                       stdin=subprocess.DEVNULL, capture_output=True,
                                       timeout=harness.scaled(30))
                    self.assertEqual((255, b"can not open the document root, %s.\n"
                                      % harness.error_text(error).encode(), b""),
                                     (r.returncode, r.stdout, r.stderr))


if __name__ == "__main__":
    unittest.main()
