"""The configuration file through the real server and module: web
applications (one with its own WEB-INF/web.xml), virtual hosts, primary and
backup runners, the mistakes refused where they stand, the warnings, and
what -t -D DUMP_TESSIL shows."""
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TESSIL_SOURCE", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "harness"))
import tessil  # noqa: E402

CONFIG = """<?xml version="1.0"?>
<!-- two applications, two virtual hosts, two runners and a backup -->
<tessilroot>
  <http-server app-dir="apps">
    <srun host="127.0.0.1" port="{primary_a}"/>
    <srun-backup>
      <srun-host>127.0.0.1</srun-host>
      <srun-port>{backup}</srun-port>
    </srun-backup>
    <srun host="127.0.0.1" port="{primary_b}"/>
    <web-app id="/shop">
      <servlet-mapping url-pattern="*.jsp"/>
    </web-app>
    <web-app id="/app"/>
    <host id="www.localhost">
      <web-app id="/v"><servlet-mapping url-pattern="/*"/></web-app>
    </host>
    <host id="other.test">
      <web-app id="/o"><servlet-mapping url-pattern="/*"/></web-app>
    </host>
  </http-server>
</tessilroot>
"""

WEB_XML = """<?xml version="1.0"?>
<!DOCTYPE web-app PUBLIC "-//Example//DTD Web Application//EN" "web-app.dtd">
<web-app>
  <servlet-mapping>
    <servlet-name>hello</servlet-name>
    <url-pattern>/servlet/*</url-pattern>
  </servlet-mapping>
</web-app>
"""

STATIC = {
    "index.html": "static index\n",
    "shop/readme.txt": "static shop readme\n",
    "app/page.html": "static app page\n",
    "app/servlets": "static servlets\n",
    "app/META-INF/MANIFEST.MF": "Manifest-Version: 1.0\n",
    "v/x.txt": "static v\n",
    "o/x.txt": "static o\n",
}

RUNNER = "runner"

# path -> RUNNER, a static file's text, or an HTTP status for a missing file
ROUTES = [
    ("/shop/cart.jsp", RUNNER),
    ("/shop/cart.jsp/info", RUNNER),
    ("/shop/cart.jsp;jsessionid=x", RUNNER),
    ("/shop/readme.txt", STATIC["shop/readme.txt"]),
    ("/shop/cart.jspx", 404),
    ("/app/servlet/hello", RUNNER),
    ("/app/servlet", RUNNER),
    ("/app/servlets", STATIC["app/servlets"]),
    ("/app/page.html", STATIC["app/page.html"]),
    ("/app/WEB-INF/web.xml", RUNNER),
    ("/app/META-INF/MANIFEST.MF", RUNNER),
    ("/v/x.txt", RUNNER),
    ("/o/x.txt", STATIC["o/x.txt"]),
    ("/index.html", STATIC["index.html"]),
    ("/login/j_security_check", RUNNER),
]


def runner_port(body):
    """The port the demo runner names on the first line of its echo page, or None."""
    first = body.decode(errors="replace").split("\n", 1)[0]
    if not first.startswith("runner-port: "):
        return None
    return int(first[len("runner-port: "):])


def prepare(server, primary_a, primary_b, backup):
    server.write_file("conf/tessil.conf", CONFIG.format(
        primary_a=primary_a, primary_b=primary_b, backup=backup))
    server.write_file("apps/app/WEB-INF/web.xml", WEB_XML)
    for name, text in STATIC.items():
        server.write_file(os.path.join("htdocs", name), text)


class Routing(unittest.TestCase):
    def test_urls_go_to_the_runners_or_to_static_files(self):
        with tessil.Runner() as a, tessil.Runner() as b, tessil.Runner() as backup:
            server = tessil.Server("TessilConfigFile conf/tessil.conf")
            prepare(server, a.port, b.port, backup.port)
            with server:
                for path, expected in ROUTES:
                    with self.subTest(path=path):
                        status, _, body = tessil.http(server.port, "GET", path)
                        if expected == RUNNER:
                            self.assertEqual(status, 200)
                            self.assertIn(runner_port(body), (a.port, b.port))
                        elif isinstance(expected, int):
                            self.assertEqual(status, expected)
                            self.assertIsNone(runner_port(body))
                        else:
                            self.assertEqual((status, body.decode()), (200, expected))

    def test_backup_serves_when_the_primaries_are_down(self):
        with tessil.Runner() as backup:
            server = tessil.Server("TessilConfigFile conf/tessil.conf")
            prepare(server, tessil.free_port(), tessil.free_port(), backup.port)
            with server:
                status, _, body = tessil.http(server.port, "GET", "/shop/cart.jsp")
            self.assertEqual(status, 200)
            self.assertEqual(runner_port(body), backup.port)


def conf_line(server, text):
    """1-based line of the server's configuration that starts with text."""
    with open(server.conf_path) as f:
        for number, line in enumerate(f, 1):
            if line.startswith(text):
                return number
    raise AssertionError("%r not in the configuration" % text)


def directive_line(server):
    return conf_line(server, "TessilConfigFile")


class StartFailures(unittest.TestCase):
    def check(self, server):
        code, output = server.check()
        self.assertNotEqual(code, 0, output)
        self.assertIn("Syntax error on line %d of %s:" % (directive_line(server),
                                                           server.conf_path), output)
        return output

    def test_missing_file_names_the_absolute_path(self):
        server = tessil.Server("TessilConfigFile conf/missing.conf")
        try:
            output = self.check(server)
            self.assertIn("Orlex cannot open config file `%s'"
                          % os.path.join(server.root, "conf", "missing.conf"), output)
        finally:
            server.cleanup()

    def test_syntax_error_names_file_and_line(self):
        server = tessil.Server("TessilConfigFile conf/tessil.conf")
        try:
            path = server.write_file("conf/tessil.conf",
                                     "<tessilroot>\n<http-server>\n<srun port=>\n")
            output = self.check(server)
            self.assertIn("%s:3: expected attribute at '>'" % path, output)
        finally:
            server.cleanup()

    def test_syntax_error_in_an_included_file(self):
        server = tessil.Server("TessilConfigFile conf/tessil.conf")
        try:
            server.write_file("conf/tessil.conf",
                              "<tessilroot><orlex:include href=\"parts/server.conf\"/></tessilroot>")
            part = server.write_file("conf/parts/server.conf", "<http-server>\n\n< srun/>")
            output = self.check(server)
            self.assertIn("%s:3: unexpected char at ' '" % part, output)
        finally:
            server.cleanup()


UNRESOLVABLE = "q" * 70  # over 63 characters: refused without a query
DIRECTIVE = "TessilConfigFile conf/tessil.conf"


def server_with(files, directives=DIRECTIVE):
    """A server whose root holds files (relative path -> text; {root} is
    the server root)."""
    server = tessil.Server(directives)
    for name, text in files.items():
        server.write_file(name, text.replace("{root}", server.root))
    return server


def runs_to_the_end(text):
    """A pattern for text as a whole line's end: no trailing "\\n" nor
    anything else after it."""
    return re.compile(re.escape(text) + r"$", re.M)


def server_file(body):
    return "<tessilroot>\n<http-server>\n%s</http-server>\n</tessilroot>\n" % body


# name, files, (file, line, message) the refusal names.  {root} is the server root.
MISTAKES = [
    ("misspelled end tag",
     {"conf/tessil.conf": server_file('<web-app id="/shop">\n<servlet-mapping url-pattern="*.jsp"/>\n'
                                      '</web-ap>\n')},
     ("conf/tessil.conf", 5, "unexpected end tag 'web-ap': 'web-app' of line 3 is open")),
    ("file cut short",
     {"conf/tessil.conf": "<tessilroot>\n  <http-server>\n    <srun port=\"7001\"/>\n"},
     ("conf/tessil.conf", 2, "element 'http-server' is not closed at end of file")),
    ("quote left open before the next attribute",
     {"conf/tessil.conf": server_file('<srun host="127.0.0.1 port="7001"/>\n')},
     ("conf/tessil.conf", 3, "unexpected char at '\"'")),
    ("quote left open before the next tag",
     {"conf/tessil.conf": server_file('<srun host="127.0.0.1/>\n<srun port="7002"/>\n')},
     ("conf/tessil.conf", 3, "expected '\"' at '<'")),
    ("port out of range",
     {"conf/tessil.conf": server_file('<srun host="127.0.0.1" port="70000"/>\n')},
     ("conf/tessil.conf", 3, "port must be a number between 1 and 65535, not '70000'")),
    ("connect-timeout that is no number",
     {"conf/tessil.conf": server_file('<srun port="7001">\n<connect-timeout>two</connect-timeout>\n'
                                      '</srun>\n')},
     ("conf/tessil.conf", 4,
      "connect-timeout must be a number of seconds between 0 and 86400, not 'two'")),
    ("negative dead-time",
     {"conf/tessil.conf": server_file('<srun port="7001" dead-time="-1"/>\n')},
     ("conf/tessil.conf", 3, "dead-time must be a number of seconds between 0 and 86400, not '-1'")),
    ("runner host that cannot be found",
     {"conf/tessil.conf": server_file('<srun port="7001">\n  <host>%s</host>\n</srun>\n'
                                      % UNRESOLVABLE)},
     ("conf/tessil.conf", 4, "ZEP cannot find host %s" % UNRESOLVABLE)),
    ("mistake in an included file",
     {"conf/tessil.conf": server_file('<orlex:include href="parts/runners.conf"/>\n'),
      "conf/parts/runners.conf": '<srun port="7001">\n</srunn>\n'},
     ("conf/parts/runners.conf", 2, "unexpected end tag 'srunn': 'srun' of line 1 is open")),
    ("mistake in a web.xml",
     {"conf/tessil.conf": server_file('<web-app id="/shop"/>\n'),
      "shop/WEB-INF/web.xml": "<web-app>\n<servlet-mapping>\n<url-pattern>/*</url-pattern>\n"
                              "</servlet-maping>\n</web-app>\n"},
     ("shop/WEB-INF/web.xml", 4,
      "unexpected end tag 'servlet-maping': 'servlet-mapping' of line 2 is open")),
]


class Mistakes(unittest.TestCase):
    def check_refused(self, server, where, message, directive_text):
        line = conf_line(server, directive_text)
        for mode in ("-t", "start"):
            with self.subTest(mode=mode):
                code, output = server.check() if mode == "-t" else tessil.start_failure(server)
                self.assertEqual(code, 1, output)
                self.assertIn("Syntax error on line %d of %s:" % (line, server.conf_path), output)
                self.assertRegex(output, runs_to_the_end(where + message))
                self.assertNotIn("Syntax OK", output)

    def test_mistakes_in_the_file_are_refused_where_they_stand(self):
        for name, files, (relative, line, message) in MISTAKES:
            with self.subTest(name):
                server = server_with(files)
                try:
                    where = "%s:%d: " % (os.path.join(server.root, relative), line)
                    self.check_refused(server, where, message, DIRECTIVE)
                finally:
                    server.cleanup()

    def test_runner_directive_with_a_port_out_of_range(self):
        for directive, port in (("TessilHost", "70000"), ("TessilBackup", "http")):
            with self.subTest(directive):
                text = "%s 127.0.0.1 %s" % (directive, port)
                server = tessil.Server(text)
                try:
                    self.check_refused(server, "", "%s port must be a number between 1 and 65535, "
                                       "not '%s'" % (directive, port), text)
                finally:
                    server.cleanup()


# name, files, the one warning line (after "file:line: ").
WARNINGS = [
    ("misspelled element",
     {"conf/tessil.conf": server_file('<srunn host="127.0.0.1" port="7001"/>\n')},
     ("conf/tessil.conf", 3, "unknown element 'srunn' in 'http-server', ignored")),
    ("misspelled attribute",
     {"conf/tessil.conf": server_file('<srun host="127.0.0.1"\n      prot="7001"/>\n')},
     ("conf/tessil.conf", 4, "unknown attribute 'prot' in 'srun', ignored")),
    ("application directory that does not exist",
     {"conf/tessil.conf": server_file('<web-app id="/shop">\n<app-dir>nowhere</app-dir>\n</web-app>\n')},
     ("conf/tessil.conf", 4, "application directory `{root}/nowhere' does not exist")),
    ("web application without its web.xml",
     {"conf/tessil.conf": server_file('<web-app id="/shop"/>\n'), "shop/index.html": "x\n"},
     ("conf/tessil.conf", 3, "no servlet mappings for '/shop': cannot open "
      "`{root}/shop/WEB-INF/web.xml': No such file or directory")),
    ("included file that does not exist",
     {"conf/tessil.conf": server_file('\n<orlex:include href="runners.conf"/>\n')},
     ("conf/tessil.conf", 4, "cannot open included file `{root}/conf/runners.conf': "
      "No such file or directory")),
]


class Warnings(unittest.TestCase):
    def test_each_warning_is_one_log_line_and_the_server_runs(self):
        for name, files, (relative, line, message) in WARNINGS:
            with self.subTest(name):
                server = server_with(files)
                text = "%s:%d: %s" % (os.path.join(server.root, relative), line,
                                      message.replace("{root}", server.root))
                code, output = server.check()
                self.assertEqual(code, 0, output)
                self.assertIn("Syntax OK", output)
                self.assertEqual(len(runs_to_the_end(text).findall(output)), 1, output)
                with server:
                    status, _, _ = tessil.http(server.port, "GET", "/tessil-status")
                    self.assertEqual(status, 200)
                    self.assertEqual(len(runs_to_the_end(text).findall(server.errors())), 1,
                                     server.errors())


@tessil.tessil_httpd_only("apache2 stops on a signalled restart with a broken file; "
                          "apache2ctl graceful refuses it at its configuration test, as -t does")
class GracefulRestart(unittest.TestCase):
    def test_a_mistake_met_on_restart_keeps_the_running_configuration(self):
        with tessil.Runner() as runner:
            server = server_with({"conf/tessil.conf": server_file(
                '<srun host="127.0.0.1" port="%d"/>\n<web-app id="/app">\n'
                '<servlet-mapping url-pattern="/*"/>\n</web-app>\n' % runner.port)})
            with server:
                self.assertEqual(tessil.http(server.port, "GET", "/app/x")[0], 200)
                path = server.write_file("conf/tessil.conf", server_file(
                    '<srun host="127.0.0.1" port="%d"/>\n<web-app id="/app">\n'
                    '<servlet-mapping url-pattern="/*"/>\n</web-ap>\n' % runner.port))
                server.signal(server.GRACEFUL_RESTART)
                wanted = ("%s:6: unexpected end tag 'web-ap': 'web-app' of line 4 is open" % path,
                          "going on with the running one")
                # Both lines: the second is written a moment after the first.
                tessil.wait_until(lambda: all(line in server.errors() for line in wanted),
                                  seconds=tessil.START_SECONDS, what="the restart's two lines")
                status, _, body = tessil.http(server.port, "GET", "/app/x")
                self.assertEqual((status, runner_port(body)), (200, runner.port))


EXAMPLE = os.path.join(tessil.SOURCE, "examples")
VHOST = ("<VirtualHost 127.0.0.1:{port}>\nServerName v.test\nTessilHost 127.0.0.1 7001\n"
         "TessilBackup 127.0.0.1 7002\n</VirtualHost>\n"
         "<VirtualHost 127.0.0.1:{port}>\nServerName bare.test\n</VirtualHost>")


class Dump(unittest.TestCase):
    def example_server(self):
        server = tessil.Server(DIRECTIVE + "\n" + VHOST)
        self.addCleanup(server.cleanup)
        with open(os.path.join(EXAMPLE, "conf", "tessil.conf")) as f:
            server.write_file("conf/tessil.conf", f.read())
        # The secret scripts/run.sh makes beside it, for its owner alone.
        os.chmod(server.write_file("conf/secret", "example\n"), 0o600)
        for top, _, names in os.walk(os.path.join(EXAMPLE, "webapps")):
            for name in names:
                source = os.path.join(top, name)
                with open(source) as f:
                    server.write_file(os.path.relpath(source, EXAMPLE), f.read())
        return server

    def test_dump_of_the_example_configuration(self):
        server = self.example_server()
        code, out, err = server.check("-D", "DUMP_TESSIL", split=True)
        self.assertEqual(code, 0, out + err)
        self.assertIn("Syntax OK", err)
        self.assertNotIn("warn", err)  # the example reads without a warning
        vhost_line = conf_line(server, "<VirtualHost")
        bare_line = conf_line(server, "ServerName bare.test") - 1
        # One block per server: its heading, then its lines.  The main server
        # comes first; each host chains its virtual hosts in an order of its own.
        main = [
            r"main server localhost(:%d)?" % server.port,
            r"    file %s" % re.escape(os.path.join(server.root, "conf", "tessil.conf")),
            r"    balance least-busy: fewest requests in flight over every process, by weight",
        ] + [
            r"    runner 127\.0\.0\.1:%d primary, connect-timeout 2s, live-time 10s, dead-time 15s, max-idle 1024, "
            r"checks every 5s of /hello/, check-timeout 2s, check-rise 2, check-fall 3, read-timeout 30s, "
            r"max-fails 3 within fail-timeout 10s, secret set from %s"
            % (port, re.escape(os.path.join(server.root, "conf", "secret"))) for port in (6802, 6803)
        ] + [
            r"    pattern /WEB-INF/\* \(every host\)",
            r"    pattern /META-INF/\* \(every host\)",
            r"    pattern /shop/WEB-INF/\* \(every host\)",
            r"    pattern /shop/META-INF/\* \(every host\)",
            r"    pattern /shop/\* \(every host\)",
            r"    pattern /shop/\*\.jsp \(every host\)",
            r"    pattern /shop/cart/\* \(every host\)",
            r"    pattern /hello/WEB-INF/\* \(every host\)",
            r"    pattern /hello/META-INF/\* \(every host\)",
            r"    pattern /hello/\* \(every host\)",
        ]
        virtual = {
            "v.test": [
                r"virtual host v\.test(:%d)? \(%s:%d\)" % (server.port, re.escape(server.conf_path),
                                                            vhost_line),
                r"    runner 127\.0\.0\.1:7001 primary, connect-timeout 2s, live-time 10s, dead-time 120s, max-idle 1024",
                r"    runner 127\.0\.0\.1:7002 backup, connect-timeout 2s, live-time 10s, dead-time 120s, max-idle 1024",
            ],
            "bare.test": [
                r"virtual host bare\.test(:%d)? \(%s:%d\)" % (server.port, re.escape(server.conf_path),
                                                               bare_line),
                r"    the main server's configuration",
            ],
        }
        lines = out.splitlines()
        self.assertEqual(lines[0], "Tessil configuration:", out)
        blocks = []
        for line in lines[1:]:
            if line.startswith(" "):
                blocks[-1].append(line)
            else:
                blocks.append([line])
        self.assertEqual(len(blocks), 3, out)
        wanted = [main] + [virtual[block[0].split()[2].split(":")[0]] for block in blocks[1:]
                           if block[0].startswith("virtual host ")]
        self.assertEqual(len(wanted), 3, out)
        for block, patterns in zip(blocks, wanted):
            self.assertEqual(len(block), len(patterns), out)
            for line, pattern in zip(block, patterns):
                self.assertRegex(line, "^" + pattern + "$")

    def test_no_dump_without_the_define(self):
        code, out, err = self.example_server().check(split=True)
        self.assertEqual((code, out), (0, ""), err)


if __name__ == "__main__":
    unittest.main()
