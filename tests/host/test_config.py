"""Configuration reading: -t, the error texts and where they point."""
import os
import socket
import subprocess
import unittest

from hostlib import httpd, tessil


class ConfigCheck(unittest.TestCase):
    def check(self, conf, module=True):
        h = httpd(conf, module=module)
        self.addCleanup(h.cleanup)
        return h, h.check()

    def test_good_configuration_says_syntax_ok(self):
        conf = ('HostTestTake1 one\nHostTestTake12 host 8080\nHostTestFlag On\n'
                '# a comment\nHostTestRaw "quoted arg" \\\n  continued\nKeepAlive Off\n'
                '<VirtualHost 127.0.0.1:{port}>\n  ServerName v.example\n  ServerAlias w.example\n'
                '  HostTestLabel vhost\n</VirtualHost>\n'
                '<Location /x>\n  SetHandler hosttest-handler\n</Location>\n')
        _, (code, out) = self.check(conf)
        self.assertEqual(code, 0, out)
        self.assertIn("Syntax OK", out)

    def test_errors_name_file_line_and_message(self):
        # The prologue the harness writes is six lines, the LoadModule line the seventh.
        # (configuration text, line of the error counted from its first line, message)
        cases = [
            ("Bogus 1", 1, "Invalid command 'Bogus', perhaps mis-spelled or defined by a module "
                           "not included in the server configuration"),
            ("HostTestTake1", 1, "HostTestTake1 takes one argument, one word"),
            ("KeepAlive On\nHostTestTake1 a b", 2, "HostTestTake1 takes one argument, one word"),
            ("HostTestTake12", 1, "HostTestTake12 takes 1-2 arguments, host and optional port"),
            ("HostTestTake12 a b c", 1, "HostTestTake12 takes 1-2 arguments, host and optional port"),
            ("HostTestTake2 a", 1, "HostTestTake2 takes two arguments, two words"),
            ("HostTestFlag maybe", 1, "HostTestFlag must be On or Off"),
            ("HostTestFlag", 1, "HostTestFlag must be On or Off"),
            ("HostTestIterate", 1, "HostTestIterate requires at least one argument, words"),
            ("HostTestFail because", 1, "HostTestFail refused because\n"),
            ("<Location /a>\nHostTestTake1 x\n</Location>", 2, "HostTestTake1 not allowed here"),
            ("<Directory /tmp>\nHostTestFlag On\n</Directory>", 2, "HostTestFlag not allowed here"),
            ("<Files x>\nHostTestTake12 h\n</Files>", 2, "HostTestTake12 not allowed here"),
            ("<Location /a>\nServerName x\n</Location>", 2, "ServerName not allowed here"),
            ("SetHandler x", 1, "SetHandler not allowed here"),
            ("<Location /a>\nSetHandler x", 2, "Expected </Location> but saw end of file"),
            ("<VirtualHost *>\n</Location>", 2, "Expected </VirtualHost> but saw </Location>"),
            ("</Location>", 1, "</Location> without matching <Location> section"),
            ("Timeout soon", 1, "Timeout must be a number"),
            ("LoadModule x_module /nonexistent/mod_x.so", 1, "Cannot load /nonexistent/mod_x.so into server"),
            ('LoadModule hosttest_bad_magic_module "{build}/mod_hosttest.so"', 1, "is garbled"),
            ('LoadModule hosttest_old_module "{build}/mod_hosttest.so"', 1,
             "built for module API version 19980101"),
            ('LoadModule missing_module "{build}/mod_hosttest.so"', 1,
             "Can't locate API module structure `missing_module'"),
        ]
        first_conf_line = 8  # after the harness prologue and our LoadModule line
        for conf, line, message in cases:
            with self.subTest(conf=conf):
                h, (code, out) = self.check(conf)
                self.assertEqual(code, 1, out)
                self.assertIn("Syntax error on line %d of %s:\n" % (first_conf_line + line - 1, h.conf_path),
                              out)
                self.assertIn(message, out)

    def test_module_directive_unknown_without_loadmodule(self):
        _, (code, out) = self.check("HostTestTake1 x", module=False)
        self.assertEqual(code, 1)
        self.assertIn("Invalid command 'HostTestTake1'", out)

    def test_error_inside_include_names_the_included_file(self):
        h = httpd('Include conf/extra.conf\n')
        self.addCleanup(h.cleanup)
        extra = h.write_file("conf/extra.conf", "# first\nKeepAlive On\nHostTestFlag sometimes\n")
        code, out = h.check()
        self.assertEqual(code, 1)
        self.assertIn("Syntax error on line 3 of %s:\nHostTestFlag must be On or Off" % extra, out)

    def test_bad_configuration_stops_the_start(self):
        h = httpd("Bogus")
        self.addCleanup(h.cleanup)
        res = subprocess.run(h.command(), capture_output=True, timeout=30)
        self.assertEqual(res.returncode, 1)
        self.assertIn(b"Invalid command 'Bogus'", res.stderr)

    def test_a_port_taken_by_another_server_is_not_mistaken_for_ours(self):
        # A server that can't bind exits; the harness waits for its own pid
        # file rather than for anything that accepts on the port.
        with socket.socket() as other:
            other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            other.bind(("127.0.0.1", 0))
            other.listen(1)
            h = httpd("", port=other.getsockname()[1])
            self.addCleanup(h.cleanup)
            with self.assertRaises(RuntimeError) as caught:
                h.start()
            self.assertIn("could not bind", str(caught.exception))

    def test_test_support_is_not_in_the_server(self):
        res = subprocess.run(["nm", "-C", tessil.HTTPD], capture_output=True, text=True, timeout=30)
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertNotIn("host_test_", res.stdout)

    def test_version_and_usage(self):
        res = subprocess.run([tessil.HTTPD, "-v"], capture_output=True, timeout=30)
        self.assertEqual(res.returncode, 0)
        self.assertIn(b"tessil-httpd/", res.stdout)
        res = subprocess.run([tessil.HTTPD, "-h"], capture_output=True, timeout=30)
        self.assertIn(b"-f file", res.stdout)


if __name__ == "__main__":
    unittest.main()
