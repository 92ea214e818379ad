"""What only Apache httpd 2.4 brings: TLS from mod_ssl, and the MPMs other
than event."""
import http.client
import os
import ssl
import subprocess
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


def make_client_certificate(server):
    """A CA and a client certificate it signed, below the server's conf/:
    (CA path, certificate path, key path)."""
    conf = os.path.join(server.root, "conf")
    paths = [os.path.join(conf, name) for name in ("ca.crt", "ca.key", "client.crt", "client.key",
                                                    "client.csr")]
    ca, ca_key, crt, key, csr = paths
    for args in (
        ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-days", "7", "-subj", "/CN=Tessil Test CA", "-keyout", ca_key, "-out", ca],
        ["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-subj", "/O=Tessil Test/CN=alice", "-keyout", key, "-out", csr],
        ["x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
         "-days", "7", "-out", crt]):
        res = subprocess.run(["openssl"] + args, capture_output=True, timeout=tessil.START_SECONDS)
        if res.returncode != 0:
            raise RuntimeError("openssl failed: %s" % res.stderr.decode(errors="replace"))
    for path in paths:
        os.chmod(path, 0o644)
    return ca, crt, key


@unittest.skipIf(tessil.SERVER != "apache", "Apache httpd 2.4 only")
class RequestFacts(unittest.TestCase):
    def test_client_certificate_subject_is_the_remote_user(self):
        # mod_ssl names the subject SSL_CLIENT_S_DN only; without a user
        # that is what 'm' carries.
        with GatedRunner() as runner:
            server = apache.Apache(conf(runner), tls=True)
            ca, crt, key = make_client_certificate(server)
            server.write_conf(conf(runner) + 'SSLCACertificateFile "%s"\nSSLVerifyClient require\n'
                              "SSLOptions +StdEnvVars\n" % ca)
            with server:
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                context.check_hostname = False
                context.verify_mode = ssl.CERT_NONE
                context.load_cert_chain(crt, key)
                conn = http.client.HTTPSConnection("127.0.0.1", server.port, timeout=10, context=context)
                status, _, _ = tessil.http(server.port, "GET", "/app/cert", conn=conn)
                self.assertEqual(status, 200)
        request = runner.requests[0]
        subject = dict(request["headers"]).get("SSL_CLIENT_S_DN")
        self.assertIn("CN=alice", subject)
        self.assertEqual(request["facts"].get("m"), subject)

    def test_behind_a_trusted_proxy_the_user_agent_is_the_client(self):
        with GatedRunner() as runner:
            remoteip = "RemoteIPHeader X-Forwarded-For\nRemoteIPInternalProxy 127.0.0.1\n"
            with apache.Apache(conf(runner) + remoteip, modules=("remoteip",)) as server:
                status, _, _ = tessil.http(server.port, "GET", "/app/ip",
                                           headers={"X-Forwarded-For": "192.0.2.7"})
                self.assertEqual(status, 200)
        facts = runner.requests[0]["facts"]
        self.assertEqual((facts.get("h"), facts.get("i")), ("192.0.2.7", "192.0.2.7"))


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
