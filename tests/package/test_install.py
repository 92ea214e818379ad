"""The Debian packages installed on this machine, as an operator installs
them: built from the tree, installed with apt-get, run in the installed
layout (Debian's Apache through apache2ctl and /etc/apache2; tessil-httpd
as its systemd unit starts it), reloaded gracefully, then purged.  The
machine is left as it was found: files, users, enabled modules, logs.

Needs root; it uses the system's Apache and port 80, so nothing else that
does may run meanwhile.  TESSIL_DEBS names a folder of packages built
already (scripts/packages.sh); else they are built here."""
import glob
import hashlib
import json
import os
import pwd
import grp
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("TESSIL_SOURCE", os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(SOURCE, "tests", "harness"))
import tessil  # noqa: E402

PACKAGES = ("libapache2-mod-tessil", "tessil-httpd", "libtessil-tomcat-java")
CONNECTOR_JAR = "/usr/share/java/tessil-tomcat.jar"
# What installing, running and purging may touch; each must be as it was.
WATCHED = ("/etc/apache2", "/usr/lib/apache2/modules", "/var/lib/apache2", "/etc/tessil",
           "/usr/lib/tessil", "/usr/share/tessil", "/var/log/tessil", "/etc/systemd/system",
           "/var/lib/systemd/deb-systemd-helper-enabled", "/etc/logrotate.d",
           "/lib/systemd/system/tessil-httpd.service", "/usr/sbin/tessil-httpd",
           "/usr/bin/srun-demo", "/run/apache2", "/run/lock/apache2", CONNECTOR_JAR)
APACHE_LOGS = "/var/log/apache2"
APACHE_PID = "/run/apache2/apache2.pid"
APACHE_STATE = "/var/lib/apache2/module"
UNIT = "/lib/systemd/system/tessil-httpd.service"
WAIT_SECONDS = 30


def run(*cmd, check=True, timeout=300, env=None):
    res = subprocess.run(list(cmd), capture_output=True, text=True, timeout=timeout,
                         env=dict(os.environ, DEBIAN_FRONTEND="noninteractive", **(env or {})))
    if check and res.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(cmd), res.returncode, res.stdout,
                                                       res.stderr))
    return res


def installed(package):
    res = run("dpkg-query", "-W", "-f=${Status}", package, check=False)
    return "install ok installed" in res.stdout or "config-files" in res.stdout


def snapshot():
    """Every watched path: its kind, mode, owner and, for files, content."""
    seen = {}
    for top in WATCHED:
        paths = [top]
        if os.path.isdir(top) and not os.path.islink(top):
            for root, dirs, files in os.walk(top):
                paths += [os.path.join(root, n) for n in dirs + files]
        for path in paths:
            try:
                st = os.lstat(path)
            except FileNotFoundError:
                continue
            entry = (st.st_mode, st.st_uid, st.st_gid)
            if os.path.islink(path):
                entry += (os.readlink(path),)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    entry += (hashlib.sha256(f.read()).hexdigest(),)
            seen[path] = entry
    return seen


def accounts():
    return sorted(p.pw_name for p in pwd.getpwall()), sorted(g.gr_name for g in grp.getgrall())


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def get(url, timeout=WAIT_SECONDS):
    """(status, body) of a GET."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as resp:
            return resp.status, resp.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


echo = tessil.echo


def in_flight(base):
    """Exchanges under way, from the status page's JSON."""
    status, body = get(base + "/tessil-status?json")
    if status != 200:
        return 0
    return sum(r.get("in_flight", 0) for r in json.loads(body)["runners"])


class InFlight(threading.Thread):
    """One slow request that runs while the test reloads the server."""

    def __init__(self, url):
        super().__init__(daemon=True)
        self.url = url
        self.result = None

    def run(self):
        self.result = get(self.url)


def srun_demo(binary, app_dir=None):
    """A started srun-demo on a free port: (process, port)."""
    port = tessil.free_port()
    cmd = [binary, "--listen", "127.0.0.1:%d" % port] + (["--app-dir", app_dir] if app_dir else [])
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not tessil.wait_for_port(port, proc):
        proc.kill()
        raise AssertionError("srun-demo did not start")
    return proc, port


def unit_commands(key):
    """The unit's command lines for key (ExecStart, ExecReload...), split."""
    commands = []
    with open(UNIT) as f:
        for line in f:
            name, _, value = line.strip().partition("=")
            if name == key:
                commands.append(shlex.split(value.lstrip("-@+!")))
    return commands


def unit_value(key):
    with open(UNIT) as f:
        for line in f:
            name, _, value = line.strip().partition("=")
            if name == key:
                return value
    return None


@unittest.skipIf(os.geteuid() != 0, "installing packages needs root: the package test is skipped")
class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for package in PACKAGES:
            if installed(package):
                raise unittest.SkipTest("%s is installed already: the test would not leave it as found"
                                        % package)
        if port_open(80) or os.path.exists(APACHE_PID):
            raise unittest.SkipTest("the system's Apache or port 80 is in use")
        cls.work = tempfile.mkdtemp(prefix="tessil-debs-")
        debs = os.environ.get("TESSIL_DEBS") or cls.work
        if not glob.glob(os.path.join(debs, "tessil-httpd_*.deb")):
            run(os.path.join(SOURCE, "scripts", "packages.sh"), debs, timeout=1800)
        cls.debs = {p: glob.glob(os.path.join(debs, "%s_*.deb" % p))[0] for p in PACKAGES}
        cls.before = snapshot()
        cls.accounts_before = accounts()
        cls.logs = {p: os.stat(p) for p in glob.glob(APACHE_LOGS + "/*")}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def tearDown(self):
        # Whatever failed: nothing of ours stays on the machine.
        for stop in self.stoppers:
            stop()
        if os.path.exists(APACHE_PID):
            run("apache2ctl", "stop", check=False)
            tessil.wait_until(lambda: not os.path.exists(APACHE_PID), WAIT_SECONDS, "apache2 to stop")
        present = [p for p in PACKAGES if installed(p)]
        if present:
            run("apt-get", "purge", "-y", "-q", *present)
        if "tessil" not in self.accounts_before[0] and "tessil" in accounts()[0]:
            run("userdel", "tessil")
        if "tessil" not in self.accounts_before[1] and "tessil" in accounts()[1]:
            run("groupdel", "tessil")
        # a2enmod and a2dismod keep who enabled what under marker folders
        # they make on demand; a purge drops the marker, not the folder.
        for path in sorted(glob.glob(APACHE_STATE + "/*/*"), reverse=True):
            if path not in self.before and os.path.basename(path) == "tessil":
                os.unlink(path)
        for path in glob.glob(APACHE_STATE + "/*"):
            if path not in self.before and not os.listdir(path):
                os.rmdir(path)
        for path in ("/run/apache2", "/run/lock/apache2"):
            if path not in self.before and os.path.isdir(path):
                shutil.rmtree(path)
        for path in glob.glob(APACHE_LOGS + "/*"):  # our requests' lines go
            if path not in self.logs:
                os.unlink(path)
            elif os.path.getsize(path) > self.logs[path].st_size:
                os.truncate(path, self.logs[path].st_size)
                os.utime(path, ns=(self.logs[path].st_atime_ns, self.logs[path].st_mtime_ns))
        after = snapshot()
        changed = sorted(p for p in set(self.before) | set(after) if self.before.get(p) != after.get(p))
        self.assertEqual(changed, [], "the machine is not as it was found")
        self.assertEqual(accounts(), self.accounts_before)

    def setUp(self):
        self.stoppers = []

    def start_runners(self, binary, app_dir=None):
        ports = []
        for _ in range(2):
            proc, port = srun_demo(binary, app_dir)
            self.stoppers.append(lambda proc=proc: (proc.terminate(), proc.wait(WAIT_SECONDS)))
            ports.append(port)
        return ports

    def test_tomcat_connector_from_its_package(self):
        # A Tomcat with the installed jar in its lib/ answers an exchange.
        sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
        import tomcat
        from test_tomcat_connector import Connection
        run("apt-get", "install", "-y", "-q", self.debs["libtessil-tomcat-java"])
        self.assertTrue(os.path.isfile(CONNECTOR_JAR))
        with tomcat.Tomcat(connector_jar=CONNECTOR_JAR) as server:
            conn = Connection(server.srun_port, server.secret)
            try:
                codes, _, end = conn.exchange("/app/facts/1", "n=1")
            finally:
                conn.close()
        self.assertEqual(end, "Z")
        self.assertIn("S", codes)

    def test_apache_module(self):
        run("apt-get", "install", "-y", "-q", self.debs["libapache2-mod-tessil"])
        self.assertTrue(os.path.exists("/usr/lib/apache2/modules/mod_tessil.so"))
        run("a2enmod", "tessil")
        self.assertTrue(os.path.exists("/etc/apache2/mods-enabled/tessil.load"))
        # Its dependency, as Debian's default configuration has it.
        self.assertTrue(os.path.exists("/etc/apache2/mods-enabled/reqtimeout.load"))
        ports = self.start_runners(os.path.join(tessil.BUILD, "srun-demo"))
        conf = "/etc/apache2/mods-available/tessil.conf"
        with open(conf) as f:
            installed_conf = f.read()
        self.assertIn("Require local", installed_conf)
        with open(conf, "w") as f:
            f.write("".join("TessilHost 127.0.0.1 %d\n" % p for p in ports) +
                    "<Location /app>\nSetHandler tessil-request\n</Location>\n" + installed_conf)
        run("apache2ctl", "configtest")
        run("apache2ctl", "start")
        tessil.wait_until(lambda: os.path.exists(APACHE_PID) and port_open(80), WAIT_SECONDS, "apache2 to serve")
        base = "http://127.0.0.1"
        status, body = get(base + "/app/hello?x=1")
        self.assertEqual(status, 200, body[:300])
        self.assertIn(int(echo(body)["runner-port"]), ports)
        status, body = get(base + "/tessil-status")
        self.assertEqual(status, 200)
        for port in ports:
            self.assertIn(b"127.0.0.1:%d" % port, body)
        # A request in flight finishes across the graceful restart, and the
        # restarted server goes on serving.
        slow = InFlight(base + "/app/slow?delay=2000")
        slow.start()
        tessil.wait_until(lambda: in_flight(base) >= 1, WAIT_SECONDS, "the slow request to reach a runner")
        run("apache2ctl", "graceful")
        slow.join(WAIT_SECONDS)
        self.assertEqual(slow.result and slow.result[0], 200)
        for _ in range(5):
            status, body = get(base + "/app/after")
            self.assertEqual(status, 200)
        run("apache2ctl", "stop")
        tessil.wait_until(lambda: not os.path.exists(APACHE_PID), WAIT_SECONDS, "apache2 to stop")

    def test_tessil_httpd_as_its_unit_runs_it(self):
        run("apt-get", "install", "-y", "-q", self.debs["tessil-httpd"])
        user = unit_value("User")
        self.assertEqual(pwd.getpwnam(user).pw_name, "tessil")
        ports = self.start_runners("/usr/bin/srun-demo", "/usr/share/tessil/webapps")
        port = tessil.free_port()
        with open("/etc/tessil/httpd.conf") as f:
            conf = f.read()
        with open("/etc/tessil/httpd.conf", "w") as f:
            f.write(conf.replace("Listen 127.0.0.1:8080", "Listen 127.0.0.1:%d" % port))
        with open("/etc/tessil/tessil.conf") as f:
            module_conf = f.read()
        module_conf = module_conf.replace('port="6802"', 'port="%d"' % ports[0])
        module_conf = module_conf.replace('port="6803"', 'port="%d"' % ports[1])
        with open("/etc/tessil/tessil.conf", "w") as f:
            f.write(module_conf)
        as_user = ["setpriv", "--reuid", user, "--regid", unit_value("Group"), "--init-groups"]
        for command in unit_commands("ExecStartPre"):
            run(*(as_user + command))
        (start,) = unit_commands("ExecStart")
        server = subprocess.Popen(as_user + start, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.stoppers.append(lambda: (server.poll() is None and server.kill(), server.wait(WAIT_SECONDS)))
        self.assertTrue(tessil.wait_for_port(port, server), "tessil-httpd did not start")
        base = "http://127.0.0.1:%d" % port
        status, body = get(base + "/hello/world")
        self.assertEqual(status, 200)
        self.assertIn(int(echo(body)["runner-port"]), ports)
        status, body = get(base + "/shop/index.jsp")
        self.assertEqual(status, 200)
        self.assertEqual(get(base + "/tessil-status")[0], 200)
        self.assertEqual(get(base + "/later/x")[0], 404)
        # The reload: a mapping added meanwhile applies, and a request in
        # flight finishes.
        with open("/etc/tessil/tessil.conf", "w") as f:
            f.write(module_conf.replace("<web-app id=\"/hello\">",
                                        "<web-app id=\"/later\"><servlet-mapping url-pattern=\"/*\"/>"
                                        "</web-app>\n    <web-app id=\"/hello\">"))
        slow = InFlight(base + "/hello/slow?delay=2000")
        slow.start()
        tessil.wait_until(lambda: in_flight(base) >= 1, WAIT_SECONDS, "the slow request to reach a runner")
        for command in unit_commands("ExecReload"):
            run(*[word.replace("$MAINPID", str(server.pid)) for word in command])
        tessil.wait_until(lambda: get(base + "/later/x")[0] == 200, WAIT_SECONDS, "the reloaded configuration")
        slow.join(WAIT_SECONDS)
        self.assertEqual(slow.result and slow.result[0], 200)
        # Logs where the package put them, written by the unit's user.
        log = "/var/log/tessil/error.log"
        self.assertEqual(pwd.getpwuid(os.stat(log).st_uid).pw_name, user)
        with open(log) as f:
            self.assertIn("resuming normal operations", f.read())
        self.assertTrue(os.path.getsize("/var/log/tessil/access.log") > 0)
        server.send_signal(15)  # KillSignal
        self.assertEqual(server.wait(WAIT_SECONDS), 0)


if __name__ == "__main__":
    unittest.main()
