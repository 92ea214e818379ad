"""Apache httpd 2.4 with mod_http2 and H2WebSockets on: a WebSocket over
an HTTP/2 stream (RFC 8441's extended CONNECT), which mod_http2 hands to
the module as an HTTP/1.1 upgrade, through to Tomcat's examples' echo.  The
client is a small HTTP/2 one of the test's own, in clear text (h2c with
prior knowledge): it writes its header block as literals and reads only the
status and the stream's data."""
import os
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TESSIL_SOURCE", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "harness"))
import tessil  # noqa: E402
import tomcat  # noqa: E402

WAIT_SECONDS = 30
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 6, 7, 8
END_STREAM, END_HEADERS, ACK = 1, 4, 1
ENABLE_CONNECT_PROTOCOL = 8
# HPACK's static table entries for ":status" values the server may index.
STATUS_INDEX = {8: 200, 9: 204, 10: 206, 11: 304, 12: 400, 13: 404, 14: 500}


def frame(kind, flags, stream, payload=b""):
    return struct.pack("!I", len(payload))[1:] + bytes([kind, flags]) + struct.pack("!I", stream) + payload


def literal(name, value):
    """An HPACK literal without indexing, no Huffman coding (short fields)."""
    name, value = name.encode(), value.encode()
    assert len(name) < 127 and len(value) < 127
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def ws_frame(text):
    mask = os.urandom(4)
    payload = text.encode()
    return bytes([0x81, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


class H2:
    """One HTTP/2 connection: frames in and out, the peer's settings."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS)
        self.buffer = b""
        self.settings = {}
        self.sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(SETTINGS, 0, 0) +
                          frame(WINDOW_UPDATE, 0, 0, struct.pack("!I", 1 << 24)))

    def read(self):
        """The next frame: (kind, flags, stream, payload), answering the
        peer's settings and pings."""
        while True:
            while len(self.buffer) < 9 or len(self.buffer) < 9 + int.from_bytes(self.buffer[:3], "big"):
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise EOFError("the server closed the connection")
                self.buffer += chunk
            n = int.from_bytes(self.buffer[:3], "big")
            kind, flags = self.buffer[3], self.buffer[4]
            stream = struct.unpack("!I", self.buffer[5:9])[0] & 0x7FFFFFFF
            payload, self.buffer = self.buffer[9:9 + n], self.buffer[9 + n:]
            if kind == SETTINGS and not flags & ACK:
                for i in range(0, len(payload), 6):
                    key, value = struct.unpack("!HI", payload[i:i + 6])
                    self.settings[key] = value
                self.sock.sendall(frame(SETTINGS, ACK, 0))
                return kind, flags, stream, payload
            if kind == PING and not flags & ACK:
                self.sock.sendall(frame(PING, ACK, 0, payload))
                continue
            return kind, flags, stream, payload


class WebSocketOverHttp2(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import apache
        cls.tomcat = tomcat.Tomcat("examples", apps={"examples": (tomcat.EXAMPLES, [])}).start()
        conf = ("Protocols h2c http/1.1\nH2WebSockets on\n" + tomcat.front_conf([cls.tomcat])
                + "<Location /examples>\nSetHandler tessil-request\n</Location>\n")
        try:
            cls.server = apache.Apache(conf, modules=("http2",)).start()
        except Exception:
            cls.tomcat.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.server.__exit__(None, None, None)
        finally:
            cls.tomcat.cleanup()

    def test_the_echo_answers_over_an_extended_connect(self):
        h2 = H2(self.server.port)
        with h2.sock:
            deadline = time.monotonic() + WAIT_SECONDS
            while ENABLE_CONNECT_PROTOCOL not in h2.settings and time.monotonic() < deadline:
                h2.read()
            self.assertEqual(h2.settings.get(ENABLE_CONNECT_PROTOCOL), 1)
            block = (literal(":method", "CONNECT") + literal(":protocol", "websocket") +
                     literal(":scheme", "http") + literal(":path", "/examples/websocket/echoProgrammatic") +
                     literal(":authority", "127.0.0.1:%d" % self.server.port) +
                     literal("sec-websocket-version", "13"))
            h2.sock.sendall(frame(HEADERS, END_HEADERS, 1, block))
            status, echoed = None, b""
            for text in ("over a stream", "and again"):
                h2.sock.sendall(frame(DATA, 0, 1, ws_frame(text)))
                want = bytes([0x81, len(text)]) + text.encode()
                while not echoed.endswith(want) and time.monotonic() < deadline:
                    kind, flags, stream, payload = h2.read()
                    self.assertNotIn(kind, (RST_STREAM, GOAWAY), payload)
                    if kind == HEADERS and stream == 1 and status is None:
                        first = payload[0]
                        self.assertTrue(first & 0x80, "a :status the test can't read")
                        status = STATUS_INDEX.get(first & 0x7F)
                    elif kind == DATA and stream == 1:
                        echoed += payload
                        h2.sock.sendall(frame(WINDOW_UPDATE, 0, 1, struct.pack("!I", len(payload))) +
                                        frame(WINDOW_UPDATE, 0, 0, struct.pack("!I", len(payload))))
                self.assertTrue(echoed.endswith(want), echoed)
            # mod_http2 answers the runner's 101 with a 200, as RFC 8441 says.
            self.assertEqual(status, 200)


if __name__ == "__main__":
    unittest.main()
