"""A request body without a length (chunked) with TessilSpoolBody On: read
whole, held in memory and then in a temporary file, and sent to the runner
with its length; past LimitRequestBody it is refused before any runner
sees it."""
import http.client
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TESSIL_SOURCE", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "harness"))
import tessil  # noqa: E402
from runners import Proxy  # noqa: E402

ROUTE = "<Location /app>\nSetHandler tessil-request\n</Location>\n"
WAIT_SECONDS = 60
MEMORY = 65536  # what the module holds in memory before it writes a file


echo = tessil.echo


def pieces(data, size):
    """data in chunks of size bytes: the client sends one chunk each."""
    for at in range(0, len(data), size):
        yield data[at:at + size]


def post_chunked(port, path, data, piece=65521):
    """A POST whose body goes out chunked: (status, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT_SECONDS)
    try:
        conn.request("POST", path, body=pieces(data, piece), encode_chunked=True,
                     headers={"Transfer-Encoding": "chunked",
                              "Content-Type": "application/octet-stream"})
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


class Spooled(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.runner = tessil.Runner().start()
        cls.proxy = Proxy(cls.runner.port).__enter__()
        cls.server = tessil.Server("TessilHost 127.0.0.1 %d\nTessilSpoolBody On\n"
                                   "LimitRequestBody 20000000\n%s" % (cls.proxy.port, ROUTE),
                                   children=1)
        try:
            cls.server.start()
        except Exception:
            cls.proxy.__exit__(None, None, None)
            cls.runner.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        cls.proxy.__exit__(None, None, None)
        cls.runner.__exit__(None, None, None)

    def test_bodies_reach_the_runner_whole_with_their_length(self):
        # Empty, in memory only, just past the memory, and mostly in a file.
        for size in (0, 1000, MEMORY, MEMORY + 1, 10 * 1024 * 1024 + 7):
            with self.subTest(size=size):
                data = os.urandom(size)
                status, body = post_chunked(self.server.port, "/app/upload", data)
                self.assertEqual(status, 200, body[:200])
                items = echo(body)
                self.assertEqual(items["body-length"], str(size))
                self.assertEqual(items["body-digest"], tessil.fnv1a64(data))
                self.assertEqual(items["content-length"], str(size))
                self.assertNotIn("header: Transfer-Encoding: chunked", body.decode(errors="replace"))

    def test_no_descriptor_outlives_the_request(self):
        child = self.server.child_pids()[0]
        post_chunked(self.server.port, "/app/warm", os.urandom(MEMORY * 2))
        before = tessil.settled(lambda: tessil.open_fds(child))
        for _ in range(3):
            status, _ = post_chunked(self.server.port, "/app/again", os.urandom(MEMORY * 3))
            self.assertEqual(status, 200)
        self.assertEqual(tessil.settled(lambda: tessil.open_fds(child)), before)

    def test_a_body_past_the_limit_reaches_no_runner(self):
        opened = len(self.proxy.connections)
        status, _ = post_chunked(self.server.port, "/app/big", os.urandom(20000001), piece=1 << 20)
        self.assertEqual(status, 413)
        self.assertEqual(len(self.proxy.connections), opened)
        self.assertIn("LimitRequestBody", self.server.errors())

    def test_a_body_with_a_length_still_streams(self):
        data = os.urandom(3 * MEMORY)
        status, _, body = tessil.http(self.server.port, "POST", "/app/sized", body=data,
                                      timeout=WAIT_SECONDS)
        self.assertEqual(status, 200)
        self.assertEqual(echo(body)["body-digest"], tessil.fnv1a64(data))


class NotSpooled(unittest.TestCase):
    def test_a_body_without_a_length_gets_411_by_default_and_with_off(self):
        for lines in ("", "TessilSpoolBody Off\n"):
            with self.subTest(lines=lines), tessil.Runner() as runner, Proxy(runner.port) as proxy:
                conf = "TessilHost 127.0.0.1 %d\n%s%s" % (proxy.port, lines, ROUTE)
                with tessil.Server(conf) as server:
                    status, _ = post_chunked(server.port, "/app/x", b"hello")
                    self.assertEqual(status, 411)
                    self.assertEqual(proxy.connections, [])


if __name__ == "__main__":
    unittest.main()
