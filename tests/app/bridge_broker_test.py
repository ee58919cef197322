"""A chat server's bridge against a broker of the test's own: an asyncio server on loopback that
speaks MQTT 3.1.1 by hand and sends what a broken or hostile broker would.

Checks that the bridge delivers no retained message and no message twice whatever the broker
replays, nothing that arrives before the CONNACK, nothing a user could not have sent (over
1 MiB, however large), and that it acknowledges what it drops so that a broker does not send it
again; that a refused subscription and a broker that never answers are failures that back off;
that a flood of replays prints nothing per message; and that bridge settings that cannot work
stop the server at start. Every wait is bounded.
"""
import asyncio
import os
import re
import time
import unittest

from bridge_support import (CONNACK, CONNECT, DISCONNECT, PINGREQ, PINGRESP, PUBACK, PUBLISH,
                            PUBREL, STEP, SUBACK, SUBSCRIBE, Chat, User, connack_packet, packet,
                            payload, publish_packet, read_packet, suback_packet)

PUBLIC = "vornet/chat/public"
EPOCH = 0x1234ABCD5678EF01
# The largest message a user may send: what a user's connection holds (1 MiB and 4 KiB) less
# the smallest frame header of a client (a fragmented message ends with a short frame).
USER_MAX = (1 << 20) + 4096 - 6


class Session:
    """One connection of the chat server to the broker."""

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer
        self.connect = None
        self.received = []  # packets from the chat server after its CONNECT
        self.closed = asyncio.Event()
        self.reader_paused = False  # stops reading what the chat server sends

    def send(self, data):
        self.writer.write(data)

    def acked(self, kind):
        return [p.packet_id for p in self.received if p.kind == kind]


class Broker:
    """Accepts every connection; each one is handed to `behaviour(session)` once its CONNECT
    has arrived, and after that the broker answers PINGREQ and records what comes."""

    def __init__(self, behaviour):
        self.behaviour = behaviour
        self.sessions = []
        self.new_session = asyncio.Queue()

    async def start(self):
        self.server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        self.port = self.server.sockets[0].getsockname()[1]
        self.url = "mqtt://127.0.0.1:%d" % self.port
        return self

    async def _serve(self, reader, writer):
        s = Session(reader, writer)
        first = await read_packet(reader)
        if first is None or first.kind != CONNECT:
            writer.close()
            return
        s.connect = first
        self.sessions.append(s)
        s.number = len([x for x in self.sessions if not x.connect.clean])
        self.new_session.put_nowait(s)
        task = asyncio.ensure_future(self.behaviour(s))
        while True:
            while s.reader_paused:
                await asyncio.sleep(0.05)
            p = await read_packet(reader)
            if p is None:
                break
            s.received.append(p)
            if p.kind == PINGREQ:
                s.send(packet(PINGRESP, 0, b""))
            if p.kind == DISCONNECT:
                break
        s.closed.set()
        task.cancel()
        writer.close()

    async def persistent_session(self, timeout=STEP):
        """The next connection that keeps its session (the chat's first one of a process
        cleans up what an earlier process left, and leaves)."""
        while True:
            s = await asyncio.wait_for(self.new_session.get(), timeout)
            if not s.connect.clean:
                return s

    def stop(self):
        self.server.close()
        for s in self.sessions:
            s.writer.close()


async def accept(s, codes=(1, 1)):
    """CONNACK, then SUBACK for the SUBSCRIBE; returns the SUBSCRIBE."""
    s.send(connack_packet())
    if s.connect.clean:
        return None
    while True:
        sub = await wait_for_packet(s, SUBSCRIBE)
        s.send(suback_packet(sub.packet_id, codes))
        return sub


async def wait_for_packet(s, kind, count=1, timeout=STEP):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        got = [p for p in s.received if p.kind == kind]
        if len(got) >= count:
            return got[count - 1]
        await asyncio.sleep(0.02)
    raise AssertionError("no packet of type %d; got %r" % (kind, [p.kind for p in s.received]))


class BrokerTest(unittest.TestCase):
    def run_scenario(self, behaviour, scenario, server_id="s1"):
        async def main():
            broker = await Broker(behaviour).start()
            chat = Chat(broker.url, server_id)
            try:
                chat.started()
                await scenario(broker, chat)
            finally:
                chat.stop()
                broker.stop()
        asyncio.run(asyncio.wait_for(main(), 90))

    def test_publish_before_connack_is_refused(self):
        async def behaviour(s):
            s.send(publish_packet(PUBLIC, payload("other", EPOCH, 1, "too early")))
            await asyncio.sleep(0.2)
            s.send(connack_packet())

        async def scenario(broker, chat):
            user = await User(chat, "u").connect()
            s = await asyncio.wait_for(broker.new_session.get(), STEP)
            await asyncio.wait_for(s.closed.wait(), STEP)  # the chat leaves such a broker
            self.assertEqual(await user.expect(0, quiet=1.0), [])
            chat.err.wait_for(r"^Chat bridge: the broker at .* sent a packet before its CONNACK")
            chat.err.wait_for(r"connecting again in")

        self.run_scenario(behaviour, scenario)

    def test_replays_and_retained_messages_reach_users_once(self):
        # Every session gets a retained message and the same message again, as a broker
        # does after a take-over of the client id or a restart; the connection then ends.
        async def behaviour(s):
            if await accept(s) is None:
                return
            s.send(publish_packet(PUBLIC, payload("other", EPOCH, 7, "retained"), qos=1,
                                  packet_id=1, retain=True))
            s.send(publish_packet(PUBLIC, payload("other", EPOCH, 8, "once"), qos=1,
                                  packet_id=2, dup=s.number > 1))
            await wait_for_packet(s, PUBACK, 2)
            s.writer.close()

        async def scenario(broker, chat):
            user = await User(chat, "u").connect()
            sessions = [await broker.persistent_session(timeout=20) for _ in range(4)]
            for s in sessions:
                await wait_for_packet(s, PUBACK, 2)
                # Both acknowledged every time: dropping a message is no reason to make the
                # broker send it again.
                self.assertEqual(sorted(s.acked(PUBACK)), [1, 2])
            self.assertEqual(await user.expect(1), ["once"])
            chat.err.wait_for(r"retained", timeout=15)

        self.run_scenario(behaviour, scenario)

    def test_only_what_a_user_may_send_is_delivered(self):
        sizes = [("one MiB", 1 << 20, True), ("largest a user may send", USER_MAX, True),
                 ("one byte more", USER_MAX + 1, False), ("2 MiB", 2 << 20, False),
                 ("5 MiB", 5 << 20, False)]

        async def behaviour(s):
            if await accept(s) is None:
                return
            for i, (_, size, _) in enumerate(sizes):
                s.send(publish_packet(PUBLIC, payload("other", EPOCH, i + 1, "y" * size),
                                      qos=1, packet_id=i + 1))
            s.send(publish_packet(PUBLIC, payload("other", EPOCH, 99, "small"), qos=1,
                                  packet_id=99))
            # A private message without its name field, one that is not UTF-8 and a public
            # one that names its sender: none of them could come from a user.
            private = "vornet/chat/private"
            s.send(publish_packet(private, payload("other", EPOCH, 1, ">short"), qos=1,
                                  packet_id=100))
            s.send(publish_packet(PUBLIC, payload("other", EPOCH, 100, b"\xff\xfe"), qos=1,
                                  packet_id=101))
            s.send(publish_packet(PUBLIC, payload("other", EPOCH, 101, "$name"), qos=1,
                                  packet_id=102))

        async def scenario(broker, chat):
            user = await User(chat, "u").connect()
            s = await broker.persistent_session()
            want = ["y" * size for _, size, ok in sizes if ok] + ["small"]
            got = await user.expect(len(want), quiet=1.0)
            self.assertEqual([len(m) for m in got], [len(m) for m in want])
            self.assertEqual(got, want)
            # Every one of them is acknowledged on the same connection.
            await wait_for_packet(s, PUBACK, len(sizes) + 4)
            self.assertEqual(sorted(s.acked(PUBACK)), list(range(1, len(sizes) + 1)) + [99, 100,
                                                                                         101, 102])
            self.assertFalse(s.closed.is_set())
            self.assertEqual(len([x for x in broker.sessions if not x.connect.clean]), 1)

        self.run_scenario(behaviour, scenario)

    def test_refused_subscription_backs_off(self):
        async def behaviour(s):
            await accept(s, codes=(0x80, 0x80))

        async def scenario(broker, chat):
            await broker.persistent_session()
            start = time.monotonic()
            await asyncio.sleep(5)
            tries = [s for s in broker.sessions if not s.connect.clean]
            # 0.5, 1, 2 and 4 s between attempts: at most four in the first five seconds
            # (every 0.5 s would be ten).
            self.assertLessEqual(len(tries), 4, time.monotonic() - start)
            self.assertGreaterEqual(len(tries), 3)
            chat.err.wait_for(r"refuses the chat's topics")
            chat.err.wait_for(r"connecting again in 1\.0 s")
            chat.err.wait_for(r"connecting again in 2\.0 s")

        self.run_scenario(behaviour, scenario)

    def test_silent_broker_is_left(self):
        async def behaviour(s):
            await asyncio.sleep(3600)  # no CONNACK, ever

        async def scenario(broker, chat):
            s = await broker.new_session.get()
            await asyncio.wait_for(s.closed.wait(), 15)
            chat.err.wait_for(r"did not answer within 10 s; connecting again in 0\.5 s")
            await asyncio.wait_for(broker.new_session.get(), STEP)

        self.run_scenario(behaviour, scenario)

    def test_flood_of_replays_prints_nothing_per_message(self):
        count = 20000

        async def behaviour(s):
            if await accept(s) is None:
                return
            same = publish_packet(PUBLIC, payload("other", EPOCH, 1, "hello"))
            retained = publish_packet(PUBLIC, payload("other", EPOCH, 2, "again"), retain=True)
            s.send(same + (same + retained) * count)
            s.send(publish_packet(PUBLIC, payload("other", EPOCH, 3, "last")))

        async def scenario(broker, chat):
            user = await User(chat, "u").connect()
            await broker.persistent_session()
            self.assertEqual(await user.expect(2, quiet=1.0), ["hello", "last"])
            out = chat.out.everything()
            self.assertEqual(len(re.findall(r"^\(Broadcast\)", out, re.M)), 2, out[:300])
            chat.err.wait_for(r"dropped \d+ repeated messages", timeout=15)
            chat.err.wait_for(r"dropped \d+ retained messages", timeout=15)
            self.assertLess(len(chat.err.everything()), 4096)

        self.run_scenario(behaviour, scenario)


    def test_broker_that_does_not_read_is_left(self):
        # A broker that only sends, PUBREL after PUBREL, and reads nothing: the answers to
        # them must not pile up without end.
        async def behaviour(s):
            if await accept(s) is None:
                return
            await asyncio.sleep(0.2)
            s.reader_paused = True
            burst = packet(PUBREL, 2, b"\x00\x07") * 65536
            for _ in range(64):  # 16 MiB
                s.send(burst)
                await s.writer.drain()

        async def scenario(broker, chat):
            await broker.persistent_session()
            # Waited for off the event loop, which the broker needs meanwhile.
            await asyncio.get_running_loop().run_in_executor(
                None, chat.err.wait_for, r"does not read what this server sends; connecting again",
                30)

        self.run_scenario(behaviour, scenario)


class Settings(unittest.TestCase):
    def test_unusable_settings_stop_the_server(self):
        cases = ["http://127.0.0.1:1883", "mqtt://", "mqtt://:1883", "127.0.0.1",
                 "127.0.0.1:1883", "mqtt://127.0.0.1:99999", "mqtt://127.0.0.1:0",
                 "mqtt://127.0.0.1:18x3", "mqtt://127.0.0.1:", "mqtt://127.0.0.1:1883/a+b",
                 "mqtt://127.0.0.1:1883/a/#", "mqtt://chat:pw-secret@127.0.0.1:1883"]
        for bridge in cases:
            with self.subTest(bridge=bridge):
                c = Chat(bridge, "s1")
                try:
                    self.assertEqual(c.proc.wait(timeout=STEP), 1)
                    c.err.wait_for(r"^Chat bridge: VN_CHAT_BRIDGE")
                    self.assertNotIn("pw-", c.err.everything())
                finally:
                    c.stop()
        for server_id in ["bad+id", "x" * 200]:
            with self.subTest(id=server_id):
                c = Chat("mqtt://127.0.0.1:1883", server_id)
                try:
                    self.assertEqual(c.proc.wait(timeout=STEP), 1)
                    c.err.wait_for(r"^Chat bridge: VN_CHAT_BRIDGE_ID")
                finally:
                    c.stop()


if __name__ == "__main__":
    unittest.main()
