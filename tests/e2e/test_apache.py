"""What only Apache httpd 2.4 brings: TLS from mod_ssl, and the MPMs other
than event."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TESSIL_SOURCE", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "harness"))
import apache  # noqa: E402
import tessil  # noqa: E402
from runners import GatedRunner  # noqa: E402

ROUTE = "<Location /app>\nSetHandler tessil-request\n</Location>\n"


def conf(runner):
    return "TessilHost 127.0.0.1 %d\n%s" % (runner.port, ROUTE)


@unittest.skipIf(tessil.SERVER != "apache", "Apache httpd 2.4 only")
class Tls(unittest.TestCase):
    def test_a_request_over_tls_reaches_the_runner_as_secure(self):
        with GatedRunner() as runner, apache.Apache(conf(runner), tls=True) as server:
            status, _, body = apache.https(server.port, "GET", "/app/s?x=1")
            self.assertEqual((status, body), (200, b"runner /app/s?x=1"))
            status, _, body = apache.https(server.port, "GET", "/tessil-status")
            self.assertEqual(status, 200)
        request = runner.requests[0]
        self.assertIn("r", request["codes"])
        self.assertIn(("HTTPS", "on"), request["headers"])


@unittest.skipIf(tessil.SERVER != "apache", "Apache httpd 2.4 only")
class Mpms(unittest.TestCase):
    def test_worker_and_prefork_serve_and_reuse_runner_connections(self):
        for mpm in ("worker", "prefork"):
            with self.subTest(mpm), GatedRunner() as runner:
                with apache.Apache(conf(runner), mpm=mpm, children=2) as server:
                    for i in range(20):
                        status, _, body = tessil.http(server.port, "GET", "/app/m?%d" % i)
                        self.assertEqual((status, body), (200, b"runner /app/m?%d" % i))
                    # Each process keeps its idle connections: at most one
                    # per process for requests one after another.
                    self.assertLessEqual(runner.connections, 2)


if __name__ == "__main__":
    unittest.main()
