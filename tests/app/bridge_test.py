"""Chat servers bridged through an MQTT broker (Debian's mosquitto, started here on loopback
with its own configuration), with python3-websockets users spread over them.

Checks that public messages reach every user on every server exactly once and never their
sender, in order per sender; that private messages reach every holder of the name on any
server and nobody else (names with '+', '#' and '/'); that the broker going away leaves local
relaying working, and that what was sent meanwhile reaches the other servers once it is back;
that a killed server does not disturb the others; that a broker that stops reading fills the
outbox up to its bound and no further; that retained messages and take-overs of a server's
client id show users nothing twice; and that credentials are sent and never printed. Every
wait is bounded. (A broker of the test's own: bridge_broker_test.py; networks that fail:
bridge_partition_test.py.)
"""
import asyncio
import signal
import unittest

from bridge_support import (STEP, Chat, MqttClient, Mosquitto, User, payload, private)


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

    def test_broker_restart_loses_nothing(self):
        # The broker keeps its sessions over the restart, as a bridge's broker must: one that
        # forgets them forgets who subscribed, and what a server sends before the others
        # subscribe again reaches nobody.
        self.broker.stop()
        self.broker.persist()
        self.broker.start()
        a, b = self.chats(2)

        async def scenario():
            a1, a2, b1 = await self.users([(a, "a1"), (a, "a2"), (b, "b1")])
            await a1.ws.send("before")
            self.assertEqual(await a2.expect(1), ["before"])
            self.assertEqual(await b1.expect(1), ["before"])

            self.broker.stop(signal.SIGTERM)
            for s in (a, b):
                s.err.wait_for(r"^Chat bridge: lost the broker at .*; connecting again in")
            # Without the broker each server still relays among its own users, and keeps
            # what they send for the others.
            await a1.ws.send("while away")
            await a1.ws.send(private("b1", "to b1 while away"))
            self.assertEqual(await a2.expect(1), ["while away"])
            self.assertEqual(await b1.expect(0), [])

            self.broker.start()
            for s in (a, b):
                s.err.wait_for(r"^Chat bridge: connected to ", timeout=20)
            self.assertEqual(await b1.expect(2), ["while away", "to b1 while away"])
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

    def test_the_largest_message_a_user_can_send_crosses(self):
        a, b = self.chats(2)

        async def scenario():
            a1, a2, b1 = await self.users([(a, "a1"), (a, "a2"), (b, "b1")])
            # Sent in fragments that end with a short one, a message takes all but seven bytes
            # of what a user's connection may hold: the same reaches the other server.
            size = (1 << 20) + 4096 - 7
            text = "f" * size

            async def fragments():
                for i in range(0, size - 100, 65536):
                    yield text[i:min(i + 65536, size - 100)]
                yield text[size - 100:]

            await a1.ws.send(fragments())
            self.assertEqual(len((await a2.expect(1))[0]), size)
            self.assertEqual(len((await b1.expect(1))[0]), size)

        self.run_async(scenario())

    def test_broker_that_stops_reading_fills_the_outbox_and_no_more(self):
        a, b = self.chats(2)

        async def scenario():
            a1, a2, b1 = await self.users([(a, "a1"), (a, "a2"), (b, "b1")])
            self.broker.signal(signal.SIGSTOP)
            big = ["%02d" % i + "x" * ((1 << 20) - 2) for i in range(12)]
            try:
                # One message of 1 MiB at a time, each read by the local user before the next:
                # the local side keeps up, and only the way to the broker backs up.
                for m in big:
                    await a1.ws.send(m)
                    self.assertEqual(await asyncio.wait_for(a2.ws.recv(), STEP), m)
                a.err.wait_for(r"^Chat bridge: \d+ messages of this server's users were not "
                               r"published: the outbox was full \(8 MiB\)")
            finally:
                self.broker.signal(signal.SIGCONT)
            # The outbox keeps the first seven (8 MiB); they reach the other server, in order,
            # and what comes after them follows.
            await a1.ws.send("small")
            got = await b1.expect(8)
            self.assertEqual([m[:2] for m in got], [m[:2] for m in big[:7]] + ["sm"])
            self.assertEqual(got, big[:7] + ["small"])
            b.err.wait_for(r"^Chat bridge: 5 messages of other servers never came", timeout=15)

        self.run_async(scenario())

    def test_retained_messages_and_take_overs_show_nothing_twice(self):
        topic = "vornet/chat/public"
        pub = MqttClient("127.0.0.1", self.broker.port, "test-publisher")
        # Retained before the server subscribes: the broker replays it at every subscription.
        pub.publish(topic, payload("other", 7, 1, "retained"), qos=1, retain=True)
        (a,) = self.chats(1)

        async def scenario():
            (a1,) = await self.users([(a, "a1")])
            pub.publish(topic, payload("other", 7, 2, "live"), qos=1)
            self.assertEqual(await a1.expect(1), ["live"])
            for _ in range(3):
                # Someone else takes the server's client id: the broker drops the server,
                # which connects again and subscribes anew.
                thief = MqttClient("127.0.0.1", self.broker.port, "vn-chat-s0", clean=False)
                a.err.wait_for(r"^Chat bridge: lost the broker at .*; connecting again in")
                thief.close()
                a.err.wait_for(r"^Chat bridge: connected to ", timeout=20)
                pub.publish(topic, payload("other", 7, 2, "live"), qos=1)
            pub.publish(topic, payload("other", 7, 3, "next"), qos=1)
            self.assertEqual(await a1.expect(1), ["next"])
            a.err.wait_for(r"dropped \d+ retained messages", timeout=15)

        try:
            self.run_async(scenario())
        finally:
            pub.close()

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


if __name__ == "__main__":
    unittest.main()
