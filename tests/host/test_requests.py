"""Requests against tessil-httpd: static files, bad requests, keep-alive."""
import socket
import time
import unittest

from hostlib import httpd, parse_response, tessil


def exchange(port, data, responses=1, timeout=10):
    """Sends data on one connection and reads until `responses` complete
    responses with Content-Length arrived or the server closed."""
    out = b""
    deadline = time.monotonic() + timeout
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        while time.monotonic() < deadline:
            if complete(out) >= responses:
                break
            s.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            out += chunk
    return out


def complete(data):
    """Number of complete Content-Length responses at the start of data."""
    n = 0
    while True:
        head, sep, rest = data.partition(b"\r\n\r\n")
        if not sep:
            return n
        length = 0
        for line in head.split(b"\r\n")[1:]:
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        if len(rest) < length:
            return n
        data = rest[length:]
        n += 1


class StaticAndErrors(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h = httpd("TransferLog logs/access_log\n")
        cls.h.write_file("htdocs/index.html", "<p>home</p>")
        cls.h.write_file("htdocs/dir/index.html", "dir index")
        cls.h.write_file("htdocs/dir/style.css", "body{}")
        cls.h.write_file("htdocs/noindex/file.txt", "x")
        cls.h.write_file("htdocs/a b.txt", "space")
        cls.h.write_file("htdocs/big.txt", "b" * 100000)  # larger than the output buffer
        cls.h.write_file("secret.txt", "outside the document root")
        cls.h.start()

    @classmethod
    def tearDownClass(cls):
        cls.h.stop()
        cls.h.cleanup()

    def get(self, path, method="GET"):
        return tessil.http(self.h.port, method, path)

    def logged(self, needle):
        """The last transfer log line holding needle; the line is written
        just after the response leaves, so this waits a little for it."""
        def lines():
            with open(self.h.root + "/logs/access_log") as f:
                return [l for l in f.read().splitlines() if needle in l]
        deadline = time.monotonic() + 10
        while not lines() and time.monotonic() < deadline:
            time.sleep(0.05)
        found = lines()
        self.assertTrue(found, needle)
        return found[-1]

    def test_static_files(self):
        cases = [
            ("/", 200, "text/html", b"<p>home</p>"),
            ("/index.html", 200, "text/html", b"<p>home</p>"),
            ("/dir/", 200, "text/html", b"dir index"),
            ("/dir/style.css", 200, "text/css", b"body{}"),
            ("/a%20b.txt", 200, "text/plain", b"space"),
            ("/dir/style.css?v=1", 200, "text/css", b"body{}"),
            ("/missing.html", 404, "text/html", None),
            ("/noindex/", 403, "text/html", None),
        ]
        for path, status, ctype, body in cases:
            with self.subTest(path=path):
                st, headers, data = self.get(path)
                self.assertEqual(st, status)
                self.assertTrue(tessil.header(headers, "Content-Type").startswith(ctype))
                if body is not None:
                    self.assertEqual(data, body)
                    self.assertEqual(tessil.header(headers, "Content-Length"), str(len(body)))

    def test_directory_without_slash_redirects(self):
        st, headers, _ = self.get("/dir")
        self.assertEqual(st, 301)
        self.assertTrue(tessil.header(headers, "Location").endswith("/dir/"))

    def test_head_and_other_methods(self):
        st, headers, data = self.get("/index.html", "HEAD")
        self.assertEqual((st, data), (200, b""))
        self.assertEqual(tessil.header(headers, "Content-Length"), "11")
        st, headers, _ = self.get("/index.html", "DELETE")
        self.assertEqual(st, 405)
        self.assertIn("GET", tessil.header(headers, "Allow"))

    def test_nothing_outside_the_document_root(self):
        paths = [b"/../secret.txt", b"/%2e%2e/secret.txt", b"/dir/../../secret.txt", b"/%2E%2E%2Fsecret.txt",
                 b"/dir/%2e%2e/%2e%2e/secret.txt", b"/..%2fsecret.txt", b"//../secret.txt"]
        for path in paths:
            with self.subTest(path=path):
                data = tessil.raw(self.h.port, b"GET " + path + b" HTTP/1.0\r\n\r\n")
                status, _, body = parse_response(data)
                self.assertIn(status, (400, 403, 404))
                self.assertNotIn(b"outside the document root", body)

    def test_bad_requests(self):
        cases = [
            (b"GET / HTTP/1.1\r\n\r\n", 400),
            (b"GET /\r\n\r\n", 400),
            (b"GET / HTTP/3.0\r\n\r\n", 505),
            (b"GET /" + b"a" * 8200 + b" HTTP/1.0\r\n\r\n", 414),
            (b"GET / HTTP/1.0\r\nX: " + b"v" * 8200 + b"\r\n\r\n", 400),
            (b"GET / HTTP/1.0\r\n" + b"".join(b"X-%d: v\r\n" % i for i in range(101)) + b"\r\n", 400),
            (b"GET /%zz HTTP/1.0\r\n\r\n", 400),
            (b"GET /a%00 HTTP/1.0\r\n\r\n", 400),
            (b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n", 400),
            (b"POST / HTTP/1.0\r\nContent-Length: abc\r\n\r\n", 400),
            (b"GET / HTTP/1.0\r\nBroken header\r\n\r\n", 400),
            (b"GET\x00 / HTTP/1.0\r\n\r\n", 400),
            (b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501),
        ]
        for request, status in cases:
            with self.subTest(request=request[:60]):
                data = tessil.raw(self.h.port, request)
                got, headers, body = parse_response(data)
                self.assertEqual(got, status)
                self.assertEqual(headers.get("connection"), ["close"])
                self.assertIn(b"<html>", body)
        # the server still answers afterwards
        self.assertEqual(self.get("/")[0], 200)

    def test_keep_alive_and_pipelining(self):
        data = exchange(self.h.port, b"GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n"
                                     b"GET /dir/style.css HTTP/1.1\r\nHost: a\r\n\r\n"
                                     b"HEAD /dir/ HTTP/1.1\r\nHost: a\r\n\r\n"
                                     b"GET /missing HTTP/1.1\r\nHost: a\r\n\r\n", responses=4)
        self.assertEqual(data.count(b"HTTP/1.1 "), 4, data)
        first = data.index(b"<p>home</p>")
        self.assertLess(first, data.index(b"body{}"))
        self.assertEqual(data.count(b"dir index"), 0)  # HEAD: no body
        self.assertIn(b"404 Not Found", data)

    def test_http10_closes_unless_asked(self):
        data = tessil.raw(self.h.port, b"GET / HTTP/1.0\r\n\r\nGET / HTTP/1.0\r\n\r\n")
        self.assertEqual(data.count(b"HTTP/1.1 200"), 1)
        data = exchange(self.h.port, b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                                     b"GET /dir/ HTTP/1.0\r\n\r\n", responses=2)
        self.assertEqual(data.count(b"HTTP/1.1 200"), 2)
        self.assertIn(b"Connection: Keep-Alive", data)

    def test_connection_close_honoured(self):
        data = tessil.raw(self.h.port, b"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"
                                       b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
        self.assertEqual(data.count(b"HTTP/1.1 200"), 1)

    def test_transfer_log_common_format(self):
        tessil.http(self.h.port, "GET", "/dir/style.css?x=1")
        line = self.logged("style.css?x=1")
        self.assertRegex(line, r'^127\.0\.0\.1 - - \[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] '
                               r'"GET /dir/style.css\?x=1 HTTP/1.1" 200 6$')

    def test_transfer_log_counts_what_sub_requests_sent(self):
        # A file served by a sub-request counts toward the bytes logged for
        # the request it runs for, both when it goes through the output
        # buffer and when a large one is sent straight from the file.
        files = [("/index.html", b"<p>home</p>"), ("/big.txt", b"b" * 100000)]
        for uri, content in files:
            for before in ("", "after_header=1&"):
                path = "/hosttest/subreq?%suri=%s" % (before, uri)
                with self.subTest(path=path):
                    data = tessil.raw(self.h.port, b"GET %s HTTP/1.0\r\n\r\n" % path.encode())
                    status, _, body = parse_response(data)
                    self.assertEqual(status, 200)
                    self.assertIn(content, body)
                    line = self.logged("GET %s HTTP/1.0" % path)
                    self.assertEqual(line.split()[-1], str(len(body)), line)


class KeepAliveLimits(unittest.TestCase):
    def test_max_keep_alive_requests(self):
        with httpd("MaxKeepAliveRequests 2\n") as h:
            h.write_file("htdocs/index.html", "x")
            data = tessil.raw(h.port, b"GET / HTTP/1.1\r\nHost: a\r\n\r\n" * 3)
            self.assertEqual(data.count(b"HTTP/1.1 200"), 2)
            self.assertIn(b"Connection: close", data)

    def test_keep_alive_off(self):
        with httpd("KeepAlive Off\n") as h:
            h.write_file("htdocs/index.html", "x")
            data = tessil.raw(h.port, b"GET / HTTP/1.1\r\nHost: a\r\n\r\n" * 2)
            self.assertEqual(data.count(b"HTTP/1.1 200"), 1)


class ClientTimeouts(unittest.TestCase):
    """Timeout and KeepAliveTimeout bound what a silent client can hold."""

    def test_stalled_head_gets_408_and_idle_keep_alive_closes(self):
        with httpd("KeepAliveTimeout 1\n", timeout=1) as h:
            h.write_file("htdocs/index.html", "x")
            data = tessil.raw(h.port, b"GET / HTTP/1.1\r\nHost: a\r\n", timeout=20)
            self.assertTrue(data.startswith(b"HTTP/1.1 408 "), data)
            self.assertEqual(tessil.raw(h.port, b"GET / HTT", timeout=20), b"")
            with socket.create_connection(("127.0.0.1", h.port), timeout=20) as s:
                s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
                first = s.recv(65536)
                self.assertIn(b"200 OK", first)
                rest = b""
                while True:  # the server ends the idle connection; bounded by the socket timeout
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    rest += chunk
                self.assertEqual(rest, b"")
            self.assertEqual(tessil.http(h.port, "GET", "/")[0], 200)


if __name__ == "__main__":
    unittest.main()
