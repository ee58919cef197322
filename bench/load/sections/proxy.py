"""Report of the reverse proxy section (sections/proxy.sh): Vornet's reverse proxy against
nginx's proxy_pass in front of the same nginx upstream."""

import report_lib as rl

TITLE = "Reverse proxy"
TITLES = {"vornet": "Vornet reverse proxy", "nginx": "nginx proxy_pass (1 worker)"}
FILES = [("1k.bin", "1 KB"), ("100k.bin", "100 KB")]


def best(rows):
    return rl.best_runs([r for r in rows if r.get("tool") == "wrk"], ("label", "file"), "req_per_s")


def ratio_tables(rows):
    b = best(rows)
    lines = []
    for f, title in FILES:
        v = rl.find(b, label="vornet", file=f)
        fig = rl.figure_of(v, "req_per_s")
        p = rl.find(b, label="nginx", file=f)
        bound = " wrk-bound" if rl.generator_bound(v) or rl.generator_bound(p) else ""
        lines.append([title, rl.fmt_rate(fig) + " req/s" if fig else "-",
                      rl.ratio_cell(v, p, "req_per_s") + bound])
    return [("Vornet / nginx proxy_pass in front of the same nginx upstream, in the same run (best runs; "
             "above 1: Vornet relays more), nginx's figure in brackets; \"wrk-bound\" marks a comparison in "
             "which the generator used all its processors.",
             ["answer", "Vornet", TITLES["nginx"]], lines)]


def targets(rows):
    b = best(rows)
    res = []
    for f, title, ratio in (("100k.bin", "100 KB", 1.0),):
        v, p = rl.find(b, label="vornet", file=f), rl.find(b, label="nginx", file=f)
        row = rl.target_row("reverse proxy %s vs nginx" % title, v, p, "req_per_s", " req/s", ratio, latency=False)
        res.append(row[:-1] + (row[-1] + rl.bound_note(v, p, "nginx"),))
    return res


def details(rows):
    b = best(rows)
    if not b:
        return []
    md = ["#### All runs", "",
          "wrk, %d threads (one per processor it has), 20 keep-alive connections to the proxy; each proxy opens a "
          "new upstream connection per request; the upstream nginx serves its files with sendfile and "
          "open_file_cache; the proxies share one processor, the upstream has another (when pinned); each row is "
          "the best of %d runs (range beside it), the runs alternating between the proxies. A run whose generator "
          "used all its processors is bound by it (\"wrk\" in the bound column)."
          % (b[0].get("gen_threads", 2), b[0].get("runs", 1)), ""]
    lines = []
    for f, title in FILES:
        for s in ("vornet", "nginx"):
            r = rl.find(b, label=s, file=f)
            if r:
                lines.append((TITLES[s], title, rl.fmt_rate(r["req_per_s"]),
                              "%s - %s" % (rl.fmt_rate(r["req_per_s_min"]), rl.fmt_rate(r["req_per_s_max"])),
                              rl.fmt_ms(r["p50_us"]), rl.fmt_ms(r["p99_us"]), rl.fmt_share(r.get("server_cpu_share")),
                              rl.fmt_share(r.get("upstream_cpu_share")), rl.fmt_share(r.get("gen_cpu_share")),
                              "wrk" if rl.generator_bound(r) else "-", r.get("non_2xx", 0)))
    md += rl.table(["proxy", "answer", "req/s", "range", "p50 ms", "p99 ms", "proxy CPU", "upstream CPU",
                    "generator CPU", "bound", "non-2xx"], lines)
    md.append("")
    return md
