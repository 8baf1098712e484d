"""The README's first command on a machine with a C++ compiler and CMake
but no GoogleTest: in a private mount namespace, empty folders are mounted
over GoogleTest's sources, headers and CMake package files, and the command
runs as the README gives it (on a free port, in a copy of the sources). The
configure must say in one line that the unit tests are left out, and the
server it starts must serve the sample site."""

import glob
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import harness
import readme

HIDDEN = ["/usr/src/googletest", "/usr/include/gtest", "/usr/include/gmock"] + sorted(
    glob.glob("/usr/lib/*/cmake/GTest"))


def build_folders(folder, names):
    """What the copy leaves out, at the top only: the repository's metadata
    and build folders (a fresh clone has none)."""
    if os.path.abspath(folder) != readme.REPO:
        return []
    return [n for n in names if n.startswith((".", "build"))]


class FirstCommand(unittest.TestCase):
    def test_builds_and_serves_without_googletest(self):
        with open(os.path.join(readme.REPO, "README.md"), encoding="utf-8") as f:
            run = readme.fenced_blocks(f.read())[0][2].split("\n")[0]
        port = harness.free_port()
        line = readme.with_port(run, port).replace("-j8", "-j4")
        with tempfile.TemporaryDirectory(prefix="qbweb-first-") as tree:
            src = os.path.join(tree, "src")
            shutil.copytree(readme.REPO, src, ignore=build_folders)
            mounts = "".join("mount -t tmpfs tmpfs %s && " % p for p in HIDDEN if os.path.isdir(p))
            env = {k: v for k, v in os.environ.items() if k != "CI"}
            proc = subprocess.Popen(
                ["unshare", "-m", "--propagation", "private", "sh", "-c",
                 mounts + 'exec bash -c "$0"', line],
                cwd=src, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                start_new_session=True)
            try:
                deadline = time.monotonic() + harness.scaled(900)
                reply = b""
                while time.monotonic() < deadline and proc.poll() is None:
                    try:
                        reply = harness.exchange(port, b"GET / HTTP/1.1\r\n\r\n")
                        break
                    except OSError:
                        time.sleep(0.5)
                served = proc.poll() is None
            finally:
                if proc.poll() is None:
                    os.killpg(proc.pid, 15)  # the command's processes, the server last
                out = proc.communicate(timeout=harness.scaled(30))[0].decode(errors="replace")
            self.assertTrue(served, out)
            with open(os.path.join(readme.WWW, "index.html"), "rb") as f:
                self.assertEqual(harness.file_reply(f.read()), reply)
            left = [l for l in out.splitlines() if "left out" in l]
            self.assertEqual(["-- qbweb: left out: the unit tests (no GoogleTest); "
                              "scripts/setup-tests.sh installs what the tests need"], left, out)


if __name__ == "__main__":
    missing = [t for t in ("unshare", "cmake", "bash") if shutil.which(t) is None]
    harness.require(not missing and harness.is_root(),
                    "needs root and %s" % ", ".join(missing or ["nothing else"]))
    unittest.main(verbosity=2)
