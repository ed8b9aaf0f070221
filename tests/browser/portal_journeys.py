"""What a person does with the portal, in a real browser: sign up with the mailed code, enrol an
authenticator from the QR code, sign out and back in with the code, use the nodes' links, replace
the subscription link, reset a forgotten password, and meet a limit, a paused account and a lost
server. Every page is checked for console errors, CSP violations and failed assets, run through
axe, and photographed."""

import atexit
import json
import os
import re
import shutil
import tempfile
import time
from urllib.parse import parse_qs, unquote, urlparse

from harness import check, journey, totp, wait_until

NODES = {"XRAY_PROXY_NODES": "hk-1.example.test,sg-2.example.test"}
PASSWORD = "correct horse battery"
# Longer than the 72 bytes a password hash takes, as a password manager's long output can be.
LONG_PASSWORD = "correct horse battery staple " * 3


def token_config() -> str:
    """A --token-config file of fresh secrets, removed at exit: with it the protected routes go
    through the token service's middleware, which answers a paused account on its own."""
    folder = tempfile.mkdtemp(prefix="havrel-browser-tokens.")
    atexit.register(shutil.rmtree, folder, True)
    path = os.path.join(folder, "tokens.json")
    with open(path, "w") as f:
        json.dump({name: os.urandom(32).hex()
                   for name in ("access_secret", "refresh_secret", "public_token")}, f)
    return path


TOKEN_CONFIG = token_config()


# Helpers over the page: the portal's forms are found by their fields' names, buttons by their
# text, as a person finds them.

def button(browser, text, timeout=5):
    xpath = f"//button[normalize-space()={xpath_text(text)}]"
    from selenium.webdriver.common.by import By

    def visible():
        for element in browser.driver.find_elements(By.XPATH, xpath):
            if element.is_displayed() and element.is_enabled():
                return element
        return None

    return wait_until(visible, timeout, f'a button "{text}"')


def press(browser, text):
    button(browser, text).click()


def xpath_text(text):
    return f'"{text}"' if '"' not in text else f"'{text}'"


def heading(browser, text, timeout=5):
    # Read in the page: a view that replaces itself leaves no stale element behind.
    current = lambda: browser.driver.execute_script(
        "const h = document.querySelector('main h1'); return h ? h.textContent : null")
    try:
        wait_until(lambda: current() == text, timeout, f'the heading "{text}"')
    except AssertionError:
        check(False, f'the heading is "{current()}", not "{text}"')


def page_checks(browser, name):
    """What every page must pass where it stands: nothing failed, axe clean, a screenshot."""
    browser.check_console()
    browser.axe()
    browser.shot(name)


def field_error(browser, name):
    """The error line under the field named `name`, once shown."""
    element = browser.find(f"input[name={name}]")
    ids = element.get_attribute("aria-describedby").split()
    line = browser.find(f"#{ids[-1]}")
    wait_until(lambda: line.is_displayed() and line.text, 5, f"an error at the field {name}")
    check(element.get_attribute("aria-invalid") == "true", f"{name} is not marked invalid")
    return line.text


def alert_text(browser):
    return browser.wait_for("form .form-error").text


def mailed_code(server, to):
    body = server.wait_mail(to, "Verify your email")
    found = re.search(r"(?<!\d)(\d{6})(?!\d)", body)
    check(found, f"no six-digit code in the mail:\n{body}")
    return found.group(1)


def sign_in_by_page(browser, identifier, password):
    browser.fill("input[name=identifier]", identifier)
    browser.fill("input[name=password]", password)
    press(browser, "Sign in")


def account_page(browser, timeout=10):
    heading(browser, "Your account", timeout)
    browser.wait_for(".account section")


def clipboard(browser):
    return browser.driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "navigator.clipboard.readText().then(done, e => done('error: ' + e));")


def allow_clipboard(browser):
    browser.driver.execute_cdp_cmd("Browser.grantPermissions", {
        "origin": browser.base, "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})


def notice_gone(browser):
    """Waits for the spoken notice to leave the screen: it may cover a QR code."""
    wait_until(lambda: browser.find("#notice").text == "", 8, "the notice to go")


def image_loaded(browser, image):
    browser.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", image)
    wait_until(lambda: browser.driver.execute_script(
        "return arguments[0].complete && arguments[0].naturalWidth > 0", image), 5,
        "the QR code image to load")


def enrol_by_api(server, email, password):
    """Turns two-step sign-in on through the API; returns the secret and the step it used."""
    token = server.token(email, password)
    key = server.api("POST", "/api/auth/mfa/totp/provision", {}, token=token)
    now = time.time()
    server.api("POST", "/api/auth/mfa/totp/verify",
               {"token": key["mfaToken"], "code": totp(key["secret"], now)})
    return key["secret"], now


@journey(timeout=120, env=NODES)
def sign_up_enrol_and_sign_in(trip):
    browser, server = trip.browser, trip.server
    allow_clipboard(browser)
    email = f"ann-{trip.width}@example.test"

    browser.open("/signup")
    browser.wait_ready()
    heading(browser, "Create an account")
    page_checks(browser, "signup-email")
    browser.fill("input[name=email]", email)
    press(browser, "Send me a code")
    heading(browser, "Check your mail")
    page_checks(browser, "signup-code")
    browser.fill("input[name=code]", mailed_code(server, email))
    press(browser, "Confirm the code")
    heading(browser, "Choose a name and a password")
    # The registration rules answer at the field they concern.
    browser.fill("input[name=name]", f"ann{trip.width}")
    browser.fill("input[name=password]", "short")
    press(browser, "Create the account")
    check("at least 8 characters" in field_error(browser, "password"), "no length message")
    page_checks(browser, "signup-details-error")
    browser.fill("input[name=password]", PASSWORD)
    press(browser, "Create the account")

    # A new account is signed in at once and sees its trial, nodes and feed.
    account_page(browser)
    text = browser.text(".account")
    check("Trial until" in text, f"no trial on the account page:\n{text}")
    check(email in text, "the account page does not show the address")
    cards = browser.find_all(".node")
    check(len(cards) == 2, f"{len(cards)} node cards, not 2")
    check("hk-1.example.test" in cards[0].text and "XHTTP" in cards[0].text,
          f"the first card shows {cards[0].text!r}")
    page_checks(browser, "account")

    # Copy a link, and its QR code holds the same link.
    first = cards[0].find_element("css selector", "input")
    link = first.get_attribute("value")
    check(link.startswith("vless://"), f"the first link is {link!r}")
    cards[0].find_element("css selector", ".copy-line button").click()
    wait_until(lambda: clipboard(browser) == link, 5, "the link on the clipboard")
    cards[0].find_element("css selector", "summary").click()
    image = cards[0].find_element("css selector", "img.qr")
    image_loaded(browser, image)
    notice_gone(browser)
    check(browser.qr_text(image) == link, "the node's QR code holds another text")
    page_checks(browser, "account-node-qr")

    # Enrol: the QR code holds the key URI, the key is shown for typing, the first code confirms.
    press(browser, "Turn on two-step sign-in")
    image = browser.wait_for("section img.qr[src^='data:']")
    image_loaded(browser, image)
    key_uri = browser.qr_text(image)
    uri = urlparse(key_uri)
    check(uri.scheme == "otpauth" and uri.netloc == "totp", f"the QR code holds {key_uri!r}")
    secret = parse_qs(uri.query)["secret"][0]
    shown = browser.text("code.secret").replace(" ", "")
    check(shown == secret, f"the key shown ({shown}) is not the QR code's ({secret})")
    check(unquote(uri.path).startswith("/Havrel"), f"issuer of {key_uri!r}")
    page_checks(browser, "enrol")
    enrolled_at = time.time()
    browser.fill("input[name=code]", totp(secret, enrolled_at))
    press(browser, "Confirm and turn on")
    wait_until(lambda: "Two-step sign-in is on." in browser.text(".account"), 5,
               "the enrolment confirmed")

    # Sign out and back in: the password, then the code (the next step's: a code is taken once).
    press(browser, "Sign out")
    heading(browser, "Sign in")
    check("You are signed out." in browser.text("main"), "no signed-out notice")
    page_checks(browser, "signed-out")
    sign_in_by_page(browser, email, PASSWORD)
    heading(browser, "Enter your authenticator code")
    page_checks(browser, "signin-code")
    browser.fill("input[name=code]", "000000")
    press(browser, "Continue")
    check("not right" in field_error(browser, "code"), "a wrong code is not refused at the field")
    browser.fill("input[name=code]", totp(secret, enrolled_at + 30))
    press(browser, "Continue")
    account_page(browser)
    check("signing in asks for a code" in browser.text(".account"), "two-step sign-in not shown on")

    # Turning it off asks first.
    press(browser, "Turn off two-step sign-in")
    browser.wait_for("dialog[open]")
    page_checks(browser, "disable-dialog")
    press(browser, "Turn it off")
    wait_until(lambda: "Two-step sign-in is off." in browser.text(".account"), 5,
               "two-step sign-in turned off")
    browser.check_console()


@journey(timeout=60, env=NODES)
def sign_in_with_address_and_code(trip):
    browser, server = trip.browser, trip.server
    email = f"cody-{trip.width}@example.test"
    server.register(email, PASSWORD)
    secret, enrolled_at = enrol_by_api(server, email, PASSWORD)
    browser.open("/signin")
    browser.wait_ready()
    press(browser, "Sign in with an authenticator code instead")
    browser.fill("input[name=email]", email)
    browser.fill("input[name=code]", totp(secret, enrolled_at + 30))
    page_checks(browser, "signin-address-and-code")
    press(browser, "Sign in")
    account_page(browser)
    browser.check_console()


@journey(timeout=90, env=NODES)
def an_mfa_step_that_ended_elsewhere(trip):
    # Disabling two-step sign-in through the API ends every MFA token of the account, as an
    # expiry would: the page still holding one must say so, not fall back without a word.
    browser, server = trip.browser, trip.server
    email = f"max-{trip.width}@example.test"
    server.register(email, PASSWORD)
    browser.open("/signin")
    browser.wait_ready()
    sign_in_by_page(browser, email, PASSWORD)
    account_page(browser)
    press(browser, "Turn on two-step sign-in")
    secret = browser.wait_for("code.secret").text.replace(" ", "")
    server.api("POST", "/api/auth/mfa/disable", token=server.token(email, PASSWORD))
    browser.fill("input[name=code]", totp(secret))
    press(browser, "Confirm and turn on")
    wait_until(lambda: "Start it again" in browser.text(".account"), 5,
               "the enrolment's end explained")
    check(button(browser, "Turn on two-step sign-in"), "the enrolment can not be started again")
    page_checks(browser, "enrol-ended")

    secret, enrolled_at = enrol_by_api(server, email, PASSWORD)
    press(browser, "Sign out")
    heading(browser, "Sign in")
    sign_in_by_page(browser, email, PASSWORD)
    heading(browser, "Enter your authenticator code")
    session = server.token(email, PASSWORD, totp(secret, enrolled_at + 30))
    server.api("POST", "/api/auth/mfa/disable", token=session)
    browser.fill("input[name=code]", totp(secret, enrolled_at + 60))
    press(browser, "Continue")
    heading(browser, "Sign in")
    wait_until(lambda: "has expired" in alert_text(browser), 5, "the sign-in step's end explained")
    check(browser.find("input[name=identifier]").get_attribute("value") == email,
          "the identifier is gone")
    check("You are signed out." not in browser.text("main"), "the sign-out notice came back")
    page_checks(browser, "signin-step-ended")


@journey(timeout=60, env=NODES)
def replace_the_subscription_link(trip):
    browser, server = trip.browser, trip.server
    email = f"fay-{trip.width}@example.test"
    server.register(email, PASSWORD)
    browser.open("/signin")
    browser.wait_ready()
    sign_in_by_page(browser, email, PASSWORD)
    account_page(browser)
    feed = browser.find_all(".link-row")[-1]
    before = feed.find_element("css selector", "input").get_attribute("value")
    check("/sub/" in before, f"the feed link is {before!r}")
    check(server.request("GET", urlparse(before).path).status == 200, "the feed link does not answer")

    # A cancelled confirmation changes nothing.
    press(browser, "Replace the link")
    browser.wait_for("dialog[open]")
    press(browser, "Cancel")
    wait_until(lambda: not browser.find_all("dialog[open]"), 5, "the dialog to close")
    check(feed.find_element("css selector", "input").get_attribute("value") == before,
          "a cancelled replacement replaced the link")

    press(browser, "Replace the link")
    browser.wait_for("dialog[open]")
    page_checks(browser, "rotate-dialog")
    press(browser, "Replace it")
    field = feed.find_element("css selector", "input")
    wait_until(lambda: field.get_attribute("value") != before, 5, "the new link")
    after = field.get_attribute("value")
    check(server.request("GET", urlparse(before).path).status == 404, "the old link still works")
    check(server.request("GET", urlparse(after).path).status == 200, "the new link does not work")
    feed.find_element("css selector", "summary").click()
    image = feed.find_element("css selector", "img.qr")
    image_loaded(browser, image)
    notice_gone(browser)
    check(browser.qr_text(image) == after, "the feed's QR code holds another link")
    page_checks(browser, "rotated")


@journey(timeout=60)
def forgotten_password(trip):
    browser, server = trip.browser, trip.server
    email = f"gus-{trip.width}@example.test"
    server.register(email, PASSWORD)
    browser.open("/signin")
    browser.wait_ready()
    browser.driver.find_element("link text", "Forgot your password?").click()
    heading(browser, "Reset your password")
    page_checks(browser, "reset-request")
    browser.fill("input[name=email]", email)
    press(browser, "Mail me a reset token")
    heading(browser, "Choose a new password")
    body = server.wait_mail(email, "Reset your Havrel password")
    token = re.search(r"\b[0-9a-f]{64}\b", body)
    check(token, f"no token in the mail:\n{body}")
    browser.fill("input[name=token]", "f" * 64)
    browser.fill("input[name=password]", "a new password")
    press(browser, "Set the new password")
    check("not right or has expired" in field_error(browser, "token"), "a wrong token not refused")
    page_checks(browser, "reset-token-error")
    browser.fill("input[name=token]", token.group(0))
    browser.fill("input[name=password]", LONG_PASSWORD)
    press(browser, "Set the new password")
    check("at most 72" in field_error(browser, "password"), "a too long password not refused")
    browser.fill("input[name=password]", "a new password")
    press(browser, "Set the new password")
    account_page(browser)
    server.login(email, "a new password")
    browser.check_console()


@journey(timeout=60, flags=("--limit-signin-account", "2/15m"))
def too_many_attempts(trip):
    browser, server = trip.browser, trip.server
    email = f"hal-{trip.width}@example.test"
    server.register(email, PASSWORD)
    browser.open("/signin")
    browser.wait_ready()
    for _ in range(2):
        sign_in_by_page(browser, email, "wrong password")
        check("not right" in field_error(browser, "password"), "a wrong password not refused")
    sign_in_by_page(browser, email, "wrong password")
    wait_until(lambda: "Try again in" in alert_text(browser), 5, "the retry time")
    check(re.search(r"Try again in \d+ minutes", alert_text(browser)),
          f"the 429 message is {alert_text(browser)!r}")
    check(browser.find("input[name=identifier]").get_attribute("value") == email,
          "what was typed is gone")
    page_checks(browser, "signin-429")


@journey(timeout=60, env=NODES)
def paused_account(trip):
    browser, server = trip.browser, trip.server
    email = f"ida-{trip.width}@example.test"
    server.register(email, PASSWORD)
    server.pause(email)
    browser.open("/signin")
    browser.wait_ready()
    sign_in_by_page(browser, email, PASSWORD)
    account_page(browser)
    banner = browser.wait_for(".banner.warning")
    check("Your account is paused" in banner.text, f"the banner says {banner.text!r}")
    check(not browser.find_all(".node"), "a paused account is shown its nodes")
    page_checks(browser, "paused")


@journey(timeout=60, env=NODES, flags=("--token-config", TOKEN_CONFIG))
def paused_account_with_signed_tokens(trip):
    # With a token service every protected route, the session's own included, refuses a paused
    # account before its handler runs: the page must say why rather than start over.
    browser, server = trip.browser, trip.server
    email = f"ivo-{trip.width}@example.test"
    server.register(email, PASSWORD)
    server.pause(email)
    browser.open("/signin")
    browser.wait_ready()
    sign_in_by_page(browser, email, PASSWORD)
    heading(browser, "Your account", 10)
    banner = browser.wait_for(".banner.warning")
    check("Your account is paused" in banner.text, f"the banner says {banner.text!r}")
    check(not browser.find_all(".node"), "a paused account is shown its nodes")
    page_checks(browser, "paused-signed-tokens")


@journey(timeout=60, flags=("--email-verification", "off"))
def sign_up_without_a_code_and_a_lost_server(trip):
    browser, server = trip.browser, trip.server
    email = f"jo-{trip.width}@example.test"
    browser.open("/signup")
    browser.wait_ready()
    browser.fill("input[name=email]", "not-an-address")
    browser.fill("input[name=name]", f"jo{trip.width}")
    browser.fill("input[name=password]", PASSWORD)
    press(browser, "Create the account")
    check("valid e-mail address" in field_error(browser, "email"), "a bad address not refused")
    page_checks(browser, "signup-direct-error")
    browser.fill("input[name=email]", email)
    browser.fill("input[name=password]", LONG_PASSWORD)
    press(browser, "Create the account")
    check("at most 72" in field_error(browser, "password"), "a too long password not refused")
    browser.fill("input[name=password]", PASSWORD)
    press(browser, "Create the account")
    account_page(browser)
    press(browser, "Sign out")
    heading(browser, "Sign in")
    browser.check_console()

    # The server goes away: the page says so and keeps what was typed.
    browser.fill("input[name=identifier]", email)
    browser.fill("input[name=password]", PASSWORD)
    server.stop()
    press(browser, "Sign in")
    wait_until(lambda: "could not be reached" in alert_text(browser), 10, "the lost-server message")
    check(browser.find("input[name=identifier]").get_attribute("value") == email,
          "the identifier is gone")
    check(browser.find("input[name=password]").get_attribute("value") == PASSWORD,
          "the password is gone")
    browser.shot("server-lost")
    # The refused connection is the only thing the console may hold now.
    rest = [e["message"] for e in browser.console()
            if e.get("level") == "SEVERE" and "ERR_CONNECTION_REFUSED" not in e["message"]]
    check(not rest, f"console: {rest}")


def active(browser):
    """What has the keyboard focus: its tag, name and text."""
    return browser.driver.execute_script(
        "const e = document.activeElement;"
        "return [e.tagName.toLowerCase(), e.getAttribute('name') || '', e.textContent.trim()]")


def tab_to(browser, wanted, limit=30):
    """Presses Tab until `wanted(tag, name, text)` holds for the focused element; returns the
    elements passed on the way."""
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys

    passed = []
    for _ in range(limit):
        ActionChains(browser.driver).send_keys(Keys.TAB).perform()
        now = active(browser)
        passed.append(now)
        if wanted(*now):
            return passed
    check(False, f"Tab never reached the element; it passed {passed}")


def keys(browser, *sequence):
    from selenium.webdriver.common.action_chains import ActionChains

    ActionChains(browser.driver).send_keys(*sequence).perform()


@journey(timeout=60, env=NODES)
def keyboard_only(trip):
    from selenium.webdriver.common.keys import Keys

    browser, server = trip.browser, trip.server
    email = f"kai-{trip.width}@example.test"
    server.register(email, PASSWORD)
    browser.open("/signin")
    browser.wait_ready()
    # The skip link comes first, then the fields in reading order.
    passed = tab_to(browser, lambda tag, name, text: name == "identifier")
    check(passed[0][2] == "Skip to content", f"the first Tab stop is {passed[0]}")
    keys(browser, email)
    tab_to(browser, lambda tag, name, text: name == "password", limit=1)
    keys(browser, PASSWORD, Keys.ENTER)
    account_page(browser)
    # The new page takes the focus to its heading; Sign out is the next stop.
    check(active(browser)[0] == "h1", f"the focus is on {active(browser)} after signing in")
    tab_to(browser, lambda tag, name, text: text == "Sign out", limit=1)
    # A dialog opened by the keyboard holds the focus and Escape closes it.
    tab_to(browser, lambda tag, name, text: text == "Replace the link")
    keys(browser, Keys.ENTER)
    browser.wait_for("dialog[open]")
    check(active(browser)[0] == "button", f"the dialog left the focus on {active(browser)}")
    keys(browser, Keys.ESCAPE)
    wait_until(lambda: not browser.find_all("dialog[open]"), 5, "Escape to close the dialog")
    check(active(browser)[2] == "Replace the link", f"the focus went to {active(browser)}")
    tab_to(browser, lambda tag, name, text: text == "Turn on two-step sign-in")
    keys(browser, Keys.ENTER)
    code = browser.wait_for("input[name=code]")
    check(code.is_displayed(), "the enrolment form did not open")
    # Cancelling hands the focus back to the button that opened the set-up, not to the page.
    tab_to(browser, lambda tag, name, text: tag == "button" and text == "Cancel")
    keys(browser, Keys.ENTER)
    wait_until(lambda: not browser.find_all("input[name=code]"), 5, "the set-up to close")
    check(active(browser)[2] == "Turn on two-step sign-in", f"the focus went to {active(browser)}")


@journey(timeout=60, env=NODES)
def dark_scheme(trip):
    browser, server = trip.browser, trip.server
    email = f"lea-{trip.width}@example.test"
    server.register(email, PASSWORD)
    browser.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
        "features": [{"name": "prefers-color-scheme", "value": "dark"}]})
    browser.open("/signin")
    browser.wait_ready()
    background = browser.driver.execute_script(
        "return getComputedStyle(document.body).backgroundColor")
    check(background == "rgb(15, 20, 25)", f"the dark page's background is {background}")
    sign_in_by_page(browser, email, "wrong password")
    field_error(browser, "password")
    page_checks(browser, "dark-signin-error")
    sign_in_by_page(browser, email, PASSWORD)
    account_page(browser)
    page_checks(browser, "dark-account")
