"""Hostile users against the chat server's total bounds, with a watch on its memory.

A hundred users who never read, and hundreds who send most of a large frame and stop, beside
a few users who keep up. Per user every bound already holds; what is checked here is the total:
with small budgets (VN_CHAT_SEND_BUDGET, VN_CHAT_UNFINISHED_BUDGET) the server's resident memory
grows by far less than what the hostile users ask it to hold, the ones furthest behind (or
whose messages began first) are dropped, and the users who keep up receive every message, in
order. The watch reads the server's memory every few milliseconds and stops the server as soon
as it passes the bound, so a server without the budgets fails quickly instead of filling the
machine. Every wait is bounded.
"""
import os
import re
import selectors
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_test import RawClient, private  # noqa: E402

STEP = 10.0  # time-out of every single wait, in seconds
HOSTILE = 100  # users who do not read
DRIPPERS = 300  # users who hold unfinished messages
READERS = 3


def resident_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Server:
    """The chat server with its standard error in a file (hostile users make it write many
    lines) and a watch on its resident memory."""

    def __init__(self, env):
        build = os.environ.get("VN_BUILD_DIR")
        if not build:
            raise unittest.SkipTest("VN_BUILD_DIR is not set")
        self.tmp = tempfile.TemporaryDirectory()
        os.makedirs(os.path.join(self.tmp.name, "web"))
        self.err_path = os.path.join(self.tmp.name, "stderr")
        full = dict(os.environ, VN_CHAT_PORT="127.0.0.1:0", **env)
        # Under AddressSanitizer, freed memory waits in a quarantine of 256 MiB by default,
        # which a test of memory must not count.
        full["ASAN_OPTIONS"] = full.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=8"
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([os.path.join(build, "app", "chat")], cwd=self.tmp.name,
                                         env=full, stdout=subprocess.PIPE, stderr=err)
        first = self.proc.stdout.readline().decode()
        started = re.fullmatch(r"Started on port (\d+)\n", first)
        if started is None:
            raise AssertionError("unexpected first line %r" % first)
        self.port = int(started.group(1))
        # Standard output carries a line per relayed message: keep it flowing.
        threading.Thread(target=self._discard, daemon=True).start()
        self.peak_growth = 0
        self.limit_kib = None
        self.passed_limit = False
        self.watching = True
        self.base_kib = 0
        self.watch = threading.Thread(target=self._watch, daemon=True)

    def _discard(self):
        for _ in iter(self.proc.stdout.readline, b""):
            pass

    def start_watch(self, limit_mib):
        """From now on the resident memory may grow by limit_mib at most."""
        self.base_kib = resident_kib(self.proc.pid)
        self.limit_kib = limit_mib * 1024
        self.watch.start()

    def _watch(self):
        while self.watching and self.proc.poll() is None:
            growth = resident_kib(self.proc.pid) - self.base_kib
            self.peak_growth = max(self.peak_growth, growth)
            if growth > self.limit_kib:
                self.passed_limit = True
                self.proc.kill()
                return
            time.sleep(0.005)

    def stderr_text(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        self.watching = False
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(STEP)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(STEP)
        self.proc.stdout.close()
        self.tmp.cleanup()


class Readers:
    """Users who keep up: each reads everything, and the texts of the public messages that
    start with 'M' are kept in order."""

    def __init__(self, port, n):
        self.clients = [RawClient(port) for _ in range(n)]
        self.got = [[] for _ in range(n)]
        self.lost = [False] * n
        self.threads = [threading.Thread(target=self._read, args=(i,), daemon=True)
                        for i in range(n)]
        for t in self.threads:
            t.start()

    def _read(self, i):
        c = self.clients[i]
        c.sock.settimeout(STEP * 3)
        try:
            while True:
                first, payload = c.recv_frame()
                if first == 0x88:
                    self.lost[i] = True
                    return
                if payload[:1] == b"M":
                    self.got[i].append(payload)
                if payload == b"end":
                    return
        except (EOFError, OSError):
            self.lost[i] = True

    def wait(self):
        for t in self.threads:
            t.join(STEP * 3)

    def close(self):
        for c in self.clients:
            c.close()


def complete_frames(c):
    """Takes the complete frames off the front of c.buf: (first byte, payload) each."""
    out = []
    while len(c.buf) >= 2:
        code, pos = c.buf[1] & 0x7F, 2
        if code == 126:
            if len(c.buf) < 4:
                break
            code, pos = struct.unpack("!H", c.buf[2:4])[0], 4
        elif code == 127:
            if len(c.buf) < 10:
                break
            code, pos = struct.unpack("!Q", c.buf[2:10])[0], 10
        if len(c.buf) < pos + code:
            break
        out.append((c.buf[0], c.buf[pos:pos + code]))
        c.buf = c.buf[pos + code:]
    return out


def public_messages(count, size):
    return [b"M%06d" % i + b"m" * (size - 7) for i in range(count)]


class HostileUsers(unittest.TestCase):
    def start(self, env):
        self.server = Server(env)
        self.addCleanup(self.server.stop)
        return self.server

    def check_memory(self, srv):
        self.assertFalse(srv.passed_limit, "the server's memory grew past the bound (%d KiB), "
                         "and the watch stopped it" % srv.peak_growth)

    def send_all(self, srv, sender, messages):
        try:
            for m in messages:
                sender.send_frame(0x81, m)
        except OSError:
            self.check_memory(srv)
            raise

    def finish(self, srv, readers, sender, sent):
        # Whatever fails here, a server stopped by the watch is the reason to report.
        try:
            sender.send_frame(0x81, b"end")
            readers.wait()
            for i, got in enumerate(readers.got):
                self.assertFalse(readers.lost[i], "a user who keeps up was dropped")
                self.assertEqual(got, sent, "a user who keeps up lost or reordered messages")
            # Newcomers are served as before.
            a, b = RawClient(srv.port), RawClient(srv.port)
            a.send_frame(0x81, b"$late")
            a.send_frame(0x81, private("late", "sync").encode())
            self.assertEqual(a.recv_frame(), (0x81, b"sync"))
            b.send_frame(0x81, b"hello late")
            self.assertEqual(a.recv_frame(), (0x81, b"hello late"))
            a.close()
            b.close()
        except (OSError, EOFError, AssertionError):
            self.check_memory(srv)
            raise
        self.check_memory(srv)
        self.assertIsNone(srv.proc.poll(), "the server stopped")
        readers.close()
        print("peak growth of resident memory: %d KiB" % srv.peak_growth, file=sys.stderr)

    def test_users_who_do_not_read_stay_within_the_send_budget(self):
        # 100 users who never read, with small receive buffers, beside a sender of 9 MB of
        # public messages. Past what the kernel takes for each of them, a copy per user would
        # pile up to the per-user bound of 4.5 MB, 450 MB together. Shared, the messages cost one
        # copy, and with a send budget of 4 MiB the users furthest behind are dropped as soon as
        # what is queued for all of them passes it, long before their own bound.
        srv = self.start({"VN_CHAT_SEND_BUDGET": "4M"})
        readers = Readers(srv.port, READERS)
        sender = RawClient(srv.port)
        hostile = [RawClient(srv.port, rcvbuf=4096) for _ in range(HOSTILE)]
        srv.start_watch(96)
        sent = public_messages(576, 16 << 10)
        self.send_all(srv, sender, sent)
        self.finish(srv, readers, sender, sent)
        drops = srv.stderr_text().count("bytes of output queued in all, past the budget")
        self.assertGreater(drops, HOSTILE // 2, "users behind were not dropped for the budget")
        for c in hostile + [sender]:
            c.close()

    def test_unfinished_messages_stay_within_their_budget(self):
        # 300 users who each send the header of a 1 MiB frame and 768 KiB of its payload, then
        # nothing: 225 MiB in all. With a budget of 16 MiB the server keeps the newest of them
        # and fails the others with 1009 (message too big) as they arrive. (The bound leaves
        # room for the sanitizers' allocator, which keeps memory per size of block.)
        srv = self.start({"VN_CHAT_UNFINISHED_BUDGET": "16M"})
        readers = Readers(srv.port, READERS)
        sender = RawClient(srv.port)
        hostile = [RawClient(srv.port) for _ in range(DRIPPERS)]
        srv.start_watch(128)
        # A text frame masked with a zero key: the payload goes as it is.
        head = struct.pack("!BBQ", 0x81, 0x80 | 127, 1 << 20) + b"\0\0\0\0"
        part = head + b"d" * (768 << 10)
        sent = public_messages(50, 1024)

        def drip_them():
            for c in hostile:
                try:
                    c.sock.sendall(part)
                except OSError:
                    pass

        t = threading.Thread(target=drip_them, daemon=True)
        t.start()
        self.send_all(srv, sender, sent)
        t.join(STEP * 3)
        self.finish(srv, readers, sender, sent)
        # Every hostile user is either still held or failed with 1009: read what each got.
        sel = selectors.DefaultSelector()
        for c in hostile:
            c.sock.setblocking(False)
            sel.register(c.sock, selectors.EVENT_READ, c)
        codes = {}
        deadline = time.monotonic() + STEP
        while sel.get_map() and time.monotonic() < deadline:
            ready = sel.select(timeout=1.0)
            if not ready:
                break  # the rest are held
            for key, _ in ready:
                c = key.data
                try:
                    chunk = c.sock.recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    chunk = b""
                c.buf += chunk
                for first, payload in complete_frames(c):
                    if first == 0x88:
                        codes[c] = struct.unpack("!H", payload[:2])[0] if payload else 1005
                if not chunk or c in codes:
                    sel.unregister(c.sock)
                    codes.setdefault(c, None)
        failed = [code for code in codes.values() if code == 1009]
        self.assertGreater(len(failed), DRIPPERS // 2, "hostile users were held, not failed")
        self.assertEqual(len(failed), len(codes), "a hostile user ended otherwise: %r"
                         % sorted(set(codes.values()), key=str))
        self.assertIn("past the budget", srv.stderr_text())
        sel.close()
        for c in hostile + [sender]:
            c.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
