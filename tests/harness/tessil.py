"""End-to-end harness: real tessil-httpd, real srun-demo runners, real HTTP.

Everything listens on 127.0.0.1 only, and every wait is bounded.
"""
import http.client as _httpclient
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

_HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("TESSIL_SOURCE", os.path.dirname(os.path.dirname(_HERE)))
BUILD = os.environ.get("TESSIL_BUILD", os.path.join(SOURCE, "build"))
HTTPD = os.path.join(BUILD, "tessil-httpd")
MODULE = os.path.join(BUILD, "mod_tessil.so")
SRUN_DEMO = os.path.join(BUILD, "srun-demo")

START_SECONDS = 15
STOP_SECONDS = 15
# The server under test: tessil-httpd, or Debian's Apache httpd 2.4 with
# the module built for it (TESSIL_SERVER=apache).
SERVER = os.environ.get("TESSIL_SERVER", "tessil")


# Ports are chosen below the kernel's ephemeral range: a port taken from it
# (bind to 0) can be given to any test's outgoing connection as its source
# port before the process meant to listen on it has bound it.
_PORT_RANGE = (20000, 32768)
# Tests run side by side: a port one process chose may not be bound yet (a
# Tomcat takes a second or two to start) when another chooses.  So each
# chosen port is also claimed by an abstract Unix socket's name, which this
# process holds until it ends and which leaves no file behind; no other
# test process chooses the port meanwhile.
_held_port_claims = []


def _claim_port(port):
    """True once this process holds port's claim, for the rest of its life."""
    claim = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        claim.bind("\0tessil-test-port-%d" % port)
    except OSError:
        claim.close()
        return False
    _held_port_claims.append(claim)
    return True


def free_ports(count):
    """count distinct TCP ports on 127.0.0.1 that nothing listens on right
    now, all held at once while they are chosen, and none that another
    test process chose while it lives."""
    socks = []
    try:
        for _ in range(200 * count):
            if len(socks) == count:
                break
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                s.bind(("127.0.0.1", random.randrange(*_PORT_RANGE)))
            except OSError:
                s.close()
                continue
            if _claim_port(s.getsockname()[1]):
                socks.append(s)
            else:
                s.close()
        if len(socks) < count:
            raise RuntimeError("no %d free ports in %d..%d" % ((count,) + _PORT_RANGE))
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    return free_ports(1)[0]


def wait_for_port(port, proc=None, seconds=START_SECONDS):
    """True once port accepts; False when proc exits or the time is up."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def drain_output(proc):
    """What proc wrote on its output pipe so far, read without waiting: a
    child that outlived its parent may hold the pipe."""
    if proc is None or proc.stdout is None or proc.stdout.closed:
        return ""
    fd = proc.stdout.fileno()
    os.set_blocking(fd, False)
    out = b""
    try:
        while len(out) < 1 << 20:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            out += chunk
    except BlockingIOError:
        pass
    return out.decode(errors="replace")


def sanitizer_report(proc):
    """What the sanitizers wrote on proc's output pipe so far, or ""."""
    return sanitizer_markers(drain_output(proc))


def sanitizer_markers(text):
    """text when it holds a sanitizer's report, else "".  A ThreadSanitizer
    report counts when one of its frames is in the module (its sources, or
    its library where a frame has no line): the host's own code is not
    instrumented, and a race between two of the host's threads is not
    ours."""
    markers = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")
    if any(m in text for m in markers):
        return text
    ours_marks = (os.path.join(SOURCE, "src") + os.sep, "mod_tessil.so")
    ours = [report for report in text.split("WARNING: ThreadSanitizer:")[1:]
            if any(m in report.split("SUMMARY: ThreadSanitizer")[0] for m in ours_marks)]
    return "".join("WARNING: ThreadSanitizer:" + r for r in ours)


def _stop_process(proc, sig=signal.SIGTERM, seconds=STOP_SECONDS):
    if proc is None or proc.poll() is not None:
        return None if proc is None else proc.returncode
    try:
        proc.send_signal(sig)
        return proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait(timeout=seconds)


class Runner:
    """An srun-demo process on 127.0.0.1."""

    def __init__(self, port=None, app_dir=None, args=()):
        self.port = port or free_port()
        self.app_dir = app_dir
        self.args = list(args)
        self.proc = None

    def start(self):
        if self.proc is not None and self.proc.stderr:
            self.proc.stderr.close()  # a restart: the last process's pipe
        cmd = [SRUN_DEMO, "--listen", "127.0.0.1:%d" % self.port]
        if self.app_dir:
            cmd += ["--app-dir", self.app_dir]
        self.proc = subprocess.Popen(cmd + self.args, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        if not wait_for_port(self.port, self.proc):
            err = b""
            if self.proc.poll() is not None:
                err = self.proc.stderr.read()
            self.stop()
            raise RuntimeError("srun-demo did not start: %s" % err.decode(errors="replace"))
        return self

    def stop(self):
        return _stop_process(self.proc)

    def kill(self):
        return _stop_process(self.proc, signal.SIGKILL)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        if self.proc is not None and self.proc.stderr:
            self.proc.stderr.close()


def Server(conf="", **kwargs):
    """The server under test with conf, in a temporary server root of its
    own: an Httpd, or an apache.Apache with the same interface."""
    if SERVER == "apache":
        import apache
        return apache.Apache(conf, **kwargs)
    return Httpd(conf, **kwargs)


def tessil_httpd_only(reason):
    """Skips a test that is about tessil-httpd itself when the server under
    test is another."""
    return unittest.skipIf(SERVER != "tessil", reason)


def checked(res, split):
    """A configuration test's result: (exit code, output), or with split
    (exit code, stdout, stderr)."""
    out, err = res.stdout.decode(errors="replace"), res.stderr.decode(errors="replace")
    return (res.returncode, out, err) if split else (res.returncode, out + err)


def start_failure(server):
    """Runs the server on a configuration that must stop it: (code, output
    and error log)."""
    try:
        res = subprocess.run(server.command(), capture_output=True, timeout=START_SECONDS,
                             env=server.environment())
    except subprocess.TimeoutExpired:
        raise AssertionError("the server started on a configuration it must refuse")
    return res.returncode, (res.stdout + res.stderr).decode(errors="replace") + server.errors()


class ServerRoot:
    """What every server under test shares: a server root in a temporary
    directory (conf/, htdocs/, logs/), its error log and its life in a with
    block.  Subclasses start and stop the server."""

    def signal(self, sig):
        self.proc.send_signal(sig)

    def child_pids(self):
        """PIDs of the processes serving requests, once there is one (a
        server that has just started may not have forked them yet)."""
        deadline = time.monotonic() + START_SECONDS
        pids = self.serving_pids()
        while not pids and time.monotonic() < deadline and self.proc.poll() is None:
            time.sleep(0.05)
            pids = self.serving_pids()
        return pids

    def errors(self):
        try:
            with open(os.path.join(self.root, "logs", "error_log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def write_file(self, relative, data):
        """Writes data (str or bytes) to a file below the server root,
        readable by children that run as another user."""
        path = os.path.join(self.root, relative)
        parent = os.path.dirname(path)
        os.makedirs(parent, exist_ok=True)
        while parent.startswith(self.root):
            os.chmod(parent, 0o755)
            parent = os.path.dirname(parent)
        with open(path, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        os.chmod(path, 0o644)
        return path

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        if self.proc is not None and self.proc.stdout:
            self.proc.stdout.close()
        self.cleanup()


class Httpd(ServerRoot):
    """A tessil-httpd with its own server root in a temporary directory."""

    GRACEFUL_STOP = signal.SIGTERM  # lets requests in flight finish
    GRACEFUL_RESTART = signal.SIGHUP

    def __init__(self, conf="", load_module=True, children=None, timeout=None, port=None):
        self.port = port or free_port()
        self.port_chosen = port is None  # ours to replace when another test takes it
        self.root = tempfile.mkdtemp(prefix="tessil-e2e-")
        for sub in ("conf", "htdocs", "logs"):
            os.makedirs(os.path.join(self.root, sub), exist_ok=True)
        self.children = children
        self.proc = None
        self.conf_path = os.path.join(self.root, "conf", "httpd.conf")
        self.write_conf(conf, load_module, timeout)

    def write_conf(self, conf, load_module=True, timeout=None):
        self.conf_args = (conf, load_module, timeout)
        lines = [
            'ServerRoot "%s"' % self.root,
            "Listen 127.0.0.1:%d" % self.port,
            "ServerName localhost",
            'DocumentRoot "%s/htdocs"' % self.root,
            'ErrorLog "%s/logs/error_log"' % self.root,
            'PidFile "%s/logs/httpd.pid"' % self.root,
        ]
        if timeout is not None:
            lines.append("Timeout %d" % timeout)
        if self.children is not None:
            lines.append("StartServers %d" % self.children)
        if load_module:
            lines.append('LoadModule tessil_module "%s"' % MODULE)
        body = conf.format(port=self.port, root=self.root, build=BUILD)
        with open(self.conf_path, "w") as f:
            f.write("\n".join(lines) + "\n" + body + "\n")

    def command(self, *extra):
        cmd = [HTTPD, "-f", self.conf_path]
        if self.children is None:
            cmd.append("-X")
        return cmd + list(extra)

    def check(self, *extra, split=False):
        """Runs -t with extra arguments: (exit code, stdout + stderr), or with
        split (exit code, stdout, stderr)."""
        res = subprocess.run([HTTPD, "-t", "-f", self.conf_path] + list(extra), capture_output=True,
                             timeout=START_SECONDS)
        return checked(res, split)

    def start(self):
        """Starts the server; a port that another test took in between is
        replaced by a new one (a few times)."""
        for attempt in range(3):
            self.proc = subprocess.Popen(self.command(), stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT)
            if self._started():
                return self
            _stop_process(self.proc)
            out = drain_output(self.proc)
            if "could not bind" not in out or not self.port_chosen or attempt == 2:
                raise RuntimeError("tessil-httpd did not start:\n%s\n%s" % (out, self.errors()))
            self.proc.stdout.close()
            self.port = free_port()
            self.write_conf(*self.conf_args)

    def _started(self):
        """True once the pid file names this process, which it writes after
        binding every listener, and the port accepts: a server that failed
        to bind is never taken for another one on the same port."""
        pid_file = os.path.join(self.root, "logs", "httpd.pid")
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                with open(pid_file) as f:
                    if int(f.read().split()[0]) == self.proc.pid:
                        return wait_for_port(self.port, self.proc, max(0.1, deadline - time.monotonic()))
            except (OSError, ValueError, IndexError):
                pass
            time.sleep(0.02)
        return False

    def stop(self):
        code = _stop_process(self.proc)
        report = sanitizer_report(self.proc)
        if report:
            raise AssertionError("tessil-httpd: sanitizer report:\n" + report)
        return code

    def environment(self):
        """The environment the server runs in: ours."""
        return None

    def serving_pids(self):
        """PIDs of the processes serving requests: the children, or the
        server itself with -X."""
        if self.children is None:
            return [self.proc.pid]
        try:
            with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                return [int(p) for p in f.read().split()]
        except OSError:
            return []


def http(port, method, path, headers=None, body=None, timeout=10, conn=None):
    """One request on a new connection (conn, when given: an unused one of
    another kind): (status, [(name, value)], body bytes)."""
    conn = conn or _httpclient.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, resp.getheaders(), data
    finally:
        conn.close()


def header(headers, name):
    """First value of a header in a (name, value) list, or None."""
    for key, value in headers:
        if key.lower() == name.lower():
            return value
    return None


def raw_exchange(port, data, timeout=10):
    """Sends raw bytes and reads until the server closes or the time is up:
    (bytes read, True when the server closed first)."""
    chunks = []
    deadline = time.monotonic() + timeout
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        while time.monotonic() < deadline:
            try:
                s.settimeout(max(0.05, deadline - time.monotonic()))
                chunk = s.recv(65536)
            except socket.timeout:
                return b"".join(chunks), False
            if not chunk:
                return b"".join(chunks), True
            chunks.append(chunk)
    return b"".join(chunks), False


def read_until(sock, marker, timeout=10):
    """Bytes read from sock until marker is among them, the peer closes or
    the time is up."""
    data = b""
    deadline = time.monotonic() + timeout
    while marker not in data and time.monotonic() < deadline:
        sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        data += chunk
    return data


def raw(port, data, timeout=10):
    """Sends raw bytes and reads until the server closes or the time is up."""
    return raw_exchange(port, data, timeout)[0]


def packet(code, payload=b""):
    """One runner packet: the code letter, a 3-byte big-endian length, the payload."""
    if isinstance(payload, str):
        payload = payload.encode()
    n = len(payload)
    return bytes([ord(code), (n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF]) + payload


def settled(read, seconds=30):
    """read()'s value once five readings in a row agree (bounded): counts
    that move while connections close."""
    deadline = time.monotonic() + seconds
    last, same = read(), 0
    while same < 5 and time.monotonic() < deadline:
        time.sleep(0.05)
        now = read()
        same = same + 1 if now == last else 0
        last = now
    return last


def tcp_sockets(local_port, remote_port=None):
    """The kernel's view of the IPv4 TCP sockets on 127.0.0.1 whose local
    port is local_port (and remote port remote_port, when given): a list of
    (state, bytes waiting to be sent, bytes waiting to be read) from
    /proc/net/tcp.  For a listening socket (state 10) the last is the
    number of connections waiting to be accepted."""
    found = []
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, remote, state, queues = fields[1], fields[2], fields[3], fields[4]
            if int(local.split(":")[1], 16) != local_port:
                continue
            if remote_port is not None and int(remote.split(":")[1], 16) != remote_port:
                continue
            tx, rx = (int(q, 16) for q in queues.split(":"))
            found.append((int(state, 16), tx, rx))
    return found


def wait_until(predicate, seconds=30, what="the condition"):
    """Polls predicate until it holds (bounded); fails the caller's test
    with what when it never does."""
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.02)


def open_fds(pid):
    """The number of descriptors process pid holds."""
    return len(os.listdir("/proc/%d/fd" % pid))


def fnv1a64(data):
    """The FNV-1a 64-bit digest in hex, as srun-demo reports a body's."""
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


def pattern(size):
    """The bytes srun-demo sends for size=N."""
    alphabet = b"abcdefghijklmnopqrstuvwxyz"
    return (alphabet * (size // 26 + 1))[:size]


def echo(body):
    """The "name: value" lines of srun-demo's echo page, first value of each name."""
    items = {}
    for line in body.decode(errors="replace").splitlines():
        name, _, value = line.partition(": ")
        items.setdefault(name, value)
    return items
