"""Report of the many-users section (sections/many.sh): the chat on epoll against Bun,
libwebsockets and Node.js ws at N up to 10,000, the chat on select() beside it where select()
can hold the users, the memory of 10,000 idle users, and the targets."""

import report_lib as rl

TITLE = "Many users (the chat on epoll)"
RELAYS = ["vornet", "vornet-select", "bun", "lws", "node"]
TITLES = {
    "vornet": "Vornet chat, epoll",
    "vornet-select": "Vornet chat, select()",
    "bun": "Bun",
    "lws": "libwebsockets",
    "node": "Node.js ws",
}
PEERS = ["vornet-select", "bun", "lws", "node"]


def run(rows, relay, scenario, clients=None):
    kw = {"tool": "wsload", "scenario": scenario, "label": relay}
    if clients is not None:
        kw["clients"] = clients
    return rl.find(rows, **kw)


def present(rows, relays):
    return [r for r in relays if any(x.get("label") == r for x in rows if x.get("tool") == "wsload")]


def fan_ns(rows):
    return sorted({r.get("clients") for r in rows if r.get("scenario") == "public" and r.get("clients")})


def idle_row(rows, ps):
    v = run(rows, "vornet", "idle")
    fig = rl.figure_of(v, "rss_per_client_b")
    n = v.get("clients") if v else None
    line = ["idle memory per user%s (lower is better)" % (" at N=%d" % n if n else ""),
            "%.0f B" % fig if fig is not None else "-"]
    line += [rl.ratio_cell(v, run(rows, p, "idle"), "rss_per_client_b", fmt=lambda b: "%.0f B" % b)
             if run(rows, p, "idle") else "-" for p in ps]
    return line


def ratio_tables(rows):
    ps = present(rows, PEERS)
    head = ["load", "Vornet, epoll"] + [TITLES[p] for p in ps]
    lines = []
    for n in fan_ns(rows):
        v = run(rows, "vornet", "public", n)
        fig = rl.figure_of(v, "msgs_per_s")
        line = ["public N=%d, 64 B" % n, rl.fmt_rate(fig) + " msgs/s" if fig else "-"]
        line += [rl.ratio_cell(v, run(rows, p, "public", n), "msgs_per_s") for p in ps]
        lines.append(line)
    lines.append(idle_row(rows, ps))
    return [("Vornet's chat on epoll / peer for the same load in the same run (above 1: Vornet delivers more; "
             "for memory, below 1: Vornet needs less), the peer's figure in brackets; \"-\" where the peer "
             "did not run (select() holds fewer than 1024 users).", head, lines)]


def targets(rows):
    res = []
    n = max(fan_ns(rows) or [0])
    if n:
        res.append(rl.target_row("public N=%d, 64 B, epoll vs Bun" % n, run(rows, "vornet", "public", n),
                                 run(rows, "bun", "public", n), "msgs_per_s", " msgs/s", 1.2))
    v = run(rows, "vornet", "idle")
    b = rl.figure_of(v, "rss_per_client_b")
    if b is None:
        res.append(("idle user memory, epoll", "-", "", "", "<= 1024 B", "not measured"))
    else:
        res.append(("idle user memory, epoll (%d users)" % v["clients"], "%.0f B" % b, "", "", "<= 1024 B",
                    "yes" if b <= 1024 else "NO"))
    return res


def details(rows):
    md = rl.probe_note(rows, "chatprobe", TITLES)
    pub = [r for r in rows if r.get("scenario") == "public" and r.get("tool") == "wsload"]
    if pub:
        r0 = pub[0]
        md.append("#### Public messages to many users")
        md.append("")
        md.append("%s of the N users each send M messages of 64 bytes (window %s per sender); every message "
                  "reaches the other N-1 users, so delivered msgs/s is frames received by all users over the "
                  "wall time. Latency from the send stamp to the receipt of each frame; CPU = share of one core "
                  "over the run (wsload uses %s threads)." % (r0.get("senders"), r0.get("window"), r0.get("threads")))
        md.append("")
        lines = []
        for n in fan_ns(rows):
            v = run(rows, "vornet", "public", n)
            for relay in RELAYS:
                r = run(rows, relay, "public", n)
                if not r:
                    continue
                if not rl.ok(r):
                    lines.append((n, TITLES[relay], "failed: " + r.get("error", ""), "", "", "", "", ""))
                    continue
                rel = "%.2fx" % (v["msgs_per_s"] / r["msgs_per_s"]) if rl.ok(v) else "-"
                lines.append((n, TITLES[relay], rl.fmt_rate(r["msgs_per_s"]), rl.fmt_ms(r["p50_us"]),
                              rl.fmt_ms(r["p99_us"]), rl.fmt_share(r.get("server_cpu_share")),
                              rl.fmt_share(r.get("gen_thread_max_share")), rel))
        md += rl.table(["N", "server", "msgs/s", "p50 ms", "p99 ms", "server CPU", "busiest generator thread",
                        "Vornet epoll / this"], lines)
        md.append("")
    idle = [r for r in rows if r.get("scenario") == "idle"]
    if idle:
        md.append("#### Memory of many idle users")
        md.append("")
        md.append("Resident memory (VmRSS) of a freshly started server before and after %s users connected, "
                  "upgraded and named themselves." % idle[0].get("clients"))
        md.append("")
        md += rl.idle_memory_table(rows, run, RELAYS, TITLES, "Vornet epoll / this")
        md.append("")
    return md
