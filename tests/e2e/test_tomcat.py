"""Real Tomcats with the srun connector behind the real server and module:
what a servlet sees of the client's request, bodies both ways, streaming,
sessions that stick and survive their Tomcat, and failures."""
import hashlib
import http.client
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TESSIL_SOURCE", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "harness"))
import tessil  # noqa: E402
import tomcat  # noqa: E402

ROUTE = "<Location /app>\nSetHandler tessil-request\n</Location>\n"
WAIT_SECONDS = 30
MB = 1000 * 1000


def runners_conf(tomcats, extra=""):
    conf = tomcat.front_conf(tomcats) + ROUTE + extra
    if tessil.SERVER == "apache":
        # Apache's own port is the one in ServerName (its default otherwise).
        conf += "ServerName localhost:{port}\n"
    return conf


def facts(body):
    """The facts servlet's "name: value" lines: {name: [values]}."""
    items = {}
    for line in body.decode("utf-8", errors="replace").splitlines():
        name, _, value = line.partition(": ")
        items.setdefault(name, []).append(value)
    return items


def fact(body, name):
    return facts(body).get(name, [None])[0]


def pattern(size):
    """The bytes the body servlet sends for size=N."""
    period = bytes(range(251))
    return (period * (size // 251 + 1))[:size]


def check_ten_megabytes_each_way(test):
    """Ten megabytes up and ten down through test.get(path, body), whole."""
    data = os.urandom(10 * MB)
    status, _, got, _ = test.get("/app/body", data)
    test.assertEqual((status, got.decode()),
                     (200, "length=%d sha256=%s" % (len(data), hashlib.sha256(data).hexdigest())))
    status, _, got, _ = test.get("/app/body?size=%d" % (10 * MB))
    test.assertEqual((status, hashlib.sha256(got).hexdigest()),
                     (200, hashlib.sha256(pattern(10 * MB)).hexdigest()))


def request(port, method, path, headers=(), body=None, timeout=WAIT_SECONDS):
    """One request with headers as (name, value) pairs, repeats kept:
    (status, headers, body, the client's own port)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.putrequest(method, path, skip_accept_encoding=True)
        for name, value in headers:
            conn.putheader(name, value)
        if body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        client_port = conn.sock.getsockname()[1]
        resp = conn.getresponse()
        return resp.status, resp.getheaders(), resp.read(), client_port
    finally:
        conn.close()


def all_headers(headers, name):
    return [v for k, v in headers if k.lower() == name.lower()]


def read_to_close(sock, seconds=WAIT_SECONDS):
    """(bytes, True when the peer closed within the time)."""
    data = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return data, False
        except ConnectionResetError:
            return data, True
        if not chunk:
            return data, True
        data += chunk
    return data, False


def front(tomcats):
    """The server under test in front of tomcats, started; on failure the
    Tomcats are stopped too."""
    # An environment variable of the server's own reaches the servlet as a
    # request attribute.
    conf = runners_conf(tomcats, "SetEnv TESSIL_TEST from-the-server\n")
    server = tessil.Server(conf, **({"modules": ("env",)} if tessil.SERVER == "apache" else {}))
    try:
        return server.start()
    except Exception:
        for t in tomcats:
            t.cleanup()
        raise


def release(tomcats, gate):
    """Opens a streaming servlet's gate, on whichever Tomcat holds it."""
    for t in tomcats:
        if t.running():
            tessil.http(t.http_port, "GET", "/app/release?id=" + gate)


class TwoTomcats(unittest.TestCase):
    """Two Tomcats, each request to either, one server in front."""

    @classmethod
    def setUpClass(cls):
        # The server's own variable is admitted besides the default's.
        cls.tomcats = tomcat.started(tomcat.Tomcat.pair(connector={
            "allowedEnvironmentPattern": "HTTPS|SSL_[A-Z0-9_]+|TESSIL_TEST"}))
        cls.server = front(cls.tomcats)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.server.__exit__(None, None, None)
        finally:
            for t in cls.tomcats:
                t.cleanup()

    def get(self, path, headers=(), body=None, method=None):
        return request(self.server.port, method or ("POST" if body is not None else "GET"),
                       path, headers, body)

    def test_the_servlet_sees_the_request_the_client_sent(self):
        cases = [
            # (method, path, headers, body, {fact: value})
            ("GET", "/app/facts/a%20b/%C3%A9t%C3%A9?q=x%26y&r=2", [], None,
             {"method": "GET", "request-uri": "/app/facts/a%20b/%C3%A9t%C3%A9",
              "servlet-path": "/facts", "path-info": "/a b/\u00e9t\u00e9",
              "query": "q=x%26y&r=2", "parameter-q": "x&y", "protocol": "HTTP/1.1",
              "content-length": "-1", "content-type": "null"}),
            ("GET", "/app/facts", [("X-Twice", "one"), ("X-Twice", "two"), ("Accept", "a/b")],
             None, {"header accept": "a/b", "query": "null"}),
            ("POST", "/app/facts/form", [("Content-Type", "application/x-www-form-urlencoded")],
             b"q=posted", {"method": "POST", "content-type": "application/x-www-form-urlencoded",
                           "content-length": "8", "parameter-q": "posted",
                           "header content-length": "8"}),
            ("PUT", "/app/facts/p?", [], b"", {"method": "PUT", "content-length": "0"}),
            ("DELETE", "/app/facts/d;x=1", [], None,
             {"method": "DELETE", "request-uri": "/app/facts/d;x=1", "path-info": "/d"}),
        ]
        for method, path, headers, body, expected in cases:
            with self.subTest(method=method, path=path):
                status, _, got, client_port = self.get(path, headers, body, method)
                self.assertEqual(status, 200, got)
                seen = facts(got)
                for name, value in expected.items():
                    want = value if isinstance(value, list) else [value]
                    self.assertEqual(seen.get(name), want, name)
                # Apache joins a repeated header into one; both forms mean the same.
                if ("X-Twice", "one") in headers:
                    self.assertEqual(", ".join(seen["header x-twice"]), "one, two")
                # Where the request came from and where it went, as the
                # web server saw it, not the runner connection's ends.
                self.assertEqual(fact(got, "remote-addr"), "127.0.0.1")
                self.assertEqual(fact(got, "remote-port"), str(client_port))
                self.assertEqual(fact(got, "server-name"), "localhost")
                self.assertEqual(fact(got, "server-port"), str(self.server.port))
                self.assertEqual((fact(got, "secure"), fact(got, "scheme")), ("false", "http"))
                self.assertEqual(fact(got, "remote-user"), "null")
                self.assertEqual(fact(got, "attribute TESSIL_TEST"), "from-the-server")
                self.assertEqual(fact(got, "attribute HTTPS"), "null")
                # The runner index the module gave the request is the Tomcat's place.
                index = fact(got, "attribute org.tessil.srun.runner_index")
                self.assertEqual(fact(got, "runner"), "tomcat" + index)

    def test_status_cookies_and_headers_reach_the_client(self):
        status, headers, body, _ = self.get("/app/error?kind=cookies")
        self.assertEqual((status, body), (201, b"cookies"))
        self.assertEqual(all_headers(headers, "Set-Cookie"), ["one=1", "two=2"])
        self.assertEqual(all_headers(headers, "X-Test"), ["yes"])

    def test_ten_megabytes_each_way_arrive_whole(self):
        body = os.urandom(10 * MB)
        status, _, got, _ = self.get("/app/body", body=body)
        self.assertEqual((status, got.decode()), (200, "length=%d sha256=%s" % (
            len(body), hashlib.sha256(body).hexdigest())))
        want = hashlib.sha256(pattern(10 * MB)).hexdigest()
        for query in ("size=%d" % (10 * MB), "size=%d&length=1" % (10 * MB)):
            with self.subTest(query):
                status, headers, got, _ = self.get("/app/body?" + query)
                self.assertEqual((status, len(got)), (200, 10 * MB))
                self.assertEqual(hashlib.sha256(got).hexdigest(), want)

    def test_a_servlet_that_ignores_the_body_leaves_the_connection_right(self):
        # Bodies below and above the connector's drain limit (2 MiB), one
        # read in part; each time the next request on the same keep-alive
        # runner connections must get its own answer.
        cases = [(100, "/app/ignore"), (1 * MB, "/app/ignore"), (1 * MB, "/app/ignore?read=5000"),
                 (3 * MB, "/app/ignore"), (3 * MB, "/app/ignore?read=100")]
        for size, path in cases:
            with self.subTest(size=size, path=path):
                status, _, got, _ = self.get(path, body=b"i" * size)
                read = path.partition("read=")[2] or "0"
                self.assertEqual((status, got), (200, b"ignored after " + read.encode()))
                for _ in range(3):
                    body = os.urandom(20000)
                    status, _, got, _ = self.get("/app/body", body=body)
                    self.assertEqual((status, got.decode()), (200, "length=20000 sha256=%s"
                                                              % hashlib.sha256(body).hexdigest()))

    def test_a_flushed_chunk_reaches_the_client_before_the_servlet_ends(self):
        gate = "stream-%d" % os.getpid()
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=WAIT_SECONDS) as s:
            s.sendall(b"GET /app/stream?id=%s HTTP/1.1\r\nHost: localhost\r\n\r\n" % gate.encode())
            try:
                first = tessil.read_until(s, b"first", WAIT_SECONDS)
                self.assertIn(b"first tomcat", first)
                self.assertNotIn(b"second", first)
            finally:
                release(self.tomcats, gate)
            rest = tessil.read_until(s, b"second", WAIT_SECONDS)
            self.assertIn(b"second", first + rest)

    def test_a_session_sticks_to_the_tomcat_that_made_it(self):
        for how in ("cookie", "url"):
            with self.subTest(how):
                status, headers, body, _ = self.get("/app/session")
                self.assertEqual(status, 200)
                items = dict(p.split("=", 1) for p in body.decode().split())
                owner, session = items["runner"], items["id"]
                index = int(owner[len("tomcat"):])
                # The first three characters name the runner, as the module reads them.
                self.assertEqual(session[:3], "abcdefghijklmnopqrstuvwxyz"[index] + "aa")
                for n in range(2, 22):
                    if how == "cookie":
                        status, _, body, _ = self.get("/app/session", [("Cookie", "JSESSIONID=" + session)])
                    else:
                        status, _, body, _ = self.get("/app/session;jsessionid=" + session)
                    self.assertEqual((status, body.decode().split()[:2]),
                                     (200, ["runner=" + owner, "count=%d" % n]))

    def test_errors_reach_the_client_as_the_servlet_made_them(self):
        cases = [("404", 404, b"no such thing"), ("throw", 500, b"thrown on purpose")]
        for kind, want, text in cases:
            with self.subTest(kind):
                status, _, body, _ = self.get("/app/error?kind=" + kind)
                self.assertEqual(status, want)
                self.assertIn(text, body)

    def test_a_servlet_that_fails_after_its_head_gives_an_incomplete_answer(self):
        data, closed = tessil.raw_exchange(
            self.server.port, b"GET /app/error?kind=throw-after HTTP/1.1\r\nHost: localhost\r\n\r\n",
            WAIT_SECONDS)
        self.assertTrue(closed)
        head, _, body = data.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        self.assertIn(b"partial", body)
        # Neither the last chunk nor a whole declared length: no client takes it for whole.
        self.assertFalse(body.endswith(b"0\r\n\r\n"), body)
        self.assertNotIn(b"content-length", head.lower())


class Failover(unittest.TestCase):
    """Tomcats that stop or die: each test has its own pair."""

    def setUp(self):
        self.tomcats = tomcat.started(tomcat.Tomcat.pair())
        self.server = front(self.tomcats)

    def tearDown(self):
        try:
            self.server.__exit__(None, None, None)
        finally:
            for t in self.tomcats:
                t.cleanup()

    def session_get(self, session):
        status, _, body, _ = request(self.server.port, "GET", "/app/session",
                                     [("Cookie", "JSESSIONID=" + session)])
        self.assertEqual(status, 200, body)
        return dict(p.split("=", 1) for p in body.decode().split())

    def test_a_replicated_session_goes_on_when_its_tomcat_stops(self):
        _, _, body, _ = request(self.server.port, "GET", "/app/session")
        items = dict(p.split("=", 1) for p in body.decode().split())
        session, owner = items["id"], items["runner"]
        for n in (2, 3):
            self.assertEqual(self.session_get(session)["count"], str(n))
        other = [t for t in self.tomcats if t.name != owner][0]
        # The copy is sent after each request: wait until the other Tomcat has count 3.
        deadline = time.monotonic() + WAIT_SECONDS
        peek = None
        while time.monotonic() < deadline and peek != b"count=3":
            time.sleep(0.05)
            _, _, peek = tessil.http(other.http_port, "GET", "/app/session?peek=1",
                                     headers={"Cookie": "JSESSIONID=" + session})
        self.assertEqual(peek, b"count=3")
        [t for t in self.tomcats if t.name == owner][0].stop()
        items = self.session_get(session)
        self.assertEqual((items["runner"], items["count"]), (other.name, "4"))
        self.assertEqual(self.session_get(session)["count"], "5")

    def test_a_tomcat_killed_mid_answer_gives_an_incomplete_response(self):
        gate = "killed-%d" % os.getpid()
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=WAIT_SECONDS) as s:
            s.sendall(b"GET /app/stream?id=%s&length=100 HTTP/1.1\r\nHost: localhost\r\n\r\n"
                      % gate.encode())
            first = tessil.read_until(s, b"first tomcat", WAIT_SECONDS)
            self.assertIn(b"first tomcat", first)
            name = first.split(b"first ")[1].split()[0].decode()
            [t for t in self.tomcats if t.name == name][0].kill()
            rest, closed = read_to_close(s)
        self.assertTrue(closed)
        head, _, body = (first + rest).partition(b"\r\n\r\n")
        self.assertIn(b"content-length: 100", head.lower())
        self.assertLess(len(body), 100)


@unittest.skipIf(tessil.SERVER != "apache", "Apache httpd 2.4 only")
class ApacheFront(unittest.TestCase):
    """What only Apache brings: TLS from mod_ssl, and its authentication."""

    def test_a_request_over_tls_is_secure(self):
        import apache
        with tomcat.Tomcat("tomcat0") as t, apache.Apache(runners_conf([t]), tls=True) as server:
            status, _, body = server.http("GET", "/app/facts")
        self.assertEqual(status, 200)
        self.assertEqual((fact(body, "secure"), fact(body, "scheme")), ("true", "https"))
        self.assertEqual(fact(body, "attribute HTTPS"), "on")
        self.assertEqual(fact(body, "server-port"), str(server.port))

    def test_the_web_servers_user_reaches_the_servlet_when_tomcat_trusts_it(self):
        import apache
        password = subprocess.run(["openssl", "passwd", "-apr1", "secret"], capture_output=True,
                                  text=True, check=True).stdout.strip()
        auth = ("<Location /app/facts/secure>\nAuthType Basic\nAuthName test\n"
                'AuthUserFile "{root}/conf/users"\nRequire valid-user\n</Location>\n')
        modules = ("auth_basic", "authn_core", "authn_file", "authz_user")
        cases = [(False, "alice", "Basic"), (True, "null", "null")]
        for trusts, user, auth_type in cases:
            with self.subTest(tomcat_authentication=trusts), \
                    tomcat.Tomcat("tomcat0", tomcat_authentication=trusts) as t, \
                    apache.Apache(runners_conf([t], auth), modules=modules) as server:
                server.write_file("conf/users", "alice:%s\n" % password)
                status, _, _ = server.http("GET", "/app/facts/secure")
                self.assertEqual(status, 401)
                status, _, body = server.http("GET", "/app/facts/secure", headers={
                    "Authorization": "Basic YWxpY2U6c2VjcmV0"})
                self.assertEqual(status, 200, body)
                self.assertEqual((fact(body, "remote-user"), fact(body, "auth-type")), (user, auth_type))


if __name__ == "__main__":
    unittest.main()
