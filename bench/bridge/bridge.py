"""Tables of the bridge benchmark (bench/bridge/bridge.sh): chat servers bridged through mosquitto
beside one server, as delivered messages per second and p99, and what the bridge costs per
message in the chat servers and in the broker."""

import report_lib as rl

TITLE = "Chat across bridged servers (MQTT, mosquitto)"
CONFIGS = [
    ("one", "one server, no bridge"),
    ("one-bridged", "one server, bridged"),
    ("three", "three bridged servers"),
]


def best(rows):
    return rl.best_runs([r for r in rows if r.get("tool") == "wsload"], ("label",), "msgs_per_s")


def us_per(r, field, per):
    """Microseconds of `field` (CPU seconds) per `per` (a count of the row), or None."""
    if not rl.ok(r) or not r.get(per):
        return None
    return r.get(field, 0) * 1e6 / r[per]


def fmt_us(v):
    return "-" if v is None else "%.1f us" % v


def ratio_tables(rows):
    b = best(rows)
    one = rl.find(b, label="one")
    head = ["configuration", "users", "delivered msgs/s", "p99 ms", "chat CPU per delivery",
            "broker CPU per message", "msgs/s vs one server"]
    lines = []
    for label, title in CONFIGS:
        r = rl.find(b, label=label)
        if r is None:
            continue
        done = rl.ok(r)
        lines.append([title, "{:,}".format(r.get("clients", 0)),
                      rl.fmt_rate(r["msgs_per_s"]) if done else r.get("error", "failed"),
                      rl.fmt_ms(r.get("p99_us")) if done else "-",
                      fmt_us(us_per(r, "chat_cpu_s", "delivered")),
                      fmt_us(us_per(r, "broker_cpu_s", "published")) if r.get("bridged") else "-",
                      rl.ratio_cell(r, one, "msgs_per_s") if label != "one" else "1.00x"])
    if not lines:
        return []
    caption = ("Public fan-out of 64-byte messages (wsload, 10 senders, a window of 16 each): "
               "every message reaches every other user, on every server. Best of the runs; the "
               "CPU figures are the chat servers' and the broker's CPU time over the run, per "
               "delivered frame and per published message.")
    res = [(caption, head, lines)]
    bridged = rl.find(b, label="one-bridged")
    cost = (us_per(bridged, "chat_cpu_s", "published"), us_per(one, "chat_cpu_s", "published"))
    if None not in cost:
        res.append(("What the bridge adds per public message on one server of {:,} users: the "
                    "chat server's CPU per published message with and without the bridge, and "
                    "the broker's.".format(one.get("clients", 0)),
                    ["with bridge", "without", "added by the bridge", "broker"],
                    [[fmt_us(cost[0]), fmt_us(cost[1]), fmt_us(cost[0] - cost[1]),
                      fmt_us(us_per(bridged, "broker_cpu_s", "published"))]]))
    return res


def targets(rows):
    return []


def details(rows):
    return []
