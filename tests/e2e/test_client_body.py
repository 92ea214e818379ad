"""A client whose request body ends short of its Content-Length, by closing
or by stalling past the server's Timeout, in front of a scripted runner,
srun-demo and a real Tomcat: the client gets no 200, the runner never
receives the end of a body that did not come, the error log has one line
naming the bytes missing, and the runner connection is not kept."""
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TESSIL_SOURCE", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "harness"))
import tessil  # noqa: E402
import tomcat  # noqa: E402
from runners import GatedRunner  # noqa: E402

ROUTE = "<Location /app>\nSetHandler tessil-request\n</Location>\n"
TIMEOUT = 2  # the server's Timeout: a stalled body ends after it
WAIT_SECONDS = 30
SMALL = (100, 5)  # (declared, sent): within the first block, which waits for nothing
LARGE = (20000, 10000)  # the first block reaches the runner, which acknowledges it


def log_line(cut):
    declared, sent = cut
    return "the client's request body ended after %d of %d bytes (%d missing)" % (sent, declared,
                                                                               declared - sent)


def cut_post(port, path, cut, how):
    """A POST that announces cut's declared bytes and sends its sent bytes,
    then closes its sending side ("closed") or stalls ("stalled"): the
    status line the server answered with, or None when it closed without
    one."""
    declared, sent = cut
    head = ("POST %s HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: %d\r\n\r\n" % (path, declared)).encode()
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS) as s:
        s.sendall(head + b"b" * sent)
        if how == "closed":
            s.shutdown(socket.SHUT_WR)
        answer = tessil.read_until(s, b"\r\n", WAIT_SECONDS)
    return answer.split(b"\r\n")[0] or None


def established(runner_port):
    """The server's connections to the runner, by the kernel's table."""
    return len([s for s in tessil.tcp_sockets(runner_port) if s[0] == 1])


class CutBody(unittest.TestCase):
    def check(self, server, runner_port, path, cut, get_path=None):
        line = log_line(cut)
        for how in ("closed", "stalled"):
            with self.subTest(how):
                before = server.errors().count(line)
                status = cut_post(server.port, path, cut, how)
                self.assertFalse(status and b" 200 " in status, status)
                tessil.wait_until(lambda: server.errors().count(line) == before + 1,
                                  WAIT_SECONDS, "the log line of the cut body")
                # The server started with no runner connection, so the one that
                # carried the cut body must be gone, not kept for the next.
                tessil.wait_until(lambda: established(runner_port) == 0, WAIT_SECONDS,
                                  "the runner connection to close")
                status, _, _ = tessil.http(server.port, "GET", get_path or path, timeout=WAIT_SECONDS)
                self.assertEqual(status, 200)
                # The next request may leave its connection idle: start over.
                server.stop()
                server.start()
        self.assertEqual(server.errors().count(line), 2)

    def test_scripted_runner_never_gets_the_end(self):
        with GatedRunner() as runner, tessil.Server("TessilHost 127.0.0.1 %d\n%s" % (runner.port, ROUTE),
                                                    timeout=TIMEOUT) as server:
            self.check(server, runner.port, "/app/up", SMALL)
            # Only the GETs after each cut body were whole requests.
            self.assertEqual([r["path"] for r in runner.requests], ["/app/up", "/app/up"])

    def test_srun_demo(self):
        with tessil.Runner() as runner, tessil.Server("TessilHost 127.0.0.1 %d\n%s" % (runner.port, ROUTE),
                                                      timeout=TIMEOUT) as server:
            self.check(server, runner.port, "/app/up", SMALL)

    def test_tomcat(self):
        with tomcat.Tomcat() as t, tessil.Server(tomcat.front_conf([t]) + ROUTE,
                                                 timeout=TIMEOUT) as server:
            self.check(server, t.srun_port, "/app/body", LARGE, "/app/body?size=10")


if __name__ == "__main__":
    unittest.main()
