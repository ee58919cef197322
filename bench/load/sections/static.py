"""Report of the static file section (sections/static.sh): the ratio table of Vornet's
example_http_server against nginx, h2o and Bun, the targets, and the table of all runs."""

import report_lib as rl

TITLE = "Static files"
SERVERS = ["vornet", "nginx", "h2o", "bun", "vornet-epoll"]
TITLES = {
    "vornet": "Vornet example_http_server",
    "nginx": "nginx (1 worker)",
    "h2o": "h2o (1 thread)",
    "bun": "Bun.serve",
    "vornet-epoll": "Vornet example_http_server -i epoll",
}
LOADS = [("1k.bin", True), ("1k.bin", False), ("1m.bin", True), ("1m.bin", False)]


def best(rows):
    return rl.best_runs([r for r in rows if r.get("tool") == "wrk"], ("label", "file", "keepalive"), "req_per_s")


def load_title(f, ka):
    return "%s %s" % ("1 KB" if f == "1k.bin" else "1 MB", "keep-alive" if ka else "close")


def run(rows, server, f, ka):
    return rl.find(rows, label=server, file=f, keepalive=ka)


def marked(v, p):
    return " wrk-bound" if rl.generator_bound(v) or rl.generator_bound(p) else ""


def with_bound(row, v, p, peer):
    """A target row whose last cell says whether a generator set a figure."""
    return row[:-1] + (row[-1] + rl.bound_note(v, p, peer),)


def ratio_tables(rows):
    b = best(rows)
    ps = [s for s in SERVERS[1:4] if any(r.get("label") == s for r in b)]
    head = ["file, connection", "Vornet"] + [TITLES[p] for p in ps]
    lines = []
    for f, ka in LOADS:
        v = run(b, "vornet", f, ka)
        fig = rl.figure_of(v, "req_per_s")
        lines.append([load_title(f, ka), rl.fmt_rate(fig) + " req/s" if fig else "-"] +
                     [rl.ratio_cell(v, run(b, p, f, ka), "req_per_s") + marked(v, run(b, p, f, ka)) for p in ps])
    tables = [("Vornet / peer for the same requests in the same run (best runs; above 1: Vornet answers "
               "more), the peer's figure in brackets; \"wrk-bound\" marks a comparison in which the "
               "generator used all its processors, so that the figure of that run is a floor.", head, lines)]
    if any(r.get("label") == "vornet-epoll" for r in b):
        eps = [s for s in ("nginx", "h2o", "vornet") if any(r.get("label") == s for r in b)]
        ehead = ["file, connection", "Vornet, epoll"] + [TITLES[p] for p in eps]
        elines = []
        for f, ka in LOADS:
            v = run(b, "vornet-epoll", f, ka)
            fig = rl.figure_of(v, "req_per_s")
            elines.append([load_title(f, ka), rl.fmt_rate(fig) + " req/s" if fig else "-"] +
                          [rl.ratio_cell(v, run(b, p, f, ka), "req_per_s") + marked(v, run(b, p, f, ka))
                           for p in eps])
        tables.append(("The same server on the epoll interface (`-i epoll`) / peer, in the same run; the last "
                       "column sets it beside itself on select().", ehead, elines))
    return tables


def targets(rows):
    b = best(rows)
    res = []
    for peer, f, ka, ratio in (("nginx", "1k.bin", True, 1.2), ("h2o", "1k.bin", True, 1.0),
                               ("h2o", "1k.bin", False, 1.0), ("h2o", "1m.bin", False, 1.0),
                               ("nginx", "1m.bin", True, 0.9), ("nginx", "1m.bin", False, 0.9)):
        v, p = run(b, "vornet", f, ka), run(b, peer, f, ka)
        res.append(with_bound(rl.target_row("static %s vs %s" % (load_title(f, ka), TITLES[peer].split(" ")[0]),
                                            v, p, "req_per_s", " req/s", ratio, latency=False), v, p,
                              TITLES[peer].split(" ")[0]))
    if any(r.get("label") == "vornet-epoll" for r in b):
        for peer in ("nginx", "h2o"):
            v, p = run(b, "vornet-epoll", "1k.bin", True), run(b, peer, "1k.bin", True)
            res.append(with_bound(rl.target_row("static 1 KB keep-alive, epoll vs %s" % TITLES[peer].split(" ")[0],
                                                v, p, "req_per_s", " req/s", 1.2 if peer == "nginx" else 1.0,
                                                latency=False), v, p, TITLES[peer].split(" ")[0]))
    return res


def details(rows):
    b = best(rows)
    if not b:
        return []
    md = []
    probes = [r for r in rows if r.get("tool") == "probe"]
    failed = ["%s (%s)" % (TITLES.get(r["label"], r["label"]), r.get("error", "")) for r in probes if not r.get("complete")]
    md.append("#### All runs")
    md.append("")
    threads = b[0].get("gen_threads", 4)
    md.append("wrk, %d threads (one per processor it has), 50 connections, the same folder served by every "
              "server; each server answered both files byte for byte before the runs%s. nginx runs with what its "
              "documentation recommends for static files: sendfile, tcp_nopush and tcp_nodelay, open_file_cache "
              "(from the first use), keep-alive connections that last the run, no access log; the 1 MB runs go to a "
              "second nginx without tcp_nopush, which on loopback stalls keep-alive answers of 1 MB on delayed "
              "acknowledgements (about 3 k against 7.6 to 10 k req/s) while it helps 1 KB ones. The servers run side "
              "by side and the runs alternate between them, each round starting one server further on and each run "
              "waiting until the server before it is idle; each row is the best of %d runs (the range of all runs "
              "beside it; the ratios compare best runs). Generator CPU is wrk's, all %d threads together; a run in "
              "which it reached %d%% (all its processors, nearly) is bound by the generator, and its figure is a "
              "floor (\"wrk\" in the bound column)."
              % (threads, "; failed that check, so not measured: " + ", ".join(failed) if failed else "",
                 b[0].get("runs", 1), threads, int(90 * threads)))
    md.append("")
    lines = []
    for f, ka in LOADS:
        v = run(b, "vornet", f, ka)
        for s in SERVERS:
            r = run(b, s, f, ka)
            if not r:
                continue
            rel = "%.2fx" % (v["req_per_s"] / r["req_per_s"]) if rl.ok(v) and rl.ok(r) else "-"
            lines.append((TITLES[s], f, "yes" if ka else "no", rl.fmt_rate(r["req_per_s"]),
                          "%s - %s" % (rl.fmt_rate(r["req_per_s_min"]), rl.fmt_rate(r["req_per_s_max"])),
                          rl.fmt_ms(r["p50_us"]), rl.fmt_ms(r["p99_us"]), rl.fmt_share(r.get("server_cpu_share")),
                          rl.fmt_share(r.get("gen_cpu_share")), "wrk" if rl.generator_bound(r) else "-",
                          r.get("non_2xx", 0), r.get("socket_errors") or "-", rel))
    md += rl.table(["server", "file", "keep-alive", "req/s", "range", "p50 ms", "p99 ms", "server CPU",
                    "generator CPU", "bound", "non-2xx", "socket errors", "Vornet / this"], lines)
    md.append("")
    return md
