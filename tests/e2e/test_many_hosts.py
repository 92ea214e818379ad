"""Many Tomcats on hosts of their own behind two web servers (the real
tessil-httpd and Debian's Apache with the module), over real TCP on a
network the test makes (network namespaces on one bridge, each host its
own address).  Four Tomcats that replicate their sessions register with
both web servers as they start; a fifth joins under load and takes its
share, and drains before it goes; all four are restarted one after the
other under load from 200 clients whose sessions hold a counter, each
client's requests going through both web servers in turn; then one
Tomcat's host vanishes and its checks remove it.  No request fails, and
no counter is lost or reset; when the host vanishes, each client loses at
most the request it had in flight there."""
import http.client
import json
import os
import re
import shutil
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TESSIL_SOURCE", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "harness"))
import netns  # noqa: E402
import tessil  # noqa: E402
import tomcat  # noqa: E402

SECRET = "the secret of the many Tomcats"
CLIENTS = 200
SESSIONLESS = 20
WAIT_SECONDS = 120
REQUEST_SECONDS = 20
SLOW_START = 4
STALE_SECONDS = 4  # below Apache's KeepAliveTimeout of 5 s
REGISTRATION = ('<registration secret-file="%s" allow="%s0/24" max-runners="16" expire="30" '
                'check-interval="1" check-timeout="1" check-fall="2" remove-after="3" connect-timeout="1" '
                'read-timeout="10" slow-start="%d"/>')


def apache_usable():
    return os.path.exists(os.path.join(tessil.BUILD, "apache2", "mod_tessil.so")) and shutil.which("apache2")


def membership(others):
    """server.xml's static membership: the other Tomcats, [(address, cluster port)]."""
    def edit(text):
        members = "".join(
            '<Member className="org.apache.catalina.tribes.membership.StaticMember" host="%s" port="%d" '
            'uniqueId="%s" />\n' % (address, port, tomcat.cluster_id(port)) for address, port in others)
        return re.sub(r"<Member className=[^>]*/>", lambda _: members, text, count=1)
    return edit


def without_cluster(text):
    """server.xml without session replication: a Tomcat of its own."""
    return re.sub(r"<Cluster .*?</Cluster>", "", text, flags=re.S)


class Client(threading.Thread):
    """One user: a session (a counter in it) through both web servers in
    turn, or with session False requests without one.  Records each
    answer: (monotonic time, web server, the count or None, what failed)."""

    def __init__(self, ports, stopping, session=True):
        super().__init__(daemon=True)
        self.ports = ports
        self.stopping = stopping
        self.session = session
        self.cookie = None
        self.answers = []
        self.conns = {}
        self.used = {}  # port: when its connection last answered

    def conn(self, port):
        if port not in self.conns:
            self.conns[port] = http.client.HTTPConnection("127.0.0.1", port, timeout=REQUEST_SECONDS)
        return self.conns[port]

    def one(self, port):
        # A connection idle past the server's keep-alive time-out may be
        # closed as the request goes out: a browser sends it again on a new
        # one, and so does this client, once.
        stale = time.monotonic() - self.used.get(port, time.monotonic()) > STALE_SECONDS
        count, failure = self.exchange(port)
        if stale and failure and failure.startswith(("RemoteDisconnected", "ConnectionResetError",
                                                     "BrokenPipeError")):
            count, failure = self.exchange(port)
        self.used[port] = time.monotonic()
        return count, failure

    def exchange(self, port):
        path = "/app/session" if self.session else "/app/slow"
        headers = {"Cookie": self.cookie} if self.cookie else {}
        try:
            conn = self.conn(port)
            conn.request("GET", path, headers=headers)
            answer = conn.getresponse()
            body = answer.read().decode(errors="replace")
            if answer.status != 200:
                return None, "status %d: %s" % (answer.status, body[:200])
            cookie = answer.getheader("Set-Cookie")
            if cookie and self.session:
                if self.cookie:
                    return None, "a new session %s for %s" % (cookie, self.cookie)
                self.cookie = cookie.split(";")[0]
            if not self.session:
                return 0, None
            found = re.search(r"count=(\d+)", body)
            return (int(found.group(1)), None) if found else (None, "no count in " + body[:200])
        except (OSError, http.client.HTTPException) as e:
            self.conns.pop(port, None).close()
            return None, "%s: %s" % (type(e).__name__, e)

    def run(self):
        for turn in range(1000000):
            if self.stopping.is_set():
                break
            port = self.ports[turn % len(self.ports)]
            count, failure = self.one(port)
            self.answers.append((time.monotonic(), port, count, failure))
        for conn in self.conns.values():
            conn.close()

    def failures(self, since=0.0, until=float("inf")):
        return [a for a in self.answers if a[3] and since <= a[0] < until]

    def counter_faults(self, since=0.0, until=float("inf"), jump_after_failure=False):
        """Answers whose count is not the one before plus one (plus two
        after a failure, when jump_after_failure: an answer lost on the
        way, its request served)."""
        faults, last, failed = [], None, False
        for at, port, count, failure in self.answers:
            if failure:
                failed = True
                continue
            if last is not None and since <= at < until:
                allowed = (last + 1, last + 2) if failed and jump_after_failure else (last + 1,)
                if count not in allowed:
                    faults.append((at, port, last, count))
            last, failed = count, False
        return faults


@unittest.skipIf(netns.usable(), netns.usable())
@unittest.skipUnless(apache_usable(), "needs Apache httpd 2.4 and the module built for it")
class ManyHosts(unittest.TestCase):

    def setUp(self):
        import apache
        self.dir = tempfile.mkdtemp(prefix="tessil-many-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.lan = netns.Lan(["tomcat1", "tomcat2", "tomcat3", "tomcat4", "tomcat5"], own_addresses=2)
        self.addCleanup(self.lan.cleanup)
        secret = os.path.join(self.dir, "secret")
        fd = os.open(secret, os.O_WRONLY | os.O_CREAT, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(SECRET + "\n")
        self.webs = []
        for kind, address in (("tessil-httpd", self.lan.own[0]), ("apache", self.lan.own[1])):
            conf = ("TessilConfigFile conf/tessil.conf\nTessilManage 127.0.0.1\nListen %s:{port}\n"
                    "<Location /app>\nSetHandler tessil-request\n</Location>\n" % address)
            web = (tessil.Httpd(conf, children=3, timeout=REQUEST_SECONDS) if kind == "tessil-httpd"
                   else apache.Apache(conf, children=2, threads=128, timeout=REQUEST_SECONDS))
            web.write_file("conf/tessil.conf", "<tessilroot><http-server><balance>least-busy</balance>%s"
                           "</http-server></tessilroot>\n" % REGISTRATION % (secret, self.lan.net, SLOW_START))
            web.kind, web.address = kind, address
            web.start()
            self.addCleanup(self._stop_web, web)
            self.webs.append(web)
        announce_to = " ".join("http://%s:%d/tessil-status" % (w.address, w.port) for w in self.webs)
        self.tomcats = []
        # Four that replicate to each other, static members all; a fifth of its own.
        cluster = list(zip([self.lan.address("tomcat%d" % i) for i in range(1, 5)], tessil.free_ports(4)))
        for i in range(1, 6):
            host = "tomcat%d" % i
            edit = membership(cluster[:i - 1] + cluster[i:]) if i <= 4 else without_cluster
            t = tomcat.Tomcat(host, secret=SECRET, address=self.lan.address(host), netns=self.lan.namespace(host),
                              cluster_port=cluster[i - 1][1] if i <= 4 else None, edit_server=edit,
                              connector={"runnerIndex": i, "announceTo": announce_to,
                                         "announceHost": self.lan.address(host), "announceInterval": 2,
                                         "drainTimeout": 3})
            self.addCleanup(t.cleanup)
            self.tomcats.append(t)
        self.stopping = threading.Event()

    def _stop_web(self, web):
        web.stop()
        web.cleanup()

    def tearDown(self):
        self.stopping.set()

    def runners(self, web):
        """{index: (state, origin, requests)} of web's JSON."""
        status, _, body = tessil.http(web.port, "GET", "/tessil-status?json", timeout=REQUEST_SECONDS)
        self.assertEqual(status, 200)
        return {r["index"]: (r["state"], r["origin"], r.get("requests", 0)) for r in json.loads(body)["runners"]}

    def await_runners(self, wanted, what, states=("up",)):
        """Until every web server lists exactly the indexes wanted, each in
        one of states; the states each index was seen in meanwhile."""
        seen = {}
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            views = [self.runners(w) for w in self.webs]
            for view in views:
                for index, (state, origin, _) in view.items():
                    self.assertEqual(origin, "registered")
                    seen.setdefault(index, set()).add(state)
            if all(set(v) == set(wanted) and all(v[i][0] in states for i in wanted) for v in views):
                return seen
            time.sleep(0.1)
        self.fail("gave up waiting for %s: %s" % (what, [self.runners(w) for w in self.webs]))

    def watch_states(self, seen, done):
        """Until done, the states each index is seen in on any web server,
        into seen; a view that can't be had just now is left out."""
        for _ in range(100000):
            if done.is_set():
                return
            for web in self.webs:
                try:
                    status, _, body = tessil.http(web.port, "GET", "/tessil-status?json", timeout=REQUEST_SECONDS)
                except (OSError, http.client.HTTPException):
                    continue
                if status == 200:
                    for r in json.loads(body)["runners"]:
                        seen.setdefault(r["index"], set()).add(r["state"])
            done.wait(0.05)

    def log_order(self, web, t, *texts):
        """The last lines of texts in web's log about t's runner: in order."""
        name = "runner %s:%d: " % (t.address, t.srun_port)
        log = web.errors()
        places = [log.rfind(name + text) for text in texts]
        self.assertTrue(all(p >= 0 for p in places) and places == sorted(places),
                        "%s: %s in %s" % (web.kind, texts, [l for l in log.splitlines() if name in l]))

    def test_tomcats_join_leave_and_restart_under_load_behind_two_web_servers(self):
        four, fifth = self.tomcats[:4], self.tomcats[4]
        # Started after the web servers: they register, their slow start first.
        # One after the other: each new member gets the sessions of those before it.
        # The first one's slow start may be over before the last one is up,
        # so the states are watched while they start.
        watched, watching = {}, threading.Event()
        watcher = threading.Thread(target=self.watch_states, args=(watched, watching), daemon=True)
        watcher.start()
        try:
            tomcat.started(four)
            seen = self.await_runners([1, 2, 3, 4], "the four Tomcats registered and up")
        finally:
            watching.set()
            watcher.join(REQUEST_SECONDS + 5)
        for index in (1, 2, 3, 4):
            states = watched.get(index, set()) | seen[index]
            self.assertIn("starting", states, "index %d: %s" % (index, states))
        ports = [w.port for w in self.webs]
        clients = [Client(ports, self.stopping) for _ in range(CLIENTS)]
        sessionless = [Client(ports, self.stopping, session=False) for _ in range(SESSIONLESS)]
        for c in clients + sessionless:
            c.start()
        tessil.wait_until(lambda: all(c.answers for c in clients), seconds=WAIT_SECONDS,
                          what="every client's first answer")

        # A fifth under load takes its share of the requests without a session.
        fifth.start()
        self.await_runners([1, 2, 3, 4, 5], "the fifth Tomcat up")
        before = [self.runners(w)[5][2] for w in self.webs]
        window = time.monotonic()
        tessil.wait_until(lambda: sum(1 for c in sessionless for a in c.answers[-500:] if a[0] >= window) >= 500,
                          seconds=WAIT_SECONDS, what="500 answers without a session")
        taken = sum(self.runners(w)[5][2] - b for w, b in zip(self.webs, before))
        answered = sum(1 for c in sessionless for a in c.answers if a[0] >= window)
        self.assertGreater(taken, answered // 10, "the fifth took %d of %d" % (taken, answered))
        # Removed (its Tomcat stopped): it drains first.
        fifth.stop()
        self.await_runners([1, 2, 3, 4], "the fifth gone")
        for web in self.webs:
            self.log_order(web, fifth, "draining by announcement", "left registration: its runner announced")

        # A rolling restart of all four, one after the other.
        for t in four:
            t.stop()
            t.start()
            self.await_runners([1, 2, 3, 4], "%s back" % t.name, states=("up", "starting"))
            for web in self.webs:
                self.log_order(web, t, "draining by announcement", "left registration: its runner announced",
                               "joined registration")
        self.await_runners([1, 2, 3, 4], "all four up")
        failures = [f for c in clients + sessionless for f in c.failures()]
        self.assertEqual(failures, [], "%d requests failed" % len(failures))
        faults = [f for c in clients for f in c.counter_faults()]
        self.assertEqual(faults, [], "counters lost or reset")
        # Each client went through both web servers all along: its session
        # made through one went on through the other.
        for c in clients:
            self.assertEqual({a[1] for a in c.answers}, set(ports))
        served = sum(len(c.answers) for c in clients + sessionless)

        # A host that vanishes: its checks remove it; the clients lose at
        # most the requests in flight on it.
        gone = four[3]
        cut = time.monotonic()
        self.lan.cut("tomcat4")
        self.await_runners([1, 2, 3], "the vanished host's runner removed")
        for web in self.webs:
            self.log_order(web, gone, "left registration: its checks found it down")
        after = time.monotonic()
        tessil.wait_until(lambda: all(c.answers[-1][0] > after for c in clients), seconds=WAIT_SECONDS,
                          what="an answer to every client after the removal")
        self.stopping.set()
        for c in clients + sessionless:
            c.join(REQUEST_SECONDS + 5)
        lost = {id(c): len(c.failures(cut)) for c in clients + sessionless}
        worst = max(clients + sessionless, key=lambda c: len(c.failures(cut)))
        self.assertLessEqual(max(lost.values()), 1, "a client lost more than the request it had in flight: %s"
                             % [(round(a[0] - cut, 2), a[1], a[3]) for a in worst.failures(cut)])
        # What the sessions went on with once their Tomcat vanished is the
        # replication's, which a partition may leave behind: said, not held.
        repeated = [f for c in clients for f in c.counter_faults(cut, jump_after_failure=True)]
        print("\n%d answers before the host vanished; %d requests lost with it, %d counts repeated after it "
              "(%.1f s until it was removed, %d clients)"
              % (served, sum(lost.values()), len(repeated), after - cut, CLIENTS + SESSIONLESS), file=sys.stderr)

    def doCleanups(self):
        result = super().doCleanups()
        # Every namespace and link the test made is gone, and every process.
        self.assertEqual(self.lan.left_behind(), [])
        for t in self.tomcats:
            self.assertFalse(t.running(), t.name)
        for web in self.webs:
            self.assertIsNotNone(web.proc.poll(), web.kind)
        return result


if __name__ == "__main__":
    unittest.main()
