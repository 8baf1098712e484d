"""File bodies from the real binary, byte for byte: by sendfile, and read and
sent in pieces where the kernel refuses sendfile. The refusal is made by a
stand-in for sendfile (tests/tools/sendfile_refuse.cpp, QBWEB_SENDFILE_SHIM)
preloaded into the server; its log shows that the calls were made and
refused. A static binary has no dynamic loader to preload it, so those
cases are skipped for such a build (the unit tests link the same stand-in
and cover the refusal there); an emulated dynamic binary gets it through
the emulator's environment for the guest.
"""

import os
import tempfile
import unittest

import harness

SIZES = [0, 1, 4095, 4096, 4097, (1 << 20) + 17]
PIECE = 4096

# (what, the stand-in's settings, or None for the server as it is)
WAYS = [
    ("as it is", None),
    ("by sendfile, logged", {}),
    ("sendfile refused with EINVAL", {"QBWEB_SENDFILE_REFUSE": "EINVAL"}),
    ("sendfile refused with ENOSYS", {"QBWEB_SENDFILE_REFUSE": "ENOSYS"}),
    ("sendfile refused after 64 KiB and 3 bytes",
     {"QBWEB_SENDFILE_REFUSE": "EINVAL", "QBWEB_SENDFILE_AFTER": str((64 << 10) + 3)}),
]


def pattern(n, seed):
    """n bytes that repeat with no short period."""
    out = bytearray(n)
    x = seed * 2654435761 + 1
    for i in range(n):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = x >> 24
    return bytes(out)


def preload_environment(shim, settings):
    """The server's environment with the stand-in preloaded and steered by
    settings: set for the guest through the emulator when there is one."""
    env = dict(os.environ)
    env.update(settings)
    emulated = harness.EMULATOR and os.path.basename(harness.EMULATOR[0]).startswith("qemu-")
    if emulated:
        env["QEMU_SET_ENV"] = "LD_PRELOAD=" + shim
    else:
        env["LD_PRELOAD"] = shim
        # A sanitizer build checks that its runtime comes first; the
        # stand-in, preloaded, comes before it.
        env["ASAN_OPTIONS"] = ":".join(
            filter(None, [env.get("ASAN_OPTIONS", ""), "verify_asan_link_order=0"]))
    return env


def log_counts(path):
    """(calls, calls that moved bytes, calls refused) in the stand-in's log."""
    calls = moved = refused = 0
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                _, _, result, error = line.split()
                calls += 1
                moved += int(result) > 0
                refused += error in ("EINVAL", "ENOSYS")
    return calls, moved, refused


class FileBodies(unittest.TestCase):
    static_said = False

    @classmethod
    def setUpClass(cls):
        cls.files = {"f%d.bin" % n: pattern(n, n + 1) for n in SIZES}
        cls.root = harness.document_root(cls.files)
        cls.shim = os.environ.get("QBWEB_SENDFILE_SHIM", "")

    @classmethod
    def tearDownClass(cls):
        cls.root.cleanup()

    def require_preload(self):
        """Skips the case where the stand-in cannot be preloaded into this
        build: a static binary, a server in the guest, or (outside CI) no
        stand-in built."""
        if harness.GUEST:
            self.skipTest("the server runs in the guest, static and started by its agent: "
                          "nothing is preloaded into it there")
        if not self.shim:
            if harness.IN_CI:
                self.fail("QBWEB_SENDFILE_SHIM is not set")
            self.skipTest("QBWEB_SENDFILE_SHIM is not set (run the test through CTest)")
        self.assertTrue(os.path.exists(self.shim), "no stand-in at %s" % self.shim)
        if harness.is_static(harness.BINARY):
            why = ("the binary is static: no dynamic loader preloads a stand-in into it "
                   "(the unit tests cover the refusal with the same stand-in linked in)")
            if not FileBodies.static_said:
                print("skipped with the stand-in: %s" % why, flush=True)
                FileBodies.static_said = True
            self.skipTest(why)

    def test_sizes_arrive_byte_for_byte_every_way(self):
        for what, settings in WAYS:
            with self.subTest(what):
                popen_args = None
                log = None
                if settings is not None:
                    self.require_preload()
                    work = tempfile.TemporaryDirectory(prefix="qbweb-sendfile-")
                    self.addCleanup(work.cleanup)
                    log = os.path.join(work.name, "calls.log")
                    env = preload_environment(self.shim, dict(settings, QBWEB_SENDFILE_LOG=log))
                    popen_args = {"env": env}
                with harness.Server(self.root.name, popen_args=popen_args) as server:
                    harness.settle(server.port)
                    for n in SIZES:
                        name = "f%d.bin" % n
                        if log is not None and os.path.exists(log):
                            os.unlink(log)
                        reply = harness.exchange(
                            server.port, b"GET /%s HTTP/1.1\r\n\r\n" % name.encode(), timeout=30)
                        expected = harness.file_reply(self.files[name])
                        self.assertEqual(len(expected), len(reply), "%s: length" % name)
                        self.assertTrue(expected == reply, "%s arrived changed" % name)
                        if log is None:
                            continue
                        calls, moved, refused = log_counts(log)
                        if n <= PIECE:
                            # read and sent with the head in one send
                            self.assertEqual(0, calls, "%s: sendfile called" % name)
                            continue
                        refusing = "QBWEB_SENDFILE_REFUSE" in settings
                        after = int(settings.get("QBWEB_SENDFILE_AFTER", "0"))
                        self.assertEqual(refusing and after < n, refused > 0,
                                         "%s: %d calls, %d refused" % (name, calls, refused))
                        self.assertEqual(not refusing or after > 0, moved > 0,
                                         "%s: %d calls, %d moved bytes" % (name, calls, moved))
                    self.assertTrue(server.alive())


if __name__ == "__main__":
    unittest.main()
