"""Runners a DNS SRV name lists, against a real DNS server (dnsmasq, on a
port of the test's own, from a file the test rewrites): each target's
index in its name, the list following the records as they change, and a
resolver that stops answering, or a name that is gone."""
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TESSIL_SOURCE", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "harness"))
import tessil  # noqa: E402
from test_manage import FRESH, ports_reached  # noqa: E402
from test_registration import session  # noqa: E402

SRV = "_srun._tcp.app.test"
WAIT_SECONDS = 30
ROUTE = "<Location /app>\nSetHandler tessil-request\n</Location>\n"


class Dnsmasq:
    """dnsmasq on 127.0.0.1:port, authoritative for app.test, serving the
    records of targets [(name, port)] (each name at 127.0.0.1); changed by
    writing its file again and starting it anew."""

    def __init__(self, directory):
        self.port = tessil.free_port()
        self.path = os.path.join(directory, "dnsmasq.conf")
        self.proc = None

    def serve(self, targets):
        self.stop()
        lines = ["port=%d" % self.port, "listen-address=127.0.0.1", "bind-interfaces", "no-resolv",
                 "no-hosts", "local=/app.test/", "pid-file=", "user=root"]
        for name, port in targets:
            lines.append("srv-host=%s,%s,%d,0,1" % (SRV, name, port))
            lines.append("host-record=%s,127.0.0.1" % name)
        with open(self.path, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = subprocess.Popen(["dnsmasq", "-k", "--conf-file=" + self.path],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        tessil.wait_until(self.answers, seconds=WAIT_SECONDS, what="dnsmasq answering")

    def answers(self):
        """True once a question about the SRV name gets an answer."""
        question = struct.pack(">HHHHHH", 9, 0x0100, 1, 0, 0, 0) + b"".join(
            bytes([len(label)]) + label.encode() for label in SRV.split(".")) + b"\0" + struct.pack(">HH", 33, 1)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.2)
            s.sendto(question, ("127.0.0.1", self.port))
            try:
                return s.recv(4096)[:2] == b"\0\x09"
            except OSError:
                return False

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(WAIT_SECONDS)
        if self.proc is not None:
            self.proc.stderr.close()
        self.proc = None


def runners(server):
    """{index: (port, origin, role)} of the JSON."""
    status, _, body = tessil.http(server.port, "GET", "/tessil-status?json")
    assert status == 200, status
    return {r["index"]: (r["port"], r["origin"], r["role"]) for r in json.loads(body)["runners"]}


class Resolved(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tessil-dns-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.dns = Dnsmasq(self.dir)
        self.addCleanup(self.dns.stop)
        self.a = tessil.Runner().start()
        self.addCleanup(self.a.stop)
        self.b = tessil.Runner().start()
        self.addCleanup(self.b.stop)
        self.server = tessil.Server("TessilConfigFile conf/tessil.conf\n" + ROUTE, children=3, timeout=WAIT_SECONDS)
        self.addCleanup(self.server.cleanup)
        self.server.write_file("conf/tessil.conf", "<tessilroot><http-server><balance>least-busy</balance>"
                               '<srun-dns srv="%s" resolver="127.0.0.1:%d" resolve-every="1" resolve-timeout="1"/>'
                               "</http-server></tessilroot>\n" % (SRV, self.dns.port))

    def await_runners(self, wanted, what):
        tessil.wait_until(lambda: runners(self.server) == wanted, seconds=WAIT_SECONDS, what=what)

    def test_the_list_follows_the_records(self):
        self.dns.serve([("tomcat-3.app.test", self.a.port), ("tomcat-7.app.test", self.b.port)])
        with self.server:
            both = {3: (self.a.port, "dns", "primary"), 7: (self.b.port, "dns", "primary")}
            self.await_runners(both, "both targets listed")
            for _ in range(FRESH // 4):
                self.assertEqual(runners(self.server), both, "every process lists them")
            self.assertEqual(ports_reached(self.server, 4, session(7)), {self.b.port})
            self.assertEqual(ports_reached(self.server, 4, session(3)), {self.a.port})
            # A record gone: its runner leaves.
            self.dns.serve([("tomcat-3.app.test", self.a.port)])
            self.await_runners({3: (self.a.port, "dns", "primary")}, "the removed target gone")
            self.assertIn("runner 127.0.0.1:%d: left %s: no longer in DNS" % (self.b.port, SRV), self.server.errors())
            # A target that moves keeps its index: its old place gives way to
            # the new one in the same round, never passed over as taken.
            self.dns.serve([("tomcat-3.app.test", self.b.port)])
            self.await_runners({3: (self.b.port, "dns", "primary")}, "the moved target at its new port")
            self.dns.serve([("tomcat-3.app.test", self.a.port)])
            self.await_runners({3: (self.a.port, "dns", "primary")}, "the moved target back")
            self.assertNotIn("is passed over", self.server.errors())
            # The resolver stops answering: the runners stay, said once over
            # the rounds (a socket in its place takes their questions).
            self.dns.stop()
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as silent:
                silent.bind(("127.0.0.1", self.dns.port))
                silent.settimeout(WAIT_SECONDS)
                silent.recv(4096)
                tessil.wait_until(lambda: "no answer about %s" % SRV in self.server.errors(),
                                  seconds=WAIT_SECONDS, what="the resolver's silence logged")
                # One process or another asks twice among its three's next
                # four questions: a silence met after the first was said.
                for _ in range(4):
                    silent.recv(4096)
            self.assertEqual(runners(self.server), {3: (self.a.port, "dns", "primary")})
            self.assertEqual(self.server.errors().count("no answer about %s" % SRV), 1, self.server.errors())
            # An answer cut short, with none of its records: the runners
            # stay, said, rather than leave as if the name held none.
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as cut:
                cut.bind(("127.0.0.1", self.dns.port))
                cut.settimeout(WAIT_SECONDS)
                for _ in range(3):
                    question, sender = cut.recvfrom(4096)
                    end = question.index(b"\0", 12) + 5  # the name, its type and class
                    cut.sendto(question[:2] + struct.pack(">HHHHH", 0x8380, 1, 0, 0, 0) + question[12:end], sender)
            tessil.wait_until(lambda: "the answer was cut short" in self.server.errors(), seconds=WAIT_SECONDS,
                              what="the cut answer logged")
            self.assertEqual(runners(self.server), {3: (self.a.port, "dns", "primary")})
            # Back, with a target that carries no index: passed over, said.
            self.dns.serve([("tomcat-3.app.test", self.a.port), ("tomcat.app.test", self.b.port)])
            tessil.wait_until(lambda: "target tomcat.app.test carries no index" in self.server.errors(),
                              seconds=WAIT_SECONDS, what="the target without an index said")
            self.assertEqual(runners(self.server), {3: (self.a.port, "dns", "primary")})
            # The name gone: no runner left.
            self.dns.serve([])
            self.await_runners({}, "no runner once the name is gone")


if __name__ == "__main__":
    unittest.main()
