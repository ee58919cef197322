"""Bad input to every command the project ships, and the exact message each one gives.

The chat server ($VN_BUILD_DIR/app/chat) and the example programs are started with what a
user may get wrong: a busy or malformed address, an unknown network interface, a missing
folder or file, an option value that is not what it takes, a URL of the wrong kind, a server
that is not a chat server. Each case names its exit status and the whole line it must print
on standard error ("{prog}" stands for the program's path); none may start serving. Peers
are local: ports this test holds busy, one it leaves free, a file server, an echo server and
a plain HTTP server on 127.0.0.1. Every wait is bounded.
"""
import hashlib
import http.server
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from started import StartedServer  # noqa: E402

BUILD = os.environ.get("VN_BUILD_DIR", "")
STEP = 10  # seconds any one command may take


def program(*parts):
    return os.path.join(BUILD, *parts)


CHAT = program("app", "chat")
EXAMPLES = {name: program("examples", "example_" + name) for name in (
    "http_server", "dns_server", "resolve", "http_get", "chat_client", "tcp_echo", "udp_echo",
    "ws_echo", "mqtt_client")}


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class NoUpgrade(http.server.BaseHTTPRequestHandler):
    """A plain HTTP server: every request gets 404."""

    def do_GET(self):
        self.send_error(404)

    def log_message(self, *args):
        pass


class BadInputTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not BUILD:
            raise unittest.SkipTest("VN_BUILD_DIR is not set")
        cls.tmp = tempfile.TemporaryDirectory()
        t = cls.tmp.name
        cls.file = os.path.join(t, "a-file.txt")
        with open(cls.file, "w") as f:
            f.write("not a folder\n")
        # Busy ports: a TCP listener and a bound UDP socket held for the whole test.
        cls.busy_tcp = socket.socket()
        cls.busy_tcp.bind(("127.0.0.1", 0))
        cls.busy_tcp.listen()
        cls.busy_udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        cls.busy_udp.bind(("127.0.0.1", 0))
        cls.tcp = cls.busy_tcp.getsockname()[1]
        cls.udp = cls.busy_udp.getsockname()[1]
        cls.free = free_port()
        cls.free_udp = free_port(socket.SOCK_DGRAM)
        # Servers that are not chat servers, for the terminal client.
        cls.files = StartedServer([EXAMPLES["http_server"], "-d", t, "-p", "127.0.0.1:0"],
                                  r"on port (\d+)", STEP)
        cls.echo = StartedServer([EXAMPLES["ws_echo"], "-p", "127.0.0.1:0"], r"on port (\d+)",
                                 STEP)
        cls.plain = http.server.HTTPServer(("127.0.0.1", 0), NoUpgrade)
        threading.Thread(target=cls.plain.serve_forever, daemon=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.files.stop()
        cls.echo.stop()
        cls.plain.shutdown()
        cls.plain.server_close()
        cls.busy_tcp.close()
        cls.busy_udp.close()
        cls.tmp.cleanup()

    def run_command(self, argv, env=None, cwd=None):
        full = dict(os.environ, **(env or {}))
        # The chat takes its own choices from the environment: only the case's count.
        for k in ("VN_CHAT_IFACE", "VN_CHAT_PORT", "VN_CHAT_BRIDGE"):
            if env is None or k not in env:
                full.pop(k, None)
        full.setdefault("VN_CHAT_PORT", "127.0.0.1:0")
        return subprocess.run(argv, env=full, cwd=cwd or self.tmp.name, capture_output=True,
                              text=True, stdin=subprocess.DEVNULL, timeout=STEP)

    def check(self, cases):
        values = dict(t=self.tmp.name, tcp=self.tcp, udp=self.udp, free=self.free)
        for prog, args, env, status, message in cases:
            args = [a.format(**values) for a in args]
            env = {k: v.format(**values) for k, v in (env or {}).items()} or None
            with self.subTest(prog=os.path.basename(prog), args=args, env=env):
                r = self.run_command([prog, *args], env)
                want = message.format(prog=prog, **values)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(want, r.stderr.splitlines(), r.stderr)
                self.assertNotIn("Started on port", r.stdout)
                self.assertNotIn("on port", r.stdout)

    def test_chat_server(self):
        chat = CHAT
        choices = 'choose "epoll" (the default) or "select"'
        self.check([
            (chat, [], {"VN_CHAT_PORT": "127.0.0.1:{tcp}"}, 1,
             "Cannot listen on port 127.0.0.1:{tcp}: failed to open listener: Address already in "
             "use (another program listens there; VN_CHAT_PORT chooses another port)"),
            (chat, [], {"VN_CHAT_PORT": "nonsense"}, 1,
             "Cannot listen on port nonsense: cannot parse address (VN_CHAT_PORT takes a port or "
             "IP:PORT, such as 8001 or 127.0.0.1:0)"),
            (chat, [], {"VN_CHAT_IFACE": "kqueue"}, 1,
             "VN_CHAT_IFACE=kqueue: no such network interface; " + choices),
            (chat, [], {"VN_CHAT_IFACE": "null"}, 1,
             "VN_CHAT_IFACE=null: it does no networking; " + choices),
        ])

    def test_chat_server_without_its_page(self):
        # It still relays (terminal clients need no page), and says where it looked.
        for layout, message in (
                ([], "No chat page: there is no folder web in {d}, so browsers get 404 Not Found. "
                     "Start the chat in the folder that holds web/ (the project root, for a build "
                     "tree)."),
                (["web"], "No chat page: {d}/web/index.html is missing, so browsers get 404 Not "
                          "Found.")):
            with self.subTest(layout=layout), tempfile.TemporaryDirectory() as d:
                for sub in layout:
                    os.mkdir(os.path.join(d, sub))
                env = dict(os.environ, VN_CHAT_PORT="127.0.0.1:0")
                p = subprocess.Popen([CHAT], cwd=d, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
                try:
                    started = p.stdout.readline()
                finally:
                    p.kill()
                    _, err = p.communicate(timeout=STEP)
                self.assertRegex(started, r"^Started on port \d+$")
                self.assertIn(message.format(d=d), err.splitlines())

    def test_file_server(self):
        s = EXAMPLES["http_server"]
        rule = "a rule is PREFIX=FOLDER or PREFIX=http://HOST[:PORT][/PATH]"
        self.check([
            (s, ["-d", "{t}/nope"], None, 2,
             "{prog}: cannot serve {t}/nope: No such file or directory"),
            (s, ["-d", "{t}/a-file.txt"], None, 2,
             "{prog}: cannot serve {t}/a-file.txt: it is not a folder"),
            (s, ["-l", "maybe"], None, 2, '{prog}: -l takes yes or no, not "maybe"'),
            (s, ["-R", "garbage"], None, 2, '{prog}: -R "garbage": ' + rule),
            (s, ["-R", "/api=http://"], None, 2, '{prog}: -R "/api=http://": the URL has no host'),
            (s, ["-R", "/api=http://h:99999"], None, 2,
             '{prog}: -R "/api=http://h:99999": the port is not a number from 1 to 65535'),
            (s, ["-R", "/api=https://h"], None, 2,
             '{prog}: -R "/api=https://h": https upstreams need TLS, which this server does not '
             'have'),
            (s, ["-R", "/pics={t}/nope"], None, 2,
             '{prog}: -R "/pics={t}/nope": {t}/nope: No such file or directory'),
            (s, ["-R", "/a={t},=b"], None, 2, '{prog}: -R "=b": ' + rule),
            (s, ["-i", "kqueue"], None, 2,
             "{prog}: -i kqueue: no such network interface; choose select or epoll"),
            (s, ["-v", "abc"], None, 2, '{prog}: -v takes a log level from -1 to 4, not "abc"'),
            (s, ["-P", "{t}/a-file.txt"], None, 2,
             "{prog}: -P needs -r REALM, the realm its lines name"),
            (s, ["-p", "127.0.0.1:{tcp}"], None, 1,
             "{prog}: cannot listen on 127.0.0.1:{tcp}: failed to open listener: Address already "
             "in use (another program listens there)"),
        ])

    def test_file_server_protects_folders_with_a_realm(self):
        # -r alone: a folder holding a .htpasswd file asks for its users, the rest is open.
        with tempfile.TemporaryDirectory() as site:
            os.mkdir(os.path.join(site, "private"))
            for name, text in (("index.html", "hello\n"), ("private/plans.txt", "the plans\n")):
                with open(os.path.join(site, name), "w") as f:
                    f.write(text)
            ha1 = hashlib.md5(b"alice:My files:secret").hexdigest()
            with open(os.path.join(site, "private", ".htpasswd"), "w") as f:
                f.write("alice:My files:%s\n" % ha1)
            srv = StartedServer([EXAMPLES["http_server"], "-d", site, "-r", "My files", "-p",
                                 "127.0.0.1:0"], r"on port (\d+)", STEP)
            try:
                base = "http://127.0.0.1:%d" % srv.port

                def status(path, *auth):
                    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                        "--max-time", str(STEP), *auth, base + path],
                                       capture_output=True, text=True, timeout=STEP * 2)
                    return r.stdout

                self.assertEqual(status("/"), "200")
                self.assertEqual(status("/private/plans.txt"), "401")
                alice, wrong = ("--digest", "-u", "alice:secret"), ("--digest", "-u", "alice:no")
                self.assertEqual(status("/private/plans.txt", *alice), "200")
                self.assertEqual(status("/private/plans.txt", *wrong), "401")
                self.assertEqual(status("/private/.htpasswd", *alice), "404")
            finally:
                srv.stop()

    def test_dns_server(self):
        s = EXAMPLES["dns_server"]
        self.check([
            (s, ["-f", "{t}/nope"], None, 2,
             "{prog}: cannot read the hosts file {t}/nope: No such file or directory"),
            (s, ["-t", "abc"], None, 2,
             '{prog}: -t takes a time to live in seconds from 0 to 2147483647, not "abc"'),
            (s, ["-t", "-1"], None, 2,
             '{prog}: -t takes a time to live in seconds from 0 to 2147483647, not "-1"'),
            (s, ["-v", "9"], None, 2, '{prog}: -v takes a log level from -1 to 4, not "9"'),
            (s, ["-p", "127.0.0.1:{udp}"], None, 1,
             "{prog}: cannot listen on udp://127.0.0.1:{udp}: failed to open listener: Address "
             "already in use (another program listens there)"),
            (s, ["-p", "nonsense"], None, 1,
             "{prog}: cannot listen on udp://nonsense: cannot parse address (an address is PORT or "
             "IP:PORT, such as 8000 or 127.0.0.1:0)"),
        ])

    def test_resolver(self):
        s = EXAMPLES["resolve"]
        server = "a name server is an IPv4 address, a.b.c.d or a.b.c.d:port"
        self.check([
            (s, ["-s", "nonsense", "x.example"], None, 2, "{prog}: -s nonsense: " + server),
            (s, ["-s", "127.0.0.1:0", "x.example"], None, 2, "{prog}: -s 127.0.0.1:0: " + server),
            (s, ["-t", "abc", "x.example"], None, 2,
             '{prog}: -t takes a number of seconds from 1 to 3600, not "abc"'),
            (s, ["-r", "0", "x.example"], None, 2,
             '{prog}: -r takes a number of retries from 1 to 100, not "0"'),
        ])
        # A name server that is not there: the reason, not "cancelled".
        r = self.run_command([s, "-s", "127.0.0.1:%d" % self.free_udp, "-t", "1", "-r", "1",
                              "nothere.example"])
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stdout, r"^nothere\.example failed: no reply: the connection to the "
                                   r"name server closed \(is one listening there\?\) "
                                   r"\(\d+\.\d ms\)\n$")

    def test_http_client(self):
        s = EXAMPLES["http_get"]
        self.check([
            (s, ["-h"], None, 2, "usage: {prog} URL   (such as http://127.0.0.1:8000/)"),
            (s, [], None, 2, "usage: {prog} URL   (such as http://127.0.0.1:8000/)"),
            (s, ["http://127.0.0.1:{free}/"], None, 1,
             "cannot connect to http://127.0.0.1:{free}/ (127.0.0.1:{free}): Connection refused"),
            (s, ["ftp://x/"], None, 1,
             "ftp://x/: unsupported scheme (a URL looks like http://HOST[:PORT][/PATH])"),
            (s, ["http://x:0/"], None, 1,
             "http://x:0/: cannot parse url (a URL looks like http://HOST[:PORT][/PATH])"),
        ])

    def test_chat_client(self):
        s = EXAMPLES["chat_client"]
        files = "ws://127.0.0.1:%d/ws" % self.files.port
        echo = "ws://127.0.0.1:%d/ws" % self.echo.port
        plain = "ws://127.0.0.1:%d/ws" % self.plain.server_address[1]
        self.check([
            (s, [], None, 2, "usage: {prog} NAME [URL]   (URL defaults to ws://127.0.0.1:8000/)"),
            (s, ["a:b"], None, 2,
             '{prog}: cannot use the name "a:b": a name cannot contain ":" or "\u2192"'),
            (s, ["n" * 35], None, 2, '{prog}: cannot use the name "%s": a name has at most 34 '
                                     'bytes' % ("n" * 35)),
            (s, ["owl", "wss://127.0.0.1/"], None, 2,
             "{prog}: wss://127.0.0.1/: ssl is disabled (a chat URL looks like "
             "ws://127.0.0.1:8000/)"),
            (s, ["owl", "ws://127.0.0.1:{free}/"], None, 1,
             "cannot connect to ws://127.0.0.1:{free}/ (127.0.0.1:{free}): Connection refused"),
            (s, ["owl", files], None, 1,
             files + " took the connection but does not answer as a chat server: nothing came "
                     "back within 3 s"),
            (s, ["owl", echo], None, 1,
             echo + " sends back what it is sent: it is not a chat server"),
            (s, ["owl", plain], None, 1,
             plain + " refused the chat: HTTP status 404 instead of a WebSocket upgrade"),
        ])

    def test_other_examples(self):
        tcp, udp, ws, mqtt = (EXAMPLES[n]
                              for n in ("tcp_echo", "udp_echo", "ws_echo", "mqtt_client"))
        self.check([
            (tcp, ["garbage"], None, 1,
             "{prog}: cannot listen on garbage: cannot parse address (an address is PORT or "
             "IP:PORT, such as 8000 or 127.0.0.1:0)"),
            (tcp, ["127.0.0.1:{tcp}"], None, 1,
             "{prog}: cannot listen on 127.0.0.1:{tcp}: failed to open listener: Address already "
             "in use (another program listens there)"),
            (tcp, ["-h"], None, 2, "usage: {prog} [ADDRESS]   (default 1234)"),
            (udp, ["a", "b"], None, 2, "usage: {prog} [ADDRESS]   (default udp://1234)"),
            (ws, ["-v", "x"], None, 2, '{prog}: -v takes a log level from -1 to 4, not "x"'),
            (mqtt, ["-q", "7"], None, 2, '{prog}: -q takes a QoS from 0 to 2, not "7"'),
            (mqtt, ["-k", "abc"], None, 2,
             '{prog}: -k takes a keep-alive in seconds from 0 to 65535, not "abc"'),
            (mqtt, ["-p", "topic"], None, 2, "{prog}: -p needs a topic and a message"),
            (mqtt, ["-x"], None, 2, "{prog}: unknown option -x"),
            (mqtt, ["-h", "127.0.0.1:{free}"], None, 1,
             "cannot connect to 127.0.0.1:{free}: Connection refused"),
        ])


if __name__ == "__main__":
    unittest.main(verbosity=2)
