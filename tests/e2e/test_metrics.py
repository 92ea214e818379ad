"""What every runner is doing, counted by all the serving processes: the
status page's figures, its JSON and its Prometheus metrics (read with the
Prometheus client's own parser), whichever process answers."""
import http.client
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TESSIL_SOURCE", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "harness"))
import tessil  # noqa: E402
from runners import FaultRunner  # noqa: E402
from test_faults import black_hole  # noqa: E402

ROUTE = "<Location /app>\nSetHandler tessil-request\n</Location>\n"
SESSION = {0: "JSESSIONID=aaaM", 1: "JSESSIONID=baaM", 2: "JSESSIONID=caaM"}
WAIT_SECONDS = 30

# Debian's python3-prometheus-client, for the system's Python: the samples
# as JSON lists [name, labels, value].
PARSE = """
import json, sys
from prometheus_client.parser import text_string_to_metric_families
print(json.dumps([[s.name, s.labels, s.value]
                  for f in text_string_to_metric_families(sys.stdin.read()) for s in f.samples]))
"""


def parse_metrics(text):
    res = subprocess.run(["/usr/bin/python3", "-c", PARSE], input=text, capture_output=True, text=True,
                         timeout=WAIT_SECONDS)
    if res.returncode != 0:
        raise AssertionError("the Prometheus parser refused the metrics:\n" + res.stderr)
    return json.loads(res.stdout)


def get(port, path, cookie=None):
    return tessil.http(port, "GET", path, headers={"Cookie": cookie} if cookie else {}, timeout=WAIT_SECONDS)


class Counters(unittest.TestCase):
    def test_exact_counts_whichever_process_answers(self):
        refusing = tessil.free_port()
        with FaultRunner("a") as a, FaultRunner("b") as b:
            conf = "TessilHost 127.0.0.1 %d\nTessilHost 127.0.0.1 %d\nTessilHost 127.0.0.1 %d\n%s" % (
                a.port, b.port, refusing, ROUTE)
            with tessil.Server(conf, children=3, timeout=2) as server:
                for i in range(5):
                    self.assertEqual(get(server.port, "/app/a%d" % i, SESSION[0])[0], 200)
                for i in range(3):
                    self.assertEqual(get(server.port, "/app/b%d" % i, SESSION[1])[0], 200)
                # Refused, then served by b, the next in the visit from 2.
                self.assertEqual(get(server.port, "/app/c", SESSION[2])[::2], (200, b"b /app/c?"))
                self.assertEqual(get(server.port, "/app/s?fault=silent", SESSION[0])[0], 504)
                a.gate.set()
                with self.assertRaises(http.client.IncompleteRead):  # cut: the runner reset it
                    get(server.port, "/app/r?fault=reset", SESSION[1])
                expected = {
                    a.port: {"requests": 6, "2xx": 5, "timeout": 1},
                    b.port: {"requests": 5, "2xx": 4, "closed": 1},
                    refusing: {"requests": 0, "connect_refused": 1},
                }
                # Neither refusal nor time-out leaves a runner for dead, but
                # whose last connect or exchange failed is not plainly up.
                failing = {a.port: "timeout", b.port: None, refusing: "connect_refused"}
                for _ in range(6):  # new connections: any of the processes may answer
                    self.check_json(server, expected, failing)
                    self.check_metrics(server, expected)

    def test_a_graceful_restart_keeps_the_counts(self):
        with FaultRunner() as runner:
            server = tessil.Server("TessilHost 127.0.0.1 %d\n%s" % (runner.port, ROUTE), children=2)
            with server:
                for i in range(7):
                    self.assertEqual(get(server.port, "/app/k%d" % i)[0], 200)
                before = server.child_pids()
                server.signal(server.GRACEFUL_RESTART)
                deadline = time.monotonic() + WAIT_SECONDS
                while set(server.child_pids()) & set(before) and time.monotonic() < deadline:
                    time.sleep(0.05)  # the new generation's processes serve from here on
                self.assertEqual(get(server.port, "/app/after")[0], 200)
                page = json.loads(get(server.port, "/tessil-status?json")[2])
                self.assertEqual(page["runners"][0]["requests"], 8)

    def figures(self, runner):
        out = {"requests": runner["requests"]}
        out.update(runner["responses"])
        out.update(runner["failures"])
        return {k: v for k, v in out.items() if v or k == "requests"}

    def check_json(self, server, expected, failing):
        status, headers, body = get(server.port, "/tessil-status?json")
        self.assertEqual((status, tessil.header(headers, "Content-Type")), (200, "application/json"))
        page = json.loads(body)
        got = {r["port"]: self.figures(r) for r in page["runners"]}
        self.assertEqual(got, expected)
        self.assertEqual({r["port"]: (r["up"], r["state"], r["failing_with"]) for r in page["runners"]},
                         {p: (not kind, "failing" if kind else "up", kind or "none")
                          for p, kind in failing.items()})
        self.assertTrue(all(r["in_flight"] == 0 for r in page["runners"]))

    def check_metrics(self, server, expected):
        status, headers, body = get(server.port, "/tessil-status?metrics")
        self.assertEqual((status, tessil.header(headers, "Content-Type")), (200, "text/plain; version=0.0.4"))
        got = {}
        for name, labels, value in parse_metrics(body.decode()):
            port = int(labels["runner"].rsplit(":", 1)[1])
            self.assertEqual(labels["role"], "primary")
            if name == "tessil_runner_requests_total":
                got.setdefault(port, {})["requests"] = value
            elif name in ("tessil_runner_responses_total", "tessil_runner_failures_total") and value:
                got.setdefault(port, {})[labels.get("class") or labels["kind"]] = value
            elif name == "tessil_runner_last_byte_seconds_count":
                responses = sum(v for k, v in expected[port].items() if k.endswith("xx"))
                self.assertEqual(value, responses)
        self.assertEqual(got, expected)


class Page(unittest.TestCase):
    def test_answers_while_a_runner_host_is_gone(self):
        # The probe of a vanished host is bounded by its connect time-out,
        # far below the request's own Timeout.
        listener, fillers = black_hole()
        try:
            with FaultRunner() as healthy:
                server = tessil.Server("TessilConfigFile conf/tessil.conf\n" + ROUTE, timeout=120)
                server.write_file("conf/tessil.conf", """<tessilroot><http-server>
<srun host="127.0.0.1" port="%d" connect-timeout="1"/>
<srun host="127.0.0.1" port="%d"/>
</http-server></tessilroot>
""" % (listener.getsockname()[1], healthy.port))
                with server:
                    status, _, body = tessil.http(server.port, "GET", "/tessil-status", timeout=20)
                    self.assertEqual(status, 200)
                    self.assertIn(b"127.0.0.1:%d (down)" % listener.getsockname()[1], body)
                    self.assertIn(b"127.0.0.1:%d (ok)" % healthy.port, body)
                    # The figures say what requests found, without a test of
                    # their own: up until a request finds the host gone.
                    page = json.loads(tessil.http(server.port, "GET", "/tessil-status?json", timeout=20)[2])
                    self.assertEqual([r["up"] for r in page["runners"]], [True, True])
                    self.assertEqual(get(server.port, "/app/x", SESSION[0])[0], 200)
                    page = json.loads(tessil.http(server.port, "GET", "/tessil-status?json", timeout=20)[2])
                    self.assertEqual([r["up"] for r in page["runners"]], [False, True])
        finally:
            for s in fillers:
                s.close()
            listener.close()

    def test_looking_does_not_change_the_figures(self):
        # A scrape every few seconds must not hide the real connection
        # churn: neither the formats nor the page's live test count.
        def connections(port):
            samples = parse_metrics(get(port, "/tessil-status?metrics")[2].decode())
            return {name: value for name, labels, value in samples
                    if name in ("tessil_runner_connections_opened_total", "tessil_runner_idle_connections",
                                "tessil_runner_connection_reuses_total", "tessil_runner_requests_total")}

        with FaultRunner() as runner:
            with tessil.Server("TessilHost 127.0.0.1 %d\n%s" % (runner.port, ROUTE)) as server:
                self.assertEqual(get(server.port, "/app/x")[0], 200)
                before = connections(server.port)
                self.assertEqual(before["tessil_runner_connections_opened_total"], 1)
                for _ in range(20):
                    for view in ("?metrics", "?json", ""):
                        self.assertEqual(get(server.port, "/tessil-status" + view)[0], 200)
                self.assertEqual(connections(server.port), before)

    def test_configuration_texts_are_escaped_in_every_format(self):
        server = tessil.Server("TessilConfigFile conf/tessil.conf\n")
        server.write_file("conf/tessil.conf", """<tessilroot><http-server>
<web-app id="/q&quot;x"><servlet-mapping url-pattern='/a"b\\c&lt;d'/></web-app>
</http-server></tessilroot>
""")
        with server:
            page = json.loads(tessil.http(server.port, "GET", "/tessil-status?json")[2])
            patterns = [p["pattern"] for p in page["patterns"]]
            self.assertTrue(any('"' in p and "\\" in p for p in patterns), patterns)
            html = tessil.http(server.port, "GET", "/tessil-status")[2]
            self.assertNotIn(b'a"b', html)
            parse_metrics(tessil.http(server.port, "GET", "/tessil-status?metrics")[2].decode())


if __name__ == "__main__":
    unittest.main()
