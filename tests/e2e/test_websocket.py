"""WebSocket through the server and the module to real Tomcats running
Tomcat's own examples application, beside the same endpoints through
Tomcat's HTTP connector: the echo in every kind of message, many clients at
once beside plain requests, an idle tunnel's time-out, a runner killed under
a tunnel, and a client that stops reading."""
import concurrent.futures
import os
import re
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TESSIL_SOURCE", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "harness"))
import certs  # noqa: E402
import tessil  # noqa: E402
import tomcat  # noqa: E402
import wsclient  # noqa: E402

ECHO = "/examples/websocket/echoProgrammatic"
PLAIN = "/examples/servlets/servlet/HelloWorldExample"
WAIT_SECONDS = 30
TUNNEL_TIMEOUT = 3
CLIENTS = 200
MESSAGES = 100


def front(tomcats, tunnel_timeout=TUNNEL_TIMEOUT, mpm=None, **link):
    """The server under test in front of tomcats, routing /examples by a
    <Location>, with the runners' tunnel-timeout from its configuration file
    and an access log of each request's status and tunnel time."""
    runners = "".join(t.runner_xml(tunnel_timeout=tunnel_timeout, **link)
                      for t in tomcats)
    conf = ("TessilConfigFile conf/tessil.conf\n<Location /examples>\nSetHandler tessil-request\n"
            "</Location>\n")
    kwargs = {}
    if tessil.SERVER == "apache":
        conf += ('LogFormat "%>s %{{tessil-tunnel-us}}n %U" tunnel\n'
                 'CustomLog "{root}/logs/tunnel_log" tunnel\n')
        kwargs["threads"] = CLIENTS + 50  # a tunnel holds its thread
        if mpm:
            kwargs["mpm"] = mpm
    else:
        conf += 'LogFormat "%>s %{{tessil-tunnel-us}}n %U"\nTransferLog "{root}/logs/tunnel_log"\n'
    server = tessil.Server(conf, **kwargs)
    server.write_file("conf/tessil.conf", "<tessilroot><http-server>%s</http-server></tessilroot>" % runners)
    return server.start()


def rss_kib(pids):
    """Resident memory of the processes, KiB."""
    total = 0
    for pid in pids:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


class Echo(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Class cleanups run last first, also when a later step fails.
        cls.tomcat = tomcat.Tomcat("examples", apps={"examples": (tomcat.EXAMPLES, [])}).start()
        cls.addClassCleanup(cls.tomcat.cleanup)
        cls.server = front([cls.tomcat])
        cls.addClassCleanup(cls.server.__exit__, None, None, None)

    def ports(self):
        return (("direct", self.tomcat.http_port), ("tessil", self.server.port))

    def tunnel_log(self):
        try:
            with open(os.path.join(self.server.root, "logs", "tunnel_log")) as f:
                return f.read().splitlines()
        except OSError:
            return []

    def test_the_echo_answers_every_kind_of_message_as_directly(self):
        messages = [
            ("text", "hello, tunnel"),
            ("binary", bytes(range(256))),
            ("empty", ""),
            ("70 KiB of text", "0123456789abcdef" * (70 * 64)),
            ("70 KiB of bytes", os.urandom(70 * 1024)),
        ]
        for way, port in self.ports():
            with self.subTest(way=way), wsclient.WebSocket(port, ECHO) as ws:
                self.assertEqual(ws.status, 101)
                self.assertEqual((ws.header("Upgrade") or "").lower(), "websocket")
                self.assertIsNone(ws.header("Content-Length"))
                for what, message in messages:
                    ws.send(message)
                    self.assertEqual(ws.receive(), message, what)
                self.assertEqual(ws.ping(b"are you there"), b"are you there")
                self.assertEqual(ws.close(1000), 1000)
        tessil.wait_until(lambda: any(line.startswith("101 ") and line.endswith(ECHO)
                                      for line in self.tunnel_log()), 10, "the tunnel's line in the access log")
        status, micros, _ = [line for line in self.tunnel_log() if line.startswith("101 ")][-1].split()
        self.assertGreater(int(micros), 0)

    def test_the_chat_and_the_drawboard_answer_as_directly(self):
        # The example's room is shared and its broadcasts race: a message
        # sent while another join is still being told, or to a room that a
        # client is still leaving, can be lost (through Tomcat's own HTTP
        # connector too).  So each step waits for the one before it, and
        # each client leaves with the close handshake, seen by the other.
        joined = r"^\* (Guest\d+) has joined\.$"
        for way, port in self.ports():
            with self.subTest(way=way):
                with wsclient.WebSocket(port, "/examples/websocket/chat") as a:
                    name = re.match(joined, a.receive()).group(1)
                    with wsclient.WebSocket(port, "/examples/websocket/chat") as b:
                        other = b.receive()
                        self.assertRegex(other, joined)
                        self.assertEqual(a.receive(), other)
                        a.send("hello, room")
                        for ws in (a, b):
                            self.assertEqual(ws.receive(), "%s: hello, room" % name)
                        self.assertEqual(b.close(1000), 1000)
                        self.assertRegex(a.receive(), r"^\* Guest\d+ has disconnected\.$")
                    self.assertEqual(a.close(1000), 1000)
                with wsclient.WebSocket(port, "/examples/websocket/drawboard") as board:
                    # Its first message is the room's state: a number of players and more.
                    self.assertRegex(board.receive(), r"^\d")

    def test_many_clients_at_once_and_plain_requests_beside_them(self):
        def baseline():
            began = time.monotonic()
            status, _, body = tessil.http(self.server.port, "GET", PLAIN, timeout=WAIT_SECONDS)
            self.assertEqual(status, 200)
            return time.monotonic() - began

        before = sorted(baseline() for _ in range(20))

        def client(i):
            with wsclient.WebSocket(self.server.port, ECHO, timeout=WAIT_SECONDS) as ws:
                if ws.status != 101:
                    return "client %d: status %d" % (i, ws.status)
                for m in range(MESSAGES):
                    text = "client %d message %d" % (i, m)
                    ws.send(text)
                    got = ws.receive()
                    if got != text:
                        return "client %d: %r for %r" % (i, got, text)
                ws.close()
            return None

        with concurrent.futures.ThreadPoolExecutor(CLIENTS) as pool:
            results = [pool.submit(client, i) for i in range(CLIENTS)]
            during = []
            while not all(r.done() for r in results) and len(during) < 2000:
                during.append(baseline())
            problems = [r.result() for r in results if r.result()]
        self.assertEqual(problems, [])
        # Plain requests go on beside the tunnels: none waits behind them.
        # (Their times are measured in bench/run.)
        during.sort()
        self.assertTrue(during, "no plain request went out during the load")
        self.assertLess(during[-1], 5, "plain requests beside %d tunnels: median %.1f ms, slowest %.1f ms "
                        "(before: median %.1f ms)" % (CLIENTS, 1000 * during[len(during) // 2],
                                                     1000 * during[-1], 1000 * before[len(before) // 2]))

    def test_an_idle_tunnel_closes_at_its_time_out_with_one_log_line(self):
        line = "tunnel carried nothing for %d s: closed" % TUNNEL_TIMEOUT
        logged = self.server.errors().count(line)
        with wsclient.WebSocket(self.server.port, ECHO, timeout=WAIT_SECONDS) as ws:
            ws.send("awake")
            self.assertEqual(ws.receive(), "awake")
            began = time.monotonic()
            with self.assertRaises((wsclient.Closed, ConnectionResetError)):
                ws.receive()
            waited = time.monotonic() - began
        self.assertGreaterEqual(waited, TUNNEL_TIMEOUT - 0.5)
        self.assertLess(waited, TUNNEL_TIMEOUT + 10)
        tessil.wait_until(lambda: self.server.errors().count(line) > logged, 10, "the log line")
        self.assertEqual(self.server.errors().count(line), logged + 1)

    def test_a_client_that_stops_reading_holds_the_runner_back(self):
        # The client sends and never reads: the echo piles up in the sockets
        # until the runner can write no more, stops reading, and the client
        # can send no more; the server holds no more than a block each way.
        pids = self.server.serving_pids()
        message = os.urandom(64 * 1024)
        with wsclient.WebSocket(self.server.port, ECHO, timeout=WAIT_SECONDS) as ws:
            ws.send("first")
            self.assertEqual(ws.receive(), "first")
            before = rss_kib(pids)
            ws.sock.settimeout(1)  # well within the tunnel's time-out, which would end it
            pushed = 0
            try:
                while pushed < 256 * 1024 * 1024:
                    ws.send(message)
                    pushed += len(message)
            except socket.timeout:
                pass
            grown = rss_kib(pids) - before
            # Each of the four sockets on the way holds a few MiB at most.
            self.assertLess(pushed, 96 * 1024 * 1024, "the client pushed %d bytes unread" % pushed)
            self.assertLess(grown, 16 * 1024, "the server grew by %d KiB while %d bytes waited" % (grown, pushed))


class OverTls(unittest.TestCase):
    """A tunnel to a Tomcat whose srun connector speaks TLS: the tunnel's
    bytes go inside the link's TLS session too."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tessil-ws-tls-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, ignore_errors=True)
        ca = certs.Authority(os.path.join(cls.dir, "ca"))
        certificate, key = ca.issue("runner", ("IP:127.0.0.1",))
        cls.tomcat = tomcat.Tomcat("examples", apps={"examples": (tomcat.EXAMPLES, [])},
                                   tls={"certificate": certificate, "key": key}).start()
        cls.addClassCleanup(cls.tomcat.cleanup)
        cls.server = front([cls.tomcat], tls="on", tls_ca_file=ca.certificate)
        cls.addClassCleanup(cls.server.__exit__, None, None, None)

    def test_the_echo_answers_through_a_tls_link(self):
        with wsclient.WebSocket(self.server.port, ECHO) as ws:
            self.assertEqual(ws.status, 101)
            for message in ("hello, tunnel", os.urandom(70 * 1024), "0123456789abcdef" * (70 * 64)):
                ws.send(message)
                self.assertEqual(ws.receive(), message)
            self.assertEqual(ws.close(1000), 1000)


class Ends(unittest.TestCase):
    """Tunnels that end by the server's doing or the runner's, with a
    tunnel-timeout far away: none waits for it."""

    @classmethod
    def setUpClass(cls):
        cls.tomcat = tomcat.Tomcat("doomed", apps={"examples": (tomcat.EXAMPLES, [])}).start()
        cls.addClassCleanup(cls.tomcat.cleanup)

    def closed_within(self, ws, seconds):
        began = time.monotonic()
        with self.assertRaises((wsclient.Closed, ConnectionResetError)):
            ws.receive()
        self.assertLess(time.monotonic() - began, seconds, "the client waited for the tunnel's time-out")

    def test_a_graceful_restart_ends_the_tunnels_it_finds_and_serves_new_ones(self):
        server = front([self.tomcat], tunnel_timeout=60)
        try:
            with wsclient.WebSocket(server.port, ECHO, timeout=WAIT_SECONDS) as ws:
                ws.send("before")
                self.assertEqual(ws.receive(), "before")
                server.signal(server.GRACEFUL_RESTART)
                self.closed_within(ws, 20)
            tessil.wait_until(lambda: tessil.wait_for_port(server.port, None, 1), WAIT_SECONDS, "the restart")
            deadline = time.monotonic() + WAIT_SECONDS
            while True:  # the new generation's children come up
                try:
                    with wsclient.WebSocket(server.port, ECHO, timeout=WAIT_SECONDS) as ws:
                        ws.send("after")
                        self.assertEqual(ws.receive(), "after")
                    break
                except (wsclient.Closed, ConnectionError):
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.1)
        finally:
            server.__exit__(None, None, None)

    @unittest.skipIf(tessil.SERVER != "apache", "the worker MPM is Apache's")
    def test_a_pool_of_worker_threads_carries_tunnels_as_the_event_mpm(self):
        server = front([self.tomcat], tunnel_timeout=60, mpm="worker")
        try:
            clients = [wsclient.WebSocket(server.port, ECHO, timeout=WAIT_SECONDS) for _ in range(8)]
            try:
                for ws in clients:
                    self.assertEqual(ws.connect(), 101)
                for i, ws in enumerate(clients):
                    ws.send("worker %d" % i)
                for i, ws in enumerate(clients):
                    self.assertEqual(ws.receive(), "worker %d" % i)
                self.assertEqual(clients[0].close(), 1000)
            finally:
                for ws in clients:
                    ws.end()
        finally:
            server.__exit__(None, None, None)

    @unittest.skipIf(tessil.SERVER != "apache", "TLS in front is Apache's (mod_ssl)")
    def test_a_client_over_tls_tunnels_through_the_connections_filters(self):
        import apache
        conf = tomcat.front_conf([self.tomcat]) + "<Location /examples>\nSetHandler tessil-request\n</Location>\n"
        with apache.Apache(conf, tls=True) as server:
            with wsclient.WebSocket(server.port, ECHO, timeout=WAIT_SECONDS, tls=True) as ws:
                self.assertEqual(ws.status, 101)
                for message in ("over TLS", os.urandom(70 * 1024), "y" * 20000):
                    ws.send(message)
                    self.assertEqual(ws.receive(), message)
                self.assertEqual(ws.close(), 1000)

    def test_a_runner_killed_under_a_tunnel_closes_the_clients_connection(self):
        server = front([self.tomcat], tunnel_timeout=60)
        try:
            with wsclient.WebSocket(server.port, ECHO, timeout=WAIT_SECONDS) as ws:
                ws.send("before")
                self.assertEqual(ws.receive(), "before")
                self.tomcat.kill()
                self.closed_within(ws, 10)
        finally:
            server.__exit__(None, None, None)


if __name__ == "__main__":
    unittest.main()
