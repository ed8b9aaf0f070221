"""The browser side of bench/portal_timing.sh (run it with /usr/bin/python3, which has Selenium).

    portal_probe.py refs FILE URL_PATH
        the same-origin paths FILE (fetched from URL_PATH) loads: the src of an HTML page's
        scripts and images and the href of its <link> elements, the imports of a JavaScript
        module, url() and @import of a style sheet; one a line
    portal_probe.py measure --ours URL --nginx URL [--rounds N] [--path /signin]
        N rounds, alternating the two servers, each a fresh headless Chromium (empty cache and
        profile) loading PATH; prints each round, the medians, the ratios ours/nginx and, last,
        the ratio of the time to the "havrel-ready" mark
"""

import argparse
import html.parser
import re
import statistics
import sys
import time
from pathlib import Path
from urllib.parse import urljoin, urlsplit

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "browser"))

import harness  # noqa: E402

TRANSFER_GOAL = 60 * 1024

_REFERENCES = {
    "js": [
        r"""\b(?:import|export)\b[^'";]*?\bfrom\s*["']([^"']+)["']""",
        r"""\bimport\s*["']([^"']+)["']""",
        r"""\bimport\(\s*["']([^"']+)["']\s*\)""",
        r"""\bnew\s+URL\(\s*["']([^"']+)["']\s*,\s*import\.meta\.url\s*\)""",
    ],
    "css": [r"""url\(\s*["']?([^"')]+?)["']?\s*\)""", r"""@import\s+["']([^"']+)["']"""],
}


def kind_of(path: str) -> str:
    suffix = Path(urlsplit(path).path).suffix.lower()
    if suffix in (".js", ".mjs"):
        return "js"
    if suffix == ".css":
        return "css"
    if suffix in ("", ".html", ".htm"):
        return "html"
    return ""


class _Loads(html.parser.HTMLParser):
    """What an HTML page loads by itself: the src of scripts and images and the href of <link>
    elements; an <a href> is somewhere a person may go next, not part of this visit."""

    def __init__(self):
        super().__init__()
        self.found = []

    def handle_starttag(self, tag, attrs):
        attributes = dict(attrs)
        if tag == "link" and attributes.get("href"):
            self.found.append(attributes["href"])
        elif tag in ("script", "img", "source", "audio", "video") and attributes.get("src"):
            self.found.append(attributes["src"])


def references(text: str, url_path: str) -> list:
    base = "http://page" + url_path
    found = []
    if kind_of(url_path) == "html":
        parser = _Loads()
        parser.feed(text)
        refs = parser.found
    else:
        refs = [r for p in _REFERENCES.get(kind_of(url_path), []) for r in re.findall(p, text)]
    for ref in refs:
        if ref.startswith(("data:", "#", "mailto:", "javascript:")):
            continue
        target = urlsplit(urljoin(base, ref))
        if target.netloc != "page" or target.path.startswith("/api/"):
            continue
        if target.path not in found:
            found.append(target.path)
    return found


_METRICS = """
  const nav = performance.getEntriesByType("navigation")[0];
  const resources = performance.getEntriesByType("resource");
  const ready = performance.getEntriesByName("havrel-ready", "mark")[0];
  return {
    transfer: nav.transferSize + resources.reduce((sum, r) => sum + r.transferSize, 0),
    entries: 1 + resources.length,
    ready: ready ? ready.startTime : null,
    dcl: nav.domContentLoadedEventEnd,
    load: nav.loadEventEnd,
    detail: [nav, ...resources].map(r =>
      `${new URL(r.name).pathname} ${r.transferSize}/${r.encodedBodySize}/${r.decodedBodySize}`),
    failed: resources.filter(r => r.responseStatus >= 400 &&
                                  !new URL(r.name).pathname.startsWith("/api/"))
                     .map(r => `${new URL(r.name).pathname} ${r.responseStatus}`),
  };
"""


def one_round(base: str, path: str, width: int, height: int) -> dict:
    browser = harness.Browser(width, height, base=base)
    try:
        browser.open(path)
        why = None
        try:
            browser.wait_ready(timeout=15)
        except harness.Failure as err:
            why = str(err)
        harness.wait_until(
            lambda: browser.driver.execute_script(
                "return performance.getEntriesByType('navigation')[0].loadEventEnd > 0"),
            15, "the load event")
        figures = browser.driver.execute_script(_METRICS)
        figures["why"] = why
        return figures
    finally:
        browser.stop()


def fmt_ms(value) -> str:
    return "n/a" if value is None else f"{value:.1f}"


def measure(args) -> int:
    servers = (("ours", args.ours), ("nginx", args.nginx))
    rounds = {name: [] for name, _ in servers}
    for n in range(1, args.rounds + 1):
        # Each server goes first in every other round: a browser's start-up gets slower and faster
        # with what else runs on the machine, and neither server should be the one it favours.
        for name, base in servers if n % 2 else servers[::-1]:
            figures = one_round(base, args.path, args.width, args.height)
            rounds[name].append(figures)
            print(f"# round {n:2} {name:5}: transfer {figures['transfer']:6} B in "
                  f"{figures['entries']} entries, ready {fmt_ms(figures['ready'])} ms, "
                  f"DOMContentLoaded {fmt_ms(figures['dcl'])} ms, "
                  f"load {fmt_ms(figures['load'])} ms", flush=True)
            if args.verbose:
                print("#   transfer/encoded/decoded: " + ", ".join(figures["detail"]))
            for failed in figures["failed"]:
                print(f"# warning: {name} answered {failed}", flush=True)
            if figures["why"]:
                print(f"# no ready mark from {name}: {figures['why']}", flush=True)

    def values(name, key):
        return [r[key] for r in rounds[name] if r[key] is not None]

    def median(name, key):
        found = values(name, key)
        return statistics.median(found) if found else None

    def spread(name, key):
        found = values(name, key)
        return f"{min(found):.0f}-{max(found):.0f}" if found else "n/a"

    print(f"# medians of {args.rounds} rounds, each a fresh headless Chromium at "
          f"{args.width}x{args.height} loading {args.path}")
    print(f"{'':26}{'ours':>10}{'nginx':>10}{'ours/nginx':>12}   range ours, nginx")
    rows = (("transfer (bytes)", "transfer"), ("havrel-ready (ms)", "ready"),
            ("DOMContentLoaded (ms)", "dcl"), ("loadEventEnd (ms)", "load"))
    ratios = {}
    for label, key in rows:
        ours, theirs = median("ours", key), median("nginx", key)
        ratio = ours / theirs if ours is not None and theirs else None
        ratios[key] = ratio
        print(f"{label:26}{fmt_ms(ours):>10}{fmt_ms(theirs):>10}"
              f"{'n/a' if ratio is None else f'{ratio:.2f}':>12}   "
              f"{spread('ours', key)}, {spread('nginx', key)}")
    transfer = median("ours", "transfer")
    verdict = "met" if transfer <= TRANSFER_GOAL else "NOT met"
    print(f"goal: first-visit transfer <= 60 KB ({TRANSFER_GOAL} B): ours {transfer:.0f} B, "
          f"{verdict}")
    if ratios["ready"] is None:
        print("time-to-usable ratio ours/nginx: n/a (no havrel-ready mark, see above)")
        return 1
    print(f"time-to-usable ratio ours/nginx: {ratios['ready']:.2f}")
    return 0


def main() -> int:
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    refs = commands.add_parser("refs")
    refs.add_argument("file")
    refs.add_argument("url_path")
    run = commands.add_parser("measure")
    run.add_argument("--ours", required=True)
    run.add_argument("--nginx", required=True)
    run.add_argument("--rounds", type=int, default=10)
    run.add_argument("--path", default="/signin")
    run.add_argument("--width", type=int, default=1280)
    run.add_argument("--height", type=int, default=800)
    run.add_argument("-v", "--verbose", action="store_true",
                     help="also each entry's transfer, encoded and decoded sizes")
    args = parser.parse_args()
    if args.command == "refs":
        text = Path(args.file).read_text(errors="replace")
        for path in references(text, args.url_path):
            print(path)
        return 0
    for url in (args.ours, args.nginx):
        if not re.match(r"^http://127\.0\.0\.1:\d+$", url):
            parser.error(f"{url}: only http://127.0.0.1:PORT is measured")
    harness.stop_on_signals()
    started = time.monotonic()
    status = measure(args)
    print(f"# took {time.monotonic() - started:.0f} s", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
