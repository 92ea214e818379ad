"""Children, graceful stop and restart."""
import os
import signal
import socket
import time
import unittest

from hostlib import MODULE_LINE, httpd, info_fields, tessil

CONF = "HostTestMarkFile logs/marks\nHostTestLabel %s\n"


def wait_for(predicate, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    return predicate()


class Processes(unittest.TestCase):
    def marks(self, h):
        try:
            with open(os.path.join(h.root, "logs", "marks")) as f:
                return [line.split() for line in f.read().splitlines()]
        except OSError:
            return []

    def pids(self, h, what):
        return {pid for kind, pid in self.marks(h) if kind == what}

    def start(self, label="one", children=2):
        h = httpd(CONF % label, children=children)
        self.addCleanup(h.cleanup)
        h.start()
        self.addCleanup(h.proc.stdout.close)
        self.addCleanup(h.stop)
        return h

    def test_graceful_stop_runs_child_exit_in_every_child(self):
        h = self.start(children=3)
        self.assertTrue(wait_for(lambda: len(self.pids(h, "child_init")) == 3))
        for _ in range(5):
            self.assertEqual(tessil.http(h.port, "GET", "/hosttest/info")[0], 200)
        self.assertEqual(h.stop(), 0)
        self.assertEqual(self.pids(h, "child_exit"), self.pids(h, "child_init"))

    def test_single_process_mode(self):
        h = self.start(children=None)
        self.assertEqual(tessil.http(h.port, "GET", "/hosttest/info")[0], 200)
        self.assertEqual(h.stop(), 0)
        self.assertEqual(self.pids(h, "child_init"), {str(h.proc.pid)})
        self.assertEqual(self.pids(h, "child_exit"), {str(h.proc.pid)})

    def test_stop_lets_the_current_request_finish(self):
        h = self.start(children=1)
        with socket.create_connection(("127.0.0.1", h.port), timeout=10) as s:
            s.sendall(b"POST /hosttest/stream HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\n")
            data = b""
            while b"part1;" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            h.signal(signal.SIGTERM)
            # The stop lands while the handler waits: the parent says so,
            # and passes it on to the child at once.
            tessil.wait_until(lambda: "caught SIGTERM, shutting down" in h.errors(),
                              what="the parent to take the stop")
            s.sendall(b"Z")
            while not data.endswith(b"0\r\n\r\n"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        self.assertIn(b"part2:Z;", data)
        self.assertEqual(h.proc.wait(timeout=15), 0)
        self.assertEqual(self.pids(h, "child_exit"), self.pids(h, "child_init"))

    def test_sighup_rereads_the_configuration(self):
        for children in (2, None):
            with self.subTest(children=children):
                h = self.start("before", children=children)
                label = lambda: info_fields(tessil.http(h.port, "GET", "/hosttest/info")[2])["label"]
                self.assertEqual(label(), "before")
                h.write_conf(MODULE_LINE + CONF % "after", load_module=False)
                h.signal(signal.SIGHUP)
                self.assertTrue(wait_for(lambda: label() == "after"))
                self.assertTrue(wait_for(lambda: len(self.pids(h, "child_exit")) >= (2 if children else 1)))
                self.assertEqual(h.stop(), 0)

    def test_sighup_with_a_broken_configuration_keeps_the_running_one(self):
        for children in (1, None):
            with self.subTest(children=children):
                h = self.start("before", children=children)
                h.write_conf(MODULE_LINE + "Bogus\n", load_module=False)
                h.signal(signal.SIGHUP)
                self.assertTrue(wait_for(lambda: "Invalid command 'Bogus'" in h.errors()))
                self.assertTrue(wait_for(lambda: "going on with the running one" in h.errors()))
                _, _, body = tessil.http(h.port, "GET", "/hosttest/info")
                self.assertEqual(info_fields(body)["label"], "before")
                self.assertEqual(h.stop(), 0)

    def test_dead_child_is_replaced(self):
        h = self.start(children=1)
        first = wait_for(lambda: self.pids(h, "child_init"))
        os.kill(int(next(iter(first))), signal.SIGKILL)
        self.assertTrue(wait_for(lambda: len(self.pids(h, "child_init")) == 2))
        self.assertEqual(tessil.http(h.port, "GET", "/hosttest/info")[0], 200)

    def held_connections(self, h, pids):
        """{pid: client connections it holds} for the server's children."""
        port = ":%04X " % h.port
        established = set()
        with open("/proc/net/tcp") as f:
            for line in f.read().splitlines()[1:]:
                fields = line.split()
                if fields[1].endswith(port[:-1]) and fields[3] == "01":
                    established.add("socket:[%s]" % fields[9])
        held = {}
        for pid in pids:
            fd_dir = "/proc/%s/fd" % pid
            links = []
            for fd in os.listdir(fd_dir):
                try:
                    links.append(os.readlink(os.path.join(fd_dir, fd)))
                except OSError:
                    pass
            held[pid] = sum(1 for link in links if link in established)
        return held

    def test_a_burst_of_connections_is_spread_over_the_children(self):
        # A pool of keep-alive connections opened at once, as a load
        # balancer does: one child must not take them all.
        h = self.start(children=2)
        pids = wait_for(lambda: len(self.pids(h, "child_init")) == 2 and self.pids(h, "child_init"))
        socks = []
        self.addCleanup(lambda: [s.close() for s in socks])
        for _ in range(64):
            socks.append(socket.create_connection(("127.0.0.1", h.port), timeout=10))
        held = wait_for(lambda: sum(self.held_connections(h, pids).values()) == 64
                        and self.held_connections(h, pids))
        self.assertTrue(held, self.held_connections(h, pids))
        self.assertGreaterEqual(min(held.values()), 24, held)
        for s in socks:  # and every one of them is served
            s.sendall(b"GET /hosttest/info HTTP/1.1\r\nHost: a\r\n\r\n")
        for s in socks:
            self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 200"))


if __name__ == "__main__":
    unittest.main()
