"""Checks of the harness itself: each check a journey relies on must fail on the fault it is there
for and pass on what the journeys do on purpose, or a green browser stage means nothing.

    /usr/bin/python3 -m unittest discover -s tests/browser -p 'harness_test.py'
"""

import http.server
import os
import threading
import time
import unittest

import harness
from harness import Browser, Failure, Journey, Server, totp


class TotpTest(unittest.TestCase):
    # RFC 6238, appendix B: SHA-1 with the ASCII key "12345678901234567890".
    SECRET = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"
    VECTORS = (
        (59, "94287082"),
        (1111111109, "07081804"),
        (1111111111, "14050471"),
        (1234567890, "89005924"),
        (2000000000, "69279037"),
        (20000000000, "65353130"),
    )

    def test_rfc_vectors(self):
        for at, code in self.VECTORS:
            with self.subTest(at=at):
                self.assertEqual(totp(self.SECRET, at=at, digits=8), code)
                self.assertEqual(totp(self.SECRET, at=at), code[-6:])

    def test_secret_as_an_app_shows_it(self):
        shown = " ".join(self.SECRET[i : i + 4] for i in range(0, 32, 4)).lower()
        self.assertEqual(totp(shown, at=59), "287082")
        # An unpadded secret whose length is no multiple of 8 (as servers often hand out).
        self.assertEqual(totp("JBSWY3DPEHPK3PXP", at=0), totp("JBSWY3DPEHPK3PXP====", at=0))


class FixtureSite(http.server.ThreadingHTTPServer):
    """Pages whose content the cases know, whatever the portal's pages look like today: two pages
    under the portal's policy that set the ready mark, a text page without it, and /api/ paths
    answering 401 as the API does to a signed-out caller."""

    PAGE = (b'<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Fixture</title>'
            b'<link rel="icon" href="data:,"><script type="module" src="/ready.js"></script>'
            b"</head><body><main><h1>Fixture</h1></main></body></html>")

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            path = self.path.split("?")[0]
            if path in ("/page", "/other"):
                self.reply(200, "text/html; charset=utf-8", FixtureSite.PAGE)
            elif path == "/ready.js":
                self.reply(200, "text/javascript", b'performance.mark("havrel-ready");')
            elif path == "/plain":
                self.reply(200, "text/plain", b"no mark here")
            elif path == "/favicon.ico":
                self.reply(204, "image/x-icon", b"")
            elif path.startswith("/api/"):
                self.reply(401, "application/json", b'{"error":"unauthorized"}')
            else:
                self.reply(404, "text/plain", b"not found")

        do_POST = do_GET

        def reply(self, status, content_type, body):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Content-Security-Policy", harness_policy)
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    def __init__(self):
        super().__init__(("127.0.0.1", 0), FixtureSite.Handler)
        self.base = f"http://127.0.0.1:{self.server_address[1]}"
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.shutdown()
        self.server_close()


# The portal's own policy, so that what it blocks is blocked here too.
harness_policy = "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'"


class PageChecksTest(unittest.TestCase):
    """One fixture site and one browser for all cases; each case starts on a fresh page. A
    havrel-server stands by for the QR code."""

    @classmethod
    def setUpClass(cls):
        cls.site = FixtureSite()
        cls.server = Server()
        cls.browser = Browser(390, 844, base=cls.site.base, name="harness-test")

    @classmethod
    def tearDownClass(cls):
        cls.browser.stop()
        cls.server.stop()
        cls.site.stop()

    def setUp(self):
        self.browser.open("/page")
        self.browser.wait_ready()
        # What a case before left in the console is not this case's.
        self.browser.console()
        self.browser.check_console()

    def run_js(self, script):
        self.browser.driver.execute_script(script)

    def assertCheckFails(self, check, *needles):
        with self.assertRaises(Failure) as caught:
            check()
        for needle in needles:
            self.assertIn(needle, str(caught.exception))

    def test_console_errors_fail_and_api_4xx_do_not(self):
        cases = (
            ("console error", "console.error('planted fault')", ("planted fault",)),
            ("failed asset", "const i = new Image(); i.alt = ''; i.src = '/assets/none.png';"
                             "document.body.append(i)", ("failed asset", "/assets/none.png")),
            ("failed page fetch", "fetch('/nowhere')", ("/nowhere", "404")),
            ("inline script", "const s = document.createElement('script'); s.textContent = '1';"
                              "document.body.append(s)", ("CSP violation", "script-src")),
        )
        for name, script, needles in cases:
            with self.subTest(name):
                self.setUp()
                self.run_js(script)
                time.sleep(0.5)
                self.assertCheckFails(self.browser.check_console, *needles)
                # What was reported is not reported again.
                self.browser.check_console()

    def test_api_client_errors_pass(self):
        self.run_js("fetch('/api/auth/session'); fetch('/api/auth/login', {method: 'POST', "
                    "headers: {'Content-Type': 'application/json'}, body: '{}'})")
        time.sleep(0.5)
        self.browser.check_console()

    def test_csp_violation_survives_navigation(self):
        self.run_js("const s = document.createElement('script'); s.textContent = '1';"
                    "document.body.append(s)")
        time.sleep(0.3)
        self.browser.open("/other")
        self.browser.wait_ready()
        self.assertCheckFails(self.browser.check_console, "CSP violation", "/page")

    def test_axe_fails_on_serious_violations(self):
        self.assertEqual(
            [v for v in self.browser.axe() if v["impact"] in ("serious", "critical")], [])
        self.run_js("const i = document.createElement('img'); i.id = 'no-alt';"
                    "i.src = 'data:image/gif;base64,R0lGODlhAQABAAAAACw=';"
                    "document.querySelector('main').append(i)")
        self.assertCheckFails(self.browser.axe, "image-alt", "#no-alt")

    def test_wait_ready_waits_for_a_mark_it_did_not_return_yet(self):
        # setUp took the page's mark.
        self.assertCheckFails(lambda: self.browser.wait_ready(timeout=0.3), "havrel-ready")
        self.run_js("setTimeout(() => performance.mark('havrel-ready'), 200)")
        self.assertGreater(self.browser.wait_ready(timeout=3), 0)
        # A document loaded without open(), as after a form's redirect, has its own first mark.
        self.browser.driver.refresh()
        self.browser.wait_ready(timeout=3)

    def test_wait_ready_fails_without_the_mark(self):
        self.browser.open("/plain")
        started = time.monotonic()
        self.assertCheckFails(lambda: self.browser.wait_ready(timeout=0.5), "havrel-ready")
        self.assertLess(time.monotonic() - started, 5)

    def test_shot_is_the_viewport_size(self):
        path = self.browser.shot("harness-test")
        self.addCleanup(path.unlink)
        self.assertEqual(harness._png_size(path.read_bytes()), (390, 844))
        self.assertEqual(path.name, "harness-test-harness-test-390x844.png")

    def test_qr_text_reads_the_feed_code(self):
        email = "qr@example.test"
        self.server.register(email, "qr-password-1")
        token = self.server.token(email, "qr-password-1")
        svg = self.server.request("GET", "/api/auth/feed/qr", token=token)
        self.assertEqual(svg.status, 200, svg.text)
        feed = self.server.request("GET", "/api/auth/feed", token=token)
        self.run_js(f"document.querySelector('main').insertAdjacentHTML('beforeend', "
                    f"{svg.text!r})")
        text = harness.qr_text(self.browser.find("main svg"))
        self.assertTrue(text.startswith(self.server.base + "/"), text)
        self.assertIn(text, feed.text)
        self.run_js("document.querySelector('main').insertAdjacentHTML('beforeend', "
                    "'<svg id=\"blank\" width=\"80\" height=\"80\"></svg>')")
        self.assertCheckFails(lambda: harness.qr_text(self.browser.find("#blank")),
                              "no QR code")
        for leftover in harness.shots_dir().glob("harness-test-undecodable-qr-*.png"):
            leftover.unlink()


class ServerTest(unittest.TestCase):
    def test_mail_is_read_once_and_decoded(self):
        server = Server()
        self.addCleanup(server.stop)
        # With verification on, register goes through the mailed code.
        server.register("mail@example.test", "mail-password-1")
        token = server.token("mail@example.test", "mail-password-1")
        self.assertTrue(token)
        [mail] = server.mails("MAIL@example.test")
        self.assertEqual(mail.subject, "Verify your email for Havrel")
        self.assertIn("verification code", mail.plain)
        self.assertNotIn("=\n", mail.plain)  # no quoted-printable soft breaks left
        self.assertIn("<p>", mail.html)
        self.assertEqual(server.mails("other@example.test"), [])
        with self.assertRaises(Failure):
            server.wait_mail("mail@example.test", "Verify your email", timeout=0.3)

    def test_stop_leaves_nothing(self):
        server = Server(env={"XRAY_PROXY_NODES": "n1.example.test"})
        pid, folder = server.process.pid, server.tmp
        server.stop()
        self.assertIsNotNone(server.process.poll())
        self.assertFalse(folder.exists())
        with self.assertRaises(ProcessLookupError):
            os.kill(pid, 0)

    def test_a_server_that_cannot_start_says_why(self):
        with self.assertRaises(Failure) as caught:
            Server(["--no-such-flag"])
        self.assertIn("exited", str(caught.exception))
        self.assertFalse(any(isinstance(t, Server) for t in harness._live))


class RunnerTest(unittest.TestCase):
    def test_a_journey_past_its_timeout_fails_and_is_cleaned_up(self):
        seen = {}

        def slow(trip):
            seen["server"], seen["browser"] = trip.server, trip.browser
            time.sleep(30)

        started = time.monotonic()
        problem = harness.run_one(Journey("slow", slow, 10, (), {}, ((390, 844),), __file__),
                                  390, 844, budget=60)
        self.assertLess(time.monotonic() - started, 25)
        self.assertIsNotNone(problem)
        self.assertIn("timed out after 10 s", problem)
        self.assertIsNotNone(seen["server"].process.poll())
        self.assertIsNone(seen["browser"].driver)
        self.assertEqual(harness._live, [])
        for leftover in harness.shots_dir().glob("slow-at-failure-*.png"):
            leftover.unlink()

    def test_a_failing_check_is_reported_with_the_server_log(self):
        def failing(trip):
            trip.server.request("GET", "/signup")
            harness.check(False, "planted failure")

        problem = harness.run_one(Journey("failing", failing, 30, (), {}, ((390, 844),),
                                          __file__), 390, 844, budget=60)
        self.assertIn("planted failure", problem)
        self.assertIn("path=/signup", problem)
        for leftover in harness.shots_dir().glob("failing-at-failure-*.png"):
            leftover.unlink()


if __name__ == "__main__":
    unittest.main()
