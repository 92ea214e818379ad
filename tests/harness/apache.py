"""End-to-end harness: Debian's Apache httpd 2.4 from a configuration of our own.

Apache offers the interface of tessil.Httpd, so one test can run against
either server. Nothing under /etc/apache2 is read: the configuration, pid
file, run-time files and logs all live in a temporary server root.
"""
import grp
import os
import pwd
import signal
import ssl
import subprocess
import tempfile
import time
import http.client as _httpclient

import tessil

APACHE2 = os.environ.get("TESSIL_APACHE2", "/usr/sbin/apache2")
MODULES_DIR = "/usr/lib/apache2/modules"
MODULE = os.path.join(tessil.BUILD, "apache2", "mod_tessil.so")
MPMS = ("event", "worker", "prefork")
BASE_MODULES = ("authz_core", "authz_host", "mime", "dir", "log_config", "unixd")
TLS_MODULES = ("socache_shmcb", "ssl")

# Our own short list: /etc/mime.types would make Content-Type depend on the host.
MIME_TYPES = """text/html html htm
text/plain txt
text/css css
application/javascript js
application/json json
application/octet-stream bin
image/png png
"""


def _load_lines(names):
    """LoadModule lines for shared modules; the statically built ones need none."""
    lines = []
    for name in dict.fromkeys(names):
        path = os.path.join(MODULES_DIR, "mod_%s.so" % name)
        if os.path.exists(path):
            lines += ["<IfModule !%s_module>" % name,
                      'LoadModule %s_module "%s"' % (name, path), "</IfModule>"]
    return lines


def _unprivileged():
    """User and group for the children when we run as root."""
    for user in ("www-data", "nobody"):
        try:
            return user, grp.getgrgid(pwd.getpwnam(user).pw_gid).gr_name
        except KeyError:
            continue
    raise RuntimeError("no unprivileged user for the Apache children")


def _processes():
    """(pid, state, ppid, process group) of every process, from /proc."""
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                # The command name may hold spaces and parentheses: split after it.
                state, ppid, pgrp = f.read().rsplit(")", 1)[1].split()[:3]
        except (OSError, IndexError, ValueError):
            continue
        yield int(name), state, int(ppid), int(pgrp)


def _environment():
    """Apache's environment.  A module built with the address sanitizer needs
    its run-time loaded first, so the sanitizer build preloads it into the
    server; Apache's own memory, freed only at exit, is no leak of ours."""
    env = dict(os.environ)
    sanitizer = os.environ.get("TESSIL_SANITIZE")
    if sanitizer in ("1", "thread"):
        library = "libtsan.so" if sanitizer == "thread" else "libasan.so"
        runtime = subprocess.run(["gcc", "-print-file-name=" + library], capture_output=True,
                                 text=True).stdout.strip()
        env["LD_PRELOAD"] = runtime
        env["ASAN_OPTIONS"] = "detect_leaks=0"
        # Apache's own exit status stays its own; the reports go to the
        # error log, where stop() looks for them.
        env["TSAN_OPTIONS"] = "exitcode=0 report_signal_unsafe=0 history_size=4"
    return env


def open_fds(pid):
    """Number of open descriptors of a process (as root, or one of ours)."""
    return len(os.listdir("/proc/%d/fd" % pid))


def https(port, method, path, headers=None, body=None, timeout=10):
    """tessil.http over TLS, trusting any certificate (ours is self-signed)."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    conn = _httpclient.HTTPSConnection("127.0.0.1", port, timeout=timeout, context=context)
    return tessil.http(port, method, path, headers, body, timeout, conn=conn)


class Apache(tessil.ServerRoot):
    """An apache2 with its own server root in a temporary directory."""

    # SIGTERM drops requests in progress; SIGWINCH lets them finish first.
    # SIGHUP restarts at once; SIGUSR1 lets requests in progress finish.
    GRACEFUL_STOP = signal.SIGWINCH
    GRACEFUL_RESTART = signal.SIGUSR1

    def __init__(self, conf="", load_module=True, children=None, timeout=None, port=None,
                 mpm="event", threads=25, tls=False, modules=(), module_path=MODULE,
                 log_level="warn"):
        """conf is appended to the generated configuration after formatting with
        {port} {root} {build}; modules names extra shared modules ("proxy",
        "proxy_http"); threads applies to event and worker only."""
        if mpm not in MPMS:
            raise ValueError("mpm must be one of %s" % ", ".join(MPMS))
        self.port = port or tessil.free_port()
        self.root = tempfile.mkdtemp(prefix="tessil-apache-")
        for sub in ("conf", "htdocs", "logs", "run"):
            os.makedirs(os.path.join(self.root, sub), exist_ok=True)
        self.mpm = mpm
        self.threads = threads
        # One process for the threaded MPMs keeps descriptor counts simple;
        # prefork needs a few to serve requests side by side.
        self.children = children or (4 if mpm == "prefork" else 1)
        self.tls = tls
        self.scheme = "https" if tls else "http"
        self.modules = list(modules)
        self.module_path = module_path
        self.log_level = log_level
        self.user = _unprivileged() if os.geteuid() == 0 else None
        self.proc = None
        self.conf_path = os.path.join(self.root, "conf", "apache2.conf")
        self.pid_path = os.path.join(self.root, "logs", "apache2.pid")
        with open(os.path.join(self.root, "conf", "mime.types"), "w") as f:
            f.write(MIME_TYPES)
        if tls:
            self._make_certificate()
        self._open_modes()
        self.write_conf(conf, load_module, timeout)

    def _make_certificate(self):
        # A configuration of our own: the host's adds CA:TRUE to a self-signed
        # certificate, which mod_ssl warns about at every start.
        conf = os.path.join(self.root, "conf")
        with open(os.path.join(conf, "openssl.cnf"), "w") as f:
            f.write("[req]\ndistinguished_name = dn\nx509_extensions = leaf\n[dn]\n"
                    "[leaf]\nbasicConstraints = critical, CA:FALSE\n"
                    "keyUsage = digitalSignature\nextendedKeyUsage = serverAuth\n"
                    "subjectAltName = DNS:localhost, IP:127.0.0.1\n")
        res = subprocess.run(
            ["openssl", "req", "-config", os.path.join(conf, "openssl.cnf"), "-x509",
             "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-days", "7", "-subj", "/CN=localhost",
             "-keyout", os.path.join(conf, "server.key"),
             "-out", os.path.join(conf, "server.crt")],
            capture_output=True, timeout=tessil.START_SECONDS)
        if res.returncode != 0:
            raise RuntimeError("openssl failed: %s" % res.stderr.decode(errors="replace"))

    def _open_modes(self):
        # mkdtemp gives 0700; the children run as another user and must read
        # htdocs and fixtures. The key stays private: the parent reads it.
        for top, dirs, files in os.walk(self.root):
            os.chmod(top, 0o755)
            for name in files:
                if name != "server.key":
                    os.chmod(os.path.join(top, name), 0o644)

    def mpm_lines(self):
        n, t = self.children, self.threads
        if self.mpm == "prefork":
            return ["StartServers %d" % n, "ServerLimit %d" % n, "MaxRequestWorkers %d" % n,
                    "MinSpareServers 1", "MaxSpareServers %d" % n]
        # Spare-thread bounds that never stop a process nor start one past
        # `children`, so their pids and descriptors can be followed. After a
        # graceful restart the pool only grows back as requests need it.
        return ["StartServers %d" % n, "ServerLimit %d" % n, "ThreadLimit %d" % t,
                "ThreadsPerChild %d" % t, "MaxRequestWorkers %d" % (n * t),
                "MinSpareThreads 1", "MaxSpareThreads %d" % (n * t)]

    def write_conf(self, conf, load_module=True, timeout=None):
        root = self.root
        lines = ['ServerRoot "%s"' % root, 'DefaultRuntimeDir "%s/run"' % root,
                 'PidFile "%s"' % self.pid_path]
        lines += _load_lines(["mpm_" + self.mpm] + list(BASE_MODULES)
                             + list(TLS_MODULES if self.tls else ()) + self.modules)
        if load_module:
            lines.append('LoadModule tessil_module "%s"' % self.module_path)
        if self.user:
            lines += ["User %s" % self.user[0], "Group %s" % self.user[1]]
        lines += [
            "Listen 127.0.0.1:%d %s" % (self.port, self.scheme),
            # The module takes the server's name and port from the server:
            # with these, ServerName and the listener's port, as tessil-httpd.
            "ServerName localhost:%d" % self.port,
            "UseCanonicalName On",
            'ErrorLog "%s/logs/error_log"' % root,
            "LogLevel %s" % self.log_level,
            'LogFormat "%h %l %u %t \\"%r\\" %>s %b %D" timed',
            'CustomLog "%s/logs/access_log" timed' % root,
            'TypesConfig "%s/conf/mime.types"' % root,
            'DocumentRoot "%s/htdocs"' % root,
            '<Directory "%s/htdocs">' % root, "Require all granted", "</Directory>",
            "GracefulShutdownTimeout %d" % (tessil.STOP_SECONDS // 2),
        ]
        lines += self.mpm_lines()
        if timeout is not None:
            lines.append("Timeout %d" % timeout)
        if self.tls:
            # On the main server rather than a virtual host, so the caller's
            # directives configure the very server that answers.
            lines += ["SSLEngine on",
                      'SSLCertificateFile "%s/conf/server.crt"' % root,
                      'SSLCertificateKeyFile "%s/conf/server.key"' % root,
                      'SSLSessionCache "shmcb:%s/run/ssl_scache(512000)"' % root]
        body = conf.format(port=self.port, root=root, build=tessil.BUILD)
        with open(self.conf_path, "w") as f:
            f.write("\n".join(lines) + "\n" + body + "\n")
        os.chmod(self.conf_path, 0o644)

    def command(self, *extra):
        return [APACHE2, "-d", self.root, "-f", self.conf_path, "-DFOREGROUND"] + list(extra)

    def check(self, *extra, split=False):
        """Runs -t with extra arguments: (exit code, stdout + stderr), or with
        split (exit code, stdout, stderr)."""
        res = subprocess.run([APACHE2, "-t", "-d", self.root, "-f", self.conf_path] + list(extra),
                             capture_output=True, timeout=tessil.START_SECONDS,
                             env=self.environment())
        return tessil.checked(res, split)

    def _pid_file(self):
        try:
            with open(self.pid_path) as f:
                return int(f.read().strip() or 0)
        except (OSError, ValueError):
            return None

    def _started(self):
        # Apache writes its pid file only once every listener is bound: another
        # server on our port may accept connections, but never writes our pid.
        deadline = time.monotonic() + tessil.START_SECONDS
        while time.monotonic() < deadline and self.proc.poll() is None:
            if self._pid_file() == self.proc.pid:
                left = max(0.1, deadline - time.monotonic())
                return tessil.wait_for_port(self.port, self.proc, left)
            time.sleep(0.05)
        return False

    def start(self):
        try:
            os.unlink(self.pid_path)
        except FileNotFoundError:
            pass
        # A session of its own: stop() can reach every child through the group.
        self.proc = subprocess.Popen(self.command(), stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     start_new_session=True, env=self.environment())
        if not self._started():
            self.stop()
            os.set_blocking(self.proc.stdout.fileno(), False)
            out = (self.proc.stdout.read() or b"").decode(errors="replace")
            raise RuntimeError("apache2 did not start (exit %s):\n%s\n%s"
                               % (self.proc.returncode, out, self.errors()))
        return self

    def stop(self, graceful=False):
        """Stops the server and every process of its group: the exit code.
        SIGTERM by default, as clean-up wants it quick; graceful waits for the
        requests in progress, up to GracefulShutdownTimeout."""
        if self.proc is None:
            return None
        code = tessil._stop_process(self.proc, self.GRACEFUL_STOP if graceful
                                    else signal.SIGTERM)
        self._reap_group()
        # The children's stderr is the error log once the server runs.
        report = tessil.sanitizer_report(self.proc) or tessil.sanitizer_markers(self.errors())
        if report:
            raise AssertionError("apache2: sanitizer report:\n" + report)
        return code

    def group_pids(self):
        """Live processes of the server's process group (zombies left out)."""
        if self.proc is None:
            return []
        return sorted(pid for pid, state, _, pgrp in _processes()
                      if pgrp == self.proc.pid and state != "Z")

    def _reap_group(self):
        # Anything left once the parent is gone has nothing more to do.
        deadline = time.monotonic() + tessil.STOP_SECONDS
        while self.group_pids():
            if time.monotonic() > deadline:
                raise RuntimeError("apache2 processes outlived the stop: %s"
                                   % self.group_pids())
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                return
            time.sleep(0.05)

    def environment(self):
        """The environment the server and its checks run in."""
        return _environment()

    def serving_pids(self):
        """Pids of the parent's current children, from /proc."""
        if self.proc is None or self.proc.poll() is not None:
            return []
        return sorted(pid for pid, state, ppid, _ in _processes()
                      if ppid == self.proc.pid and state != "Z")

    def http(self, method, path, headers=None, body=None, timeout=10):
        """One request in this server's scheme: (status, headers, body)."""
        fetch = https if self.tls else tessil.http
        return fetch(self.port, method, path, headers, body, timeout)
