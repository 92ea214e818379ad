"""Upgrades and trailers at the packet level, the same in both servers, with
a runner the test scripts: what the runner is told of a client's upgrade,
that only a 101 with 'U' after an upgrade the client asked for turns the
exchange into a tunnel (raw bytes both ways), that every other 101 or 'U'
is refused, and the trailers of answers and of request bodies."""
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TESSIL_SOURCE", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "harness"))
import tessil  # noqa: E402
from runners import Listener, PacketReader, read_request  # noqa: E402

WAIT_SECONDS = 30
P = tessil.packet
SWITCH = P("S", "HTTP/1.1 101 Switching Protocols") + P("H", "Upgrade") + P("V", "echo") + \
    P("H", "Connection") + P("V", "Upgrade") + P("H", "X-Runner") + P("V", "yes") + P("G")
ASKS = "Upgrade: echo\r\nConnection: keep-alive, Upgrade\r\n"

# By the request's path: the runner's answer, and whether it echoes raw
# bytes after it.
ANSWERS = {
    "/up/tunnel": (SWITCH + P("U") + b"hello from the runner ", True),
    "/up/plain": (P("S", "HTTP/1.1 200 OK") + P("G") + P("D", "served plainly") + P("Z"), False),
    "/up/no101": (P("S", "HTTP/1.1 200 OK") + P("H", "Upgrade") + P("V", "echo") + P("U") + b"raw", True),
    "/up/nou": (SWITCH + P("Z"), False),
    "/up/body101": (SWITCH + P("D", "a body") + P("U") + b"raw", True),
    "/up/noname": (P("S", "HTTP/1.1 101 Switching Protocols") + P("G") + P("U") + b"raw", True),
    "/up/trailers": (P("S", "HTTP/1.1 200 OK") + P("H", "Content-Type") + P("V", "text/plain") + P("G") +
                     P("D", "body") + P("T", "X-Checksum") + P("V", "abc123") + P("T", "Content-Length") +
                     P("V", "99") + P("Z"), False),
    "/up/not-modified": (P("S", "HTTP/1.1 304 Not Modified") + P("H", "Content-Length") + P("V", "0") +
                         P("H", "ETag") + P("V", '"v1"') + P("G") + P("Z"), False),
}


class TunnelRunner(Listener):
    """Answers by path from ANSWERS; after an answer that echoes, sends back
    every raw byte it gets, upper-cased, until the module's end.  It keeps
    each request, and what it received raw."""

    def __init__(self):
        super().__init__(64)
        self.requests = []
        self.raw = {}
        self.ended = threading.Event()

    def on_connection(self, conn):
        threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            conn.settimeout(WAIT_SECONDS)
            reader = PacketReader(conn)
            try:
                for _ in range(1000):
                    request = read_request(reader)
                    if request is None:
                        return
                    self.requests.append(request)
                    answer, echoes = ANSWERS.get(request["path"], ANSWERS["/up/plain"])
                    conn.sendall(answer)
                    if echoes:
                        self._echo(conn, reader.buf, request["path"])
                        return
            except OSError:
                pass

    def _echo(self, conn, pending, path):
        got = pending
        for _ in range(10000):
            if got:
                self.raw[path] = self.raw.get(path, b"") + got
                conn.sendall(got.upper())
            got = conn.recv(65536)
            if not got:
                break
        self.ended.set()


def exchange(port, request, until=b"\r\n\r\n", timeout=WAIT_SECONDS):
    """A connection that sent request and read up to until: (socket, bytes)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sock.sendall(request)
    return sock, tessil.read_until(sock, until, timeout)


class Upgrades(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.runner = TunnelRunner().__enter__()
        conf = "TessilHost 127.0.0.1 %d\nTessilSpoolBody On\n<Location /up>\nSetHandler tessil-request\n" \
               "</Location>\n" % cls.runner.port
        cls.server = tessil.Server(conf).start()

    @classmethod
    def tearDownClass(cls):
        try:
            cls.server.__exit__(None, None, None)
        finally:
            cls.runner.__exit__(None, None, None)

    def request(self, path, extra="", protocol="HTTP/1.1", body=None):
        head = "GET %s %s\r\nHost: x\r\n%s" % (path, protocol, extra)
        if body is not None:
            head = head.replace("GET", "POST", 1) + "Content-Length: %d\r\n" % len(body)
        return (head + "\r\n").encode() + (body or b"")

    def last_request(self, path):
        return [r for r in self.runner.requests if r["path"] == path][-1]

    def test_after_the_runners_101_and_u_bytes_go_both_ways(self):
        sock, got = exchange(self.server.port, self.request("/up/tunnel", ASKS))
        with sock:
            head, _, early = got.partition(b"\r\n\r\n")
            lines = head.decode().split("\r\n")
            self.assertEqual(lines[0], "HTTP/1.1 101 Switching Protocols")
            fields = [line.lower() for line in lines[1:]]
            self.assertIn("upgrade: echo", fields)
            self.assertIn("connection: upgrade", fields)
            self.assertIn("x-runner: yes", fields)
            for framing in ("content-length", "transfer-encoding", "content-type", "keep-alive"):
                self.assertFalse([f for f in fields if f.startswith(framing + ":")], framing)
            # The runner's bytes behind its 'U' come first, then the echo.
            if not early.endswith(b"runner "):
                early += tessil.read_until(sock, b"runner ", WAIT_SECONDS)
            self.assertEqual(early, b"hello from the runner ")
            for word in (b"one", b"two" * 5000):
                sock.sendall(word)
                echoed = b""
                while len(echoed) < len(word):
                    chunk = sock.recv(65536)
                    self.assertTrue(chunk, "the tunnel closed")
                    echoed += chunk
                self.assertEqual(echoed, word.upper())
            # The client's end reaches the runner, whose end closes the tunnel.
            sock.shutdown(socket.SHUT_WR)
            self.assertTrue(self.runner.ended.wait(WAIT_SECONDS))
            self.assertEqual(tessil.read_until(sock, b"never", 10), b"")
        self.assertEqual(self.runner.raw["/up/tunnel"], b"one" + b"two" * 5000)
        told = dict(self.last_request("/up/tunnel")["headers"])
        self.assertEqual(told.get("Upgrade"), "echo")

    def test_the_runner_hears_of_an_upgrade_only_where_a_tunnel_can_follow(self):
        cases = [
            # (what, request, the runner is told)
            ("an upgrade asked for", self.request("/up/plain", ASKS), True),
            ("no Connection: upgrade", self.request("/up/plain", "Upgrade: echo\r\n"), False),
            ("HTTP/1.0", self.request("/up/plain", ASKS, "HTTP/1.0"), False),
            ("a body", self.request("/up/plain", ASKS, body=b"data"), False),
        ]
        if tessil.SERVER == "apache":  # tessil-httpd answers that request line with a 505
            # An HTTP/1 connection is no HTTP/2 stream, whatever its
            # request line says: its body is read, and no upgrade offered.
            cases.append(("a body, HTTP/2.0 in the request line",
                          self.request("/up/plain", ASKS, "HTTP/2.0", body=b"data"), False))
        for what, request, told in cases:
            with self.subTest(what):
                sock, answer = exchange(self.server.port, request, b"served plainly")
                sock.close()
                self.assertIn(b" 200 ", answer.split(b"\r\n")[0])
                self.assertIn(b"served plainly", answer)
                headers = dict(self.last_request("/up/plain")["headers"])
                self.assertEqual("Upgrade" in headers, told, headers)

    def test_any_other_upgrade_or_101_is_refused_with_a_502(self):
        cases = [
            # (path, the client asked, the log's words)
            ("/up/tunnel", False, "an upgrade the client did not ask for"),
            ("/up/no101", True, "an upgrade without a 101"),
            ("/up/nou", True, "a 101 without an upgrade"),
            ("/up/body101", True, "a body on a 101"),
            ("/up/noname", True, "a 101 that names no protocol"),
        ]
        for path, asks, words in cases:
            with self.subTest(path=path, asks=asks):
                sock, got = exchange(self.server.port, self.request(path, ASKS if asks else ""))
                with sock:
                    self.assertIn(b" 502 ", got.split(b"\r\n")[0], got)
                    self.assertNotIn(b"raw", got)
                    self.assertNotIn(b"Upgrade", got)
                tessil.wait_until(lambda: words in self.server.errors(), 10, "the log line: " + words)

    def test_trailers_of_the_answer_reach_the_client_where_it_can_carry_them(self):
        # A chunked answer has a last chunk; one the server ends by closing
        # has none: a second request closes the connection.
        answer = tessil.raw(self.server.port, self.request("/up/trailers") +
                            self.request("/up/plain", "Connection: close\r\n"))
        first = answer[:answer.index(b"HTTP/1.1", 1)]
        head, _, body = first.partition(b"\r\n\r\n")
        self.assertIn(b"Transfer-Encoding: chunked", head)
        if tessil.SERVER == "apache":
            # Apache's HTTP/1.1 chunking writes no trailers: dropped, said once.
            self.assertEqual(body, b"4\r\nbody\r\n0\r\n\r\n")
            tessil.wait_until(lambda: "trailers dropped" in self.server.errors(), 10, "the log line")
        else:
            self.assertEqual(body, b"4\r\nbody\r\n0\r\nX-Checksum: abc123\r\n\r\n")

    def test_a_request_bodys_trailers_reach_the_runner(self):
        body = b"4\r\nwxyz\r\n0\r\nX-Digest: d1\r\nX-Other: o2\r\n\r\n"
        request = ("POST /up/plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n"
                   "Trailer: X-Digest, X-Other\r\n\r\n").encode() + body
        answer = tessil.raw(self.server.port, request)
        self.assertIn(b" 200 ", answer.split(b"\r\n")[0])
        seen = self.last_request("/up/plain")
        self.assertEqual(seen["body"], b"wxyz")
        codes = seen["codes"]
        self.assertTrue(codes.endswith("tVtVZ"), codes)

    def test_a_client_that_closes_its_side_gets_its_answer_and_the_close(self):
        cases = [("a GET", self.request("/up/plain")), ("a POST", self.request("/up/plain", body=b"x" * 5000))]
        for what, request in cases:
            with self.subTest(what):
                sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=WAIT_SECONDS)
                with sock:
                    sock.sendall(request)
                    sock.shutdown(socket.SHUT_WR)
                    began = time.monotonic()
                    answer = tessil.read_until(sock, b"never", WAIT_SECONDS)
                    # Closed once the answer is out, not after the keep-alive time (15 s).
                    self.assertLess(time.monotonic() - began, 5)
                self.assertIn(b"served plainly", answer)

    def test_a_304_carries_no_length(self):
        answer = tessil.raw(self.server.port, self.request("/up/not-modified", "Connection: close\r\n"))
        head = answer.split(b"\r\n\r\n")[0]
        self.assertIn(b" 304 ", head.split(b"\r\n")[0])
        self.assertIn(b'ETag: "v1"', head)
        self.assertNotIn(b"Content-Length", head)


if __name__ == "__main__":
    unittest.main()
