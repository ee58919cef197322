"""Chat servers bridged through an MQTT broker (Debian's mosquitto, started here on loopback
with its own configuration), with python3-websockets users spread over them.

Checks that public messages reach every user on every server exactly once and never their
sender, in order per sender; that private messages reach every holder of the name on any
server and nobody else (names with '+', '#' and '/'); that the broker going away leaves local
relaying working and the servers connect again when it is back; that a killed server does not
disturb the others; that a broker that stops reading does not make a server buffer without
bound; and that unusable bridge settings stop the server at once. Every wait is bounded.
"""
import asyncio
import os
import queue
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import websockets

NAME_FIELD = 35
STEP = 10.0  # time-out of every single wait, in seconds
QUIET = 0.5  # how long "nothing more arrives" is watched


def private(name, text):
    return (b">" + name.encode().ljust(NAME_FIELD, b"\0") + text.encode()).decode()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Lines:
    """The lines of a child's stream, read on a thread of their own."""

    def __init__(self, stream):
        self.q = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in iter(stream.readline, b""):
            self.q.put(line.decode("utf-8", "replace"))

    def everything(self):
        """Every line so far, taking what has not been looked at yet."""
        while True:
            try:
                self.seen.append(self.q.get(timeout=0.2))
            except queue.Empty:
                return "".join(self.seen)

    def has(self, pattern):
        """Whether a line that matches has come by now (it is taken, as wait_for would)."""
        try:
            self.wait_for(pattern, timeout=0.01)
            return True
        except AssertionError:
            return False

    def wait_for(self, pattern, timeout=STEP):
        """The first line from now on that matches; AssertionError after the time-out."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("no line like %r; lines seen: %r" % (pattern, self.seen))
            try:
                line = self.q.get(timeout=left)
            except queue.Empty:
                continue
            self.seen.append(line)
            if re.search(pattern, line):
                return line


class Mosquitto:
    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.port = free_port()
        self.proc = None
        self.access = "allow_anonymous true\n"

    def require_password(self, user, password):
        pw = os.path.join(self.tmp.name, "passwords")
        subprocess.run(["mosquitto_passwd", "-c", "-b", pw, user, password], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.access = "allow_anonymous false\npassword_file %s\n" % pw
        if os.geteuid() == 0:
            self.access += "user root\n"  # stay able to read this folder

    def start(self):
        conf = os.path.join(self.tmp.name, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\n%spersistence false\nlog_dest none\n"
                    % (self.port, self.access))
        self.proc = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        end = time.monotonic() + STEP
        while time.monotonic() < end:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("mosquitto does not listen")

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=STEP)

    def signal(self, sig):
        self.proc.send_signal(sig)


class Chat:
    """One chat server, bridged to the broker at `bridge` (None: no bridge)."""

    def __init__(self, bridge, server_id=None, user=None, password=None):
        build = os.environ.get("VN_BUILD_DIR")
        if not build:
            raise unittest.SkipTest("VN_BUILD_DIR is not set")
        self.tmp = tempfile.TemporaryDirectory()
        os.makedirs(os.path.join(self.tmp.name, "web"))
        env = dict(os.environ, VN_CHAT_PORT="127.0.0.1:0")
        env.pop("VN_CHAT_BRIDGE", None)
        for name in ("VN_CHAT_BRIDGE_ID", "VN_CHAT_BRIDGE_USER", "VN_CHAT_BRIDGE_PASSWORD"):
            env.pop(name, None)
        if user is not None:
            env["VN_CHAT_BRIDGE_USER"] = user
        if password is not None:
            env["VN_CHAT_BRIDGE_PASSWORD"] = password
        if bridge is not None:
            env["VN_CHAT_BRIDGE"] = bridge
        if server_id is not None:
            env["VN_CHAT_BRIDGE_ID"] = server_id
        self.proc = subprocess.Popen([os.path.join(build, "app", "chat")], cwd=self.tmp.name,
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = Lines(self.proc.stdout)
        self.err = Lines(self.proc.stderr)

    def started(self):
        line = self.out.wait_for(r"^Started on port \d+")
        self.port = int(line.split()[-1])
        self.uri = "ws://127.0.0.1:%d/ws" % self.port
        return self

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=STEP)
        self.tmp.cleanup()


class User:
    def __init__(self, server, name):
        self.server, self.name = server, name

    async def connect(self):
        self.ws = await asyncio.wait_for(websockets.connect(
            self.server.uri, compression=None, ping_interval=None, max_size=None, max_queue=None,
            open_timeout=STEP, close_timeout=1), STEP)
        if self.name:
            await self.ws.send("$" + self.name)
        return self

    async def expect(self, count):
        """The next `count` messages, then nothing more for a moment."""
        got = [await asyncio.wait_for(self.ws.recv(), STEP) for _ in range(count)]
        try:
            extra = await asyncio.wait_for(self.ws.recv(), QUIET)
        except asyncio.TimeoutError:
            return got
        raise AssertionError("%s got more than %d: %r" % (self.name, count, extra))


class BridgeTest(unittest.TestCase):
    def setUp(self):
        self.broker = Mosquitto()
        self.broker.start()
        self.url = "mqtt://127.0.0.1:%d" % self.broker.port
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.stop()
        self.broker.stop()
        self.broker.tmp.cleanup()

    def chats(self, n):
        made = []
        for i in range(n):
            c = Chat(self.url, "s%d" % i)
            self.servers.append(c)
            made.append(c.started())
        for c in made:
            c.err.wait_for(r"^Chat bridge: connected to mqtt://127\.0\.0\.1:\d+ as s\d\n")
        return made

    def run_async(self, coro):
        asyncio.run(asyncio.wait_for(coro, 90))

    async def users(self, spec):
        users = [await User(server, name).connect() for server, name in spec]
        # A private message to each user's own name coming back proves that every server has
        # taken the names (one server's messages are handled in order).
        for u in users:
            await u.ws.send(private(u.name, "ready"))
        got = await asyncio.gather(*(u.expect(self.holders(users, u.name)) for u in users))
        for u, g in zip(users, got):
            self.assertEqual(g, ["ready"] * self.holders(users, u.name), u.name)
        return users

    @staticmethod
    def holders(users, name):
        return sum(1 for v in users if v.name == name)

    def test_public_and_private_reach_every_server(self):
        a, b, c = self.chats(3)
        odd = "o/w+l#"  # a name that would be a topic filter if names were in topics

        async def scenario():
            users = await self.users([(a, odd), (a, "fox"), (b, odd), (b, "hen"), (c, "fox"),
                                      (c, "cat")])
            per_sender = 20
            for i in range(per_sender):
                for u in users:
                    await u.ws.send("%s@%d says %d" % (u.name, users.index(u), i))
            everything = await asyncio.gather(
                *(u.expect(per_sender * (len(users) - 1)) for u in users))
            for u, got in zip(users, everything):
                for v in users:
                    prefix = "%s@%d says " % (v.name, users.index(v))
                    mine = [m for m in got if m.startswith(prefix)]
                    # Everyone else's messages exactly once and in order; none of one's own.
                    want = [] if v is u else [prefix + str(i) for i in range(per_sender)]
                    self.assertEqual(mine, want, "%s from %s" % (u.name, v.name))

            # A private message reaches every holder of the name on every server, the sender
            # too when he holds it, and nobody else.
            cases = [(users[3], odd, "to owls"), (users[0], odd, "owl to owls"),
                     (users[5], "fox", "to foxes"), (users[1], "nobody", "to no one")]
            for sender, target, text in cases:
                await sender.ws.send(private(target, text))
                got = await asyncio.gather(*(u.expect(self.holders([u], target)) for u in users))
                for u, g in zip(users, got):
                    self.assertEqual(g, [text] * self.holders([u], target), (target, u.name))

        self.run_async(scenario())
        # Every server prints its usual line for what it relays from the broker.
        for s in (a, b, c):
            s.out.wait_for(r"^o/w\+l# \t\[7\]\n")

    def test_broker_restart_leaves_local_chat_working(self):
        a, b = self.chats(2)

        async def scenario():
            a1, a2, b1 = await self.users([(a, "a1"), (a, "a2"), (b, "b1")])
            await a1.ws.send("before")
            self.assertEqual(await a2.expect(1), ["before"])
            self.assertEqual(await b1.expect(1), ["before"])

            self.broker.stop()
            for s in (a, b):
                s.err.wait_for(r"^Chat bridge: lost the broker at .*; connecting again in")
            # Without the broker each server still relays among its own users.
            await a1.ws.send("while away")
            self.assertEqual(await a2.expect(1), ["while away"])
            self.assertEqual(await b1.expect(0), [])

            self.broker.start()
            for s in (a, b):
                s.err.wait_for(r"^Chat bridge: connected to ", timeout=20)
            a.err.wait_for(r"^Chat bridge: 1 messages stayed local while the broker was away")
            await b1.ws.send("after")
            self.assertEqual(await a1.expect(1), ["after"])
            self.assertEqual(await a2.expect(1), ["after"])

        self.run_async(scenario())

    def test_killed_server_leaves_the_others_going(self):
        a, b, c = self.chats(3)

        async def scenario():
            a1, b1, c1 = await self.users([(a, "a1"), (b, "b1"), (c, "c1")])
            b.proc.kill()
            b.proc.wait(timeout=STEP)
            await a1.ws.send("still here")
            self.assertEqual(await c1.expect(1), ["still here"])
            await c1.ws.send(private("a1", "and you"))
            self.assertEqual(await a1.expect(1), ["and you"])

        self.run_async(scenario())

    def test_broker_that_stops_reading_is_not_buffered_without_bound(self):
        (a,) = self.chats(1)

        async def scenario():
            a1, a2 = await self.users([(a, "a1"), (a, "a2")])
            self.broker.signal(signal.SIGSTOP)
            try:
                # One message of 1 MiB at a time, each read by the local user before the next:
                # the local side keeps up, and only the broker connection backs up.
                big = "x" * (1 << 20)
                lagging = r"does not keep up \(\d+ bytes unsent\); new messages stay local"
                for _ in range(64):  # far more than the sockets to the broker hold
                    await a1.ws.send(big)
                    self.assertEqual(await asyncio.wait_for(a2.ws.recv(), STEP), big)
                    if a.err.has(lagging):
                        break
                else:
                    raise AssertionError("no line like %r" % lagging)
            finally:
                self.broker.signal(signal.SIGCONT)
            # Once the broker reads again, the next message goes out to it.
            await asyncio.sleep(1)
            await a1.ws.send("small")
            self.assertEqual(await a2.expect(1), ["small"])
            a.err.wait_for(r"keeps up again; \d+ messages stayed local")

        self.run_async(scenario())

    def test_credentials_are_sent_and_never_printed(self):
        self.broker.stop()
        self.broker.require_password("chat", "pw-s3cret")
        self.broker.start()
        cases = [("chat", "pw-s3cret", True), ("chat", "pw-wrong", False), (None, None, False)]
        for user, password, accepted in cases:
            with self.subTest(user=user, password=password):
                c = Chat(self.url, "cred", user, password)
                self.servers.append(c)
                c.started()
                if accepted:
                    c.err.wait_for(r"^Chat bridge: connected to ")
                else:
                    c.err.wait_for(r"^Chat bridge: the broker at .* refuses this server")
                    c.err.wait_for(r"connecting again in")
                c.proc.send_signal(signal.SIGTERM)
                self.assertEqual(c.proc.wait(timeout=STEP), 0)
                printed = c.out.everything() + c.err.everything()
                self.assertNotIn("pw-", printed)

    def test_unusable_settings_stop_the_server(self):
        cases = [
            ("http://127.0.0.1:1883", None),
            ("mqtt://", None),
            ("mqtt://:1883", None),
            ("mqtt://127.0.0.1:1883/a+b", None),
            ("mqtt://127.0.0.1:1883/a/#", None),
            ("mqtt://chat:pw-secret@127.0.0.1:1883", None),
            (self.url, "bad+id"),
            (self.url, "x" * 200),
        ]
        for bridge, server_id in cases:
            with self.subTest(bridge=bridge, id=server_id):
                c = Chat(bridge, server_id)
                try:
                    self.assertEqual(c.proc.wait(timeout=STEP), 1)
                    c.err.wait_for(r"^Chat bridge: VN_CHAT_BRIDGE")
                    self.assertNotIn("pw-", c.err.everything())
                finally:
                    c.stop()


if __name__ == "__main__":
    unittest.main()
