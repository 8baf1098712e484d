"""The benchmark's workloads inside the MIPS guest of the kernel test layer
(tests/e2e/malta_suite.py): Debian's Malta kernel under qemu-system-mipsel,
with the static board build of qbweb, the floor server and the load
generator built static for mipsel, and BusyBox's httpd from busybox-static,
all in one boot. Server and generator share the guest's one emulated CPU,
so the figures compare the servers with each other, not with real boards.

    bench/run.py --guest malta [--rounds 3] [--seconds 3] [--only 1k-c12 ...]
"""

import json
import os
import sys
import tempfile
import time

import run as bench

sys.path.insert(0, os.path.join(bench.REPO, "tests", "e2e"))
import guest  # noqa: E402
import malta_suite  # noqa: E402

GUEST_TICK = 100  # USER_HZ of the guest's kernel
WORKLOADS = ("1k-c1", "1k-c12", "1m-c12", "404-c12")  # the GPIO one needs a GPIO tree


def build_tools(work):
    """The static mipsel qbweb, floor and load generator."""
    qbweb = malta_suite.board_binary(work)
    out = os.path.join(work, "bench-mipsel")
    bench.run(["make", "-s", "-C", bench.BENCH, "CC=mipsel-linux-gnu-gcc",
               "CFLAGS=-O2 -static", "OUT=" + out])
    return qbweb, os.path.join(out, "loadgen"), os.path.join(out, "floor")


def in_guest(agent, command, seconds=60):
    """Runs command (argv) in the guest to its end; returns (status, output)."""
    job = guest.GuestProcess(agent, command, timeout=60)
    deadline = time.monotonic() + seconds
    while job.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    out, err = job.communicate()
    return job.returncode, out + err


class GuestServer:
    """A server started in the guest on port, serving a copy of folder."""

    def __init__(self, agent, name, argv, port, folder, binary, note=""):
        self.agent, self.name, self.port, self.binary, self.note = agent, name, port, binary, note
        self.job = guest.GuestProcess(agent, argv, folder, timeout=60)
        self.pid = self.job.pid.split(":")[1]
        deadline = time.monotonic() + 30
        while self.job.state(port) == "starting" and time.monotonic() < deadline:
            time.sleep(0.05)
        if self.job.state(port) != "listening":
            out, err = self.job.communicate()
            raise RuntimeError("%s did not listen in the guest: %r %r" % (name, out, err))

    def cpu_seconds(self):
        _, out = in_guest(self.agent, ["cat", "/proc/%s/stat" % self.pid])
        fields = out.decode().rsplit(")", 1)[1].split()
        return sum(int(x) for x in fields[11:15]) / GUEST_TICK

    def memory_kib(self):
        """VmHWM, and Private_Dirty less that of the program's own text: the
        guest's files live in memory, so their pages always count as dirty,
        where on a board's flash the text is clean."""
        _, out = in_guest(self.agent, ["sh", "-c", "grep -h VmHWM: /proc/%s/status; "
                                       "grep -E '^[0-9a-f]|^Private_Dirty:' /proc/%s/smaps"
                                       % (self.pid, self.pid)])
        hwm = dirty = 0
        text = False
        for line in out.decode().splitlines():
            fields = line.split()
            if line.startswith("VmHWM:"):
                hwm = int(fields[1])
            elif line.startswith("Private_Dirty:"):
                dirty += 0 if text else int(fields[1])
            elif fields:  # a mapping: address range, permissions, offset, device, inode, path
                text = "x" in fields[1] and len(fields) > 5 and fields[5].startswith("/")
        return hwm, dirty

    def stop(self):
        self.job.terminate()


def servers_for(wl, agent, tools, folder, port):
    """qbweb, the workload's floors and BusyBox's httpd, in the guest."""
    qbweb, _, floor = tools
    root = os.path.join(folder, "www")
    head, body = wl["reply"]
    with open(os.path.join(folder, "head"), "wb") as f:
        f.write(head)
    with open(os.path.join(folder, "body"), "wb") as f:
        f.write(body)
    wanted = [("qbweb", [malta_suite.GUEST_BINARY, "PORT", root], qbweb, "")]
    wanted += [(name, ["/bin/floor", "PORT", mode, os.path.join(folder, "head"),
                       os.path.join(folder, "body")], floor, "") for name, mode in wl["floors"]]
    if "busybox httpd" in wl["peers"]:
        wanted.append(("busybox httpd", ["busybox", "httpd", "-f", "-p", "127.0.0.1:PORT",
                                         "-h", root], None, "forks per connection"))
    servers = []
    for i, (name, argv, binary, note) in enumerate(wanted):
        argv = [a.replace("PORT", str(port + i)) for a in argv]
        servers.append(GuestServer(agent, name, argv, port + i, folder, binary, note))
    return servers


def generate(agent, server, wl, seconds, folder):
    """One run of the guest's load generator against server; its JSON."""
    command = ["/bin/loadgen", "-p", str(server.port), "-u", wl["path"], "-c",
               str(wl["clients"]), "-j", "1", "-d", str(seconds), "-w", "0.3", "-t", "20000"]
    peer = server.name in bench.PEER_NAMES
    command += wl["peer_expect"] if peer and "peer_expect" in wl else wl["expect"]
    status, out = in_guest(agent, command, seconds + 120)
    if status != 0:
        raise RuntimeError("the guest's load generator failed (%s): %s" % (status, out))
    return json.loads(out)


def run_workload(wl, args, agent, tools, folder, port):
    servers = servers_for(wl, agent, tools, folder, port)

    def measure(s):
        time.sleep(0.5)
        res = generate(agent, s, wl, args.seconds, folder)
        bench.log("%-10s %-32s rps %9.1f p99 %6d us errors %d no_reply %d"
                  % (wl["name"], s.name, res["rps"], res["p99_us"], res["errors"],
                     res["no_reply"]))
        return res

    return bench.interleaved(servers, args.rounds, measure)


def main(args):
    work = os.path.join(args.build_dir, "malta")
    os.makedirs(work, exist_ok=True)
    tools = build_tools(work)
    kernel, initrd, versioned = malta_suite.build_initramfs(
        work, tools[0], [guest.file_entry("bin/loadgen", tools[1]),
                         guest.file_entry("bin/floor", tools[2])])
    machine = guest.Guest("mipsel", kernel, initrd, forwards=[(0, guest.AGENT_PORT)],
                          append="quiet", log=os.path.join(work, "bench-console.log"),
                          nic=malta_suite.NIC)
    try:
        booted = machine.wait(malta_suite.READY, 180)
        agent = ("127.0.0.1", machine.host_port(guest.AGENT_PORT))
        _, uname = in_guest(agent, ["uname", "-srm"])
        with tempfile.TemporaryDirectory(prefix="qbweb-guest-bench-") as folder:
            root = bench.make_root(folder)
            report = ["Measured in the Malta guest (%s, %s, booted in %.1f s) on %s: server "
                      "and load generator on the guest's one emulated CPU, one generator "
                      "thread; %d rounds of %.1f s each, medians shown."
                      % (uname.decode().strip(), versioned, booted, bench.cpu_model(),
                         args.rounds, args.seconds), ""]
            everything = {}
            port = 8000
            for wl in bench.workloads(root):
                if wl["name"] not in WORKLOADS or (args.only and wl["name"] not in args.only):
                    continue
                rows = run_workload(wl, args, agent, tools, folder, port)
                port += 20
                everything[wl["name"]] = rows
                report.append(bench.table(wl, rows))
            report.append("qbweb binary: %d bytes (mipsel, static, %s)."
                          % (os.path.getsize(tools[0]),
                             os.environ.get("QBWEB_MALTA_TARGET", malta_suite.TARGET)))
        print("\n".join(report))
        if args.json:
            with open(args.json, "w") as f:
                json.dump(everything, f, indent=1)
        return 0
    finally:
        machine.stop()

