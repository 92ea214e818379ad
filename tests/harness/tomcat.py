"""End-to-end harness: Apache Tomcat 10 with the srun connector, started from
a CATALINA_BASE of its own in a temporary directory with the project's
conf/ files (examples/tomcat/conf), never the system service and nothing
under /etc.  A pair shares sessions through Tomcat's cluster."""
import os
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import xml.sax.saxutils

import tessil

CATALINA_HOME = os.environ.get("CATALINA_HOME", "/usr/share/tomcat10")
CONF = os.path.join(tessil.SOURCE, "examples", "tomcat", "conf")
CONNECTOR_JAR = os.path.join(tessil.BUILD, "tessil-srun.jar")
TEST_APP = os.path.join(tessil.SOURCE, "tests", "tomcat", "webapp")
TEST_APP_JAR = os.path.join(tessil.BUILD, "tessil-testapp.jar")
# Tomcat's own examples application, from Debian's tomcat10-examples.
EXAMPLES = os.environ.get("TESSIL_TOMCAT_EXAMPLES", "/usr/share/tomcat10-examples/examples")
# A JVM's first start on a busy machine is slow; deploying and the
# cluster's handshake add to it.
START_SECONDS = 90


def _die_with_parent():
    """In the child before exec: Tomcat gets SIGKILL should the test that
    started it die first, so no JVM outlives a test run."""
    import ctypes
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def java():
    """The java of the JDK that built the connector."""
    home = os.environ.get("JAVA_HOME")
    return os.path.join(home, "bin", "java") if home else "java"


def cluster_id(port):
    """A member id for Tomcat's cluster: sixteen signed bytes, the port in
    the last three, seven bits each."""
    return "{" + ",".join(["0"] * 13 + [str(port >> 14), str(port >> 7 & 127), str(port & 127)]) + "}"


class Tomcat:
    """One Tomcat: name (its tessil.name, shown by the test application),
    the srun and HTTP ports, and the applications to deploy as
    {context name: (source directory, [jars for its WEB-INF/lib])}; the
    test application by default.  edit_server, when given, turns the text of
    server.xml into the one to use; connector sets attributes of the srun
    connector ({name: value}).

    secret: the srun connector's secret, a new random one by default (the
    module's side reads it from secret_file); None for a connector without
    one (secretRequired off).  tls: the srun connector's own TLS,
    {"certificate": path, "key": path} and, for mutual TLS, "trust_store":
    a PKCS12 store of the CAs whose client certificates it requires.
    address: what its connectors listen on; netns: the network namespace it
    runs in (a host of its own), or None."""

    def __init__(self, name="tomcat", apps=None, srun_port=None, http_port=None,
                 cluster_port=None, peer_port=None, tomcat_authentication=True,
                 jvm_options=(), edit_server=None, connector_jar=None, connector=None,
                 secret=True, tls=None, address="127.0.0.1", netns=None):
        self.name = name
        self.secret = secrets.token_urlsafe(24) if secret is True else secret
        self.tls = tls
        self.address = address
        self.netns = netns
        ports = tessil.free_ports(4)
        self.srun_port = srun_port or ports[0]
        self.http_port = http_port or ports[1]
        self.cluster_port = cluster_port or ports[2]
        self.peer_port = peer_port or ports[3]
        self.apps = apps if apps is not None else {"app": (TEST_APP, [TEST_APP_JAR])}
        self.edit_server = edit_server
        self.connector = dict(connector or {})
        # Looked up now, not when this module was read: a caller may have
        # pointed CONNECTOR_JAR at another build since.
        self.connector_jar = connector_jar or CONNECTOR_JAR
        self.tomcat_authentication = tomcat_authentication
        self.jvm_options = list(jvm_options)
        self.base = tempfile.mkdtemp(prefix="tessil-tomcat-")
        self.proc = None
        self.log = None
        self._make_base()

    @classmethod
    def pair(cls, **kwargs):
        """Two Tomcats that replicate each other's sessions."""
        ports = tessil.free_ports(6)
        return [cls("tomcat%d" % i, srun_port=ports[2 + i], http_port=ports[4 + i],
                    cluster_port=ports[i], peer_port=ports[1 - i], **kwargs)
                for i in range(2)]

    def _make_base(self):
        for sub in ("conf", "lib", "logs", "temp", "work", "webapps"):
            os.makedirs(os.path.join(self.base, sub))
        for name in ("server.xml", "web.xml", "logging.properties", "catalina.properties"):
            shutil.copy(os.path.join(CONF, name), os.path.join(self.base, "conf", name))
        path = os.path.join(self.base, "conf", "server.xml")
        with open(path) as f:
            text = f.read()
        text = text.replace('address="127.0.0.1"', 'address=%s' % xml.sax.saxutils.quoteattr(self.address))
        connector = dict(self.connector)
        if self.secret is None:
            connector.setdefault("secretRequired", "false")
        tag = 'protocol="org.tessil.srun.SrunProtocol"'
        if connector:
            attributes = "".join(' %s=%s' % (name, xml.sax.saxutils.quoteattr(str(value)))
                                 for name, value in connector.items())
            text = text.replace(tag, tag + attributes)
        if self.tls:
            text = _with_tls(text, tag, self.tls)
        self._write_secret()
        if self.edit_server:
            text = self.edit_server(text)
        with open(path, "w") as f:
            f.write(text)
        shutil.copy(self.connector_jar, os.path.join(self.base, "lib"))
        for context, (source, jars) in self.apps.items():
            target = os.path.join(self.base, "webapps", context)
            shutil.copytree(source, target)
            os.makedirs(os.path.join(target, "WEB-INF", "lib"), exist_ok=True)
            for jar in jars:
                shutil.copy(jar, os.path.join(target, "WEB-INF", "lib"))

    def _write_secret(self):
        """The secret where the connector reads it (catalina.properties) and
        where the module's side does (secret_file), both for the owner alone."""
        self.secret_file = os.path.join(self.base, "secret")
        properties = os.path.join(self.base, "conf", "catalina.properties")
        with open(properties, "a") as f:
            f.write("tessil.srun.secret=%s\n" % (self.secret or ""))
        os.chmod(properties, 0o600)
        if self.secret is not None:
            fd = os.open(self.secret_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write(self.secret + "\n")

    def runner_xml(self, **settings):
        """This Tomcat as a <srun> element of the module's configuration
        file: its address, port, secret file and settings ({name: value},
        names with "_" for "-"; a value None leaves the setting out)."""
        attributes = {"host": self.address, "port": self.srun_port}
        if self.secret is not None:
            attributes["secret-file"] = self.secret_file
        attributes.update((name.replace("_", "-"), value) for name, value in settings.items())
        return "<srun %s/>" % " ".join("%s=%s" % (name, xml.sax.saxutils.quoteattr(str(value)))
                                        for name, value in attributes.items() if value is not None)

    def command(self):
        props = {
            "catalina.home": CATALINA_HOME,
            "catalina.base": self.base,
            "java.io.tmpdir": os.path.join(self.base, "temp"),
            "java.util.logging.manager": "org.apache.juli.ClassLoaderLogManager",
            "java.util.logging.config.file": os.path.join(self.base, "conf", "logging.properties"),
            # A connector that can't bind its port ends Tomcat at once rather
            # than leaving it up without that port.
            "org.apache.catalina.startup.EXIT_ON_INIT_FAILURE": "true",
            "tessil.name": self.name,
            "tessil.srun.port": self.srun_port,
            "tessil.http.port": self.http_port,
            "tessil.srun.auth": "true" if self.tomcat_authentication else "false",
            "tessil.cluster.port": self.cluster_port,
            "tessil.cluster.peer": self.peer_port,
            "tessil.cluster.id": cluster_id(self.cluster_port),
            "tessil.cluster.peer.id": cluster_id(self.peer_port),
        }
        classpath = ":".join(os.path.join(CATALINA_HOME, "bin", jar)
                             for jar in ("bootstrap.jar", "tomcat-juli.jar"))
        netns = ["ip", "netns", "exec", self.netns] if self.netns else []
        return (netns + [java(), "-Xmx256m", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1"] + self.jvm_options
                + ["-D%s=%s" % item for item in props.items()]
                + ["-cp", classpath, "org.apache.catalina.startup.Bootstrap", "start"])

    def start(self):
        if self.log is not None:
            self.log.close()
        self.log = open(os.path.join(self.base, "logs", "catalina.out"), "ab")
        self.started_mark = self.log.tell()
        self.proc = subprocess.Popen(self.command(), stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, cwd=self.base,
                                     preexec_fn=_die_with_parent)
        if not self._wait_started():
            # Said first: its output goes with its directory.
            why = "Tomcat %s did not start:\n%s" % (self.name, self.output())
            self.cleanup()
            raise RuntimeError(why)
        return self

    def _wait_started(self):
        """True once Tomcat says it has started: its connectors accept as soon
        as they are bound, before the applications are deployed."""
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline and self.proc.poll() is None:
            if "Server startup in" in self.output()[self.started_mark:]:
                return self.netns is not None or tessil.wait_for_port(self.srun_port, self.proc, 1)
            time.sleep(0.05)
        return False

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        """A normal stop: SIGTERM runs Tomcat's shutdown hook."""
        return tessil._stop_process(self.proc, signal.SIGTERM, START_SECONDS)

    def kill(self):
        return tessil._stop_process(self.proc, signal.SIGKILL)

    def output(self):
        try:
            with open(os.path.join(self.base, "logs", "catalina.out"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def cleanup(self):
        self.stop()
        if self.log is not None:
            self.log.close()
        shutil.rmtree(self.base, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()


def _with_tls(text, tag, tls):
    """server.xml's srun connector with TLS of its own (JSSE, PEM files)."""
    start = text.index(tag)
    end = text.index("/>", start)
    verify = ""
    if tls.get("trust_store"):
        verify = (' certificateVerification="required" truststoreFile=%s truststoreType="PKCS12"'
                  ' truststorePassword="changeit"' % xml.sax.saxutils.quoteattr(tls["trust_store"]))
    config = ('>\n      <SSLHostConfig protocols="TLSv1.2+TLSv1.3"%s>\n'
              '        <Certificate certificateFile=%s certificateKeyFile=%s type="EC"/>\n'
              '      </SSLHostConfig>\n    </Connector>'
              % (verify, xml.sax.saxutils.quoteattr(tls["certificate"]), xml.sax.saxutils.quoteattr(tls["key"])))
    return text[:start] + tag + ' SSLEnabled="true"' + text[start + len(tag):end] + config + text[end + 2:]


def runners_file(tomcats, directory=None, **settings):
    """The module's configuration file naming tomcats as its runners, each
    with its secret file and settings (a {name: value} dict, or a function
    of the Tomcat giving one); written into the first Tomcat's base unless
    directory says otherwise: its path."""
    directory = directory or tomcats[0].base
    elements = []
    for t in tomcats:
        own = settings.get("each")(t) if callable(settings.get("each")) else {}
        common = {k: v for k, v in settings.items() if k != "each"}
        elements.append("    " + t.runner_xml(**dict(common, **own)))
    path = os.path.join(directory, "runners.conf")
    with open(path, "w") as f:
        f.write("<tessilroot>\n  <http-server>\n%s\n  </http-server>\n</tessilroot>\n" % "\n".join(elements))
    return path


def front_conf(tomcats, **settings):
    """The server directive that makes tomcats the runners, with their
    secrets (and settings, as runners_file takes them)."""
    return 'TessilConfigFile "%s"\n' % runners_file(tomcats, **settings)


def started(tomcats):
    """Starts the Tomcats one after the other, so that each new cluster
    member finds the one before it ready to hand over its sessions; stops
    them all if one fails."""
    try:
        for t in tomcats:
            t.start()
    except BaseException:
        for t in tomcats:
            t.cleanup()
        raise
    return tomcats
