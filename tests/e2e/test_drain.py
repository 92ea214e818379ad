"""Drain, disable and slow start of runners set in the configuration file,
through a server of several processes: where requests with and without a
session go, what the status page, its JSON and its metrics show, across a
runner's death and graceful restarts."""
import contextlib
import json
import os
import statistics
import string
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TESSIL_SOURCE", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "harness"))
import tessil  # noqa: E402
from runners import GatedRunner  # noqa: E402
from test_metrics import parse_metrics  # noqa: E402

ROUTE = "<Location /app>\nSetHandler tessil-request\n</Location>\n"
CHILDREN = 2
WAIT_SECONDS = 30
# The runner closes its connection after each answer: no idle connection
# draws a request to the runner that has one, so every request without a
# session is dealt out anew among the runners that may take it.
FRESH = "/app/x?end=X"
INDEX_ALPHABET = string.ascii_lowercase + string.ascii_uppercase + string.digits + "_/"
SLOW_START = 10


def session(index):
    """A session cookie that names the runner of index (three characters,
    the least significant first)."""
    return "JSESSIONID=%s%s%sTESTSESSION" % tuple(INDEX_ALPHABET[(index >> s) & 63] for s in (0, 6, 12))


def config(runners):
    """The configuration file: one <srun> per (port, attributes)."""
    lines = ['<srun host="127.0.0.1" port="%d" %s/>' % (port, attributes) for port, attributes in runners]
    return "<tessilroot><http-server>\n%s\n</http-server></tessilroot>\n" % "\n".join(lines)


def server_with(runners):
    """A server of several processes on the configuration file of runners,
    not started yet."""
    server = tessil.Server("TessilConfigFile conf/tessil.conf\n" + ROUTE, children=CHILDREN)
    server.write_file("conf/tessil.conf", config(runners))
    return server


def get(server, path, cookie=None):
    return tessil.http(server.port, "GET", path, headers={"Cookie": cookie} if cookie else {},
                       timeout=WAIT_SECONDS)


def answered_by(server, cookie=None, path=FRESH):
    """(status, the port of the srun-demo that answered, or None)."""
    status, _, body = get(server, path, cookie)
    first = body.decode(errors="replace").split("\n", 1)[0]
    return status, int(first.split(": ")[1]) if first.startswith("runner-port: ") else None


def runners_json(server):
    """The JSON's runners by port."""
    status, _, body = get(server, "/tessil-status?json")
    if status != 200:
        raise AssertionError("the JSON answered %s" % status)
    return {r["port"]: r for r in json.loads(body)["runners"]}


def page_row(server, port):
    """The row of the runner on port in the page's table of figures."""
    page = get(server, "/tessil-status")[2].decode()
    start = page.index("<tr><td>127.0.0.1:%d<td>" % port)
    return page[start:page.index("</tr>", start)]


def state_samples(server):
    """{port: the state with value 1} from the metrics, and every runner
    has exactly one."""
    held = {}
    for name, labels, value in parse_metrics(get(server, "/tessil-status?metrics")[2].decode()):
        if name == "tessil_runner_state" and value == 1:
            port = int(labels["runner"].rsplit(":", 1)[1])
            if port in held:
                raise AssertionError("two states hold for runner %d: %s and %s"
                                     % (port, held[port], labels["state"]))
            held[port] = labels["state"]
    return held


def graceful_restart(server):
    """Restarts gracefully and returns once only processes of the new
    generation serve."""
    before = set(server.child_pids())
    server.signal(server.GRACEFUL_RESTART)

    def renewed():
        now = set(server.serving_pids())
        return now and not now & before
    tessil.wait_until(renewed, seconds=WAIT_SECONDS, what="the serving processes of the new generation")


class States(unittest.TestCase):
    def test_each_state_in_routing_page_json_and_metrics(self):
        # The runner's state in the file; the word every view shows; where
        # requests of its sessions go (itself, or another); whether requests
        # without a session reach it.
        cases = [
            ("enabled", "up", True, True),
            ("draining", "draining", True, False),
            ("disabled", "disabled", False, False),
            ("enabled", "up", True, True),
        ]
        with contextlib.ExitStack() as stack:
            ports = [stack.enter_context(tessil.Runner()).port for _ in cases]
            server = server_with([(p, 'state="%s"' % c[0]) for p, c in zip(ports, cases)])
            with server:
                fresh = [answered_by(server) for _ in range(60)]
                self.assertEqual([s for s, _ in fresh], [200] * len(fresh))
                reached = {p for _, p in fresh}
                held = state_samples(server)
                figures = runners_json(server)
                for index, (state, word, keeps_sessions, takes_fresh) in enumerate(cases):
                    port = ports[index]
                    with self.subTest(state=state, index=index):
                        served = {answered_by(server, session(index))[1] for _ in range(8)}
                        if keeps_sessions:
                            self.assertEqual(served, {port})
                        else:  # to a runner that takes any request
                            self.assertLessEqual(served, {ports[i] for i, c in enumerate(cases) if c[3]})
                        self.assertEqual(port in reached, takes_fresh)
                        self.assertEqual(figures[port]["state"], word)
                        self.assertEqual(held[port], word)
                        self.assertIn("<td>%s<td" % word, page_row(server, port))
                        if state == "disabled":  # not even a request of its own sessions
                            self.assertEqual(runners_json(server)[port]["requests"], 0)


    def test_no_runner_takes_the_request(self):
        # Every runner draining or disabled: a request without a session
        # finds none, gets the connection-failure 503, and says why in the
        # error log, though no connect failed.
        with tessil.Runner() as drained, tessil.Runner() as disabled:
            server = server_with([(drained.port, 'state="draining"'), (disabled.port, 'state="disabled"')])
            with server:
                self.assertEqual(answered_by(server), (503, None))
                tessil.wait_until(lambda: "no runner takes the request" in server.errors(),
                                  seconds=WAIT_SECONDS, what="the log line")


class Drain(unittest.TestCase):
    def test_page_shows_requests_in_flight_and_the_last_session_request(self):
        with GatedRunner("draining") as draining, tessil.Runner() as other:
            server = server_with([(draining.port, 'state="draining"'), (other.port, "")])
            with server:
                before = time.time()
                self.assertEqual(get(server, "/app/quick", session(0))[::2], (200, b"draining /app/quick?"))
                held = {}
                client = threading.Thread(
                    target=lambda: held.update(answer=get(server, "/app/h?hold", session(0))))
                client.start()
                try:
                    self.assertTrue(draining.wait_held(1), "the request was not held by the draining runner")
                    after = time.time()
                    figures = runners_json(server)[draining.port]
                    self.assertEqual((figures["state"], figures["in_flight"]), ("draining", 1))
                    self.assertTrue(int(before) <= figures["last_session"] <= after, (before, figures, after))
                    row = page_row(server, draining.port)
                    self.assertIn("<td>draining<td", row)
                    when = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(figures["last_session"]))
                    self.assertIn("<td>%s<td" % when, row)
                finally:
                    draining.gate.set()
                    client.join(WAIT_SECONDS)
                self.assertEqual(held["answer"][::2], (200, b"draining /app/h?hold"))
                tessil.wait_until(lambda: runners_json(server)[draining.port]["in_flight"] == 0,
                                  what="the held request to end")
                # The other runner's sessions are not its: it shows none.
                self.assertEqual(answered_by(server, session(1))[1], other.port)
                self.assertEqual(runners_json(server)[other.port]["last_session"], 0)

    def test_its_sessions_fail_over_when_it_dies(self):
        with tessil.Runner() as draining, tessil.Runner() as other:
            server = server_with([(draining.port, 'state="draining"'), (other.port, "")])
            with server:
                self.assertEqual(answered_by(server, session(0)), (200, draining.port))
                draining.kill()
                for _ in range(6):
                    self.assertEqual(answered_by(server, session(0)), (200, other.port))
                    self.assertEqual(answered_by(server), (200, other.port))

    def test_survives_a_graceful_restart_and_ends_with_the_file(self):
        # The state in the file before each restart (None: none yet); the
        # word it shows after; whether requests without a session reach it.
        phases = [(None, "draining", False), ("draining", "draining", False), ("enabled", "up", True)]
        with tessil.Runner() as runner, tessil.Runner() as other:
            server = server_with([(runner.port, 'state="draining"'), (other.port, "")])
            with server:
                for state, word, takes_fresh in phases:
                    with self.subTest(state=state):
                        if state:
                            server.write_file("conf/tessil.conf",
                                              config([(runner.port, 'state="%s"' % state), (other.port, "")]))
                            graceful_restart(server)
                        self.assertEqual(runners_json(server)[runner.port]["state"], word)
                        for _ in range(4):
                            self.assertEqual(answered_by(server, session(0)), (200, runner.port))
                        fresh = [answered_by(server) for _ in range(40)]
                        self.assertEqual({s for s, _ in fresh}, {200})
                        self.assertEqual(runner.port in {p for _, p in fresh}, takes_fresh)


class Traffic:
    """Clients that send requests without a session until stopped (bounded
    in count and time), recording when each was answered and by whom, and
    a reader of the JSON recording the state of the runner on port."""

    CLIENTS = 4

    def __init__(self, server, port):
        self.server, self.port = server, port
        self.answers, self.samples, self.wrong = [], [], []
        self.halt = threading.Event()
        self.threads = [threading.Thread(target=self.guarded, args=(work,))
                        for work in [self.client] * self.CLIENTS + [self.reader]]

    def guarded(self, work):
        try:
            work()
        except Exception as e:  # noqa: BLE001 -- reported by the test, not lost with the thread
            self.wrong.append(repr(e))

    def client(self):
        for _ in range(200000):
            if self.halt.is_set():
                return
            status, port = answered_by(self.server)
            if status != 200:
                self.wrong.append(status)
            self.answers.append((time.monotonic(), port))

    def reader(self):
        for _ in range(10000):
            if self.halt.wait(0.2):
                return
            runner = runners_json(self.server).get(self.port)
            at = time.monotonic()  # the server's answer comes as it reads the share
            state, share = (runner["state"], runner["slow_start_share"]) if runner else (None, None)
            self.samples.append((at, state, share))

    def start(self):
        for t in self.threads:
            t.start()

    def stop(self):
        self.halt.set()
        for t in self.threads:
            if t.ident:
                t.join(WAIT_SECONDS)

    def wait_answers(self, count):
        tessil.wait_until(lambda: len(self.answers) >= count, seconds=WAIT_SECONDS, what="%d answers" % count)

    def wait_started_and_up(self):
        """Until the runner was seen starting, and then up for a second."""
        def done():
            if self.wrong:
                raise AssertionError("the traffic met %s" % self.wrong[:5])
            starting = [at for at, state, _ in self.samples if state == "starting"]
            up = [at for at, state, _ in self.samples if state == "up" and starting and at > starting[-1]]
            return up and up[-1] - up[0] >= 1
        tessil.wait_until(done, seconds=WAIT_SECONDS + SLOW_START, what="the runner's slow start to end")


STARTING = 'slow-start="%d" dead-time="5"' % SLOW_START


class SlowStart(unittest.TestCase):
    def restart_with_it(self, server, starting, other, traffic):
        traffic.start()
        traffic.wait_answers(50)
        server.write_file("conf/tessil.conf", config([(other.port, ""), (starting.port, STARTING)]))
        graceful_restart(server)
        return time.monotonic()  # from here on only processes that know the runner answer

    def revive(self, server, starting, other, traffic):
        # Both die, and one request then marks both dead; the other comes
        # back first (a request of its session tries it in the last pass),
        # the starting one after its dead time, with its slow start.
        starting.kill()
        other.kill()
        self.assertEqual(answered_by(server)[0], 503)
        figures = runners_json(server)
        self.assertEqual([figures[p]["state"] for p in (starting.port, other.port)], ["down", "down"])
        starting.start()
        other.start()
        self.assertEqual(answered_by(server, session(0)), (200, other.port))
        traffic.start()
        return None  # every process knows the runner

    def test_share_grows_over_the_window(self):
        # How the runner joins; what the file says of it at first (None:
        # nothing); what makes it join.
        cases = [
            ("added by a graceful restart", None, self.restart_with_it),
            ("enabled by the file after it was disabled", 'state="disabled"', self.restart_with_it),
            ("back after it was dead", "", self.revive),
        ]
        for name, attributes, trigger in cases:
            with self.subTest(name), tessil.Runner() as starting, tessil.Runner() as other:
                named = [] if attributes is None else [(starting.port, STARTING + " " + attributes)]
                server = server_with([(other.port, "")] + named)
                with server:
                    traffic = Traffic(server, starting.port)
                    try:
                        known = trigger(server, starting, other, traffic)
                        traffic.wait_started_and_up()
                    finally:
                        traffic.stop()
                    self.check(traffic, starting.port, known)

    def check(self, traffic, port, known):
        self.assertEqual(traffic.wrong, [])
        samples = traffic.samples
        starting = [(at, share) for at, state, share in samples if state == "starting"]
        self.assertTrue(starting, "never seen starting: %s" % samples)
        self.assertTrue(all(0 <= share < 1 for _, share in starting), starting)
        shares = [share for _, share in starting]
        self.assertEqual(shares, sorted(shares), "the share shrank")
        # Once up after its start, it stays up with its whole share.
        since = next(i for i, s in enumerate(samples) if s[1] == "starting")
        later = [s[1:] for s in samples[since:] if s[1] != "starting"]
        self.assertTrue(later and all(s == ("up", 1.0) for s in later), later)
        # When the window began, from what the JSON said of the share.
        begun = statistics.median(at - share * SLOW_START for at, share in starting if share > 0)
        # A graceful restart begins the window as the file is read; Apache
        # starts the processes of the new generation a second or two later.
        # The first step is the first second in which every process that
        # answers knows the runner.
        first = max(0, known - begun) if known else 0
        self.assertLessEqual(first, 3, "the server took %.1f s of the window to serve again" % first)
        steps = [(first, first + 1), (first + 1, 5), (5, SLOW_START), (SLOW_START, 1e9)]
        taken = []
        for low, high in steps:
            within = [p for at, p in traffic.answers if low <= at - begun < high]
            self.assertGreaterEqual(len(within), 20, "too few answers from %.1f s to %.1f s of the window"
                                    % (low, high))
            taken.append(round(sum(p == port for p in within) / len(within), 3))
        self.assertLessEqual(taken[0], 0.2, "its part of the answers in each step: %s" % taken)
        self.assertTrue(taken[0] < taken[1] < taken[2], "its part of the answers in each step: %s" % taken)
        self.assertGreater(taken[3], taken[1], "its part of the answers in each step: %s" % taken)


if __name__ == "__main__":
    unittest.main()
