"""Report of the hostile-users section (sections/hostile.sh): the chat, Node.js ws and Bun under
users who never read and users who hold unfinished messages, with the relays' peak memory,
their drops and what the users who keep up received, and the targets."""

import report_lib as rl

TITLE = "Hostile users"
RELAYS = ["vornet", "node", "bun"]
TITLES = {"vornet": "Vornet chat", "node": "Node.js ws", "bun": "Bun"}
# attack: (what it is, Vornet's bound on peak resident memory in MiB, or None)
ATTACKS = {
    "nonreaders-5000": ("5,000 users who never read, beside a sender of 1 MB/s", 256),
    "drippers-2000": ("2,000 users holding 1 MiB of an unfinished frame each", 512),
    "drippers-10000": ("10,000 users holding 1 MiB of an unfinished frame each", None),
    "nonreaders-1000": ("1,000 users who never read, beside a sender of 1 MB/s", None),
    "drippers-500": ("500 users holding 1 MiB of an unfinished frame each", None),
    "nonreaders-20": ("20 users who never read", None),
    "drippers-20": ("20 users holding part of a frame each", None),
}


def run(rows, relay, attack):
    return rl.find(rows, tool="wsattack", label=relay, attack=attack)


def attacks(rows):
    seen = []
    for r in rows:
        a = r.get("attack")
        if r.get("tool") == "wsattack" and a and a not in seen:
            seen.append(a)
    return seen


def present(rows):
    return [x for x in RELAYS if any(r.get("label") == x for r in rows if r.get("tool") == "wsattack")]


def fmt_mib(kib):
    return "%.0f MiB" % (kib / 1024.0)


def peak(r):
    """The peak resident memory; when the watch stopped the relay at its cap, the high-water mark
    of its last reading, marked as cut."""
    if r is None or not r.get("complete"):
        return "-"
    text = fmt_mib(r.get("peak_rss_kib", 0))
    return "> %s (cut at %s)" % (fmt_mib(r["rss_cap_mib"] * 1024), text) if r.get("cap_hit") else text


def keepers(r):
    """Whether every reader got every message, in order."""
    if r is None or not r.get("complete"):
        return "-"
    whole = r["readers_complete"] == r["readers"] and r.get("readers_in_order") and not r.get("readers_lost")
    if whole:
        return "all %d got all %d" % (r["readers"], r["sent"])
    return "%d of %d got all %d (least %d)%s" % (r["readers_complete"], r["readers"], r["sent"],
                                                 r["readers_least"], ", out of order" if not r.get("readers_in_order") else "")


def drops(r):
    if r is None or not r.get("complete"):
        return "-"
    codes = ", ".join("%s: %d" % ("reset" if c == "-1" else c, n) for c, n in sorted(r.get("close_codes", {}).items()))
    text = "%d of %d" % (r["dropped"], r["hostile"])
    if codes:
        text += " (%s)" % codes
    if r.get("dropped") and r.get("last_drop_s", -1) >= 0:
        text += ", from %.1f to %.1f s" % (r["first_drop_s"], r["last_drop_s"])
    return text


def ratio_tables(rows):
    ps = present(rows)
    head = ["attack"] + [TITLES[p] for p in ps]
    lines = []
    for a in attacks(rows):
        lines.append([ATTACKS.get(a, (a, None))[0] + ", peak memory"] + [peak(run(rows, p, a)) for p in ps])
    return [("Peak resident memory (VmHWM) of each relay under the same attack in the same run; \"cut\": the "
             "relay's memory passed the watch's cap of 3 GiB and the watch stopped it (the figure is its high-water "
             "mark at the last reading, every 20 ms).", head, lines)]


def targets(rows):
    res = []
    for a in attacks(rows):
        what, bound = ATTACKS.get(a, (a, None))
        if bound is None:
            continue
        v = run(rows, "vornet", a)
        target = "<= %d MiB, readers get all" % bound
        if v is None or not v.get("complete"):
            res.append((what, "-", "", "", target, "not measured"))
            continue
        whole = v["readers_complete"] == v["readers"] and v.get("readers_in_order") and not v.get("readers_lost")
        met = not v.get("cap_hit") and v["peak_rss_kib"] <= bound * 1024 and whole
        peers = ", ".join("%s %s" % (TITLES[p], peak(run(rows, p, a))) for p in RELAYS[1:] if run(rows, p, a))
        res.append((what, peak(v), peers, "", target, ("yes" if met else "NO") + ", " + keepers(v)))
    return res


def details(rows):
    md = rl.probe_note(rows, "chatprobe", TITLES)
    runs = [r for r in rows if r.get("tool") == "wsattack"]
    if not runs:
        return md
    md.append("#### Every run")
    md.append("")
    md.append("wsattack (bench/load/wsattack.cpp) opens the readers and the sender first, then the hostile users, "
              "then sends for the given time. Users who never read have receive buffers of 4 KiB; a drop is a close "
              "frame, an end of stream or a reset in answer to the pong each of them sends every 2 s. Users who hold "
              "unfinished frames send all but the last bytes of a frame of 1 MiB at once and then one byte every "
              "10 s. Readers must get every message of the sender in order; \"sent\" counts the sender's messages.")
    md.append("")
    lines = []
    for a in attacks(rows):
        for relay in RELAYS:
            r = run(rows, relay, a)
            if r is None:
                continue
            if not r.get("complete"):
                lines.append((ATTACKS.get(a, (a, None))[0], TITLES[relay], "failed: " + r.get("error", ""),
                              "", "", "", ""))
                continue
            lines.append((ATTACKS.get(a, (a, None))[0], TITLES[relay], peak(r), drops(r),
                          "%d" % r["hostile_open"] if not r.get("cap_hit") else "-",
                          keepers(r), "%.1f s" % r.get("connect_s", 0)))
    md += rl.table(["attack", "relay", "peak memory", "hostile users dropped", "still held at the end",
                    "readers", "connect time"], lines)
    md.append("")
    return md
