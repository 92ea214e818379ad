"""The fault matrix: runners and clients that misbehave, against the real
server and scripted runners.  For each row: what the client sees, that the
next request gets its own answer (no runner connection with leftover bytes
is reused), that the serving process survives, and that no descriptor
leaks."""
import http.client
import json
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TESSIL_SOURCE", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "harness"))
import tessil  # noqa: E402
from runners import FaultRunner, black_hole  # noqa: E402

ROUTE = "<Location /app>\nSetHandler tessil-request\n</Location>\n"
WAIT_SECONDS = 30
TIMEOUT = 2  # the servers' Timeout: a stalled runner ends after it


def get(port, path, headers=None):
    """(status, headers, body) of a GET on a new connection; status None when
    the server closed the connection before a whole answer."""
    try:
        return tessil.http(port, "GET", path, headers=headers, timeout=WAIT_SECONDS)
    except (OSError, http.client.HTTPException):
        return None, [], b""


def raw_answer(port, path):
    """What the server sends for a keep-alive GET until it closes the
    connection: (head, body, closed)."""
    request = ("GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % path).encode()
    data, closed = tessil.raw_exchange(port, request, WAIT_SECONDS)
    head, _, body = data.partition(b"\r\n\r\n")
    return head, body, closed


class Matrix(unittest.TestCase):
    """One server in front of one FaultRunner; a row at a time."""

    @classmethod
    def setUpClass(cls):
        cls.runner = FaultRunner().__enter__()
        cls.server = tessil.Server("TessilHost 127.0.0.1 %d\n%s" % (cls.runner.port, ROUTE),
                                   timeout=TIMEOUT).__enter__()
        cls.pids = cls.server.child_pids()
        cls.rows = 0
        cls.reference = None

    @classmethod
    def tearDownClass(cls):
        cls.runner.gate.set()
        cls.server.__exit__(None, None, None)
        cls.runner.__exit__(None, None, None)

    def setUp(self):
        if Matrix.reference is None:
            Matrix.reference = self.after_the_row()

    def after_the_row(self):
        """The runner lets go of every connection; then a request must get
        its own answer, on the same processes, and the server's descriptors
        come back to the same count: one runner connection, idle."""
        Matrix.rows += 1
        self.runner.gate.set()
        self.runner.drop_all()
        self.assertTrue(self.runner.wait_open(0))
        self.runner.gate.clear()
        path = "/app/next?row=%d" % Matrix.rows
        status, _, body = get(self.server.port, path)
        self.assertEqual((status, body), (200, ("runner " + path).encode()))
        self.assertEqual(self.server.child_pids(), self.pids, "a serving process died")
        if Matrix.reference is None:
            return tessil.settled(lambda: tessil.open_fds(self.pids[0]))
        # A client connection may linger for a while after its close.
        deadline = time.monotonic() + WAIT_SECONDS
        while tessil.open_fds(self.pids[0]) != Matrix.reference and time.monotonic() < deadline:
            time.sleep(0.05)
        return tessil.open_fds(self.pids[0])

    def in_flight(self):
        """Exchanges under way, by the status page's counters."""
        page = json.loads(get(self.server.port, "/tessil-status?json")[2])
        return sum(r["in_flight"] for r in page["runners"])

    def check_row(self):
        self.assertEqual(self.after_the_row(), Matrix.reference, "descriptors leaked")
        self.assertNotIn("exit signal", self.server.errors())

    def test_runner_fails_before_the_head(self):
        # A runner that went silent is a gateway time-out; one that broke
        # off, a bad gateway.
        failed = b"Servlet runner failed to answer at 127.0.0.1:%d"
        silent = b"Servlet runner did not answer in time at 127.0.0.1:%d"
        for fault, log, expected, page in (
                ("silent", "no answer within the time-out of %d s" % TIMEOUT, 504, silent),
                ("head_stall", "no answer within the time-out", 504, silent),
                ("truncated", "closed the connection in the middle of the answer", 502, failed)):
            with self.subTest(fault):
                status, headers, body = get(self.server.port, "/app/f?fault=" + fault)
                self.assertEqual(status, expected)
                self.assertIn(page % self.runner.port, body)
                self.assertEqual(tessil.header(headers, "Content-Type"), "text/html")  # not the runner's
                self.assertEqual(tessil.header(headers, "Cache-Control"), "no-store")
                self.assertIn(log, self.server.errors())
                self.check_row()

    def test_runner_fails_after_the_head(self):
        # The client must not take the answer for whole: the connection
        # closes before the declared length, or without the last chunk.
        for fault in ("die_mid_body", "die_chunked"):
            with self.subTest(fault):
                head, body, closed = raw_answer(self.server.port, "/app/f?fault=" + fault)
                self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
                self.assertTrue(closed, "the connection stayed open")
                if fault == "die_mid_body":
                    self.assertIn(b"Content-Length: 1000", head)
                    self.assertEqual(body, b"x" * 100)
                else:
                    self.assertIn(b"Transfer-Encoding: chunked", head)
                    self.assertFalse(body.endswith(b"0\r\n\r\n"), body[-20:])
                self.assertIn("closed the connection in the middle of the answer", self.server.errors())
                self.check_row()

    def test_odd_packets_and_endings(self):
        for fault, log in (("unknown", "unknown packet code 81 ('Q') skipped"),
                           ("big_header", "header value of 10000 bytes cut to 8192"),
                           ("quit", None)):
            with self.subTest(fault):
                path = "/app/f?fault=" + fault
                status, headers, body = get(self.server.port, path)
                self.assertEqual((status, body), (200, ("runner " + path).encode()))
                if fault == "big_header":
                    self.assertEqual(tessil.header(headers, "X-Big"), "b" * 8192)
                if log:
                    self.assertIn(log, self.server.errors())
                self.check_row()

    def test_reused_connection_closed_at_once(self):
        # The runner closes an idle connection just as it is reused: a
        # request that consumed nothing yet goes out again on a new one; one
        # whose body was read can't, and gets a 502.
        first = "/app/r?fault=close_if_reused&n=1"
        self.assertEqual(get(self.server.port, first)[::2], (200, ("runner " + first).encode()))
        opened = self.runner.connections
        again = "/app/r?fault=close_if_reused&n=2"
        self.assertEqual(get(self.server.port, again)[::2], (200, ("runner " + again).encode()))
        self.assertEqual(self.runner.connections, opened + 1)
        status, _, body = tessil.http(self.server.port, "POST", "/app/r?fault=close_if_reused&n=3",
                                      body=b"payload", timeout=WAIT_SECONDS)
        self.assertEqual(status, 502)
        self.check_row()

    def test_client_goes_away(self):
        with self.subTest("mid-request-body"):
            served = self.runner.served
            with socket.create_connection(("127.0.0.1", self.server.port), timeout=WAIT_SECONDS) as s:
                s.sendall(b"POST /app/post HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n" +
                          b"p" * 5000)
            # A body cut short is never passed on as whole: the runner gets
            # no end of it, so it answers nothing, and the log says why.
            tessil.wait_until(lambda: "the client's request body ended after 5000 of 100000 bytes"
                              in self.server.errors(), WAIT_SECONDS, "the cut body's log line")
            self.assertEqual(self.runner.served, served)
            # ... and the server is done with the exchange.
            tessil.wait_until(lambda: self.in_flight() == 0, what="the exchange to end")
            self.check_row()
        with self.subTest("mid-response"):
            with socket.create_connection(("127.0.0.1", self.server.port), timeout=WAIT_SECONDS) as s:
                s.sendall(b"GET /app/f?fault=endless HTTP/1.1\r\nHost: localhost\r\n\r\n")
                got = 0
                while got < 65536:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += len(chunk)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            self.assertGreaterEqual(got, 65536)
            self.check_row()


class Runners(unittest.TestCase):
    def test_runner_refuses(self):
        port = tessil.free_port()
        with tessil.Server("TessilHost 127.0.0.1 %d\n%s" % (port, ROUTE)) as server:
            status, _, body = get(server.port, "/app/r")
            self.assertEqual(status, 503)
            self.assertIn(b"Can't contact servlet runner at 127.0.0.1:%d" % port, body)
            errors = server.errors()
        self.assertIn("runner 127.0.0.1:%d: connect failed in the last-resort pass: Connection refused" % port,
                      errors)
        self.assertIn("runner 127.0.0.1:%d: marked dead for" % port, errors)

    def test_runner_host_vanished(self):
        # A session names the vanished runner, so each request starts there;
        # only the first one waits out its connect time-out, which marks it
        # dead, and every request is answered by the other runner.
        listener, fillers = black_hole()
        try:
            with FaultRunner() as healthy:
                server = tessil.Server("TessilConfigFile conf/tessil.conf\n")
                server.write_file("conf/tessil.conf", """<tessilroot><http-server>
<srun host="127.0.0.1" port="%d" connect-timeout="1" dead-time="60"/>
<srun host="127.0.0.1" port="%d"/>
<web-app id="/app"><servlet-mapping url-pattern="/*"/></web-app>
</http-server></tessilroot>
""" % (listener.getsockname()[1], healthy.port))
                with server:
                    for i in range(5):
                        status, _, body = get(server.port, "/app/v?%d" % i,
                                              headers={"Cookie": "JSESSIONID=aaaVANISHED"})
                        self.assertEqual((status, body), (200, b"runner /app/v?%d" % i))
                    errors = server.errors()
            vanished = "runner 127.0.0.1:%d: " % listener.getsockname()[1]
            self.assertEqual(errors.count(vanished + "connect timed out in the normal pass"), 1, errors)
            self.assertIn(vanished + "marked dead for 60 s", errors)
        finally:
            for s in fillers:
                s.close()
            listener.close()

    @tessil.tessil_httpd_only("how tessil-httpd reads request heads: Apache gives each a thread")
    def test_trickling_heads_beside_normal_clients(self):
        with FaultRunner() as runner:
            with tessil.Server("TessilHost 127.0.0.1 %d\n%s" % (runner.port, ROUTE)) as server:
                pid = server.child_pids()[0]
                baseline = tessil.settled(lambda: tessil.open_fds(pid))
                slow = []
                for _ in range(300):
                    s = socket.create_connection(("127.0.0.1", server.port), timeout=WAIT_SECONDS)
                    s.sendall(b"GET /app/slow HTTP/1.1\r\n")
                    slow.append(s)
                for i in range(20):
                    for s in slow[i * 15:(i + 1) * 15]:
                        s.sendall(b"X")  # one more byte of a header line, now and then
                    status, _, body = get(server.port, "/app/quick?%d" % i)
                    self.assertEqual((status, body), (200, b"runner /app/quick?%d" % i))
                for s in slow:
                    s.close()
                self.assertLessEqual(tessil.settled(lambda: tessil.open_fds(pid)) - baseline, 1)

    def test_graceful_restart_and_stop_under_load(self):
        for kind in ("GRACEFUL_RESTART", "GRACEFUL_STOP"):
            with self.subTest(kind), FaultRunner() as runner:
                server = tessil.Server("TessilHost 127.0.0.1 %d\n%s" % (runner.port, ROUTE))
                with server:
                    wrong, done, stop = [], [0], threading.Event()

                    def client(n):
                        for i in range(100000):
                            if stop.is_set():
                                return
                            path = "/app/load?%d-%d" % (n, i)
                            status, _, body = get(server.port, path)
                            if status is None and kind == "GRACEFUL_STOP" and signalled.is_set():
                                return  # the server no longer takes connections
                            if (status, body) != (200, ("runner " + path).encode()):
                                wrong.append((path, status, body[:80]))
                            done[0] += 1
                    signalled = threading.Event()
                    threads = [threading.Thread(target=client, args=(n,)) for n in range(8)]
                    for t in threads:
                        t.start()
                    deadline = time.monotonic() + WAIT_SECONDS
                    while done[0] < 100 and time.monotonic() < deadline:
                        time.sleep(0.02)
                    signalled.set()
                    server.signal(getattr(server, kind))
                    mark = done[0]
                    while kind == "GRACEFUL_RESTART" and done[0] < mark + 100 and \
                            time.monotonic() < deadline:
                        time.sleep(0.02)
                    if kind == "GRACEFUL_STOP":
                        self.assertEqual(server.proc.wait(WAIT_SECONDS), 0)
                    stop.set()
                    for t in threads:
                        t.join(WAIT_SECONDS)
                    self.assertEqual(wrong, [])
                    self.assertGreater(done[0], mark)


if __name__ == "__main__":
    unittest.main()
