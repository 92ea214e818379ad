"""The module inside the real server: its one exported symbol, the version
token, the runner directives and their errors, one record per server, and
the error page across a configuration re-read."""
import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TESSIL_SOURCE", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "harness"))
import tessil  # noqa: E402
from runners import GatedRunner  # noqa: E402

# A label over 63 characters: the resolver refuses it without sending a query.
UNRESOLVABLE = "q" * 70
ROUTE = "<Location /app>\nSetHandler tessil-request\n</Location>\n"
# How each server words a directive outside its scope.
NOT_ALLOWED = "not allowed here" if tessil.SERVER == "tessil" else "not allowed in <Location> context"
ROW = re.compile(r"<td bgcolor='#[0-9a-f]{6}'>([^<]*?):(-?\d+)(\*?) \((?:ok|down)\)</td>")


def runners_listed(port):
    """(host, port, is_backup) rows of the status page of the server at port."""
    status, _, body = tessil.http(port, "GET", "/tessil-status")
    if status != 200:
        raise AssertionError("status page answered %d" % status)
    return [(h, int(p), star == "*") for h, p, star in ROW.findall(body.decode())]


def conf_line(server, text):
    """1-based line of the written configuration that holds text."""
    with open(server.conf_path) as f:
        for number, line in enumerate(f, 1):
            if text in line:
                return number
    raise AssertionError("%r not in the configuration" % text)


class ModuleRecord(unittest.TestCase):
    def test_only_the_module_record_is_exported(self):
        res = subprocess.run(["nm", "-D", "--defined-only", tessil.MODULE],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(res.returncode, 0, res.stderr)
        names = set()
        for line in res.stdout.splitlines():
            fields = line.split()
            if len(fields) == 3 and fields[1] != "A":  # "A": version nodes
                names.add(fields[2])
        self.assertEqual(names, {"tessil_module"})

    def test_every_response_carries_the_version_token(self):
        server = tessil.Server(ROUTE)
        server.write_file("htdocs/index.html", "hello\n")
        with server:
            for path in ("/index.html", "/missing.html", "/app/no-runner"):
                status, headers, _ = tessil.http(server.port, "GET", path)
                server_header = tessil.header(headers, "Server") or ""
                self.assertIn("Orlex/1.1.5", server_header, "%s gave %d" % (path, status))


class Directives(unittest.TestCase):
    def test_runner_directives(self):
        cases = [
            ("no directive: the placeholder runner", "", [("localhost", 6802, False)]),
            ("host only: the default port", "TessilHost localhost\n",
             [("localhost", 6802, False)]),
            ("host and port", "TessilHost localhost 7001\n", [("localhost", 7001, False)]),
            ("runners in directive order, backups marked",
             "TessilBackup 127.0.0.1 7003\nTessilHost localhost 7001\n",
             [("127.0.0.1", 7003, True), ("localhost", 7001, False)]),
            ("keepalive changes nothing", "TessilKeepalive Off\nTessilHost localhost 7001\n"
             "TessilKeepalive On\n", [("localhost", 7001, False)]),
        ]
        for name, conf, expected in cases:
            with self.subTest(name):
                with tessil.Server(conf) as server:
                    self.assertEqual(runners_listed(server.port), expected)

    def test_refused_directives_stop_the_start(self):
        cases = [
            ("unresolvable host", "TessilHost %s 7001\n" % UNRESOLVABLE,
             "ZEP cannot find host %s" % UNRESOLVABLE, True),
            ("unresolvable backup", "TessilBackup %s\n" % UNRESOLVABLE,
             "ZEP cannot find host %s" % UNRESOLVABLE, True),
            ("three arguments", "TessilHost a b c\n", "takes 1-2 arguments", False),
            ("flag that is neither On nor Off", "TessilKeepalive Maybe\n",
             "must be On or Off", False),
            ("runner inside a location", "<Location /x>\nTessilHost localhost\n</Location>\n",
             NOT_ALLOWED, False),
            ("error page inside a location",
             "<Location /x>\nTessilErrorPage /e.html\n</Location>\n", NOT_ALLOWED, False),
            ("management without an address", "TessilManage\n", "at least one argument", False),
            ("management from a host name", "TessilManage 127.0.0.1 localhost\n",
             "TessilManage takes client addresses or prefixes such as 127.0.0.1, ::1 or 10.0.0.0/8, "
             "not 'localhost'", False),
            ("management prefix too long", "TessilManage 10.0.0.0/33\n", "not '10.0.0.0/33'", False),
            ("management inside a location",
             "<Location /x>\nTessilManage 127.0.0.1\n</Location>\n", NOT_ALLOWED, False),
        ]
        for name, conf, message, check_line in cases:
            with self.subTest(name):
                server = tessil.Server(conf)
                try:
                    code, output = tessil.start_failure(server)
                    self.assertNotEqual(code, 0, output)
                    self.assertIn(message, output)
                    # One line: no newline of the module's own after it,
                    # which Apache would print as a literal "\\n".
                    self.assertNotIn(message + "\\n", output)
                    if check_line:
                        line = conf_line(server, UNRESOLVABLE)
                        self.assertIn("Syntax error on line %d of %s:" % (line, server.conf_path),
                                      output)
                finally:
                    server.cleanup()


class ServerRecords(unittest.TestCase):
    def test_a_virtual_host_has_its_own_record_or_the_main_servers(self):
        # As Apache decides for a module without a merge: a virtual host
        # with the module's directives keeps its own record, one without
        # them (Debian's default <VirtualHost *:80>) uses the main server's.
        vhost_port = tessil.free_port()
        bare_port = tessil.free_port()
        with GatedRunner("main") as main_runner, GatedRunner("own") as own_runner:
            conf = ("Listen 127.0.0.1:%d\nListen 127.0.0.1:%d\n"
                    "TessilConfigFile conf/tessil.conf\n"
                    "<VirtualHost 127.0.0.1:%d>\nTessilHost 127.0.0.1 %d\n%s</VirtualHost>\n"
                    "<VirtualHost 127.0.0.1:%d>\nServerName bare\n</VirtualHost>\n"
                    % (vhost_port, bare_port, vhost_port, own_runner.port, ROUTE, bare_port))
            server = tessil.Server(conf)
            server.write_file("conf/tessil.conf", (
                "<tessilroot><http-server><srun host='localhost' port='%d'/>"
                "<servlet-mapping url-pattern='/shop/*'/></http-server></tessilroot>") % main_runner.port)
            with server:
                self.assertTrue(tessil.wait_for_port(vhost_port))
                self.assertEqual(runners_listed(server.port), [("localhost", main_runner.port, False)])
                self.assertEqual(runners_listed(vhost_port), [("127.0.0.1", own_runner.port, False)])
                self.assertEqual(runners_listed(bare_port), [("localhost", main_runner.port, False)])
                for port, path, body in ((bare_port, "/shop/a", b"main /shop/a?"),
                                         (vhost_port, "/app/b", b"own /app/b?"),
                                         (server.port, "/shop/c", b"main /shop/c?")):
                    self.assertEqual(tessil.http(port, "GET", path)[::2], (200, body))
                # Nothing of the main server's is combined into the vhost's.
                self.assertEqual(tessil.http(vhost_port, "GET", "/shop/d")[0], 404)
                # One record, logged once.
                self.assertEqual(server.errors().count("configuration file"), 1)


def refusing_port():
    """A port nothing listens on, so no runner can be reached there."""
    return tessil.free_port()


class ErrorPageAcrossReadings(unittest.TestCase):
    def test_a_reread_without_the_directive_drops_the_page(self):
        down = refusing_port()
        base = "TessilHost 127.0.0.1 %d\n" % down + ROUTE
        server = tessil.Server(base + "TessilErrorPage /gone.html\n")
        with server:
            status, headers, _ = tessil.http(server.port, "GET", "/app/x")
            self.assertEqual((status, tessil.header(headers, "Location")), (302, "/gone.html"))
            server.write_conf(base)
            server.signal(signal.SIGHUP)
            for _ in range(100):  # until the new reading answers
                time.sleep(0.1)
                try:
                    status, headers, body = tessil.http(server.port, "GET", "/app/x", timeout=5)
                except OSError:
                    continue
                if status != 302:
                    break
            self.assertEqual(status, 503)
            self.assertIsNone(tessil.header(headers, "Location"))
            self.assertIn(b"Can't contact servlet runner at 127.0.0.1:%d" % down, body)


if __name__ == "__main__":
    unittest.main()
