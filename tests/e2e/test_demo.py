"""srun-demo on its own: a test client plays the module's end of the wire."""
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.environ.get(
    "TESSIL_SOURCE", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))),
    "tests", "harness"))
import tessil  # noqa: E402
from tessil import fnv1a64, packet  # noqa: E402

ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_/"
MAX_PACKETS = 100000


def request_packets(path="/app/echo", query=None, index=0, headers=(), method="GET"):
    out = packet("c", "HTTP/1.1") + packet("d", method) + packet("o", path)
    if query is not None:
        out += packet("e", query)
    out += packet("f", "localhost") + packet("g", "80") + packet("h", "127.0.0.1")
    out += packet("i", "127.0.0.1") + packet("j", "40000") + packet("s", str(index))
    for name, value in headers:
        out += packet("H", name) + packet("V", value)
    return out


class Wire:
    """The module's end of one runner connection."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                return False
            self.buf += chunk
        return True

    def read_packet(self):
        """(code, payload), or None when the runner closed in between."""
        if not self._need(4):
            return None
        code, hi, mid, lo = struct.unpack("!cBBB", self.buf[:4])
        n = (hi << 16) | (mid << 8) | lo
        if code in (b"F", b"G", b"K"):
            self.buf = self.buf[4:]
            return code.decode(), b""
        if not self._need(4 + n):
            return None
        payload = self.buf[4:4 + n]
        self.buf = self.buf[4 + n:]
        return code.decode(), payload

    def answer(self):
        """Packets up to and including 'Z' or 'X'; ends early with None on close."""
        packets = []
        for _ in range(MAX_PACKETS):
            p = self.read_packet()
            packets.append(p)
            if p is None or p[0] in ("Z", "X"):
                return packets
        raise AssertionError("answer without end")

    def closed(self):
        """True when the runner has closed its end (reads EOF)."""
        try:
            for _ in range(1000):
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
        except ConnectionResetError:
            return True
        return False


def parse(packets):
    """status line, headers [(name, value)], body bytes, codes."""
    status, headers, body, codes = None, [], b"", []
    it = iter([p for p in packets if p is not None])
    for code, payload in it:
        codes.append(code)
        if code == "S":
            status = payload.decode()
        elif code == "H":
            _, value = next(it)
            codes.append("V")
            headers.append((payload.decode(), value.decode()))
        elif code == "D":
            body += payload
    return status, headers, body, codes


def echo_lines(body):
    return [line.split(": ", 1) for line in body.decode().splitlines()]


def echo_value(body, name):
    return [v for k, v in echo_lines(body) if k == name]


class DemoRunnerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app_dir = tempfile.mkdtemp(prefix="srun-demo-app-")
        cls.outside = tempfile.mkdtemp(prefix="srun-demo-outside-")
        os.makedirs(os.path.join(cls.app_dir, "shop", "WEB-INF"))
        with open(os.path.join(cls.app_dir, "shop", "index.jsp"), "w") as f:
            f.write("<p>shop</p>\n")
        with open(os.path.join(cls.app_dir, "shop", "WEB-INF", "web.xml"), "w") as f:
            f.write("<web-app/>\n")
        with open(os.path.join(cls.outside, "secret.txt"), "w") as f:
            f.write("secret\n")
        os.symlink(os.path.join(cls.outside, "secret.txt"),
                   os.path.join(cls.app_dir, "shop", "link.txt"))
        cls.runner = tessil.Runner(app_dir=cls.app_dir).start()

    @classmethod
    def tearDownClass(cls):
        cls.runner.stop()
        cls.runner.proc.stderr.close()
        shutil.rmtree(cls.app_dir, ignore_errors=True)
        shutil.rmtree(cls.outside, ignore_errors=True)

    def wire(self):
        w = Wire(self.runner.port)
        self.addCleanup(w.close)
        return w

    def exchange(self, w, packets):
        w.send(packets + packet("Z"))
        return w.answer()

    def test_echo_page_and_new_session(self):
        w = self.wire()
        for index in (0, 1, 64, 52, 4095):
            with self.subTest(index=index):
                answer = self.exchange(w, request_packets(
                    path="/app/x", query="y=1", index=index,
                    headers=[("Accept", "*/*"), ("X-Foo", "bar: baz")]))
                status, headers, body, codes = parse(answer)
                self.assertEqual(status, "HTTP/1.1 200 OK")
                self.assertEqual(codes[-1], "Z")
                self.assertIn("G", codes)
                self.assertEqual(dict(headers)["Content-Type"], "text/plain")
                self.assertEqual(int(dict(headers)["Content-Length"]), len(body))
                cookie = dict(headers)["Set-Cookie"]
                self.assertTrue(cookie.startswith("JSESSIONID="))
                self.assertTrue(cookie.endswith("; Path=/"))
                sid = cookie[len("JSESSIONID="):].split(";")[0]
                decoded = sum(ALPHABET.index(ch) << (6 * i) for i, ch in enumerate(sid[:3]))
                self.assertEqual(decoded, index)
                self.assertEqual(echo_value(body, "runner-port"), [str(self.runner.port)])
                self.assertEqual(echo_value(body, "runner-index"), [str(index)])
                self.assertEqual(echo_value(body, "method"), ["GET"])
                self.assertEqual(echo_value(body, "path"), ["/app/x"])
                self.assertEqual(echo_value(body, "query"), ["y=1"])
                self.assertEqual(echo_value(body, "remote-port"), ["40000"])
                self.assertEqual(echo_value(body, "header"), ["Accept: */*", "X-Foo: bar: baz"])
                self.assertEqual(echo_value(body, "body-length"), ["0"])

    def test_carried_session_gets_no_new_cookie(self):
        w = self.wire()
        cases = [
            ("cookie", dict(headers=[("Cookie", "a=1; JSESSIONID=baaXYZ; b=2")]), "baaXYZ"),
            ("path", dict(path="/app/x;jsessionid=abaQQ"), "abaQQ"),
        ]
        for name, kwargs, sid in cases:
            with self.subTest(name):
                _, headers, body, _ = parse(self.exchange(w, request_packets(**kwargs)))
                self.assertIsNone(dict(headers).get("Set-Cookie"))
                self.assertEqual(echo_value(body, "session"), [sid])

    def test_body_blocks_are_acknowledged_and_digested(self):
        w = self.wire()
        body = bytes((i * 7) % 251 for i in range(20000))
        w.send(request_packets(method="POST") + packet("p", "20000"))
        for start in range(0, len(body), 8192):
            w.send(packet("D", body[start:start + 8192]))
            self.assertEqual(w.read_packet(), ("A", b""))
        status, _, page, _ = parse(self.exchange(w, b""))
        self.assertEqual(echo_value(page, "body-length"), ["20000"])
        self.assertEqual(echo_value(page, "body-digest"), [fnv1a64(body)])
        self.assertEqual(echo_value(page, "content-length"), ["20000"])

    def test_query_switches(self):
        w = self.wire()
        pattern = bytes(ord("a") + i % 26 for i in range(20000))
        cases = [
            ("size", "size=20000", "HTTP/1.1 200 OK", pattern, 0),
            ("empty", "size=0", "HTTP/1.1 200 OK", b"", 0),
            ("status", "status=404&size=3", "HTTP/1.1 404 Not Found", b"abc", 0),
            ("chunks", "size=10&chunks=3", "HTTP/1.1 200 OK", pattern[:10], 2),
            ("delay", "delay=50&size=5", "HTTP/1.1 200 OK", pattern[:5], 0),
        ]
        for name, query, want_status, want_body, flushes in cases:
            with self.subTest(name):
                answer = self.exchange(w, request_packets(query=query))
                status, _, body, codes = parse(answer)
                self.assertEqual(status, want_status)
                self.assertEqual(body, want_body)
                self.assertEqual(codes.count("F"), flushes)
                self.assertEqual(codes[-1], "Z")
                if name == "chunks":
                    self.assertEqual(codes[codes.index("G") + 1:],
                                     ["D", "F", "D", "F", "D", "Z"])

    def test_endings_that_close_the_connection(self):
        cases = [("end=X", "X"), ("drop=1&size=100", None)]
        for query, last in cases:
            with self.subTest(query):
                w = self.wire()
                answer = self.exchange(w, request_packets(query=query))
                if last is None:
                    self.assertIsNone(answer[-1])
                    _, _, body, _ = parse(answer)
                    self.assertLess(len(body), 100)
                else:
                    self.assertEqual(answer[-1][0], last)
                    self.assertTrue(w.closed())

    def test_quit_packet_closes(self):
        w = self.wire()
        w.send(packet("X"))
        self.assertTrue(w.closed())

    def test_files_under_app_dir_only(self):
        w = self.wire()
        cases = [
            ("/shop/index.jsp", b"<p>shop</p>\n", "text/html"),
            ("/shop/index.jsp;jsessionid=baaQ", b"<p>shop</p>\n", "text/html"),
            ("/shop/%69ndex.jsp", b"<p>shop</p>\n", "text/html"),
            ("/shop/../shop/index.jsp", None, None),
            ("/shop/WEB-INF/web.xml", None, None),
            ("/shop/web-inf/web.xml", None, None),
            ("/shop/link.txt", None, None),
            ("/shop/%2e%2e/%2e%2e/etc/passwd", None, None),
            ("/shop/missing.jsp", None, None),
        ]
        for path, want, ctype in cases:
            with self.subTest(path):
                _, headers, body, _ = parse(self.exchange(w, request_packets(path=path)))
                if want is None:
                    self.assertEqual(dict(headers)["Content-Type"], "text/plain")
                    self.assertEqual(echo_value(body, "path"), [path])
                else:
                    self.assertEqual(body, want)
                    self.assertEqual(dict(headers)["Content-Type"], ctype)

    def test_connections_are_served_side_by_side(self):
        slow, fast = self.wire(), self.wire()
        slow.send(request_packets(path="/slow", query="delay=300") + packet("Z"))
        fast.send(request_packets(path="/fast") + packet("Z"))
        _, _, fast_body, _ = parse(fast.answer())
        _, _, slow_body, _ = parse(slow.answer())
        self.assertEqual(echo_value(fast_body, "path"), ["/fast"])
        self.assertEqual(echo_value(slow_body, "path"), ["/slow"])

    def test_requests_sent_back_to_back_are_answered_in_turn(self):
        w = self.wire()
        # more than one poll round's worth, so none may be left waiting
        w.send(b"".join(request_packets(path="/r%d" % i) + packet("Z") for i in range(100)))
        for i in range(100):
            _, _, body, codes = parse(w.answer())
            self.assertEqual(echo_value(body, "path"), ["/r%d" % i])
            self.assertEqual(codes[-1], "Z")


class DemoCommandLineTest(unittest.TestCase):
    def test_help_says_what_it_is(self):
        res = subprocess.run([tessil.SRUN_DEMO, "--help"], capture_output=True, timeout=10)
        self.assertEqual(res.returncode, 0)
        self.assertIn(b"not a servlet container", res.stdout)

    def test_bad_command_lines_fail(self):
        for args in (["--listen", "nohost:1"], ["--listen", "99999"], [],
                     ["--listen", "1", "--app-dir", "/no/such/dir"], ["--bogus", "1"]):
            with self.subTest(args=args):
                res = subprocess.run([tessil.SRUN_DEMO] + args, capture_output=True, timeout=10)
                self.assertNotEqual(res.returncode, 0)

    def test_stop_signals_exit_zero(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                runner = tessil.Runner().start()
                w = Wire(runner.port)
                runner.proc.send_signal(sig)
                self.assertEqual(runner.proc.wait(timeout=10), 0)
                w.close()
                runner.proc.stderr.close()


if __name__ == "__main__":
    unittest.main()
