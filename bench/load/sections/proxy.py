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
        lines.append([title, rl.fmt_rate(fig) + " req/s" if fig else "-",
                      rl.ratio_cell(v, rl.find(b, label="nginx", file=f), "req_per_s")])
    return [("Vornet / nginx proxy_pass in front of the same nginx upstream, in the same run (best runs; "
             "above 1: Vornet relays more), nginx's figure in brackets.",
             ["answer", "Vornet", TITLES["nginx"]], lines)]


def targets(rows):
    return []


def details(rows):
    b = best(rows)
    if not b:
        return []
    md = ["#### All runs", "",
          "wrk, 2 threads, 20 keep-alive connections to the proxy; each proxy opens a new upstream connection "
          "per request; each row is the best of %d runs (range beside it)." % b[0].get("runs", 1), ""]
    lines = []
    for f, title in FILES:
        for s in ("vornet", "nginx"):
            r = rl.find(b, label=s, file=f)
            if r:
                lines.append((TITLES[s], title, rl.fmt_rate(r["req_per_s"]),
                              "%s - %s" % (rl.fmt_rate(r["req_per_s_min"]), rl.fmt_rate(r["req_per_s_max"])),
                              rl.fmt_ms(r["p50_us"]), rl.fmt_ms(r["p99_us"]), r.get("non_2xx", 0)))
    md += rl.table(["proxy", "answer", "req/s", "range", "p50 ms", "p99 ms", "non-2xx"], lines)
    md.append("")
    return md
