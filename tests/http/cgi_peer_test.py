"""CGI beside an independent host: the same script under $VN_BUILD_DIR/examples/example_http_server
and under Debian's lighttpd with mod_cgi, for the same requests.

The script prints its environment and its request body. The variables both hosts define must
agree (the ones that differ by design, such as SERVER_SOFTWARE or PATH_TRANSLATED, are left
out), and both must hand the script the same body. Every wait is bounded.
"""
import http.client
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

BUILD = os.environ.get("VN_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SERVER = os.path.join(BUILD, "examples", "example_http_server")
LIGHTTPD = shutil.which("lighttpd") or "/usr/sbin/lighttpd"
STEP = 10  # seconds: the limit of every single client call

# Variables both hosts set from the request; they must be equal.
SHARED = [
    "DOCUMENT_ROOT", "GATEWAY_INTERFACE", "SERVER_PROTOCOL", "REDIRECT_STATUS", "REQUEST_METHOD",
    "REQUEST_URI", "SCRIPT_NAME", "SCRIPT_FILENAME", "PATH_INFO", "QUERY_STRING", "REMOTE_ADDR",
    "CONTENT_TYPE", "HTTP_ACCEPT", "HTTP_USER_AGENT", "HTTP_X_FORWARDED_FOR",
]

SCRIPT = """#!{sh}
printf 'Content-Type: text/plain\\r\\n\\r\\n'
env
echo "BODY=$(if [ -n "$CONTENT_LENGTH" ]; then head -c "$CONTENT_LENGTH"; fi)"
"""


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port):
    end = time.time() + STEP
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=STEP)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def request(port, method, target, body=None, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=STEP)
    h = {"User-Agent": "cgi-peer-test", "Accept": "*/*"}
    h.update(headers or {})
    c.request(method, target, body=body, headers=h)
    r = c.getresponse()
    data = r.read().decode("latin-1")
    c.close()
    env = {}
    for line in data.split("\n"):
        k, sep, v = line.partition("=")
        if sep:
            env[k] = v
    return r.status, env


class CgiPeerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vn-cgi-peer-")
        os.chmod(cls.tmp, 0o755)
        cls.root = os.path.join(cls.tmp, "www")
        os.makedirs(os.path.join(cls.root, "cgi-bin"))
        script = os.path.join(cls.root, "cgi-bin", "t.cgi")
        with open(script, "w") as f:
            f.write(SCRIPT.format(sh=shutil.which("sh") or "/bin/sh"))
        os.chmod(script, 0o755)

        cls.vornet = subprocess.Popen([SERVER, "-d", cls.root, "-p", "127.0.0.1:0", "-l", "no"],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      stdin=subprocess.DEVNULL)
        line = cls.vornet.stdout.readline().decode()
        m = re.match(r"Serving .* on port (\d+)", line)
        if not m:
            stop(cls.vornet)
            raise RuntimeError("server did not start: %r" % line)
        cls.vornet_port = int(m.group(1))

        cls.lighttpd = None
        for _ in range(5):
            port = free_port()
            conf = os.path.join(cls.tmp, "lighttpd.conf")
            with open(conf, "w") as f:
                f.write('server.document-root = "%s"\nserver.bind = "127.0.0.1"\n'
                        'server.port = %d\nserver.errorlog = "%s"\n'
                        'server.modules = ( "mod_cgi" )\ncgi.assign = ( ".cgi" => "" )\n'
                        % (cls.root, port, os.path.join(cls.tmp, "lighttpd.log")))
            proc = subprocess.Popen([LIGHTTPD, "-D", "-f", conf], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if wait_port(port) and proc.poll() is None:
                cls.lighttpd, cls.lighttpd_port = proc, port
                break
            stop(proc)
        if cls.lighttpd is None:
            stop(cls.vornet)
            raise RuntimeError("lighttpd did not start")

    @classmethod
    def tearDownClass(cls):
        stop(cls.lighttpd)
        stop(cls.vornet)
        cls.vornet.stdout.close()
        cls.vornet.stderr.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_same_variables_for_the_same_requests(self):
        cases = [
            ("GET", "/cgi-bin/t.cgi/a/b?x=1&y=%20z", None, {"X-Forwarded-For": "10.1.2.3"}),
            ("GET", "/cgi-bin/t.cgi", None, {}),
            ("POST", "/cgi-bin/t.cgi?q", "name=value&other=1",
             {"Content-Type": "application/x-www-form-urlencoded"}),
            ("PUT", "/cgi-bin/t.cgi/p", "raw bytes", {"Content-Type": "text/plain"}),
        ]
        for method, target, body, headers in cases:
            with self.subTest(method=method, target=target):
                vs, v = request(self.vornet_port, method, target, body, headers)
                ls, l = request(self.lighttpd_port, method, target, body, headers)
                self.assertEqual((vs, ls), (200, 200))
                for name in SHARED:
                    self.assertEqual(v.get(name), l.get(name), name)
                self.assertEqual(v.get("BODY"), body or "")
                self.assertEqual(l.get("BODY"), body or "")
                if body:
                    self.assertEqual(v.get("CONTENT_LENGTH"), l.get("CONTENT_LENGTH"))


if __name__ == "__main__":
    unittest.main()
