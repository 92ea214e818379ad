"""Tomcat's own examples application through the server and the module,
routed both ways (a <Location> and the module's configuration file), page
for page against the same pages through Tomcat's HTTP connector: status,
the headers that matter and the bodies, conditional GETs included; the
non-blocking byte counter, the trailers example, and a client that leaves
the stock ticker."""
import http.client
import os
import re
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TESSIL_SOURCE", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "harness"))
import tessil  # noqa: E402
import tomcat  # noqa: E402

WAIT_SECONDS = 30
LOCATION = "<Location /examples>\nSetHandler tessil-request\n</Location>\n"

# (path, method, headers, compare the body): the examples' kinds of page.
PAGES = [
    ("/examples/", "GET", {}, True),
    ("/examples/index.html", "HEAD", {}, True),
    ("/examples/jsp", "GET", {}, False),  # a redirect to the folder
    ("/examples/jsp/", "GET", {}, True),
    ("/examples/servlets/", "GET", {}, True),
    ("/examples/jsp/jsp2/el/basic-arithmetic.jsp", "GET", {}, True),
    ("/examples/jsp/jsp2/el/functions.jsp?foo=JSP+2.0", "GET", {}, True),
    ("/examples/jsp/jsp2/simpletag/hello.jsp", "GET", {}, True),
    ("/examples/jsp/jsp2/tagfiles/products.jsp", "GET", {}, True),
    ("/examples/jsp/num/numguess.jsp", "GET", {}, False),  # a random number in a session
    ("/examples/servlets/servlet/HelloWorldExample", "GET", {}, True),
    ("/examples/servlets/servlet/RequestParamExample?firstname=Ada&lastname=King", "GET", {}, True),
    ("/examples/servlets/servlet/CookieExample?cookiename=flavour&cookievalue=ginger", "GET", {}, True),
    ("/examples/servlets/servlet/SessionExample", "GET", {}, False),
    ("/examples/servletToJsp", "GET", {}, True),
    ("/examples/async/async0", "GET", {}, False),  # the time of day
    ("/examples/servlets/nonblocking/numberwriter", "GET", {}, True),
    ("/examples/jsp/security/protected/index.jsp", "GET", {}, False),  # FORM login: the login page
    ("/examples/no/such/page.jsp", "GET", {}, False),
    ("/examples/images/no-such.gif", "HEAD", {}, False),
]
# Headers that must be the same through the module as directly.
SAME = ("content-type", "content-language", "etag", "last-modified", "cache-control", "x-frame-options")


def fetch(port, method, path, headers=None, body=None):
    """(status, {lower-case name: [values]}, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT_SECONDS)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        got = {}
        for name, value in resp.getheaders():
            got.setdefault(name.lower(), []).append(value)
        return resp.status, got, resp.read()
    finally:
        conn.close()


def normalised(body, ports):
    """A body with what differs by nature between two fetches made alike."""
    text = body.decode("utf-8", errors="replace")
    for port in ports:
        text = text.replace(":%d" % port, ":PORT")
    text = re.sub(r"(?i)(jsessionid=)[A-Za-z0-9._/-]+", r"\1ID", text)
    return text


class Examples(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tomcat = tomcat.Tomcat("examples", apps={"examples": (tomcat.EXAMPLES, [])}).start()
        cls.servers = {}
        try:
            host = tomcat.front_conf([cls.tomcat])
            cls.servers["location"] = tessil.Server(host + LOCATION).start()
            by_file = tessil.Server("TessilConfigFile conf/tessil.conf\n")
            by_file.write_file("conf/tessil.conf", (
                '<tessilroot><http-server>%s'
                '<web-app id="/examples" app-dir="%s"><servlet-mapping url-pattern="/*"/></web-app>'
                '</http-server></tessilroot>') % (cls.tomcat.runner_xml(), tomcat.EXAMPLES))
            cls.servers["patterns"] = by_file.start()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            for server in cls.servers.values():
                server.__exit__(None, None, None)
        finally:
            cls.tomcat.cleanup()

    def compare(self, routing, path, method="GET", headers=None, body_too=True, body=None):
        server = self.servers[routing]
        direct = fetch(self.tomcat.http_port, method, path, headers, body)
        through = fetch(server.port, method, path, headers, body)
        self.assertEqual(through[0], direct[0], "status; the server's log ends:\n" + server.errors()[-3000:])
        for name in SAME:
            self.assertEqual(through[1].get(name), direct[1].get(name), name)
        if "location" in direct[1]:
            strip = re.compile(r"^https?://[^/]+")
            self.assertEqual(strip.sub("", through[1]["location"][0]), strip.sub("", direct[1]["location"][0]))
        self.assertEqual([c.split("=")[0] for c in through[1].get("set-cookie", [])],
                         [c.split("=")[0] for c in direct[1].get("set-cookie", [])], "cookies")
        if direct[0] in (204, 304) or direct[0] < 200:
            self.assertNotIn("content-length", through[1], "a length on a %d" % direct[0])
        if body_too:
            ports = (self.tomcat.http_port, server.port)
            self.assertEqual(normalised(through[2], ports), normalised(direct[2], ports))
        return direct, through

    def test_every_kind_of_page_answers_as_directly(self):
        for routing in self.servers:
            for path, method, headers, body_too in PAGES:
                with self.subTest(routing=routing, method=method, path=path):
                    self.compare(routing, path, method, headers, body_too)

    def test_conditional_requests_get_the_same_304_without_a_length(self):
        for path in ("/examples/index.html", "/examples/servlets/index.html"):
            status, first, _ = fetch(self.tomcat.http_port, "GET", path)
            self.assertEqual(status, 200)
            asks = [{"If-Modified-Since": first["last-modified"][0]}, {"If-None-Match": first["etag"][0]}]
            for routing in self.servers:
                for method in ("GET", "HEAD"):
                    for headers in asks:
                        with self.subTest(routing=routing, path=path, method=method, asks=list(headers)):
                            direct, _ = self.compare(routing, path, method, headers)
                            self.assertEqual(direct[0], 304)

    def test_the_non_blocking_byte_counter_answers_as_directly(self):
        body = os.urandom(300 * 1024)
        for routing in self.servers:
            with self.subTest(routing=routing):
                began = time.monotonic()
                direct, through = self.compare(routing, "/examples/servlets/nonblocking/bytecounter", "POST",
                                               {"Content-Type": "application/octet-stream"}, True, body)
                self.assertEqual(through[2], b"Total bytes written = [%d]" % len(body))
                # It answered when its body was read (no wait for a time-out).
                self.assertLess(time.monotonic() - began, 10)

    def test_the_trailers_example_answers_as_directly(self):
        path = "/examples/servlets/trailers/response"
        for routing, server in self.servers.items():
            with self.subTest(routing=routing):
                self.compare(routing, path)
                raw = tessil.raw(server.port, ("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path).encode(), 3)
                last = raw[raw.rindex(b"\r\n0\r\n") + 2:]
                if tessil.SERVER == "apache":
                    self.assertEqual(last, b"0\r\n\r\n")  # Apache's chunking carries none: dropped
                else:
                    self.assertIn(b"x-trailer-1: Trailer value one\r\n", last)
                    self.assertIn(b"x-trailer-2: Trailer value two\r\n", last)

    def test_a_client_that_leaves_the_stock_ticker_frees_its_runner_connection(self):
        def runner_connections():
            """The server's open connections to the runner (Tomcat's own
            ends are IPv6 sockets)."""
            with open("/proc/net/tcp") as f:
                rows = [line.split() for line in f.readlines()[1:]]
            return sum(1 for row in rows
                       if int(row[2].split(":")[1], 16) == self.tomcat.srun_port and int(row[3], 16) == 1)

        def tomcat_ends_left_open():
            """Tomcat's ends of connections the server closed: open until
            the ticker's request is complete there."""
            with open("/proc/net/tcp6") as f:
                rows = [line.split() for line in f.readlines()[1:]]
            return sum(1 for row in rows
                       if int(row[1].split(":")[1], 16) == self.tomcat.srun_port and int(row[3], 16) == 8)

        def leave(server):
            """How many of the ticker's periods passed from the client's
            close, right after a tick, to its runner connection's."""
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=WAIT_SECONDS)
            sock.sendall(b"GET /examples/async/stockticker HTTP/1.1\r\nHost: x\r\n\r\n")
            got, ticks = b"", []
            deadline = time.monotonic() + WAIT_SECONDS
            while len(ticks) < 3 and time.monotonic() < deadline:
                chunk = sock.recv(65536)
                self.assertTrue(chunk, "the ticker ended")
                got += chunk
                while got.count(b"STOCK#") > len(ticks):
                    ticks.append(time.monotonic())
            self.assertEqual(len(ticks), 3, "the ticker did not tick")
            period = ticks[-1] - ticks[-2]
            held = runner_connections()
            sock.close()
            began = time.monotonic()
            tessil.wait_until(lambda: runner_connections() < held, WAIT_SECONDS,
                              "the ticker's runner connection to close")
            periods = (time.monotonic() - began) / period
            tessil.wait_until(lambda: tomcat_ends_left_open() == 0, WAIT_SECONDS,
                              "Tomcat to end the ticker's request")
            return periods

        # The example's ticker thread stops when its last listener goes and
        # starts with the next; a listener that comes while the last one is
        # still leaving can start it just before the leaving one's stop
        # ends it, and then nothing ever ticks.  A listener of Tomcat's own
        # HTTP connector keeps it from stopping: a new one before each
        # leave, since the example ends a listener after 30 s.
        keepers = []

        def keeper_ticked():
            """A listener of Tomcat's own connector once it has ticked, or
            None when Tomcat closed it first (a busy Tomcat now and then
            closes a new connection unanswered)."""
            keeper = socket.create_connection(("127.0.0.1", self.tomcat.http_port), timeout=WAIT_SECONDS)
            self.addCleanup(keeper.close)
            keeper.sendall(b"GET /examples/async/stockticker HTTP/1.1\r\nHost: x\r\n\r\n")
            first = b""
            for _ in range(100):
                chunk = keeper.recv(65536)
                if not chunk:
                    keeper.close()
                    return None
                first += chunk
                if b"STOCK#" in first:
                    return keeper
            return None

        def keep_ticking():
            keeper = None
            for _ in range(3):
                keeper = keeper_ticked()
                if keeper:
                    break
            self.assertIsNotNone(keeper, "the ticker did not tick for Tomcat's own connector")
            for old in keepers:
                old.close()
            keepers[:] = [keeper]

        def kept_leave(server):
            keep_ticking()
            return leave(server)

        for routing, server in self.servers.items():
            with self.subTest(routing=routing):
                # The ticker writes once a period (850 ms): the first write
                # after the close brings the reset that ends the exchange,
                # a period later on an idle machine.  On a busy one, every
                # leave of a run has been seen to take 2.4 or 4.8 periods
                # with either server, so the bound is ten: a connection held
                # on for the ticker's life is the fault this looks for.  The
                # quickest of a few.
                quickest = min(kept_leave(server) for _ in range(3))
                self.assertLess(quickest, 10, "the runner connection closed %.2f periods after the client left"
                                % quickest)

if __name__ == "__main__":
    unittest.main()
