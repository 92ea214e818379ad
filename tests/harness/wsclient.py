"""End-to-end harness: a small WebSocket client (RFC 6455) over a plain
socket, so that a test sees every byte: the handshake's head, each frame,
the close.  Every read is bounded by the socket's time-out."""
import base64
import hashlib
import os
import socket
import struct
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

TEXT, BINARY, CLOSE, PING, PONG = 1, 2, 8, 9, 10


class Closed(Exception):
    """The server ended the connection (no close frame, or mid-frame)."""


class WebSocket:
    """One client connection: connect() does the handshake; status and
    headers are the server's answer to it."""

    def __init__(self, port, path, timeout=30, headers=(), host="127.0.0.1", tls=False):
        self.port, self.path, self.timeout = port, path, timeout
        self.tls = tls
        self.extra = list(headers)
        self.host = host
        self.sock = None
        self.buffer = b""
        self.status = None
        self.headers = []
        self.head = b""

    def connect(self):
        """Opens the connection and sends the upgrade: the status of the
        answer (101 once the server agreed)."""
        self.sock = socket.create_connection((self.host, self.port), timeout=self.timeout)
        if self.tls:  # any certificate: the test's own is self-signed
            import ssl
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            context.set_alpn_protocols(["http/1.1"])
            self.sock = context.wrap_socket(self.sock)
        key = base64.b64encode(os.urandom(16))
        lines = ["GET %s HTTP/1.1" % self.path, "Host: 127.0.0.1:%d" % self.port,
                 "Upgrade: websocket", "Connection: Upgrade",
                 "Sec-WebSocket-Key: " + key.decode(), "Sec-WebSocket-Version: 13"]
        lines += ["%s: %s" % h for h in self.extra]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        self.head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        first, *rest = self.head.decode("latin-1").split("\r\n")
        self.status = int(first.split()[1])
        self.headers = [tuple(part.strip() for part in line.split(":", 1)) for line in rest]
        if self.status == 101:
            accept = base64.b64encode(hashlib.sha1(key + GUID).digest()).decode()
            if self.header("Sec-WebSocket-Accept") != accept:
                raise AssertionError("a 101 with the wrong accept: %r" % self.head)
        return self.status

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise Closed("the server closed the connection")
        self.buffer += chunk

    def _take(self, n):
        while len(self.buffer) < n:
            self._fill()
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def send(self, payload, opcode=None):
        """One masked frame; str goes as text, bytes as binary."""
        if opcode is None:
            opcode = TEXT if isinstance(payload, str) else BINARY
        if isinstance(payload, str):
            payload = payload.encode()
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack("!H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack("!Q", n)
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload)) if n < 4096 else _mask(payload, mask)
        self.sock.sendall(head + mask + masked)

    def frame(self):
        """The next frame: (opcode, payload), fragments joined."""
        opcode, data = None, b""
        while True:
            b0, b1 = self._take(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._take(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._take(8))[0]
            payload = self._take(n)
            code = b0 & 0x0F
            if code >= 8:  # control frames come between fragments
                return code, payload
            if code:
                opcode = code
            data += payload
            if b0 & 0x80:
                return opcode, data

    def receive(self):
        """The next data frame's payload (str for text), answering pings."""
        while True:
            opcode, payload = self.frame()
            if opcode == PING:
                self.send(payload, PONG)
                continue
            if opcode == CLOSE:
                raise Closed("close frame %r" % payload)
            return payload.decode() if opcode == TEXT else payload

    def ping(self, payload=b"ping"):
        """A ping: the payload of the pong that answers it."""
        self.send(payload, PING)
        while True:
            opcode, data = self.frame()
            if opcode == PONG:
                return data

    def close(self, code=1000):
        """The close handshake: the status code of the server's close frame
        (None when it sent none), once the server also closed the
        connection."""
        self.send(struct.pack("!H", code), CLOSE)
        answer = None
        try:
            while True:
                opcode, payload = self.frame()
                if opcode == CLOSE:
                    answer = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 0
                    break
            deadline = time.monotonic() + self.timeout
            while time.monotonic() < deadline:
                self._fill()
        except (Closed, ConnectionResetError):
            pass
        finally:
            self.sock.close()
        return answer

    def end(self):
        if self.sock:
            self.sock.close()

    def __enter__(self):
        self.connect()
        return self

    def __exit__(self, *exc):
        self.end()


def _mask(payload, mask):
    """XOR of a long payload with the mask, a word at a time."""
    n = len(payload)
    key = int.from_bytes(mask * ((n + 3) // 4), "big") >> (8 * ((4 - n % 4) % 4))
    return (int.from_bytes(payload, "big") ^ key).to_bytes(n, "big")
