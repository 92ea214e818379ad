"""The status view (/tessil-status?view) in headless Chromium: a small page
that loads nothing from elsewhere; at 1280 and 800 pixels wide it fits
the screen; the figures it shows are the JSON's; its buttons manage the
runners with the token, for a client allowed to.  Screenshots go to
$TESSIL_SCREENSHOTS when that names a folder (doc/ has the README's)."""
import json
import os
import re
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TESSIL_SOURCE", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "harness"))
import browser  # noqa: E402
import tessil  # noqa: E402
from test_drain import session  # noqa: E402

ROUTE = "<Location /app>\nSetHandler tessil-request\n</Location>\n"
WAIT_SECONDS = 30
# Each figure the page shows with its raw value, and its key in the JSON.
SHOWN = ("state", "in_flight", "requests", "load", "slow_start_share", "idle", "last_check_outcome")
FAILURES = ("connect_refused", "connect_timeout", "timeout", "closed", "protocol")

# What the page shows of each runner, read in the page itself.
SHOWN_SCRIPT = """[...document.querySelectorAll('.card')].map(c => {
  const f = {};
  c.querySelectorAll('[data-figure]').forEach(e => f[e.dataset.figure] = e.dataset.value);
  return {name: c.querySelector('.name').textContent, figures: f,
          buttons: [...c.querySelectorAll('button')].map(b => b.textContent)};
})"""


@unittest.skipUnless(browser.CHROMIUM, "needs Debian's chromium")
class View(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.loaded = tessil.Runner(args=["--load", "350"]).start()
        cls.draining = tessil.Runner().start()
        cls.refusing = tessil.free_port()
        cls.server = tessil.Server("TessilConfigFile conf/tessil.conf\nTessilManage 127.0.0.1\n" + ROUTE,
                                   children=2)
        cls.server.write_file("conf/tessil.conf", """<tessilroot><http-server><balance>least-busy</balance>
<srun host="127.0.0.1" port="%d" weight="3" check-interval="2" check-uri="/health"/>
<srun host="127.0.0.1" port="%d" state="draining"/>
<srun host="127.0.0.1" port="%d" connect-timeout="1"/>
</http-server></tessilroot>
""" % (cls.loaded.port, cls.draining.port, cls.refusing))
        cls.server.__enter__()
        cls.url = "http://127.0.0.1:%d/tessil-status?view#every=1" % cls.server.port

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        cls.loaded.stop()
        cls.draining.stop()

    def json(self):
        return json.loads(tessil.http(self.server.port, "GET", "/tessil-status?json")[2])

    def test_a_small_page_of_its_own(self):
        status, headers, body = tessil.http(self.server.port, "GET", "/tessil-status?view")
        self.assertEqual(status, 200)
        self.assertEqual(tessil.header(headers, "Content-Type"), "text/html; charset=utf-8")
        self.assertIn("default-src 'none'", tessil.header(headers, "Content-Security-Policy"))
        self.assertLess(len(body), 16384)
        text = body.decode()
        # Nothing from elsewhere: no source, no link but to the status
        # page's own views, no URL but the SVG namespace's name.
        self.assertNotIn("src=", text)
        self.assertEqual(re.findall(r"href=\"(?!\?)[^\"]*\"", text), [])
        self.assertEqual(re.findall(r"\w+://(?!www\.w3\.org/2000/svg)", text), [])
        for link in ("?json", "?metrics"):
            self.assertIn('href="%s"' % link, text)

    def test_what_it_shows_is_the_json(self):
        # Some traffic, then none while the page and the JSON are read.
        for i in range(6):
            tessil.http(self.server.port, "GET", "/app/t%d" % i)
        tessil.wait_until(lambda: self.json()["runners"][0]["checks"] >= 1, WAIT_SECONDS, "a check")
        with browser.Browser() as b:
            before = self.json()
            b.open(self.url.replace("every=1", "every=60"), 1280)
            b.wait_for("document.querySelectorAll('.card').length == 3", WAIT_SECONDS)
            shown = b.evaluate(SHOWN_SCRIPT)
            after = self.json()
            self.assertEqual(b.evaluate("document.getElementById('version').textContent"), after["version"])
        for runner, card in zip(after["runners"], shown):
            with self.subTest(runner=runner["port"]):
                self.assertEqual(card["name"], "127.0.0.1:%d" % runner["port"])
                for key in SHOWN:
                    self.assertIn(card["figures"][key], (str(before_value(before, runner, key)),
                                                        str(value_of(runner[key]))), key)
                for kind in FAILURES:
                    self.assertEqual(card["figures"]["failures." + kind], str(runner["failures"][kind]), kind)
                # Enable, Drain, Disable: this client may manage.
                self.assertEqual(card["buttons"], ["Enable", "Drain", "Disable"])
        states = [card["figures"]["state"] for card in shown]
        self.assertEqual(states, ["up", "draining", "failing"])

    def test_it_fits_1280_and_800_pixels_and_its_pictures(self):
        folder = os.environ.get("TESSIL_SCREENSHOTS") or tempfile.mkdtemp(prefix="tessil-shots-")
        stop = threading.Event()

        def traffic(delay):
            for i in range(100000):
                if stop.is_set():
                    return
                tessil.http(self.server.port, "GET", "/app/v%d?delay=%d" % (i, delay))
                tessil.http(self.server.port, "GET", "/app/s?delay=%d" % delay, headers={"Cookie": session(1)})

        threads = [threading.Thread(target=traffic, args=(d,)) for d in (2, 15, 40)]
        for t in threads:
            t.start()
        try:
            with browser.Browser() as b:
                for width in (1280, 800):
                    with self.subTest(width=width):
                        b.open(self.url, width)
                        # Enough reads of the JSON for the charts to draw.
                        b.wait_for("Number(document.body.dataset.reads || 0) >= 10", WAIT_SECONDS)
                        self.assertLessEqual(b.evaluate("document.documentElement.scrollWidth"), width)
                        path = os.path.join(folder, "status-view-%d.png" % width)
                        b.screenshot(path)
                        with open(path, "rb") as f:
                            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        finally:
            stop.set()
            for t in threads:
                t.join(WAIT_SECONDS)

    def test_its_buttons_manage_with_the_token(self):
        with browser.Browser() as b:
            b.open(self.url.replace("every=1", "every=60"), 1280)
            b.wait_for("document.querySelectorAll('.card').length == 3", WAIT_SECONDS)
            b.evaluate("[...document.querySelectorAll('.card')[2].querySelectorAll('button')]"
                       ".find(x => x.textContent == 'Disable').click()")
            tessil.wait_until(lambda: self.json()["runners"][2]["state"] == "disabled", WAIT_SECONDS,
                              "the runner disabled")
            b.wait_for("document.querySelectorAll('.card')[2].querySelector('.badge').textContent == 'disabled'",
                       WAIT_SECONDS)
            b.evaluate("[...document.querySelectorAll('.card')[2].querySelectorAll('button')]"
                       ".find(x => x.textContent == 'Enable').click()")
            tessil.wait_until(lambda: self.json()["runners"][2]["state"] != "disabled", WAIT_SECONDS,
                              "the runner enabled again")
        self.assertIn("disabled by management from 127.0.0.1", self.server.errors())


def value_of(value):
    """A JSON value as the page writes it into data-value."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float) and value == int(value):
        return int(value)
    return value


def before_value(before, runner, key):
    """The same figure of the same runner in the earlier read: the page
    may have read between the two (a check may end in between)."""
    for r in before["runners"]:
        if r["port"] == runner["port"]:
            return value_of(r[key])
    return None


if __name__ == "__main__":
    unittest.main()
