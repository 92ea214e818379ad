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
    for name in re.findall(r"^(%s(\d+)-\w+)" % PREFIX, listed, re.M):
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
        self.interface = "tsl%d-%da" % (pid % 100000, Host.count)
        self.made_link = False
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
                self.made_link = self.made_link or args[:2] == ("link", "add")

    def cleanup(self):
        """Removes the namespace (and with it the pair), and this end if it stayed."""
        _ip("netns", "del", self.name)
        # Only its own: another run's device may have the same name.
        if self.made_link and _ip("link", "show", self.interface).returncode == 0:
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


class Lan:
    """Hosts on one network, as a switch joins them: a bridge in a namespace
    of its own, and for each host a namespace with a veth pair to it and an
    address of a /24 in 198.19.0.0/16 (out of the range Host takes from);
    this namespace joins too, with the first addresses (web servers run
    here, one address each).  cut(host) takes a host off the network, its
    processes left running.  Everything goes with cleanup()."""

    def __init__(self, hosts, own_addresses=1):
        pid = os.getpid()
        self.prefix = "%s%d-lan" % (PREFIX, pid)
        self.switch = self.prefix
        self.hosts = {}
        self.links = []  # (device in the switch's namespace)
        self._made = []
        self._devices = []  # made in this namespace, until moved or renamed
        with open(LOCK, "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            _remove_stale()
            used = set(int(n) for n in re.findall(r"inet 198\.19\.(\d+)\.", _ip("-4", "-o", "addr").stdout))
            free = [n for n in range(256) if n not in used]
            if not free:
                raise RuntimeError("no free subnet in 198.19.0.0/16")
            self.net = "198.19.%d." % random.choice(free)
            try:
                self._step(("netns", "add", self.switch))
                self._made.append(self.switch)
                self._step(("link", "add", "br0", "type", "bridge"), self.switch)
                self._step(("link", "set", "br0", "up"), self.switch)
                self._step(("link", "set", "lo", "up"), self.switch)
                self.own = [self.net + str(1 + i) for i in range(own_addresses)]
                outer = "tsl%d-l0" % (pid % 100000)
                self._join(None, outer, self.own)
                for i, name in enumerate(hosts):
                    namespace = "%s%d-h%d" % (PREFIX, pid, i)
                    self._step(("netns", "add", namespace))
                    self._made.append(namespace)
                    address = self.net + str(10 + i)
                    self.hosts[name] = (namespace, address, self._join(namespace, "eth0", [address]))
            except BaseException:
                self.cleanup()
                raise

    def _step(self, args, netns=None):
        done = _ip(*args, netns=netns)
        if done.returncode != 0:
            raise RuntimeError("ip %s: %s" % (" ".join(args), done.stderr.strip()))

    def _join(self, netns, device, addresses):
        """A veth pair: device in netns (None: this one) with addresses, its
        peer on the switch's bridge: that peer's name."""
        port = "sw%d" % len(self.links) if netns else "swown"
        temp = "tsl%d-t%d" % (os.getpid() % 100000, len(self.links))
        self._step(("link", "add", temp, "type", "veth", "peer", "name", port + "x"))
        self._devices += [temp, port + "x"]
        self.links.append(port)
        self._step(("link", "set", port + "x", "netns", self.switch))
        self._devices.remove(port + "x")
        self._step(("link", "set", port + "x", "name", port), self.switch)
        self._step(("link", "set", port, "master", "br0"), self.switch)
        self._step(("link", "set", port, "up"), self.switch)
        if netns:
            self._step(("link", "set", temp, "netns", netns))
            self._devices.remove(temp)
            self._step(("link", "set", temp, "name", device), netns)
            self._step(("link", "set", "lo", "up"), netns)
        else:
            self._step(("link", "set", temp, "name", device))
            self._devices.remove(temp)
            self.own_device = device
        for address in addresses:
            self._step(("addr", "add", address + "/24", "dev", device), netns)
        self._step(("link", "set", device, "up"), netns)
        return port

    def namespace(self, host):
        return self.hosts[host][0]

    def address(self, host):
        return self.hosts[host][1]

    def cut(self, host):
        """Nothing reaches the host any more, either way, nor leaves it."""
        self._step(("link", "set", self.hosts[host][2], "down"), self.switch)

    def cleanup(self):
        for namespace in reversed(self._made):
            _ip("netns", "del", namespace)
        self._made = []
        for device in self._devices + [getattr(self, "own_device", None)]:
            if device and _ip("link", "show", device).returncode == 0:
                _ip("link", "del", device)
        self._devices = []

    def left_behind(self):
        """Namespaces and links of this Lan that still exist."""
        names = [n for n in re.findall(r"^(\S+)", _ip("netns", "list").stdout, re.M)
                 if n.startswith("%s%d-" % (PREFIX, os.getpid()))]
        device = getattr(self, "own_device", None)
        if device and _ip("link", "show", device).returncode == 0:
            names.append(device)
        return names
