"""A small Linux guest under qemu-system-<arch>, built from Debian's packages.

The pieces, each usable on its own:
  download()     Debian packages of an architecture (apt-get download) into a
                 cache folder, each unpacked there with dpkg-deb -x
  kernel_package()  the versioned linux-image package a metapackage names
  modules()      kernel modules by name with everything they depend on, in
                 load order, read from an unpacked kernel package (.ko.xz
                 decompressed, since BusyBox's insmod loads only plain .ko)
  initramfs()    a gzip-compressed cpio (newc) archive of given files, written
                 in Python, so nothing needs root or a cpio program
  busybox_init() the start of an init script: BusyBox's applets, /proc, /sys,
                 /dev, the modules loaded, loopback and eth0 up (10.0.2.15,
                 qemu's user-mode network)
  Guest          qemu booted with a kernel and that initramfs, plain emulation
                 (no KVM), user-mode networking with host ports forwarded from
                 127.0.0.1 (more can be added while it runs), the serial
                 console read into memory; wait() for a marker on it with a
                 bounded time-out, stop() ends qemu.
  agent_entries(), agent_start_line()  the control agent (guest_agent.sh)
                 in the initramfs and served by its init
  GuestProcess   a program started in the running guest through the agent,
                 with a copy of a folder and the interface of subprocess.Popen
                 that the tests use; monitor(), forward() reach the qemu of
                 a guest from another process

Nothing is downloaded but the packages named, through apt; on a machine of
another architecture, `dpkg --add-architecture ARCH && apt-get update` must
have been done first (the CI setup step does it).
"""

import gzip
import io
import lzma
import os
import re
import shutil
import socket
import stat
import subprocess
import tarfile
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# Where the packages are kept between runs when the caller names no folder:
# QBWEB_GUEST_CACHE, else a folder in /tmp.
DEFAULT_CACHE = os.environ.get("QBWEB_GUEST_CACHE") or os.path.join(
    tempfile.gettempdir(), "qbweb-guest-cache")


class GuestError(RuntimeError):
    """A guest could not be built or did not come up; the message says what."""


def _run(command, timeout=600, **kwargs):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=timeout, **kwargs)
    if done.returncode != 0:
        raise GuestError("%s failed (%d):\n%s" % (" ".join(command), done.returncode,
                                                  done.stdout.decode(errors="replace")))
    return done.stdout.decode(errors="replace")


def kernel_package(metapackage, arch):
    """The versioned linux-image package that a metapackage such as
    linux-image-4kc-malta depends on, e.g. linux-image-6.1.0-50-4kc-malta."""
    out = _run(["apt-cache", "depends", "--no-recommends", "--no-suggests",
                "%s:%s" % (metapackage, arch)], timeout=120)
    found = re.findall(r"Depends:\s*(linux-image-[0-9][^\s:]*)", out)
    if not found:
        raise GuestError("%s:%s names no versioned kernel package:\n%s"
                         % (metapackage, arch, out))
    return found[0]


def download(packages, arch, cache=None):
    """Downloads each package for arch (apt-get download, only when it is not
    in the cache yet) and unpacks it. Returns {package: unpacked folder}."""
    cache = os.path.join(cache or DEFAULT_CACHE, arch)
    debs = os.path.join(cache, "debs")
    os.makedirs(debs, exist_ok=True)
    unpacked = {}
    for name in packages:
        target = os.path.join(cache, name)
        if not os.path.isdir(target):
            have = [f for f in os.listdir(debs) if f.startswith(name + "_")]
            if not have:
                _run(["apt-get", "download", "-q", "%s:%s" % (name, arch)], cwd=debs)
                have = [f for f in os.listdir(debs) if f.startswith(name + "_")]
            if not have:
                raise GuestError("apt-get download %s:%s left no .deb" % (name, arch))
            partial = target + ".partial"
            shutil.rmtree(partial, ignore_errors=True)
            _run(["dpkg-deb", "-x", os.path.join(debs, sorted(have)[-1]), partial])
            os.rename(partial, target)
        unpacked[name] = target
    return unpacked


def kernel_files(unpacked):
    """(kernel image, modules folder) of an unpacked kernel package."""
    boot = os.path.join(unpacked, "boot")
    images = sorted(f for f in os.listdir(boot) if f.startswith("vmlinu"))
    trees = sorted(os.listdir(os.path.join(unpacked, "lib", "modules")))
    if not images or not trees:
        raise GuestError("no kernel image or modules in %s" % unpacked)
    return os.path.join(boot, images[-1]), os.path.join(unpacked, "lib", "modules", trees[-1])


def _module_name(filename):
    base = os.path.basename(filename)
    for suffix in (".xz", ".zst", ".gz"):
        if base.endswith(suffix):
            base = base[:-len(suffix)]
    return base[:-3].replace("-", "_")


def _module_bytes(path):
    if path.endswith(".xz"):
        with lzma.open(path) as f:
            return f.read()
    if path.endswith(".gz"):
        with gzip.open(path) as f:
            return f.read()
    if path.endswith(".zst"):
        return subprocess.run(["zstd", "-dc", path], stdout=subprocess.PIPE, check=True).stdout
    with open(path, "rb") as f:
        return f.read()


def _module_depends(data):
    """The depends= entry of a module's .modinfo section."""
    found = re.search(rb"(?:^|\0)depends=([^\0]*)\0", data)
    if found is None:
        return []
    return [d.decode().replace("-", "_") for d in found.group(1).split(b",") if d]


def modules(modules_dir, names):
    """[(module name, .ko bytes)] for names and all they depend on, each
    after its dependencies: the order for insmod."""
    index = {}
    for folder, _, files in os.walk(modules_dir):
        for f in files:
            if re.search(r"\.ko(\.xz|\.gz|\.zst)?$", f):
                index.setdefault(_module_name(f), os.path.join(folder, f))
    ordered, seen = [], set()

    def visit(name):
        name = name.replace("-", "_")
        if name in seen:
            return
        seen.add(name)
        if name not in index:
            raise GuestError("no module %s under %s" % (name, modules_dir))
        data = _module_bytes(index[name])
        for dependency in _module_depends(data):
            visit(dependency)
        ordered.append((name, data))

    for n in names:
        visit(n)
    return ordered


# An initramfs entry: (path in the guest, kind, content, mode) where kind is
# "file" (content: bytes, or the path of a host file), "dir", "symlink"
# (content: the target) or "char" (content: (major, minor)).

def file_entry(guest_path, content, mode=0o755):
    return (guest_path, "file", content, mode)


def initramfs(entries, out):
    """Writes entries as a gzip-compressed newc cpio archive to out; folders
    that entries need are added. Owner root, modification time 0."""
    kinds = {"file": stat.S_IFREG, "dir": stat.S_IFDIR, "symlink": stat.S_IFLNK,
             "char": stat.S_IFCHR}
    listed, folders = [], set()
    for path, kind, content, mode in entries:
        path = path.strip("/")
        parts = path.split("/")
        for i in range(1, len(parts)):
            parent = "/".join(parts[:i])
            if parent not in folders:
                folders.add(parent)
                listed.append((parent, "dir", None, 0o755))
        if kind == "dir":
            if path in folders:
                continue
            folders.add(path)
        listed.append((path, kind, content, mode))
    with gzip.open(out, "wb", compresslevel=6) as f:
        for number, (path, kind, content, mode) in enumerate(listed + [("TRAILER!!!", None, b"", 0)],
                                                              start=1):
            major = minor = 0
            if kind == "file":
                if isinstance(content, str):
                    with open(content, "rb") as g:
                        content = g.read()
                data = content
            elif kind == "symlink":
                data = content.encode()
            elif kind == "char":
                major, minor = content
                data = b""
            else:
                data = b""
            name = path.encode() + b"\0"
            mode_bits = (kinds[kind] | mode) if kind else 0
            fields = (number, mode_bits, 0, 0, 1 if kind != "dir" else 2, 0, len(data),
                      0, 0, major, minor, len(name), 0)
            head = b"070701" + b"".join(b"%08X" % v for v in fields)
            f.write(head + name + b"\0" * ((-(len(head) + len(name))) % 4))
            f.write(data + b"\0" * ((-len(data)) % 4))


def busybox_init(module_names, address="10.0.2.15/24", gateway="10.0.2.2"):
    """The first lines of a /init for an initramfs with BusyBox at
    /bin/busybox and the modules at /lib/modules/NAME.ko: applets, pseudo
    file systems, modules in the order given, lo and eth0 up."""
    lines = ["#!/bin/busybox sh",
             "/bin/busybox --install -s /bin",
             "export PATH=/bin",
             "mkdir -p /proc /sys /dev /tmp /run",
             "mount -t proc proc /proc",
             "mount -t sysfs sysfs /sys",
             "mount -t devtmpfs devtmpfs /dev 2>/dev/null",
             "mount -t tmpfs tmpfs /tmp",
             "mount -t tmpfs tmpfs /run"]
    lines += ["insmod /lib/modules/%s.ko || echo 'insmod %s failed'" % (n, n)
              for n in module_names]
    lines += ["ip link set lo up",
              "ip link set eth0 up",
              "ip addr add %s dev eth0" % address,
              "ip route add default via %s" % gateway]
    return "\n".join(lines) + "\n"


def busybox_entries(busybox, init_script, module_list, extra=()):
    """The initramfs entries of a BusyBox system: the static busybox binary,
    /dev/console, the modules ([(name, bytes)] from modules()), /init with
    init_script, and extra entries."""
    entries = [("dev", "dir", None, 0o755),
               ("dev/console", "char", (5, 1), 0o600),
               file_entry("bin/busybox", busybox),
               file_entry("init", init_script.encode())]
    entries += [file_entry("lib/modules/%s.ko" % n, data, 0o644) for n, data in module_list]
    return entries + list(extra)


# The machines this module knows: the qemu program, its board options and
# network card, and the kernel command line's console.
MACHINES = {
    "mipsel": {"qemu": "qemu-system-mipsel", "board": ["-M", "malta", "-m", "256"],
               "nic": "pcnet", "console": "ttyS0"},
    "mips": {"qemu": "qemu-system-mips", "board": ["-M", "malta", "-m", "256"],
             "nic": "pcnet", "console": "ttyS0"},
    "amd64": {"qemu": "qemu-system-x86_64", "board": ["-m", "512"],
              "nic": "e1000", "console": "ttyS0"},
}


class Guest:
    """qemu running a kernel and an initramfs, with forwarded ports.

    forwards: [(host port, guest port)], each on 127.0.0.1 of the host
    (host port 0: a free one is chosen; host_port() tells which). The serial
    console is kept in console() and, when log is given, written to that
    file as it arrives."""

    def __init__(self, arch, kernel, initrd, forwards=(), append="", log=None,
                 extra_args=(), nic=None):
        machine = MACHINES[arch]
        self.forwards = {}
        hostfwd = ""
        for host, inside in forwards:
            host = host or _free_port()
            self.forwards[inside] = host
            hostfwd += ",hostfwd=tcp:127.0.0.1:%d-:%d" % (host, inside)
        self.work = tempfile.TemporaryDirectory(prefix="qbweb-guest-")
        self.monitor_path = os.path.join(self.work.name, "monitor")
        command = [machine["qemu"]] + machine["board"] + [
            "-accel", "tcg", "-display", "none", "-no-reboot",
            "-kernel", kernel, "-initrd", initrd,
            "-append", "console=%s panic=-1 %s" % (machine["console"], append),
            "-serial", "stdio",
            "-monitor", "unix:%s,server=on,wait=off" % self.monitor_path,
            "-netdev", "user,id=net0" + hostfwd,
            "-device", "%s,netdev=net0" % (nic or machine["nic"])] + list(extra_args)
        self._text = bytearray()
        self._lock = threading.Condition()
        self._log = open(log, "ab") if log else None
        self.started = time.monotonic()
        self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     preexec_fn=_end_with_parent)
        self._reader = threading.Thread(target=self._read_console, daemon=True)
        self._reader.start()

    def _read_console(self):
        while True:
            piece = os.read(self.proc.stdout.fileno(), 4096)
            with self._lock:
                if not piece:
                    self._lock.notify_all()
                    return
                self._text += piece
                if self._log:
                    self._log.write(piece)
                    self._log.flush()
                self._lock.notify_all()

    def console(self):
        with self._lock:
            return self._text.decode(errors="replace")

    def host_port(self, guest_port):
        return self.forwards[guest_port]

    def wait(self, marker, timeout):
        """Waits until marker (a str) appears on the console; returns the
        seconds since the start. Raises GuestError when qemu ends or timeout
        seconds pass first."""
        wanted = marker.encode()
        deadline = time.monotonic() + timeout
        with self._lock:
            while wanted not in self._text:
                left = deadline - time.monotonic()
                if self.proc.poll() is not None and not self._reader.is_alive():
                    raise GuestError("qemu ended (%s) before %r; console:\n%s"
                                     % (self.proc.returncode, marker,
                                        self._text.decode(errors="replace")))
                if left <= 0:
                    raise GuestError("no %r within %.0f s; console:\n%s"
                                     % (marker, timeout, self._text.decode(errors="replace")))
                self._lock.wait(min(left, 0.5))
        return time.monotonic() - self.started

    def monitor(self, command, timeout=30):
        """Runs a command of qemu's human monitor; returns its output."""
        return monitor(self.monitor_path, command, timeout)

    def forward(self, host_port, guest_port):
        forward(self.monitor_path, host_port, guest_port)

    def unforward(self, host_port):
        unforward(self.monitor_path, host_port)

    def stop(self, timeout=10):
        """Ends qemu (the guest has nothing to save) and returns its status."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(timeout)
        self.proc.stdout.close()
        if self._log:
            self._log.close()
        self.work.cleanup()
        return self.proc.returncode


def monitor(path, command, timeout=30):
    """Runs a command of the human monitor of the qemu whose monitor socket
    is path; returns its output. qemu serves one monitor client at a time,
    so a second caller waits for the first."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        text = b""
        while not text.endswith(b"(qemu) "):
            piece = s.recv(4096)
            if not piece:
                raise GuestError("qemu's monitor closed before its prompt")
            text += piece
        s.sendall(command.encode() + b"\n")
        text = b""
        while not text.endswith(b"(qemu) "):
            piece = s.recv(4096)
            if not piece:
                break
            text += piece
    out = text.decode(errors="replace").replace("\r", "")
    # the monitor echoes the command line first
    return out.split("\n", 1)[1].rsplit("(qemu) ", 1)[0] if "\n" in out else ""


def forward(monitor_path, host_port, guest_port):
    """Forwards 127.0.0.1:host_port of the host to guest_port of the running
    guest from now on."""
    out = monitor(monitor_path, "hostfwd_add net0 tcp:127.0.0.1:%d-:%d" % (host_port, guest_port))
    if out.strip():
        raise GuestError("hostfwd_add %d: %s" % (host_port, out.strip()))


def unforward(monitor_path, host_port):
    monitor(monitor_path, "hostfwd_remove net0 tcp:127.0.0.1:%d" % host_port)


def _end_with_parent():
    """In the child before qemu starts: SIGKILL when the test process ends,
    however it ends (a CTest time-out kills it), so no guest outlives it."""
    import ctypes
    import signal
    ctypes.CDLL(None, use_errno=True).prctl(1, int(signal.SIGKILL))  # PR_SET_PDEATHSIG


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The control agent (guest_agent.sh), served in the guest by BusyBox's nc
# on AGENT_PORT: how a test starts programs in a running guest.

AGENT = os.path.join(HERE, "guest_agent.sh")
AGENT_PORT = 7000


def agent_entries():
    """The initramfs entry of the agent, for agent_start_line()."""
    return [file_entry("bin/guest-agent", AGENT)]


def agent_start_line(port=AGENT_PORT):
    """The init script lines that serve the agent on port, and wait until it
    listens: qemu accepts a forwarded connection before the guest does, and
    one that finds nothing listening is reset."""
    return ("nc -ll -p %d -e /bin/guest-agent &\n"
            "until grep -qs ':%04X [0-9A-F]*:0000 0A ' /proc/net/tcp /proc/net/tcp6; do usleep 10000; done\n"
            % (port, port))


def control_output(command, out):
    """The (status, output) of command from the whole answer out of a
    guest's control shell (tests/kernel/control: the output, then a last
    line "status N")."""
    body, _, last = out.rstrip(b"\n").rpartition(b"\n")
    if not last.startswith(b"status "):
        raise GuestError("no status from the guest for %r: %r" % (command, out))
    return int(last[len(b"status "):]), body + b"\n" if body else b""


def control_must(command, answer):
    """The output of command, sent whole through answer (a function from the
    request's bytes to the control shell's whole answer); GuestError unless
    its status is 0."""
    status, out = control_output(command, answer(command.encode() + b"\n"))
    if status != 0:
        raise GuestError("%r failed in the guest (status %d): %r" % (command, status, out))
    return out


def agent_request(address, lines, payload=b"", timeout=60):
    """Sends one request (lines, then payload) to the agent at (host, port)
    and returns its whole answer."""
    for item in lines:
        if "\n" in str(item):
            raise GuestError("a request item holds a line end: %r" % item)
    with socket.create_connection(address, timeout=timeout) as s:
        s.sendall("".join("%s\n" % item for item in lines).encode() + payload)
        s.shutdown(socket.SHUT_WR)
        chunks = []
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            chunks.append(piece)
    answer = b"".join(chunks)
    if answer.startswith(b"error"):
        raise GuestError("the guest's agent: %s" % answer.decode(errors="replace").strip())
    return answer


BLOCK = 4096


def _extents(path):
    """The 4 KiB blocks of a sparse file that hold data: [(first block,
    bytes)], or None for a file that is not sparse."""
    st = os.lstat(path)
    if not stat.S_ISREG(st.st_mode) or st.st_blocks * 512 >= st.st_size:
        return None
    found = []
    with open(path, "rb") as f:
        fd = f.fileno()
        offset = 0
        while offset < st.st_size:
            try:
                start = os.lseek(fd, offset, os.SEEK_DATA)
            except OSError:  # no data after offset
                break
            end = os.lseek(fd, start, os.SEEK_HOLE)
            first = start // BLOCK
            f.seek(first * BLOCK)
            found.append((first, f.read(min(end, st.st_size) - first * BLOCK)))
            offset = -(-end // BLOCK) * BLOCK
    return found


def folder_archive(folder):
    """(tar archive, sparse list) of folder for the agent (guest_agent.sh,
    unpack): the archive holds the folder's files under root/, with modes
    and symbolic links kept, except its sparse files, which go as their
    data extents (extents/0, ..) and a (size, relative path, [first
    block]) in the sparse list. No folder: an archive of an empty folder."""
    sparse = []
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w", format=tarfile.GNU_FORMAT) as tar:
        def add(path, name, content=None):
            info = tar.gettarinfo(path, arcname=name) if path else tarfile.TarInfo(name)
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            if content is not None:
                info.size = len(content)
                tar.addfile(info, io.BytesIO(content))
            elif info.isfile():
                with open(path, "rb") as f:
                    tar.addfile(info, f)
            else:
                tar.addfile(info)

        extents = 0
        for base, dirs, files in os.walk(folder) if folder else ():
            dirs.sort()
            for name in sorted(dirs) + sorted(files):
                path = os.path.join(base, name)
                relative = os.path.relpath(path, folder)
                found = _extents(path) if name in files else None
                if found is None:
                    add(path, "root/" + relative)
                    continue
                sparse.append((os.path.getsize(path), relative, [b for b, _ in found]))
                for _, content in found:
                    add(None, "extents/%d" % extents, content)
                    extents += 1
    return data.getvalue(), sparse


class GuestProcess:
    """A program started in the guest by its agent, with the parts of
    subprocess.Popen's interface that the test harness uses. pid is a
    string ("guest:N"), so that nothing mistakes it for a host process;
    descriptors() lists what the program holds open in the guest."""

    _count = 0

    def __init__(self, address, args, folder=None, stop_seconds=10, timeout=120):
        GuestProcess._count += 1
        self.address = address
        self.id = "h%d-%d-%d" % (os.getpid(), GuestProcess._count, int(time.time() * 1000) % 100000)
        self.root = "/run/job/%s/root" % self.id
        self.stop_seconds = int(stop_seconds) + 1
        self.timeout = timeout
        self.returncode = None
        self._output = None
        archive, sparse = folder_archive(folder)
        if folder:
            args = [str(a).replace(folder, self.root) for a in args]
        self.folder = folder
        lines = ["start", self.id, len(args)] + list(args) + _sparse_lines(sparse)
        answer = agent_request(address, lines, archive, timeout).decode(errors="replace")
        if not answer.startswith("pid "):
            raise GuestError("the guest did not start %s: %s" % (args, answer))
        self.pid = "guest:" + answer.split()[1]
        self.stdout = _Closed()
        self.stderr = _Closed()

    def update(self):
        """Makes the guest's copy of the folder like the folder again."""
        archive, sparse = folder_archive(self.folder)
        agent_request(self.address, ["update", self.id] + _sparse_lines(sparse), archive,
                      self.timeout)

    def state(self, port):
        """"listening", "starting" or "exited"; an ended program's status is
        then in returncode."""
        if self.returncode is not None:
            return "exited"
        answer = agent_request(self.address, ["state", self.id, port], b"",
                               self.timeout).decode().split()
        if answer[0] == "exited":
            self.returncode = _status(int(answer[1]))
        return answer[0]

    def poll(self):
        if self.returncode is None and self._output is None:
            self.state(0)
        return self.returncode

    def _stop(self):
        if self._output is not None:
            return
        answer = agent_request(self.address, ["stop", self.id, self.stop_seconds], b"",
                               self.timeout + self.stop_seconds)
        head, _, rest = answer.partition(b"\n")
        _, status, out_length, _ = head.decode().split()
        self.returncode = _status(int(status))
        self._output = (rest[:int(out_length)], rest[int(out_length):])

    def terminate(self):
        self._stop()

    kill = terminate

    def wait(self, timeout=None):
        self._stop()
        return self.returncode

    def communicate(self, timeout=None):
        self._stop()
        return self._output

    def descriptors(self):
        answer = agent_request(self.address, ["fds", self.id], b"", self.timeout)
        return sorted(int(n) for n in answer.split())


def _sparse_lines(sparse):
    lines = [len(sparse)]
    for size, name, blocks in sparse:
        lines += [size, name, len(blocks)] + blocks
    return lines


class _Closed:
    def close(self):
        pass


def _status(code):
    """A shell's status as Popen reports it: -N for signal N."""
    return -(code - 128) if code > 128 else code

