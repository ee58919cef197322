"""RFC 6455 conformance of the library's WebSocket endpoint, beside npm `ws`.

A table of cases in groups (framing, pings and pongs, reserved bits, opcodes, fragmentation,
UTF-8, close handling, masking, sizes) is played by a hand-made client against the library's
echo example ($VN_BUILD_DIR/examples/example_ws_echo) and, in the same run, against an echo
server on npm `ws` (ws_echo_peer.js, from tests/node_modules). Each case sends frames, maybe
cut into small writes, and reads what comes back until the server's close frame: the echoed
messages, the pongs and the close status code. The library must give the outcome RFC 6455
requires; `ws` must give it too, except in the cases listed in WS_DIFFERS, each with the
reason for the difference. Every wait is bounded.
"""
import hashlib
import os
import shutil
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from started import StartedServer  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("VN_BUILD_DIR", os.path.join(HERE, "..", "..", "build"))
STEP = 5.0  # time-out of any single wait, in seconds
QUIET = 0.5  # how long a server that should fail at once is given in the fail-fast cases

FIN, RSV1, RSV2, RSV3 = 0x80, 0x40, 0x20, 0x10
CONT, TEXT, BINARY, CLOSE, PING, PONG = 0, 1, 2, 8, 9, 10
OP_NAMES = {TEXT: "text", BINARY: "binary", PONG: "pong", PING: "ping", CONT: "cont"}


def masked(payload, key):
    """The payload XORed with the 4-byte key (masking and unmasking are the same)."""
    if not payload:
        return b""
    n = len(payload)
    k = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(k, "big")).to_bytes(n, "big")


def frame(op, payload=b"", fin=True, rsv=0, mask=True, length=None, form=None):
    """One frame as a client sends it. `length` announces another length than the payload's;
    `form` (16 or 64) forces a longer length form than needed."""
    n = len(payload) if length is None else length
    head = bytes([(FIN if fin else 0) | rsv | op])
    m = 0x80 if mask else 0
    if form is None and n < 126:
        head += bytes([m | n])
    elif form == 16 or (form is None and n <= 0xFFFF):
        head += bytes([m | 126]) + struct.pack("!H", n)
    else:
        head += bytes([m | 127]) + struct.pack("!Q", n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + masked(payload, key)


def fragments(op, payload, size):
    """The message as fragments of `size` bytes (at least one fragment)."""
    pieces = [payload[i:i + size] for i in range(0, len(payload), size)] or [b""]
    return [frame(op if i == 0 else CONT, p, fin=i == len(pieces) - 1)
            for i, p in enumerate(pieces)]


def close_body(code, reason=b""):
    return struct.pack("!H", code) + reason


CLOSE_NORMAL = frame(CLOSE, close_body(1000))


class Case:
    def __init__(self, group, name, sends, expect, chop=None, wait=STEP):
        self.group, self.name = group, name
        self.sends, self.expect = sends, expect
        self.chop = chop  # None: one write; "frame": a write per frame; n: writes of n bytes
        self.wait = wait


CASES = []


def ok(group, name, sends, replies, **kw):
    """A case that breaks nothing: the replies, then the answer to a normal close."""
    CASES.append(Case(group, name, list(sends) + [CLOSE_NORMAL],
                      list(replies) + [("close", 1000)], **kw))


def fails(group, name, sends, code, replies=(), **kw):
    """A case in which the server fails the connection with `code` after the replies."""
    CASES.append(Case(group, name, list(sends), list(replies) + [("close", code)], **kw))


def echo(op, payload):
    return (OP_NAMES[op], payload)


# 1. Framing: text and binary messages of every length form, whole and cut into small writes.
for op in (TEXT, BINARY):
    for n in (0, 1, 125, 126, 127, 128, 1000, 65535, 65536, 100000):
        data = (b"*" if op == TEXT else bytes(range(256))) * (n // (1 if op == TEXT else 256) + 1)
        data = data[:n]
        ok("1 framing", "%s %d bytes" % (OP_NAMES[op], n), [frame(op, data)], [echo(op, data)])
    data = b"x" * 65536 if op == TEXT else os.urandom(65536)
    ok("1 framing", "%s 64 KiB in writes of 997 bytes" % OP_NAMES[op], [frame(op, data)],
       [echo(op, data)], chop=997)
    ok("1 framing", "%s 130 bytes in writes of 1 byte" % OP_NAMES[op], [frame(op, data[:130])],
       [echo(op, data[:130])], chop=1)
    for form in (16, 64):
        ok("1 framing", "%s 5 bytes in the %d-bit length form" % (OP_NAMES[op], form),
           [frame(op, b"hello", form=form)], [echo(op, b"hello")])
ok("1 framing", "ten messages in one write",
   [frame(TEXT, b"m%d" % i) for i in range(10)], [echo(TEXT, b"m%d" % i) for i in range(10)])
ok("1 framing", "ten messages in a write each",
   [frame(BINARY, b"m%d" % i) for i in range(10)],
   [echo(BINARY, b"m%d" % i) for i in range(10)], chop="frame")

# 2. Pings and pongs.
for n in (0, 1, 125):
    body = bytes(range(n))
    ok("2 ping", "ping with %d bytes" % n, [frame(PING, body)], [("pong", body)])
fails("2 ping", "ping with 126 bytes", [frame(PING, b"p" * 126)], 1002)
fails("2 ping", "ping announcing 65535 bytes in the 16-bit form",
      [frame(PING, b"p" * 65535)], 1002)
ok("2 ping", "ping with 125 bytes in writes of 1 byte", [frame(PING, b"q" * 125)],
   [("pong", b"q" * 125)], chop=1)
ok("2 ping", "ping with 5 bytes in the 16-bit length form", [frame(PING, b"hello", form=16)],
   [("pong", b"hello")])
ok("2 ping", "unsolicited pong", [frame(PONG)], [])
ok("2 ping", "unsolicited pong with a payload", [frame(PONG, b"unsolicited")], [])
ok("2 ping", "unsolicited pong, then a ping", [frame(PONG, b"u"), frame(PING, b"p")],
   [("pong", b"p")])
ok("2 ping", "ten pings", [frame(PING, b"%d" % i) for i in range(10)],
   [("pong", b"%d" % i) for i in range(10)])
ok("2 ping", "ten pings in a write each", [frame(PING, b"%d" % i) for i in range(10)],
   [("pong", b"%d" % i) for i in range(10)], chop="frame")
ok("2 ping", "binary ping payload", [frame(PING, b"\x00\xff\xfe\xfd")],
   [("pong", b"\x00\xff\xfe\xfd")])

# 3. Reserved bits: no extension is negotiated, so any of them fails the connection.
for name, rsv in (("RSV1", RSV1), ("RSV2", RSV2), ("RSV3", RSV3),
                  ("RSV1+RSV2", RSV1 | RSV2), ("all three", RSV1 | RSV2 | RSV3)):
    for op in (TEXT, BINARY, PING, PONG, CLOSE):
        body = close_body(1000) if op == CLOSE else b"abc"
        fails("3 reserved bits", "%s on %s" % (name, OP_NAMES.get(op, "close")),
              [frame(op, body, rsv=rsv)], 1002)
    fails("3 reserved bits", "%s after an echo, before a ping" % name,
          [frame(TEXT, b"ok"), frame(TEXT, b"bad", rsv=rsv), frame(PING)], 1002,
          [echo(TEXT, b"ok")])
    fails("3 reserved bits", "%s on a continuation" % name,
          [frame(TEXT, b"a", fin=False), frame(CONT, b"b", rsv=rsv)], 1002)

# 4. Reserved opcodes, data (3 to 7) and control (11 to 15).
for op in (3, 4, 5, 6, 7, 11, 12, 13, 14, 15):
    fails("4 opcodes", "opcode %d" % op, [frame(op)], 1002)
    fails("4 opcodes", "opcode %d with a payload, after an echo" % op,
          [frame(TEXT, b"ok"), frame(op, b"payload"), frame(PING)], 1002, [echo(TEXT, b"ok")])
    fails("4 opcodes", "opcode %d inside a fragmented message" % op,
          [frame(TEXT, b"a", fin=False), frame(op, b"x"), frame(CONT, b"b")], 1002)

# 5. Fragmentation.
for op in (PING, PONG, CLOSE):
    fails("5 fragmentation", "fragmented %s" % OP_NAMES.get(op, "close"),
          [frame(op, b"ab", fin=False), frame(CONT, b"cd")], 1002)
for op in (TEXT, BINARY):
    name = OP_NAMES[op]
    ok("5 fragmentation", "%s in two fragments" % name,
       [frame(op, b"frag", fin=False), frame(CONT, b"ment")], [echo(op, b"fragment")])
    ok("5 fragmentation", "%s in two fragments, a write each" % name,
       [frame(op, b"frag", fin=False), frame(CONT, b"ment")], [echo(op, b"fragment")],
       chop="frame")
    ok("5 fragmentation", "%s in 1-byte fragments" % name, fragments(op, b"fragmented", 1),
       [echo(op, b"fragmented")])
    ok("5 fragmentation", "%s in 1-byte fragments, written byte by byte" % name,
       fragments(op, b"abcde", 1), [echo(op, b"abcde")], chop=1)
    ok("5 fragmentation", "%s with empty fragments" % name,
       [frame(op, b"", fin=False), frame(CONT, b"x", fin=False), frame(CONT, b"", fin=False),
        frame(CONT, b"")], [echo(op, b"x")])
    ok("5 fragmentation", "%s of nothing but empty fragments" % name,
       [frame(op, b"", fin=False), frame(CONT, b"")], [echo(op, b"")])
    ok("5 fragmentation", "%s with a ping between fragments" % name,
       [frame(op, b"fr", fin=False), frame(PING, b"p"), frame(CONT, b"ag")],
       [("pong", b"p"), echo(op, b"frag")])
    ok("5 fragmentation", "%s with a ping between fragments, a write each" % name,
       [frame(op, b"fr", fin=False), frame(PING, b"p"), frame(CONT, b"ag")],
       [("pong", b"p"), echo(op, b"frag")], chop="frame")
    ok("5 fragmentation", "%s with pings and pongs between 1-byte fragments" % name,
       [f for i, fr in enumerate(fragments(op, b"abcd", 1))
        for f in ([fr, frame(PING, b"%d" % i), frame(PONG, b"x")] if i < 3 else [fr])],
       [("pong", b"0"), ("pong", b"1"), ("pong", b"2"), echo(op, b"abcd")])
    ok("5 fragmentation", "%s, 256 KiB in 64 KiB fragments" % name,
       fragments(op, b"z" * (256 << 10), 64 << 10), [echo(op, b"z" * (256 << 10))])
    fails("5 fragmentation", "%s started twice" % name,
          [frame(op, b"a", fin=False), frame(op, b"b")], 1002)
    fails("5 fragmentation", "%s interrupted by a whole message" % name,
          [frame(op, b"a", fin=False), frame(TEXT if op == BINARY else BINARY, b"b"),
           frame(CONT, b"c")], 1002)
fails("5 fragmentation", "continuation with FIN first", [frame(CONT, b"x")], 1002)
fails("5 fragmentation", "continuation without FIN first", [frame(CONT, b"x", fin=False)], 1002)
fails("5 fragmentation", "continuation after a whole message",
      [frame(TEXT, b"whole"), frame(CONT, b"more")], 1002, [echo(TEXT, b"whole")])
fails("5 fragmentation", "continuations in writes of 1 byte with no message",
      [frame(CONT, b"a", fin=False), frame(CONT, b"b")], 1002, chop=1)

# 6. UTF-8 in text messages: valid texts whole and in 1-byte fragments; invalid ones fail.
VALID_UTF8 = {
    "ASCII": b"Hello, world",
    "mixed Latin": "Hello-\u00b5@\u00df\u00f6\u00e4\u00fc\u00e0\u00e1-UTF-8!!".encode(),
    "Greek kosme": "\u03ba\u1f79\u03c3\u03bc\u03b5".encode(),
    "first of each length": "\u0000\u0080\u0800\U00010000".encode(),
    "last of each length": "\u007f\u07ff\uffff\U0010ffff".encode(),
    "around the surrogates": "\ud7ff\ue000".encode(),
    "replacement and noncharacters": "\ufffd\ufffe\uffff\U0010fffe".encode(),
}
INVALID_UTF8 = {
    "surrogate after kosme": b"\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5\xed\xa0\x80edited",
    "five-byte form": b"\xf8\x88\x80\x80\x80",
    "six-byte form": b"\xfc\x84\x80\x80\x80\x80",
    "beyond U+10FFFF": b"\xf4\x90\x80\x80",
    "lone continuation": b"a\x80b",
    "continuations only": b"\x80\xbf\x80\xbf",
    "start byte then space": b"\xc0 \xe0 ",
    "2-byte form cut at the end": b"ok\xc2",
    "3-byte form cut at the end": b"ok\xe0\xa0",
    "4-byte form cut at the end": b"ok\xf0\x90\x80",
    "FE and FF": b"\xfe\xfe\xff\xff",
    "overlong slash in 2 bytes": b"\xc0\xaf",
    "overlong slash in 3 bytes": b"\xe0\x80\xaf",
    "overlong slash in 4 bytes": b"\xf0\x80\x80\xaf",
    "overlong NUL": b"\xc0\x80",
    "largest overlong 3-byte": b"\xe0\x9f\xbf",
    "largest overlong 4-byte": b"\xf0\x8f\xbf\xbf",
    "high surrogate": b"\xed\xa0\x80",
    "low surrogate": b"\xed\xbf\xbf",
    "surrogate pair": b"\xed\xa0\x80\xed\xb0\x80",
    "invalid in the middle of text": b"hello\xc0\xafworld",
}
for name, text in VALID_UTF8.items():
    ok("6 UTF-8", "valid: %s" % name, [frame(TEXT, text)], [echo(TEXT, text)])
    ok("6 UTF-8", "valid in 1-byte fragments: %s" % name, fragments(TEXT, text, 1),
       [echo(TEXT, text)])
    ok("6 UTF-8", "valid as binary: %s" % name, [frame(BINARY, text)], [echo(BINARY, text)])
for name, text in INVALID_UTF8.items():
    fails("6 UTF-8", "invalid: %s" % name, [frame(TEXT, text)], 1007)
    fails("6 UTF-8", "invalid in 1-byte fragments: %s" % name, fragments(TEXT, text, 1), 1007)
    ok("6 UTF-8", "binary, not text: %s" % name, [frame(BINARY, text)], [echo(BINARY, text)])
fails("6 UTF-8", "invalid, in writes of 1 byte", [frame(TEXT, INVALID_UTF8["surrogate pair"])],
      1007, chop=1)
# A fragment that no continuation can make valid fails the message at once.
for name in ("surrogate after kosme", "overlong NUL", "FE and FF"):
    fails("6 UTF-8", "fail fast: %s in a first fragment" % name,
          [frame(TEXT, INVALID_UTF8[name], fin=False)], 1007, wait=QUIET)
fails("6 UTF-8", "fail fast: invalid second fragment",
      [frame(TEXT, b"good", fin=False), frame(CONT, b"\xed\xa0\x80", fin=False)], 1007,
      wait=QUIET)
ok("6 UTF-8", "a character split across fragments",
   [frame(TEXT, b"\xf0\x9f", fin=False), frame(CONT, b"\x98", fin=False), frame(CONT, b"\x80")],
   [echo(TEXT, "\U0001f600".encode())])

# 7. Close handling.
CASES.append(Case("7 close", "empty close", [frame(CLOSE)], [("close", None)]))
CASES.append(Case("7 close", "close with a reason", [frame(CLOSE, close_body(1000, b"bye"))],
                  [("close", 1000)]))
CASES.append(Case("7 close", "close with a 123-byte reason",
                  [frame(CLOSE, close_body(1000, b"r" * 123))], [("close", 1000)]))
CASES.append(Case("7 close", "close in writes of 1 byte",
                  [frame(CLOSE, close_body(1001, b"going"))], [("close", 1001)], chop=1))
fails("7 close", "close with a 1-byte payload", [frame(CLOSE, b"\x03")], 1002)
fails("7 close", "close with a 124-byte reason", [frame(CLOSE, close_body(1000, b"r" * 124))],
      1002)
fails("7 close", "close reason not UTF-8",
      [frame(CLOSE, close_body(1000, INVALID_UTF8["surrogate after kosme"]))], 1007)
fails("7 close", "close reason cut in a character", [frame(CLOSE, close_body(1000, b"\xe2\x82"))],
      1007)
for code in (1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014,
             3000, 3999, 4000, 4999):
    CASES.append(Case("7 close", "valid code %d" % code, [frame(CLOSE, close_body(code))],
                      [("close", code)]))
for code in (0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535):
    fails("7 close", "invalid code %d" % code, [frame(CLOSE, close_body(code))], 1002)
CASES.append(Case("7 close", "text after close", [CLOSE_NORMAL, frame(TEXT, b"late")],
                  [("close", 1000)]))
CASES.append(Case("7 close", "ping after close", [CLOSE_NORMAL, frame(PING, b"late")],
                  [("close", 1000)]))
CASES.append(Case("7 close", "fragment after close",
                  [CLOSE_NORMAL, frame(TEXT, b"a", fin=False), frame(CONT, b"b")],
                  [("close", 1000)]))
CASES.append(Case("7 close", "close in the middle of a fragmented message",
                  [frame(TEXT, b"a", fin=False), CLOSE_NORMAL, frame(CONT, b"b")],
                  [("close", 1000)]))
CASES.append(Case("7 close", "echo, then close", [frame(TEXT, b"hi"), CLOSE_NORMAL],
                  [echo(TEXT, b"hi"), ("close", 1000)]))

# 8. Masking: a client masks every frame.
for op in (TEXT, BINARY, PING, CLOSE):
    body = close_body(1000) if op == CLOSE else b"plain"
    fails("8 masking", "unmasked %s" % OP_NAMES.get(op, "close"), [frame(op, body, mask=False)],
          1002)
fails("8 masking", "unmasked continuation",
      [frame(TEXT, b"a", fin=False), frame(CONT, b"b", mask=False)], 1002)
ok("8 masking", "all-zero masking key", [b"\x81\x85\0\0\0\0hello"], [echo(TEXT, b"hello")])

# 9. Sizes: large messages, and frames no buffer should wait for.
for op in (TEXT, BINARY):
    big = b"L" * (4 << 20)
    ok("9 limits", "%s 4 MiB in one frame" % OP_NAMES[op], [frame(op, big)], [echo(op, big)])
    ok("9 limits", "%s 4 MiB in 4 KiB fragments" % OP_NAMES[op], fragments(op, big, 4096),
       [echo(op, big)])
ok("9 limits", "1 MiB in writes of 1460 bytes", [frame(BINARY, b"w" * (1 << 20))],
   [echo(BINARY, b"w" * (1 << 20))], chop=1460)
fails("9 limits", "a frame announcing 1 TiB", [frame(BINARY, length=1 << 40)[:14]], 1009)
fails("9 limits", "a text frame announcing 2^53 bytes", [frame(TEXT, length=1 << 53)[:14]], 1009)
fails("9 limits", "fragments adding up to 1 TiB",
      [frame(BINARY, b"x", fin=False), frame(CONT, length=1 << 40, fin=False)[:14]], 1009)
fails("9 limits", "a 64-bit length with the top bit set",
      [frame(BINARY, length=1 << 63)[:14]], 1002)

# Where `ws` and the library differ, and why. Each entry is `ws`'s outcome.
WS_DIFFERS = {
    # RFC 6455 5.5 bounds the payload of a control frame (125 bytes), which this one keeps;
    # the longer length form is the sender's fault, read as it stands like that of data
    # frames. `ws` fails a control frame whose 7-bit length field is above 125.
    "ping with 5 bytes in the 16-bit length form": [("close", 1002)],
    # RFC 6455 5.2: "the most significant bit MUST be 0", a protocol error (1002); `ws` reads
    # every length past 2^53 - 1 as too big (1009).
    "a 64-bit length with the top bit set": [("close", 1009)],
}
# RFC 6455 8.1 lets an endpoint fail a text message as soon as it cannot become valid; `ws`
# checks a message when it is whole, so it waits for the rest of these.
for c in CASES:
    if c.name.startswith("fail fast:"):
        WS_DIFFERS[c.name] = ["silence"]


def short(item):
    if isinstance(item, tuple) and isinstance(item[1], bytes) and len(item[1]) > 24:
        return "(%s, %d bytes sha1 %s)" % (item[0], len(item[1]),
                                          hashlib.sha1(item[1]).hexdigest()[:8])
    return repr(item)


def play(port, case):
    """Plays one case on a new connection; returns what came back."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=STEP)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                     b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     b"Sec-WebSocket-Version: 13\r\n\r\n")
        buf = b""
        while b"\r\n\r\n" not in buf:
            chunk = sock.recv(4096)
            if not chunk:
                return ["no upgrade"]
            buf += chunk
        head, buf = buf.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            return ["no upgrade: %r" % head[:40]]
        writer = threading.Thread(target=send_case, args=(sock, case), daemon=True)
        writer.start()
        out = read_replies(sock, buf, case.wait)
        writer.join(STEP)
        return out
    finally:
        sock.close()


def send_case(sock, case):
    try:
        if case.chop is None:
            sock.sendall(b"".join(case.sends))
        elif case.chop == "frame":
            for f in case.sends:
                sock.sendall(f)
                time.sleep(0.002)
        else:
            data = b"".join(case.sends)
            for i in range(0, len(data), case.chop):
                sock.sendall(data[i:i + case.chop])
                if case.chop < 100:
                    time.sleep(0.0005)
    except OSError:
        pass  # the server failed the connection before taking it all


def read_replies(sock, buf, wait):
    out = []
    deadline = time.monotonic() + wait

    def need(n):
        nonlocal buf
        while len(buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout
            sock.settimeout(left)
            chunk = sock.recv(1 << 20)
            if not chunk:
                raise EOFError
            buf += chunk

    try:
        while True:
            need(2)
            first, second = buf[0], buf[1]
            n, pos = second & 0x7F, 2
            if n == 126:
                need(4)
                n, pos = struct.unpack("!H", buf[2:4])[0], 4
            elif n == 127:
                need(10)
                n, pos = struct.unpack("!Q", buf[2:10])[0], 10
            if second & 0x80:
                return out + ["masked frame from the server"]
            need(pos + n)
            payload, buf = buf[pos:pos + n], buf[pos + n:]
            op = first & 0x0F
            if first & 0x70 or not first & FIN:
                out.append("frame with first byte 0x%02x" % first)
            if op == CLOSE:
                code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
                return out + [("close", code)]
            out.append((OP_NAMES.get(op, str(op)), payload))
    except socket.timeout:
        return out + ["silence"]
    except EOFError:
        return out + ["end of stream without a close frame"]
    except ConnectionResetError:
        return out + ["reset"]


def echo_server(argv):
    """An echo server: ours, or the reference one under node."""
    return StartedServer(argv, r"^WebSocket echo on port (\d+)", STEP)


class ConformanceTest(unittest.TestCase):
    def test_cases_against_the_library_and_ws(self):
        lib = echo_server([os.path.join(BUILD, "examples", "example_ws_echo"), "-p", "127.0.0.1:0"])
        try:
            node = shutil.which("node")
            if node is None:
                raise AssertionError("node not found on PATH (scripts/setup.sh installs it)")
            ref = echo_server([node, os.path.join(HERE, "ws_echo_peer.js")])
        except AssertionError:
            lib.stop()
            raise
        results = {}

        def run(server, key):
            results[key] = [play(server.port, c) for c in CASES]

        threads = [threading.Thread(target=run, args=(lib, "lib")),
                   threading.Thread(target=run, args=(ref, "ws"))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(lib.stop(), 0, "the echo example did not stop cleanly")
        ref.stop()

        faults = []
        for case, got, theirs in zip(CASES, results["lib"], results["ws"]):
            label = "%s / %s" % (case.group, case.name)
            if got != case.expect:
                faults.append("library, %s: got %s, want %s" % (
                    label, ", ".join(map(short, got)), ", ".join(map(short, case.expect))))
            want_ws = WS_DIFFERS.get(case.name, case.expect)
            if theirs != want_ws:
                faults.append("ws, %s: got %s, noted %s" % (
                    label, ", ".join(map(short, theirs)), ", ".join(map(short, want_ws))))
        self.assertEqual(faults, [], "\n" + "\n".join(faults))
        unknown = set(WS_DIFFERS) - {c.name for c in CASES}
        self.assertEqual(unknown, set(), "differences noted for cases that do not exist")


if __name__ == "__main__":
    unittest.main()
