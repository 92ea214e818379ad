"""Apache httpd 2.4 with mod_http2 in front: curl over HTTP/2 with TLS
(ALPN, --http2) and in clear text (--http2-prior-knowledge).  Bodies both
ways with their checksums, a body without a length (spooled, else 411), an
answer that streams before the runner ends, the status pages, 'r' under
TLS, and a runner that drops in the middle of the answer."""
import os
import select
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TESSIL_SOURCE", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "harness"))
import tessil  # noqa: E402

ROUTE = "<Location /app>\nSetHandler tessil-request\n</Location>\n"
WAIT_SECONDS = 60
BIG = 10 * 1024 * 1024 + 5
# (name, TLS, curl's switch for HTTP/2)
TRANSPORTS = (("h2 over TLS", True, "--http2"), ("h2c", False, "--http2-prior-knowledge"))


pattern = tessil.pattern
echo = tessil.echo


def access_log(apache):
    try:
        with open(os.path.join(apache.root, "logs", "access_log")) as f:
            return f.read()
    except OSError:
        return ""


def server(runner, tls, spool):
    import apache
    conf = ("Protocols h2 h2c http/1.1\nTessilHost 127.0.0.1 %d\nTessilSpoolBody %s\n%s"
            % (runner.port, "On" if spool else "Off", ROUTE))
    return apache.Apache(conf, tls=tls, modules=("http2",))


class Curl:
    """curl against one server over HTTP/2."""

    def __init__(self, server, switch):
        self.server = server
        self.base = "%s://127.0.0.1:%d" % (server.scheme, server.port)
        self.switch = switch
        self.last_error = ""

    def command(self, path, *extra):
        return ["curl", "-sS", "-k", self.switch, *extra, self.base + path]

    def __call__(self, path, *extra, stdin=None):
        """(exit code, status, HTTP version, body)."""
        with tempfile.NamedTemporaryFile() as out:
            res = subprocess.run(self.command(path, "-o", out.name, "-w", "%{http_code} %{http_version}",
                                              *extra),
                                 input=stdin, capture_output=True, timeout=WAIT_SECONDS)
            status, _, version = res.stdout.decode().partition(" ")
            self.last_error = res.stderr.decode(errors="replace")
            return res.returncode, int(status or 0), version, out.read()


@unittest.skipIf(tessil.SERVER != "apache", "Apache httpd 2.4 only")
class Http2(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.runner = tessil.Runner().start()
        cls.apaches = []
        cls.servers = []
        try:
            for name, tls, switch in TRANSPORTS:
                curls = []
                for spool in (True, False):
                    cls.apaches.append(server(cls.runner, tls, spool))
                    curls.append(Curl(cls.apaches[-1].start(), switch))
                cls.servers.append((name, tls) + tuple(curls))
        except Exception:
            cls.tearDownClass()
            raise
        cls.upload = os.urandom(BIG)
        cls.upload_digest = tessil.fnv1a64(cls.upload)

    @classmethod
    def tearDownClass(cls):
        for apache in cls.apaches:
            apache.__exit__(None, None, None)
        cls.runner.__exit__(None, None, None)

    def test_get_and_a_body_with_its_length(self):
        for name, _, curl, _ in self.servers:
            with self.subTest(name):
                code, status, version, body = curl("/app/big?size=%d" % (BIG - 2))
                self.assertEqual((code, status, version), (0, 200, "2"))
                self.assertTrue(body == pattern(BIG - 2), "the relayed body differs from the runner's")
                code, status, version, body = curl("/app/upload", "--data-binary", "@-",
                                                   "-H", "Content-Type: application/octet-stream",
                                                   stdin=self.upload)
                self.assertEqual((code, status, version), (0, 200, "2"))
                items = echo(body)
                self.assertEqual(items["body-digest"], self.upload_digest)
                self.assertEqual(items["content-length"], str(BIG))

    def test_a_body_without_a_length_spooled_or_refused(self):
        for name, _, spooled, unspooled in self.servers:
            with self.subTest(name):
                code, status, version, body = spooled("/app/stream", "-T", "-", stdin=self.upload)
                self.assertEqual((code, status, version), (0, 200, "2"), body[:300])
                items = echo(body)
                self.assertEqual(items["body-length"], str(BIG))
                self.assertEqual(items["body-digest"], self.upload_digest)
                self.assertEqual(items["content-length"], str(BIG))
                # curl may give up on the stream when the server resets it
                # after the answer (the body it did not read), as it does
                # for any early answer: the server's log says what it sent.
                code, status, _, body = unspooled("/app/stream?refused", "-T", "-", stdin=b"hello")
                self.assertIn((code, status), ((0, 411), (92, 0)), unspooled.last_error)
                logged = '"PUT /app/stream?refused HTTP/2.0" 411'
                deadline = time.monotonic() + WAIT_SECONDS
                while logged not in access_log(unspooled.server) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertIn(logged, access_log(unspooled.server))

    def test_the_answer_streams_before_the_runner_ends(self):
        # The runner sends half, flushes, and then waits ten minutes: the
        # half must reach the client long before that.
        size = 20000
        for name, _, curl, _ in self.servers:
            with self.subTest(name):
                proc = subprocess.Popen(curl.command("/app/s?size=%d&chunks=2&gap=600000" % size, "-N"),
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                try:
                    got = b""
                    deadline = time.monotonic() + WAIT_SECONDS
                    while len(got) < size // 2 and time.monotonic() < deadline:
                        ready, _, _ = select.select([proc.stdout], [], [], deadline - time.monotonic())
                        if not ready:
                            break
                        piece = os.read(proc.stdout.fileno(), 65536)
                        if not piece:
                            break
                        got += piece
                    self.assertEqual(got, pattern(size)[:size // 2])
                    self.assertIsNone(proc.poll(), "the answer ended before the runner did")
                finally:
                    proc.kill()
                    proc.wait(WAIT_SECONDS)

    def test_status_pages(self):
        for name, _, curl, _ in self.servers:
            with self.subTest(name):
                for query, marker in (("", b"127.0.0.1:%d" % self.runner.port), ("?json", b'"runners"'),
                                      ("?metrics", b"tessil_runner_requests_total")):
                    code, status, version, body = curl("/tessil-status" + query)
                    self.assertEqual((code, status, version), (0, 200, "2"))
                    self.assertIn(marker, body)

    def test_the_runner_learns_of_tls(self):
        for name, tls, curl, _ in self.servers:
            with self.subTest(name):
                _, status, _, body = curl("/app/x")
                self.assertEqual(status, 200)
                self.assertEqual("secure" in echo(body), tls)
                self.assertEqual(b"\nheader: HTTPS: on\n" in body, tls)

    def test_a_runner_that_drops_mid_answer_ends_the_stream_with_an_error(self):
        for name, _, curl, _ in self.servers:
            with self.subTest(name):
                code, status, _, body = curl("/app/x?size=200000&drop=1")
                self.assertEqual(status, 200)
                self.assertNotEqual(code, 0, "curl took a broken answer for whole")
                self.assertLess(len(body), 200000)
                code, status, _, body = curl("/app/x?size=1000")
                self.assertEqual((code, status, body), (0, 200, pattern(1000)))


if __name__ == "__main__":
    unittest.main()
