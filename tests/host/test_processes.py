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
            time.sleep(0.2)  # let the signal land while the handler waits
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


if __name__ == "__main__":
    unittest.main()
