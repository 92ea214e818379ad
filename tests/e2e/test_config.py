"""The configuration file through the real server and module: web
applications (one with its own WEB-INF/web.xml), virtual hosts, primary and
backup runners, and the start-up failures a bad file causes."""
import os
import sys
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


def directive_line(server):
    with open(server.conf_path) as f:
        for number, line in enumerate(f, 1):
            if line.startswith("TessilConfigFile"):
                return number
    raise AssertionError("no TessilConfigFile line")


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


if __name__ == "__main__":
    unittest.main()
