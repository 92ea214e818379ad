"""The Tomcat connector on its own, spoken to packet by packet as the module
speaks it: exchanges in turn on one connection, the body's flow control,
bodies the application leaves unread, the quit packet, bad input and a web
server that drops the connection mid-answer."""
import hashlib
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TESSIL_SOURCE", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "harness"))
import tessil  # noqa: E402
import tomcat  # noqa: E402
from runners import PacketReader  # noqa: E402

P = tessil.packet
WAIT_SECONDS = 30
BLOCK = 8192
LOG_LINE = "srun: connection from"


def head(path, query=None, method="GET", length=None, extra=b""):
    """A request's packets before its body, as the module writes them."""
    data = P("c", "HTTP/1.1") + P("d", method) + P("o", path)
    if query is not None:
        data += P("e", query)
    data += (P("f", "localhost") + P("g", "80") + P("h", "127.0.0.1") + P("i", "127.0.0.1")
             + P("j", "40000") + P("s", "0"))
    if length is not None:
        data += P("p", str(length))
    return data + P("H", "Host") + P("V", "localhost") + extra


class Connection:
    """One connection to the connector, acting as the module."""

    def __init__(self, port, secret=None):
        """Connects to port, proving secret first when given, as the module does."""
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS)
        self.reader = PacketReader(self.sock)
        if secret is not None:
            self.sock.sendall(P("Y", secret))

    def close(self):
        self.sock.close()

    def exchange(self, path, query=None, body=None, method=None):
        """Sends a request the module's way: the first body block unasked,
        each further one after an 'A', the end right after the last; stops
        the body when the runner ends its answer. Returns (codes received,
        answer body, end code or None when the connection closed)."""
        method = method or ("POST" if body is not None else "GET")
        blocks = [body[i:i + BLOCK] for i in range(0, len(body), BLOCK)] if body else []
        self.sock.sendall(head(path, query, method, len(body) if body is not None else None)
                          + (P("D", blocks[0]) if blocks else b"") + (P("Z") if len(blocks) <= 1 else b""))
        next_block, sent_end = 1, len(blocks) <= 1
        codes, data = "", b""
        for _ in range(100000):
            got = self.reader.packet()
            if got is None:
                return codes, data, None
            code, payload = got
            codes += code
            if code == "D":
                data += payload
            elif code == "A" and not sent_end:
                self.sock.sendall(P("D", blocks[next_block]))
                next_block += 1
                if next_block == len(blocks):
                    self.sock.sendall(P("Z"))
                    sent_end = True
            elif code in "ZX":
                if sent_end:
                    return codes, data, code
                # The answer ended while the body was going out: the body
                # stops, the request ends, and the answer's end is read anew.
                self.sock.sendall(P("Z"))
                sent_end = True
        raise AssertionError("no end of the answer")

    def closed(self):
        """True when the connector closes the connection without sending more."""
        self.sock.settimeout(WAIT_SECONDS)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True


class Connector(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tomcat = tomcat.Tomcat("tomcat0").start()

    @classmethod
    def tearDownClass(cls):
        cls.tomcat.cleanup()

    def connect(self):
        conn = Connection(self.tomcat.srun_port, self.tomcat.secret)
        self.addCleanup(conn.close)
        return conn

    def test_one_connection_carries_exchanges_in_turn(self):
        conn = self.connect()
        for i in range(5):
            codes, data, end = conn.exchange("/app/facts/%d" % i, "n=%d" % i)
            self.assertEqual(end, "Z")
            self.assertTrue(codes.startswith("S"), codes)
            self.assertIn(b"request-uri: /app/facts/%d\n" % i, data)

    def test_each_body_block_after_the_first_is_asked_for_once(self):
        cases = [(1, 0), (BLOCK, 0), (BLOCK + 1, 1), (20000, 2), (5 * BLOCK, 4)]
        conn = self.connect()
        for size, asks in cases:
            with self.subTest(size=size):
                body = os.urandom(size)
                codes, data, end = conn.exchange("/app/body", body=body)
                self.assertEqual((end, data.decode()), ("Z", "length=%d sha256=%s" % (
                    size, hashlib.sha256(body).hexdigest())))
                self.assertEqual(codes.count("A"), asks, codes)

    def test_a_body_the_application_leaves_is_drained_or_cut_off(self):
        # Within the drain limit (2 MiB) the connection serves again; above
        # it the runner ends with 'X' and closes.
        cases = [(100, "", "Z"), (300000, "read=1000", "Z"), (3 * 1000 * 1000, "", "X"),
                 (3 * 1000 * 1000, "read=20000", "X")]
        for size, query, want in cases:
            with self.subTest(size=size, query=query):
                conn = self.connect()
                codes, data, end = conn.exchange("/app/ignore", query, body=b"b" * size)
                self.assertEqual(data, b"ignored after " + (query.partition("=")[2] or "0").encode())
                self.assertEqual(end, want, codes)
                if want == "X":
                    self.assertTrue(conn.closed())
                    continue
                codes, data, end = conn.exchange("/app/body", body=b"next")
                self.assertEqual((end, data), ("Z", b"length=4 sha256=%s"
                                               % hashlib.sha256(b"next").hexdigest().encode()))

    def test_the_quit_packet_closes_an_idle_connection(self):
        conn = self.connect()
        self.assertEqual(conn.exchange("/app/facts")[2], "Z")
        conn.sock.sendall(b"X\x00\x00\x00")
        self.assertTrue(conn.closed())

    def test_bad_input_closes_that_connection_with_one_log_line(self):
        many_headers = b"".join(P("H", "X-%d" % i) + P("V", "v" * 1000) for i in range(70))
        cases = [
            ("a packet over the size limit", b"H\x10\x00\x00", "over the limit"),
            ("a request head over its limit", head("/app/facts", extra=many_headers), "before its body"),
            ("an acknowledgement inside a request", head("/app/facts") + P("A"), "in the middle of a request"),
            ("more body than announced", head("/app/body", method="POST", length=10) + P("D", b"x" * 20),
             "more request body"),
            ("a body block over the size limit", head("/app/body", method="POST", length=200000)
             + b"D\x02\x00\x00", "over the limit"),
            ("a header packet inside the body", head("/app/body", method="POST", length=20000)
             + P("D", b"x" * BLOCK) + P("H", "X"), "in the request body"),
            ("an empty body packet", head("/app/body", method="POST", length=20000)
             + P("D", b"x" * BLOCK) + P("D"), "an empty body packet"),
            ("a flood of empty packets", head("/app/facts") + P("e") * 20000, "before its body"),
        ]
        for name, data, reason in cases:
            with self.subTest(name):
                before = self.tomcat.output().count(LOG_LINE)
                conn = self.connect()
                conn.sock.sendall(data)
                # A body block is asked for before the bad packet is seen.
                for _ in range(3):
                    got = conn.reader.packet()
                    if got is None:
                        break
                    self.assertEqual(got[0], "A", got)
                else:
                    self.fail("the connection stayed open")
                lines = self.wait_log_lines(before + 1)
                self.assertEqual(len(lines), before + 1)
                self.assertIn(reason, lines[-1])
                # Tomcat goes on serving.
                self.assertEqual(self.connect().exchange("/app/facts")[2], "Z")

    def test_a_bad_request_gets_a_400_and_the_connection_closes(self):
        conn = self.connect()
        conn.sock.sendall(head("/app/facts", method="POST", length="ten") + P("Z"))
        codes, status = "", None
        for _ in range(100):
            got = conn.reader.packet()
            if got is None:
                break
            codes += got[0]
            if got[0] == "S":
                status = got[1]
        self.assertEqual(status, b"HTTP/1.1 400 Bad Request")
        self.assertTrue(codes.endswith("X"), codes)

    def test_a_web_server_that_drops_the_connection_mid_answer_is_a_client_abort(self):
        conn = self.connect()
        conn.sock.sendall(head("/app/body", "size=%d" % (200 * 1000 * 1000)) + P("Z"))
        for _ in range(10):
            self.assertIsNotNone(conn.reader.packet())
        conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        conn.close()
        deadline = time.monotonic() + WAIT_SECONDS
        aborted = b"none"
        while aborted == b"none" and time.monotonic() < deadline:
            time.sleep(0.05)
            aborted = self.connect().exchange("/app/body", "aborted")[1]
        self.assertEqual(aborted, b"org.apache.catalina.connector.ClientAbortException")

    def wait_log_lines(self, count):
        deadline = time.monotonic() + WAIT_SECONDS
        lines = []
        while time.monotonic() < deadline:
            lines = [line for line in self.tomcat.output().splitlines() if LOG_LINE in line]
            if len(lines) >= count:
                break
            time.sleep(0.05)
        return lines


if __name__ == "__main__":
    unittest.main()
