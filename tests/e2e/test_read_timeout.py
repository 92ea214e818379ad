"""A runner's read-timeout: a runner that goes silent with requests in
flight answers each of them with 504 within its read-timeout, not the
server's whole Timeout, with one log line each and the time-outs counted;
an answer cut off after its head leaves the connection cut."""
import json
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TESSIL_SOURCE", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "harness"))
import tessil  # noqa: E402
from runners import FaultRunner  # noqa: E402

ROUTE = "<Location /app>\nSetHandler tessil-request\n</Location>\n"
READ_TIMEOUT = 2
SERVER_TIMEOUT = 30  # far above the read time-out: it must not be what ends the wait
IN_FLIGHT = 20
LOG = "no answer within the time-out of %d s" % READ_TIMEOUT


class ReadTimeout(unittest.TestCase):
    def setUp(self):
        self.runner = FaultRunner().__enter__()
        self.addCleanup(self.runner.__exit__, None, None, None)
        self.server = tessil.Server("TessilConfigFile conf/tessil.conf\n" + ROUTE, children=2,
                                    timeout=SERVER_TIMEOUT)
        self.server.write_file("conf/tessil.conf", """<tessilroot><http-server>
<srun host="127.0.0.1" port="%d" read-timeout="%d"/>
</http-server></tessilroot>
""" % (self.runner.port, READ_TIMEOUT))
        self.server.__enter__()
        self.addCleanup(self.server.__exit__, None, None, None)

    def test_a_silent_runner_with_requests_in_flight(self):
        results = [None] * IN_FLIGHT

        def one(i):
            began = time.monotonic()
            status, headers, body = tessil.http(self.server.port, "GET", "/app/s%d?fault=silent" % i,
                                                timeout=SERVER_TIMEOUT + 10)
            results[i] = (status, time.monotonic() - began, body)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(IN_FLIGHT)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(SERVER_TIMEOUT + 20)
        self.runner.gate.set()
        for i, (status, took, body) in enumerate(results):
            with self.subTest(request=i):
                self.assertEqual(status, 504)
                self.assertLess(took, READ_TIMEOUT + 1)
                self.assertIn(b"Servlet runner did not answer in time at 127.0.0.1:%d" % self.runner.port, body)
        self.assertEqual(len(self.runner.requests), IN_FLIGHT, "every request reached the runner")
        tessil.wait_until(lambda: self.server.errors().count(LOG) >= IN_FLIGHT, 10, "the log lines")
        self.assertEqual(self.server.errors().count(LOG), IN_FLIGHT, "one line each")
        runner = json.loads(tessil.http(self.server.port, "GET", "/tessil-status?json")[2])["runners"][0]
        self.assertEqual(runner["failures"]["timeout"], IN_FLIGHT)
        self.assertEqual(runner["read_timeout"], READ_TIMEOUT)
        self.assertEqual((runner["state"], runner["failing_with"]), ("failing", "timeout"))
        # The next answer ends the spell.
        self.assertEqual(tessil.http(self.server.port, "GET", "/app/after")[0], 200)
        runner = json.loads(tessil.http(self.server.port, "GET", "/tessil-status?json")[2])["runners"][0]
        self.assertEqual((runner["state"], runner["failing"]), ("up", False))

    def test_silent_after_the_head_cuts_the_connection(self):
        began = time.monotonic()
        request = b"GET /app/h?fault=body_stall HTTP/1.1\r\nHost: localhost\r\n\r\n"
        data, closed = tessil.raw_exchange(self.server.port, request, SERVER_TIMEOUT)
        self.assertLess(time.monotonic() - began, READ_TIMEOUT + 1)
        head, _, body = data.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        self.assertTrue(closed, "the connection stayed open")
        self.assertLess(len(body), 1000, "the answer must not look whole")
        self.runner.gate.set()
        tessil.wait_until(lambda: LOG in self.server.errors(), 10, "the log line")


if __name__ == "__main__":
    unittest.main()
