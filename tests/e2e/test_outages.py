"""Outages of a runner over real TCP, with and without passive failures:
the runner in a network namespace of the test's own, reached through a
veth pair, refused (its process stopped), black-holed (its link down
before any connection), half-open (its link down under idle connections)
and killed; a second runner on the loopback takes over.  For each: what
the clients get, and what the page, the JSON and the metrics say of the
runner, how soon, and that the three agree."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TESSIL_SOURCE", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "harness"))
import tessil  # noqa: E402
from test_drain import session  # noqa: E402
from test_metrics import parse_metrics  # noqa: E402

ROUTE = "<Location /app>\nSetHandler tessil-request\n</Location>\n"
TIMEOUT = 10
READ_TIMEOUT = 2
CONNECT_TIMEOUT = 1
MAX_FAILS = 2
REQUESTS = 8
WARM = 3
WAIT_SECONDS = 30
PASSIVE = 'max-fails="%d" fail-timeout="30"' % MAX_FAILS


def ip(*args):
    subprocess.run(["ip"] + list(args), check=True, capture_output=True, timeout=30)


def can_make_namespaces():
    if os.geteuid() != 0 or not shutil.which("ip"):
        return False
    name = "tessil-probe-%d" % os.getpid()
    try:
        ip("netns", "add", name)
        ip("netns", "del", name)
        return True
    except (subprocess.SubprocessError, OSError):
        return False


class Namespace:
    """A network namespace joined to this one by a veth pair, on a /30 of
    its own made from the process id (the tests of both hosts run at
    once); the runner's end is `address`."""

    def __init__(self):
        pid = os.getpid()
        self.name = "tessil-%d" % pid
        self.outer, self.inner = "tsl%dh" % (pid % 100000), "tsl%dn" % (pid % 100000)
        net = "10.%d.%d.%d" % (200 + (pid >> 16) % 56, (pid >> 8) & 255, (pid & 63) * 4)
        base = net.rsplit(".", 1)[0] + "."
        last = int(net.rsplit(".", 1)[1])
        self.host_address, self.address = base + str(last + 1), base + str(last + 2)

    def __enter__(self):
        ip("netns", "add", self.name)
        try:
            ip("link", "add", self.outer, "type", "veth", "peer", "name", self.inner)
            ip("link", "set", self.inner, "netns", self.name)
            ip("addr", "add", self.host_address + "/30", "dev", self.outer)
            ip("link", "set", self.outer, "up")
            self.exec("ip", "addr", "add", self.address + "/30", "dev", self.inner)
            self.exec("ip", "link", "set", self.inner, "up")
            self.exec("ip", "link", "set", "lo", "up")
        except BaseException:
            self.__exit__()
            raise
        return self

    def exec(self, *command):
        subprocess.run(["ip", "netns", "exec", self.name] + list(command), check=True, capture_output=True,
                       timeout=30)

    def link_down(self):
        """Nothing crosses any more, either way: connects and sends go unanswered."""
        self.exec("ip", "link", "set", self.inner, "down")

    def __exit__(self, *exc):
        subprocess.run(["ip", "link", "del", self.outer], capture_output=True, timeout=30)
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True, timeout=30)


class NamespacedRunner:
    """srun-demo listening on the namespace's address."""

    def __init__(self, namespace):
        self.namespace = namespace
        self.port = tessil.free_port()
        self.proc = subprocess.Popen(["ip", "netns", "exec", namespace.name, tessil.SRUN_DEMO, "--listen",
                                      "%s:%d" % (namespace.address, self.port)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            try:
                socket.create_connection((namespace.address, self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("srun-demo in the namespace did not start")

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait(WAIT_SECONDS)


def views(server, host, port):
    """What the JSON, the metrics and the page's table say of the runner
    at host:port, and when the JSON was read (first: the page's live test
    of a vanished host takes its connect time-out); and the JSON's object."""
    runner = next(r for r in json.loads(tessil.http(server.port, "GET", "/tessil-status?json")[2])["runners"]
                  if r["port"] == port)
    read_at = time.monotonic()
    metrics = tessil.http(server.port, "GET", "/tessil-status?metrics")[2].decode()
    label = "%s:%d" % (host, port)
    state = [labels["state"] for name, labels, value in parse_metrics(metrics)
             if name == "tessil_runner_state" and labels["runner"] == label and value == 1]
    up = [value for name, labels, value in parse_metrics(metrics)
          if name == "tessil_runner_up" and labels["runner"] == label]
    page = tessil.http(server.port, "GET", "/tessil-status", timeout=WAIT_SECONDS)[2].decode()
    row = re.search(r"<tr><td>%s:%d<td>\d+<td>\w+<td>(\w+)" % (re.escape(host), port), page)
    return {"page": row.group(1) if row else None, "json": runner["state"], "metrics": state[0] if state else None,
            "up": (runner["up"], up[0] == 1 if up else None), "at": read_at}, runner


@unittest.skipUnless(can_make_namespaces(), "needs root and network namespaces")
class Outages(unittest.TestCase):
    # outage, passive failures on: what the clients get, the state after,
    # the failure it names.
    TABLE = (
        ("refused", False, {200}, "failing", "connect_refused"),
        ("refused", True, {200}, "down", "connect_refused"),
        ("black hole", False, {200}, "down", "connect_timeout"),
        ("black hole", True, {200}, "down", "connect_timeout"),
        ("half-open", False, {200, 504}, "down", "connect_timeout"),
        ("half-open", True, {200, 504}, "down", "timeout"),
        ("killed", False, {200}, "failing", "connect_refused"),
        ("killed", True, {200}, "down", "connect_refused"),
    )

    def test_the_outage_table(self):
        lines = []
        for outage, passive, statuses, state, failure in self.TABLE:
            with self.subTest(outage=outage, passive=passive):
                lines.append(self.one(outage, passive, statuses, state, failure))
        print("\n| outage | passive failures | clients got | page, JSON and metrics say | after |\n"
              "|---|---|---|---|---|\n" + "\n".join(lines))

    def one(self, outage, passive, statuses, state, failure):
        with Namespace() as ns:
            gone = NamespacedRunner(ns)
            healthy = tessil.Runner().start()
            try:
                # One process: its idle connections are the ones the requests find.
                server = tessil.Server("TessilConfigFile conf/tessil.conf\n" + ROUTE, children=1, timeout=TIMEOUT)
                server.write_file("conf/tessil.conf", """<tessilroot><http-server>
<srun host="%s" port="%d" connect-timeout="%d" read-timeout="%d" dead-time="30" %s/>
<srun host="127.0.0.1" port="%d"/>
</http-server></tessilroot>
""" % (ns.address, gone.port, CONNECT_TIMEOUT, READ_TIMEOUT, PASSIVE if passive else "", healthy.port))
                with server:
                    return self.observe(server, ns, gone, outage, passive, statuses, state, failure)
            finally:
                gone.stop(signal.SIGKILL)
                healthy.stop()

    def observe(self, server, ns, gone, outage, passive, statuses, state, failure):
        cookie = {"Cookie": session(0)}  # every request tries the runner that goes first
        if outage != "black hole":
            # WARM idle connections to it: as many requests at once.
            answered = []  # checked here: a thread's failed assertion fails no test
            warm = [threading.Thread(target=lambda: answered.append(
                tessil.http(server.port, "GET", "/app/warm?delay=300", headers=cookie)[0]))
                for _ in range(WARM)]
            for t in warm:
                t.start()
            for t in warm:
                t.join(WAIT_SECONDS)
            self.assertEqual(answered, [200] * WARM)
            tessil.wait_until(lambda: views(server, ns.address, gone.port)[1]["idle"] == WARM, 10,
                              "the idle connections")
        self.assertEqual(views(server, ns.address, gone.port)[0]["json"], "up")
        {"refused": lambda: gone.stop(), "killed": lambda: gone.stop(signal.SIGKILL),
         "black hole": ns.link_down, "half-open": ns.link_down}[outage]()
        began = time.monotonic()
        got, seen = [], []  # statuses; (state, after how many requests, seconds) at each change
        for i in range(REQUESTS):
            status = tessil.http(server.port, "GET", "/app/r%d" % i, headers=cookie, timeout=WAIT_SECONDS)[0]
            got.append(status)
            said, _ = views(server, ns.address, gone.port)
            self.assertEqual(len({said["page"], said["json"], said["metrics"]}), 1, said)
            if not seen or seen[-1][0] != said["json"]:
                seen.append((said["json"], i + 1, said["at"] - began))
        said, runner = views(server, ns.address, gone.port)
        self.assertEqual(set(got) - statuses, set(), got)
        self.assertEqual(got[-1], 200, "the other runner takes over: %s" % got)
        self.assertEqual((said["page"], said["json"], said["metrics"]), (state, state, state), said)
        self.assertEqual(said["up"], (False, False), said)
        self.assertEqual((runner["failing"], runner["failing_with"]), (True, failure))
        if outage == "half-open":
            # Each idle connection times out once; with passive failures
            # the runner is left for dead after MAX_FAILS of them.
            self.assertEqual(got.count(504), MAX_FAILS if passive else WARM, got)
        return "| %s | %s | %s | %s | %s |" % (
            outage, "on" if passive else "off", ", ".join("%d x %d" % (got.count(s), s) for s in sorted(set(got))),
            "; ".join("%s after %d request%s (%.1f s)" % (name, n, "" if n == 1 else "s", t) for name, n, t in seen)
            + " (%s)" % runner["failing_with"],
            "left for dead for its dead-time" if state == "down" else "tried again by the next request")

if __name__ == "__main__":
    unittest.main()
