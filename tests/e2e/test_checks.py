"""Active checks of the runners, in tessil-httpd and in Apache with several
processes: sequences of check outcomes against the state that follows
(one log line a change), one check an interval for the whole server, no
client request sent to a runner the checks found down, no checks where
none are configured, and a clean stop of the job at a graceful restart."""
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TESSIL_SOURCE", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "harness"))
import tessil  # noqa: E402
from runners import CheckedRunner  # noqa: E402

ROUTE = "<Location /app>\nSetHandler tessil-request\n</Location>\n"
WAIT_SECONDS = 30
# Several serving processes, so that one check an interval is the server's
# doing and not one process's; info lines show each failed check.
SERVER_OPTIONS = {"children": 3}
LOG = "LogLevel info\n"


def srun(runner, **attributes):
    """An <srun> element for runner with the given attributes (dashes for
    underscores)."""
    extra = "".join(' %s="%s"' % (name.replace("_", "-"), value) for name, value in attributes.items())
    return '<srun host="127.0.0.1" port="%d"%s/>' % (runner.port, extra)


def server_with(*sruns, options=None):
    server = tessil.Server("TessilConfigFile conf/tessil.conf\n" + LOG + ROUTE,
                           **(SERVER_OPTIONS if options is None else options))
    server.write_file("conf/tessil.conf", "<tessilroot><http-server>\n%s\n</http-server></tessilroot>\n"
                      % "\n".join(sruns))
    return server


def lines(server, runner, what):
    """The error log's lines about runner that contain what."""
    name = "runner 127.0.0.1:%d: %s" % (runner.port, what)
    return [line for line in server.errors().splitlines() if name in line]


# Fall 3 and rise 2.  Each case: the outcome of each check in turn, and
# after each the lines "down"/"up" said so far (one a change of state).
CHECK_CASES = [
    ("failures of every kind in a row find it down; two passes bring it up",
     ["pass", "fail", "hang", "refuse", "pass", "pass"],
     ["", "", "", "down", "down", "down up"]),
    ("a pass between failures starts the count again",
     ["fail", "fail", "pass", "hang", "refuse", "pass"],
     ["", "", "", "", "", ""]),
    ("one pass while down is not a rise",
     ["refuse", "fail", "fail", "pass", "fail", "pass", "pass"],
     ["", "", "down", "down", "down", "down", "down up"]),
]


class Sequences(unittest.TestCase):
    def test_check_outcomes_against_the_state_that_follows(self):
        for name, script, expected in CHECK_CASES:
            with self.subTest(name):
                self.run_case(script, expected)

    def run_case(self, script, expected):
        with CheckedRunner(script=script, after="pass", held=True) as runner:
            # Time enough for the test to read the log while a check is held.
            server = server_with(srun(runner, check_interval=1, check_uri="/check", check_timeout=5,
                                      check_rise=2, check_fall=3))
            if script[0] == "refuse":
                runner.refuse()  # before the first check, which comes as the server starts
            with server:
                for step in range(len(script) + 1):  # and an extra pass: the last one is recorded
                    self.step(server, runner, script, expected, step)
                down = lines(server, runner, "down: ")
                if down:
                    self.assertIn("down: 3 checks failed (last: ", down[0])

    def step(self, server, runner, script, expected, step):
        """Waits for check step (past the script: a pass) and looks at what
        the log says of the state before it and, for a refused one, after.
        A check that comes at the runner comes after the one before it was
        recorded, and is held until the log was read; a refused one shows
        as the log's line of its failure, just before it is recorded."""
        if step < len(script) and script[step] == "refuse":
            if step > 0:
                self.wait_said(server, runner, expected[step - 1], step - 1)
            refused = script[:step + 1].count("refuse")
            tessil.wait_until(lambda: len(lines(server, runner, "check failed: refused")) >= refused,
                              WAIT_SECONDS, "refused check %d" % step)
            self.wait_said(server, runner, expected[step], step)
            if script[step + 1:step + 2] != ["refuse"]:
                runner.listen_again()
            return
        answered = len([a for a in script[:step + 1] if a != "refuse"]) + (step >= len(script))
        self.assertTrue(runner.wait_checks(answered), "check %d never came" % step)
        now = said(server, runner)
        runner.release()
        if step > 0:
            self.assertEqual(now, expected[step - 1], "after check %d:\n%s" % (step - 1, server.errors()[-3000:]))

    def wait_said(self, server, runner, expected, step):
        deadline = time.monotonic() + WAIT_SECONDS
        while said(server, runner) != expected and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(said(server, runner), expected,
                         "after check %d:\n%s" % (step, server.errors()[-3000:]))


def said(server, runner):
    """The changes of state the log said of runner, in order: "down up"."""
    return " ".join(re.findall(r"runner 127\.0\.0\.1:%d: (down|up): " % runner.port, server.errors()))


class Cadence(unittest.TestCase):
    CHECKS = 6

    def test_one_check_an_interval_for_the_whole_server(self):
        with CheckedRunner() as runner:
            with server_with(srun(runner, check_interval=1, check_uri="/check")) as server:
                self.assertGreaterEqual(len(server.child_pids()), SERVER_OPTIONS["children"] if
                                        tessil.SERVER == "apache" else 1)
                self.assertTrue(runner.wait_checks(self.CHECKS), "the checks did not come")
                times = [t for t, _ in runner.checks[:self.CHECKS]]
        gaps = [b - a for a, b in zip(times, times[1:])]
        # A check a process would make three an interval.  One a server
        # makes them a second apart, give or take how long a busy process
        # takes to connect once it claimed one.
        self.assertGreater(min(gaps), 0.5, "checks closer than an interval: %s" % gaps)
        self.assertGreater(times[-1] - times[0], 0.8 * (self.CHECKS - 1), "checks too close: %s" % gaps)


class DownRunnerTakesNoRequests(unittest.TestCase):
    REQUESTS = 20

    def test_requests_go_to_the_other_runner_once_the_checks_find_one_down(self):
        with CheckedRunner() as good, CheckedRunner(after="fail") as bad:
            server = server_with(srun(good), srun(bad, check_interval=1, check_uri="/check",
                                                  check_fall=3))
            with server:
                tessil.wait_until(lambda: lines(server, bad, "down: "), WAIT_SECONDS, "the down line")
                before = len(bad.requests)
                for i in range(self.REQUESTS):
                    status, _, body = tessil.http(server.port, "GET", "/app/r%d" % i, timeout=WAIT_SECONDS)
                    self.assertEqual((status, body), (200, b"served /app/r%d" % i))
                self.assertEqual(len(bad.requests), before, "a request went to the runner found down")
                self.assertEqual(len(good.requests), self.REQUESTS)
                self.assertEqual(len(lines(server, bad, "down: ")), 1)


class NotConfigured(unittest.TestCase):
    # Runners that must see no check: no attributes, a URI without an
    # interval, an interval of 0.
    QUIET = [{}, {"check_uri": "/check"}, {"check_interval": 0, "check_uri": "/check"}]

    def test_no_checks_without_an_interval(self):
        with CheckedRunner() as checked, CheckedRunner() as a, CheckedRunner() as b, \
                CheckedRunner() as c:
            quiet = [a, b, c]
            server = server_with(srun(checked, check_interval=1),
                                 *[srun(r, **attrs) for r, attrs in zip(quiet, self.QUIET)])
            with server:
                # A connect alone: the checked runner sees connections only.
                tessil.wait_until(lambda: checked.connections >= 3, WAIT_SECONDS, "three checks")
                self.assertEqual(checked.checks, [])
                for runner, attrs in zip(quiet, self.QUIET):
                    self.assertEqual(runner.connections, 0, "checked with %s" % attrs)


class Restart(unittest.TestCase):
    # The process that stops is the one child (tessil-httpd -X, where
    # nothing else wakes its loop), or one of several.
    PROCESSES = [("one process", {}), ("several processes", SERVER_OPTIONS)]

    def hung_check(self, options):
        """A runner whose first check hangs, and a server that allows a
        check far longer than the test waits: a stop must cut it short."""
        runner = CheckedRunner(script=["hang"])
        server = server_with(srun(runner, check_interval=1, check_uri="/check", check_timeout=600),
                             options=options)
        return runner, server

    def test_a_graceful_restart_ends_a_check_under_way_and_checks_go_on(self):
        for name, options in self.PROCESSES:
            with self.subTest(name):
                runner, server = self.hung_check(options)
                with runner, server:
                    self.assertTrue(runner.wait_checks(1))
                    server.signal(server.GRACEFUL_RESTART)
                    # The hung check's connection is closed at once, and the
                    # next generation checks again.
                    tessil.wait_until(lambda: runner.closed_checks >= 1, WAIT_SECONDS, "the hung check's close")
                    self.assertTrue(runner.wait_checks(3), "no checks after the restart")
                    self.assertEqual(lines(server, runner, "check failed"), [], "a check cut short counted")

    def test_a_graceful_stop_ends_a_check_under_way(self):
        for name, options in self.PROCESSES:
            with self.subTest(name):
                runner, server = self.hung_check(options)
                with runner, server:
                    self.assertTrue(runner.wait_checks(1))
                    server.signal(server.GRACEFUL_STOP)
                    self.assertEqual(server.proc.wait(timeout=tessil.STOP_SECONDS), 0)
                    tessil.wait_until(lambda: runner.closed_checks >= 1, WAIT_SECONDS, "the hung check's close")
                    self.assertEqual(lines(server, runner, "check failed"), [], "a check cut short counted")


if __name__ == "__main__":
    unittest.main()
