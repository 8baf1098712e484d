"""What the benchmark's two runners share: the workloads and their expected
replies, the interleaved rounds, the rows with their spread, and the
reports (markdown tables and an SVG chart of each server against its
floor). bench/run.py runs the workloads on this machine, bench/guest_run.py
inside the MIPS guest; both import this module and nothing of each other.
"""

import json
import os
import platform
import statistics
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(REPO, "bench")

SERVER_LINE = "Server: Quibel's Web Server\r\n"
GPIO_REPLY = b"update gpio 0 value to 1 success."
PEER_NAMES = ("nginx", "lighttpd", "busybox httpd", "mini-httpd", "webfsd")
# The workloads a run makes when none is named (the others by --only).
DEFAULT_WORKLOADS = ("1k-c1", "1k-c12", "1k-c64", "1m-c12", "404-c12", "gpio-c12")


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def run(cmd, **kw):
    log("+", " ".join(cmd))
    subprocess.run(cmd, check=True, **kw)


def qbweb_head(code, text, length, connection_close):
    head = "HTTP/1.1 %d %s\r\n%sContent-Length: %d\r\n" % (code, text, SERVER_LINE, length)
    if connection_close:
        head += "Connection: close\r\n"
    return (head + "\r\n").encode()


def qbweb_error_page(code, text):
    page = ("<html><head><title>%d %s</title></head><body style=\"font-family: Arial\">"
            "<h1 style=\"color:#0040F0\">%d %s</h1><hr><p>Sorry, I have tried my best... "
            ":'(</p></body></html>" % (code, text, code, text)).encode()
    return qbweb_head(code, text, len(page), False), page


def make_root(folder):
    """The document root of every workload, as folder/www; returns its path."""
    root = os.path.join(folder, "www")
    os.mkdir(root)
    with open(os.path.join(root, "1k.bin"), "wb") as f:
        f.write(os.urandom(1024))
    with open(os.path.join(root, "1m.bin"), "wb") as f:
        f.write(os.urandom(1 << 20))
    with open(os.path.join(root, "index.html"), "w") as f:
        f.write("<html><body>bench</body></html>\n")
    return root


def workloads(root):
    """Every workload: name, title, request path, clients, what a good reply
    is, the floors and peers to run beside qbweb, and the reference: the
    server the ratios are taken against (the one-send floor; for the 1 MiB
    file the floor that sends it by one blocking sendfile)."""
    one_k = open(os.path.join(root, "1k.bin"), "rb").read()
    one_m = open(os.path.join(root, "1m.bin"), "rb").read()
    h404, p404 = qbweb_error_page(404, "Not Found")
    peers = list(PEER_NAMES)
    file_floors = [("floor", "one"), ("floor, two sends", "two"),
                   ("floor, two sends corked", "cork")]
    calls_floor = [("floor, qbweb's system calls", "calls")]
    big_floors = [("floor", "one"), ("floor, 4096-byte pieces", "pieces"),
                  ("floor, 4096-byte pieces corked", "pieces-cork"),
                  ("floor, sendfile", "sendfile")] + calls_floor
    w = []
    for c in (1, 4, 12, 64):
        w.append({"name": "1k-c%d" % c, "title": "1 KiB file, concurrency %d" % c,
                  "path": "/1k.bin", "clients": c, "expect": ["-s", "200", "-l", "1024"],
                  "reply": (qbweb_head(200, "OK", 1024, True), one_k),
                  "floors": file_floors + calls_floor,
                  "peers": peers, "reference": "floor"})
    for c in (1, 4, 12):
        w.append({"name": "1m-c%d" % c, "title": "1 MiB file, concurrency %d" % c,
                  "path": "/1m.bin", "clients": c,
                  "expect": ["-s", "200", "-l", str(len(one_m))],
                  "reply": (qbweb_head(200, "OK", len(one_m), True), one_m),
                  "floors": big_floors, "peers": peers, "bytes": len(one_m),
                  "reference": "floor, sendfile"})
    w.append({"name": "404-c12", "title": "404 page, concurrency 12", "path": "/missing.html",
              "clients": 12, "expect": ["-s", "404"], "reply": (h404, p404),
              "floors": file_floors, "peers": peers, "reference": "floor",
              # Some peers send their page without a length and end it with
              # the close, as HTTP allows; qbweb and the floors must send one.
              "peer_expect": ["-s", "404", "-e"]})
    w.append({"name": "gpio-c12", "title": "GPIO function, concurrency 12",
              "path": "/cgi-bin/gpio0ctrl?on", "clients": 12, "exact": GPIO_REPLY,
              "reply": (b"", GPIO_REPLY), "floors": [("floor", "one")], "peers": [],
              "gpio": True, "reference": "floor"})
    # Sign-in on (the sign-in build, whose file protects /1k.bin too) beside
    # off: every request with Basic credentials, or with a session cookie.
    # (bench/run.py --only 1k-c12-signin gpio-c12-signin)
    by_name = {x["name"]: x for x in w}
    w.append(dict(by_name["1k-c12"], name="1k-c12-signin",
                  title="1 KiB file, concurrency 12, sign-in", floors=[("floor", "one")],
                  peers=[], signin=True))
    w.append(dict(by_name["gpio-c12"], name="gpio-c12-signin",
                  title="GPIO function, concurrency 12, sign-in", signin=True))
    return w


def chosen(all_workloads, only, allowed=None):
    """The workloads named by only (the default set when it is empty), in
    their order, less those not in allowed."""
    names = set(only) if only else set(DEFAULT_WORKLOADS)
    if allowed is not None:
        names &= set(allowed)
    return [wl for wl in all_workloads if wl["name"] in names]


def interleaved(servers, rounds, measure, reference, after=None):
    """Runs measure(server) for every server once per round, the order
    turned by one each round so that no server always follows the same one,
    with the server's CPU time over each run; then after(servers), when
    given, and stops the servers. Returns their table rows, the ratios taken
    against the server named reference within each round."""
    results = {s.name: [] for s in servers}
    memory = {}
    try:
        for r in range(rounds):
            order = servers[r % len(servers):] + servers[:r % len(servers)]
            for s in order:
                before = s.cpu_seconds()
                res = measure(s)
                res["server_cpu"] = s.cpu_seconds() - before
                results[s.name].append(res)
        memory = {s.name: s.memory_kib() for s in servers}
        if after:
            after(servers)
    finally:
        for s in servers:
            s.stop()
    base = results.get(reference) or results[servers[0].name]
    return [row(s, results[s.name], memory[s.name], base) for s in servers]


def spread(values):
    """(min, median, max) of values."""
    values = list(values)
    return min(values), statistics.median(values), max(values)


def row(s, rs, memory, base):
    """The table row of server s from its runs rs (one a round), its memory
    (VmHWM, Private_Dirty in KiB) and the reference's runs base, round by
    round beside rs."""
    replies = sum(x["replies"] for x in rs)
    base_replies = sum(x["replies"] for x in base)
    cpu_us = 1e6 * sum(x["server_cpu"] for x in rs) / replies if replies else 0
    base_cpu = 1e6 * sum(x["server_cpu"] for x in base) / base_replies if base_replies else 0
    # Each round's rate over the reference's in the same round: the rounds
    # are interleaved, so a slow spell of the machine moves both.
    ratios = [x["rps"] / b["rps"] if b["rps"] else 0 for x, b in zip(rs, base)]
    return {
        "server": s.name, "note": s.note,
        "rps": statistics.median(x["rps"] for x in rs),
        "rps_spread": spread(x["rps"] for x in rs),
        "ratios": ratios, "ratio_spread": spread(ratios),
        "p99_us": statistics.median(x["p99_us"] for x in rs),
        # The server's CPU time over each whole generator run, warm-up
        # included, shared out over the good replies of that run.
        "cpu_us": cpu_us,
        "cpu_ratio": cpu_us / base_cpu if base_cpu else 0,
        "errors": sum(x["errors"] for x in rs),
        "no_reply": sum(x["no_reply"] for x in rs),
        "kinds": {k: sum(x["kinds"][k] for x in rs) for k in rs[0]["kinds"]},
        "gen_cpu": max(x["gen_cpu"] for x in rs),
        "hwm_kib": memory[0], "dirty_kib": memory[1],
        "binary_kib": os.path.getsize(s.binary) / 1024 if s.binary else 0,
        "rounds": len(rs),
    }


def table(wl, rows, heading_prefix=""):
    """The markdown table of a workload: medians of the rounds, and each
    server's lowest and highest round."""
    mb = "bytes" in wl
    ref = wl["reference"]
    out = ["### %s%s" % (heading_prefix, wl["title"]), ""]
    out.append("| server | req/s | req/s min-max | %s× %s | × min-max | p99 ms | CPU µs/req "
               "| × CPU | VmHWM KiB | Private_Dirty KiB | binary KiB | errors | no reply |"
               % ("MB/s | " if mb else "", ref))
    out.append("|---|---:|---:|%s---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
               % ("---:|" if mb else ""))
    for r in rows:
        name = r["server"] + (" (%s)" % r["note"] if r["note"] else "")
        if r["server"] == "qbweb":
            name = "**qbweb**"
        low, middle, high = r["ratio_spread"]
        out.append("| %s | %.0f | %.0f-%.0f | %s%.2f | %.2f-%.2f | %.2f | %.1f | %.2f | %d | %d "
                   "| %.1f | %d | %d |" % (
                       name, r["rps"], r["rps_spread"][0], r["rps_spread"][2],
                       ("%.0f | " % (r["rps"] * wl["bytes"] / 1e6)) if mb else "",
                       middle, low, high, r["p99_us"] / 1000, r["cpu_us"], r["cpu_ratio"],
                       r["hwm_kib"], r["dirty_kib"], r["binary_kib"], r["errors"],
                       r["no_reply"]))
    return "\n".join(out) + "\n"


def _xml(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def chart_svg(sections, title):
    """An SVG chart of sections [(workload, rows)]: for each workload one bar
    per server, its median ratio to the workload's reference, a line over
    the lowest to the highest round, and the reference's 1.0 marked."""
    label_w, bar_w, row_h, head_h, pad = 250, 330, 15, 22, 8
    width = label_w + bar_w + 60
    scale_top = max([1.0] + [r["ratio_spread"][2] for _, rows in sections for r in rows])
    scale_top = max(1.0, min(scale_top, 4.0)) * 1.05

    def x_of(ratio):
        return label_w + bar_w * min(ratio, scale_top) / scale_top

    parts = []
    y = 30
    for wl, rows in sections:
        parts.append('<text x="%d" y="%d" text-anchor="start" font-weight="bold">'
                     '%s (against %s)</text>'
                     % (pad, y + 14, _xml(wl["title"]), _xml(wl["reference"])))
        y += head_h
        top = y
        for r in rows:
            low, middle, high = r["ratio_spread"]
            mine = r["server"] == "qbweb"
            parts.append('<text x="%d" y="%d"%s>%s</text>'
                         % (label_w - 6, y + 11, ' font-weight="bold"' if mine else "",
                            _xml(r["server"])))
            parts.append('<rect x="%d" y="%d" width="%.1f" height="%d" fill="%s"/>'
                         % (label_w, y + 2, x_of(middle) - label_w, row_h - 4,
                            "#d9480f" if mine else "#4a6fa5"))
            parts.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#222"/>'
                         % (x_of(low), y + row_h // 2, x_of(high), y + row_h // 2))
            parts.append('<text x="%.1f" y="%d" text-anchor="start">%.2f</text>'
                         % (x_of(max(middle, high)) + 4, y + 11, middle))
            y += row_h
        parts.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#000" '
                     'stroke-dasharray="3,2"/>' % (x_of(1.0), top - 2, x_of(1.0), y + 2))
        y += pad
    height = y + 24
    return "\n".join(
        ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
         'viewBox="0 0 %d %d" font-family="sans-serif" font-size="11">'
         % (width, height, width, height),
         '<rect width="100%" height="100%" fill="#fff"/>',
         '<text x="%d" y="16" font-size="13" font-weight="bold">%s</text>'
         % (pad, _xml(title)),
         '<g text-anchor="end">'] + parts +
        ['</g>',
         '<text x="%d" y="%d">bar: median of the rounds of rate / reference\'s rate in the same '
         'round; line: lowest to highest round; dashed: 1.0</text>' % (pad, height - 8),
         '</svg>', ""])


def report_write(args, report, everything, sections, where):
    """Prints the report's lines, and writes what was measured as JSON to
    --json and the chart of the sections to --svg, if asked; where names
    the machine in the chart's title."""
    print("\n".join(report))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(everything, f, indent=1)
    if args.svg:
        write_chart(args.svg, sections, "qbweb and the others against the floor, " + where)


def write_chart(path, sections, title):
    with open(path, "w") as f:
        f.write(chart_svg(sections, title))
    log("chart written to %s" % path)


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()
