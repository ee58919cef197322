"""The chat server against an independent WebSocket client (python3-websockets).

Starts $VN_BUILD_DIR/app/chat in a temporary directory with a small web/ folder on a port it
takes itself (VN_CHAT_PORT=127.0.0.1:0; its start line names it), then checks naming, public
and private relaying, the standard-output lines, binary messages, the short private message,
invalid UTF-8, the receive limit and a clean exit on SIGTERM with clients connected. Every
wait is bounded.
"""
import asyncio
import base64
import os
import queue
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.error
import urllib.request

import websockets

NAME_FIELD = 35  # bytes 1..35 of a private message
STEP = 5.0  # time-out of every single wait, in seconds
QUIET = 0.3  # how long "nothing arrives" is watched


def private(name, text):
    """A private message: '>', the target name NUL-padded to 35 bytes, the text."""
    if isinstance(name, str):
        name = name.encode()
    if isinstance(text, str):
        text = text.encode()
    return (b">" + name.ljust(NAME_FIELD, b"\0")[:NAME_FIELD] + text).decode("utf-8")


class RawClient:
    """A hand-made client for frames no library sends (invalid UTF-8, huge lengths)."""

    def __init__(self, port, rcvbuf=None):
        self.sock = socket.socket()
        if rcvbuf is not None:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(STEP)
        self.sock.connect(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(
            ("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
             "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
             "Sec-WebSocket-Version: 13\r\n\r\n" % key).encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise AssertionError("closed during the handshake")
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise AssertionError("no upgrade: %r" % head)

    def send_frame(self, first, payload, announced=None):
        self.sock.sendall(self.frame(first, payload, announced))

    @staticmethod
    def frame(first, payload, announced=None):
        """The bytes of one masked frame, for several frames sent in one write."""
        n = len(payload) if announced is None else announced
        if n < 126:
            head = struct.pack("!BB", first, 0x80 | n)
        elif n <= 0xFFFF:
            head = struct.pack("!BBH", first, 0x80 | 126, n)
        else:
            head = struct.pack("!BBQ", first, 0x80 | 127, n)
        key = os.urandom(4)
        body = bytes(b ^ key[i & 3] for i, b in enumerate(payload))
        return head + key + body

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk

    def recv_frame(self):
        """Returns (first byte, payload) of the next frame, skipping pings."""
        while True:
            self._need(2)
            first, code = self.buf[0], self.buf[1] & 0x7F
            pos = 2
            if code == 126:
                self._need(4)
                code = struct.unpack("!H", self.buf[2:4])[0]
                pos = 4
            elif code == 127:
                self._need(10)
                code = struct.unpack("!Q", self.buf[2:10])[0]
                pos = 10
            self._need(pos + code)
            payload = self.buf[pos:pos + code]
            self.buf = self.buf[pos + code:]
            if first & 0x0F != 0x9:
                return first, payload

    def drain(self, cap):
        """Reads until the peer closes; returns the byte count, or None past `cap` bytes
        or when the peer stays silent without closing."""
        total = len(self.buf)
        while total <= cap:
            try:
                chunk = self.sock.recv(1 << 20)
            except ConnectionResetError:
                return total
            except socket.timeout:
                return None
            if not chunk:
                return total
            total += len(chunk)
        return None

    def closed_by_peer(self):
        try:
            while True:
                chunk = self.sock.recv(4096)
                if not chunk:
                    return True
        except (ConnectionResetError, socket.timeout):
            return False

    def close(self):
        self.sock.close()


class ChatServer:
    def __init__(self, extra_env=None):
        build = os.environ.get("VN_BUILD_DIR")
        if not build:
            raise unittest.SkipTest("VN_BUILD_DIR is not set")
        self.binary = os.path.join(build, "app", "chat")
        self.tmp = tempfile.TemporaryDirectory()
        web = os.path.join(self.tmp.name, "web")
        os.makedirs(os.path.join(web, "sub"))
        with open(os.path.join(web, "index.html"), "w") as f:
            f.write("<html><body>chat page</body></html>\n")
        with open(os.path.join(web, "sub", "note.txt"), "w") as f:
            f.write("note\n")
        # Port 0: the server takes a free port itself and names it in its first line.
        # VN_CHAT_IFACE, when the test runs with it, passes on to the server.
        env = dict(os.environ, VN_CHAT_PORT="127.0.0.1:0", **(extra_env or {}))
        self.proc = subprocess.Popen([self.binary], cwd=self.tmp.name, env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        first = self.lines.get(timeout=10)
        started = re.fullmatch(r"Started on port (\d+)\n", first)
        if started is None or int(started.group(1)) == 0:
            raise AssertionError("unexpected first line %r" % first)
        self.port = int(started.group(1))

    def _read(self):
        for line in iter(self.proc.stdout.readline, b""):
            self.lines.put(line.decode("utf-8", "replace"))

    def line(self):
        return self.lines.get(timeout=STEP)

    def no_line(self):
        try:
            extra = self.lines.get(timeout=QUIET)
        except queue.Empty:
            return None
        return extra

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=STEP)
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.tmp.cleanup()


async def recv(ws):
    return await asyncio.wait_for(ws.recv(), STEP)


async def silent(ws):
    """True when nothing arrives for a moment."""
    try:
        msg = await asyncio.wait_for(ws.recv(), QUIET)
    except asyncio.TimeoutError:
        return True
    raise AssertionError("unexpected message %r" % (msg,))


class ChatTest(unittest.TestCase):
    def setUp(self):
        self.server = ChatServer()
        self.uri = "ws://127.0.0.1:%d/ws" % self.server.port

    def tearDown(self):
        self.server.stop()

    async def clients(self, n):
        return [await asyncio.wait_for(
            websockets.connect(self.uri, compression=None, ping_interval=None,
                               max_size=None, open_timeout=STEP), STEP) for _ in range(n)]

    def run_async(self, coro):
        asyncio.run(asyncio.wait_for(coro, 60))

    def test_http_files(self):
        url = "http://127.0.0.1:%d/" % self.server.port
        with urllib.request.urlopen(url, timeout=STEP) as r:
            self.assertEqual(r.status, 200)
            self.assertIn(b"chat page", r.read())
        # A directory without an index file gets no listing.
        try:
            with urllib.request.urlopen(url + "sub/", timeout=STEP) as r:
                body = r.read()
                self.assertNotIn(b"note.txt", body)
        except urllib.error.HTTPError as e:
            self.assertGreaterEqual(e.code, 400)

    def test_relaying(self):
        srv = self.server

        async def name(ws, new, held=None):
            # Messages of one connection are handled in order: a private message to the
            # new name coming back proves that the name is set.
            held = held or new
            await ws.send("$" + new)
            await ws.send(private(held, "named"))
            self.assertEqual(await recv(ws), "named")
            self.assertEqual(srv.line(), "%s \t[5]\n" % held)

        async def scenario():
            owl, fox, big_fox, anon = await self.clients(4)
            await name(owl, "owl")
            await name(fox, "fox")
            await name(big_fox, "Fox")

            # Public: everyone but the sender, unchanged.
            await owl.send("hello")
            for ws in (fox, big_fox, anon):
                self.assertEqual(await recv(ws), "hello")
            self.assertTrue(await silent(owl))
            self.assertEqual(srv.line(), "(Broadcast) \t[5]\n")

            # Private to fox: fox only, not Fox; the line names the target.
            await anon.send(private("fox", "hi fox"))
            self.assertEqual(await recv(fox), "hi fox")
            await anon.send("sync1")
            self.assertEqual(srv.line(), "fox \t[6]\n")
            self.assertEqual(srv.line(), "(Broadcast) \t[5]\n")
            for ws in (big_fox, owl):
                self.assertEqual(await recv(ws), "sync1")
            self.assertEqual(await recv(fox), "sync1")

            # Every holder of the name, the sender included.
            await owl.send("$fox")
            await owl.send(private("fox", "both"))
            self.assertEqual(await recv(owl), "both")
            self.assertEqual(await recv(fox), "both")
            self.assertEqual(srv.line(), "fox \t[4]\n")

            # Renaming: the old name gets nothing any more.
            await name(owl, "owl")
            await name(fox, "wolf")
            await anon.send(private("fox", "gone"))
            self.assertEqual(srv.line(), "fox \t[4]\n")
            await anon.send(private("wolf", "here"))
            self.assertEqual(await recv(fox), "here")
            self.assertEqual(srv.line(), "wolf \t[4]\n")
            self.assertTrue(await silent(owl))

            # A 40-byte name keeps its first 34 bytes.
            await name(owl, "n" * 40, "n" * 34)
            await anon.send(private("n" * 34, "cut"))
            self.assertEqual(await recv(owl), "cut")
            self.assertEqual(srv.line(), "n" * 34 + " \t[3]\n")
            await name(owl, "owl")

            # A name field starting with NUL targets users without a name.
            await owl.send(private("", "nameless"))
            self.assertEqual(await recv(anon), "nameless")
            self.assertEqual(srv.line(), " \t[8]\n")

            # Exactly 36 bytes: an empty text frame, length 0.
            await anon.send(private("wolf", ""))
            self.assertEqual(await recv(fox), "")
            self.assertEqual(srv.line(), "wolf \t[0]\n")

            # Shorter than 36 bytes, and empty messages: dropped, no line.
            await anon.send(">wolf")
            await anon.send("")
            await anon.send(b"")
            await anon.send("$")  # the empty name: anon stays nameless
            self.assertTrue(await silent(fox))
            self.assertIsNone(srv.no_line())

            # Binary messages are classified like text and go out as text frames.
            await anon.send(b"bin data")
            for ws in (owl, fox, big_fox):
                got = await recv(ws)
                self.assertIsInstance(got, str)
                self.assertEqual(got, "bin data")
            self.assertEqual(srv.line(), "(Broadcast) \t[8]\n")
            await anon.send(b">" + b"wolf".ljust(NAME_FIELD, b"\0") + b"bin private")
            self.assertEqual(await recv(fox), "bin private")
            self.assertEqual(srv.line(), "wolf \t[11]\n")
            await anon.send(b"$binname")
            await anon.send(private("binname", "x"))
            self.assertEqual(await recv(anon), "x")
            self.assertEqual(srv.line(), "binname \t[1]\n")

            # A binary message that is not UTF-8 is not relayed; its sender stays.
            await owl.send(b"\xff\xfe bad")
            await owl.send("after")
            for ws in (fox, big_fox, anon):
                self.assertEqual(await recv(ws), "after")
            self.assertEqual(srv.line(), "(Broadcast) \t[5]\n")

            # UTF-8 text passes through unchanged.
            await owl.send("gr\u00fc\u00df \u263a \U0001F600")
            for ws in (fox, big_fox, anon):
                self.assertEqual(await recv(ws), "gr\u00fc\u00df \u263a \U0001F600")
            srv.line()

            # A holder who left is forgotten; the other holder of the name still gets it.
            (ghost,) = await self.clients(1)
            await name(ghost, "wolf")
            self.assertEqual(await recv(fox), "named")
            await ghost.close()
            await anon.send(private("wolf", "still"))
            self.assertEqual(await recv(fox), "still")
            self.assertEqual(srv.line(), "wolf \t[5]\n")

            for ws in (owl, fox, big_fox, anon):
                await ws.close()
            self.assertIsNone(srv.no_line())

        self.run_async(scenario())

    def test_invalid_utf8_text_fails_only_its_sender(self):
        srv = self.server
        bad_inputs = [b"\xff", b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"ok\xe2\x82"]

        async def scenario():
            a, b = await self.clients(2)
            for bad in bad_inputs:
                raw = await asyncio.to_thread(RawClient, srv.port)
                await asyncio.to_thread(raw.send_frame, 0x81, bad)
                first, payload = await asyncio.to_thread(raw.recv_frame)
                self.assertEqual(first, 0x88)
                self.assertEqual(struct.unpack("!H", payload[:2])[0], 1007)
                self.assertTrue(await asyncio.to_thread(raw.closed_by_peer))
                raw.close()
            # Nobody else noticed.
            self.assertTrue(await silent(b))
            await a.send("still here")
            self.assertEqual(await recv(b), "still here")
            self.assertEqual(srv.line(), "(Broadcast) \t[10]\n")
            await a.close()
            await b.close()

        self.run_async(scenario())

    def test_receive_limit(self):
        srv = self.server

        async def scenario():
            a, b = await self.clients(2)
            # A whole mebibyte is relayed.
            big = "m" * (1 << 20)
            await a.send(big)
            self.assertEqual(await recv(b), big)
            self.assertEqual(srv.line(), "(Broadcast) \t[%d]\n" % (1 << 20))
            # So is one sent in fragments.
            await a.send(["f" * 300000, "g" * 300000, "h" * 300000])
            self.assertEqual(await recv(b), "f" * 300000 + "g" * 300000 + "h" * 300000)
            srv.line()

            # A frame that announces more fails at once with 1009.
            raw = await asyncio.to_thread(RawClient, srv.port)
            await asyncio.to_thread(raw.send_frame, 0x81, b"", 64 << 20)
            first, payload = await asyncio.to_thread(raw.recv_frame)
            self.assertEqual(first, 0x88)
            self.assertEqual(struct.unpack("!H", payload[:2])[0], 1009)
            raw.close()

            # So does a fragmented message that grows past it.
            raw = await asyncio.to_thread(RawClient, srv.port)
            await asyncio.to_thread(raw.send_frame, 0x01, b"x" * 700000)
            await asyncio.to_thread(raw.send_frame, 0x80, b"", 700000)
            first, payload = await asyncio.to_thread(raw.recv_frame)
            self.assertEqual(first, 0x88)
            self.assertEqual(struct.unpack("!H", payload[:2])[0], 1009)
            raw.close()

            # The others go on.
            await b.send("fine")
            self.assertEqual(await recv(a), "fine")
            self.assertEqual(srv.line(), "(Broadcast) \t[4]\n")
            await a.close()
            await b.close()

        self.run_async(scenario())

    def test_user_who_does_not_read_is_dropped(self):
        srv = self.server
        count, size = 16, 1 << 20

        async def scenario():
            a, b = await self.clients(2)
            # A user that never reads, with a small socket buffer: its output piles up in
            # the server until the backlog bound drops it; the others get everything.
            slow = await asyncio.to_thread(RawClient, srv.port, 4096)
            await a.send("sync")
            self.assertEqual(await recv(b), "sync")
            for i in range(count):
                msg = chr(ord("a") + i) * size
                await a.send(msg)
                self.assertEqual(await recv(b), msg)
            got = await asyncio.to_thread(slow.drain, count * size * 2)
            self.assertIsNotNone(got, "the user who does not read was not dropped")
            self.assertLess(got, count * size)
            slow.close()
            await a.send("after")
            self.assertEqual(await recv(b), "after")
            await a.close()
            await b.close()

        self.run_async(scenario())

    def test_pinger_who_does_not_read_is_held_back(self):
        srv = self.server
        cap = 128 << 20

        async def scenario():
            a, b = await self.clients(2)
            # Pings whose pongs are never read: once the server's output to this peer
            # backs up it stops taking its input, so sending soon blocks, long before the
            # cap (the pongs of the cap would be as large as it).
            raw = await asyncio.to_thread(RawClient, srv.port, 4096)
            key = b"\x01\x02\x03\x04"
            ping = struct.pack("!BB", 0x89, 0x80 | 125) + key + bytes(
                b ^ key[i & 3] for i, b in enumerate(b"p" * 125))
            chunk = ping * 8000

            def flood():
                raw.sock.settimeout(2.0)
                sent = 0
                try:
                    while sent < cap:
                        raw.sock.sendall(chunk)
                        sent += len(chunk)
                except socket.timeout:
                    return sent
                return sent

            sent = await asyncio.to_thread(flood)
            self.assertLess(sent, cap // 2)
            # Everyone else is served meanwhile.
            await a.send("unaffected")
            self.assertEqual(await recv(b), "unaffected")
            self.assertEqual(srv.line(), "(Broadcast) \t[10]\n")
            raw.close()
            await a.close()
            await b.close()

        self.run_async(scenario())

    def test_bursts_keep_their_order(self):
        # Several messages in one write reach the server together and are relayed in the
        # same loop turn: every recipient still gets them in the order they were sent,
        # public and private mixed, and no sender gets its own. A sender that leaves in the
        # same write as its last message still has it delivered.
        srv = self.server
        a, b, c = (RawClient(srv.port) for _ in range(3))
        for name, cl in (("a", a), ("b", b), ("c", c)):
            cl.send_frame(0x81, b"$" + name.encode())
            cl.send_frame(0x81, private(name, "ok").encode())
            self.assertEqual(cl.recv_frame(), (0x81, b"ok"))
            srv.line()
        f = RawClient.frame
        a.sock.sendall(f(0x81, b"p1") + f(0x81, private("c", "x1").encode()) + f(0x81, b"p2") +
                       f(0x81, private("b", "y1").encode()) + f(0x81, b"p3"))
        b.sock.sendall(f(0x81, b"q1") + f(0x81, private("a", "z1").encode()) + f(0x81, b"q2"))
        self.assertEqual([b.recv_frame()[1] for _ in range(4)], [b"p1", b"p2", b"y1", b"p3"])
        got_c = [c.recv_frame()[1] for _ in range(6)]
        self.assertEqual([m for m in got_c if m[0:1] == b"p" or m == b"x1"],
                         [b"p1", b"x1", b"p2", b"p3"])
        self.assertEqual([m for m in got_c if m[0:1] == b"q"], [b"q1", b"q2"])
        got_a = [a.recv_frame()[1] for _ in range(3)]
        self.assertEqual(got_a, [b"q1", b"z1", b"q2"])
        # The last message and the close frame in one write.
        a.sock.sendall(f(0x81, b"bye") + f(0x88, struct.pack("!H", 1000)))
        for cl in (b, c):
            self.assertEqual(cl.recv_frame(), (0x81, b"bye"))
        for cl in (a, b, c):
            cl.close()

    def test_unpaced_sender_and_readers_that_keep_up(self):
        # One sender writes 50 MB of public messages as fast as its socket takes them; three
        # readers drain their sockets. Everyone gets everything and nobody is dropped: the
        # server's output to each reader keeps pace with its input from the sender.
        srv = self.server
        size, count, readers = 65535, 763, 3
        frame_len = 4 + size  # 16-bit length form, no mask
        sender = RawClient(srv.port)
        clients = [RawClient(srv.port) for _ in range(readers)]
        # The server handles a connection's messages in order: a private message that comes
        # back shows that everyone is upgraded and named.
        for i, c in enumerate(clients):
            c.send_frame(0x81, b"$r%d" % i)
            c.send_frame(0x81, private("r%d" % i, "ok").encode())
            self.assertEqual(c.recv_frame(), (0x81, b"ok"))
            srv.line()
        # A zero masking key leaves the payload as it is, so the 50 MB need no XOR here.
        head = struct.pack("!BBH", 0x81, 0x80 | 126, size) + b"\0\0\0\0"
        stream = b"".join(head + bytes([ord("a") + i % 26]) * size for i in range(count))
        got = [0] * readers

        def read_all(i):
            c = clients[i]
            c.sock.settimeout(30)
            total = len(c.buf)
            while total < count * frame_len:
                chunk = c.sock.recv(1 << 20)
                if not chunk:
                    break
                total += len(chunk)
            got[i] = total

        threads = [threading.Thread(target=read_all, args=(i,)) for i in range(readers)]
        for t in threads:
            t.start()
        sender.sock.settimeout(30)
        for off in range(0, len(stream), 1 << 20):
            sender.sock.sendall(stream[off:off + (1 << 20)])
        for t in threads:
            t.join(60)
        self.assertEqual(got, [count * frame_len] * readers)
        # Everyone is still there.
        sender.send_frame(0x81, b"end")
        for c in clients:
            c.buf = b""
            self.assertEqual(c.recv_frame(), (0x81, b"end"))
        for c in clients + [sender]:
            c.close()

    def test_port_in_use(self):
        env = dict(os.environ, VN_CHAT_PORT="127.0.0.1:%d" % self.server.port)
        p = subprocess.run([self.server.binary], cwd=self.server.tmp.name, env=env,
                           capture_output=True, timeout=STEP * 2)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn(str(self.server.port).encode(), p.stderr)
        self.assertNotIn(b"Started", p.stdout)

    def test_sigterm_with_clients(self):
        srv = self.server

        async def scenario():
            clients = await self.clients(3)
            await clients[0].send("bye all")
            for ws in clients[1:]:
                self.assertEqual(await recv(ws), "bye all")
            srv.proc.send_signal(signal.SIGTERM)
            rc = await asyncio.to_thread(srv.proc.wait, STEP)
            self.assertEqual(rc, 0)
            for ws in clients:
                try:
                    await asyncio.wait_for(ws.recv(), STEP)
                except websockets.ConnectionClosed:
                    pass
                else:
                    self.fail("connection still open")

        self.run_async(scenario())

    def test_sigint(self):
        self.server.proc.send_signal(signal.SIGINT)
        self.assertEqual(self.server.proc.wait(STEP), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
