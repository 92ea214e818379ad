"""Runners the tests script themselves, on 127.0.0.1: a relay that records
what the module sends, a runner with a fixed answer, a runner whose
answers the test holds and releases, and one whose answers to active
checks follow a script."""
import socket
import threading
import time

import tessil

WAIT_SECONDS = 30


class PacketReader:
    """Reads runner packets from one socket."""

    def __init__(self, conn):
        self.conn = conn
        self.buf = b""
        self.quit = False  # the module sent its quit packet

    def _fill(self, size):
        while len(self.buf) < size:
            data = self.conn.recv(65536)
            if not data:
                return False
            self.buf += data
        return True

    def packet(self):
        """(code letter, payload), or None when the peer closed."""
        if not self._fill(4):
            return None
        length = int.from_bytes(self.buf[1:4], "big")
        if not self._fill(4 + length):
            return None
        code, payload = chr(self.buf[0]), self.buf[4:4 + length]
        self.buf = self.buf[4 + length:]
        return code, payload


def read_request(reader):
    """The next request's packets up to 'Z' as a dict (path, query, body,
    headers: [(name, value)], facts: {code: text} of the other request
    data); None at the module's quit or close."""
    request = {"path": "", "query": None, "body": b"", "headers": [], "codes": "", "facts": {}}
    name = None
    for _ in range(100000):
        got = reader.packet()
        if got is not None and got[0] == "X":
            reader.quit = True
        if got is None or got[0] == "X":
            return None
        code, payload = got
        request["codes"] += code
        if code == "Z":
            return request
        if code == "o":
            request["path"] = payload.decode(errors="replace")
        elif code == "e":
            request["query"] = payload.decode(errors="replace")
        elif code == "D":
            request["body"] += payload
        elif code == "H":
            name = payload.decode(errors="replace")
        elif code == "V" and name is not None:
            request["headers"].append((name, payload.decode(errors="replace")))
            name = None
        elif code.islower():
            request["facts"][code] = payload.decode(errors="replace")
    return None


def shut_down(conns):
    """Ends each connection of conns both ways; one already gone is no matter."""
    for conn in list(conns):
        try:
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def black_hole():
    """A listener on 127.0.0.1 whose accept queue is full: the kernel drops
    further connects, as for a host that vanished.  (listener, fillers);
    the caller closes them all."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    fillers = []
    for _ in range(8):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(listener.getsockname())
        except BlockingIOError:
            pass
        fillers.append(s)
    # The handshakes that fit are done: the accept queue stops growing.
    port = listener.getsockname()[1]
    tessil.settled(lambda: [rx for state, _, rx in tessil.tcp_sockets(port) if state == 10])
    return listener, fillers


class Listener:
    """A listener on 127.0.0.1 whose thread hands every accepted connection
    to on_connection until the with block ends."""

    def __init__(self, backlog, port=0):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(backlog)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.stopping = False
        self.thread = threading.Thread(target=self._accept, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping = True
        self.thread.join(5)
        self.listener.close()

    def _accept(self):
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            self.on_connection(conn)

    def on_connection(self, conn):
        raise NotImplementedError


class Proxy(Listener):
    """A TCP relay in front of a runner that records every connection the
    module opens and the bytes it sends on each."""

    def __init__(self, target_port):
        super().__init__(16)
        self.target_port = target_port
        self.connections = []  # [{"sent": bytearray, "closed": Event}]
        self.sockets = []

    def __exit__(self, *exc):
        super().__exit__(*exc)
        for sock in self.sockets:
            sock.close()

    def on_connection(self, module_side):
        module_side.settimeout(WAIT_SECONDS * 2)
        runner_side = socket.create_connection(("127.0.0.1", self.target_port),
                                               timeout=WAIT_SECONDS * 2)
        self.sockets += [module_side, runner_side]
        record = {"sent": bytearray(), "closed": threading.Event()}
        self.connections.append(record)
        for args in ((module_side, runner_side, record), (runner_side, module_side, None)):
            threading.Thread(target=self._pump, args=args, daemon=True).start()

    @staticmethod
    def _pump(source, sink, record):
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                break
            if not data:
                break
            if record is not None:
                record["sent"] += data
            try:
                sink.sendall(data)
            except OSError:
                break
        if record is not None:
            record["closed"].set()
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class ScriptedRunner(Listener):
    """A runner that answers every request with fixed packets, or with the
    bytes answer(request) gives; one thread per connection, so that every
    connection the module keeps is served."""

    def __init__(self, packets=None, answer=None):
        super().__init__(16)
        fixed = b"".join(tessil.packet(code, payload) for code, payload in packets or ())
        self.answer = answer or (lambda request: fixed)

    def on_connection(self, conn):
        threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            conn.settimeout(WAIT_SECONDS)
            try:
                reader = PacketReader(conn)
                for _ in range(10000):
                    request = read_request(reader)
                    if request is None:
                        return
                    conn.sendall(self.answer(request))
            except OSError:
                pass


class GatedRunner(Listener):
    """Answers each request with "name path?query" as its body, one thread
    per connection.  A request whose query holds "hold" is answered only
    once the test opens the gate; held counts those waiting now.  Every
    request read is kept in requests."""

    def __init__(self, name="runner", port=0):
        super().__init__(128, port)
        self.name = name
        self.gate = threading.Event()
        self.changed = threading.Condition()
        self.held = 0
        self.served = 0
        self.connections = 0
        self.open_now = 0  # connections accepted and not yet closed
        self.quits = 0  # connections the module ended with its quit packet
        self.live = set()
        self.requests = []

    def on_connection(self, conn):
        with self.changed:
            self.connections += 1
            self.open_now += 1
            self.live.add(conn)
        threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def crash(self):
        """Stops as a runner that dies does: the listener and every
        connection close at once."""
        self.stopping = True
        self.thread.join(5)
        self.listener.close()
        self.drop_all()

    def drop_all(self):
        """Closes every connection the runner holds."""
        with self.changed:
            shut_down(self.live)

    def wait_held(self, count, seconds=WAIT_SECONDS):
        """True once count requests are held."""
        with self.changed:
            return self.changed.wait_for(lambda: self.held >= count, seconds)

    def _serve(self, conn):
        with conn:
            conn.settimeout(WAIT_SECONDS * 4)
            reader = PacketReader(conn)
            try:
                for _ in range(100000):
                    request = read_request(reader)
                    if request is None:
                        return
                    self._answer(conn, request)
            except OSError:
                pass
            finally:
                with self.changed:
                    self.quits += reader.quit
                    self.open_now -= 1
                    self.live.discard(conn)
                    self.changed.notify_all()

    def _answer(self, conn, request):
        with self.changed:
            self.requests.append(request)
        query = request["query"] or ""
        if "hold" in query:
            with self.changed:
                self.held += 1
                self.changed.notify_all()
            self.gate.wait(WAIT_SECONDS * 4)
            with self.changed:
                self.held -= 1
        body = ("%s %s?%s" % (self.name, request["path"], query)).encode()
        conn.sendall(tessil.packet("S", "HTTP/1.1 200 OK") + tessil.packet("H", "Content-Type") +
                     tessil.packet("V", "text/plain") + tessil.packet("G") + tessil.packet("D", body) +
                     tessil.packet("Z"))
        with self.changed:
            self.served += 1
            self.changed.notify_all()


class FaultRunner(GatedRunner):
    """A runner that misbehaves as the request's query asks (fault=NAME),
    and answers like GatedRunner otherwise ("runner path?query").

    silent         reads the request and never answers
    head_stall     sends the head, then nothing
    body_stall     sends the head with Content-Length 1000 and 100 body bytes, then nothing
    die_mid_body   sends the head with Content-Length 1000, 100 body bytes, closes
    die_chunked    sends the head without a length, 100 body bytes, closes
    truncated      sends a status packet cut short, closes
    reset          sends the head and 100 body bytes, then resets the connection
    unknown        sends a packet of an unknown code, then the answer
    big_header     sends a header value of 10,000 bytes, then the answer
    quit           answers, and ends with 'X' instead of 'Z'
    endless        sends body data until the connection breaks
    close_if_reused  closes the connection without an answer when the request
                   is not the connection's first
    close_after    answers, then closes the connection

    A silent or stalled connection waits until the test opens the gate;
    drop_all() closes every connection the runner holds."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.served_on = {}  # requests read per connection

    def wait_open(self, count, seconds=WAIT_SECONDS):
        """True once exactly count connections are open."""
        with self.changed:
            return self.changed.wait_for(lambda: self.open_now == count, seconds)

    def _answer(self, conn, request):
        query = request["query"] or ""
        fault = dict(p.partition("=")[::2] for p in query.split("&")).get("fault", "")
        if not fault:
            return super()._answer(conn, request)
        with self.changed:
            self.requests.append(request)
            self.served_on[conn] = self.served_on.get(conn, 0) + 1
            first_on_connection = self.served_on[conn] == 1
        if fault == "close_if_reused":
            if not first_on_connection:
                raise OSError("closed as it was reused")
            return super()._answer(conn, request)
        if fault == "close_after":
            super()._answer(conn, request)
            raise OSError("closed after its answer")
        head = tessil.packet("S", "HTTP/1.1 200 OK") + tessil.packet("H", "Content-Type") + \
            tessil.packet("V", "text/plain")
        body = ("runner %s?%s" % (request["path"], query)).encode()
        if fault in ("silent", "head_stall", "body_stall"):
            if fault == "head_stall":
                conn.sendall(head + tessil.packet("G"))
            if fault == "body_stall":
                conn.sendall(head + tessil.packet("H", "Content-Length") + tessil.packet("V", "1000") +
                             tessil.packet("G") + tessil.packet("D", b"x" * 100))
            self.gate.wait(WAIT_SECONDS * 4)
            raise OSError("stalled")
        if fault in ("die_mid_body", "die_chunked"):
            length = tessil.packet("H", "Content-Length") + tessil.packet("V", "1000")
            conn.sendall(head + (length if fault == "die_mid_body" else b"") + tessil.packet("G") +
                         tessil.packet("D", b"x" * 100))
            raise OSError("died")
        if fault == "reset":
            conn.sendall(head + tessil.packet("G") + tessil.packet("D", b"x" * 100))
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            raise OSError("reset")
        if fault == "truncated":
            conn.sendall(b"S\x00\x00\x64HTTP/1.1 2")
            raise OSError("died")
        if fault == "endless":
            conn.sendall(head + tessil.packet("G"))
            for _ in range(100000):
                conn.sendall(tessil.packet("D", b"y" * 16384))
            return
        extra = b""
        if fault == "unknown":
            extra = tessil.packet("Q", "what is this")
        elif fault == "big_header":
            extra = tessil.packet("H", "X-Big") + tessil.packet("V", "b" * 10000)
        end = "X" if fault == "quit" else "Z"
        conn.sendall(extra + head + tessil.packet("G") + tessil.packet("D", body) + tessil.packet(end))
        if end == "X":
            raise OSError("quit")  # the module does not reuse it: close our end


class CheckedRunner(Listener):
    """A runner for active checks.  Its answers to check_uri follow script,
    one action a check ("pass": 200, "fail": 500, "hang": no answer until
    the module closes), then after; the time and action of every check is
    kept in checks.  With held, each check is answered only once the test
    calls release().  Any other request is answered 200 and kept in
    requests; accepted connections are counted.

    "refuse" in the script stands for checks the runner does not see:
    before it answers the check before them, the runner closes its
    listener (refuse()), so that connects are refused; listen_again()
    opens it on the same port and takes them off the script."""

    ANSWERS = {"pass": "HTTP/1.1 200 OK", "fail": "HTTP/1.1 500 Internal Server Error"}

    def __init__(self, check_uri="/check", script=(), after="pass", held=False):
        super().__init__(64)
        self.check_uri = check_uri
        self.held = held
        self.released = threading.Semaphore(0)
        self.script = list(script)
        self.after = after
        self.changed = threading.Condition()
        self.checks = []  # (time.monotonic(), action)
        self.requests = []
        self.connections = 0
        self.closed_checks = 0  # check connections the module closed
        self.live = set()

    def __exit__(self, *exc):
        super().__exit__(*exc)
        with self.changed:
            shut_down(self.live)

    def _accept(self):
        try:
            super()._accept()
        except OSError:
            if not self.stopping:
                raise

    def refuse(self):
        """Stops listening: connects are refused from now on.  Closing
        alone would not do at once: the accept thread's poll holds the
        socket open until it returns, and connects queued meanwhile would
        be reset, not refused."""
        self.stopping = True
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        if threading.current_thread() is not self.thread:
            self.thread.join(5)
        self.listener.close()

    def listen_again(self):
        """Listens again on the same port; the refusals of the script are
        over."""
        self.thread.join(5)
        with self.changed:
            while self.script and self.script[0] == "refuse":
                self.script.pop(0)
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", self.port))
        self.listener.listen(64)
        self.listener.settimeout(0.2)
        self.stopping = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def release(self):
        """Lets one held check be answered."""
        self.released.release()

    def wait_checks(self, count, seconds=WAIT_SECONDS):
        """True once count checks have come."""
        with self.changed:
            return self.changed.wait_for(lambda: len(self.checks) >= count, seconds)

    def on_connection(self, conn):
        with self.changed:
            self.connections += 1
            self.live.add(conn)
            self.changed.notify_all()
        threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            conn.settimeout(WAIT_SECONDS * 4)
            reader = PacketReader(conn)
            checked = False
            try:
                for _ in range(100000):
                    request = read_request(reader)
                    if request is None:
                        break
                    if request["path"] == self.check_uri:
                        checked = True
                        self._check(conn, reader)
                    else:
                        self._answer(conn, request)
            except OSError:
                pass
            finally:
                with self.changed:
                    self.live.discard(conn)
                    self.closed_checks += checked
                    self.changed.notify_all()

    def _check(self, conn, reader):
        with self.changed:
            action = self.script.pop(0) if self.script else self.after
            self.checks.append((time.monotonic(), action))
            refuse_next = self.script[:1] == ["refuse"]
            self.changed.notify_all()
        if refuse_next:
            self.refuse()  # before the module learns how this check ended
        if self.held:
            self.released.acquire(timeout=WAIT_SECONDS)
        if action == "hang":
            while reader.packet() is not None:  # until the module gives up and closes
                pass
            raise OSError("closed by the module")
        conn.sendall(tessil.packet("S", self.ANSWERS[action]) + tessil.packet("G") +
                     tessil.packet("D", action) + tessil.packet("Z"))

    def _answer(self, conn, request):
        with self.changed:
            self.requests.append(request)
            self.changed.notify_all()
        conn.sendall(tessil.packet("S", "HTTP/1.1 200 OK") + tessil.packet("G") +
                     tessil.packet("D", "served %s" % request["path"]) + tessil.packet("Z"))
