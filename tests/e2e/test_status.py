"""The status page through the real server and module: exact markup for a
fresh server and a configured one, HEAD, escaping, and switching it off."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TESSIL_SOURCE", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "harness"))
import tessil  # noqa: E402

HEAD = ("<html><title>Status : Tessil Servlet Engine</title>\n"
        "<body bgcolor=white>\n"
        "<h1>Status : Tessil Servlet Engine</h1>\n"
        "<center><table border=2 cellspacing=0 cellpadding=2 width='80%'>\n"
        "<tr><th>Host</th>\n"
        "    <th>Connect<br>Timeout</th>\n"
        "    <th>Live<br>Time</th>\n"
        "    <th>Dead<br>Time</th>\n"
        "</tr>\n")
PATTERNS = ("</table></center>\n"
            "<p><center><table border=2 cellspacing=0 cellpadding=2 width='80%'>\n"
            "<tr><th width='50%'>Host\n"
            "    <th>url-pattern\n")
TAIL = "</table></center>\n"
# After the two tables of old, each runner's state and its figures summed
# over the serving processes.
COUNTERS = "<p><center><table border=2 cellspacing=0 cellpadding=2>\n<tr><th>Runner<th>Index<th>Role<th>State"
END = "</table></center>\n</body></html>\n"


def row(host, pattern):
    return "<tr bgcolor='#ffcc66'><td>%s<td>%s</tr>\n" % (host, pattern)


def page(srun_rows, pattern_rows):
    return HEAD + "".join(srun_rows) + PATTERNS + "".join(pattern_rows) + TAIL


def get(server, method="GET"):
    """(status, content type, the page up to the figures table); the
    figures table must follow, one row per runner, and end the page."""
    status, headers, body = tessil.http(server.port, method, "/tessil-status")
    body = body.decode()
    if status == 200 and body.startswith(HEAD[:30]):
        body, sep, figures = body.partition(COUNTERS)
        assert sep and figures.endswith(END), figures
        assert figures.count("\n<tr><td>") == body.count("<tr><td bgcolor="), figures
    return status, tessil.header(headers, "Content-Type"), body


class StatusPage(unittest.TestCase):
    def test_fresh_server_shows_the_default_runner(self):
        # Nothing may listen on 6802 for the row to read "down"; the run-command
        # test, which uses that port, runs alone.
        with tessil.Server() as server:
            status, ctype, body = get(server)
        self.assertEqual(status, 200)
        self.assertEqual(ctype, "text/html")
        self.assertEqual(body, page(["<tr><td bgcolor='#ff6666'>localhost:6802 (down)</td>"
                                     "<td align=right>0</td><td align=right>0</td>"
                                     "<td align=right>0</td></tr>\n"], []))

    def test_head_sends_no_body(self):
        with tessil.Server() as server:
            status, ctype, body = get(server, "HEAD")
        self.assertEqual((status, ctype, body), (200, "text/html", ""))

    def test_configured_server(self):
        with tessil.Runner() as up:
            down = tessil.free_port()
            conf = """
<tessilroot><http-server>
  <srun host="127.0.0.1" port="%d" connect-timeout="3" live-time="2" dead-time="30"/>
  <srun host="127.0.0.1" port="%d"/>
  <srun-backup host="127.0.0.1" port="%d"/>
  <servlet-mapping url-pattern="*.do"/>
  <servlet-mapping url-pattern='/a"b'/>
  <web-app id="/shop"><servlet-mapping url-pattern="*.jsp"/></web-app>
  <host id="x&amp;y"><servlet-mapping url-pattern="/servlet/*"/></host>
</http-server></tessilroot>
""" % (up.port, down, up.port)
            server = tessil.Server('TessilConfigFile conf/tessil.conf\n')
            server.write_file("conf/tessil.conf", conf)
            with server:
                status, _, body = get(server)
        self.assertEqual(status, 200)
        times = "<td align=right>%d</td><td align=right>%d</td><td align=right>%d</td></tr>\n"
        expected = page([
            "<tr><td bgcolor='#66ff66'>127.0.0.1:%d (ok)</td>" % up.port + times % (3, 5, 30),
            "<tr><td bgcolor='#ff6666'>127.0.0.1:%d (down)</td>" % down + times % (2, 10, 120),
            "<tr><td bgcolor='#66ff66'>127.0.0.1:%d* (ok)</td>" % up.port + times % (2, 10, 120),
        ], [
            # Newest first; configuration texts are escaped.
            row("x&amp;amp;y", "/servlet/*"),
            row("x&amp;amp;y", "/META-INF/*"),
            row("x&amp;amp;y", "/WEB-INF/*"),
            row("*", "/shop/*.jsp"),
            row("*", "/shop/META-INF/*"),
            row("*", "/shop/WEB-INF/*"),
            row("*", "/a&quot;b"),
            row("*", "*.do"),
            row("*", "/META-INF/*"),
            row("*", "/WEB-INF/*"),
        ])
        self.assertEqual(body, expected)

    def test_switched_off_by_the_configuration_file(self):
        server = tessil.Server('TessilConfigFile conf/tessil.conf\n')
        server.write_file("conf/tessil.conf",
                          "<tessilroot><http-server><tessil-status>no</tessil-status>"
                          "</http-server></tessilroot>")
        with server:
            status, _, _ = get(server)
        self.assertEqual(status, 404)


if __name__ == "__main__":
    unittest.main()
