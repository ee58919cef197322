"""What the bridge's tests share: chat servers started with a bridge setting, mosquitto with its
own configuration, python3-websockets users, the bridge's payload, and MQTT packets written and
read by hand for brokers and clients of the tests' own."""
import asyncio
import ctypes
import os
import queue
import re
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import websockets

NAME_FIELD = 35
STEP = 10.0  # time-out of every single wait, in seconds
QUIET = 0.5  # how long "nothing more arrives" is watched


def die_with_parent():
    """For a child process: it is killed when the test dies, whatever kills the test."""
    try:
        ctypes.CDLL(None).prctl(1, 9)  # PR_SET_PDEATHSIG, SIGKILL
    except (OSError, AttributeError):
        pass


def private(name, text):
    return (b">" + name.encode().ljust(NAME_FIELD, b"\0") + text.encode()).decode()


def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def payload(server_id, epoch, seq, message):
    """A bridged message as a chat server publishes it: its id, its epoch and the message's
    sequence number, then the message as a page sends it."""
    if isinstance(message, str):
        message = message.encode()
    return b"%s\0%016x:%d\0%s" % (server_id.encode(), epoch, seq, message)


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
    """Debian's mosquitto with a configuration of its own; `extra` adds lines to it."""

    def __init__(self, host="127.0.0.1", port=None, extra="", wrap=()):
        self.tmp = tempfile.TemporaryDirectory()
        self.host = host
        self.port = port or free_port()
        self.proc = None
        self.access = "allow_anonymous true\n"
        self.extra = extra
        self.wrap = list(wrap)  # a command prefix, for example ip netns exec NAME
        self.persistence = "persistence false\n"

    def persist(self):
        """Sessions and queued messages outlive a restart (saved when the broker stops)."""
        self.persistence = "persistence true\npersistence_location %s/\nautosave_interval 0\n" % (
            self.tmp.name)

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
            f.write("listener %d %s\n%s%slog_dest none\n%s"
                    % (self.port, self.host, self.access, self.persistence, self.extra))
            if os.geteuid() == 0 and "user root" not in self.access:
                f.write("user root\n")
        self.proc = subprocess.Popen(self.wrap + ["mosquitto", "-c", conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     preexec_fn=die_with_parent)
        end = time.monotonic() + STEP
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise AssertionError("mosquitto exited with %r" % self.proc.returncode)
            if self.listening():
                return
            time.sleep(0.05)
        raise AssertionError("mosquitto does not listen")

    def listening(self):
        try:
            socket.create_connection((self.host, self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def stop(self, sig=None):
        """Kills the broker, or sends sig (SIGTERM: it saves its sessions) and waits."""
        if self.proc is not None and self.proc.poll() is None:
            if sig is None:
                self.proc.kill()
            else:
                self.proc.send_signal(sig)
            self.proc.wait(timeout=STEP)

    def signal(self, sig):
        self.proc.send_signal(sig)


class Chat:
    """One chat server, bridged to the broker at `bridge` (None: no bridge)."""

    def __init__(self, bridge, server_id=None, user=None, password=None, listen="127.0.0.1:0",
                 wrap=(), host="127.0.0.1"):
        build = os.environ.get("VN_BUILD_DIR")
        if not build:
            raise unittest.SkipTest("VN_BUILD_DIR is not set")
        self.tmp = tempfile.TemporaryDirectory()
        self.host = host
        os.makedirs(os.path.join(self.tmp.name, "web"))
        env = dict(os.environ, VN_CHAT_PORT=listen)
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
        self.proc = subprocess.Popen(list(wrap) + [os.path.join(build, "app", "chat")],
                                     cwd=self.tmp.name, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, preexec_fn=die_with_parent)
        self.out = Lines(self.proc.stdout)
        self.err = Lines(self.proc.stderr)

    def started(self):
        line = self.out.wait_for(r"^Started on port \d+")
        self.port = int(line.split()[-1])
        self.uri = "ws://%s:%d/ws" % (self.host, self.port)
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

    async def expect(self, count, quiet=QUIET):
        """The next `count` messages, then nothing more for a moment."""
        got = [await asyncio.wait_for(self.ws.recv(), STEP) for _ in range(count)]
        try:
            extra = await asyncio.wait_for(self.ws.recv(), quiet)
        except asyncio.TimeoutError:
            return got
        raise AssertionError("%s got more than %d: %r" % (self.name, count, extra[:200]))


# MQTT 3.1.1 packets, written and read by hand.

CONNECT, CONNACK, PUBLISH, PUBACK, PUBREC, PUBREL, PUBCOMP = 1, 2, 3, 4, 5, 6, 7
SUBSCRIBE, SUBACK, PINGREQ, PINGRESP, DISCONNECT = 8, 9, 12, 13, 14


def remaining_length(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def packet(kind, flags, body):
    return bytes([kind << 4 | flags]) + remaining_length(len(body)) + body


def text(s):
    if isinstance(s, str):
        s = s.encode()
    return struct.pack("!H", len(s)) + s


def connect_packet(client_id, clean=True, keep_alive=60):
    return packet(CONNECT, 0, text("MQTT") + bytes([4, 2 if clean else 0])
                  + struct.pack("!H", keep_alive) + text(client_id))


def connack_packet(code=0, session_present=False):
    return packet(CONNACK, 0, bytes([1 if session_present else 0, code]))


def publish_packet(topic, data, qos=0, packet_id=1, retain=False, dup=False):
    flags = (qos << 1) | (1 if retain else 0) | (8 if dup else 0)
    body = text(topic) + (struct.pack("!H", packet_id) if qos else b"") + data
    return packet(PUBLISH, flags, body)


def suback_packet(packet_id, codes):
    return packet(SUBACK, 0, struct.pack("!H", packet_id) + bytes(codes))


def subscribe_packet(packet_id, topics, qos=1):
    return packet(SUBSCRIBE, 2, struct.pack("!H", packet_id)
                  + b"".join(text(t) + bytes([qos]) for t in topics))


class Packet:
    def __init__(self, first, body):
        self.kind, self.flags, self.body = first >> 4, first & 15, body

    @property
    def packet_id(self):
        if self.kind == PUBLISH:
            n = struct.unpack("!H", self.body[:2])[0]
            return struct.unpack("!H", self.body[2 + n:4 + n])[0] if self.flags & 6 else 0
        return struct.unpack("!H", self.body[:2])[0]

    @property
    def clean(self):  # CONNECT
        return bool(self.body[7] & 2)

    @property
    def client_id(self):  # CONNECT
        n = struct.unpack("!H", self.body[10:12])[0]
        return self.body[12:12 + n].decode()

    @property
    def topics(self):  # SUBSCRIBE: (filter, qos) pairs
        out, p = [], 2
        while p < len(self.body):
            n = struct.unpack("!H", self.body[p:p + 2])[0]
            out.append((self.body[p + 2:p + 2 + n].decode(), self.body[p + 2 + n]))
            p += 3 + n
        return out

    @property
    def publish(self):  # PUBLISH: topic and message
        n = struct.unpack("!H", self.body[:2])[0]
        return self.body[2:2 + n].decode(), self.body[2 + n + (2 if self.flags & 6 else 0):]


async def read_packet(reader):
    """The next packet from an asyncio stream, or None at its end."""
    try:
        first = (await reader.readexactly(1))[0]
        n, shift = 0, 0
        for _ in range(4):
            b = (await reader.readexactly(1))[0]
            n |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        return Packet(first, await reader.readexactly(n))
    except (asyncio.IncompleteReadError, ConnectionError):
        return None


class MqttClient:
    """A client of the test's own on a plain socket, for publishing by hand to a real broker
    and for taking over another client's id."""

    def __init__(self, host, port, client_id, clean=True):
        self.sock = socket.create_connection((host, port), timeout=STEP)
        self.sock.sendall(connect_packet(client_id, clean))
        ack = self.read()
        if ack is None or ack.kind != CONNACK or ack.body[1] != 0:
            raise AssertionError("the broker refused %s" % client_id)

    def read(self):
        def exactly(n):
            data = b""
            while len(data) < n:
                chunk = self.sock.recv(n - len(data))
                if not chunk:
                    return None
                data += chunk
            return data

        head = exactly(1)
        if head is None:
            return None
        n, shift = 0, 0
        for _ in range(4):
            b = exactly(1)[0]
            n |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        return Packet(head[0], exactly(n) if n else b"")

    def publish(self, topic, data, qos=0, packet_id=1, retain=False):
        self.sock.sendall(publish_packet(topic, data, qos, packet_id, retain))
        if qos == 1:
            ack = self.read()
            assert ack is not None and ack.kind == PUBACK, ack

    def close(self):
        try:
            self.sock.sendall(packet(DISCONNECT, 0, b""))
        except OSError:
            pass
        self.sock.close()
