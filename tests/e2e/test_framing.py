"""Response framing no runner can break, the same in both servers: for each
runner answer in a table, what the client reads, and that the next request
on the same client connection gets its own answer.  Also routing under a
<Location> SetHandler, and the request facts a runner gets in both."""
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TESSIL_SOURCE", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "harness"))
import tessil  # noqa: E402
from runners import GatedRunner, ScriptedRunner  # noqa: E402

WAIT_SECONDS = 30


def P(code, payload=b""):
    return tessil.packet(code, payload)


def head(status="HTTP/1.1 200 OK", *headers):
    """'S' and 'H'/'V' packets."""
    out = P("S", status)
    for name, value in headers:
        out += P("H", name) + P("V", value)
    return out


# Runner answers by the request's case=NAME; a request without one gets its
# own path and query back, with a length.
ANSWERS = {
    "no_content": head("HTTP/1.0 204 No Content") + P("G") + P("D", "stray bytes") + P("Z"),
    "not_modified": head("HTTP/1.0 304 Not Modified") + P("G") + P("D", "stray bytes") + P("Z"),
    "head": head("HTTP/1.1 200 OK", ("Content-Length", "11")) + P("G") + P("D", "hello world") + P("Z"),
    "chunked_header": head("HTTP/1.1 200 OK", ("Transfer-Encoding", "chunked")) + P("G") +
    P("D", "plain, not chunked") + P("Z"),
    "connection_close": head("HTTP/1.1 200 OK", ("Connection", "close"), ("Keep-Alive", "timeout=7777")) +
    P("G") + P("D", "runner wants to close") + P("Z"),
    "length_short": head("HTTP/1.1 200 OK", ("Content-Length", "100")) + P("G") + P("D", "only ten!!") +
    P("Z"),
    "length_long": head("HTTP/1.1 200 OK", ("Content-Length", "3")) + P("G") + P("D", "abcdef") + P("Z"),
    "flush_first": P("F") + head("HTTP/1.1 201 Created", ("X-Set", "before-G")) + P("G") +
    P("D", "made") + P("Z"),
    "late_status": head("HTTP/1.1 200 OK") + P("G") + P("D", "abc") +
    head("HTTP/1.1 500 Too Late", ("X-Late", "1")) + P("D", "def") + P("Z"),
    "no_reason": head("HTTP/1.1 404") + P("G") + P("D", "gone") + P("Z"),
}
# A line break or NUL where it could split the head: a whole 502.
BROKEN = {
    "cr_in_name": ("X-Bad\rName", "v"),
    "lf_in_value": ("X-Bad", "a\r\nSet-Cookie: evil=1"),
    "lf_in_location": ("Location", "/next\nX-Injected: 1"),
    "nul_in_value": ("X-Bad", "a\x00b"),
}
for case, bad in BROKEN.items():
    ANSWERS[case] = head("HTTP/1.1 200 OK", ("X-Mine", "runner's"), bad) + P("G") + P("D", "x") + P("Z")
ANSWERS["lf_in_status"] = head("HTTP/1.1 200 OK\r\nX-Injected: 1", ("X-Mine", "runner's")) + P("G") + \
    P("D", "x") + P("Z")


def answer(request):
    query = request["query"] or ""
    case = dict(p.partition("=")[::2] for p in query.split("&")).get("case")
    if case in ANSWERS:
        return ANSWERS[case]
    body = ("own %s?%s" % (request["path"], query)).encode()
    return head("HTTP/1.1 200 OK", ("Content-Length", str(len(body)))) + P("G") + P("D", body) + P("Z")


class Client:
    """One keep-alive client connection that reads responses strictly, as
    HTTP frames them, so that stray bytes show as the next response."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS)
        self.buf = b""
        self.closed = False

    def close(self):
        self.sock.close()

    def _fill(self):
        try:
            data = self.sock.recv(65536)
        except (socket.timeout, ConnectionResetError):
            data = b""
        if not data:
            self.closed = True
        self.buf += data
        return bool(data)

    def _take(self, n):
        while len(self.buf) < n and self._fill():
            pass
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _line(self):
        while b"\r\n" not in self.buf and self._fill():
            pass
        line, _, self.buf = self.buf.partition(b"\r\n")
        return line

    def request(self, method, path, headers=()):
        """(status line, {lower name: [values]}, body, whole)."""
        lines = ["%s %s HTTP/1.1" % (method, path), "Host: localhost"] + list(headers)
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        status = self._line().decode(errors="replace")
        fields = {}
        for _ in range(200):
            line = self._line()
            if not line:
                break
            name, _, value = line.decode(errors="replace").partition(":")
            fields.setdefault(name.lower(), []).append(value.strip())
        code = int(status.split()[1]) if len(status.split()) > 1 else 0
        if method == "HEAD" or code in (204, 304) or 100 <= code < 200:
            return status, fields, b"", True
        if "chunked" in fields.get("transfer-encoding", [""])[-1]:
            body = b""
            for _ in range(100000):
                size = self._line()
                if not size:
                    return status, fields, body, False
                n = int(size.split(b";")[0], 16)
                if n == 0:
                    self._line()
                    return status, fields, body, True
                chunk = self._take(n)
                body += chunk
                if len(chunk) < n or self._line() != b"":
                    return status, fields, body, False
        if "content-length" in fields:
            n = int(fields["content-length"][0])
            body = self._take(n)
            return status, fields, body, len(body) == n
        while self._fill():
            pass
        body, self.buf = self.buf, b""
        return status, fields, body, True


class Framing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.runner = ScriptedRunner(answer=answer).__enter__()
        conf = ("TessilConfigFile conf/tessil.conf\n"
                "<Location /app/st>\nSetHandler tessil-status\n</Location>\n")
        cls.server = tessil.Server(conf)
        cls.server.write_file("conf/tessil.conf", (
            "<tessilroot><http-server>\n"
            "<srun host='127.0.0.1' port='%d'/>\n"
            "<servlet-mapping url-pattern='/app/*'/>\n"
            "</http-server></tessilroot>\n") % cls.runner.port)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        cls.runner.__exit__(None, None, None)

    def next_is_its_own(self, client, row):
        """The follow-up on the same connection gets its own answer."""
        path = "/app/next?row=" + row
        status, _, body, whole = client.request("GET", path)
        self.assertEqual((status.split(" ")[1:2], body, whole), (["200"], ("own " + path).encode(), True))

    def test_runner_answers(self):
        rows = [
            # case, method, status line, body, headers that must be there
            # (None: must not be), a log line
            ("no_content", "GET", "HTTP/1.1 204 No Content", b"", {"content-length": None}, None),
            ("not_modified", "GET", "HTTP/1.1 304 Not Modified", b"", {}, None),
            ("head", "HEAD", "HTTP/1.1 200 OK", b"", {"content-length": "11"}, None),
            ("chunked_header", "GET", "HTTP/1.1 200 OK", b"plain, not chunked", {}, None),
            ("connection_close", "GET", "HTTP/1.1 200 OK", b"runner wants to close",
             {"connection": None, "keep-alive": ("not", "timeout=7777")}, None),
            ("length_long", "GET", "HTTP/1.1 200 OK", b"abc", {"content-length": "3"},
             "answer longer than its Content-Length of 3: the rest dropped"),
            ("flush_first", "GET", "HTTP/1.1 201 Created", b"made", {"x-set": "before-G"}, None),
            ("late_status", "GET", "HTTP/1.1 200 OK", b"abcdef", {"x-late": None},
             "status line after the head went out ignored"),
            ("no_reason", "GET", "HTTP/1.1 404 Not Found", b"gone", {}, None),
        ]
        for case, method, status_line, body, fields, log in rows:
            with self.subTest(case):
                client = Client(self.server.port)
                try:
                    status, got_fields, got_body, whole = client.request(method, "/app/r?case=" + case)
                    self.assertEqual((status, got_body, whole), (status_line, body, True))
                    for name, value in fields.items():
                        got = got_fields.get(name)
                        if value is None:
                            self.assertIsNone(got, name)
                        elif isinstance(value, tuple):
                            self.assertNotIn(value[1], str(got), name)
                        else:
                            self.assertIsNotNone(got, name)
                            self.assertIn(value, got[0], name)
                    self.assertLessEqual(len(got_fields.get("transfer-encoding", [])), 1)
                    if log:
                        self.assertIn(log, self.server.errors())
                    self.next_is_its_own(client, case)
                finally:
                    client.close()

    def test_short_body_ends_incomplete(self):
        # A body short of its declared length: the client must see the
        # connection end before the length, never a second answer on it.
        client = Client(self.server.port)
        try:
            status, fields, body, whole = client.request("GET", "/app/r?case=length_short")
            self.assertEqual((status, fields["content-length"], body, whole),
                             ("HTTP/1.1 200 OK", ["100"], b"only ten!!", False))
            self.assertTrue(client.closed)
        finally:
            client.close()
        self.assertIn("protocol error: the answer ended short of its Content-Length", self.server.errors())

    def test_line_breaks_get_a_whole_502(self):
        for case in list(BROKEN) + ["lf_in_status"]:
            with self.subTest(case):
                client = Client(self.server.port)
                try:
                    status, fields, body, whole = client.request("GET", "/app/r?case=" + case)
                    self.assertEqual((status.split(" ")[1], whole), ("502", True))
                    self.assertIn(b"Servlet runner failed to answer at 127.0.0.1", body)
                    for name in ("x-mine", "x-bad", "x-injected", "location"):
                        self.assertNotIn(name, fields)
                    self.assertNotIn("evil", str(fields.get("set-cookie")))
                    if not client.closed:
                        self.next_is_its_own(client, case)
                finally:
                    client.close()
        self.assertIn("protocol error: a header value with a control character", self.server.errors())
        self.assertIn("protocol error: a header name that is not a token", self.server.errors())
        self.assertIn("protocol error: a status line with a control character", self.server.errors())

    def test_a_pattern_beats_a_location_handler(self):
        status, _, body = tessil.http(self.server.port, "GET", "/app/st")
        self.assertEqual((status, body), (200, b"own /app/st?"))
        status, _, body = tessil.http(self.server.port, "GET", "/tessil-status")
        self.assertEqual(status, 200)
        self.assertIn(b"127.0.0.1", body)


class Facts(unittest.TestCase):
    """What the runner is told of the client in both servers."""

    def test_server_name_and_port_are_the_servers(self):
        with GatedRunner() as runner:
            conf = "TessilHost 127.0.0.1 %d\n<Location /app>\nSetHandler tessil-request\n</Location>\n"
            with tessil.Server(conf % runner.port) as server:
                status, _, _ = tessil.http(server.port, "GET", "/app/x", headers={"Host": "elsewhere:1"})
                self.assertEqual(status, 200)
                facts = runner.requests[0]["facts"]
                self.assertEqual((facts["f"], facts["g"]), ("localhost", str(server.port)))

    def test_repeated_cookies_decide_as_separate_headers(self):
        # tessil-httpd keeps two Cookie headers apart; Apache joins them with
        # ", ": the first valid session index decides either way.
        with ScriptedRunner(answer=lambda request: answer({"path": "", "query": ""})) as zero, \
                ScriptedRunner(answer=lambda request: head() + P("G") + P("D", "one") + P("Z")) as one:
            conf = ("TessilHost 127.0.0.1 %d\nTessilHost 127.0.0.1 %d\n"
                    "<Location /app>\nSetHandler tessil-request\n</Location>\n") % (zero.port, one.port)
            with tessil.Server(conf) as server:
                cases = [
                    ("an invalid index, then runner 1's", ["Cookie: JSESSIONID=!!!x", "Cookie: JSESSIONID=baaX"]),
                    ("another cookie, then runner 1's", ["Cookie: a=b", "Cookie: JSESSIONID=baaX; c=d"]),
                ]
                for name, headers in cases:
                    with self.subTest(name):
                        client = Client(server.port)
                        try:
                            for _ in range(5):
                                _, _, body, _ = client.request("GET", "/app/s", headers)
                                self.assertEqual(body, b"one")
                        finally:
                            client.close()


if __name__ == "__main__":
    unittest.main()
