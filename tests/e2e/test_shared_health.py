"""One view of every runner per server: what one serving process finds out
about a runner holds for all of them, so a runner host that vanishes costs
only the requests already waiting on it, and a runner that closes its
connections after every answer never costs a GET its answer."""
import http.client
import json
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TESSIL_SOURCE", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "harness"))
import tessil  # noqa: E402
from runners import FaultRunner, black_hole  # noqa: E402

WAIT_SECONDS = 30
CONNECT_TIMEOUT = 2
# Apache with the event MPM and several processes, each of many threads:
# the case where each process kept dead flags of its own.
PROCESSES = 3 if tessil.SERVER == "apache" else None


def run_clients(clients, requests, one_request):
    """Runs requests calls of one_request(client, i) on each of clients
    threads at once: the results, in no particular order."""
    results, lock = [], threading.Lock()

    def client(n):
        state = {}
        for i in range(requests):
            result = one_request(n, i, state)
            with lock:
                results.append(result)
        if state.get("conn"):
            state["conn"].close()

    threads = [threading.Thread(target=client, args=(n,), daemon=True) for n in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(WAIT_SECONDS * 4)
    return results


def runner_json(port, runner_port):
    """The status page's JSON object of the runner on runner_port."""
    page = json.loads(tessil.http(port, "GET", "/tessil-status?json", timeout=WAIT_SECONDS)[2])
    return next(r for r in page["runners"] if r["port"] == runner_port)


class SharedHealth(unittest.TestCase):

    def test_vanished_runner_host(self):
        # A runner host that vanished (its accept queue is full, so connects
        # hang) beside a healthy one; 3 clients send 45 requests whose
        # session names the vanished runner, so that each starts there.
        listener, fillers = black_hole()
        vanished = listener.getsockname()[1]
        try:
            with FaultRunner() as healthy:
                server = tessil.Server("TessilConfigFile conf/tessil.conf\n", children=PROCESSES)
                server.write_file("conf/tessil.conf", """<tessilroot><http-server>
<srun host="127.0.0.1" port="%d" connect-timeout="%d" dead-time="60"/>
<srun host="127.0.0.1" port="%d"/>
<web-app id="/app"><servlet-mapping url-pattern="/*"/></web-app>
</http-server></tessilroot>
""" % (vanished, CONNECT_TIMEOUT, healthy.port))
                with server:
                    began = time.monotonic()
                    seen_down = []

                    def watch():
                        for _ in range(1000):
                            try:
                                if not runner_json(server.port, vanished)["up"]:
                                    seen_down.append(time.monotonic() - began)
                                    return
                            except (OSError, http.client.HTTPException, ValueError) as e:
                                seen_down.append(e)
                                return
                            if time.monotonic() - began > WAIT_SECONDS:
                                return
                            time.sleep(0.05)

                    watcher = threading.Thread(target=watch, daemon=True)
                    watcher.start()

                    def one_request(client, i, state):
                        path = "/app/v?c=%d&i=%d" % (client, i)
                        start = time.monotonic()
                        status, _, body = tessil.http(server.port, "GET", path, timeout=WAIT_SECONDS,
                                                      headers={"Cookie": "JSESSIONID=aaaVANISHED"})
                        return status, body == ("runner " + path).encode(), time.monotonic() - start

                    results = run_clients(3, 15, one_request)
                    watcher.join(WAIT_SECONDS)
                    figures = runner_json(server.port, vanished)
            self.assertEqual(len(results), 45)
            self.assertEqual([r[:2] for r in results], [(200, True)] * 45)
            waited = [r for r in results if r[2] >= CONNECT_TIMEOUT]
            self.assertLessEqual(len(waited), 4, "requests that waited out the connect time-out")
            self.assertLessEqual(figures["failures"]["connect_timeout"], 4, figures)
            self.assertTrue(seen_down, "the status page never said the runner is down")
            self.assertIsInstance(seen_down[0], float, "the status page failed")
            # Down as the first connects time out, give or take a poll.
            self.assertLess(seen_down[0], 2 * CONNECT_TIMEOUT, "the page said down late")
        finally:
            for s in fillers:
                s.close()
            listener.close()

    def test_runner_closes_after_every_answer(self):
        # Every idle connection the module keeps is one the runner already
        # closed: a GET that finds one goes out again on a new connection,
        # never on another idle one, and gets its answer.
        with FaultRunner() as runner:
            route = "TessilHost 127.0.0.1 %d\n<Location /app>\nSetHandler tessil-request\n</Location>\n"
            with tessil.Server(route % runner.port, children=PROCESSES) as server:

                def one_request(client, i, state):
                    path = "/app/c?fault=close_after&c=%d&i=%d" % (client, i)
                    for fresh in (False, True):  # as a browser: a closed keep-alive retried once
                        if fresh or not state.get("conn"):
                            if state.get("conn"):
                                state["conn"].close()
                            state["conn"] = http.client.HTTPConnection("127.0.0.1", server.port,
                                                                       timeout=WAIT_SECONDS)
                        try:
                            state["conn"].request("GET", path)
                            response = state["conn"].getresponse()
                            return response.status, response.read() == ("runner " + path).encode()
                        except (http.client.RemoteDisconnected, BrokenPipeError, ConnectionResetError):
                            continue
                    return None, False

                results = run_clients(64, 8, one_request)
                errors = server.errors()
        self.assertEqual(len(results), 64 * 8)
        self.assertEqual([r for r in results if r != (200, True)], [], errors[-2000:])


if __name__ == "__main__":
    unittest.main()
