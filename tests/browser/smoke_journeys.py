"""What every page of the portal must do, whatever it shows: load with nothing failing, become
usable (the ready mark), pass axe, have a <main>, and carry the security headers."""

from harness import check, check_security_headers, journey

PAGES = ("/signin", "/signup")


@journey(timeout=60)
def smoke(trip):
    browser = trip.browser
    for path in PAGES:
        check_security_headers(trip.server, path)
        browser.open(path)
        browser.wait_ready()
        main = browser.wait_for("main")
        check(main.size["width"] > 0 and main.size["height"] > 0, f"{path}: <main> has no size")
        # A live region a screen reader does not know before its text arrives is not heard.
        notice = browser.ax_node("#notice")
        check(not notice.get("ignored"),
              f"{path}: the notices' live region is out of the accessibility tree: {notice}")
        browser.check_console()
        browser.axe()
        browser.shot(path.strip("/"))
