"""The DNS examples against clients and servers we did not write.

Starts $VN_BUILD_DIR/examples/example_dns_server on a free port of 127.0.0.1 over a
hosts-format file made in a temporary directory, and asks it with dig and kdig over UDP and
TCP, and with dnspython for raw messages (malformed queries, a reply sent as a query).
Checks too that it serves only standard queries of one question (FORMERR, NOTIMP), that
its UDP answers fit into 512 bytes (TC), and that its TCP clients are bounded in time and
in number. Then example_resolve asks it for several names at once. Every wait is bounded.
"""
import os
import re
import selectors
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import dns.flags
import dns.message
import dns.opcode
import dns.query
import dns.rcode

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from started import StartedServer  # noqa: E402

BUILD = os.environ.get("VN_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SERVER = os.path.join(BUILD, "examples", "example_dns_server")
RESOLVE = os.path.join(BUILD, "examples", "example_resolve")
STEP = 10  # seconds: the limit of every single client call

# A name of 252 characters: with it, a question and its answer do not fit into 512 bytes.
LONG = ".".join(["l%02d" % i + "x" * 58 for i in range(4)]) + ".test"
HOSTS = """# 10.9.9.9 hidden.test
10.1.2.3 www.test alias.test
10.1.2.4 Other.Test   # a comment
::1 six.test
10.1.2.5 %s
""" % LONG


def wire_name(name):
    return b"".join(bytes([len(l)]) + l.encode() for l in name.split(".")) + b"\0"


def raw_query(qid, flags, questions, count=None):
    """A query of the given questions (bytes each), announcing `count` of them."""
    head = struct.pack("!HHHHHH", qid, flags, len(questions) if count is None else count, 0, 0,
                       0)
    return head + b"".join(questions)


def dns_server(hosts_path):
    """One example_dns_server process over a hosts file."""
    return StartedServer([SERVER, "-p", "127.0.0.1:0", "-f", hosts_path],
                         r"^DNS on port (\d+)", STEP)


class Examples(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        path = os.path.join(cls.dir.name, "hosts")
        with open(path, "w") as f:
            f.write(HOSTS)
        cls.server = dns_server(path)

    @classmethod
    def tearDownClass(cls):
        try:
            rc = cls.server.stop()
            if rc != 0:  # a clean stop on SIGTERM
                raise AssertionError("example_dns_server exited with %r" % rc)
        finally:
            cls.dir.cleanup()

    def client(self, tool, name, rtype, *flags):
        """The status and answer lines of dig or kdig asking the example server."""
        exe = shutil.which(tool)
        self.assertIsNotNone(exe, "%s is missing (scripts/packages.txt)" % tool)
        tries = "+tries=1" if tool == "dig" else "+retry=0"
        r = subprocess.run([exe, "@127.0.0.1", "-p", str(self.server.port), "+time=3", tries,
                            *flags, name, rtype],
                           capture_output=True, text=True, timeout=STEP)
        status = re.search(r"status: (\w+)", r.stdout)
        answers = []
        section = None
        for line in r.stdout.splitlines():
            if "ANSWER SECTION" in line:
                section = "answer"
                continue
            if section == "answer":
                if not line.strip() or line.startswith(";;"):
                    section = None
                    continue
                answers.append(line.split())
        return (status.group(1) if status else r.stdout + r.stderr), answers

    def test_dig_and_kdig(self):
        cases = [
            ("www.test", "A", "NOERROR", ["10.1.2.3"]),
            ("ALIAS.TEST", "A", "NOERROR", ["10.1.2.3"]),  # letters without case
            ("other.test", "A", "NOERROR", ["10.1.2.4"]),
            ("www.test", "AAAA", "NOERROR", []),           # known name, no such record
            ("hidden.test", "A", "NXDOMAIN", []),         # commented out
            ("six.test", "A", "NXDOMAIN", []),            # IPv6 lines are not read
            ("nothere.test", "A", "NXDOMAIN", []),
        ]
        for tool in ("dig", "kdig"):
            for transport in ([], ["+tcp"]):
                for name, rtype, want_status, want in cases:
                    with self.subTest(tool=tool, transport=transport, name=name, rtype=rtype):
                        status, answers = self.client(tool, name, rtype, *transport)
                        self.assertEqual(status, want_status)
                        self.assertEqual([a[-1] for a in answers], want)
                        for a in answers:  # owner, TTL, class and type as we wrote them
                            self.assertEqual(a[0].rstrip(".").lower(), name.lower())
                            self.assertEqual(a[1:4], ["60", "IN", "A"])

    def exchange(self, data):
        """Sends raw bytes over UDP; the reply's bytes, or None after a short wait."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.5)
            s.sendto(data, ("127.0.0.1", self.server.port))
            try:
                return s.recv(2048)
            except socket.timeout:
                return None

    def test_malformed_messages(self):
        q = dns.message.make_query("www.test", "A")
        q.id = 0x5151
        wire = q.to_wire()
        # A query cut in its question: a format error that carries its id, and only a header.
        r = self.exchange(wire[:-3])
        self.assertIsNotNone(r)
        self.assertEqual(len(r), 12)
        err = dns.message.from_wire(r)
        self.assertEqual(err.id, 0x5151)
        self.assertEqual(err.rcode(), dns.rcode.FORMERR)
        self.assertTrue(err.flags & dns.flags.QR)
        # Shorter than a header, or a reply: no answer at all.
        self.assertIsNone(self.exchange(b"\x01\x02\x03"))
        reply = dns.message.make_response(q).to_wire()
        self.assertIsNone(self.exchange(reply[:-3]))
        self.assertIsNone(self.exchange(reply))
        # Still serving, over TCP too, through dnspython's own client.
        ok = dns.query.tcp(q, "127.0.0.1", port=self.server.port, timeout=STEP)
        self.assertEqual(ok.id, 0x5151)
        self.assertEqual([rr.to_text() for rrset in ok.answer for rr in rrset], ["10.1.2.3"])

    def test_only_standard_queries_of_one_question_are_served(self):
        long_q = wire_name(LONG) + struct.pack("!HH", 1, 1)
        pointer_q = b"\xc0\x0c" + struct.pack("!HH", 1, 1)  # the first question's name again
        cases = [
            ("32 questions on one long name", raw_query(1, 0x0100, [long_q] + [pointer_q] * 31),
             dns.rcode.FORMERR),
            ("33 questions", raw_query(2, 0x0100, [long_q] + [pointer_q] * 32), dns.rcode.FORMERR),
            ("33 announced, 32 there", raw_query(3, 0x0100, [long_q] + [pointer_q] * 31, 33),
             None),  # malformed: the handler's own format error
            ("no question", raw_query(4, 0x0100, []), dns.rcode.FORMERR),
            ("two questions", raw_query(5, 0x0100, [wire_name("www.test") + b"\0\1\0\1"] * 2),
             dns.rcode.FORMERR),
            ("update", raw_query(6, 0x2800, [wire_name("www.test") + b"\0\6\0\1"]),
             dns.rcode.NOTIMP),
            ("status", raw_query(7, 0x1000, [wire_name("www.test") + b"\0\1\0\1"]),
             dns.rcode.NOTIMP),
            ("inverse query", raw_query(8, 0x0800, [wire_name("www.test") + b"\0\1\0\1"]),
             dns.rcode.NOTIMP),
        ]
        for name, query, rcode in cases:
            with self.subTest(name):
                r = self.exchange(query)
                self.assertIsNotNone(r)
                self.assertEqual(len(r), 12)  # a header, nothing more
                reply = dns.message.from_wire(r)
                self.assertEqual(reply.id, struct.unpack("!H", query[:2])[0])
                self.assertTrue(reply.flags & dns.flags.QR)
                self.assertEqual(reply.opcode(), dns.opcode.from_flags(
                    struct.unpack("!H", query[2:4])[0]))
                self.assertEqual(reply.rcode(), dns.rcode.FORMERR if rcode is None else rcode)

    def test_udp_answers_fit_into_512_bytes(self):
        q = dns.message.make_query(LONG, "A", use_edns=False)
        r = self.exchange(q.to_wire())
        self.assertIsNotNone(r)
        self.assertLessEqual(len(r), 512)
        cut = dns.message.from_wire(r)
        self.assertTrue(cut.flags & dns.flags.TC)
        self.assertEqual(cut.rcode(), dns.rcode.NOERROR)
        self.assertEqual([str(rr.name).rstrip(".") for rr in cut.question], [LONG])
        self.assertEqual(cut.answer, [])
        # Over TCP the whole answer, and dig, told of the truncation, asks there by itself.
        whole = dns.query.tcp(q, "127.0.0.1", port=self.server.port, timeout=STEP)
        self.assertFalse(whole.flags & dns.flags.TC)
        self.assertEqual([rr.to_text() for rrset in whole.answer for rr in rrset], ["10.1.2.5"])
        status, answers = self.client("dig", LONG, "A", "+noedns")
        self.assertEqual((status, [a[-1] for a in answers]), ("NOERROR", ["10.1.2.5"]))

    def test_tcp_clients_are_bounded_in_number_and_time(self):
        # 1,100 clients that send nothing or half a length prefix: more than a select() loop
        # can hold. Each new one takes the place of the one idle longest, so that a real
        # client still gets its answer, and every one of them is closed after 10 s.
        sel = selectors.DefaultSelector()
        socks = []
        try:
            start = time.monotonic()
            for i in range(1100):
                s = socket.socket()
                s.settimeout(STEP)
                s.connect(("127.0.0.1", self.server.port))
                if i % 2:
                    s.sendall(b"\x00")
                s.setblocking(False)
                socks.append(s)
                sel.register(s, selectors.EVENT_READ)
            q = dns.message.make_query("www.test", "A")
            ok = dns.query.tcp(q, "127.0.0.1", port=self.server.port, timeout=3)
            self.assertEqual([rr.to_text() for rrset in ok.answer for rr in rrset], ["10.1.2.3"])

            def closed_by_server():
                for key, _ in sel.select(timeout=0.2):
                    try:
                        data = key.fileobj.recv(16)
                    except ConnectionError:
                        data = b""
                    if data == b"":
                        sel.unregister(key.fileobj)
            end = start + 20
            while time.monotonic() < end and len(sel.get_map()) > 128:
                closed_by_server()
            self.assertLessEqual(len(sel.get_map()), 128)
            while time.monotonic() < end and sel.get_map():
                closed_by_server()
            self.assertEqual(len(sel.get_map()), 0)
            self.assertGreater(time.monotonic() - start, 9)  # idle for 10 s, not less
        finally:
            sel.close()
            for s in socks:
                s.close()

    def test_example_resolve(self):
        r = subprocess.run([RESOLVE, "-s", "127.0.0.1:%d" % self.server.port, "-t", "1", "-r", "1",
                            "www.test", "other.test", "nothere.test", "bad..name"],
                           capture_output=True, text=True, timeout=STEP)
        self.assertEqual(r.returncode, 1)  # not every name resolved
        lines = {l.split()[0]: l for l in r.stdout.splitlines()}
        self.assertEqual(sorted(lines), ["bad..name", "nothere.test", "other.test", "www.test"])
        self.assertRegex(lines["www.test"], r"^www\.test 10\.1\.2\.3 \(\d+\.\d ms\)$")
        self.assertRegex(lines["other.test"], r"^other\.test 10\.1\.2\.4 \(")
        self.assertRegex(lines["nothere.test"], r"^nothere\.test failed: no answer \(")
        self.assertRegex(lines["bad..name"], r"failed: cannot start the lookup")


if __name__ == "__main__":
    unittest.main()
