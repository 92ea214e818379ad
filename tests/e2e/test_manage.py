"""Management through the real server and module, with several serving
processes: who may set a runner enabled, draining or disabled (only by
POST, from a TessilManage address, with the token), what each refusal
answers and logs, and that a change holds for every process and across a
graceful restart."""
import http.client
import json
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TESSIL_SOURCE", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "harness"))
import tessil  # noqa: E402

ROUTE = "<Location /app>\nSetHandler tessil-request\n</Location>\n"
# A session naming runner 0 or 1 (its index in the first three characters).
SESSION = {0: "JSESSIONID=aaaManageSession", 1: "JSESSIONID=baaManageSession"}
FORM = "application/x-www-form-urlencoded"
CHILDREN = 3
FRESH = 24  # requests on fresh connections: any process may answer each
WAIT_SECONDS = 30
STRANGER = "127.0.0.2"  # a second loopback address, not allowed to manage


def request(server, method, path, body=None, headers=None, source=None):
    """One request on a new connection, from source (an address of this
    host) when given: (status, headers, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT_SECONDS,
                                      source_address=(source, 0) if source else None)
    if isinstance(body, dict):
        body = "&".join("%s=%s" % item for item in body.items())
        headers = dict(headers or {}, **{"Content-Type": FORM})
    return tessil.http(server.port, method, path, headers=headers, body=body, conn=conn)


def manage(server, body, headers=None, source=None):
    return request(server, "POST", "/tessil-status?manage", body, headers, source)


def token_of(server, source=None):
    """The token the JSON gives, or None when it gives none."""
    status, _, body = request(server, "GET", "/tessil-status?json", source=source)
    assert status == 200, status
    return json.loads(body).get("token")


def states(server):
    """What the page's management table says each runner (by port) is set
    to, as the process that answers sees it."""
    status, _, body = request(server, "GET", "/tessil-status")
    assert status == 200, status
    found = re.findall(r"<tr><td>127\.0\.0\.1:(\d+)<td>\d+<td>\w+<td>(\w+)<td><form", body.decode())
    return {int(port): state for port, state in found}


def runner_port(body):
    return int(tessil.echo(body)["runner-port"])


def ports_reached(server, count, cookie=None):
    """The runner ports that count requests on fresh connections reached."""
    reached = set()
    for i in range(count):
        status, _, body = request(server, "GET", "/app/r%d" % i,
                                  headers={"Cookie": cookie} if cookie else None)
        assert status == 200, status
        reached.add(runner_port(body))
    return reached


def refusals(server):
    return server.errors().count("management refused")


class Managed(unittest.TestCase):
    """A server whose runners 127.0.0.1 (and ::1) may manage."""

    @classmethod
    def setUpClass(cls):
        cls.a = tessil.Runner().start()
        cls.b = tessil.Runner().start()
        cls.server = tessil.Server(
            "TessilHost 127.0.0.1 %d\nTessilHost 127.0.0.1 %d\nTessilManage 127.0.0.1\n"
            "TessilManage ::1 10.0.0.0/8\n%s" % (cls.a.port, cls.b.port, ROUTE), children=CHILDREN)
        cls.server.start()
        cls.token = token_of(cls.server)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.cleanup()
        cls.a.stop()
        cls.b.stop()

    def tearDown(self):
        for port in (self.a.port, self.b.port):
            manage(self.server, {"runner": "127.0.0.1:%d" % port, "state": "enabled", "token": self.token})
        # The token is what a request must carry: no log line shows it.
        self.assertNotIn(self.token, self.server.errors())

    def test_the_token_goes_only_to_clients_that_may_manage(self):
        self.assertRegex(self.token, "^[0-9a-f]{32}$")
        self.assertIsNone(token_of(self.server, STRANGER))
        # A page of another site whose name now points here (DNS rebinding)
        # comes from an allowed browser, but names that site.
        for host, shown in (("evil.example", False), ("evil.example:%d" % self.server.port, False),
                            ("localhost", True), ("LOCALHOST:%d" % self.server.port, True),
                            ("[::1]:%d" % self.server.port, True), ("127.0.0.1", True)):
            with self.subTest(host=host):
                status, _, body = request(self.server, "GET", "/tessil-status?json", headers={"Host": host})
                self.assertEqual(status, 200)
                self.assertEqual(json.loads(body).get("token"), self.token if shown else None)
        status, headers, page = request(self.server, "GET", "/tessil-status")
        self.assertEqual(tessil.header(headers, "Cache-Control"), "no-store")
        self.assertEqual(page.decode().count("name=token value='%s'" % self.token), 2)
        status, headers, page = request(self.server, "GET", "/tessil-status", source=STRANGER)
        self.assertEqual(status, 200)
        self.assertNotIn(b"<form", page)
        self.assertNotIn(self.token.encode(), page)
        # Every process holds the same one.
        for _ in range(FRESH // 4):
            self.assertEqual(token_of(self.server), self.token)

    def test_refusals(self):
        right = {"runner": "0", "state": "disabled", "token": self.token}
        wrong = "0" * 32 if self.token != "0" * 32 else "1" * 32
        cases = [
            # name, method, body, headers, source, status, reason in the answer
            ("GET", "GET", None, None, None, 405, "only POST"),
            ("HEAD", "HEAD", None, None, None, 405, None),
            ("PUT", "PUT", right, None, None, 405, "only POST"),
            ("a foreign address", "POST", right, None, STRANGER, 403, "not a TessilManage address"),
            ("another site's name pointed at the server", "POST", right, {"Host": "evil.example"}, None, 403,
             "Host 'evil.example' is no name of this server"),
            ("no token", "POST", {"runner": "0", "state": "disabled"}, None, None, 403, "no token"),
            ("an empty token", "POST", dict(right, token=""), None, None, 403, "no token"),
            ("a wrong token", "POST", dict(right, token=wrong), None, None, 403, "wrong token"),
            ("a wrong token in the header", "POST", {"runner": "0", "state": "disabled"},
             {"X-Tessil-Token": wrong}, None, 403, "wrong token"),
            ("the token cut short", "POST", dict(right, token=self.token[:31]), None, None, 403,
             "wrong token"),
            ("an unknown runner", "POST", dict(right, runner="7"), None, None, 400, "no runner '7'"),
            ("an unknown host:port", "POST", dict(right, runner="127.0.0.1:1"), None, None, 400,
             "no runner '127.0.0.1:1'"),
            ("no runner", "POST", {"state": "disabled", "token": self.token}, None, None, 400, "no runner"),
            ("an unknown state", "POST", dict(right, state="asleep"), None, None, 400,
             "no state 'asleep'"),
            ("a body too long", "POST", dict(right, pad="x" * 5000), None, None, 413, "longer than 4096"),
            ("JSON that is not flat", "POST", json.dumps({"runner": 0, "state": {"x": 1}}),
             {"Content-Type": "application/json", "X-Tessil-Token": self.token}, None, 400,
             "not a flat JSON object"),
            ("another content type", "POST", "runner=0&state=disabled&token=" + self.token,
             {"Content-Type": "text/plain"}, None, 415, "text/plain"),
            # Decoded, each field is refused whole: a NUL must not end it early.
            ("%00 in the token", "POST", dict(right, token=self.token + "%00junk"), None, None, 400,
             "control character"),
            ("%00 in the state", "POST", dict(right, state="disabled%00xyz"), None, None, 400,
             "control character"),
            ("%00 in the runner", "POST", dict(right, runner="0%00"), None, None, 400, "control character"),
            ("\\u0000 in JSON", "POST", '{"runner":0,"state":"disabled\\u0000","token":"%s"}' % self.token,
             {"Content-Type": "application/json"}, None, 400, "control character"),
        ]
        for name, method, body, headers, source, status, reason in cases:
            with self.subTest(name):
                before = refusals(self.server)
                got, answer_headers, answer = request(self.server, method, "/tessil-status?manage", body,
                                                      headers, source)
                self.assertEqual(got, status, answer)
                if status == 405:
                    self.assertEqual(tessil.header(answer_headers, "Allow"), "POST")
                if reason:
                    self.assertIn(reason, json.loads(answer)["error"])
                # One line for each refusal, never the token.
                tessil.wait_until(lambda: refusals(self.server) > before, seconds=WAIT_SECONDS,
                                  what="the refusal's log line")
                self.assertEqual(refusals(self.server), before + 1)
                self.assertEqual(states(self.server), {self.a.port: "enabled", self.b.port: "enabled"})

    def test_a_change_holds_for_every_process(self):
        a, b = self.a.port, self.b.port
        cases = [
            # name, body, headers, state of a, sessionless requests reach, a session for a reaches
            ("drain by index, as a form", {"runner": "0", "state": "draining", "token": self.token}, None,
             "draining", {b}, a),
            ("disable by host:port, as JSON",
             json.dumps({"runner": "127.0.0.1:%d" % a, "state": "disabled", "token": self.token}),
             {"Content-Type": "application/json; charset=utf-8"}, "disabled", {b}, b),
            ("drain, token in the header",
             json.dumps({"runner": 0, "state": "draining"}),
             {"Content-Type": "application/json", "X-Tessil-Token": self.token}, "draining", {b}, a),
            ("enable again", {"runner": "0", "state": "enabled", "token": self.token}, None,
             "enabled", {a, b}, a),
        ]
        was = "enabled"
        logged = self.server.errors().count("by management from")
        for name, body, headers, state, reached, session_reaches in cases:
            with self.subTest(name):
                status, answer_headers, answer = manage(self.server, body, headers)
                self.assertEqual((status, tessil.header(answer_headers, "Content-Type")),
                                 (200, "application/json"), answer)
                self.assertEqual(json.loads(answer), {"runner": "127.0.0.1:%d" % a, "index": 0,
                                                      "role": "primary", "state": state, "was": was})
                was = state
                for _ in range(FRESH):
                    self.assertEqual(states(self.server), {a: state, b: "enabled"})
                if reached == {a, b}:
                    # Both take requests again: wait until the hashed start
                    # has sent some to each (bounded).
                    seen = set()
                    deadline = time.monotonic() + WAIT_SECONDS
                    while seen != reached and time.monotonic() < deadline:
                        seen |= ports_reached(self.server, 4)
                    self.assertEqual(seen, reached)
                else:
                    self.assertEqual(ports_reached(self.server, FRESH), reached)
                self.assertEqual(ports_reached(self.server, 4, SESSION[0]), {session_reaches})
        # One line for each change, naming who made it.
        lines = [line for line in self.server.errors().splitlines() if "by management from" in line]
        self.assertEqual(len(lines), logged + len(cases), lines)
        self.assertIn("runner 127.0.0.1:%d: draining by management from 127.0.0.1 (was enabled)" % a,
                      lines[logged])

    def test_the_page_forms_post_and_come_back(self):
        status, _, page = request(self.server, "GET", "/tessil-status")
        forms = re.findall(r"<form method=post action='([^']*)'>(.*?)</form>", page.decode())
        self.assertEqual(len(forms), 2)
        action, fields = forms[1]
        self.assertEqual(action, "/tessil-status?manage")
        hidden = dict(re.findall(r"<input type=hidden name=(\w+) value='?(\w+)'?>", fields))
        self.assertEqual(hidden["token"], self.token)
        self.assertEqual(hidden["runner"], "1")
        buttons = re.findall(r"<button name=state value=(\w+)>(\w+)</button>", fields)
        self.assertEqual(buttons, [("enabled", "Enable"), ("draining", "Drain"), ("disabled", "Disable")])
        # As a browser sends the form when Drain is pressed.
        status, headers, _ = manage(self.server, dict(hidden, state="draining"))
        self.assertEqual((status, tessil.header(headers, "Location")), (303, "/tessil-status"))
        self.assertEqual(states(self.server), {self.a.port: "enabled", self.b.port: "draining"})

    @unittest.skipIf(tessil.SERVER != "apache", "<Location> access rules are Apache's")
    def test_apache_location_rules_apply_first(self):
        # A second server like this one, whose <Location> refuses POST.
        server = tessil.Server(
            "TessilHost 127.0.0.1 %d\nTessilManage 127.0.0.1\n<Location /tessil-status>\n"
            "<Limit POST>\nRequire all denied\n</Limit>\n</Location>\n" % self.a.port, children=CHILDREN)
        with server:
            token = token_of(server)
            status, _, _ = manage(server, {"runner": "0", "state": "disabled", "token": token})
            self.assertEqual(status, 403)
            # Refused by Apache before the module's handler ran.
            self.assertNotIn("by management", server.errors())
            self.assertEqual(refusals(server), 0)
            self.assertEqual(states(server), {self.a.port: "enabled"})


class Unmanaged(unittest.TestCase):
    def test_without_TessilManage_no_one_may_manage(self):
        with tessil.Runner() as runner:
            server = tessil.Server("TessilHost 127.0.0.1 %d\n%s" % (runner.port, ROUTE),
                                   children=CHILDREN)
            with server:
                self.assertIsNone(token_of(server))
                status, _, page = request(server, "GET", "/tessil-status")
                self.assertNotIn(b"<form", page)
                cases = [
                    ("GET", "GET", None, 405),
                    ("POST with any token", "POST",
                     {"runner": "0", "state": "disabled", "token": "0" * 32}, 403),
                ]
                for name, method, body, status in cases:
                    with self.subTest(name):
                        before = refusals(server)
                        got, _, answer = request(server, method, "/tessil-status?manage", body)
                        self.assertEqual(got, status)
                        tessil.wait_until(lambda: refusals(server) > before, seconds=WAIT_SECONDS,
                                          what="the refusal's log line")
                        self.assertEqual(refusals(server), before + 1)
                self.assertIn("management is off", server.errors())
                self.assertEqual(ports_reached(server, 4), {runner.port})


class AcrossGracefulRestart(unittest.TestCase):
    def test_a_drain_set_through_management_survives_a_graceful_restart(self):
        with tessil.Runner() as a, tessil.Runner() as b:
            server = tessil.Server("TessilHost 127.0.0.1 %d\nTessilHost 127.0.0.1 %d\n"
                                   "TessilManage 127.0.0.0/8\n%s" % (a.port, b.port, ROUTE),
                                   children=CHILDREN)
            with server:
                token = token_of(server)
                status, _, answer = manage(server, {"runner": "127.0.0.1:%d" % a.port,
                                                    "state": "draining", "token": token})
                self.assertEqual(status, 200, answer)
                before = server.child_pids()
                server.signal(server.GRACEFUL_RESTART)
                tessil.wait_until(lambda: not set(server.child_pids()) & set(before),
                                  seconds=WAIT_SECONDS, what="the new generation of processes")
                self.assertTrue(tessil.wait_for_port(server.port))
                self.assertEqual(token_of(server), token)  # the same token holds
                for _ in range(FRESH // 2):
                    self.assertEqual(states(server), {a.port: "draining", b.port: "enabled"})
                self.assertEqual(ports_reached(server, FRESH), {b.port})
                self.assertEqual(ports_reached(server, 4, SESSION[0]), {a.port})


if __name__ == "__main__":
    unittest.main()
