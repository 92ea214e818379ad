"""Runners that join and leave while the real server runs, with several
serving processes: signed announcements (the runner link's secret over a
time and the body), management's add and remove, each refusal with one
log line and nothing changed, a session that follows its runner's own
index, removal by the checks and for silence, and a registered runner
that outlives a graceful restart."""
import hashlib
import hmac
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TESSIL_SOURCE", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "harness"))
import tessil  # noqa: E402
import tomcat  # noqa: E402
from test_manage import FRESH, WAIT_SECONDS, manage, ports_reached, request, token_of  # noqa: E402

ROUTE = "<Location /app>\nSetHandler tessil-request\n</Location>\n"
CHILDREN = 3
SECRET = b"the runners' own secret"
STRANGER = "127.0.0.2"
DIGITS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_/"
DIR = None


def setUpModule():
    global DIR
    DIR = tempfile.mkdtemp(prefix="tessil-registration-")
    with open(os.path.join(DIR, "secret"), "wb") as f:
        f.write(SECRET + b"\n")
    os.chmod(os.path.join(DIR, "secret"), 0o600)


def tearDownModule():
    shutil.rmtree(DIR, ignore_errors=True)


def encoded(index):
    """The three characters a session id begins with to name index."""
    return "".join(DIGITS[(index >> (6 * i)) & 63] for i in range(3))


def session(index):
    """A session cookie naming index, as the runner that carries it makes one."""
    return "JSESSIONID=%sRegisteredSession" % encoded(index)


def registered_server(registration="", extra="", children=CHILDREN):
    server = tessil.Server("TessilConfigFile conf/tessil.conf\nTessilManage 127.0.0.1\n" + ROUTE + extra,
                           children=children, timeout=WAIT_SECONDS)
    server.write_file("conf/tessil.conf",
                      # By traffic: idle connections first would keep a quiet run on one runner.
                      "<tessilroot><http-server><balance>least-busy</balance>"
                      '<registration secret-file="%s/secret" allow="127.0.0.1" %s/>'
                      "</http-server></tessilroot>\n" % (DIR, registration))
    return server


def signed(body, seconds=None, secret=SECRET):
    """The headers of an announcement of body (bytes), signed at seconds."""
    seconds = int(time.time()) if seconds is None else seconds
    mac = hmac.new(secret, b"%d." % seconds + body, hashlib.sha256).hexdigest()
    return {"Content-Type": "application/json", "X-Tessil-Signature": "t=%d, v=%s" % (seconds, mac)}


def announce(server, port, index, state="enabled", source=None, **extra):
    # Two of one second differ by their sequence: the same body and time again is a replay.
    body = json.dumps(dict({"host": "127.0.0.1", "port": port, "index": index, "state": state,
                            "sequence": time.monotonic_ns()}, **extra)).encode()
    return request(server, "POST", "/tessil-status?announce", body, signed(body), source)


def runners(server):
    """{port: (index, origin, state)} of the JSON, as the answering process sees it."""
    status, _, body = request(server, "GET", "/tessil-status?json")
    assert status == 200, status
    return {r["port"]: (r["index"], r["origin"], r["state"]) for r in json.loads(body)["runners"]}


def refusals(server, what):
    return server.errors().count("%s refused" % what)


class Announced(unittest.TestCase):
    """Two srun-demos that announce themselves to a server of several
    processes, which checks its registered runners every second."""

    @classmethod
    def setUpClass(cls):
        # Class cleanups run last first, also when a later step fails.
        cls.a = tessil.Runner().start()
        cls.addClassCleanup(cls.a.stop)
        cls.b = tessil.Runner().start()
        cls.addClassCleanup(cls.b.stop)
        server = registered_server('check-interval="1" check-fall="1" remove-after="2"')
        cls.addClassCleanup(server.cleanup)
        cls.server = server.__enter__()
        cls.addClassCleanup(cls.server.__exit__, None, None, None)
        cls.token = token_of(cls.server)

    def setUp(self):
        for runner, index in ((self.a, 9), (self.b, 2)):
            status, _, answer = announce(self.server, runner.port, index)
            self.assertEqual(status, 200, answer)
        tessil.wait_until(lambda: runners(self.server) == {self.a.port: (9, "registered", "up"),
                                                           self.b.port: (2, "registered", "up")},
                          seconds=WAIT_SECONDS, what="both runners up")

    def tearDown(self):
        for runner, index in ((self.a, 9), (self.b, 2)):
            announce(self.server, runner.port, index, "gone")

    def test_every_process_sends_to_them_and_a_session_follows_its_runners_index(self):
        self.assertEqual(json.loads(announce(self.server, self.a.port, 9)[2]),
                         {"runner": "127.0.0.1:%d" % self.a.port, "index": 9, "state": "enabled",
                          "was": "enabled"})
        for _ in range(FRESH // 4):
            self.assertEqual(runners(self.server)[self.a.port], (9, "registered", "up"))
        seen = set()
        deadline = time.monotonic() + WAIT_SECONDS
        while seen != {self.a.port, self.b.port} and time.monotonic() < deadline:
            seen |= ports_reached(self.server, 4)
        self.assertEqual(seen, {self.a.port, self.b.port})
        # The index is the runner's own: a listed before b, b's index lower.
        self.assertEqual(ports_reached(self.server, FRESH, session(9)), {self.a.port})
        self.assertEqual(ports_reached(self.server, FRESH, session(2)), {self.b.port})

    def test_draining_then_gone(self):
        status, _, answer = announce(self.server, self.a.port, 9, "draining", load=500)
        self.assertEqual((status, json.loads(answer)["was"]), (200, "enabled"), answer)
        for _ in range(FRESH // 4):
            self.assertEqual(runners(self.server)[self.a.port], (9, "registered", "draining"))
        self.assertEqual(ports_reached(self.server, FRESH), {self.b.port})
        self.assertEqual(ports_reached(self.server, 4, session(9)), {self.a.port}, "its sessions stay")
        status, _, answer = announce(self.server, self.a.port, 9, "gone")
        self.assertEqual(json.loads(answer), {"runner": "127.0.0.1:%d" % self.a.port, "index": 9,
                                              "state": "gone", "was": "draining"})
        for _ in range(FRESH // 4):
            self.assertNotIn(self.a.port, runners(self.server))
        self.assertEqual(ports_reached(self.server, 4, session(9)), {self.b.port}, "its sessions go on")
        self.assertIn("left registration: its runner announced it is gone", self.server.errors())

    def test_management_adds_and_removes_runners(self):
        c = tessil.Runner().start()
        try:
            add = {"action": "add", "host": "127.0.0.1", "port": c.port, "index": 40, "token": self.token}
            status, _, answer = manage(self.server, json.dumps(add), {"Content-Type": "application/json"})
            self.assertEqual(status, 200, answer)
            tessil.wait_until(lambda: runners(self.server).get(c.port) == (40, "registered", "up"),
                              seconds=WAIT_SECONDS, what="the added runner up")
            self.assertEqual(ports_reached(self.server, 4, session(40)), {c.port})
            status, _, answer = manage(self.server, {"action": "remove", "runner": "40", "token": self.token})
            self.assertEqual(status, 200, answer)
            self.assertEqual(json.loads(answer)["state"], "removed")
            for _ in range(FRESH // 4):
                self.assertNotIn(c.port, runners(self.server))
        finally:
            c.stop()

    def test_refusals_change_nothing_and_leave_one_line_each(self):
        body = json.dumps({"host": "127.0.0.1", "port": self.a.port, "index": 9, "state": "draining"}).encode()
        now = int(time.time())
        taken = json.dumps({"host": "127.0.0.1", "port": 1, "index": 9}).encode()
        wrong_mac = dict(signed(body), **{"X-Tessil-Signature": "t=%d, v=%s" % (now, "0" * 64)})
        again = json.dumps({"host": "127.0.0.1", "port": self.a.port, "index": 9}).encode()
        again_headers = signed(again)
        self.assertEqual(request(self.server, "POST", "/tessil-status?announce", again, again_headers)[0], 200)
        cases = [
            # name, method, body, headers, source, status, reason in the answer
            ("GET", "GET", None, None, None, 405, "only POST"),
            ("a client the registration does not allow", "POST", body, signed(body), STRANGER, 403,
             "not among the registration's allow"),
            ("no signature", "POST", body, {"Content-Type": "application/json"}, None, 403, "no signature"),
            ("a signature of another secret", "POST", body, signed(body, secret=b"a guess"), None, 403,
             "wrong signature"),
            ("a signature of another body", "POST", body + b" ", signed(body), None, 403, "wrong signature"),
            ("a signature that is no signature", "POST", body, dict(signed(body), **{"X-Tessil-Signature": "x"}),
             None, 403, "not t=<unix seconds>"),
            ("a wrong signature", "POST", body, wrong_mac, None, 403, "wrong signature"),
            ("an old announcement", "POST", body, signed(body, now - 3600), None, 403, "more than the"),
            ("one from the future", "POST", body, signed(body, now + 3600), None, 403, "ahead of"),
            ("the very announcement again", "POST", again, again_headers, None, 403, "replayed"),
            ("an announcement older than one taken", "POST", body, signed(body, now - 5), None, 403, None),
            ("a form, not JSON", "POST", b"port=1&index=3", dict(signed(b"port=1&index=3"), **{
                "Content-Type": "application/x-www-form-urlencoded"}), None, 415, None),
            ("JSON that is not flat", "POST", b'{"port":{"a":1}}', signed(b'{"port":{"a":1}}'), None, 400,
             "not a flat JSON object"),
            ("no port", "POST", b'{"index":3}', signed(b'{"index":3}'), None, 400, "port must be"),
            ("an index past three characters", "POST", b'{"port":1,"index":262144}',
             signed(b'{"port":1,"index":262144}'), None, 400, "index must be"),
            ("an unknown state", "POST", b'{"port":1,"index":3,"state":"asleep"}',
             signed(b'{"port":1,"index":3,"state":"asleep"}'), None, 400, "state must be"),
            ("a host that is no address", "POST", b'{"host":"tomcat","port":1,"index":3}',
             signed(b'{"host":"tomcat","port":1,"index":3}'), None, 400, "host must be an IPv4 address"),
            ("an index another runner has", "POST", taken, signed(taken), None, 409, "index"),
            ("a body too long", "POST", b'{"pad":"%s"}' % (b"x" * 5000), signed(b"{}"), None, 413, None),
        ]
        expected = {self.a.port: (9, "registered", "up"), self.b.port: (2, "registered", "up")}
        for name, method, data, headers, source, status, reason in cases:
            with self.subTest(name):
                before = refusals(self.server, "announcement")
                got, answer_headers, answer = request(self.server, method, "/tessil-status?announce", data,
                                                      headers, source)
                self.assertEqual(got, status, answer)
                if reason:
                    self.assertIn(reason, json.loads(answer)["error"])
                tessil.wait_until(lambda: refusals(self.server, "announcement") > before,
                                  seconds=WAIT_SECONDS, what="the refusal's log line")
                self.assertEqual(refusals(self.server, "announcement"), before + 1)
                self.assertEqual(runners(self.server), expected)
        self.assertNotIn(SECRET.decode(), self.server.errors())
        add = {"action": "add", "host": "127.0.0.1", "port": 1, "index": 50, "token": self.token}
        cases = [
            ("no token", dict(add, token=""), None, 403, "no token"),
            ("a wrong token", dict(add, token="0" * 32), None, 403, "wrong token"),
            ("a foreign address", add, STRANGER, 403, "not a TessilManage address"),
            ("an index another runner has", dict(add, index=2), None, 409, "index"),
            ("no index", dict(add, index="x"), None, 400, "no index"),
            ("no host", dict(add, host="tomcat"), None, 400, "no host"),
            ("an unknown action", dict(add, action="replace"), None, 400, "no action"),
        ]
        for name, body, source, status, reason in cases:
            with self.subTest(name):
                before = refusals(self.server, "management")
                got, _, answer = manage(self.server, body, source=source)
                self.assertEqual(got, status, answer)
                self.assertIn(reason, json.loads(answer)["error"])
                tessil.wait_until(lambda: refusals(self.server, "management") > before,
                                  seconds=WAIT_SECONDS, what="the refusal's log line")
                self.assertEqual(refusals(self.server, "management"), before + 1)
                self.assertEqual(runners(self.server), expected)

    def test_a_runner_its_checks_find_down_goes(self):
        c = tessil.Runner().start()
        try:
            self.assertEqual(announce(self.server, c.port, 30)[0], 200)
            tessil.wait_until(lambda: runners(self.server).get(c.port) == (30, "registered", "up"),
                              seconds=WAIT_SECONDS, what="the runner up")
        finally:
            c.stop()
        tessil.wait_until(lambda: c.port not in runners(self.server), seconds=WAIT_SECONDS,
                          what="the runner gone")
        self.assertIn("runner 127.0.0.1:%d: left registration: its checks found it down for 2 s" % c.port,
                      self.server.errors())


class AnnouncingTomcat(unittest.TestCase):
    """A Tomcat whose connector announces itself, started after the web
    server: it joins, its sessions name its own index, and its stop drains
    it before it goes."""

    def test_a_tomcat_joins_its_sessions_name_its_index_and_its_stop_drains_it(self):
        with registered_server('slow-start="1"') as server:
            t = tomcat.Tomcat("tomcat-announcing", secret=SECRET.decode(), connector={
                "runnerIndex": 12, "announceTo": "http://127.0.0.1:%d/tessil-status" % server.port,
                "announceInterval": 1, "drainTimeout": 2})
            try:
                t.start()
                tessil.wait_until(lambda: runners(server).get(t.srun_port, (0, 0, ""))[2] in ("starting", "up"),
                                  seconds=WAIT_SECONDS, what="the Tomcat registered and enabled")
                status, headers, body = request(server, "GET", "/app/session")
                self.assertEqual(status, 200, body)
                cookie = tessil.header(headers, "Set-Cookie").split(";")[0]
                self.assertTrue(cookie.startswith("JSESSIONID=" + encoded(12)), cookie)
                for count in (2, 3):
                    status, _, body = request(server, "GET", "/app/session", headers={"Cookie": cookie})
                    self.assertIn(b"count=%d" % count, body)
                t.stop()
                errors = server.errors()
                name = "runner 127.0.0.1:%d:" % t.srun_port
                draining = errors.find(name + " draining by announcement")
                gone = errors.find(name + " left registration: its runner announced it is gone")
                self.assertTrue(0 <= draining < gone, errors[-3000:])
                self.assertNotIn(t.srun_port, runners(server))
                self.assertNotIn("did not take the announcement", t.output())
            finally:
                t.cleanup()


class Silence(unittest.TestCase):
    def test_a_runner_not_heard_from_goes_and_one_management_added_stays(self):
        with tessil.Runner() as a, tessil.Runner() as b, registered_server('expire="2"') as server:
            self.assertEqual(announce(server, a.port, 1)[0], 200)
            add = {"action": "add", "host": "127.0.0.1", "port": b.port, "index": 2, "token": token_of(server)}
            self.assertEqual(manage(server, add)[0], 200)
            tessil.wait_until(lambda: a.port not in runners(server), seconds=WAIT_SECONDS,
                              what="the silent runner gone")
            self.assertIn("left registration: nothing heard from it for 2 s", server.errors())
            self.assertIn(b.port, runners(server), "a runner management added announces nothing")


class AcrossGracefulRestart(unittest.TestCase):
    def test_a_registered_runner_outlives_a_graceful_restart(self):
        with tessil.Runner() as a, registered_server('slow-start="30"') as server:
            self.assertEqual(announce(server, a.port, 7, "starting")[0], 200)
            self.assertEqual(runners(server), {a.port: (7, "registered", "disabled")})
            self.assertEqual(announce(server, a.port, 7)[0], 200)
            self.assertEqual(runners(server), {a.port: (7, "registered", "starting")}, "in its slow start")
            before = server.child_pids()
            server.signal(server.GRACEFUL_RESTART)
            tessil.wait_until(lambda: not set(server.child_pids()) & set(before),
                              seconds=WAIT_SECONDS, what="the new generation of processes")
            self.assertTrue(tessil.wait_for_port(server.port))
            for _ in range(FRESH // 2):
                self.assertEqual(runners(server), {a.port: (7, "registered", "starting")})
            self.assertEqual(ports_reached(server, 4, session(7)), {a.port})


if __name__ == "__main__":
    unittest.main()
