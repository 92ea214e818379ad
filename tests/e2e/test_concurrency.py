"""Many requests in flight in one child: a slow or stalled runner holds up
only its own requests, answers never cross between requests, and a stop or
restart lets every request in flight finish."""
import http.client
import json
import os
import resource
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TESSIL_SOURCE", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "harness"))
import tessil  # noqa: E402
from runners import GatedRunner  # noqa: E402

ROUTE = "<Location /app>\nSetHandler tessil-request\n</Location>\n"
WAIT_SECONDS = 30
# Session identifiers whose first three characters name runner 0 and 1.
SESSION = {0: "JSESSIONID=aaaQWERTY", 1: "JSESSIONID=baaQWERTY"}


def runners_conf(*runners):
    return "".join("TessilHost 127.0.0.1 %d\n" % r.port for r in runners) + ROUTE


def send_get(port, path, cookie=None):
    """A connection on which a GET was sent and not yet answered."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT_SECONDS)
    c.request("GET", path, headers={"Cookie": cookie} if cookie else {})
    return c


def answer(c):
    """(status, body) of the answer on c, or (None, b"") when the server
    ended the connection without one; c is closed."""
    try:
        response = c.getresponse()
        return response.status, response.read()
    except (OSError, http.client.HTTPException):
        return None, b""
    finally:
        c.close()


def get_keepalive(c, port, path):
    """GET path on keep-alive connection c (a new one when c is None), as a
    browser does: a reused connection the server closed before answering
    is retried once on a new one.  (status or None, body, connection to
    use next or None)."""
    for fresh in (c is None, True):
        if fresh:
            if c is not None:
                c.close()
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT_SECONDS)
        try:
            c.request("GET", path)
            response = c.getresponse()
            return response.status, response.read(), c
        except (http.client.RemoteDisconnected, BrokenPipeError, ConnectionResetError):
            if fresh:
                break
        except (OSError, http.client.HTTPException):
            break
    c.close()
    return None, b"", None


def closed_by_server(sock):
    """True once the server closes the idle connection sock (bounded)."""
    sock.settimeout(WAIT_SECONDS)
    try:
        return sock.recv(1) == b""
    except socket.timeout:
        return False
    except OSError:
        return True


class OneChild(unittest.TestCase):
    def test_a_held_answer_holds_up_no_other_connection(self):
        with GatedRunner() as runner, tessil.Server(runners_conf(runner), children=1) as server:
            slow = send_get(server.port, "/app/slow?hold")
            self.assertTrue(runner.wait_held(1))
            clients = [http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT_SECONDS)
                       for _ in range(19)]
            for round_ in range(3):
                for i, c in enumerate(clients):
                    c.request("GET", "/app/fast?%d-%d" % (i, round_))
                    response = c.getresponse()
                    self.assertEqual((response.status, response.read()),
                                     (200, b"runner /app/fast?%d-%d" % (i, round_)))
            self.assertEqual(runner.held, 1)  # the slow one is still in flight
            runner.gate.set()
            self.assertEqual(answer(slow), (200, b"runner /app/slow?hold"))
            for c in clients:
                c.close()

    def test_a_stalled_runner_ends_only_its_own_requests(self):
        with GatedRunner("stalled") as stalled, GatedRunner("healthy") as healthy:
            server = tessil.Server(runners_conf(stalled, healthy), children=1, timeout=2)
            with server:
                child = server.child_pids()[0]
                baseline = tessil.settled(lambda: tessil.open_fds(child))
                held = [send_get(server.port, "/app/s?hold%d" % i, SESSION[0]) for i in range(2)]
                self.assertTrue(stalled.wait_held(2))
                status, _, body = tessil.http(server.port, "GET", "/app/h",
                                              headers={"Cookie": SESSION[1]})
                self.assertEqual((status, body), (200, b"healthy /app/h?"))
                for c in held:
                    answer(c)  # ends after Timeout, whatever it brings
                stalled.gate.set()
                self.assert_answers_stay_apart(server, [stalled, healthy])
                # Each runner socket the child holds is one the runners see
                # open: nothing leaked, nothing stacked twice.
                runner_sockets = lambda: stalled.open_now + healthy.open_now  # noqa: E731
                self.assertEqual(tessil.settled(lambda: tessil.open_fds(child) - runner_sockets()), baseline)

    def assert_answers_stay_apart(self, server, runners):
        """Ten clients at once, each on its own keep-alive connection, over
        both runners: every answer is its own request's."""
        wrong = []

        def client(n):
            c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT_SECONDS)
            for i in range(10):
                cookie = SESSION[(n + i) % 2]
                c.request("GET", "/app/c?%d-%d" % (n, i), headers={"Cookie": cookie})
                body = c.getresponse().read()
                name = runners[(n + i) % 2].name
                if body != b"%s /app/c?%d-%d" % (name.encode(), n, i):
                    wrong.append(body)
            c.close()
        threads = [threading.Thread(target=client, args=(n,)) for n in range(10)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(WAIT_SECONDS)
        self.assertEqual(wrong, [])


class RunnerRestart(unittest.TestCase):
    CLIENTS = 64
    REQUESTS = 20

    def test_interleaved_requests_keep_their_answers_across_a_runner_restart(self):
        # Sixty-four keep-alive clients at once over two runners; one runner
        # dies and comes back in the middle.  Only a request in flight across
        # its death may fail; no answer is another request's, and no runner
        # socket outlives what the idle stacks may hold.
        first, second = GatedRunner("first"), GatedRunner("second")
        with first, second, tessil.Server(runners_conf(first, second)) as server:
            child = server.child_pids()[0]
            baseline = tessil.settled(lambda: tessil.open_fds(child))
            records, lock, done = [], threading.Lock(), threading.Semaphore(0)

            def client(n):
                c = None
                for i in range(self.REQUESTS):
                    start = time.monotonic()
                    status, body, c = get_keepalive(c, server.port, "/app/c?id=%d-%d" % (n, i))
                    with lock:
                        records.append((start, time.monotonic(), "%d-%d" % (n, i), status, body))
                    done.release()
                if c:
                    c.close()
            threads = [threading.Thread(target=client, args=(n,)) for n in range(self.CLIENTS)]
            for t in threads:
                t.start()
            for _ in range(self.CLIENTS * self.REQUESTS // 3):
                done.acquire(timeout=WAIT_SECONDS)
            death_began = time.monotonic()
            first.crash()
            death_ended = time.monotonic()
            with GatedRunner("first", port=first.port) as again:
                for t in threads:
                    t.join(WAIT_SECONDS * 2)
                # The idle stacks hold no more than there were requests in
                # flight, and nothing else stays open.
                held = tessil.settled(lambda: tessil.open_fds(child)) - baseline
                self.assertLessEqual(held, self.CLIENTS)
            self.assertNotIn("exit signal", server.errors())  # no child crashed
        self.assertEqual(len(records), self.CLIENTS * self.REQUESTS)
        for start, end, ident, status, body in records:
            own = {b"first /app/c?id=" + ident.encode(), b"second /app/c?id=" + ident.encode()}
            if status == 200 and body in own:
                continue
            self.assertNotIn(b"/app/c?id=", body, "an answer carried another request's body")
            self.assertTrue(start < death_ended and end > death_began,
                            "request %s failed though not in flight when the runner died" % ident)


class IdlePool(unittest.TestCase):
    IN_FLIGHT = 48  # more than a pool of 32 would keep
    LIVE_TIME = 5

    def test_every_runner_connection_is_reused_and_the_pool_shrinks_after_the_load(self):
        # Apache's threads: enough workers for every request in flight.
        extra = {"threads": 64} if tessil.SERVER == "apache" else {}
        with GatedRunner() as runner:
            server = tessil.Server("TessilConfigFile conf/tessil.conf\n" + ROUTE, **extra)
            server.write_file("conf/tessil.conf", """<tessilroot><http-server>
<srun host="127.0.0.1" port="%d" live-time="%d" max-idle="%d"/>
</http-server></tessilroot>
""" % (runner.port, self.LIVE_TIME, 2 * self.IN_FLIGHT))
            with server:
                for wave in range(2):
                    runner.gate.clear()
                    held = [send_get(server.port, "/app/w?hold%d-%d" % (wave, i))
                            for i in range(self.IN_FLIGHT)]
                    self.assertTrue(runner.wait_held(self.IN_FLIGHT))
                    # The second wave finds every connection of the first idle.
                    self.assertEqual(runner.connections, self.IN_FLIGHT)
                    runner.gate.set()
                    for i, c in enumerate(held):
                        self.assertEqual(answer(c), (200, b"runner /app/w?hold%d-%d" % (wave, i)))
                figures = self.figures(server)
                self.assertEqual(figures["max_idle"], 2 * self.IN_FLIGHT)
                self.assertEqual((figures["connections_opened"], figures["reuses"], figures["idle"]),
                                 (self.IN_FLIGHT, self.IN_FLIGHT, self.IN_FLIGHT))
                # One request at a time from now on: what no request takes for a
                # live-time goes, each with the quit packet.
                deadline = time.monotonic() + 6 * self.LIVE_TIME
                shrunk = False
                while not shrunk and time.monotonic() < deadline:
                    self.assertEqual(tessil.http(server.port, "GET", "/app/one")[0], 200)
                    with runner.changed:
                        shrunk = runner.changed.wait_for(lambda: runner.open_now <= 2, 0.5)
                self.assertTrue(shrunk, "%d runner connections still open" % runner.open_now)
                with runner.changed:  # every one closed got the quit packet
                    self.assertEqual(runner.quits, runner.connections - runner.open_now)
                self.assertLessEqual(self.figures(server)["idle"], 2)

    @staticmethod
    def figures(server):
        page = json.loads(tessil.http(server.port, "GET", "/tessil-status?json", timeout=WAIT_SECONDS)[2])
        return page["runners"][0]


class LimitedHttpd(tessil.Httpd):
    """A tessil-httpd started with the descriptor limits (soft, hard)."""

    def __init__(self, limits, *args, **kwargs):
        self.limits = limits
        super().__init__(*args, **kwargs)

    def command(self, *extra):
        return ["prlimit", "--nofile=%d:%d" % self.limits, "--"] + super().command(*extra)


@tessil.tessil_httpd_only("tessil-httpd's own descriptor limit")
class DescriptorLimit(unittest.TestCase):
    def test_the_soft_limit_is_raised_and_a_bounding_limit_is_logged(self):
        hard_here = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        roomy = 2 * 16384 + 64  # room for the most connections a child holds
        cases = [
            # (soft, hard): what the error log says of each child's connections
            ((256, 512), "descriptor limit 512: each child holds at most 224 client connections"),
        ]
        if hard_here == resource.RLIM_INFINITY or hard_here >= roomy:
            cases.append(((1024, roomy), None))
        for (soft, hard), said in cases:
            with self.subTest(soft=soft, hard=hard), GatedRunner() as runner:
                with LimitedHttpd((soft, hard), runners_conf(runner), children=1) as server:
                    for pid in [server.proc.pid] + server.child_pids():
                        with open("/proc/%d/limits" % pid) as f:
                            line = [x for x in f if x.startswith("Max open files")][0]
                        self.assertEqual(line.split()[3:5], [str(hard), str(hard)])
                    self.assertEqual(tessil.http(server.port, "GET", "/app/x")[0], 200)
                    if said:
                        self.assertIn(said, server.errors())
                    else:
                        self.assertNotIn("descriptor limit", server.errors())


class StopAndRestart(unittest.TestCase):
    def test_requests_in_flight_finish(self):
        for kind in ("GRACEFUL_STOP", "GRACEFUL_RESTART"):
            with self.subTest(kind), GatedRunner() as runner:
                server = tessil.Server(runners_conf(runner), children=1)
                with server:
                    idle = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT_SECONDS)
                    idle.request("GET", "/app/first")
                    self.assertEqual(idle.getresponse().read(), b"runner /app/first?")
                    held = [send_get(server.port, "/app/h?hold%d" % i) for i in range(2)]
                    self.assertTrue(runner.wait_held(2))
                    server.signal(getattr(server, kind))
                    # The child closes its idle keep-alive connection once it
                    # is finishing; the held requests are still in flight.
                    self.assertTrue(closed_by_server(idle.sock))
                    runner.gate.set()
                    for i, c in enumerate(held):
                        self.assertEqual(answer(c), (200, b"runner /app/h?hold%d" % i))
                    if kind == "GRACEFUL_STOP":
                        self.assertEqual(server.proc.wait(WAIT_SECONDS), 0)
                    else:
                        status, _, body = tessil.http(server.port, "GET", "/app/after")
                        self.assertEqual((status, body), (200, b"runner /app/after?"))


if __name__ == "__main__":
    unittest.main()
