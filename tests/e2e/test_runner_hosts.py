"""Tomcats on hosts of their own (network namespaces the test makes, joined
by veth pairs): the same exchanges with the secret over TLS, and a capture
of the link that shows neither the secret nor a request's headers, where a
capture of the same link in the clear shows both."""
import http.client
import os
import secrets
import shutil
import socket
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TESSIL_SOURCE", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "harness"))
import certs  # noqa: E402
import netns  # noqa: E402
import tessil  # noqa: E402
import tomcat  # noqa: E402
from test_tomcat import ROUTE, check_ten_megabytes_each_way, fact, request  # noqa: E402

WAIT_SECONDS = 30
WHY_NOT = netns.usable()


def front(tomcats, **settings):
    conf = tomcat.front_conf(tomcats, **settings) + ROUTE
    if tessil.SERVER == "apache":
        conf += "ServerName localhost:{port}\n"
    return tessil.Server(conf)


@unittest.skipIf(WHY_NOT, WHY_NOT)
class OtherHosts(unittest.TestCase):
    """Two Tomcats, each on a host of its own, with TLS and a secret; a
    third, in the clear, beside the first, for the capture's control."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tessil-hosts-")
        cls.hosts, cls.tomcats = [], []
        try:
            cls.hosts = [netns.Host(), netns.Host()]
            ca = certs.Authority(os.path.join(cls.dir, "ca"))
            cls.ca = ca.certificate
            for i, host in enumerate(cls.hosts):
                certificate, key = ca.issue("runner%d" % i, ("IP:" + host.address,))
                cls.tomcats.append(tomcat.Tomcat("tomcat%d" % i, address=host.address, netns=host.name,
                                                 tls={"certificate": certificate, "key": key}))
            cls.clear = tomcat.Tomcat("clear", address=cls.hosts[0].address, netns=cls.hosts[0].name)
            for t in cls.tomcats + [cls.clear]:
                t.start()
            cls.server = front(cls.tomcats, tls="on", tls_ca_file=cls.ca).start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            if getattr(cls, "server", None):
                cls.server.__exit__(None, None, None)
        finally:
            for t in cls.tomcats + ([cls.clear] if getattr(cls, "clear", None) else []):
                t.cleanup()
            for host in cls.hosts:
                host.cleanup()
            shutil.rmtree(cls.dir, ignore_errors=True)

    def get(self, path, body=None, headers=()):
        return request(self.server.port, "POST" if body is not None else "GET", path, headers, body)

    def test_the_same_exchanges_go_with_the_secret_over_tls(self):
        for index, t in enumerate(self.tomcats):
            # A session that names the runner's index reaches it.
            cookie = ("Cookie", "JSESSIONID=" + "ab"[index] + "aaNOSUCHSESSION")
            for _ in range(3):
                status, _, body, _ = self.get("/app/facts", headers=[cookie])
                self.assertEqual(status, 200, body)
                self.assertEqual((fact(body, "runner"), fact(body, "remote-addr")), (t.name, "127.0.0.1"))
        check_ten_megabytes_each_way(self)

    def test_a_flushed_chunk_comes_from_the_other_host_before_the_servlet_ends(self):
        gate = "hosts-%d" % os.getpid()
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=WAIT_SECONDS) as s:
            s.sendall(b"GET /app/stream?id=%s HTTP/1.1\r\nHost: localhost\r\n\r\n" % gate.encode())
            first = tessil.read_until(s, b"first", WAIT_SECONDS)
            holder = [t for t in self.tomcats if b"first " + t.name.encode() in first]
            try:
                self.assertEqual(len(holder), 1, first)
                self.assertNotIn(b"second", first)
            finally:
                for t in holder:  # its own HTTP port, on its own host
                    conn = http.client.HTTPConnection(t.address, t.http_port, timeout=WAIT_SECONDS)
                    tessil.http(t.http_port, "GET", "/app/release?id=" + gate, conn=conn)
            self.assertIn(b"second", first + tessil.read_until(s, b"second", WAIT_SECONDS))

    def captured(self, t, **settings):
        """A capture of the link to t while a new server sends two requests
        with a header and body of their own: (capture bytes, header value,
        body)."""
        marker = "header-" + secrets.token_hex(8)
        body = ("body-" + secrets.token_hex(8)).encode()
        capture = netns.Capture(self.hosts[0].interface, t.srun_port, os.path.join(self.dir, "link.pcap"))
        try:
            # A new server: its first connection carries the secret.
            with front([t], **settings) as server:
                for _ in range(2):
                    status, _, got, _ = request(server.port, "POST", "/app/facts", [("X-Marker", marker)], body)
                    self.assertEqual(status, 200, got)
                    self.assertEqual(fact(got, "header x-marker"), marker)
        finally:
            data = capture.stop()
        return data, marker.encode(), body

    def test_a_capture_of_the_link_shows_neither_the_secret_nor_a_header(self):
        t = self.tomcats[0]
        data, marker, body = self.captured(t, tls="on", tls_ca_file=self.ca)
        self.assertGreater(len(data), 2000)  # the handshake and both exchanges are in it
        self.assertIn(b"\x16\x03", data)  # TLS records
        for text in (t.secret.encode(), marker, body, b"X-Marker", b"/app/facts"):
            self.assertNotIn(text, data)
        # The control: the same capture of a link in the clear shows them.
        data, marker, body = self.captured(self.clear)
        for text in (self.clear.secret.encode(), marker, body):
            self.assertIn(text, data)


if __name__ == "__main__":
    unittest.main()
