"""Bridged chat servers across a network that fails: three chat servers and mosquitto, each on a
test host of its own (a network namespace that the test makes, joined by a bridge in a
network namespace of the test's own, so that no packet leaves it), with users on every server
sending throughout. Meanwhile one server is cut off from the broker for 60 s and another for
10 s (nftables drops their packets), the broker restarts with its sessions saved, and the third
server is killed and started again.

Checks that every user receives every message meant for him exactly once, in order per
sender, within the outbox's bound (120 s): all of them, except what a killed server had not
passed on yet and what was meant for its users. Prints what was sent, delivered, repeated and
lost for each event. Where network namespaces cannot be made (no root, no nftables; or with
VN_PARTITION_LOOPBACK set), it says so and runs the same scenario on loopback, where a stopped process stands in for a cut-off
one. Every wait is bounded; the test makes its hosts itself and removes them.
"""
import asyncio
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

import websockets

from bridge_support import STEP, Chat, Mosquitto, User, private

INSIDE = "VN_PARTITION_INSIDE"
SUBNET = "10.231.0"
HOSTS = ["broker", "c1", "c2", "c3"]

# The scenario, in seconds from the start of sending.
SEND_FOR = 64
SEND_EVERY = 0.25
LONG_CUT = (1, 61)   # c1 cut off
SHORT_CUT = (4, 14)  # c2 cut off
RESTART_AT = 24      # the broker stops (saving its sessions) and starts again
KILL_AT = 34         # c3 killed, and started again at once
DRAIN = 45           # after the last message, the longest wait for the rest
OUTBOX_AGE = 120     # the bound past which a server drops what it could not publish


def run(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                   timeout=STEP)


def namespaces_possible():
    """None when test hosts can be made here, else why not."""
    if os.environ.get("VN_PARTITION_LOOPBACK"):
        return "VN_PARTITION_LOOPBACK is set"
    if os.geteuid() != 0:
        return "not root"
    for tool in ("ip", "nft", "unshare"):
        if shutil.which(tool) is None:
            return "%s is missing" % tool
    try:
        run("unshare", "-n", "true")
    except (subprocess.SubprocessError, OSError) as e:
        return "unshare -n fails (%s)" % e
    return None


class TestNet:
    """The test hosts: a network namespace each, with a veth into the test's own namespace,
    where a bridge joins them."""

    def __init__(self):
        self.prefix = "vnbr%d-" % os.getpid()
        self.made = []
        self.remove_stale()

    @staticmethod
    def remove_stale():
        # Hosts of a test that was killed before it could remove them.
        names = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        for line in names.splitlines():
            name = line.split()[0] if line.split() else ""
            if name.startswith("vnbr") and "-" in name:
                pid = name[4:name.index("-")]
                if pid.isdigit() and not os.path.exists("/proc/%s" % pid):
                    subprocess.run(["ip", "netns", "del", name], stderr=subprocess.DEVNULL)

    def address(self, host):
        return "%s.%d" % (SUBNET, HOSTS.index(host) + 1)

    def wrap(self, host):
        return ["ip", "netns", "exec", self.prefix + host]

    def make(self):
        run("ip", "link", "set", "lo", "up")
        run("ip", "link", "add", "br0", "type", "bridge")
        run("ip", "addr", "add", SUBNET + ".254/24", "dev", "br0")
        run("ip", "link", "set", "br0", "up")
        for host in HOSTS:
            ns = self.prefix + host
            run("ip", "netns", "add", ns)
            self.made.append(ns)
            run("ip", "link", "add", "v-" + host, "type", "veth", "peer", "name", "eth0",
                "netns", ns)
            run("ip", "link", "set", "v-" + host, "master", "br0", "up")
            run(*self.wrap(host), "ip", "addr", "add", self.address(host) + "/24", "dev", "eth0")
            run(*self.wrap(host), "ip", "link", "set", "eth0", "up")
            run(*self.wrap(host), "ip", "link", "set", "lo", "up")

    def cut(self, host):
        """Drops every packet between host and the broker, both ways, without a word."""
        rules = ("table inet cut {\n"
                 " chain in { type filter hook input priority 0; ip saddr %s drop; }\n"
                 " chain out { type filter hook output priority 0; ip daddr %s drop; }\n"
                 "}\n" % (self.address("broker"), self.address("broker")))
        subprocess.run(self.wrap(host) + ["nft", "-f", "-"], input=rules.encode(), check=True,
                       timeout=STEP)

    def heal(self, host):
        run(*self.wrap(host), "nft", "delete", "table", "inet", "cut")

    def remove(self):
        for ns in self.made:
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        self.made = []


class Loopback:
    """The same hosts on 127.0.0.1: a stopped process stands in for a cut-off server."""

    def __init__(self):
        self.servers = {}

    def address(self, host):
        return "127.0.0.1"

    def wrap(self, host):
        return []

    def cut(self, host):
        self.servers[host].proc.send_signal(signal.SIGSTOP)

    def heal(self, host):
        self.servers[host].proc.send_signal(signal.SIGCONT)

    def remove(self):
        pass


class Sent:
    def __init__(self, sender, n, at, to=None):
        self.sender, self.n, self.at, self.to = sender, n, at, to


class Person:
    """A user who sends a message every SEND_EVERY seconds (every fifth one private, to the
    next name of the others in turn) and records what he receives."""

    def __init__(self, server, name, host):
        self.server, self.name, self.host = server, name, host
        self.got = []  # (sender, n, when)
        self.sent = []
        self.ready_at = None
        self.left_at = None  # when his server went away
        self.done = False    # the test closes his connection: he did not leave

    async def join(self):
        self.user = await User(self.server, self.name).connect()
        await self.user.ws.send(private(self.name, "ready"))
        while await asyncio.wait_for(self.user.ws.recv(), STEP) != "ready":
            pass
        self.ready_at = time.monotonic()
        self.reader = asyncio.ensure_future(self.read())

    async def read(self):
        try:
            async for m in self.user.ws:
                sender, _, n = m.partition(":")
                self.got.append((sender, int(n), time.monotonic()))
        except websockets.ConnectionClosed:
            pass
        if self.left_at is None and not self.done:
            self.left_at = time.monotonic()

    async def send_until(self, end, names):
        n = 0
        while time.monotonic() < end and self.left_at is None:
            n += 1
            text = "%s:%d" % (self.name, n)
            others = [x for x in names() if x != self.name]
            to = others[n // 5 % len(others)] if n % 5 == 0 and others else None
            record = Sent(self.name, n, time.monotonic(), to)
            try:
                await self.user.ws.send(private(to, text) if to else text)
            except websockets.ConnectionClosed:
                break
            self.sent.append(record)
            await asyncio.sleep(SEND_EVERY)


class PartitionTest(unittest.TestCase):
    def test_cut_offs_restart_and_kill_lose_nothing(self):
        why = namespaces_possible()
        if why is None and os.environ.get(INSIDE) != "1":
            # Again, in a network namespace of the test's own: its bridge and the users'
            # traffic stay there.
            env = dict(os.environ, **{INSIDE: "1"})
            r = subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__)],
                               env=env, timeout=280)
            self.assertEqual(r.returncode, 0)
            return
        if why is not None:
            print("bridge_partition: network namespaces cannot be made here (%s): the same "
                  "checks run on loopback, a stopped process standing in for a cut-off one"
                  % why, file=sys.stderr, flush=True)
            net = Loopback()
        else:
            net = TestNet()
        try:
            if isinstance(net, TestNet):
                net.make()
            asyncio.run(asyncio.wait_for(self.scenario(net), 240))
        finally:
            net.remove()

    async def scenario(self, net):
        lo = isinstance(net, Loopback)
        broker = Mosquitto(host=net.address("broker"), port=None if lo else 1883,
                           wrap=net.wrap("broker"),
                           extra="max_queued_messages 100000\nset_tcp_nodelay true\n")
        broker.persist()
        broker.start()
        url = "mqtt://%s:%d" % (net.address("broker"), broker.port)
        servers = {}

        def start_chat(host):
            c = Chat(url, host, listen="127.0.0.1:0" if lo else "0.0.0.0:8000",
                     wrap=net.wrap(host), host=net.address(host)).started()
            c.err.wait_for(r"^Chat bridge: connected to ")
            servers[host] = c
            if lo:
                net.servers[host] = c
            return c

        people = []
        try:
            for host in ("c1", "c2", "c3"):
                start_chat(host)
            for host in ("c1", "c2", "c3"):
                for tag in "ab":
                    people.append(Person(servers[host], "u%s%s" % (host[1], tag), host))
            for p in people:
                await p.join()
            await self.run_events(net, broker, servers, people, start_chat)
        finally:
            for p in people:
                p.done = True
                if p.left_at is None:
                    await p.user.ws.close()
            for c in servers.values():
                if lo:
                    c.proc.send_signal(signal.SIGCONT)
                c.stop()
            broker.stop()
            broker.tmp.cleanup()
        self.check(people, servers)

    async def run_events(self, net, broker, servers, people, start_chat):
        t0 = time.monotonic()
        self.t0 = t0
        end = t0 + SEND_FOR
        live = lambda: [p.name for p in people if p.left_at is None and p.ready_at]
        senders = [asyncio.ensure_future(p.send_until(end, live)) for p in people]

        async def at(t):
            await asyncio.sleep(max(0, t0 + t - time.monotonic()))

        async def cut(host, span):
            await at(span[0])
            net.cut(host)
            await at(span[1])
            net.heal(host)

        async def restart():
            await at(RESTART_AT)
            broker.stop(signal.SIGTERM)  # it saves its sessions and what waits in them
            broker.start()

        async def kill():
            await at(KILL_AT)
            old = servers["c3"]
            old.proc.kill()
            old.proc.wait(timeout=STEP)
            self.killed_at = time.monotonic()
            old.tmp.cleanup()
            new = await asyncio.get_running_loop().run_in_executor(None, start_chat, "c3")
            for tag in "cd":
                p = Person(new, "u3" + tag, "c3")
                await p.join()
                people.append(p)
                senders.append(asyncio.ensure_future(p.send_until(end, live)))

        await asyncio.gather(cut("c1", LONG_CUT), cut("c2", SHORT_CUT), restart(), kill())
        await asyncio.gather(*senders)
        # Until every message that must arrive has, or the longest wait is over.
        deadline = time.monotonic() + DRAIN
        while time.monotonic() < deadline and self.missing(people):
            await asyncio.sleep(0.2)
        print("bridge_partition: the last message arrived %.1f s after the sending ended"
              % (time.monotonic() - end), file=sys.stderr, flush=True)
        await asyncio.sleep(1)  # repetitions would come now

    def required(self, people):
        """(receiver, message) pairs that must arrive: to every user present when it was sent
        and still there, except from a killed server's users in their last second."""
        out = []
        for s in people:
            for m in s.sent:
                if s.left_at is not None and m.at > s.left_at - 1:
                    continue
                for r in people:
                    if r is s or r.left_at is not None or m.at < r.ready_at + 0.5:
                        continue
                    if m.to is None or m.to == r.name:
                        out.append((r, m))
        return out

    def missing(self, people):
        got = {(r.name, s, n) for r in people for s, n, _ in r.got}
        return [(r, m) for r, m in self.required(people)
                if (r.name, m.sender, m.n) not in got]

    def check(self, people, servers):
        by_sender = {p.name: {m.n: m for m in p.sent} for p in people}
        problems = []
        for r in people:
            seen = {}
            for s, n, when in r.got:
                m = by_sender.get(s, {}).get(n)
                if m is None or s == r.name or (m.to is not None and m.to != r.name):
                    problems.append("%s got %s:%d, which was not meant for it" % (r.name, s, n))
                    continue
                if n <= seen.get(s, 0):
                    problems.append("%s got %s:%d after %s:%d" % (r.name, s, n, s, seen[s]))
                seen[s] = max(seen.get(s, 0), n)
                if when - m.at > OUTBOX_AGE:
                    problems.append("%s got %s:%d after %.0f s" % (r.name, s, n, when - m.at))
        missing = self.missing(people)
        for r, m in missing[:10]:
            problems.append("%s never got %s:%d (sent at %.1f s)" % (r.name, m.sender, m.n,
                                                                   m.at - self.t0))
        self.report(people)
        for host, c in sorted(servers.items()):
            for line in c.err.everything().splitlines()[:12]:
                print("bridge_partition: %s: %s" % (host, line), file=sys.stderr, flush=True)
        self.assertEqual(problems, [], "%d missing" % len(missing))
        for host, c in servers.items():
            self.assertNotIn("were not published", c.err.everything(), host)

    def report(self, people):
        """Sent, delivered, repeated and lost per event, as the closing lines."""
        events = [
            ("c1 cut off for 60 s", lambda s, r, m: "c1" in (s.host, r.host)
             and LONG_CUT[0] <= m.at - self.t0 < LONG_CUT[1]),
            ("c2 cut off for 10 s", lambda s, r, m: "c2" in (s.host, r.host)
             and SHORT_CUT[0] <= m.at - self.t0 < SHORT_CUT[1]),
            ("broker restart", lambda s, r, m: RESTART_AT - 1 <= m.at - self.t0 < RESTART_AT + 3),
            ("c3 killed and restarted", lambda s, r, m: s.host == "c3" or r.host == "c3"),
            ("everything", lambda s, r, m: True),
        ]
        required = self.required(people)
        counts = {}
        for r in people:
            for s, n, _ in r.got:
                counts[(r.name, s, n)] = counts.get((r.name, s, n), 0) + 1
        senders = {p.name: p for p in people}
        for title, belongs in events:
            mine = [(r, m) for r, m in required if belongs(senders[m.sender], r, m)]
            delivered = sum(1 for r, m in mine if counts.get((r.name, m.sender, m.n), 0) > 0)
            repeated = sum(max(0, counts.get((r.name, m.sender, m.n), 0) - 1) for r, m in mine)
            print("bridge_partition: %s: sent %d, delivered %d, duplicates %d, lost %d"
                  % (title, len(mine), delivered, repeated, len(mine) - delivered),
                  file=sys.stderr, flush=True)
        late = [r for r in people if r.left_at is not None]
        print("bridge_partition: to the killed server's users (not required): %d delivered"
              % sum(len(r.got) for r in late), file=sys.stderr, flush=True)


if __name__ == "__main__":
    unittest.main()
