"""Report of the chat section (sections/chat.sh): the ratio table of Vornet's chat against
every relay, the targets, the tables of all figures and the plot of msgs/s against N. Every
load ran several times (the relays taking turns); each figure is that of the median run."""

import os

import report_lib as rl

TITLE = "Chat relays"
RELAYS = ["vornet", "bun", "lws", "node", "beast", "raw", "raw-batch"]
TITLES = {
    "vornet": "Vornet chat",
    "bun": "Bun",
    "lws": "libwebsockets",
    "node": "Node.js ws",
    "beast": "Boost.Beast",
    "raw": "raw send() per frame",
    "raw-batch": "raw send() per turn",
}
SMALL, BIG = 64, 1024
WINDOWS = (16, 4)  # messages in flight per sender
# (row title, scenario, clients, message size) of the ratio table, once per window
RATIO_ROWS = [
    ("public N=100, 64 B", "public", 100, SMALL),
    ("public N=900, 64 B", "public", 900, SMALL),
    ("public N=100, 1 KB", "public", 100, BIG),
    ("public N=900, 1 KB", "public", 900, BIG),
    ("private N=100, 64 B", "private", 100, SMALL),
]
KEY = ("label", "scenario", "clients", "size", "window")


def medians(rows):
    """The median run of every load and relay; other lines (checks, idle users) as they are."""
    loads = [r for r in rows if r.get("tool") == "wsload" and r.get("scenario") in ("public", "private")]
    rest = [r for r in rows if r not in loads]
    return rl.median_runs(loads, KEY, "msgs_per_s") + rest


def run(rows, relay, scenario, clients=None, size=None, window=None):
    kw = {"tool": "wsload", "scenario": scenario, "label": relay}
    if clients is not None:
        kw["clients"] = clients
    if size is not None:
        kw["size"] = size
    if window is not None:
        kw["window"] = window
    return rl.find(rows, **kw)


def windows(rows):
    have = {r.get("window") for r in rows if r.get("tool") == "wsload" and r.get("scenario") != "idle"}
    return [w for w in WINDOWS if w in have] + sorted(w for w in have if w not in WINDOWS and w is not None)


def in_flight(w):
    return "%d in flight" % w


def peers(rows):
    return [r for r in RELAYS[1:] if any(x.get("label") == r for x in rows if x.get("tool") == "wsload")]


def ratio_tables(rows):
    rows = medians(rows)
    ps = peers(rows)
    head = ["load", "Vornet"] + [TITLES[p] for p in ps]
    lines = []
    for w in windows(rows):
        for title, scenario, n, size in RATIO_ROWS:
            v = run(rows, "vornet", scenario, n, size, w)
            if v is None and not any(run(rows, p, scenario, n, size, w) for p in ps):
                continue
            fig = rl.figure_of(v, "msgs_per_s")
            line = ["%s, %s" % (title, in_flight(w)), rl.fmt_rate(fig) + " msgs/s" if fig else "-"]
            line += [rl.ratio_cell(v, run(rows, p, scenario, n, size, w), "msgs_per_s") for p in ps]
            lines.append(line)
    v = run(rows, "vornet", "idle")
    fig = rl.figure_of(v, "rss_per_client_b")
    line = ["idle memory per user (lower is better)", "%.0f B" % fig if fig is not None else "-"]
    line += ["" if p.startswith("raw") else
             rl.ratio_cell(v, run(rows, p, "idle"), "rss_per_client_b", fmt=lambda b: "%.0f B" % b) for p in ps]
    lines.append(line)
    return [("Vornet / peer for the same load in the same run (median runs; above 1: Vornet delivers "
             "more; for memory, below 1: Vornet needs less), the peer's figure in brackets.", head, lines)]


def targets(rows):
    rows = medians(rows)
    res = []
    for n in (100, 500):
        for p in ("node", "beast"):
            res.append(rl.target_row("public N=%d, 64 B, 16 in flight vs %s" % (n, TITLES[p]),
                                     run(rows, "vornet", "public", n, SMALL, 16),
                                     run(rows, p, "public", n, SMALL, 16), "msgs_per_s", " msgs/s", 2.0))
    for w in windows(rows):
        for _, scenario, n, size in RATIO_ROWS[:4]:
            v = run(rows, "vornet", scenario, n, size, w)
            if v is None:
                continue
            name = "public N=%d, %s, %s" % (n, "1 KB" if size == BIG else "%d B" % size, in_flight(w))
            res.append(rl.target_row(name + " vs Bun", v, run(rows, "bun", scenario, n, size, w), "msgs_per_s",
                                     " msgs/s", 1.2))
            res.append(rl.target_row(name + " vs libwebsockets", v, run(rows, "lws", scenario, n, size, w),
                                     "msgs_per_s", " msgs/s", 5.0, latency=False))
        v = run(rows, "vornet", "private", window=w)
        if v is not None:
            name = "private N=%d, %s" % (v.get("clients", 100), in_flight(w))
            res.append(rl.target_row(name + " vs Bun", v, run(rows, "bun", "private", window=w), "msgs_per_s",
                                     " msgs/s", 1.2))
            res.append(rl.target_row(name + " vs libwebsockets", v, run(rows, "lws", "private", window=w),
                                     "msgs_per_s", " msgs/s", 2.0, latency=False))
    v = run(rows, "vornet", "idle")
    b = rl.figure_of(v, "rss_per_client_b")
    if b is None:
        res.append(("idle user memory", "-", "", "", "<= 2048 B", "not measured"))
    else:
        res.append(("idle user memory (%d users)" % v["clients"], "%.0f B" % b, "", "", "<= 2048 B",
                    "yes" if b <= 2048 else "NO"))
    return res


def spread(r):
    """The range of the completed runs and how many there were (failed ones named)."""
    txt = "%s - %s (%d)" % (rl.fmt_rate(r.get("msgs_per_s_min", 0)), rl.fmt_rate(r.get("msgs_per_s_max", 0)),
                            r.get("runs", 1) - r.get("failed_runs", 0))
    if r.get("failed_runs"):
        txt += ", %d failed" % r["failed_runs"]
    return txt


def load_lines(rows, scenario, size, n, w):
    lines = []
    v = run(rows, "vornet", scenario, n, size, w)
    for relay in RELAYS:
        r = run(rows, relay, scenario, n, size, w)
        if not r:
            continue
        if not rl.ok(r):
            lines.append((n, w, TITLES[relay], "failed: " + r.get("error", ""), "", "", "", "", "", "", "", ""))
            continue
        rel = "%.2fx" % (v["msgs_per_s"] / r["msgs_per_s"]) if rl.ok(v) else "-"
        lines.append((n, w, TITLES[relay], rl.fmt_rate(r["msgs_per_s"]), spread(r), "%.2f" % r.get("wall_s", 0),
                      rl.fmt_ms(r["p50_us"]), rl.fmt_ms(r["p99_us"]), rl.fmt_share(r.get("server_cpu_share")),
                      rl.fmt_share(r.get("gen_cpu_share")), rl.fmt_share(r.get("gen_thread_max_share")), rel))
    return lines


HEAD = ["N", "in flight", "server", "msgs/s", "range (runs)", "run s", "p50 ms", "p99 ms", "server CPU",
        "generator CPU", "busiest generator thread", "Vornet / this"]


def fan_out_table(rows, size):
    pub = [r for r in rows if r.get("scenario") == "public" and r.get("size") == size]
    lines = []
    for n in sorted({r.get("clients") for r in pub if r.get("clients")}):
        for w in windows(pub):
            lines += load_lines(rows, "public", size, n, w)
    return rl.table(HEAD, lines)


def details(rows):
    rows = medians(rows)
    md = rl.probe_note(rows, "chatprobe", TITLES)
    pub = [r for r in rows if r.get("scenario") == "public" and r.get("tool") == "wsload"]
    if pub:
        r0 = pub[0]
        md.append("#### Public messages")
        md.append("")
        timed = r0.get("duration_s", 0) > 0
        md.append("%s of the N users each send %s, with at most the given number of messages in flight "
                  "(not yet delivered to all); every message reaches the other N-1 users. msgs/s = frames "
                  "received by all users over the wall time (from the first send to the last delivery, the "
                  "\"run s\" column); latency from the send stamp to the receipt of each frame; CPU = share of one "
                  "core over the run (the generator, wsload, uses %s threads, each on its own share of the "
                  "connections; the relay has one core, so its CPU is set beside the busiest generator thread). "
                  "Every load ran %s, the relays taking turns and each round starting one relay further on; each "
                  "row is the median run, with the range of all completed runs beside it."
                  % (r0.get("senders"),
                     "for %.1f s" % r0["duration_s"] if timed else "%s messages" % r0.get("messages"),
                     r0.get("threads"), "%d times" % r0.get("runs", 1) if r0.get("runs", 1) > 1 else "once"))
        md.append("")
        for size in sorted({r.get("size") for r in pub}):
            md.append("Messages of %s:" % ("1 KB" if size == BIG else "%d bytes" % size))
            md.append("")
            md += fan_out_table(rows, size)
            md.append("")
            if size == SMALL:
                md.append("![delivered msgs/s against N](results/msgs_vs_n.png)")
                md.append("")

    priv = [r for r in rows if r.get("scenario") == "private"]
    if priv:
        md.append("#### Private messages")
        md.append("")
        p0 = priv[0]
        md.append("All %s users send private messages ('>' + 35-byte name field + %s bytes of text)%s, each to "
                  "one other user." % (p0.get("clients"), p0.get("size"),
                                       " for %.1f s" % p0["duration_s"] if p0.get("duration_s", 0) > 0
                                       else ", %s each" % p0.get("messages")))
        md.append("")
        lines = []
        for w in windows(priv):
            lines += load_lines(rows, "private", p0.get("size"), p0.get("clients"), w)
        md += rl.table(HEAD, lines)
        md.append("")

    idle = [r for r in rows if r.get("scenario") == "idle"]
    if idle:
        md.append("#### Memory of idle users")
        md.append("")
        md.append("Resident memory (VmRSS) of a freshly started server before and after %s users "
                  "connected, upgraded and named themselves." % idle[0].get("clients"))
        md.append("")
        md += rl.idle_memory_table(rows, run, RELAYS, TITLES, "Vornet / this")
        md.append("")
    return md


def plots(rows, ctx):
    """msgs_vs_n.dat and msgs_vs_n.gp: one column per relay, one row per N (64-byte messages)."""
    rows = medians(rows)
    pub = [r for r in rows if r.get("scenario") == "public" and r.get("size") == SMALL and r.get("window") == 16]
    ns = sorted({r.get("clients") for r in pub if r.get("clients")})
    have = [relay for relay in RELAYS if any(r.get("label") == relay and rl.ok(r) for r in pub)]
    with open(os.path.join(ctx.results, "msgs_vs_n.dat"), "w") as f:
        f.write("# N " + " ".join(have) + "\n")
        for n in ns:
            vals = []
            for relay in have:
                r = run(rows, relay, "public", n, SMALL, 16)
                vals.append("%.0f" % r["msgs_per_s"] if rl.ok(r) else "NaN")
            f.write("%d %s\n" % (n, " ".join(vals)))
    with open(os.path.join(ctx.results, "msgs_vs_n.gp"), "w") as f:
        f.write("set terminal pngcairo size 900,560 font 'sans,10'\n")
        # Paths relative to the results folder: run.sh runs gnuplot there.
        f.write("set output 'msgs_vs_n.png'\n")
        f.write("set title 'Chat fan-out, 64-byte messages, 16 in flight: delivered messages per second "
                "(%s, nproc %s)'\n"
                % (ctx.date, ctx.nproc))
        f.write("set xlabel 'connected users N'\nset ylabel 'delivered msgs/s'\n")
        f.write("set logscale y\nset grid\nset key outside right\nset datafile missing 'NaN'\n")
        plots_ = ["'msgs_vs_n.dat' using 1:%d with linespoints lw 2 title '%s'" % (i + 2, TITLES[relay])
                  for i, relay in enumerate(have)]
        f.write("plot " + ", \\\n     ".join(plots_) + "\n")
