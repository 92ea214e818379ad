"""What a servlet may trust, with real Tomcats behind the real server and
module: a client header shaped like the web server's environment stays a
header and never becomes an attribute; the variables the server does set
arrive as attributes, only those the connector admits and never under a
reserved name; connections that trickle bytes to the srun port hold no
thread and are closed at their time-out; exchanges without a method or a
URI are refused."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.environ.get("TESSIL_SOURCE", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "harness"))
import tessil  # noqa: E402
import tomcat  # noqa: E402
from runners import PacketReader  # noqa: E402
from test_tomcat import facts, request, runners_conf  # noqa: E402

P = tessil.packet
WAIT_SECONDS = 30
# Names a client can send as headers and the web server as variables.
SHAPED = ["HTTPS", "SSL_CLIENT_S_DN", "SSL_CLIENT_DN", "SSL_CLIENT_CERT", "REMOTE_USER", "AUTH_TYPE",
          "X_FORWARDED_FOR"]
# Names no variable may take, whatever the pattern: {name: the server's value}.
RESERVED = {"jakarta.servlet.request.X509Certificate": "x", "org.tessil.srun.runner_index": "9",
            "javax.servlet.request.key_size": "1", "org.apache.tomcat.x": "y"}
REFUSED_LINE = "refused with 400"


def facts_path(names):
    """The facts servlet, asked for these attributes too."""
    return "/app/facts?" + urllib.parse.urlencode([("attr", name) for name in names])


def front(tomcats, extra=""):
    """The server under test in front of tomcats, with extra configuration."""
    return tessil.Server(runners_conf(tomcats, extra), **({"modules": ("env",)} if tessil.SERVER == "apache" else {}))


def packets_until_close(sock, limit=100):
    """(codes, the 'S' payload) of what comes until the peer closes."""
    reader = PacketReader(sock)
    codes, status = "", None
    for _ in range(limit):
        got = reader.packet()
        if got is None:
            return codes, status
        codes += got[0]
        if got[0] == "S":
            status = got[1]
    raise AssertionError("the connection stayed open after " + codes)


class ShapedHeaders(unittest.TestCase):
    """A connector that admits every name: only the mark and the reserved
    names stand between a client's header and an attribute. One server sets
    variables of its own, one sets none (no mark at all)."""

    @classmethod
    def setUpClass(cls):
        cls.tomcat = tomcat.Tomcat("tomcat0", connector={"allowedEnvironmentPattern": ".*"}).start()
        env = "SetEnv TESSIL_TEST from-the-server\n" + "".join(
            "SetEnv %s %s\n" % item for item in RESERVED.items())
        cls.servers = {}
        try:
            cls.servers["with variables"] = front([cls.tomcat], env).start()
            cls.servers["without variables"] = front([cls.tomcat]).start()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for server in cls.servers.values():
            server.__exit__(None, None, None)
        cls.tomcat.cleanup()

    def test_a_client_header_of_an_environment_name_stays_a_header(self):
        cases = []
        for name in SHAPED:
            value = "client-" + name.lower()
            cases += [("%s alone" % name, [(name, value)]),
                      # The last header is the one right before the server's variables.
                      ("%s last" % name, [("Accept", "a/b"), ("X-Other", "1"), (name, value)]),
                      ("%s first" % name, [(name, value), ("Accept", "a/b")])]
        together = [(name, "client-" + name.lower()) for name in SHAPED]
        cases += [("all together", together), ("all together, reversed", together[::-1])]
        for which, server in self.servers.items():
            for case, headers in cases:
                with self.subTest(server=which, case=case):
                    status, _, body, _ = request(server.port, "GET", facts_path(SHAPED), headers)
                    self.assertEqual(status, 200, body)
                    seen = facts(body)
                    for name, value in headers:
                        self.assertEqual(seen.get("header " + name.lower()), [value], name)
                    for name in SHAPED:
                        self.assertEqual(seen["attribute " + name], ["null"], name)
                    want = "from-the-server" if which == "with variables" else "null"
                    self.assertEqual(seen["attribute TESSIL_TEST"], [want])

    def test_the_servers_variables_arrive_as_attributes_and_reserved_names_never(self):
        server = self.servers["with variables"]
        status, _, body, _ = request(server.port, "GET", facts_path(RESERVED))
        self.assertEqual(status, 200, body)
        seen = facts(body)
        self.assertEqual(seen["attribute TESSIL_TEST"], ["from-the-server"])
        self.assertNotIn("header tessil_test", seen)
        for name in RESERVED:
            with self.subTest(name):
                self.assertNotIn("header " + name.lower(), seen)
                if name != "org.tessil.srun.runner_index":
                    self.assertEqual(seen["attribute " + name], ["null"])
        # The runner index is the module's, never the variable's.
        self.assertEqual(seen["attribute org.tessil.srun.runner_index"], ["0"])


class DefaultPattern(unittest.TestCase):
    """The connector as it comes: HTTPS and mod_ssl's variables only."""

    def test_a_variable_the_pattern_does_not_admit_is_dropped(self):
        with tomcat.Tomcat("tomcat0") as t, front([t], "SetEnv TESSIL_TEST from-the-server\n") as server:
            status, _, body, _ = request(server.port, "GET", facts_path([]))
        self.assertEqual(status, 200, body)
        seen = facts(body)
        self.assertEqual(seen["attribute TESSIL_TEST"], ["null"])
        self.assertNotIn("header tessil_test", seen)

    # tessil-httpd speaks no TLS: mod_ssl's variables come from Apache alone.
    @unittest.skipIf(tessil.SERVER != "apache", "TLS in front: Apache httpd 2.4 only")
    def test_mod_ssl_variables_of_a_client_certificate_arrive_and_a_forged_header_stays_apart(self):
        import apache
        work = tempfile.mkdtemp(prefix="tessil-ca-")
        self.addCleanup(shutil.rmtree, work, True)
        ca, client = make_client_certificate(work)
        conf = ('SSLCACertificateFile "%s"\nSSLVerifyClient require\nSSLVerifyDepth 1\n'
                "SSLOptions +StdEnvVars\n" % ca)
        with tomcat.Tomcat("tomcat0") as t, \
                apache.Apache(runners_conf([t], conf), tls=True) as server:
            url = "https://127.0.0.1:%d%s" % (server.port, facts_path(["SSL_CLIENT_S_DN", "SSL_CLIENT_VERIFY"]))
            res = subprocess.run(
                ["curl", "-sS", "--max-time", str(WAIT_SECONDS), "--cacert",
                 os.path.join(server.root, "conf", "server.crt"), "--cert", client + ".crt",
                 "--key", client + ".key", "-H", "SSL_CLIENT_S_DN: CN=forged", "-H", "HTTPS: off", url],
                capture_output=True, timeout=WAIT_SECONDS + 5)
        self.assertEqual(res.returncode, 0, res.stderr)
        seen = facts(res.stdout)
        self.assertIn("CN=alice", seen["attribute SSL_CLIENT_S_DN"][0])
        self.assertEqual(seen["attribute SSL_CLIENT_VERIFY"], ["SUCCESS"])
        self.assertEqual(seen["attribute HTTPS"], ["on"])
        self.assertEqual(seen["secure"], ["true"])
        # The client's headers of the same names are its own, never mixed with the server's.
        self.assertEqual(seen["header ssl_client_s_dn"], ["CN=forged"])
        self.assertEqual(seen["header https"], ["off"])


def make_client_certificate(work):
    """A throw-away CA and a client certificate it signed, in work: (CA
    certificate path, client path without its .crt/.key)."""
    def openssl(*args):
        res = subprocess.run(["openssl"] + list(args), capture_output=True, cwd=work, timeout=WAIT_SECONDS)
        if res.returncode != 0:
            raise RuntimeError("openssl failed: %s" % res.stderr.decode(errors="replace"))
    with open(os.path.join(work, "openssl.cnf"), "w") as f:
        f.write("[req]\ndistinguished_name = dn\n[dn]\n"
                "[ca]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = keyCertSign\n"
                "[client]\nbasicConstraints = critical, CA:FALSE\nkeyUsage = digitalSignature\n"
                "extendedKeyUsage = clientAuth\n")
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-config", "openssl.cnf"]
    openssl("req", "-x509", *key, "-extensions", "ca", "-days", "2", "-subj", "/O=Tessil Test/CN=Test CA",
            "-keyout", "ca.key", "-out", "ca.crt")
    openssl("req", "-new", *key, "-subj", "/O=Tessil Test/CN=alice", "-keyout", "client.key",
            "-out", "client.csr")
    openssl("x509", "-req", "-in", "client.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", "openssl.cnf", "-extensions", "client", "-out", "client.crt")
    # Apache's children read the CA certificate as another user.
    os.chmod(work, 0o755)
    os.chmod(os.path.join(work, "ca.crt"), 0o644)
    return os.path.join(work, "ca.crt"), os.path.join(work, "client")


class SlowPeers(unittest.TestCase):
    """Straight to the srun port of a Tomcat with a short connection time-out
    (and its 100 threads), with a web server in front of it as well."""

    TIMEOUT_MS = 6000

    @classmethod
    def setUpClass(cls):
        cls.tomcat = tomcat.Tomcat("tomcat0", connector={"connectionTimeout": cls.TIMEOUT_MS}).start()
        try:
            cls.server = front([cls.tomcat]).start()
        except Exception:
            cls.tomcat.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        cls.tomcat.cleanup()

    def log_lines(self, text):
        return [line for line in self.tomcat.output().splitlines() if text in line]

    def connect(self):
        """A connection to the srun port that has proven the secret, as the module's do."""
        sock = socket.create_connection(("127.0.0.1", self.tomcat.srun_port), timeout=WAIT_SECONDS)
        self.addCleanup(sock.close)
        sock.sendall(tessil.packet("Y", self.tomcat.secret))
        return sock

    def test_trickling_connections_hold_no_thread_and_close_at_their_time_out(self):
        # The path through the web server is warm before the trickle starts.
        self.assertEqual(request(self.server.port, "GET", "/app/facts")[0], 200)
        before = len(self.log_lines("no whole request within"))
        socks = [self.connect() for _ in range(150)]
        for sock in socks:
            sock.sendall(b"c\x00\x00")
        status, _, body, _ = request(self.server.port, "GET", "/app/facts/while-trickling")
        self.assertEqual(status, 200, body)
        # It answered while every trickling connection still waited for its time-out.
        for sock in socks:
            sock.setblocking(False)
            with self.assertRaises(BlockingIOError):
                sock.recv(1)
        for sock in socks:
            sock.setblocking(True)
            sock.settimeout(WAIT_SECONDS)
            self.assertEqual(sock.recv(1), b"")
        tessil.wait_until(lambda: len(self.log_lines("no whole request within")) >= before + 150,
                          WAIT_SECONDS, "a log line for each trickling connection")
        lines = self.log_lines("no whole request within")[before:]
        self.assertEqual(len(lines), 150)
        ports = sorted(int(line.split("connection from 127.0.0.1:")[1].split()[0]) for line in lines)
        self.assertEqual(ports, sorted(sock.getsockname()[1] for sock in socks))

    def test_a_head_that_keeps_trickling_is_closed_at_the_time_out_of_its_first_byte(self):
        # A byte every 200 ms: each one comes well within the time-out, the
        # whole head (64 bytes, about 13 s) not.
        data = P("c", "HTTP/1.1") + P("d", "GET") + P("o", "/app/facts") + P("H", "X-Slow") + P("V", "a" * 17)
        self.assertEqual(len(data), 64)
        before = len(self.log_lines("no whole request within"))
        sock = self.connect()
        sent, closed = 0, False
        for byte in data:
            try:
                sock.sendall(bytes([byte]))
            except (BrokenPipeError, ConnectionResetError):
                closed = True
                break
            sent += 1
            sock.settimeout(0.2)
            try:
                if sock.recv(1) == b"":
                    closed = True
                    break
            except socket.timeout:
                continue
            except ConnectionResetError:
                closed = True
                break
        self.assertTrue(closed, "the whole head went out, %d bytes" % sent)
        self.assertLess(sent, len(data))
        tessil.wait_until(lambda: len(self.log_lines("no whole request within")) > before, WAIT_SECONDS,
                          "the time-out's log line")
        self.assertIn("127.0.0.1:%d" % sock.getsockname()[1], self.log_lines("no whole request within")[-1])

    def test_an_exchange_without_a_method_or_a_uri_is_refused(self):
        rest = P("f", "localhost") + P("g", "80") + P("i", "127.0.0.1") + P("H", "Host") + P("V", "localhost")
        cases = [
            ("no method", P("c", "HTTP/1.1") + P("o", "/app/facts") + rest + P("Z"), "without a method"),
            ("an empty method", P("d") + P("o", "/app/facts") + rest + P("Z"), "without a method"),
            ("no URI", P("c", "HTTP/1.1") + P("d", "GET") + rest + P("Z"), "without a URI"),
            ("no URI, with a body", P("d", "POST") + P("p", "5") + rest + P("D", "hello") + P("Z"),
             "without a URI"),
            ("only 'Z'", P("Z"), "nothing before its end"),
        ]
        for name, data, reason in cases:
            with self.subTest(name):
                before = len(self.log_lines(REFUSED_LINE))
                sock = self.connect()
                sock.sendall(data)
                codes, status = packets_until_close(sock)
                self.assertEqual(status, b"HTTP/1.1 400 Bad Request")
                self.assertTrue(codes.startswith("S") and codes.endswith("X"), codes)
                tessil.wait_until(lambda: len(self.log_lines(REFUSED_LINE)) > before, WAIT_SECONDS,
                                  "the refusal's log line")
                lines = self.log_lines(REFUSED_LINE)
                self.assertEqual(len(lines), before + 1)
                self.assertIn(reason, lines[-1])
                self.assertIn("127.0.0.1:%d" % sock.getsockname()[1], lines[-1])
        # Nothing reached the container: no servlet failed, no exception anywhere.
        self.assertNotIn("Exception", self.tomcat.output())
        self.assertEqual(request(self.server.port, "GET", "/app/facts")[0], 200)


if __name__ == "__main__":
    unittest.main()
