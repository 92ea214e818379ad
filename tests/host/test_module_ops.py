"""Host operations seen by a loaded module, end to end through real sockets."""
import http.client
import os
import re
import socket
import time
import unittest

from hostlib import httpd, info_fields, parse_response, tessil

CONF = """SetEnv HOSTTEST_VAR from-setenv
HostTestTake1 one
HostTestTake12 runner
HostTestTake2 left right
HostTestFlag Off
HostTestRaw  raw "text" here
HostTestIterate a b
HostTestIterate c
<Location /assigned>
  SetHandler hosttest-handler
</Location>
Listen 127.0.0.1:%(vport)d
<VirtualHost 127.0.0.1:%(vport)d>
  ServerName vhost.example
  ServerAlias *.alias.example
  HostTestLabel first-vhost
</VirtualHost>
<VirtualHost 127.0.0.1:%(vport)d>
  ServerName second.example:8081
  HostTestLabel second-vhost
</VirtualHost>
"""


class ModuleOperations(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.vport = tessil.free_port()
        cls.h = httpd(CONF % {"vport": cls.vport}, timeout=2)
        cls.h.write_file("htdocs/page.html", "<p>page</p>")
        cls.h.write_file("htdocs/sub/page.txt", "sub page")
        cls.h.start()

    @classmethod
    def tearDownClass(cls):
        cls.h.stop()
        cls.h.cleanup()

    def req(self, method, path, headers=None, body=None):
        return tessil.http(self.h.port, method, path, headers=headers, body=body)

    def test_request_fields_and_directives(self):
        st, headers, body = self.req("GET", "/hosttest/info?a=1&b=%41", headers={"X-First": "1", "Host": "other"})
        self.assertEqual(st, 200)
        f = info_fields(body)
        expected = {
            "method": "GET", "uri": "/hosttest/info", "unparsed_uri": "/hosttest/info?a=1&b=%41",
            "args": "a=1&b=%41", "path_info": "", "protocol": "HTTP/1.1", "label": "main",
            "remote_host": "(null)", "remote_ip": "127.0.0.1", "user": "(null)", "auth_type": "(null)",
            "header_only": "0", "take1": "one", "take12": "runner (none)", "take2": "left right",
            "flag": "0", "raw": 'raw "text" here', "iterate": "a,b,c", "env": "from-setenv",
        }
        for key, value in expected.items():
            self.assertEqual(f.get(key), value, key)
        self.assertGreater(int(f["remote_port"]), 0)
        self.assertLessEqual(abs(int(f["request_time"]) - time.time()), 60)
        self.assertIn("HostTest/1.0", tessil.header(headers, "Server"))
        self.assertTrue(tessil.header(headers, "Server").startswith("tessil-httpd/"))
        self.assertLess(body.index(b"in: X-First: 1"), body.index(b"in: Host: other"))  # arrival order

    def test_virtual_host_choice(self):
        cases = [
            ("vhost.example", "first-vhost", "vhost.example"),
            ("x.alias.example", "first-vhost", "vhost.example"),
            ("SECOND.example:80", "second-vhost", "second.example"),
            ("unknown.example", "first-vhost", "vhost.example"),
        ]
        for host, label, name in cases:
            with self.subTest(host=host):
                _, _, body = tessil.http(self.vport, "GET", "/hosttest/info", headers={"Host": host})
                f = info_fields(body)
                self.assertEqual(f["label"], label)
                self.assertTrue(f["server"].startswith(name + ":"))
        f = info_fields(tessil.http(self.vport, "GET", "/hosttest/info", headers={"Host": "second.example"})[2])
        self.assertEqual(f["server"], "second.example:8081")
        self.assertEqual(f["take1"], "(null)")  # no merge with the main server's module config
        self.assertEqual(f["env"], "from-setenv")

    def test_set_handler_in_location(self):
        # The handler runs for any URI below the location (here one it has no action for).
        st, _, body = self.req("GET", "/assigned/x")
        self.assertEqual(st, 404)
        self.assertEqual(self.req("GET", "/assigned")[0], 404)
        with open(os.path.join(self.h.root, "htdocs", "assigned"), "w") as f:
            f.write("static")
        self.assertEqual(self.req("GET", "/assigned")[0], 404)  # still the handler, not the file

    def test_head_sends_no_body(self):
        data = tessil.raw(self.h.port, b"HEAD /hosttest/info HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        status, headers, body = parse_response(data)
        self.assertEqual((status, body), (200, b""))
        self.assertNotIn("transfer-encoding", headers)

    def test_request_bodies(self):
        st, headers, body = self.req("POST", "/hosttest/echo", body=b"x" * 20000)
        self.assertEqual((st, len(body)), (200, 20000))
        self.assertEqual(tessil.header(headers, "X-Body-Length"), "20000")
        chunked = b"POST /hosttest/%s HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" \
                  b"3\r\nabc\r\n4;x=y\r\ndefg\r\n0\r\n\r\n"
        status, _, body = parse_response(tessil.raw(self.h.port, chunked % b"echo" , timeout=5))
        self.assertEqual(status, 411)
        data = tessil.raw(self.h.port, (chunked % b"dechunk").replace(b"Host: a", b"Host: a\r\nConnection: close"))
        status, headers, body = parse_response(data)
        self.assertEqual(status, 200)
        self.assertEqual(headers["x-body-length"], ["7"])
        self.assertIn(b"abcdefg", body)

    def test_expect_continue_only_when_the_body_is_read(self):
        with socket.create_connection(("127.0.0.1", self.h.port), timeout=10) as s:
            s.sendall(b"POST /hosttest/echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n"
                      b"Expect: 100-continue\r\n\r\n")
            first = tessil.read_until(s, b"\r\n\r\n")
            self.assertTrue(first.startswith(b"HTTP/1.1 100 Continue\r\n\r\n"), first)
            s.sendall(b"hello")
            rest = tessil.read_until(s, b"hello")
            self.assertIn(b"hello", first + rest)
        data = tessil.raw(self.h.port, b"POST /hosttest/status?code=403 HTTP/1.1\r\nHost: a\r\n"
                                       b"Content-Length: 5\r\nExpect: 100-continue\r\n\r\n", timeout=5)
        self.assertNotIn(b"100 Continue", data)
        self.assertTrue(data.startswith(b"HTTP/1.1 403"))

    def test_unread_body_does_not_break_the_next_request(self):
        data = tessil.raw(self.h.port, b"POST /hosttest/info HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n"
                                       b"GET /x.y Z"
                                       b"GET /page.html HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        self.assertEqual(data.count(b"HTTP/1.1 200"), 2, data)
        self.assertTrue(data.endswith(b"<p>page</p>"))

    def test_streamed_output_reaches_the_client_before_the_end(self):
        with socket.create_connection(("127.0.0.1", self.h.port), timeout=10) as s:
            s.sendall(b"POST /hosttest/stream HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\n")
            first = tessil.read_until(s, b"part1;")
            self.assertIn(b"part1;", first)  # flushed while the handler still waits
            self.assertIn(b"Transfer-Encoding: chunked", first)
            s.sendall(b"Q")
            rest = tessil.read_until(s, b"0\r\n\r\n")
            self.assertIn(b"part2:Q;", rest)
            self.assertTrue(rest.endswith(b"\r\n0\r\n\r\n"))

    def test_a_wait_ends_at_the_timeout_and_holds_up_no_one(self):
        # -X: one process.  While the handler waits for a socket nobody
        # writes to, the same process serves another connection.
        with socket.create_connection(("127.0.0.1", self.h.port), timeout=30) as s:
            s.sendall(b"GET /hosttest/block HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
            self.assertIn(b"before;", tessil.read_until(s, b"before;"))
            self.assertEqual(self.req("GET", "/page.html")[2], b"<p>page</p>")
            self.assertNotIn("hosttest block", self.h.errors())  # still waiting
            self.assertIn(b"after;", tessil.read_until(s, b"after;", timeout=30))
        self.assertIn("hosttest block: wait=0 rputs=6", self.h.errors())

    def test_socket_cleanups(self):
        # -X and one keep-alive connection: one process serves every request
        # and accepts nothing in between, so descriptor numbers carry over.
        conn = http.client.HTTPConnection("127.0.0.1", self.h.port, timeout=10)
        self.addCleanup(conn.close)

        def get(path):
            conn.request("GET", path)
            return conn.getresponse().read()
        closed_fd, kept_fd = get("/hosttest/sockets").split()
        self.assertEqual(get("/hosttest/fd?fd=" + closed_fd.decode()), b"closed")
        self.assertEqual(get("/hosttest/fd?close=1&fd=" + kept_fd.decode()), b"open")

    def test_sub_requests(self):
        cases = [
            ("/hosttest/subreq?uri=/page.html", 200, b"<p>page</p>"),
            ("/hosttest/subreq?uri=/sub/page.txt", 200, b"sub page"),
            ("/hosttest/subreq?uri=../page.html", 200, b"<p>page</p>"),
            ("/hosttest/subreq?uri=/missing.html", 502, b"lookup status 404"),
            ("/hosttest/subreq?uri=/hosttest/info", 200, b"uri=/hosttest/info"),
            ("/hosttest/subreq?uri=/hosttest/unknown-action", 404, None),
            ("/hosttest/subreq?after_header=1&uri=/page.html", 200, b"main sub-status=200;<p>page</p>;run=0"),
            ("/hosttest/subreq?after_header=1&uri=/none", 200, b"main sub-status=404;"),
        ]
        for path, status, needle in cases:
            with self.subTest(path=path):
                st, headers, body = self.req("GET", path)
                self.assertEqual(st, status)
                if needle is not None:
                    self.assertIn(needle, body)

    def test_sub_request_sees_path_info_and_args(self):
        _, _, body = self.req("GET", "/hosttest/subreq?uri=/hosttest/info&z=9")
        f = info_fields(body)
        self.assertEqual(f["args"], "uri=/hosttest/info&z=9")

    def test_module_headers_are_never_split(self):
        data = tessil.raw(self.h.port, b"GET /hosttest/headers HTTP/1.0\r\n\r\n")
        status, headers, body = parse_response(data)
        self.assertTrue(data.startswith(b"HTTP/1.1 299 Custom Text\r\n"))
        self.assertNotIn("x-injected", headers)
        self.assertNotIn("x-split", headers)
        self.assertEqual(headers["set-cookie"], ["a=1", "b=2"])
        self.assertEqual(headers["content-type"], ["text/x-hosttest"])
        self.assertEqual(body, b"headers")

    def test_handler_status_becomes_the_error_page(self):
        for code in (403, 404, 500, 503):
            with self.subTest(code=code):
                st, headers, body = self.req("GET", "/hosttest/status?code=%d" % code)
                self.assertEqual(st, code)
                self.assertIn(b"<html>", body)


if __name__ == "__main__":
    unittest.main()
