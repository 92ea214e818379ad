"""A real Prometheus (Debian's) scrapes both hosts, tessil-httpd and
Apache httpd with the module, in front of the same runners, with the
alerting rules of examples/monitoring (their for: clauses cut to nothing):
a runner that dies fires TessilRunnerDown and TessilRunnerFailureRate for
each host, and draining every runner of one host fires
TessilAllRunnersDraining for that host alone."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.environ.get("TESSIL_SOURCE", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "harness"))
import tessil  # noqa: E402
from test_drain import session  # noqa: E402

ROUTE = "<Location /app>\nSetHandler tessil-request\n</Location>\n"
PROMETHEUS = shutil.which("prometheus")
WAIT_SECONDS = 90
RULES = os.path.join(tessil.SOURCE, "examples", "monitoring", "tessil-alerts.yml")
APACHE_MODULE = os.path.join(tessil.BUILD, "apache2", "mod_tessil.so")


class Prometheus:
    """prometheus on a port and a data directory of its own, scraping
    /tessil-status?metrics= of each target every second."""

    def __init__(self, targets):
        self.port = tessil.free_port()
        self.dir = tempfile.mkdtemp(prefix="tessil-prometheus-")
        with open(RULES) as f:
            rules = re.sub(r"(?m)^(\s+)for: \S+$", r"\1for: 0s", f.read())
        with open(os.path.join(self.dir, "rules.yml"), "w") as f:
            f.write(rules)
        with open(os.path.join(self.dir, "prometheus.yml"), "w") as f:
            f.write("""global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files: [rules.yml]
scrape_configs:
  - job_name: tessil
    metrics_path: /tessil-status
    params: {metrics: [""]}
    static_configs:
      - targets: [%s]
""" % ", ".join('"127.0.0.1:%d"' % port for port in targets))
        self.log = open(os.path.join(self.dir, "prometheus.log"), "wb")
        self.proc = subprocess.Popen(
            [PROMETHEUS, "--config.file=" + os.path.join(self.dir, "prometheus.yml"),
             "--storage.tsdb.path=" + os.path.join(self.dir, "data"),
             "--web.listen-address=127.0.0.1:%d" % self.port, "--log.level=warn"],
            stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=self.dir)

    def api(self, path, **query):
        url = "http://127.0.0.1:%d/api/v1/%s?%s" % (self.port, path, urllib.parse.urlencode(query))
        with urllib.request.urlopen(url, timeout=10) as answer:
            return json.load(answer)["data"]

    def firing(self):
        """{(alert name, instance, runner)} of the alerts that fire."""
        try:
            alerts = self.api("alerts")["alerts"]
        except OSError:
            return set()
        return {(a["labels"]["alertname"], a["labels"]["instance"], a["labels"].get("runner"))
                for a in alerts if a["state"] == "firing"}

    def wait_for(self, predicate, what):
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("prometheus stopped:\n" + self.output())
            if predicate():
                return
            time.sleep(0.2)
        raise AssertionError("gave up waiting for %s; firing: %s\n%s" % (what, self.firing(), self.output()))

    def output(self):
        with open(os.path.join(self.dir, "prometheus.log"), errors="replace") as f:
            return f.read()[-4000:]

    def close(self):
        tessil._stop_process(self.proc)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@unittest.skipUnless(PROMETHEUS, "needs Debian's prometheus")
class Alerts(unittest.TestCase):
    def setUp(self):
        self.dying = tessil.Runner().start()
        self.healthy = tessil.Runner().start()
        self.addCleanup(self.dying.stop)
        self.addCleanup(self.healthy.stop)
        conf = """<tessilroot><http-server>
<srun host="127.0.0.1" port="%d"/>
<srun host="127.0.0.1" port="%d"/>
</http-server></tessilroot>
""" % (self.dying.port, self.healthy.port)
        directives = "TessilConfigFile conf/tessil.conf\nTessilManage 127.0.0.1\n" + ROUTE
        self.servers = {"tessil-httpd": tessil.Httpd(directives, children=2)}
        if os.path.exists(APACHE_MODULE):
            import apache
            self.servers["apache2"] = apache.Apache(directives)
        for server in self.servers.values():
            server.write_file("conf/tessil.conf", conf)
            server.__enter__()
            self.addCleanup(server.__exit__, None, None, None)
        self.prometheus = Prometheus([s.port for s in self.servers.values()])
        self.addCleanup(self.prometheus.close)
        self.instances = {name: "127.0.0.1:%d" % s.port for name, s in self.servers.items()}

    def scraped(self):
        try:
            targets = self.prometheus.api("targets")["activeTargets"]
        except OSError:
            return False
        return len(targets) == len(self.servers) and all(t["health"] == "up" for t in targets)

    def test_an_outage_fires_the_rules_for_each_host(self):
        self.prometheus.wait_for(self.scraped, "both hosts scraped")
        self.assertEqual(self.prometheus.firing(), set())
        self.dying.kill()
        stop = threading.Event()

        def traffic():
            # Requests of the dead runner's sessions: each tries it first.
            for i in range(100000):
                if stop.wait(0.2):
                    return
                for server in self.servers.values():
                    tessil.http(server.port, "GET", "/app/t%d" % i, headers={"Cookie": session(0)})

        thread = threading.Thread(target=traffic)
        thread.start()
        try:
            dead = "127.0.0.1:%d" % self.dying.port
            wanted = {(alert, instance, dead) for instance in self.instances.values()
                      for alert in ("TessilRunnerDown", "TessilRunnerFailureRate")}
            self.prometheus.wait_for(lambda: wanted <= self.prometheus.firing(), "the outage's alerts")
        finally:
            stop.set()
            thread.join(WAIT_SECONDS)
        # The healthy runner fires nothing.
        healthy = "127.0.0.1:%d" % self.healthy.port
        self.assertEqual({a for a in self.prometheus.firing() if a[2] == healthy}, set())

    def test_every_runner_draining_fires_for_its_host(self):
        self.prometheus.wait_for(self.scraped, "both hosts scraped")
        server = self.servers["tessil-httpd"]
        token = json.loads(tessil.http(server.port, "GET", "/tessil-status?json")[2])["token"]
        for index in range(2):
            status = tessil.http(server.port, "POST", "/tessil-status?manage",
                                 headers={"Content-Type": "application/x-www-form-urlencoded"},
                                 body=("runner=%d&state=draining&token=%s" % (index, token)).encode())[0]
            self.assertEqual(status, 200)
        wanted = ("TessilAllRunnersDraining", self.instances["tessil-httpd"], None)
        self.prometheus.wait_for(lambda: wanted in self.prometheus.firing(), "the draining alert")
        self.assertEqual({a for a in self.prometheus.firing() if a[0] == "TessilAllRunnersDraining"}, {wanted})


if __name__ == "__main__":
    unittest.main()
