"""The README's run command, as a new user meets it: from a fresh copy of the
tree it builds, serves the example through two Tomcats, and stops cleanly on
Ctrl-C (SIGINT to its process group)."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TESSIL_SOURCE", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "harness"))
import tessil  # noqa: E402

PORTS = (8080, 6802, 6803)
# The Tomcats' plain HTTP and cluster ports.
TOMCAT_PORTS = (8082, 8083, 4002, 4003)


def port_busy(port):
    return tessil.wait_for_port(port, seconds=0.2)


@unittest.skipIf(os.environ.get("TESSIL_SANITIZE") == "1", "runs in the normal build only")
class RunCommand(unittest.TestCase):
    def setUp(self):
        busy = [p for p in PORTS + TOMCAT_PORTS if port_busy(p)]
        if busy:
            self.fail("ports the example needs are in use: %s" % busy)
        self.tree = tempfile.mkdtemp(prefix="tessil-clone-")
        files = subprocess.run(["git", "ls-files", "-co", "--exclude-standard"],
                               cwd=tessil.SOURCE, capture_output=True, check=True,
                               text=True).stdout.split("\n")
        for name in filter(None, files):
            src = os.path.join(tessil.SOURCE, name)
            if not os.path.isfile(src):
                continue
            dst = os.path.join(self.tree, name)
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            shutil.copy2(src, dst)
        self.log = open(os.path.join(self.tree, "run.log"), "w+")
        self.proc = subprocess.Popen([os.path.join(self.tree, "scripts", "run.sh")],
                                     cwd=self.tree, stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True)

    def tearDown(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=30)
        self.log.close()
        shutil.rmtree(self.tree, ignore_errors=True)

    def output(self):
        self.log.seek(0)
        return self.log.read()

    def test_serves_the_example_and_stops_on_ctrl_c(self):
        started = tessil.wait_for_port(8080, self.proc, seconds=900)
        self.assertTrue(started, "the run command did not start:\n" + self.output()[-4000:])
        # The Tomcats start before the server.
        for port in (6802, 6803):
            self.assertTrue(tessil.wait_for_port(port, seconds=10))

        status, _, body = tessil.http(8080, "GET", "/")
        self.assertEqual(status, 200)
        self.assertIn(b"Tessil example server", body)

        status, headers, body = tessil.http(8080, "GET", "/shop/index.jsp")
        self.assertEqual(status, 200)
        self.assertIn(b"The shop", body)
        self.assertIn(b"compiled and run by <b>tomcat-", body)
        cookie = (tessil.header(headers, "Set-Cookie") or "").split(";")[0]
        self.assertTrue(cookie.startswith("JSESSIONID="), headers)
        # The form's post, then the cart: the same session on the same Tomcat.
        status, _, _ = tessil.http(8080, "POST", "/shop/cart/add", body=b"item=teapot", headers={
            "Cookie": cookie, "Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 302)
        status, _, body = tessil.http(8080, "GET", "/shop/cart/", headers={"Cookie": cookie})
        self.assertEqual(status, 200)
        self.assertIn(b"<li>teapot</li>", body)
        self.assertIn(b"visits in this session: <b>1</b>", body)

        status, headers, body = tessil.http(8080, "GET", "/hello/world?x=1")
        self.assertEqual(status, 200)
        self.assertIn(b"/hello/world", body)
        self.assertIn("JSESSIONID=", tessil.header(headers, "Set-Cookie") or "")

        status, _, body = tessil.http(8080, "GET", "/tessil-status")
        self.assertEqual(status, 200)
        self.assertIn(b"127.0.0.1:6802 (ok)", body)
        self.assertIn(b"127.0.0.1:6803 (ok)", body)

        os.killpg(self.proc.pid, signal.SIGINT)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.fail("the run command did not stop on Ctrl-C:\n" + self.output()[-4000:])
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and any(port_busy(p) for p in PORTS + TOMCAT_PORTS):
            time.sleep(0.1)
        self.assertEqual([p for p in PORTS + TOMCAT_PORTS if port_busy(p)], [])


if __name__ == "__main__":
    unittest.main()
