"""One child holding many keep-alive connections: interleaving, pipelining,
idle time-outs and graceful stop while connections wait."""
import os
import signal
import socket
import time
import unittest

from hostlib import httpd, info_fields, parse_response, tessil

FILES = {"a.txt": "alpha", "b.txt": "bravo", "c.txt": "charlie", "d.txt": "delta"}


class Client:
    """A keep-alive client that reads responses one at a time, keeping
    bytes of later responses for later calls."""

    def __init__(self, port, timeout=20):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def close(self):
        self.sock.close()

    def send(self, *paths):
        self.sock.sendall(b"".join(b"GET %s HTTP/1.1\r\nHost: a\r\n\r\n" % p.encode() for p in paths))

    def fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("server closed: %r" % self.buf)
        self.buf += chunk

    def response(self):
        """(status, headers, body) of the next response."""
        for _ in range(1000):
            if b"\r\n\r\n" in self.buf:
                break
            self.fill()
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        status, headers, _ = parse_response(head + b"\r\n\r\n")
        if headers.get("transfer-encoding") == ["chunked"]:
            return status, headers, self.chunked_body()
        length = int(headers.get("content-length", ["0"])[0])
        for _ in range(1000):
            if len(self.buf) >= length:
                break
            self.fill()
        body, self.buf = self.buf[:length], self.buf[length:]
        return status, headers, body

    def chunked_body(self):
        body = b""
        for _ in range(1000):
            while b"\r\n" not in self.buf:
                self.fill()
            size_line, _, self.buf = self.buf.partition(b"\r\n")
            size = int(size_line, 16)
            while len(self.buf) < size + 2:
                self.fill()
            body += self.buf[:size]
            self.buf = self.buf[size + 2:]
            if size == 0:
                return body
        raise AssertionError("endless chunked body")

    def get(self, path):
        self.send(path)
        return self.response()

    def closed_by_server(self):
        """True once the server has closed this idle connection (bounded by
        the socket time-out)."""
        try:
            return self.sock.recv(65536) == b""
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True


def accepted(h):
    """True once no connection waits in the listener's accept queue (the
    child took them all in); waits for it, bounded."""
    tessil.wait_until(lambda: all(rx == 0 for state, _, rx in tessil.tcp_sockets(h.port) if state == 10),
                      what="the child to accept")
    return True


def wait_for(predicate, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


class OneChildManyConnections(unittest.TestCase):
    def start(self, conf="", children=1, timeout=None):
        h = httpd("HostTestMarkFile logs/marks\n" + conf, children=children, timeout=timeout)
        self.addCleanup(h.cleanup)
        for name, text in FILES.items():
            h.write_file("htdocs/" + name, text)
        h.start()
        self.addCleanup(h.proc.stdout.close)
        self.addCleanup(h.stop)
        return h

    def client(self, h):
        c = Client(h.port)
        self.addCleanup(c.close)
        return c

    def child_pids(self, h):
        def read():
            try:
                with open(os.path.join(h.root, "logs", "marks")) as f:
                    return [l.split()[1] for l in f.read().splitlines() if l.startswith("child_init")]
            except OSError:
                return []
        wait_for(read)
        return read()

    def test_interleaved_connections_on_one_child(self):
        # A child that sat on its first connection would leave the others
        # waiting for the long keep-alive time-out.
        for children in (1, None):
            with self.subTest(children=children):
                h = self.start("KeepAliveTimeout 300\n", children=children)
                clients = [self.client(h) for _ in range(4)]
                names = sorted(FILES)
                for round_ in range(3):
                    for i, c in enumerate(clients):
                        name = names[(i + round_) % len(names)]
                        status, _, body = c.get("/" + name)
                        self.assertEqual((status, body), (200, FILES[name].encode()))

    def test_pipelined_requests_stay_with_their_connection(self):
        # Both connections hold a second request in the server's buffer
        # while the child turns to the other one.
        h = self.start("KeepAliveTimeout 300\n")
        first, second = self.client(h), self.client(h)
        self.assertEqual(first.get("/a.txt")[2], b"alpha")
        self.assertEqual(second.get("/b.txt")[2], b"bravo")
        first.send("/c.txt", "/a.txt", "/d.txt")
        second.send("/d.txt", "/b.txt", "/c.txt")
        for c, expected in ((first, "c.txt a.txt d.txt"), (second, "d.txt b.txt c.txt")):
            bodies = [c.response()[2] for _ in range(3)]
            self.assertEqual(bodies, [FILES[n].encode() for n in expected.split()])

    def test_a_request_that_comes_with_room_to_write_is_not_lost(self):
        # The child is held while its request waits to write a large file;
        # the next request and room to write then reach it as one event.
        h = self.start("KeepAliveTimeout 300\n")
        big = b"x" * (8 << 20)
        h.write_file("htdocs/big.bin", big.decode())
        c = self.client(h)
        pid = int(self.child_pids(h)[0])
        c.send("/big.bin")
        local = c.sock.getsockname()[1]

        def server_side():
            return (tessil.tcp_sockets(h.port, local) or [(0, 0, 0)])[0]
        # The buffers fill and the child waits to write: its send queue
        # stops growing.
        tessil.wait_until(lambda: server_side()[1] > 0, what="the child to write")
        tessil.settled(lambda: server_side()[1])
        os.kill(pid, signal.SIGSTOP)
        self.addCleanup(os.kill, pid, signal.SIGCONT)
        c.send("/a.txt")
        for _ in range(1000):
            if len(c.buf) >= 2 << 20:
                break
            c.fill()  # room to write for the stopped child
        # The next request waits at the stopped child beside the room.
        tessil.wait_until(lambda: server_side()[2] > 0, what="the request to reach the child's socket")
        os.kill(pid, signal.SIGCONT)
        status, _, body = c.response()
        self.assertEqual((status, len(body)), (200, len(big)))
        self.assertEqual(c.response()[2], b"alpha")

    def test_pipelining_does_not_starve_other_connections(self):
        # While the child is stopped, one connection queues a long pipeline
        # and then another a single request.  The transfer log shows the
        # order of service: the single request is not left to the end of
        # the pipeline.
        h = self.start("KeepAliveTimeout 300\nMaxKeepAliveRequests 0\nTransferLog logs/access_log\n")
        busy, other, holder = self.client(h), self.client(h), self.client(h)
        self.assertEqual(busy.get("/a.txt")[0], 200)
        self.assertEqual(other.get("/c.txt")[0], 200)
        holder.sock.sendall(b"POST /hosttest/stream HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\n")
        for _ in range(100):
            if b"part1;" in holder.buf:
                break
            holder.fill()
        # (A running child could finish the pipeline before the single
        # request leaves this process.)
        pid = int(self.child_pids(h)[0])
        os.kill(pid, signal.SIGSTOP)
        self.addCleanup(os.kill, pid, signal.SIGCONT)
        busy.send(*["/a.txt"] * 500)
        other.send("/b.txt")
        os.kill(pid, signal.SIGCONT)
        holder.sock.sendall(b"Z")
        self.assertEqual(other.response()[2], b"bravo")
        for _ in range(500):
            self.assertEqual(busy.response()[2], b"alpha")

        def served():
            with open(os.path.join(h.root, "logs", "access_log")) as f:
                return [l.split('"')[1].split()[1] for l in f.read().splitlines()]
        self.assertTrue(wait_for(lambda: len(served()) == 504))
        order = served()
        self.assertLess(order.index("/b.txt"), len(order) - 1 - order[::-1].index("/a.txt"))

    def test_slow_head_does_not_hold_up_the_others(self):
        # The head arrives in pieces around other connections' requests.
        h = self.start("KeepAliveTimeout 300\n", timeout=60)
        slow, quick = self.client(h), self.client(h)
        self.assertEqual(slow.get("/a.txt")[0], 200)  # parked, then a slow second head
        for piece in (b"GET /b.t", b"xt HTTP/1.1\r\nHo", b"st: a\r\n", b"\r\n"):
            slow.sock.sendall(piece)
            self.assertEqual(quick.get("/c.txt")[2], b"charlie")
        self.assertEqual(slow.response()[2], b"bravo")
        fresh = self.client(h)  # and a first request
        fresh.sock.sendall(b"GET /d.txt HTTP/1.1\r\n")
        self.assertEqual(quick.get("/a.txt")[2], b"alpha")
        fresh.sock.sendall(b"Host: a\r\n\r\n")
        self.assertEqual(fresh.response()[2], b"delta")

    def test_lingering_close_ends_while_others_are_served(self):
        # A refused head leaves the client possibly still sending: the
        # server shuts its side, reads on for a bounded time, then closes,
        # though this client never does.
        h = self.start("KeepAliveTimeout 300\n")
        other, refused = self.client(h), self.client(h)
        self.assertEqual(other.get("/a.txt")[0], 200)
        refused.sock.sendall(b"GET / HTTP/1.1\r\n\r\n")
        status, headers, _ = refused.response()
        self.assertEqual((status, headers.get("connection")), (400, ["close"]))
        refused.sock.sendall(b"late bytes")
        self.assertEqual(other.get("/b.txt")[2], b"bravo")
        refused.sock.settimeout(0.2)
        self.assertTrue(wait_for(refused.closed_by_server, seconds=30))
        self.assertEqual(other.get("/c.txt")[2], b"charlie")

    def test_lingering_close_reads_a_large_body_to_its_end(self):
        # Answered at its head, the client still sends far more than the
        # sockets' buffers hold: it must be read on, not reset, so that its
        # own sends end and it then reads its answer.
        h = self.start("KeepAliveTimeout 300\n")
        size = 48 << 20
        c = self.client(h)
        c.sock.sendall(b"POST / HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % size)
        c.sock.sendall(b"x" * size)
        status, headers, _ = c.response()
        self.assertEqual((status, headers.get("connection")), (400, ["close"]))
        c.sock.settimeout(0.2)
        self.assertTrue(wait_for(c.closed_by_server, seconds=30))

    def test_keep_alive_timeout_closes_only_the_idle_connection(self):
        h = self.start("KeepAliveTimeout 1\n")
        idle, active = self.client(h), self.client(h)
        self.assertEqual(idle.get("/a.txt")[0], 200)
        idle.sock.settimeout(0.2)
        served = 0

        def idle_closed():
            nonlocal served
            self.assertEqual(active.get("/b.txt")[2], b"bravo")
            served += 1
            return idle.closed_by_server()
        self.assertTrue(wait_for(idle_closed, seconds=30))
        self.assertGreater(served, 0)
        self.assertEqual(self.client(h).get("/c.txt")[2], b"charlie")

    def test_graceful_stop_with_parked_connections(self):
        h = self.start("KeepAliveTimeout 300\n")
        parked = [self.client(h) for _ in range(3)]
        for c in parked:
            self.assertEqual(c.get("/a.txt")[0], 200)
        fresh = self.client(h)  # connected, first request not sent yet
        accepted(h)
        h.signal(signal.SIGTERM)
        # The stop reached the child: it closes the parked connections.
        self.assertTrue(parked[0].closed_by_server())
        status, headers, body = fresh.get("/b.txt")
        self.assertEqual((status, body), (200, b"bravo"))
        self.assertEqual(headers.get("connection"), ["close"])
        for c in parked[1:]:
            self.assertTrue(c.closed_by_server())
        self.assertEqual(h.proc.wait(timeout=20), 0)
        with open(os.path.join(h.root, "logs", "marks")) as f:
            marks = [l.split()[0] for l in f.read().splitlines()]
        self.assertEqual(marks.count("child_exit"), marks.count("child_init"))

    def test_connection_limit_per_child(self):
        # The child takes three connections (the harness's start-up probe
        # and two of ours), serves them to their end, then makes way for a
        # new child that takes the waiting next one.
        h = self.start("KeepAliveTimeout 300\nMaxRequestsPerChild 3\n")
        first, second = self.client(h), self.client(h)
        self.assertEqual(first.get("/a.txt")[2], b"alpha")
        self.assertEqual(second.get("/b.txt")[2], b"bravo")
        third = self.client(h)
        third.send("/c.txt")
        self.assertEqual(first.get("/d.txt")[2], b"delta")  # still served by the first child
        first.close()
        second.close()
        self.assertEqual(third.response()[2], b"charlie")
        self.assertTrue(wait_for(lambda: len(self.child_pids(h)) == 2))
        with open(os.path.join(h.root, "logs", "marks")) as f:
            exits = [l.split()[1] for l in f.read().splitlines() if l.startswith("child_exit")]
        self.assertEqual(exits, self.child_pids(h)[:1])

    def test_user_of_one_request_is_not_the_next_ones(self):
        h = self.start("KeepAliveTimeout 300\n")
        c = self.client(h)
        fields = info_fields(c.get("/hosttest/login")[2])
        self.assertEqual((fields["user"], fields["auth_type"]), ("alice", "Basic"))
        fields = info_fields(c.get("/hosttest/info")[2])
        self.assertEqual((fields["user"], fields["auth_type"]), ("(null)", "(null)"))

    def test_graceful_stop_answers_a_head_that_stalls(self):
        h = self.start(timeout=2)
        stalled = self.client(h)
        stalled.sock.sendall(b"GET /a.txt HTTP/1.1\r\nHost: a\r\n")
        local = stalled.sock.getsockname()[1]
        tessil.wait_until(lambda: accepted(h) and tessil.tcp_sockets(h.port, local)[0][2] == 0,
                          what="the child to read the head's start")
        h.signal(signal.SIGTERM)
        self.assertEqual(stalled.response()[0], 408)
        self.assertEqual(h.proc.wait(timeout=20), 0)


if __name__ == "__main__":
    unittest.main()
