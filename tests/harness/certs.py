"""Certificates for the runner link's TLS, made with openssl in a directory
of the test's: a CA, certificates it signs for names and addresses, and the
PKCS12 trust store Tomcat's JSSE reads for client certificates."""
import os
import subprocess

TRUST_PASSWORD = "changeit"


def _run(*args, cwd):
    subprocess.run(args, cwd=cwd, check=True, capture_output=True, timeout=60)


class Authority:
    """A CA in directory: authority.certificate, and issue() for more."""

    def __init__(self, directory, name="tessil test CA"):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        self.name = name.replace(" ", "-")
        self.certificate = os.path.join(directory, self.name + ".pem")
        self.key = os.path.join(directory, self.name + ".key")
        _run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", self.key, "-out", self.certificate, "-days", "2", "-subj", "/CN=" + name,
             cwd=directory)

    def issue(self, name, alt_names=("IP:127.0.0.1",)):
        """A certificate and key for name (its CN), valid for alt_names,
        for a server's or a client's end: (certificate, key) paths."""
        base = os.path.join(self.dir, name)
        with open(base + ".ext", "w") as f:
            f.write("subjectAltName=%s\nextendedKeyUsage=serverAuth,clientAuth\n" % ",".join(alt_names))
        _run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + name, cwd=self.dir)
        _run("openssl", "x509", "-req", "-in", base + ".csr", "-CA", self.certificate, "-CAkey", self.key,
             "-CAcreateserial", "-days", "2", "-extfile", base + ".ext", "-out", base + ".pem", cwd=self.dir)
        return base + ".pem", base + ".key"

    def trust_store(self):
        """This CA as a PKCS12 trust store, as Tomcat's JSSE reads one: its path."""
        path = os.path.join(self.dir, self.name + "-trust.p12")
        if not os.path.exists(path):
            _run("keytool", "-importcert", "-noprompt", "-alias", "ca", "-file", self.certificate,
                 "-keystore", path, "-storetype", "PKCS12", "-storepass", TRUST_PASSWORD, cwd=self.dir)
        return path
