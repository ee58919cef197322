"""Report of the WebSocket echo section (sections/echo.sh): the library's echo example beside
Node.js ws, as ratios, the linearity of large echoes, and the table of all runs."""

import report_lib as rl

TITLE = "WebSocket echo"
SERVERS = ["vornet", "node"]
TITLES = {"vornet": "Vornet example_ws_echo", "node": "Node.js ws"}
# (load, figure, unit): large messages in MiB/s, small ones in messages per second
LOADS = [("1 MiB", "mib_per_s", " MiB/s"), ("16 MiB", "mib_per_s", " MiB/s"),
         ("16 MiB x2", "mib_per_s", " MiB/s"), ("1 KB", "msgs_per_s", " msgs/s")]
LOAD_TITLES = {"1 MiB": "1 MiB, one client", "16 MiB": "16 MiB, one client",
               "16 MiB x2": "16 MiB, two clients at once", "1 KB": "1 KB, 1,000 clients"}


def best(rows, figure):
    return rl.best_runs([r for r in rows if r.get("tool") == "wsecho"], ("label", "load"), figure)


def run(rows, server, load):
    return rl.find(rows, label=server, load=load)


def load_title(load, r):
    if load == "1 KB" and r is not None and r.get("clients"):
        return "1 KB, {:,} clients".format(r["clients"])
    return LOAD_TITLES[load]


def fmt(v, unit):
    return (rl.fmt_rate(v) if unit == " msgs/s" else "%.0f" % v) + unit


def ratio_tables(rows):
    head = ["load", "Vornet", TITLES["node"]]
    lines = []
    for load, figure, unit in LOADS:
        b = best(rows, figure)
        v = run(b, "vornet", load)
        if v is None and run(b, "node", load) is None:
            continue
        fig = rl.figure_of(v, figure)
        lines.append([load_title(load, v or run(b, "node", load)), fmt(fig, unit) if fig else "-",
                      rl.ratio_cell(v, run(b, "node", load), figure, fmt=lambda x, u=unit: fmt(x, u))])
    return [("Vornet / Node.js ws for the same echoes in the same run (best runs; above 1: Vornet is "
             "faster), the peer's figure in brackets.", head, lines)]


def targets(rows):
    # Linear time: a 16 MiB message goes through at about the rate of 1 MiB ones (a cost
    # quadratic in the size would make it 16 times slower). Caches hold 1 MiB and not 16, so
    # half the rate is the bound.
    b = best(rows, "mib_per_s")
    small, large = run(b, "vornet", "1 MiB"), run(b, "vornet", "16 MiB")
    if not rl.ok(small) or not rl.ok(large):
        return []
    r = large["mib_per_s"] / small["mib_per_s"]
    return [("echo 16 MiB vs 1 MiB, MiB/s (linear time)", "%.0f MiB/s" % large["mib_per_s"],
             "%.0f MiB/s" % small["mib_per_s"], "%.2fx" % r, ">= 0.5x", "yes" if r >= 0.5 else "NO")]


def details(rows):
    if not any(r.get("tool") == "wsecho" for r in rows):
        return []
    md = ["#### All runs", "",
          "wsecho: every client sends a binary message and waits for its echo before the next; "
          "the clock runs from the first message to the last echo. Each row is the best of its "
          "runs (the range of all runs beside it).", ""]
    lines = []
    for load, figure, unit in LOADS:
        b = best(rows, figure)
        for s in SERVERS:
            r = run(b, s, load)
            if r is None:
                continue
            done = r.get("complete")
            lines.append((TITLES[s], load_title(load, r), r.get("echoed", 0),
                          "%.3f" % r.get("elapsed_s", 0) if done else "-",
                          fmt(r.get(figure, 0), unit) if done else r.get("error", "failed"),
                          "%s - %s" % (fmt(r[figure + "_min"], unit), fmt(r[figure + "_max"], unit))))
    md += rl.table(["server", "load", "echoes", "seconds", "best", "range"], lines)
    md.append("")
    return md
