"""Requests forwarded through the real server and module to real srun-demo
runners: the exchange both ways, connection reuse and the quit packet,
failover, dead times, session affinity, the connection-failure response,
and runners that die or hang in the middle of an answer."""
import email.utils
import os
import shlex
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TESSIL_SOURCE", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "harness"))
import tessil  # noqa: E402
from runners import Proxy, ScriptedRunner  # noqa: E402

ROUTE = "<Location /app>\nSetHandler tessil-request\n</Location>\n"
QUIT = b"X\x00\x00\x00"
WAIT_SECONDS = 30
# Session identifiers whose first three characters name runner 0 and 1.
SESSION = {0: "aaaQWERTYUIOPASD", 1: "baaQWERTYUIOPASD"}


pattern = tessil.pattern
echo = tessil.echo


def served_by(port, path="/app/who", headers=None):
    """The port of the runner that answered a GET, or the status when none."""
    status, _, body = tessil.http(port, "GET", path, headers=headers)
    if status != 200:
        return "status %d" % status
    return int(echo(body)["runner-port"])


def routed(runner_lines, extra=""):
    return runner_lines + ROUTE + extra


class Exchange(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.runner = tessil.Runner().start()
        cls.server = tessil.Server(routed("TessilHost 127.0.0.1 %d\n" % cls.runner.port))
        try:
            cls.server.start()
        except Exception:
            cls.runner.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        cls.runner.__exit__(None, None, None)

    def test_get_with_query(self):
        status, headers, body = tessil.http(self.server.port, "GET", "/app/hello?a=1&b=two",
                                            headers={"X-Probe": "yes"})
        self.assertEqual(status, 200)
        self.assertEqual(tessil.header(headers, "Content-Type"), "text/plain")
        self.assertTrue((tessil.header(headers, "Set-Cookie") or "").startswith(
            "JSESSIONID=aaa"))
        items = echo(body)
        self.assertEqual((items["method"], items["path"], items["query"]),
                         ("GET", "/app/hello", "a=1&b=two"))
        self.assertEqual(items["runner-index"], "0")
        self.assertIn("header: X-Probe: yes", body.decode())

    def test_runner_status_is_relayed(self):
        for code in (201, 404, 500):
            with self.subTest(code):
                status, _, _ = tessil.http(self.server.port, "GET", "/app/x?status=%d" % code)
                self.assertEqual(status, code)

    def test_large_bodies_both_ways(self):
        upload = os.urandom(3 * 1024 * 1024 + 17)
        status, _, body = tessil.http(self.server.port, "POST", "/app/upload", body=upload,
                                      headers={"Content-Type": "application/octet-stream"},
                                      timeout=60)
        self.assertEqual(status, 200)
        items = echo(body)
        self.assertEqual(items["body-length"], str(len(upload)))
        self.assertEqual(items["body-digest"], tessil.fnv1a64(upload))
        self.assertEqual(items["content-type"], "application/octet-stream")
        size = 5 * 1000 * 1000 + 3
        status, _, body = tessil.http(self.server.port, "GET", "/app/big?size=%d" % size,
                                      timeout=60)
        self.assertEqual(status, 200)
        self.assertEqual(len(body), size)
        self.assertTrue(body == pattern(size), "the relayed body differs from the runner's")

    def test_body_streamed_in_flushed_pieces(self):
        for size, chunks in ((100000, 7), (10, 10), (0, 3)):
            with self.subTest(size=size, chunks=chunks):
                status, _, body = tessil.http(self.server.port, "GET",
                                              "/app/s?size=%d&chunks=%d" % (size, chunks))
                self.assertEqual(status, 200)
                self.assertTrue(body == pattern(size))

    def test_head_gets_headers_only(self):
        status, headers, body = tessil.http(self.server.port, "HEAD", "/app/x")
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(tessil.header(headers, "Content-Type"), "text/plain")

    def test_runner_dying_mid_answer(self):
        request = b"GET /app/x?size=200000&drop=1 HTTP/1.1\r\nHost: localhost\r\n" \
                  b"Connection: close\r\n\r\n"
        data, closed = tessil.raw_exchange(self.server.port, request, WAIT_SECONDS)
        self.assertTrue(closed, "the client connection was left open")
        head, _, body = data.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head[:40])
        self.assertGreater(len(body), 0)
        self.assertLess(len(body), 200000)
        # The child is still there and the next request is served whole.
        status, _, body = tessil.http(self.server.port, "GET", "/app/x?size=1000")
        self.assertEqual((status, body), (200, pattern(1000)))


class TwoCookies(unittest.TestCase):
    def test_each_set_cookie_is_kept(self):
        packets = [("S", "HTTP/1.0 200 OK"), ("H", "Set-Cookie"), ("V", "a=1"),
                   ("H", "Set-Cookie"), ("V", "b=2"), ("H", "Content-Type"),
                   ("V", "text/plain"), ("G", ""), ("D", "ok"), ("Z", "")]
        with ScriptedRunner(packets) as runner:
            with tessil.Server(routed("TessilHost 127.0.0.1 %d\n" % runner.port)) as server:
                status, headers, body = tessil.http(server.port, "GET", "/app/c")
        self.assertEqual((status, body), (200, b"ok"))
        cookies = [v for k, v in headers if k.lower() == "set-cookie"]
        self.assertEqual(cookies, ["a=1", "b=2"])


class Connections(unittest.TestCase):
    def test_one_connection_reused_and_quit_at_stop(self):
        with tessil.Runner() as runner, Proxy(runner.port) as proxy:
            server = tessil.Server(routed("TessilHost 127.0.0.1 %d\n" % proxy.port))
            with server:
                for i in range(20):
                    status, _, body = tessil.http(server.port, "GET", "/app/n?i=%d" % i)
                    self.assertEqual(status, 200)
                    self.assertEqual(echo(body)["query"], "i=%d" % i)
                self.assertEqual(len(proxy.connections), 1)
                server.stop()
            record = proxy.connections[0]
            self.assertTrue(record["closed"].wait(WAIT_SECONDS), "the connection stayed open")
            self.assertTrue(bytes(record["sent"]).endswith(QUIT), bytes(record["sent"][-8:]))

    def test_virtual_host_connection_quit_at_stop(self):
        # The child hooks get the main server; a virtual host's runners are
        # its own and must be closed all the same.
        vhost_port = tessil.free_port()
        with tessil.Runner() as runner, Proxy(runner.port) as proxy:
            conf = ("Listen 127.0.0.1:%d\n<VirtualHost 127.0.0.1:%d>\n"
                    "TessilHost 127.0.0.1 %d\n%s</VirtualHost>\n" % (vhost_port, vhost_port,
                                                                     proxy.port, ROUTE))
            server = tessil.Server(conf)
            with server:
                self.assertTrue(tessil.wait_for_port(vhost_port))
                for _ in range(3):
                    self.assertEqual(served_by(vhost_port), runner.port)
                self.assertEqual(len(proxy.connections), 1)
                server.stop()
            record = proxy.connections[0]
            self.assertTrue(record["closed"].wait(WAIT_SECONDS), "the connection stayed open")
            self.assertTrue(bytes(record["sent"]).endswith(QUIT), bytes(record["sent"][-8:]))

    def test_chunked_body_refused_without_contacting_a_runner(self):
        with tessil.Runner() as runner, Proxy(runner.port) as proxy:
            with tessil.Server(routed("TessilHost 127.0.0.1 %d\n" % proxy.port)) as server:
                data, _ = tessil.raw_exchange(
                    server.port, b"POST /app/x HTTP/1.1\r\nHost: localhost\r\n"
                    b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                    b"5\r\nhello\r\n0\r\n\r\n", WAIT_SECONDS)
                self.assertTrue(data.startswith(b"HTTP/1.1 411"), data[:40])
                self.assertEqual(proxy.connections, [])

    def test_hanging_runner_ends_at_the_timeout(self):
        with tessil.Runner() as runner, Proxy(runner.port) as proxy:
            server = tessil.Server(routed("TessilHost 127.0.0.1 %d\n" % proxy.port), timeout=2)
            with server:
                data, closed = tessil.raw_exchange(
                    server.port, b"GET /app/x?delay=120000 HTTP/1.1\r\n"
                    b"Host: localhost\r\nConnection: close\r\n\r\n", WAIT_SECONDS)
                self.assertTrue(closed, "the hanging request did not end")
                self.assertTrue(proxy.connections[0]["closed"].wait(WAIT_SECONDS))
                self.assertFalse(bytes(proxy.connections[0]["sent"]).endswith(QUIT))
                # The same child serves the next request on a new connection.
                status, _, _ = tessil.http(server.port, "GET", "/app/next")
                self.assertEqual(status, 200)
                self.assertEqual(len(proxy.connections), 2)


class Failover(unittest.TestCase):
    def test_stopped_runner_is_passed_over(self):
        with tessil.Runner() as first, tessil.Runner() as second:
            conf = "TessilHost 127.0.0.1 %d\nTessilHost 127.0.0.1 %d\n" % (first.port,
                                                                              second.port)
            with tessil.Server(routed(conf)) as server:
                first.stop()
                # end=X closes each connection, so every request chooses anew.
                for _ in range(10):
                    self.assertEqual(served_by(server.port, "/app/f?end=X"), second.port)

    def test_backup_idle_while_a_primary_answers(self):
        with tessil.Runner() as primary, tessil.Runner() as backup:
            conf = "TessilBackup 127.0.0.1 %d\nTessilHost 127.0.0.1 %d\n" % (backup.port,
                                                                               primary.port)
            with tessil.Server(routed(conf)) as server:
                for _ in range(10):
                    self.assertEqual(served_by(server.port, "/app/b?end=X"), primary.port)
                primary.stop()
                self.assertEqual(served_by(server.port, "/app/b?end=X"), backup.port)

    def test_dead_runner_left_alone_for_its_dead_time(self):
        dead_time = 8
        primary, backup = tessil.Runner(), tessil.Runner()
        server = tessil.Server(routed("TessilConfigFile conf/tessil.conf\n"))
        server.write_file("conf/tessil.conf", (
            "<tessilroot><http-server>\n"
            "<srun host='127.0.0.1' port='%d' dead-time='%d'/>\n"
            "<srun-backup host='127.0.0.1' port='%d'/>\n"
            "</http-server></tessilroot>\n") % (primary.port, dead_time, backup.port))
        affine = {"Cookie": "JSESSIONID=" + SESSION[0]}
        with server:
            try:
                # Nothing answers: the last pass marks both runners dead.
                marked = time.monotonic()
                self.assertEqual(served_by(server.port), "status 503")
                # The last pass revives the backup; the primary stays dead.
                backup.start()
                self.assertEqual(served_by(server.port, "/app/b?end=X"), backup.port)
                primary.start()
                if time.monotonic() - marked > dead_time - 3:
                    self.skipTest("runners took too long to start for this dead time")
                # Within its dead time the primary gets no request, even one
                # whose session names it.
                self.assertEqual(served_by(server.port, headers=affine), backup.port)
                time.sleep(max(0.0, marked + dead_time + 2.5 - time.monotonic()))
                self.assertEqual(served_by(server.port, headers=affine), primary.port)
            finally:
                primary.__exit__(None, None, None)
                backup.__exit__(None, None, None)


class SessionAffinity(unittest.TestCase):
    def test_session_reaches_its_runner_while_it_is_up(self):
        with tessil.Runner() as zero, tessil.Runner() as one:
            conf = "TessilHost 127.0.0.1 %d\nTessilHost 127.0.0.1 %d\n" % (zero.port, one.port)
            with tessil.Server(routed(conf)) as server:
                cases = [
                    ("cookie", "/app/s", {"Cookie": "JSESSIONID=" + SESSION[1]}),
                    ("cookie among others", "/app/s",
                     {"Cookie": "a=b; JSESSIONID=" + SESSION[1] + "; c=d"}),
                    ("path parameter", "/app/s;jsessionid=" + SESSION[1], None),
                ]
                for name, path, headers in cases:
                    with self.subTest(name):
                        for _ in range(5):
                            self.assertEqual(served_by(server.port, path, headers), one.port)
                        status, _, body = tessil.http(server.port, "GET", path,
                                                      headers=headers)
                        self.assertEqual(echo(body)["runner-index"], "1")
                one.stop()
                for name, path, headers in cases:
                    with self.subTest(name + ", runner down"):
                        self.assertEqual(served_by(server.port, path, headers), zero.port)


class Logs(unittest.TestCase):
    """The access log shows who served a request, and the error log's lines
    about a request name its client and target."""

    # Braces doubled: the servers' configuration text is a format string.
    FORMAT = ("%h \\\"%r\\\" %>s %{{tessil-runner}}n %{{tessil-runner-status}}n %{{tessil-runner-us}}n "
              "%{{tessil-attempts}}n")

    def test_notes_and_request_lines(self):
        down = tessil.free_port()
        with tessil.Runner() as runner:
            if tessil.SERVER == "apache":
                log = 'LogFormat "%s" tessil\nCustomLog "{root}/logs/tessil_log" tessil\n' % self.FORMAT
            else:
                log = 'LogFormat "%s"\nTransferLog logs/tessil_log\n' % self.FORMAT
            conf = "TessilHost 127.0.0.1 %d\n%s" % (runner.port, log)
            conf += "<VirtualHost 127.0.0.1:{other}>\nTessilHost 127.0.0.1 %d\n%s</VirtualHost>\n" % (down, ROUTE)
            other = tessil.free_port()
            server = tessil.Server("Listen 127.0.0.1:%d\n" % other + routed(conf).replace("{other}", str(other)))
            with server:
                self.assertEqual(tessil.http(server.port, "GET", "/app/logged?x=1")[0], 200)
                self.assertEqual(tessil.http(other, "GET", "/app/down")[0], 503)
                tessil.raw(server.port, b"GET /app/cut?drop=1 HTTP/1.0\r\n\r\n")  # cut in the middle
                path = os.path.join(server.root, "logs", "tessil_log")
                lines = tessil.settled(lambda: open(path).read().splitlines() if os.path.exists(path) else [])
                lines = [shlex.split(line) for line in lines]
                errors = server.errors()
            cut = [line for line in errors.splitlines() if "in the middle of the answer" in line][0]
            self.assertIn("[client 127.0.0.1", cut)
            self.assertIn("(GET /app/cut?drop=1)", cut)
            served = [line for line in lines if "/app/logged?x=1" in line[1]][0]
            self.assertEqual(served[0], "127.0.0.1")
            self.assertEqual(served[2:5], ["200", "127.0.0.1:%d" % runner.port, "200"])
            self.assertGreater(int(served[5]), 0)
            self.assertEqual(served[6], "1")
            unreachable = [line for line in lines if "/app/down" in line[1]][0]
            self.assertEqual(unreachable[2:5], ["503", "127.0.0.1:%d" % down, "connect_refused"])
            self.assertEqual(unreachable[6], "0")


FAILURE_BODY = ("<html><body bgcolor='white'><h1>Can't contact servlet runner at %s:%d</h1>"
                "</body></html>")


class ConnectionFailure(unittest.TestCase):
    def test_no_runner_up(self):
        down, other = tessil.free_port(), tessil.free_port()
        conf = "TessilHost 127.0.0.1 %d\nTessilBackup localhost %d\n" % (down, other)
        with tessil.Server(routed(conf)) as server:
            status, headers, body = tessil.http(server.port, "GET", "/app/x")
            self.assertEqual(status, 503)
            self.assertEqual(tessil.header(headers, "Content-Type"), "text/html")
            self.assertEqual(tessil.header(headers, "Cache-Control"), "no-store")
            self.assertEqual(body.decode(), FAILURE_BODY % ("127.0.0.1", down))

    def test_error_pages(self):
        down = tessil.free_port()
        runner = "TessilHost 127.0.0.1 %d\n" % down
        file_page = ("TessilConfigFile conf/tessil.conf\n",
                     "<tessilroot><http-server><srun host='127.0.0.1' port='%d'/>"
                     "<error-page exception-type='connection' location='/file.html'/>"
                     "</http-server></tessilroot>" % down)
        cases = [
            # name, directives, configuration file, status, Location, body
            ("static page is served", runner + "TessilErrorPage /sorry.html\n", None,
             503, None, "sorry\n"),
            ("missing page: redirect", runner + "TessilErrorPage /nope.html\n", None,
             302, "/nope.html", FAILURE_BODY % ("127.0.0.1", down)),
            ("page that needs a runner itself: redirect",
             runner + "TessilErrorPage /app/err.html\n", None,
             302, "/app/err.html", FAILURE_BODY % ("127.0.0.1", down)),
            ("page from the configuration file", file_page[0], file_page[1],
             503, None, "from the file\n"),
            ("the directive's page before the file's",
             file_page[0] + "TessilErrorPage /sorry.html\n", file_page[1],
             503, None, "sorry\n"),
        ]
        for name, directives, config_file, status, location, body in cases:
            with self.subTest(name):
                server = tessil.Server(routed(directives))
                server.write_file("htdocs/sorry.html", "sorry\n")
                server.write_file("htdocs/file.html", "from the file\n")
                if config_file:
                    server.write_file("conf/tessil.conf", config_file)
                with server:
                    # A conditional request must not turn the outage into a 304.
                    got_status, headers, got_body = tessil.http(
                        server.port, "GET", "/app/x",
                        headers={"If-Modified-Since": email.utils.formatdate(time.time(), usegmt=True)})
                    self.assertEqual(got_status, status)
                    self.assertEqual(tessil.header(headers, "Location"), location)
                    self.assertEqual(got_body.decode(), body)
                    # An outage looks like one to caches as well.
                    self.assertEqual(tessil.header(headers, "Cache-Control"), "no-store")
                    self.assertIsNone(tessil.header(headers, "Last-Modified"))
                    # The process lived through it.
                    self.assertEqual(tessil.http(server.port, "GET", "/sorry.html")[0], 200)


if __name__ == "__main__":
    unittest.main()
