"""One path for routing, the web server's rules and Tomcat: a table of path
forms against a real Tomcat with the srun connector, routed both by URL
patterns and by <Location> SetHandler, with Apache's <Location> and
<LocationMatch> rules, an application that nothing maps and the files of
META-INF and WEB-INF; and chunk lines that a bare LF ends."""
import http.client
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TESSIL_SOURCE", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "harness"))
import tessil  # noqa: E402
import tomcat  # noqa: E402

WAIT_SECONDS = 30
APACHE = tessil.SERVER == "apache"

# Contents no answer may carry: the files the web server must never serve.
SECRETS = {
    "META-INF/MANIFEST.MF": "Manifest-Version: 1.0\nX-Marker: manifest-secret\n",
    "META-INF/context.xml": "<Context><!-- context-secret --></Context>\n",
}
SERVER_WEB_XML = """<web-app><!-- web-xml-secret -->
  <servlet-mapping><url-pattern>/pub/*</url-pattern></servlet-mapping>
</web-app>
"""
TOMCAT_WEB_XML = """<?xml version="1.0" encoding="UTF-8"?>
<web-app xmlns="https://jakarta.ee/xml/ns/jakartaee" version="6.0" metadata-complete="true">
  <servlet><servlet-name>pub</servlet-name><servlet-class>org.tessil.testapp.FactsServlet</servlet-class></servlet>
  <servlet><servlet-name>admin</servlet-name><servlet-class>org.tessil.testapp.FactsServlet</servlet-class></servlet>
  <servlet-mapping><servlet-name>pub</servlet-name><url-pattern>/pub/*</url-pattern></servlet-mapping>
  <servlet-mapping><servlet-name>admin</servlet-name><url-pattern>/admin/*</url-pattern></servlet-mapping>
</web-app>
"""
OTHER_WEB_XML = """<?xml version="1.0" encoding="UTF-8"?>
<web-app xmlns="https://jakarta.ee/xml/ns/jakartaee" version="6.0" metadata-complete="true">
  <servlet><servlet-name>other</servlet-name><servlet-class>org.tessil.testapp.FactsServlet</servlet-class></servlet>
  <servlet-mapping><servlet-name>other</servlet-name><url-pattern>/*</url-pattern></servlet-mapping>
</web-app>
"""
JSP = ('<%@ page contentType="text/plain" %>jsp-page servlet-path=<%= request.getServletPath() %>\n')

# Apache's rules: the admin servlet and every JSP are forbidden.
RULES = """<Location /app/admin>
Require all denied
</Location>
<LocationMatch "\\.jsp$">
Require all denied
</LocationMatch>
"""

REFUSED = "refused"  # 400 and one log line from the module
ENCODED = "encoded"  # refused by the server itself before any module (Apache: 404), else by the module

# (the target as sent, the path it is decided on, or how it is refused)
FORMS = [
    ("/app/pub/x", "/app/pub/x"),
    ("/app/pub/..;/admin/secret", REFUSED),
    ("/app/pub/..;/..;/other/x", REFUSED),
    ("/app/pub/.;/x", REFUSED),
    ("/app/pub/%2e%2e/admin/secret", REFUSED),
    ("/app/pub/%2e%2e;/admin/secret", REFUSED),
    ("/app/pub/.%2E/admin/secret", REFUSED),
    ("/app/pub/%2e/x", REFUSED),
    ("/app/pub/..;jsessionid=1/admin/secret", REFUSED),
    ("/app/pub/;x/../../other/x", REFUSED),
    ("/app/..%3b/admin/secret", REFUSED),
    ("/app/pub/%2fadmin", ENCODED),
    ("/app/pub%2F..%2Fadmin/secret", ENCODED),
    ("/app/pub/%5c..%5cadmin/secret", REFUSED),
    ("/app/pub/x%00", ENCODED),
    ("/app/pub/%0ax", REFUSED),
    # Parameters of each segment, the session's among them.
    ("/app/pub/x;x=1", "/app/pub/x"),
    ("/app/pub;x/y", "/app/pub/y"),
    ("/app/pub/x;jsessionid=abc", "/app/pub/x"),
    ("/app;jsessionid=abc/admin/secret", "/app/admin/secret"),
    ("/app/admin;jsessionid=abc/secret", "/app/admin/secret"),
    ("/app/admin;x/secret", "/app/admin/secret"),
    ("/app/admin/secret;jsessionid=abc", "/app/admin/secret"),
    ("/app/admin;.jsp", "/app/admin"),
    ("/app/page.jsp;jsessionid=abc", "/app/page.jsp"),
    # Empty and dot segments.
    ("/app//admin/secret", "/app/admin/secret"),
    ("/app/./admin/secret", "/app/admin/secret"),
    ("/app/pub/../admin/secret", "/app/admin/secret"),
    ("/app/pub/a/..", "/app/pub"),
    ("/app/page.jsp/.", "/app/page.jsp"),
    ("/app/pub/../../other/x", "/other/x"),
    ("/app;x/../other/x", "/other/x"),
    ("/other/x", "/other/x"),
    # Decoding, once.
    ("/app/%61dmin/secret", "/app/admin/secret"),
    ("/app/admin%3b.jsp", "/app/admin;.jsp"),
    ("/app/pub%3bx/y", "/app/pub;x/y"),
    # Absolute-form targets.
    ("http://localhost/app/pub/..;/admin/secret", REFUSED),
    ("http://localhost/app/admin;x/secret", "/app/admin/secret"),
    ("http://localhost/app/pub//x;jsessionid=abc", "/app/pub/x"),
    # The application's own files, in any form.
    ("/app/META-INF/MANIFEST.MF", "/app/META-INF/MANIFEST.MF"),
    ("/app/META-INF/context.xml", "/app/META-INF/context.xml"),
    ("/app/WEB-INF/web.xml", "/app/WEB-INF/web.xml"),
    ("/app/META-INF;x/MANIFEST.MF", "/app/META-INF/MANIFEST.MF"),
    ("/app//META-INF/context.xml", "/app/META-INF/context.xml"),
    ("/app/%4dETA-INF/MANIFEST.MF", "/app/META-INF/MANIFEST.MF"),
    ("/app/pub/../META-INF/context.xml", "/app/META-INF/context.xml"),
    ("/app/META-INF/./MANIFEST.MF;jsessionid=abc", "/app/META-INF/MANIFEST.MF"),
    ("/app/./WEB-INF/web.xml", "/app/WEB-INF/web.xml"),
    ("/app/WEB-INF;x/web.xml", "/app/WEB-INF/web.xml"),
    ("/app/pub/..;/META-INF/MANIFEST.MF", REFUSED),
]


def facts(body):
    """The facts servlet's "name: value" lines, first value of each."""
    items = {}
    for line in body.decode("utf-8", errors="replace").splitlines():
        name, _, value = line.partition(": ")
        items.setdefault(name, value)
    return items


def fetch(port, target):
    """One GET of target exactly as written: (status, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT_SECONDS)
    try:
        conn.putrequest("GET", target, skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", "localhost:%d" % port)
        conn.endheaders()
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def write(root, relative, text):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


class Paths(unittest.TestCase):
    """One Tomcat with the application /app (servlets /pub/* and /admin/*,
    a JSP, its META-INF files) and the application /other, which the web
    server maps nowhere."""

    @classmethod
    def setUpClass(cls):
        cls.sources = tempfile.mkdtemp(prefix="tessil-paths-")
        app = os.path.join(cls.sources, "app")
        other = os.path.join(cls.sources, "other")
        write(app, "WEB-INF/web.xml", TOMCAT_WEB_XML)
        write(app, "page.jsp", JSP)
        for name, text in SECRETS.items():
            write(app, name, text)
        write(other, "WEB-INF/web.xml", OTHER_WEB_XML)
        for top, dirs, files in os.walk(cls.sources):
            os.chmod(top, 0o755)
        jars = [tomcat.TEST_APP_JAR]
        cls.tomcat = tomcat.Tomcat("tomcat0", apps={"app": (app, jars), "other": (other, jars)})
        try:
            cls.tomcat.start()
        except Exception:
            shutil.rmtree(cls.sources, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.tomcat.cleanup()
        shutil.rmtree(cls.sources, ignore_errors=True)

    def front(self, by_patterns):
        """The server under test in front of the Tomcat.  Its document root
        holds the application's META-INF and WEB-INF, as a web server that
        serves an application's static files does.  By patterns: the
        configuration file's application /app with its web.xml (/pub/*),
        *.jsp and, where Apache's rules stand guard, /admin/*.  By
        <Location>: all of /app, no application in a file."""
        if by_patterns:
            conf = "TessilConfigFile conf/tessil.conf\n"
        else:
            conf = tomcat.front_conf([self.tomcat]) + "<Location /app>\nSetHandler tessil-request\n</Location>\n"
        if APACHE:
            conf += RULES
        server = tessil.Server(conf)
        mappings = '<servlet-mapping url-pattern="*.jsp"/>'
        if APACHE:
            mappings += '<servlet-mapping url-pattern="/admin/*"/>'
        server.write_file("conf/tessil.conf",
                          '<tessilroot><http-server>%s<web-app id="/app" app-dir="%s/htdocs/app">%s'
                          "</web-app></http-server></tessilroot>\n"
                          % (self.tomcat.runner_xml(), server.root, mappings))
        server.write_file("htdocs/app/WEB-INF/web.xml", SERVER_WEB_XML)
        for name, text in SECRETS.items():
            server.write_file("htdocs/app/" + name, text)
        return server

    def expected(self, target, decided, by_patterns):
        """What the answer to target, decided as `decided`, must be:
        (status, the servlet that answers or None)."""
        if decided == REFUSED:
            return 400, None
        if APACHE and not by_patterns and target.startswith("/app;"):
            # Apache walks its <Location> sections on its own reading first,
            # where "/app;x" is no "/app": not the module's, and no file.
            return 404, None
        if decided.startswith(("/app/META-INF/", "/app/WEB-INF/")):
            return 404, None  # routed, and the runner refuses them
        if decided.endswith(".jsp"):
            if APACHE:
                return 403, None
            return (200, "jsp") if decided == "/app/page.jsp" else (404, None)
        if decided == "/app/admin" or decided.startswith("/app/admin/"):
            if APACHE:
                return 403, None
            # Unmapped by the patterns; a <Location> for all of /app maps it.
            return (404, None) if by_patterns else (200, "/admin")
        if decided == "/app/pub" or decided.startswith("/app/pub/"):
            return 200, "/pub"
        return 404, None

    def check_forms(self, by_patterns):
        server = self.front(by_patterns)
        with server:
            for target, decided in FORMS:
                with self.subTest(target=target):
                    log_before = server.errors().count("path refused")
                    status, body = fetch(server.port, target)
                    text = body.decode("utf-8", errors="replace")
                    for secret in ("manifest-secret", "context-secret", "web-xml-secret"):
                        self.assertNotIn(secret, text)
                    seen = facts(body)
                    self.assertFalse(seen.get("request-uri", "").startswith("/other"), text)
                    refusals = server.errors().count("path refused") - log_before
                    if decided == ENCODED:
                        self.assertIn(status, (400, 404) if APACHE else (400,), text)
                        continue
                    want_status, servlet = self.expected(target, decided, by_patterns)
                    self.assertEqual(status, want_status, text)
                    self.assertEqual(refusals, 1 if decided == REFUSED else 0)
                    if servlet == "jsp":
                        self.assertIn("jsp-page servlet-path=/page.jsp", text)
                    elif servlet:
                        # Tomcat mapped exactly the path the web server decided on.
                        self.assertEqual(seen.get("servlet-path"), servlet, text)
                        rest = decided[len("/app" + servlet):]
                        self.assertEqual(seen.get("path-info"), rest or "null", text)
            self.assertNotIn("Exception", self.tomcat.output())

    def test_routed_by_patterns(self):
        self.check_forms(by_patterns=True)

    def test_routed_by_location(self):
        self.check_forms(by_patterns=False)

    @unittest.skipUnless(APACHE, "Apache walks its <Location> sections before translation too")
    def test_a_location_that_routes_only_the_servers_reading_refuses(self):
        conf = tomcat.front_conf([self.tomcat]) + "<Location /app/pub/>\nSetHandler tessil-request\n</Location>\n"
        with tessil.Server(conf) as server:
            status, body = fetch(server.port, "/app/pub/x/../")
            self.assertEqual((status, facts(body).get("path-info")), (200, "/"), body)
            # Apache reads "/app/pub/", under the <Location>; it is decided as
            # "/app/pub", which is not.
            status, body = fetch(server.port, "/app/pub/x/..")
            self.assertEqual(status, 400, body)
            self.assertEqual(server.errors().count("outside the <Location> that routed it"), 1)

    def test_the_session_travels_from_the_last_segment_only(self):
        server = self.front(by_patterns=True)
        with server:
            for target, uri in (("/app/pub/x;jsessionid=abc", "/app/pub/x;jsessionid=abc"),
                                ("/app/pub;jsessionid=abc/x", "/app/pub/x"),
                                ("/app/pub/x;v=1;jsessionid=abc", "/app/pub/x;v=1;jsessionid=abc")):
                with self.subTest(target=target):
                    status, body = fetch(server.port, target)
                    self.assertEqual(status, 200, body)
                    self.assertEqual(facts(body).get("request-uri"), uri)


# Chunked bodies that a bare LF ends somewhere; Apache refuses each one.
BARE_LF_BODIES = [
    b"5\nhello\n0\n\n",
    b"5\nhello\r\n0\r\n\r\n",
    b"5\r\nhello\n0\r\n\r\n",
    b"5\r\nhello\r\n0\n\r\n",
    b"5\r\nhello\r\n0\r\nX-T: 1\n\r\n",
    b"5\r\nhello\r\n0\r\n\n",
]


class ChunkLines(unittest.TestCase):
    def test_a_chunk_line_a_bare_lf_ends_is_refused(self):
        with tessil.Runner() as runner:
            conf = ("TessilHost 127.0.0.1 %d\nTessilSpoolBody On\n"
                    "<Location /app>\nSetHandler tessil-request\n</Location>\n" % runner.port)
            with tessil.Server(conf) as server:
                server.write_file("htdocs/static.txt", "static\n")
                for path in ("/app/echo", "/static.txt"):
                    for body in BARE_LF_BODIES:
                        with self.subTest(path=path, body=body):
                            data = tessil.raw(server.port, b"POST " + path.encode() + b" HTTP/1.1\r\n"
                                              b"Host: localhost\r\nTransfer-Encoding: chunked\r\n"
                                              b"Connection: close\r\n\r\n" + body, WAIT_SECONDS)
                            self.assertTrue(data.startswith(b"HTTP/1.1 400 "), data[:200])
                page = json.loads(tessil.http(server.port, "GET", "/tessil-status?json")[2])
                self.assertEqual(page["runners"][0]["requests"], 0)  # none reached the runner
                # The same body framed with CR LF goes through.
                data = tessil.raw(server.port, b"POST /app/echo HTTP/1.1\r\nHost: localhost\r\n"
                                  b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                  b"5\r\nhello\r\n0\r\n\r\n", WAIT_SECONDS)
                self.assertTrue(data.startswith(b"HTTP/1.1 200 "), data[:200])
                self.assertIn(b"body-length: 5", data)


if __name__ == "__main__":
    unittest.main()
