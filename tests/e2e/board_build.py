"""The board release builds as scripts/board-build.sh makes them: for each
CPU, dynamic and static, `file` must see a stripped 32-bit binary of that
CPU and byte order linked as asked, and the binary must serve a file under
the emulator (the static one without the target's libraries). A board
SDK's compiler, given through CC / CXX or through a toolchain file of its
own, must be the one that builds.
"""

import os
import subprocess
import tempfile
import textwrap
import time
import unittest

import harness

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BOARD_BUILD = os.path.join(SOURCE, "scripts", "board-build.sh")
PAGE = b"<!DOCTYPE html><p>board build</p>\n"

# triple, emulator, what `file` says of its CPU and byte order
TARGETS = [
    ("mips-linux-gnu", "qemu-mips-static", ["ELF 32-bit MSB", "MIPS"]),
    ("mipsel-linux-gnu", "qemu-mipsel-static", ["ELF 32-bit LSB", "MIPS"]),
    ("arm-linux-gnueabihf", "qemu-arm-static", ["ELF 32-bit LSB", "ARM, EABI5"]),
]
LINKS = {"dynamic": "dynamically linked", "static": "statically linked"}


def board_build(args, env=None):
    done = subprocess.run(["sh", BOARD_BUILD] + args, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, env=env, timeout=900)
    out = done.stdout.decode(errors="replace")
    if done.returncode != 0:
        raise AssertionError("board-build.sh %s failed:\n%s" % (" ".join(args), out))
    lines = out.strip().splitlines()
    return lines[-1], out  # the binary's path, then everything said


def file_says(path):
    return subprocess.run(["file", "-b", path], stdout=subprocess.PIPE,
                          check=True).stdout.decode()


def serves(command, port):
    """Runs command (a server on port) and fetches index.html from it."""
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + harness.scaled(20)
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                return harness.exchange(port, b"GET /index.html HTTP/1.1\r\n\r\n", timeout=10)
            except OSError:
                time.sleep(0.1)
        out = proc.stdout.read() if proc.poll() is not None else b""
        raise AssertionError("%s served nothing: %r" % (command, out))
    finally:
        if proc.poll() is None:
            proc.terminate()
        proc.wait(timeout=harness.scaled(10))
        proc.stdout.close()


class BoardBuild(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(prefix="qbweb-board-")
        cls.root = harness.document_root({"index.html": PAGE})

    @classmethod
    def tearDownClass(cls):
        cls.root.cleanup()
        cls.work.cleanup()

    def test_release_binaries_per_cpu_and_link(self):
        for triple, emulator, cpu in TARGETS:
            for link, linked in LINKS.items():
                with self.subTest(triple=triple, link=link):
                    binary, _ = board_build(
                        [triple, link, os.path.join(self.work.name, triple + "-" + link)])
                    says = file_says(binary)
                    for word in cpu + [linked, "stripped"]:
                        self.assertIn(word, says)
                    self.assertNotIn("not stripped", says)
                    self.assertNotIn("debug_info", says)

                    port = harness.free_port()
                    command = [emulator]
                    if link == "dynamic":
                        command += ["-L", "/usr/" + triple]  # its loader and libc
                    command += [binary, str(port), self.root.name]
                    self.assertEqual(harness.file_reply(PAGE), serves(command, port))

    def sdk(self):
        """A stand-in for a board SDK: compilers under a name and in a
        folder of their own (not on PATH), which note every call in a log,
        and a toolchain file as an SDK would ship it."""
        sdk = os.path.join(self.work.name, "sdk")
        os.makedirs(os.path.join(sdk, "bin"), exist_ok=True)
        log = os.path.join(sdk, "calls.log")
        for tool in ("gcc", "g++"):
            path = os.path.join(sdk, "bin", "mips-board-linux-" + tool)
            with open(path, "w") as f:
                f.write("#!/bin/sh\necho \"$0\" >> %s\nexec mips-linux-gnu-%s \"$@\"\n"
                        % (log, tool))
            os.chmod(path, 0o755)
        toolchain = os.path.join(sdk, "board.cmake")
        with open(toolchain, "w") as f:
            f.write(textwrap.dedent("""\
                set(CMAKE_SYSTEM_NAME Linux)
                set(CMAKE_SYSTEM_PROCESSOR mips)
                set(CMAKE_C_COMPILER %s/bin/mips-board-linux-gcc)
                set(CMAKE_CXX_COMPILER %s/bin/mips-board-linux-g++)
                """ % (sdk, sdk)))
        return sdk, log, toolchain

    def test_an_sdk_compiler_builds_it(self):
        sdk, log, toolchain = self.sdk()
        env_compilers = dict(os.environ,
                             CC=os.path.join(sdk, "bin", "mips-board-linux-gcc"),
                             CXX=os.path.join(sdk, "bin", "mips-board-linux-g++"))
        cases = [
            ("CC and CXX with the toolchain file of its CPU",
             ["mips-linux-gnu", "static"], env_compilers),
            ("the SDK's own toolchain file", [toolchain, "static"], None),
        ]
        for n, (what, args, env) in enumerate(cases):
            with self.subTest(what):
                if os.path.exists(log):
                    os.unlink(log)
                binary, _ = board_build(args + [os.path.join(self.work.name, "sdk-%d" % n)], env)
                with open(log) as f:
                    calls = f.read()
                self.assertIn("mips-board-linux-g++", calls)
                says = file_says(binary)
                for word in ["ELF 32-bit MSB", "MIPS", "statically linked", "stripped"]:
                    self.assertIn(word, says)
                port = harness.free_port()
                self.assertEqual(harness.file_reply(PAGE),
                                 serves(["qemu-mips-static", binary, str(port), self.root.name],
                                        port))


if __name__ == "__main__":
    harness.require_tools("cmake", "file", *[t + "-g++" for t, _, _ in TARGETS],
                          *[t + "-gcc" for t, _, _ in TARGETS], *[e for _, e, _ in TARGETS])
    unittest.main()
