"""Hosts of their own for end-to-end tests: a network namespace joined to
this one by a veth pair, with addresses from 198.18.0.0/15 (the range kept
for benchmarking networks, which no network routes), and a capture of the
link with tcpdump.  Needs root; a test skips without it.  Every namespace
is removed when its host is, and one a test run left behind (its process
gone) at the next start."""
import fcntl
import os
import random
import re
import signal
import subprocess
import time

LOCK = "/tmp/tessil-netns.lock"
PREFIX = "tsl-"
WAIT_SECONDS = 30


def _ip(*args, netns=None):
    command = (["ip", "netns", "exec", netns] if netns else []) + ["ip"] + list(args)
    return subprocess.run(command, capture_output=True, text=True, timeout=WAIT_SECONDS)


def usable():
    """None when hosts can be made here, else why not."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    for tool in ("ip", "tcpdump"):
        if subprocess.run(["which", tool], capture_output=True).returncode != 0:
            return "%s is missing (scripts/deps.sh installs it)" % tool
    probe = "%sprobe-%d" % (PREFIX, os.getpid())
    made = _ip("netns", "add", probe)
    if made.returncode != 0:
        return "no network namespace can be made here: " + made.stderr.strip()
    _ip("netns", "del", probe)
    return None


def _remove_stale():
    """Namespaces of test runs whose process is gone."""
    listed = _ip("netns", "list").stdout
    for name in re.findall(r"^(%s(\d+)-\d+)" % PREFIX, listed, re.M):
        if not os.path.exists("/proc/%s" % name[1]):
            _ip("netns", "del", name[0])


class Host:
    """A network namespace with one veth pair to this one: address is the
    namespace's end, gateway this one's, interface this one's device (where
    a capture sees the link)."""

    count = 0

    def __init__(self):
        Host.count += 1
        pid = os.getpid()
        self.name = "%s%d-%d" % (PREFIX, pid, Host.count)
        self.interface = "tsl%d%da" % (pid % 100000, Host.count)
        peer = self.interface[:-1] + "b"
        with open(LOCK, "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)  # another test run chooses its subnet too
            _remove_stale()
            used = set(int(n) for n in re.findall(r"inet 198\.18\.(\d+)\.", _ip("-4", "-o", "addr").stdout))
            free = [n for n in range(256) if n not in used]
            if not free:
                raise RuntimeError("no free subnet in 198.18.0.0/16")
            subnet = random.choice(free)
            self.gateway = "198.18.%d.1" % subnet
            self.address = "198.18.%d.2" % subnet
            steps = [(("netns", "add", self.name), None),
                     (("link", "add", self.interface, "type", "veth", "peer", "name", peer), None),
                     (("link", "set", peer, "netns", self.name), None),
                     (("addr", "add", self.gateway + "/30", "dev", self.interface), None),
                     (("link", "set", self.interface, "up"), None),
                     (("addr", "add", self.address + "/30", "dev", peer), self.name),
                     (("link", "set", peer, "up"), self.name),
                     (("link", "set", "lo", "up"), self.name)]
            for args, netns in steps:
                done = _ip(*args, netns=netns)
                if done.returncode != 0:
                    self.cleanup()
                    raise RuntimeError("ip %s: %s" % (" ".join(args), done.stderr.strip()))

    def cleanup(self):
        """Removes the namespace (and with it the pair), and this end if it stayed."""
        _ip("netns", "del", self.name)
        if _ip("link", "show", self.interface).returncode == 0:
            _ip("link", "del", self.interface)


class Capture:
    """tcpdump on interface for TCP port, into a file, from start() until
    stop(): bounded in packets and in time."""

    def __init__(self, interface, port, path):
        self.path = path
        self.proc = subprocess.Popen(
            ["timeout", "300", "tcpdump", "-i", interface, "--immediate-mode", "-U", "-n", "-s", "0",
             "-c", "500000", "-w", path, "tcp", "port", str(port)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        # tcpdump says so once it listens: nothing sent before that is missed.
        deadline = time.monotonic() + WAIT_SECONDS
        line = ""
        while "listening on" not in line and time.monotonic() < deadline and self.proc.poll() is None:
            line = self.proc.stderr.readline()
        if "listening on" not in line:
            self.stop()
            raise RuntimeError("tcpdump did not start: " + line)

    def stop(self):
        """The bytes captured (the pcap file), once tcpdump has written all
        it received (it hands each packet on at once, and the file stops
        growing): a stop drops what it holds unwritten."""
        import tessil
        tessil.settled(lambda: os.path.getsize(self.path) if os.path.exists(self.path) else 0, WAIT_SECONDS)
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(WAIT_SECONDS)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(WAIT_SECONDS)
        self.proc.stderr.close()
        try:
            with open(self.path, "rb") as f:
                return f.read()
        except OSError:
            return b""
