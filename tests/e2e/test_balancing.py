"""The balancing methods through the real server of several processes: a
Tomcat made slow gets a smaller share under fewest-in-flight and under the
load it reports than under the hashed start; weights 1:3 give shares of
1:3; sessions never move; a runner that reports itself full gets no
request without a session."""
import collections
import http.client
import json
import os
import signal
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TESSIL_SOURCE", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "harness"))
import tessil  # noqa: E402
import tomcat  # noqa: E402
from test_drain import session  # noqa: E402

ROUTE = "<Location /app>\nSetHandler tessil-request\n</Location>\n"
CHILDREN = 3
WAIT_SECONDS = 30
METHODS = ("hashed", "least-busy", "reported-load")
SLOW_MS = 40


def server_with(method, runners, extra=""):
    """A started server of several processes whose configuration file
    balances by method over runners: [(port, attributes)]."""
    server = tessil.Server("TessilConfigFile conf/tessil.conf\n" + ROUTE + extra, children=CHILDREN,
                           timeout=WAIT_SECONDS)
    lines = "\n".join('<srun host="127.0.0.1" port="%d" %s/>' % runner for runner in runners)
    server.write_file("conf/tessil.conf", "<tessilroot><http-server><balance>%s</balance>\n%s\n"
                      "</http-server></tessilroot>\n" % (method, lines))
    return server.__enter__()


def spread(server, path, requests, clients, cookie=None):
    """Who answered requests GETs of path from clients at once: a Counter
    of the answers' first lines (a status other than 200 counts as such)."""
    answers = collections.Counter()
    lock = threading.Lock()

    def client(n):
        for _ in range(n):
            status, _, body = tessil.http(server.port, "GET", path,
                                          headers={"Cookie": cookie} if cookie else {}, timeout=WAIT_SECONDS)
            first = body.decode(errors="replace").split("\n", 1)[0] if status == 200 else "status %d" % status
            with lock:
                answers[first] += 1

    threads = [threading.Thread(target=client, args=(requests // clients,)) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(WAIT_SECONDS * 10)
    return answers


def in_flight(server):
    """Exchanges under way, by the status page's counters."""
    status, _, body = tessil.http(server.port, "GET", "/tessil-status?json", timeout=WAIT_SECONDS)
    return sum(r["in_flight"] for r in json.loads(body)["runners"]) if status == 200 else -1


def demo_port(line):
    """The port of the srun-demo whose echo page begins with line."""
    return int(line.split(": ")[1]) if line.startswith("runner-port: ") else line


class SlowTomcat(unittest.TestCase):
    """Two real Tomcats, one of which answers SLOW_MS late."""

    @classmethod
    def setUpClass(cls):
        cls.tomcats = tomcat.started([tomcat.Tomcat("fast"),
                                      tomcat.Tomcat("slow", jvm_options=["-Dtessil.slow.ms=%d" % SLOW_MS])])

    @classmethod
    def tearDownClass(cls):
        for t in cls.tomcats:
            t.cleanup()

    def test_the_slow_one_gets_less_by_traffic_than_by_the_hashed_start(self):
        # No idle connections: under the hashed start a process would
        # otherwise send a request to whichever runner it holds one to,
        # and which that is depends on where earlier requests landed.
        # Without them each method's order alone decides.
        shares = {}
        for method in METHODS:
            server = server_with(method, [(t.srun_port, 'max-idle="0" secret-file="%s"' % t.secret_file)
                                          for t in self.tomcats])
            try:
                answers = spread(server, "/app/slow", 800, 8)
            finally:
                server.__exit__(None, None, None)
            self.assertEqual(sum(answers.values()), 800)
            self.assertEqual(set(answers), {"fast", "slow"}, answers)
            shares[method] = answers["slow"] / 800
        print("\nthe slow Tomcat's share: %s" % ", ".join("%s %.3f" % m for m in shares.items()))
        self.assertGreater(shares["hashed"], 0.35, shares)
        for method in ("least-busy", "reported-load"):
            self.assertLess(shares[method], shares["hashed"] - 0.1, shares)


class Demo(unittest.TestCase):
    """srun-demo runners: fast, and told what load to report."""

    def runners(self, *args):
        started = [tessil.Runner(args=a).start() for a in args]
        for r in started:
            self.addCleanup(r.stop)
        return started

    def test_weights_1_to_3(self):
        light, heavy = self.runners((), ())
        for method in ("hashed", "least-busy"):
            with self.subTest(method):
                server = server_with(method, [(light.port, 'weight="1"'), (heavy.port, 'weight="3"')])
                try:
                    answers = spread(server, "/app/w", 2000, 1)
                finally:
                    server.__exit__(None, None, None)
                ports = {demo_port(line): n for line, n in answers.items()}
                self.assertEqual(sum(ports.values()), 2000, answers)
                print("\n%s, weights 1:3: %d : %d" % (method, ports.get(light.port, 0), ports.get(heavy.port, 0)))
                # 2,000 draws stray about 1 % from the share; ignored or
                # swapped weights give 0.5 or 0.25.
                self.assertAlmostEqual(ports.get(heavy.port, 0) / 2000, 0.75, delta=0.06)

    def test_a_process_killed_with_a_request_under_way_leaves_it_uncounted(self):
        # The process that takes over a dead one's figures gives back what it
        # had under way: else its runner would count one request for ever,
        # and the fewest-in-flight order pass it over while the other is
        # quiet.  One process, so the next one takes its figures over.
        first, second = self.runners((), ())
        server = tessil.Server("TessilConfigFile conf/tessil.conf\n" + ROUTE, children=1, timeout=WAIT_SECONDS)
        server.write_file("conf/tessil.conf", "<tessilroot><http-server><balance>least-busy</balance>\n"
                          '<srun host="127.0.0.1" port="%d"/>\n<srun host="127.0.0.1" port="%d"/>\n'
                          "</http-server></tessilroot>\n" % (first.port, second.port))
        with server:
            child = server.child_pids()[0]
            held = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT_SECONDS)
            held.request("GET", "/app/held?delay=600000")
            tessil.wait_until(lambda: in_flight(server) == 1, WAIT_SECONDS, "the held request to reach a runner")
            os.kill(child, signal.SIGKILL)
            tessil.wait_until(lambda: server.child_pids() and child not in server.child_pids(), WAIT_SECONDS,
                              "another process to serve")
            held.close()
            answers = spread(server, "/app/after", 40, 1)
        ports = {demo_port(line): n for line, n in answers.items()}
        self.assertEqual(sum(ports.values()), 40, answers)
        self.assertGreater(min(ports.get(first.port, 0), ports.get(second.port, 0)), 0, answers)

    def test_sessions_stay_and_a_full_runner_takes_none_without_one(self):
        full, other = self.runners(("--load", "1000"), ())
        for method in METHODS:
            with self.subTest(method):
                server = server_with(method, [(full.port, ""), (other.port, "")])
                try:
                    # Its first answer tells the module it is full.
                    first = spread(server, "/app/s?delay=5", 8, 4, cookie=session(0))
                    self.assertEqual({demo_port(k): v for k, v in first.items()}, {full.port: 8})
                    results = {}

                    def run(name, cookie):
                        results[name] = spread(server, "/app/s?delay=5", 200, 4, cookie=cookie)

                    threads = [threading.Thread(target=run, args=(name, cookie))
                               for name, cookie in (("none", None), ("full", session(0)), ("other", session(1)))]
                    for t in threads:
                        t.start()
                    for t in threads:
                        t.join(WAIT_SECONDS * 10)
                finally:
                    server.__exit__(None, None, None)
                got = {name: {demo_port(k): v for k, v in answers.items()} for name, answers in results.items()}
                self.assertEqual(got, {"none": {other.port: 200}, "full": {full.port: 200},
                                       "other": {other.port: 200}})


if __name__ == "__main__":
    unittest.main()
