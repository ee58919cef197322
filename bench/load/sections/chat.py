"""Report of the chat section (sections/chat.sh): the ratio table of Vornet's chat against
every relay, the targets, the tables of all figures and the plot of msgs/s against N."""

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
# (row title, scenario, clients, message size) of the ratio table
RATIO_ROWS = [
    ("public N=100, 64 B", "public", 100, SMALL),
    ("public N=900, 64 B", "public", 900, SMALL),
    ("public N=100, 1 KB", "public", 100, BIG),
    ("public N=900, 1 KB", "public", 900, BIG),
    ("private N=100, 64 B", "private", 100, SMALL),
]


def run(rows, relay, scenario, clients=None, size=None):
    kw = {"tool": "wsload", "scenario": scenario, "label": relay}
    if clients is not None:
        kw["clients"] = clients
    if size is not None:
        kw["size"] = size
    return rl.find(rows, **kw)


def peers(rows):
    return [r for r in RELAYS[1:] if any(x.get("label") == r for x in rows if x.get("tool") == "wsload")]


def ratio_tables(rows):
    ps = peers(rows)
    head = ["load", "Vornet"] + [TITLES[p] for p in ps]
    lines = []
    for title, scenario, n, size in RATIO_ROWS:
        v = run(rows, "vornet", scenario, n, size)
        fig = rl.figure_of(v, "msgs_per_s")
        line = [title, rl.fmt_rate(fig) + " msgs/s" if fig else "-"]
        line += [rl.ratio_cell(v, run(rows, p, scenario, n, size), "msgs_per_s") for p in ps]
        lines.append(line)
    v = run(rows, "vornet", "idle")
    fig = rl.figure_of(v, "rss_per_client_b")
    line = ["idle memory per user (lower is better)", "%.0f B" % fig if fig is not None else "-"]
    line += ["" if p.startswith("raw") else
             rl.ratio_cell(v, run(rows, p, "idle"), "rss_per_client_b", fmt=lambda b: "%.0f B" % b) for p in ps]
    lines.append(line)
    return [("Vornet / peer for the same load in the same run (above 1: Vornet delivers more; for "
             "memory, below 1: Vornet needs less), the peer's figure in brackets.", head, lines)]


def targets(rows):
    res = []
    for n in (100, 500):
        for p in ("node", "beast"):
            res.append(rl.target_row("public N=%d, 64 B vs %s" % (n, TITLES[p]), run(rows, "vornet", "public", n, SMALL),
                                     run(rows, p, "public", n, SMALL), "msgs_per_s", " msgs/s", 2.0))
    for _, scenario, n, size in RATIO_ROWS[:4]:
        name = "public N=%d, %s" % (n, "1 KB" if size == BIG else "%d B" % size)
        v = run(rows, "vornet", scenario, n, size)
        res.append(rl.target_row(name + " vs Bun", v, run(rows, "bun", scenario, n, size), "msgs_per_s", " msgs/s", 1.2))
        res.append(rl.target_row(name + " vs libwebsockets", v, run(rows, "lws", scenario, n, size), "msgs_per_s",
                                 " msgs/s", 5.0, latency=False))
    res.append(rl.target_row("private N=100 vs Bun", run(rows, "vornet", "private"), run(rows, "bun", "private"),
                             "msgs_per_s", " msgs/s", 1.2, latency=False))
    v = run(rows, "vornet", "idle")
    b = rl.figure_of(v, "rss_per_client_b")
    if b is None:
        res.append(("idle user memory", "-", "", "", "<= 2048 B", "not measured"))
    else:
        res.append(("idle user memory (%d users)" % v["clients"], "%.0f B" % b, "", "", "<= 2048 B",
                    "yes" if b <= 2048 else "NO"))
    return res


def fan_out_table(rows, size):
    pub = [r for r in rows if r.get("scenario") == "public" and r.get("size") == size]
    lines = []
    for n in sorted({r.get("clients") for r in pub if r.get("clients")}):
        v = run(rows, "vornet", "public", n, size)
        for relay in RELAYS:
            r = run(rows, relay, "public", n, size)
            if not r:
                continue
            if not rl.ok(r):
                lines.append((n, TITLES[relay], "failed: " + r.get("error", ""), "", "", "", "", "", ""))
                continue
            rel = "%.2fx" % (v["msgs_per_s"] / r["msgs_per_s"]) if rl.ok(v) else "-"
            lines.append((n, TITLES[relay], rl.fmt_rate(r["msgs_per_s"]), rl.fmt_ms(r["p50_us"]),
                          rl.fmt_ms(r["p99_us"]), rl.fmt_share(r.get("server_cpu_share")),
                          rl.fmt_share(r.get("gen_cpu_share")), rl.fmt_share(r.get("gen_thread_max_share")), rel))
    return rl.table(["N", "server", "msgs/s", "p50 ms", "p99 ms", "server CPU", "generator CPU",
                     "busiest generator thread", "Vornet / this"], lines)


def details(rows):
    md = rl.probe_note(rows, "chatprobe", TITLES)
    pub = [r for r in rows if r.get("scenario") == "public" and r.get("tool") == "wsload"]
    if pub:
        r0 = pub[0]
        md.append("#### Public messages")
        md.append("")
        md.append("%s of the N users each send M messages (window %s per sender); every message reaches the "
                  "other N-1 users. msgs/s = frames received by all users over the wall time; latency from the "
                  "send stamp to the receipt of each frame; CPU = share of one core over the run (the generator, "
                  "wsload, uses %s threads, each on its own share of the connections; the relay has one core, so "
                  "its CPU is set beside the busiest generator thread)."
                  % (r0.get("senders"), r0.get("window"), r0.get("threads")))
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
        md.append("All %s users send %s private messages ('>' + 35-byte name field + %s bytes of text), "
                  "each to one other user." % (priv[0].get("clients"), priv[0].get("messages"), priv[0].get("size")))
        md.append("")
        lines = []
        v = run(rows, "vornet", "private")
        for relay in RELAYS:
            r = run(rows, relay, "private")
            if r and rl.ok(r):
                rel = "%.2fx" % (v["msgs_per_s"] / r["msgs_per_s"]) if rl.ok(v) else "-"
                lines.append((TITLES[relay], rl.fmt_rate(r["msgs_per_s"]), rl.fmt_ms(r["p50_us"]),
                              rl.fmt_ms(r["p99_us"]), rl.fmt_share(r.get("server_cpu_share")),
                              rl.fmt_share(r.get("gen_cpu_share")), rl.fmt_share(r.get("gen_thread_max_share")), rel))
            elif r:
                lines.append((TITLES[relay], "failed: " + r.get("error", ""), "", "", "", "", "", ""))
        md += rl.table(["server", "msgs/s", "p50 ms", "p99 ms", "server CPU", "generator CPU",
                        "busiest generator thread", "Vornet / this"], lines)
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
    pub = [r for r in rows if r.get("scenario") == "public" and r.get("size") == SMALL]
    ns = sorted({r.get("clients") for r in pub if r.get("clients")})
    have = [relay for relay in RELAYS if any(r.get("label") == relay and rl.ok(r) for r in pub)]
    with open(os.path.join(ctx.results, "msgs_vs_n.dat"), "w") as f:
        f.write("# N " + " ".join(have) + "\n")
        for n in ns:
            vals = []
            for relay in have:
                r = run(rows, relay, "public", n, SMALL)
                vals.append("%.0f" % r["msgs_per_s"] if rl.ok(r) else "NaN")
            f.write("%d %s\n" % (n, " ".join(vals)))
    with open(os.path.join(ctx.results, "msgs_vs_n.gp"), "w") as f:
        f.write("set terminal pngcairo size 900,560 font 'sans,10'\n")
        # Paths relative to the results folder: run.sh runs gnuplot there.
        f.write("set output 'msgs_vs_n.png'\n")
        f.write("set title 'Chat fan-out, 64-byte messages: delivered messages per second (%s, nproc %s)'\n"
                % (ctx.date, ctx.nproc))
        f.write("set xlabel 'connected users N'\nset ylabel 'delivered msgs/s'\n")
        f.write("set logscale y\nset grid\nset key outside right\nset datafile missing 'NaN'\n")
        plots_ = ["'msgs_vs_n.dat' using 1:%d with linespoints lw 2 title '%s'" % (i + 2, TITLES[relay])
                  for i, relay in enumerate(have)]
        f.write("plot " + ", \\\n     ".join(plots_) + "\n")
