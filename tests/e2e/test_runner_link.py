"""The runner link that proves who speaks and hides what it carries, with
real Tomcats behind the real server: the secret right, wrong and missing,
and nowhere in what the run shows; TLS with GETs, 10 MB each way, a
streamed answer and idle connections reused; a wrong CA or name refused;
mutual TLS accepted and refused."""
import json
import os
import shutil
import socket
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TESSIL_SOURCE", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "harness"))
import certs  # noqa: E402
import tessil  # noqa: E402
import tomcat  # noqa: E402
from test_tomcat import ROUTE, check_ten_megabytes_each_way, fact, release, request  # noqa: E402

WAIT_SECONDS = 30
DIR = None
CA = None


def setUpModule():
    global DIR, CA
    DIR = tempfile.mkdtemp(prefix="tessil-link-")
    CA = certs.Authority(os.path.join(DIR, "ca"))


def tearDownModule():
    shutil.rmtree(DIR, ignore_errors=True)


def front(tomcats, **settings):
    """The server under test in front of tomcats, their link as settings say."""
    conf = tomcat.front_conf(tomcats, **settings) + ROUTE
    if tessil.SERVER == "apache":
        conf += "ServerName localhost:{port}\n"
    return tessil.Server(conf)


def runner_lines(server, t):
    """The error log's lines about the runner t."""
    name = "runner %s:%d:" % (t.address, t.srun_port)
    return [line for line in server.errors().splitlines() if name in line]


def tomcat_lines(t, text):
    return [line for line in t.output().splitlines() if text in line]


def secret_file(text):
    """A secret file of the module's side holding text, for its owner alone."""
    fd, path = tempfile.mkstemp(dir=DIR)
    with os.fdopen(fd, "w") as f:
        f.write(text + "\n")
    os.chmod(path, 0o600)
    return path


class Secret(unittest.TestCase):
    """One Tomcat whose connector has a secret."""

    @classmethod
    def setUpClass(cls):
        cls.tomcat = tomcat.Tomcat("tomcat0").start()

    @classmethod
    def tearDownClass(cls):
        cls.tomcat.cleanup()

    def test_the_right_secret_serves_a_wrong_or_missing_one_is_refused(self):
        t = self.tomcat
        cases = [
            # (name, the module's secret file: True for the right one, None for none, or a text)
            ("the right secret", True, 200, None),
            ("a wrong one", "not-" + t.secret, 502, "closed: a wrong secret"),
            ("none", None, 502, "closed: no secret before the first request"),
        ]
        for name, given, want, line in cases:
            with self.subTest(name):
                settings = {}
                if given is None:
                    settings["secret_file"] = None
                elif given is not True:
                    settings["secret_file"] = secret_file(given)
                before = len(tomcat_lines(t, line)) if line else 0
                with front([t], **settings) as server:
                    status, _, body, _ = request(server.port, "GET", "/app/facts")
                    self.assertEqual(status, want, body)
                    lines = runner_lines(server, t)
                if line is None:
                    self.assertEqual(lines, [])
                    continue
                # One line each side: the module's names the runner, Tomcat's the peer.
                self.assertEqual(len(lines), 1, lines)
                self.assertRegex(lines[0], "(closed the connection|connection failed) before answering")
                tessil.wait_until(lambda: len(tomcat_lines(t, line)) == before + 1, WAIT_SECONDS,
                                  "Tomcat's line")
                self.assertRegex(tomcat_lines(t, line)[-1], r"srun: connection from 127\.0\.0\.1:\d+ closed")
        # Nothing else in Tomcat was touched: it serves on.
        with front([t]) as server:
            self.assertEqual(request(server.port, "GET", "/app/facts")[0], 200)

    def test_the_secret_is_in_nothing_the_run_shows(self):
        t = self.tomcat
        with front([t]) as server:
            shown = []
            for path in ("/app/facts", "/app/facts?x=1", "/tessil-status", "/tessil-status?json",
                         "/tessil-status?metrics"):
                status, _, body, _ = request(server.port, "GET", path)
                self.assertEqual(status, 200, path)
                shown.append(body.decode(errors="replace"))
            code, dump = server.check("-D", "DUMP_TESSIL")
            self.assertEqual(code, 0, dump)
            self.assertIn(", secret set from " + t.secret_file, dump)
            shown += [dump, server.errors()]
        shown.append(t.output())
        for text in shown:
            self.assertNotIn(t.secret, text)


class Tls(unittest.TestCase):
    """A Tomcat whose srun connector speaks TLS, and one that also wants
    the module's certificate."""

    @classmethod
    def setUpClass(cls):
        certificate, key = CA.issue("runner", ("IP:127.0.0.1", "DNS:runner.test"))
        cls.module_cert = CA.issue("module", ("DNS:module.test",))
        other = certs.Authority(os.path.join(DIR, "other"), "other CA")
        cls.other_ca = other.certificate
        cls.stranger_cert = other.issue("stranger", ("DNS:module.test",))
        cls.tomcat = tomcat.Tomcat("tomcat0", tls={"certificate": certificate, "key": key}).start()
        try:
            cls.mutual = tomcat.Tomcat("tomcat0", tls={"certificate": certificate, "key": key,
                                                       "trust_store": CA.trust_store()}).start()
        except Exception:
            cls.tomcat.cleanup()
            raise
        cls.server = front([cls.tomcat], tls="on", tls_ca_file=CA.certificate).start()

    @classmethod
    def tearDownClass(cls):
        try:
            cls.server.__exit__(None, None, None)
        finally:
            cls.tomcat.cleanup()
            cls.mutual.cleanup()

    def get(self, path, body=None):
        return request(self.server.port, "POST" if body is not None else "GET", path, (), body)

    def test_exchanges_go_over_tls(self):
        status, _, body, _ = self.get("/app/facts")
        self.assertEqual(status, 200, body)
        # The client came in the clear: the link's TLS is no client's.
        self.assertEqual((fact(body, "secure"), fact(body, "scheme")), ("false", "http"))
        check_ten_megabytes_each_way(self)

    def test_a_flushed_chunk_comes_over_tls_before_the_servlet_ends(self):
        gate = "tls-stream-%d" % os.getpid()
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=WAIT_SECONDS) as s:
            s.sendall(b"GET /app/stream?id=%s HTTP/1.1\r\nHost: localhost\r\n\r\n" % gate.encode())
            try:
                first = tessil.read_until(s, b"first", WAIT_SECONDS)
                self.assertIn(b"first tomcat0", first)
                self.assertNotIn(b"second", first)
            finally:
                release([self.tomcat], gate)
            rest = tessil.read_until(s, b"second", WAIT_SECONDS)
            self.assertIn(b"second", first + rest)

    def test_an_idle_tls_connection_is_reused(self):
        def figures():
            page = json.loads(request(self.server.port, "GET", "/tessil-status?json")[2])
            runner = page["runners"][0]
            return runner["connections_opened"], runner["reuses"]
        opened, reused = figures()
        for _ in range(5):
            self.assertEqual(self.get("/app/facts")[0], 200)
        now_opened, now_reused = figures()
        self.assertGreaterEqual(now_reused - reused, 4)
        self.assertLessEqual(now_opened - opened, 1)

    def test_a_wrong_ca_or_name_is_refused(self):
        cases = [
            ("a CA that did not sign it", {"tls_ca_file": self.other_ca}, "certificate verify failed"),
            ("another name", {"tls_ca_file": CA.certificate, "tls_name": "other.test"}, "hostname mismatch"),
        ]
        for name, settings, reason in cases:
            with self.subTest(name), front([self.tomcat], tls="on", **settings) as server:
                status, _, body, _ = request(server.port, "GET", "/app/facts")
                self.assertEqual(status, 503, body)
                failed = [line for line in runner_lines(server, self.tomcat) if "TLS handshake failed" in line]
                # One line a handshake: the normal pass's and the last resort's.
                self.assertTrue(1 <= len(failed) <= 2, failed)
                for line in failed:
                    self.assertIn("connect failed in the", line)
                    self.assertIn(reason, line)
                # Counted as the failed connects they are.
                page = json.loads(request(server.port, "GET", "/tessil-status?json")[2])
                self.assertEqual(page["runners"][0]["failures"]["connect_refused"], len(failed))
                self.assertEqual(page["runners"][0]["connections_opened"], 0)

    def test_mutual_tls_is_accepted_and_refused(self):
        cases = [
            ("the module's certificate", self.module_cert, 200),
            ("none", None, 502),
            ("one of another CA", self.stranger_cert, 502),
        ]
        for name, client, want in cases:
            settings = {"tls_ca_file": CA.certificate}
            if client:
                settings.update(tls_certificate=client[0], tls_key=client[1])
            with self.subTest(name), front([self.mutual], tls="on", **settings) as server:
                status, _, body, _ = request(server.port, "GET", "/app/facts")
                self.assertEqual(status, want, body)
                lines = runner_lines(server, self.mutual)
                if want == 200:
                    self.assertEqual(lines, [])
                else:
                    # TLS 1.3 refuses a client certificate after the handshake:
                    # the exchange's one line says so (or says the reset, when
                    # Tomcat's close overtook its alert).
                    self.assertEqual(len(lines), 1, lines)
                    self.assertRegex(lines[0], "before answering: (TLS failed: |Connection reset by peer)")


if __name__ == "__main__":
    unittest.main()
