"""Helpers shared by the load report (report.py) and its section modules (sections/*.py):
finding figures among the JSON lines of a run, formatting them, and building table rows."""


def find(rows, **kw):
    """The first row whose fields have all the values given."""
    for r in rows:
        if all(r.get(k) == v for k, v in kw.items()):
            return r
    return None


def ok(r):
    """True for a row of a completed run with a figure above zero."""
    return r is not None and r.get("complete", True) and r.get("msgs_per_s", r.get("req_per_s", 0)) > 0


def fmt_rate(v):
    if v >= 1e6:
        return "%.2f M" % (v / 1e6)
    if v >= 1e3:
        return "%.1f k" % (v / 1e3)
    return "%.0f" % v


def fmt_ms(us):
    return "-" if us is None or us < 0 else "%.2f" % (us / 1000.0)


def fmt_share(v):
    return "-" if v is None or v < 0 else "%.0f%%" % (v * 100)


def table(head, lines):
    """A markdown table."""
    out = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    out += ["| " + " | ".join(str(c) for c in l) + " |" for l in lines]
    return out


def best_runs(rows, key_fields, figure):
    """Repeated runs of one configuration (rows equal in key_fields) become their best run by
    `figure` (other load on the machine only ever slows a run down), with the number of runs
    and the range of the figure added as runs, <figure>_min and <figure>_max."""
    order, groups = [], {}
    for r in rows:
        key = tuple(r.get(k) for k in key_fields)
        if key not in groups:
            groups[key] = []
            order.append(key)
        groups[key].append(r)
    res = []
    for key in order:
        runs = sorted(groups[key], key=lambda x: x.get(figure, 0))
        m = dict(runs[-1])
        m["runs"] = len(runs)
        m[figure + "_min"] = runs[0].get(figure, 0)
        m[figure + "_max"] = runs[-1].get(figure, 0)
        res.append(m)
    return res


def generator_bound(r, share=0.9):
    """True when the load generator of run r used (nearly) all the processors it had, so that
    it, not the server, may have set the figure: then the figure is only a floor of what the
    server can do. Runs before the generator's processors were recorded had four."""
    if r is None or r.get("gen_cpu_share") is None:
        return False
    return r["gen_cpu_share"] >= share * r.get("gen_threads", 4)


def bound_note(v, p, peer_name="peer"):
    """', bound by the generator (...)' naming whose run was, or ''."""
    who = [n for n, r in (("Vornet", v), (peer_name, p)) if generator_bound(r)]
    return ", bound by the generator (%s)" % " and ".join(who) if who else ""


def median_runs(rows, key_fields, figure):
    """Repeated runs of one configuration (rows equal in key_fields) become their median run by
    `figure` (the run itself, so that its latency and CPU figures belong to it), with the number
    of runs, the number of those that failed and the range of the figure of the completed runs
    added as runs, failed_runs, <figure>_min and <figure>_max. With an even number of completed
    runs the lower middle one is taken; with none completed, the last failed run stands."""
    order, groups = [], {}
    for r in rows:
        key = tuple(r.get(k) for k in key_fields)
        if key not in groups:
            groups[key] = []
            order.append(key)
        groups[key].append(r)
    res = []
    for key in order:
        done = sorted((r for r in groups[key] if ok(r)), key=lambda x: x.get(figure, 0))
        m = dict(done[(len(done) - 1) // 2] if done else groups[key][-1])
        m["runs"] = len(groups[key])
        m["failed_runs"] = len(groups[key]) - len(done)
        m[figure + "_min"] = done[0].get(figure, 0) if done else 0
        m[figure + "_max"] = done[-1].get(figure, 0) if done else 0
        res.append(m)
    return res


def figure_of(r, figure):
    """The figure of a completed run, or None."""
    if r is None or not r.get("complete", True):
        return None
    v = r.get(figure)
    return v if isinstance(v, (int, float)) and v >= 0 else None


def ratio_cell(v, p, figure, fmt=fmt_rate):
    """'1.23x (the peer's figure)' for Vornet's run v against a peer's run p, or why not."""
    if p is None:
        return "-"
    pv, vv = figure_of(p, figure), figure_of(v, figure)
    if not pv:
        return "failed"
    if vv is None:
        return "- (%s)" % fmt(pv)
    return "%.2fx (%s)" % (vv / pv, fmt(pv))


def target_row(name, v, p, figure, unit, min_ratio, latency=True):
    """(comparison, Vornet, peer, Vornet / peer, target, met) for a target of at least
    min_ratio times the peer's figure, and with latency=True a p99 no worse than the peer's."""
    target = ">= %gx%s" % (min_ratio, ", p99 no worse" if latency else "")
    if not ok(v) or not ok(p):
        return (name, fmt_rate(v[figure]) + unit if ok(v) else "-",
                fmt_rate(p[figure]) + unit if ok(p) else "-", "-", target, "not measured")
    r = v[figure] / p[figure]
    met = r >= min_ratio and (not latency or v["p99_us"] <= p["p99_us"])
    lat = "p99 %s vs %s ms" % (fmt_ms(v.get("p99_us")), fmt_ms(p.get("p99_us")))
    return (name, fmt_rate(v[figure]) + unit, fmt_rate(p[figure]) + unit, "%.2fx" % r, target,
            ("yes" if met else "NO") + ", " + lat)


def probe_note(rows, tool, titles):
    """The line that says which servers passed the check of `tool` run before the loads, and
    which failed it (so were not measured), with a blank line after; nothing without checks."""
    probes = [r for r in rows if r.get("tool") == tool]
    if not probes:
        return []
    passed = [titles.get(r["label"], r["label"]) for r in probes if r.get("complete")]
    failed = ["%s (%s)" % (titles.get(r["label"], r["label"]), r.get("error", ""))
              for r in probes if not r.get("complete")]
    return ["Message conventions checked by `%s` before any run: passed by %s%s."
            % (tool, ", ".join(passed) or "none", "; failed, so not measured: " + ", ".join(failed) if failed else ""),
            ""]


def idle_memory_table(rows, run, relays, titles, vs_head):
    """The table of the idle scenario: each relay's resident memory before and after its users,
    the bytes per user and Vornet's bytes per user against it (column vs_head). run(rows,
    relay, "idle") finds a relay's run."""
    lines = []
    vb = figure_of(run(rows, "vornet", "idle"), "rss_per_client_b")
    for relay in relays:
        r = run(rows, relay, "idle")
        b = figure_of(r, "rss_per_client_b")
        if b is None:
            continue
        rel = "%.2fx" % (vb / b) if vb is not None and b > 0 else "-"
        lines.append((titles[relay], r["rss_before_kib"], r["rss_after_kib"], "%.0f" % b, rel))
    return table(["server", "RSS before KiB", "RSS after KiB", "bytes per user", vs_head], lines)
