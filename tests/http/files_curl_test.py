"""Static file serving against real clients: curl and Python's http.client over loopback.

Starts $VN_BUILD_DIR/examples/example_http_server on a free port over a small tree made in
a temporary directory, beside a file that lies outside the document root. Checks status
codes, HEAD, ranges, conditional requests, listings, Digest challenges answered by
curl --digest, keep-alive, index and hidden files, path escapes, a file that shrinks while
it is sent, and the refusal of an empty document root or a passwords file it cannot read. Every wait is bounded.
"""
import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from started import StartedServer  # noqa: E402

BUILD = os.environ.get("VN_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SERVER = os.path.join(BUILD, "examples", "example_http_server")
# VN_HTTP_IFACE chooses the server's network interface (-i); the select() default otherwise.
IFACE_ARGS = ["-i", os.environ["VN_HTTP_IFACE"]] if os.environ.get("VN_HTTP_IFACE") else []
CURL = shutil.which("curl") or "/usr/bin/curl"
STEP = 10  # seconds: the limit of every single client call

HELLO = b"hello world\n"  # 12 bytes
OUTSIDE = b"OUTSIDE-THE-ROOT"


class Server(StartedServer):
    """One example_http_server process over root."""

    def __init__(self, root, *args):
        super().__init__([SERVER, "-d", root, "-p", "127.0.0.1:0", *args],
                         r"^Serving .* on port (\d+)", STEP)
        self.base = "http://127.0.0.1:%d" % self.port


def curl(*args):
    """Runs curl; returns (last status, every head, every body, verbose stderr text).

    The bodies of several URLs come one after the other; so do their heads."""
    with tempfile.TemporaryDirectory() as d:
        head = os.path.join(d, "h")
        r = subprocess.run([CURL, "-sS", "-v", "--max-time", str(STEP), "-D", head,
                            "-w", "%{stderr}STATUS=%{http_code}\n", *args],
                           capture_output=True, timeout=STEP + 5)
        with open(head, "rb") as f:
            h = f.read().decode("latin-1")
    err = r.stderr.decode("latin-1")
    codes = re.findall(r"STATUS=(\d+)", err)
    return (int(codes[-1]) if codes else 0), h, r.stdout, err


def header(head, name):
    """The value of the last header called name in a head text, or None."""
    found = None
    for line in head.split("\r\n"):
        k, _, v = line.partition(":")
        if k.strip().lower() == name.lower():
            found = v.strip()
    return found


def raw(port, data, rcvbuf=None):
    """Sends bytes on a fresh connection and reads until the server closes it."""
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(STEP)
    s.connect(("127.0.0.1", port))
    s.sendall(data)
    out = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
    finally:
        s.close()
    return out


def ha1(user, realm, password):
    return hashlib.md5(("%s:%s:%s" % (user, realm, password)).encode()).hexdigest()


class FilesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vn-files-")
        cls.root = os.path.join(cls.tmp, "root")
        files = {
            "hello.txt": HELLO,
            "big.bin": bytes(range(256)) * 400,  # 102400 bytes: many transfer steps
            "site/index.html": b"<p>index</p>",
            "docs/a.txt": b"a",
            "docs/b c<d.txt": b"bcd",
            "docs/.htpasswd": b"x:y:z\n",
            "docs/secret.txt": b"hidden by pattern",
            "docs/sub/x.txt": b"x",
        }
        for rel, data in files.items():
            p = os.path.join(cls.root, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(data)
        with open(os.path.join(cls.tmp, "outside.txt"), "wb") as f:
            f.write(OUTSIDE)
        cls.pwfile = os.path.join(cls.tmp, "digest.users")
        with open(cls.pwfile, "w") as f:
            f.write("alice:vornet:%s\n" % ha1("alice", "vornet", "secret"))
        cls.srv = Server(cls.root, "-H", "secret*", *IFACE_ARGS)

    @classmethod
    def tearDownClass(cls):
        rc = cls.srv.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        assert rc == 0, "server exit status %r" % rc

    def url(self, path):
        return self.srv.base + path

    def test_status_codes(self):
        cases = [
            ("/hello.txt", 200, HELLO),
            ("/missing.txt", 404, b"Not Found"),
            ("/site/", 200, b"<p>index</p>"),
            ("/docs/.htpasswd", 404, b"Not Found"),
            ("/docs/secret.txt", 404, b"Not Found"),
            ("/hello.txt/extra", 501, b"OK"),
        ]
        for path, want, body in cases:
            with self.subTest(path=path):
                status, head, got, _ = curl(self.url(path))
                self.assertEqual(status, want)
                self.assertEqual(got, body)
        status, head, _, _ = curl(self.url("/site?q=1"))
        self.assertEqual(status, 301)
        self.assertEqual(header(head, "Location"), "/site/")
        # curl follows the redirect to the index file.
        status, _, body, _ = curl("-L", self.url("/site"))
        self.assertEqual((status, body), (200, b"<p>index</p>"))

    def test_head_has_no_body(self):
        status, head, out, err = curl("-I", self.url("/hello.txt"), self.url("/big.bin"))
        self.assertEqual(status, 200)
        self.assertIn("Re-using existing connection", err)
        self.assertEqual(re.findall(r"Content-Length: (\d+)", head), ["12", "102400"])
        self.assertEqual(out.decode("latin-1"), head)  # curl -I prints the heads alone
        # On one kept-alive connection: a body after HEAD would be read as the next answer.
        import http.client
        c = http.client.HTTPConnection("127.0.0.1", self.srv.port, timeout=STEP)
        try:
            for method in ("HEAD", "GET", "HEAD", "GET"):
                c.request(method, "/big.bin")
                r = c.getresponse()
                data = r.read()
                self.assertEqual(r.status, 200, method)
                self.assertEqual(r.getheader("Content-Length"), "102400")
                self.assertEqual(len(data), 0 if method == "HEAD" else 102400, method)
        finally:
            c.close()

    def test_ranges(self):
        cases = [
            ("0-4", 206, b"hello", "bytes 0-4/12"),
            ("6-", 206, b"world\n", "bytes 6-11/12"),
            ("11-11", 206, b"\n", "bytes 11-11/12"),
            ("12-", 416, b"", "bytes */12"),
            ("5-40", 206, b" world\n", "bytes 5-11/12"),
            ("7-3", 416, b"", "bytes */12"),
            # Suffix ranges are not supported: the whole file comes with 200.
            ("-3", 200, HELLO, None),
        ]
        for rng, want, body, content_range in cases:
            with self.subTest(range=rng):
                status, head, got, _ = curl("-r", rng, self.url("/hello.txt"))
                self.assertEqual(status, want)
                self.assertEqual(got, body)
                self.assertEqual(header(head, "Content-Range"), content_range)
                if want == 416:
                    self.assertEqual(header(head, "Content-Length"), "0")
        # A range of the large file is cut from the right place.
        big = bytes(range(256)) * 400
        status, _, got, _ = curl("-r", "70000-80000", self.url("/big.bin"))
        self.assertEqual((status, got), (206, big[70000:80001]))

    def test_conditional_requests(self):
        status, head, _, _ = curl(self.url("/hello.txt"))
        etag, modified = header(head, "Etag"), header(head, "Last-Modified")
        self.assertTrue(etag and modified)
        cases = [
            ("If-None-Match: " + etag, 304),
            ("If-None-Match: " + etag.upper(), 304),
            ("If-None-Match: \"0.0\"", 200),
            ("If-Modified-Since: " + modified, 304),
            ("If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT", 200),
        ]
        for h, want in cases:
            with self.subTest(header=h):
                # Two requests on one connection: a 304 must leave it usable.
                url = self.url("/hello.txt")
                status, head, body, err = curl("-H", h, url, url)
                self.assertIn("Re-using existing connection", err)
                self.assertEqual(status, want)
                self.assertEqual(body, b"" if want == 304 else HELLO * 2)
                if want == 304:
                    self.assertEqual(header(head, "Etag"), etag)
                    self.assertIsNone(header(head, "Content-Length"))

    def test_keep_alive(self):
        status, _, body, err = curl(self.url("/big.bin"), self.url("/hello.txt"),
                                    self.url("/docs/a.txt"))
        self.assertEqual(status, 200)
        self.assertEqual(err.count("Re-using existing connection"), 2)
        self.assertEqual(body, bytes(range(256)) * 400 + HELLO + b"a")
        # HTTP/1.0 without a Connection header: the server closes after the file.
        status, head, body, err = curl("-0", self.url("/hello.txt"))
        self.assertEqual((status, body), (200, HELLO))
        self.assertEqual(header(head, "Connection"), "close")
        # Pipelined requests are answered in order.
        out = raw(self.srv.port, b"GET /docs/a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                  b"GET /hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertEqual(out.count(b"HTTP/1.1 200 OK\r\n"), 2)
        self.assertTrue(out.endswith(b"\r\n\r\n" + HELLO))
        self.assertLess(out.index(b"\r\n\r\na"), out.index(HELLO))

    def test_listing(self):
        status, head, body, _ = curl(self.url("/docs/"))
        self.assertEqual(status, 200)
        self.assertEqual(header(head, "Transfer-Encoding"), "chunked")
        text = body.decode()
        self.assertIn("<title>Index of /docs/</title>", text)
        self.assertIn('<a href="a.txt">a.txt</a>', text)
        self.assertIn('<a href="b%20c%3cd.txt">b c&lt;d.txt</a>', text)
        self.assertIn('<a href="sub/">sub/</a>', text)
        self.assertIn("[DIRECTORY]", text)
        for hidden in (".htpasswd", "secret.txt", 'href="./"', 'href="../"'):
            self.assertNotIn(hidden, text)
        self.assertTrue(text.endswith("</body></html>"))
        off = Server(self.root, "-l", "no")
        try:
            status, _, body, _ = curl(off.base + "/docs/")
            self.assertEqual((status, body), (403, b"Forbidden"))
            status, _, body, _ = curl(off.base + "/site/")
            self.assertEqual((status, body), (200, b"<p>index</p>"))
        finally:
            self.assertEqual(off.stop(), 0)

    def test_digest_authentication(self):
        srv = Server(self.root, "-r", "vornet", "-P", self.pwfile)
        try:
            status, head, body, _ = curl(srv.base + "/hello.txt")
            self.assertEqual((status, body), (401, b""))
            challenge = header(head, "WWW-Authenticate")
            self.assertRegex(challenge, r'^Digest qop="auth", realm="vornet", nonce="[0-9a-f]+"$')
            cases = [
                ("alice:secret", "/hello.txt", 200, HELLO),
                ("alice:secret", "/hello.txt?v=1&w=2", 200, HELLO),
                ("alice:secret", "/site/", 200, b"<p>index</p>"),
                # docs/ has its own passwords file, which does not know alice.
                ("alice:secret", "/docs/a.txt", 401, b""),
                ("alice:wrong", "/hello.txt", 401, b""),
                ("bob:secret", "/hello.txt", 401, b""),
            ]
            for cred, path, want, body in cases:
                with self.subTest(cred=cred, path=path):
                    status, _, got, _ = curl("--digest", "-u", cred, srv.base + path)
                    self.assertEqual(status, want)
                    if body is not None:
                        self.assertEqual(got, body)
            # A 401 keeps the connection: curl answers the challenge on the same one.
            _, _, _, err = curl("--digest", "-u", "alice:secret", srv.base + "/hello.txt")
            self.assertIn("Re-using existing connection", err)
        finally:
            self.assertEqual(srv.stop(), 0)

    def test_path_escapes(self):
        # Targets sent exactly as written. None of them may reach the file beside the root.
        targets = [
            "/../outside.txt",
            "/../../outside.txt",
            "/docs/../../outside.txt",
            "/%2e%2e/outside.txt",
            "/%2E%2E/%2e%2e/outside.txt",
            "/docs/%2e%2e/%2e%2e/outside.txt",
            "/.%2e/outside.txt",
            "/%2e%2e%2foutside.txt",
            "/docs/..%2f..%2foutside.txt",
            "/%2e%2e%5coutside.txt",
            "//../outside.txt",
            "/docs/sub/%2e%2e/%2e%2e/%2e%2e/%2e%2e/outside.txt",
            "/hello.txt%00.html",
            "/%00/../outside.txt",
            "/docs%2f..%2f..%2foutside.txt",
            "/%252e%252e/outside.txt",
        ]
        for t in targets:
            with self.subTest(target=t):
                status, _, body, _ = curl("--request-target", t, self.url("/"))
                self.assertNotIn(OUTSIDE, body)
                self.assertIn(status, (400, 404))
        # Raw requests: a target without the leading slash, and a bare "..".
        for t in (b"../outside.txt", b"..", b"%2e%2e/outside.txt"):
            with self.subTest(target=t):
                out = raw(self.srv.port, b"GET " + t + b" HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertNotIn(OUTSIDE, out)
                self.assertTrue(out.startswith(b"HTTP/1.1 400 "), out[:40])
        # Dots that stay inside the root still resolve.
        for t in ("/docs/%2e%2e/hello.txt", "/docs/./../hello.txt", "/../hello.txt"):
            with self.subTest(target=t):
                status, _, body, _ = curl("--request-target", t, self.url("/"))
                self.assertEqual((status, body), (200, HELLO))

    def test_file_that_shrinks_while_sent(self):
        path = os.path.join(self.root, "shrinks.bin")
        size = 8 << 20
        with open(path, "wb") as f:
            f.write(b"s" * size)
        try:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(STEP)
            s.connect(("127.0.0.1", self.srv.port))
            s.sendall(b"GET /shrinks.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            got = b""
            while len(got) < 65536:
                got += s.recv(4096)
            os.truncate(path, 1000)
            deadline = time.monotonic() + STEP
            closed = False
            while time.monotonic() < deadline:
                chunk = s.recv(65536)
                if not chunk:
                    closed = True
                    break
                got += chunk
            s.close()
            self.assertTrue(closed, "the transfer did not end")
            body = got[got.index(b"\r\n\r\n") + 4:]
            self.assertLess(len(body), size)
            # The server is still serving.
            self.assertEqual(curl(self.url("/hello.txt"))[2], HELLO)
        finally:
            os.remove(path)

    def test_bad_configurations_are_refused(self):
        cases = [
            (["-d", ""], b"document root must not be empty"),
            (["-d", self.root, "-r", "vornet", "-P", os.path.join(self.tmp, "no-such-file")],
             b"cannot read the passwords file"),
            (["-d", self.root, "-i", "kqueue"],
             b"no such network interface; choose select or epoll"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = subprocess.run([SERVER, *args, "-p", "127.0.0.1:0"], capture_output=True,
                                   timeout=STEP)
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
