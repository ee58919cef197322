"""Many idle WebSocket users on the chat server, and one public message that reaches them all.

With the epoll interface (the chat's default on Linux) every user is served, far past the 1024
descriptors of select(). With VN_CHAT_IFACE=select the users past that ceiling are refused at
once (their connection ends) instead of being held unserved, and the users who got in are
served as before. The test raises its own descriptor limit (the server raises its own). The
number of users is VN_CHAT_USERS (default 10,000), fewer when the descriptor limit allows fewer
but never fewer than the select() ceiling; every wait is bounded.
"""
import os
import resource
import selectors
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_test import ChatServer  # noqa: E402

STEP = 10.0  # time-out of each phase, in seconds
WINDOW = 64  # users connected but not yet upgraded, so the listen backlog never overflows
UPGRADE = (b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
           b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           b"Sec-WebSocket-Version: 13\r\n\r\n")


def raise_descriptor_limit(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = hard if hard != resource.RLIM_INFINITY else max(soft, want)
    if soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def masked_text_frame(text):
    payload = text.encode()
    assert len(payload) < 126
    key = os.urandom(4)
    body = bytes(b ^ key[i & 3] for i, b in enumerate(payload))
    return struct.pack("!BB", 0x81, 0x80 | len(payload)) + key + body


def open_users(port, n):
    """Connects and upgrades n users, at most WINDOW at a time in the handshake. Returns the
    upgraded sockets (with what followed the 101 head) and the number the server closed."""
    sel = selectors.DefaultSelector()
    pending = {}
    upgraded, refused = [], 0
    started = 0
    deadline = time.monotonic() + STEP * 3
    while (started < n or pending) and time.monotonic() < deadline:
        while started < n and len(pending) < WINDOW:
            s = socket.create_connection(("127.0.0.1", port), timeout=STEP)
            s.setblocking(False)
            s.send(UPGRADE)
            sel.register(s, selectors.EVENT_READ)
            pending[s] = b""
            started += 1
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except BlockingIOError:
                continue
            except ConnectionResetError:
                data = b""
            if not data:
                refused += 1
                sel.unregister(s)
                del pending[s]
                s.close()
                continue
            buf = pending[s] + data
            if b"\r\n\r\n" not in buf:
                pending[s] = buf
                continue
            head, rest = buf.split(b"\r\n\r\n", 1)
            if not head.startswith(b"HTTP/1.1 101"):
                raise AssertionError("no upgrade: %r" % head[:80])
            sel.unregister(s)
            del pending[s]
            upgraded.append([s, rest])
    sel.close()
    if pending:
        raise AssertionError("%d users neither served nor refused" % len(pending))
    return upgraded, refused


def wait_for_frame(users, frame):
    """Reads every user until its stream holds `frame`; returns how many got it in time."""
    sel = selectors.DefaultSelector()
    waiting = 0
    for u in users:
        if frame not in u[1]:
            sel.register(u[0], selectors.EVENT_READ, u)
            waiting += 1
    got = len(users) - waiting
    deadline = time.monotonic() + STEP
    while waiting and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.5):
            u = key.data
            try:
                data = u[0].recv(65536)
            except BlockingIOError:
                continue
            if not data:
                raise AssertionError("a user's connection ended")
            u[1] += data
            if frame in u[1]:
                sel.unregister(u[0])
                waiting -= 1
                got += 1
    sel.close()
    return got


class ManyUsers(unittest.TestCase):
    def run_case(self, iface, users, all_served):
        limit = raise_descriptor_limit(users + 200)
        users = min(users, limit - 200)
        if users < 1100:
            self.skipTest("descriptor limit %d too low for users past 1024" % limit)
        server = ChatServer({"VN_CHAT_IFACE": iface})
        try:
            t0 = time.monotonic()
            upgraded, refused = open_users(server.port, users + 1)
            joined = time.monotonic() - t0
            if all_served:
                self.assertEqual(refused, 0)
                self.assertEqual(len(upgraded), users + 1)
            else:
                # Below the ceiling: the descriptors the server itself holds are not users.
                self.assertGreater(len(upgraded), 1000)
                self.assertLess(len(upgraded), 1024)
                self.assertEqual(len(upgraded) + refused, users + 1)
            sender, readers = upgraded[-1], upgraded[:-1]
            text = "hello all %d" % len(readers)
            sender[0].sendall(masked_text_frame(text))
            payload = text.encode()
            frame = struct.pack("!BB", 0x81, len(payload)) + payload
            t1 = time.monotonic()
            got = wait_for_frame(readers, frame)
            self.assertEqual(got, len(readers))
            self.assertEqual(server.line(), "(Broadcast) \t[%d]\n" % len(payload))
            print("%s: %d users in %.2f s (%d refused), message to all in %.3f s"
                  % (iface, len(upgraded), joined, refused, time.monotonic() - t1),
                  file=sys.stderr)
            for u in upgraded:
                u[0].close()
        finally:
            server.stop()

    def test_epoll_serves_every_user(self):
        self.run_case("epoll", int(os.environ.get("VN_CHAT_USERS", "10000")), True)

    def test_select_refuses_users_past_its_ceiling(self):
        self.run_case("select", 1100, False)


if __name__ == "__main__":
    unittest.main(verbosity=2)
