"""What the portal's browser journeys share: a havrel-server of their own, headless Chromium, the
checks every page must pass, and the runner that runs each journey at every size.

A journey is a function in a file named *journeys.py beside this one, registered with @journey;
it gets a Trip with a fresh server and a fresh browser of one size:

    from harness import journey, check

    @journey(timeout=60, flags=("--email-verification", "off"))
    def sign_in(trip):
        trip.browser.open("/signin")
        trip.browser.wait_ready()
        ...

Run with Debian's interpreter (it has Selenium): /usr/bin/python3 tests/browser/run.py.
Everything talks to 127.0.0.1 only; every server and browser started here is stopped at the end,
also after a failure, a time-out or SIGTERM.
"""

from __future__ import annotations

import atexit
import base64
import email
import email.policy
import hmac
import http.client
import importlib.util
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import traceback
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

REPO = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent
SIZES = ((390, 844), (1280, 800))
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
READY_MARK = "havrel-ready"


class Failure(AssertionError):
    """A check of a journey that did not hold; the runner prints its message without a trace."""


class JourneyTimeout(BaseException):
    """Raised by the runner's alarm; not an Exception, so no `except Exception` swallows it."""


def fail(message: str):
    raise Failure(message)


def check(condition, message: str):
    if not condition:
        raise Failure(message)


def wait_until(probe: Callable[[], object], timeout: float, what: str, interval: float = 0.05):
    """Calls probe until it returns something truthy and returns that; fails naming `what`."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() >= deadline:
            fail(f"timed out after {timeout:g} s waiting for {what}")
        time.sleep(interval)


def npm_dir() -> Path:
    """Where scripts/setup installs the npm packages the tests use (outside the clone)."""
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(cache) / "havrel" / "npm"


def axe_path() -> Path:
    return npm_dir() / "node_modules" / "axe-core" / "axe.min.js"


def shots_dir() -> Path:
    return Path(os.environ.get("HAVREL_BROWSER_SHOTS") or REPO / "build" / "browser-shots")


# Everything started here that still runs; stopped in reverse order at exit.
_live: list = []


def _stop_all():
    while _live:
        thing = _live[-1]
        try:
            thing.stop()
        except Exception as err:  # noqa: BLE001 - cleanup goes on with the rest
            print(f"warning: stopping {thing!r} failed: {err}", file=sys.stderr)
        if _live and _live[-1] is thing:
            _live.pop()


atexit.register(_stop_all)


def _exit_on_signal(signum, _frame):
    # SystemExit unwinds through every finally and then atexit, which stop what is running.
    raise SystemExit(128 + signum)


def stop_on_signals():
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, _exit_on_signal)


def _running(pgid: int, marker: str = "") -> list:
    """The processes of group `pgid`, and those whose command line holds `marker`, that still
    run (a zombie only waits for its parent)."""
    found = []
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            with open(f"/proc/{entry.name}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
            if fields[0] == b"Z":
                continue
            if int(fields[2]) == pgid:
                found.append(int(entry.name))
            elif marker:
                with open(f"/proc/{entry.name}/cmdline", "rb") as f:
                    if marker.encode() in f.read():
                        found.append(int(entry.name))
        except (OSError, IndexError, ValueError):
            continue
    return found


def _kill_group(pgid: int, grace: float = 5.0, marker: str = ""):
    """Stops a process group we started in a session of its own, and the processes it started in
    sessions of their own, known by `marker` in their command line: SIGTERM, SIGKILL after
    `grace`; returns once none of them runs (at most 5 s after that)."""
    for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 5.0)):
        for pid in _running(pgid, marker):
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + wait
        while _running(pgid, marker) and time.monotonic() < deadline:
            time.sleep(0.05)
        if not _running(pgid, marker):
            return


# ---------------------------------------------------------------------------------------------
# Time-based one-time passwords, as an authenticator app computes them


def totp(secret_base32: str, at: Optional[float] = None, digits: int = 6, step: int = 30) -> str:
    """RFC 6238 with HMAC-SHA-1: the code for the time `at` (now by default)."""
    secret = re.sub(r"[\s-]", "", secret_base32).upper().rstrip("=")
    key = base64.b32decode(secret + "=" * (-len(secret) % 8))
    counter = int((time.time() if at is None else at) // step)
    mac = hmac.new(key, struct.pack(">Q", counter), "sha1").digest()
    offset = mac[-1] & 0x0F
    value = struct.unpack(">I", mac[offset : offset + 4])[0] & 0x7FFFFFFF
    return str(value % 10**digits).zfill(digits)


# ---------------------------------------------------------------------------------------------
# Mail the server wrote with --mail dir:PATH


@dataclass
class Mail:
    path: Path
    to: list
    subject: str
    plain: str
    html: str


def read_mail(path: Path) -> Mail:
    """One RFC 5322 file: recipients, decoded subject, and the text and HTML parts decoded."""
    message = email.message_from_bytes(path.read_bytes(), policy=email.policy.default)
    to_header = message["To"]
    to = [a.addr_spec.lower() for a in to_header.addresses] if to_header is not None else []

    def body(kind):
        part = message.get_body(preferencelist=(kind,))
        if part is None or part.get_content_subtype() != kind:
            return ""
        return part.get_content().replace("\r\n", "\n")

    return Mail(path, to, str(message["Subject"] or ""), body("plain"), body("html"))


# ---------------------------------------------------------------------------------------------
# havrel-server


@dataclass
class Reply:
    status: int
    headers: http.client.HTTPMessage
    body: bytes

    @property
    def text(self) -> str:
        return self.body.decode("utf-8", "replace")

    @property
    def json(self):
        try:
            return json.loads(self.body)
        except ValueError:
            return None

    def header(self, name: str) -> Optional[str]:
        return self.headers.get(name)


def server_binary() -> Path:
    if os.environ.get("HAVREL_SERVER"):
        return Path(os.environ["HAVREL_SERVER"])
    build = Path(os.environ.get("BUILD_DIR") or "build")
    return (build if build.is_absolute() else REPO / build) / "havrel-server"


class Server:
    """havrel-server on a free 127.0.0.1 port, from a temp folder of its own, with the store in
    memory, mail written into `mail_dir` and a root account. `flags` come after the defaults; a
    default whose flag appears in `flags` is left out. The environment is this process's less
    every HAVREL_* and XRAY_* variable, plus `env` (e.g. {"XRAY_PROXY_NODES": "n1.example.test"}).
    """

    ROOT_EMAIL = "root@example.test"
    ROOT_PASSWORD = "root-password-1"

    def __init__(self, flags=(), env: Optional[dict] = None, binary: Optional[Path] = None,
                 start_timeout: float = 10.0):
        self.binary = Path(binary or server_binary())
        check(os.access(self.binary, os.X_OK), f"{self.binary} is not built")
        self.tmp = Path(tempfile.mkdtemp(prefix="havrel-browser-server."))
        self.mail_dir = self.tmp / "mail"
        self.log_path = self.tmp / "server.log"
        self.process: Optional[subprocess.Popen] = None
        self._seen_mail: set = set()
        self._root_token: Optional[str] = None
        (self.tmp / "root-password").write_text(self.ROOT_PASSWORD + "\n")
        flags = [str(f) for f in flags]
        given = {f.split("=", 1)[0] for f in flags if f.startswith("--")}
        defaults = [
            ("--listen", "127.0.0.1:0"),
            ("--store", "memory"),
            ("--mail", f"dir:{self.mail_dir}"),
            ("--root-email", self.ROOT_EMAIL),
            ("--root-password-file", str(self.tmp / "root-password")),
        ]
        args = [str(self.binary)]
        for flag, value in defaults:
            if flag not in given:
                args += [flag, value]
        args += flags
        environment = {k: v for k, v in os.environ.items()
                       if not k.startswith(("HAVREL_", "XRAY_"))}
        environment.update(env or {})
        _live.append(self)
        try:
            with open(self.log_path, "wb") as log:
                self.process = subprocess.Popen(args, cwd=self.tmp, env=environment,
                                                stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                                start_new_session=True)
            self.port = self._wait_port(start_timeout)
            self.base = f"http://127.0.0.1:{self.port}"
            wait_until(self._healthy, start_timeout, f"{self.base}/healthz")
        except BaseException:
            self.stop()
            raise

    def __repr__(self):
        return f"Server({getattr(self, 'base', self.binary)})"

    def _wait_port(self, timeout: float) -> int:
        pattern = re.compile(rb"havrel-server listening address=127\.0\.0\.1:(\d+) ")

        def port():
            found = pattern.search(self.log_path.read_bytes())
            if found:
                return int(found.group(1))
            if self.process.poll() is not None:
                fail(f"havrel-server exited with {self.process.returncode}:\n{self.log_tail()}")
            return None

        return wait_until(port, timeout, "havrel-server to report its address")

    def _healthy(self):
        try:
            return self.request("GET", "/healthz", timeout=2).status == 200
        except OSError:
            return False

    def url(self, path: str) -> str:
        return self.base + path

    def log_tail(self, lines: int = 20) -> str:
        try:
            text = self.log_path.read_text(errors="replace")
        except OSError:
            return ""
        return "\n".join(text.splitlines()[-lines:])

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=5)
        if self in _live:
            _live.remove(self)
        if not os.environ.get("HAVREL_BROWSER_KEEP"):
            shutil.rmtree(self.tmp, ignore_errors=True)

    # The JSON API, called directly for set-up steps (loopback only, bounded in time).

    def request(self, method: str, path: str, body=None, token: Optional[str] = None,
                headers: Optional[dict] = None, timeout: float = 20) -> Reply:
        """One request; any status is returned, never raised. A dict or list body goes as JSON."""
        sent = dict(headers or {})
        data = body
        if isinstance(body, (dict, list)):
            data = json.dumps(body).encode()
            sent.setdefault("Content-Type", "application/json")
        elif isinstance(body, str):
            data = body.encode()
        if token:
            sent["Authorization"] = f"Bearer {token}"
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            connection.request(method, path, body=data, headers=sent)
            response = connection.getresponse()
            return Reply(response.status, response.headers, response.read())
        finally:
            connection.close()

    def api(self, method: str, path: str, body=None, token: Optional[str] = None,
            want: int = 200, headers: Optional[dict] = None):
        """A request that must answer `want`; returns the parsed JSON reply (or None)."""
        reply = self.request(method, path, body, token=token, headers=headers)
        check(reply.status == want,
              f"{method} {path} answered {reply.status}, not {want}: {reply.text[:300]}")
        return reply.json

    def login(self, identifier: str, password: str, totp_code: Optional[str] = None) -> dict:
        body = {"identifier": identifier, "password": password}
        if totp_code:
            body["totpCode"] = totp_code
        return self.api("POST", "/api/auth/login", body)

    def token(self, identifier: str, password: str, totp_code: Optional[str] = None) -> str:
        return self.login(identifier, password, totp_code)["token"]

    def root_token(self) -> str:
        if self._root_token is None:
            self._root_token = self.token(self.ROOT_EMAIL, self.ROOT_PASSWORD)
        return self._root_token

    def register(self, email_address: str, password: str, name: str = "Journey User") -> dict:
        """Creates an account with a password, through the mailed code when the server asks."""
        body = {"name": name, "email": email_address, "password": password}
        reply = self.request("POST", "/api/auth/register", body)
        if reply.status == 400 and (reply.json or {}).get("error") == "verification_required":
            self.api("POST", "/api/auth/register/send", {"email": email_address})
            mail = self.wait_mail(email_address, "Verify your email")
            code = re.search(r"account: (\S+)", mail)
            check(code, f"no code in the verification mail:\n{mail}")
            body["code"] = code.group(1)
            reply = self.request("POST", "/api/auth/register", body)
        check(reply.status == 201, f"registering {email_address} answered {reply.status}: "
                                   f"{reply.text[:300]}")
        return reply.json

    def root_session(self) -> dict:
        """The root account's session as the browser carries it: in the cookie, which every
        protected route accepts, with or without a token service (--token-config), while the
        Authorization header then wants a signed token."""
        return {"Cookie": f"hv_session={self.root_token()}"}

    def users(self) -> list:
        return self.api("GET", "/api/auth/users", headers=self.root_session())

    def user_id(self, email_address: str) -> str:
        for user in self.users():
            if user.get("email", "").lower() == email_address.lower():
                return user["id"]
        fail(f"no user {email_address}")

    def pause(self, email_address: str):
        self.api("POST", f"/api/admin/users/{self.user_id(email_address)}/pause",
                 headers=self.root_session())

    def resume(self, email_address: str):
        self.api("POST", f"/api/admin/users/{self.user_id(email_address)}/resume",
                 headers=self.root_session())

    # Mail

    def mails(self, to: Optional[str] = None) -> list:
        """Every message written so far (oldest first), or only those to `to`."""
        if not self.mail_dir.is_dir():
            return []
        found = [read_mail(p) for p in sorted(self.mail_dir.glob("*.eml"))]
        return [m for m in found if to is None or to.lower() in m.to]

    def wait_mail(self, to: str, subject: str, timeout: float = 10) -> str:
        """The plain body of the first message to `to` whose subject holds `subject` and that no
        earlier wait_mail returned; waits for it up to `timeout` seconds."""

        def fresh():
            for mail in self.mails(to):
                if subject in mail.subject and mail.path not in self._seen_mail:
                    return mail
            return None

        try:
            mail = wait_until(fresh, timeout, f'mail to {to} with "{subject}"', interval=0.1)
        except Failure as err:
            subjects = [m.subject for m in self.mails(to)]
            fail(f"{err}; mail to {to} so far: {subjects}")
        self._seen_mail.add(mail.path)
        return mail.plain


# ---------------------------------------------------------------------------------------------
# Headless Chromium

# Installed before any script of every page, so that it survives navigation: the page's own CSP
# violations, which the console may word differently from version to version, and a mark that
# tells one document from the next.
_PAGE_LISTENER = """
window.__havrelDocument = Math.random();
window.__havrelCsp = [];
window.__havrelResourcesSeen = 0;
performance.setResourceTimingBufferSize(100000);
document.addEventListener("securitypolicyviolation", (e) => {
  window.__havrelCsp.push(`${e.violatedDirective} blocked ${e.blockedURI || "inline"}` +
                          ` at ${e.sourceFile || document.URL}:${e.lineNumber}`);
});
"""

_API_4XX = re.compile(r"^(\S+) - Failed to load resource: the server responded with a status of "
                      r"4\d\d\b")


def _png_size(png: bytes) -> tuple:
    check(png[:8] == b"\x89PNG\r\n\x1a\n", "the screenshot is not a PNG")
    return struct.unpack(">II", png[16:24])


class Browser:
    """Headless Chromium through chromedriver, a fresh profile, a viewport of exactly
    width x height CSS pixels at scale 1, and the browser console collected. Hosts other than
    127.0.0.1 do not resolve and every request to one goes to a closed loopback port."""

    def __init__(self, width: int, height: int, base: str = "", name: str = ""):
        try:
            from selenium import webdriver
            from selenium.webdriver.chrome.service import Service
            from selenium.webdriver.remote.remote_connection import RemoteConnection
        except ImportError:
            fail("Selenium is missing: run scripts/setup (python3-selenium), and run this with "
                 "/usr/bin/python3")
        for path in (CHROMIUM, CHROMEDRIVER):
            check(os.access(path, os.X_OK), f"{path} is missing: run scripts/setup")
        self.width, self.height, self.base, self.name = width, height, base, name
        self.driver = None
        self._console: list = []  # entries not yet looked at by check_console
        self._csp: list = []  # violations of pages navigated away from
        self._ready_document, self._ready_seen = None, 0  # the marks wait_ready returned
        self.profile = Path(tempfile.mkdtemp(prefix="havrel-browser-profile."))
        _live.append(self)
        RemoteConnection.set_timeout(60)
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for arg in (
            "--headless=new",
            f"--user-data-dir={self.profile}",
            f"--window-size={width},{height}",
            "--force-device-scale-factor=1",
            "--hide-scrollbars",
            "--no-first-run",
            "--no-default-browser-check",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-default-apps",
            "--disable-extensions",
            "--disable-sync",
            "--disable-domain-reliability",
            "--disable-client-side-phishing-detection",
            "--no-pings",
            "--disable-dev-shm-usage",
            "--disable-breakpad",
            "--disable-crash-reporter",
            "--proxy-server=http://127.0.0.1:9",
            "--proxy-bypass-list=127.0.0.1",
            "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
        ):
            options.add_argument(arg)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self._driver_log = self.profile.parent / (self.profile.name + ".chromedriver.log")
        # Chromium's crash handler runs in a session of its own and keeps its reports under the
        # configuration folder: that folder is in the profile, so the handler can be told apart.
        environment = dict(os.environ, XDG_CONFIG_HOME=str(self.profile / "config"))
        service = Service(CHROMEDRIVER, log_path=str(self._driver_log), env=environment,
                          popen_kw={"start_new_session": True})
        self._service = service
        try:
            try:
                self.driver = webdriver.Chrome(service=service, options=options)
            except Exception as err:
                fail(f"Chromium did not start: {err}")
            self.driver.set_page_load_timeout(30)
            self.driver.set_script_timeout(30)
            self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument",
                                        {"source": _PAGE_LISTENER})
            self._fit_viewport()
        except BaseException:
            self.stop()
            raise

    def __repr__(self):
        return f"Browser({self.width}x{self.height})"

    def _viewport(self) -> tuple:
        return tuple(self.driver.execute_script("return [window.innerWidth, window.innerHeight]"))

    def _fit_viewport(self):
        want = (self.width, self.height)
        for _ in range(3):
            have = self._viewport()
            if have == want:
                return
            size = self.driver.get_window_size()
            self.driver.set_window_size(size["width"] + want[0] - have[0],
                                        size["height"] + want[1] - have[1])
        fail(f"the viewport is {self._viewport()}, not {want}")

    @property
    def size(self) -> str:
        return f"{self.width}x{self.height}"

    def stop(self):
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:  # noqa: BLE001 - the process group goes below anyway
                pass
            self.driver = None
        process = getattr(self._service, "process", None) if hasattr(self, "_service") else None
        if process is not None:
            # The browser was told to close by quit(); what is still there is only slow to go.
            _kill_group(process.pid, grace=0.5, marker=str(self.profile))
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        if self in _live:
            _live.remove(self)
        shutil.rmtree(self.profile, ignore_errors=True)
        if hasattr(self, "_driver_log"):
            self._driver_log.unlink(missing_ok=True)

    # Pages

    def open(self, path: str):
        """Navigates to `path` on the server (or to a full URL)."""
        self._save_csp()
        self.driver.get(path if "://" in path else self.base + path)

    def _save_csp(self):
        try:
            self._csp += self.driver.execute_script("return window.__havrelCsp || []") or []
        except Exception:  # noqa: BLE001 - no page yet, or one that is going away
            pass

    def wait_ready(self, timeout: float = 10) -> float:
        """Waits for a "havrel-ready" performance mark newer than the one the last wait_ready
        returned: the first of a page just opened or loaded, or the next one a view of the same
        page sets after a click. Returns its time in ms since the navigation started. On a
        time-out, the console so far is in the failure."""
        script = ("return [window.__havrelDocument || null, performance.getEntriesByName("
                  f"'{READY_MARK}', 'mark').map(m => m.startTime)]")

        def fresh():
            document, marks = self.driver.execute_script(script)
            seen = self._ready_seen if document == self._ready_document else 0
            return (document, marks) if len(marks) > seen else None

        try:
            document, marks = wait_until(fresh, timeout,
                                         f'a new "{READY_MARK}" mark on {self.driver.current_url}')
        except Failure as err:
            self._pull_console()
            shown = "\n".join(f"  {e['level']} {e['message']}" for e in self._console)
            fail(f"{err}; console:\n{shown or '  (empty)'}")
        self._ready_document, self._ready_seen = document, len(marks)
        return marks[-1]

    def find(self, css: str):
        from selenium.webdriver.common.by import By

        return self.driver.find_element(By.CSS_SELECTOR, css)

    def find_all(self, css: str) -> list:
        from selenium.webdriver.common.by import By

        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def wait_for(self, css: str, timeout: float = 5, visible: bool = True):
        """The first element matching `css` once it exists (and is displayed, by default)."""

        from selenium.common.exceptions import StaleElementReferenceException

        def present():
            # A view that replaces itself may drop an element between the find and the look.
            try:
                for element in self.find_all(css):
                    if not visible or element.is_displayed():
                        return element
            except StaleElementReferenceException:
                pass
            return None

        return wait_until(present, timeout, f"{'a visible ' if visible else ''}{css}")

    def fill(self, css: str, text: str):
        element = self.wait_for(css)
        element.clear()
        element.send_keys(text)
        return element

    def click(self, css: str):
        element = self.wait_for(css)
        element.click()
        return element

    def text(self, css: str = "body") -> str:
        from selenium.common.exceptions import StaleElementReferenceException

        for _ in range(5):
            try:
                return self.wait_for(css).text
            except StaleElementReferenceException:
                continue
        fail(f"{css} kept being replaced while it was read")

    def shot(self, name: str) -> Path:
        """The viewport as a PNG in the screenshot folder, named NAME-WIDTHxHEIGHT.png."""
        folder = shots_dir()
        folder.mkdir(parents=True, exist_ok=True)
        stem = re.sub(r"[^A-Za-z0-9_.-]+", "-", f"{self.name}-{name}" if self.name else name)
        path = folder / f"{stem.strip('-')}-{self.size}.png"
        png = self.driver.get_screenshot_as_png()
        check(_png_size(png) == (self.width, self.height),
              f"the screenshot is {_png_size(png)}, not {self.width}x{self.height}")
        path.write_bytes(png)
        return path

    # Checks every page must pass

    def _pull_console(self):
        self._console += self.driver.get_log("browser")

    def console(self) -> list:
        """The console entries (level, message, ...) that no check_console or console call has
        looked at yet; they will not be looked at again."""
        self._pull_console()
        entries, self._console = self._console, []
        return entries

    def check_console(self):
        """Fails on what went wrong since the last check: a SEVERE console entry, a CSP
        violation, an asset that failed to load. A 4xx of a URL under /api/ is no failure: the
        journeys provoke them."""
        entries = self.console()
        problems = []
        for entry in entries:
            if entry.get("level") != "SEVERE":
                continue
            message = entry.get("message", "")
            api = _API_4XX.match(message)
            if api and re.match(r"^https?://[^/]+/api/", api.group(1)):
                continue
            problems.append(f"console: {message}")
        self._save_csp()
        self.driver.execute_script("window.__havrelCsp = []")
        problems += [f"CSP violation: {v}" for v in self._csp]
        self._csp = []
        failed = self.driver.execute_script("""
          const all = performance.getEntriesByType("resource");
          const fresh = all.slice(window.__havrelResourcesSeen || 0);
          window.__havrelResourcesSeen = all.length;
          return fresh
            .filter(r => r.responseStatus >= 400 && !new URL(r.name).pathname.startsWith("/api/"))
            .map(r => `${r.name} answered ${r.responseStatus}`);""")
        problems += [f"failed asset: {f}" for f in failed or []]
        # The same failure often shows both as a console entry and as a resource entry.
        problems = list(dict.fromkeys(problems))
        check(not problems, f"{self.driver.current_url}:\n  " + "\n  ".join(problems))

    def axe(self) -> list:
        """Runs axe-core on the page; fails on any violation of impact serious or critical (rule,
        help and the targets of its nodes). Returns every violation found."""
        path = axe_path()
        check(path.is_file(), f"{path} is missing: run scripts/setup")
        if not self.driver.execute_script("return typeof window.axe === 'object'"):
            self.driver.execute_script(path.read_text())
        result = self.driver.execute_async_script("""
          const done = arguments[arguments.length - 1];
          axe.run(document, {resultTypes: ["violations"]})
            .then(r => done({violations: r.violations.map(v => ({
                id: v.id, impact: v.impact, help: v.help,
                targets: v.nodes.map(n => n.target.join(" "))}))}))
            .catch(e => done({error: String(e)}));""")
        check("error" not in result, f"axe failed: {result.get('error')}")
        violations = result["violations"]
        bad = [v for v in violations if v["impact"] in ("serious", "critical")]
        lines = [f"{v['impact']} {v['id']}: {v['help']} at {', '.join(v['targets'][:5])}"
                 for v in bad]
        check(not bad, f"axe on {self.driver.current_url}:\n  " + "\n  ".join(lines))
        return violations

    def ax_node(self, css: str) -> dict:
        """What Chromium's accessibility tree holds for the first element matching `css` (role,
        name, "ignored" and why), as a screen reader would be told."""
        document = self.driver.execute_cdp_cmd("DOM.getDocument", {"depth": 0})
        found = self.driver.execute_cdp_cmd("DOM.querySelector", {
            "nodeId": document["root"]["nodeId"], "selector": css})
        check(found.get("nodeId"), f"no element matches {css}")
        tree = self.driver.execute_cdp_cmd("Accessibility.getPartialAXTree", {
            "nodeId": found["nodeId"], "fetchRelatives": False})
        return tree["nodes"][0]

    def qr_text(self, element) -> str:
        """Decodes the QR code an <img> or <svg> element shows, through zbarimg."""
        check(shutil.which("zbarimg"), "zbarimg is missing: run scripts/setup (zbar-tools)")
        attempts = [element.screenshot_as_png]
        # A code drawn edge to edge has no quiet zone of its own within the element's box.
        previous = self.driver.execute_script("""
          const e = arguments[0], old = e.getAttribute("style");
          e.style.padding = "24px"; e.style.background = "#fff"; e.style.boxSizing = "content-box";
          return old;""", element)
        try:
            attempts.append(element.screenshot_as_png)
        finally:
            self.driver.execute_script("""
              const e = arguments[0], old = arguments[1];
              if (old === null) e.removeAttribute("style"); else e.setAttribute("style", old);""",
                                       element, previous)
        for png in attempts:
            with tempfile.NamedTemporaryFile(suffix=".png") as image:
                image.write(png)
                image.flush()
                done = subprocess.run(["zbarimg", "--quiet", "--raw", "-Sqrcode.enable=1",
                                       image.name], capture_output=True, timeout=20)
            if done.returncode == 0 and done.stdout.strip():
                return done.stdout.decode().rstrip("\n")
        shot = self.shot("undecodable-qr")
        fail(f"no QR code could be read from the element (page as it was: {shot})")


def qr_text(element) -> str:
    """Decodes the QR code an <img> or <svg> element shows (see Browser.qr_text)."""
    return _browser_of(element).qr_text(element)


def _browser_of(element) -> Browser:
    for thing in _live:
        if isinstance(thing, Browser) and thing.driver is element.parent:
            return thing
    fail("the element belongs to no running Browser")


def check_security_headers(server: Server, path: str):
    """The portal's page at `path` carries the headers that keep it from being framed, sniffed,
    or given scripts from elsewhere."""
    reply = server.request("GET", path)
    check(reply.status == 200, f"GET {path} answered {reply.status}")
    csp = reply.header("Content-Security-Policy") or ""
    directives = {}
    for directive in csp.split(";"):
        words = directive.split()
        if words:
            directives[words[0].lower()] = words[1:]
    check(directives.get("default-src") == ["'self'"],
          f"{path}: Content-Security-Policy has no default-src 'self': {csp!r}")
    check(directives.get("frame-ancestors") == ["'none'"],
          f"{path}: Content-Security-Policy has no frame-ancestors 'none': {csp!r}")
    check(reply.header("X-Content-Type-Options") == "nosniff",
          f"{path}: X-Content-Type-Options is {reply.header('X-Content-Type-Options')!r}")
    check(reply.header("Referrer-Policy") == "no-referrer",
          f"{path}: Referrer-Policy is {reply.header('Referrer-Policy')!r}")


# ---------------------------------------------------------------------------------------------
# Journeys and the runner


@dataclass
class Journey:
    name: str
    fn: Callable
    timeout: float
    flags: tuple
    env: dict
    sizes: tuple
    source: str


_journeys: list = []


def journey(fn=None, *, name: Optional[str] = None, timeout: float = 60, flags=(),
            env: Optional[dict] = None, sizes=SIZES):
    """Registers a journey, run once at each size with a fresh Server(flags, env) and a fresh
    Browser; `timeout` bounds one run in seconds."""

    def register(f):
        named = name or f.__name__
        check(all(j.name != named for j in _journeys), f"two journeys named {named}")
        _journeys.append(Journey(named, f, timeout, tuple(flags), dict(env or {}),
                                 tuple(sizes), f.__code__.co_filename))
        return f

    return register(fn) if fn is not None else register


@dataclass
class Trip:
    """What one run of a journey at one size gets: its server, its browser, and more browsers
    of the same size on demand (each a fresh profile, stopped with the run)."""

    server: Server
    browser: Browser
    width: int
    height: int
    extra: list = field(default_factory=list)

    @property
    def size(self) -> str:
        return f"{self.width}x{self.height}"

    def new_browser(self) -> Browser:
        other = Browser(self.width, self.height, base=self.server.base,
                        name=f"{self.browser.name}-{len(self.extra) + 2}")
        self.extra.append(other)
        return other


def load_journeys(folder: Path = HERE) -> list:
    """Imports every *journeys.py in `folder` (sorted); each registers its journeys."""
    for path in sorted(folder.glob("*journeys.py")):
        found = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(found)
        sys.modules[path.stem] = module
        found.loader.exec_module(module)
    return list(_journeys)


def _on_alarm(_signum, _frame):
    raise JourneyTimeout()


def _describe(err: Exception) -> str:
    """The error with the frames of our code (Selenium's own left out) and, for a WebDriver
    error, its message without chromedriver's unsymbolized stack."""
    frames = [f for f in traceback.extract_tb(err.__traceback__)
              if "/selenium/" not in f.filename]
    message = str(err).split("\nStacktrace:")[0].rstrip()
    return ("".join(traceback.format_list(frames)).rstrip() +
            f"\n{type(err).__name__}: {message}")


def run_one(j: Journey, width: int, height: int, budget: float) -> Optional[str]:
    """Runs the journey at one size within min(its timeout, budget); None when it passed, or
    what went wrong (with the end of the server's log)."""
    limit = max(1.0, min(j.timeout, budget))
    problem = None
    server = browser = trip = None
    signal.signal(signal.SIGALRM, _on_alarm)
    signal.setitimer(signal.ITIMER_REAL, limit)
    try:
        try:
            server = Server(j.flags, j.env)
            browser = Browser(width, height, base=server.base, name=j.name)
            trip = Trip(server, browser, width, height)
            j.fn(trip)
            # Whatever the journey did not look at itself still counts.
            for seen in [browser] + trip.extra:
                seen.check_console()
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
    except JourneyTimeout:
        problem = f"timed out after {limit:g} s"
    except Failure as err:
        problem = str(err)
    except Exception as err:  # noqa: BLE001 - any error of a journey is its failure
        problem = _describe(err)
    if problem is not None and browser is not None and browser.driver is not None:
        try:
            problem += f"\n  screenshot: {browser.shot('at-failure')}"
        except Exception:  # noqa: BLE001 - a page that cannot be shot adds nothing
            pass
    for other in trip.extra if trip else []:
        other.stop()
    if browser is not None:
        browser.stop()
    if server is not None:
        tail = server.log_tail(15)
        server.stop()
        if problem is not None and tail:
            problem += "\n  server log:\n    " + tail.replace("\n", "\n    ")
    return problem


def main(argv=None) -> int:
    import argparse

    parser = argparse.ArgumentParser(description="Runs the portal's browser journeys.")
    parser.add_argument("-k", dest="pattern", help="only journeys whose name holds this text")
    parser.add_argument("--list", action="store_true", help="print the journeys and stop")
    parser.add_argument("--total-timeout", type=float,
                        default=float(os.environ.get("HAVREL_BROWSER_TIMEOUT", 900)),
                        help="seconds the whole run may take (HAVREL_BROWSER_TIMEOUT, 900)")
    args = parser.parse_args(argv)
    stop_on_signals()
    journeys = [j for j in load_journeys() if not args.pattern or args.pattern in j.name]
    if args.list:
        for j in journeys:
            print(f"{j.name}  {' '.join(f'{w}x{h}' for w, h in j.sizes)}  ({Path(j.source).name})")
        return 0
    if not journeys:
        print("no journeys found" + (f" matching {args.pattern!r}" if args.pattern else ""))
        print("0 passed, 1 failed")
        return 1
    started = time.monotonic()
    deadline = started + args.total_timeout
    passed = failed = 0
    for j in journeys:
        for width, height in j.sizes:
            t0 = time.monotonic()
            budget = deadline - t0
            if budget <= 0:
                problem = f"not run: the run's {args.total_timeout:g} s had passed"
            else:
                problem = run_one(j, width, height, budget)
            took = time.monotonic() - t0
            size = f"{width}x{height}"
            print(f"{'ok' if problem is None else 'FAIL':4}  {j.name:32} {size:9} {took:6.1f} s",
                  flush=True)
            if problem is None:
                passed += 1
            else:
                failed += 1
                print("      " + problem.replace("\n", "\n      "), flush=True)
    total = time.monotonic() - started
    print(f"browser journeys: {passed + failed} run, {passed} passed, {failed} failed in "
          f"{total:.1f} s; screenshots in {shots_dir()}")
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1
