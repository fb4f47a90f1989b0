"""Reads every page of the built site in headless Chromium, at a phone's
width and a desktop's, in the light and the dark colour scheme, and fails on
what a reader would meet:

- anything wider than the window, other than inside a box that scrolls it;
- an image that did not load;
- a code block wider than its box that cannot be scrolled;
- inline code whose text is hard to read on its background (WCAG's 4.5:1);
- at a phone's width, a page whose title is not in the top third of its
  first screen, below the navigation.

A few planted pages go first, one fault each, to show that every kind is
indeed caught. One browser reads all pages.

    python tests/check/sitecheck.py HTML_DIR [--screenshots DIR]
"""

from __future__ import annotations

import argparse
import re
import sys
import tempfile
import time
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


@dataclass(frozen=True)
class Window:
    name: str
    width: int
    height: int
    phone: bool


WINDOWS = (Window("phone", 390, 844, True), Window("desktop", 1400, 900, False))
SCHEMES = ("light", "dark")
# The lowest contrast WCAG's level AA allows for body text.
MIN_CONTRAST = 4.5
IMAGE_WAIT = 5.0

# Run in the page; returns one line per fault. An element is reported once,
# at the outermost one that is too wide. A box that scrolls sideways (overflow
# auto or scroll) may hold what is wider than itself; one that hides its
# overflow does not count, since what it cuts off cannot be reached. A fixed
# box wholly outside the window is an off-canvas drawer, closed.
FAULTS_JS = r"""
const [phone, minContrast] = arguments;
// What the page may use: the window less a desktop's scrollbar.
const width = document.documentElement.clientWidth, faults = [];
const style = (e) => getComputedStyle(e);
const name = (e) => {
  const own = e.tagName.toLowerCase() + (e.id ? "#" + e.id : "") +
    [...e.classList].slice(0, 3).map((c) => "." + c).join("");
  const section = e.parentElement && e.parentElement.closest("[id]");
  const text = (e.textContent || "").replace(/\s+/g, " ").trim().slice(0, 50);
  return (section ? "#" + section.id + " " : "") + own + (text ? ` "${text}"` : "");
};
const scrolls = (e) => ["auto", "scroll"].includes(style(e).overflowX);
const fixed = (e) => {
  for (; e; e = e.parentElement) if (style(e).position === "fixed") return true;
  return false;
};
const inScroller = (e) => {
  for (let a = e.parentElement; a && a !== document.body; a = a.parentElement)
    if (scrolls(a)) return true;
  return false;
};
const shown = (e, r) => r.width > 1 && r.height > 1 && style(e).visibility !== "hidden";

const docWidth = document.documentElement.scrollWidth;
if (docWidth > width) faults.push(`page is ${docWidth} px wide in a ${width} px window`);
const reported = new Set();
for (const e of document.body.querySelectorAll("*")) {
  const r = e.getBoundingClientRect();
  if (!shown(e, r) || r.right <= width + 1 || inScroller(e)) continue;
  if (fixed(e) && (r.left >= width || r.right <= 0)) continue;
  let a = e.parentElement;
  while (a && !reported.has(a)) a = a.parentElement;
  reported.add(e);
  if (!a) faults.push(`${name(e)} reaches ${Math.round(r.right)} px`);
}

for (const img of document.images)
  if (!img.complete || img.naturalWidth === 0)
    faults.push(`image ${img.getAttribute("src")} did not load`);

for (const pre of document.querySelectorAll("pre"))
  if (pre.scrollWidth > pre.clientWidth + 1 && !scrolls(pre))
    faults.push(`${name(pre)} is clipped: ${pre.scrollWidth} px in ${pre.clientWidth} px, ` +
                `overflow-x ${style(pre).overflowX}`);

const rgba = (c) => {
  const v = c.match(/[\d.]+/g).map(Number);
  return [v[0], v[1], v[2], v.length > 3 ? v[3] : 1];
};
const background = (e) => {
  for (; e; e = e.parentElement) {
    const c = rgba(style(e).backgroundColor);
    if (c[3] > 0.5) return c;
  }
  return [255, 255, 255, 1];
};
const luminance = ([r, g, b]) => {
  const lin = (v) => (v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
};
for (const code of document.querySelectorAll("code")) {
  if (code.closest("pre") || !shown(code, code.getBoundingClientRect())) continue;
  const [fg, bg] = [luminance(rgba(style(code).color)), luminance(background(code))];
  const contrast = (Math.max(fg, bg) + 0.05) / (Math.min(fg, bg) + 0.05);
  if (contrast < minContrast) faults.push(`${name(code)} has contrast ${contrast.toFixed(2)}:1`);
}

if (phone) {
  // The page's own title, not a theme's logo in its navigation.
  const title = document.querySelector("[role=main] h1, main h1") ||
    document.querySelector("h1");
  const top = title ? title.getBoundingClientRect().top : 0;
  if (top > window.innerHeight / 3)
    faults.push(`title "${title.textContent.replace(/[¶#]\s*$/, "").trim()}" starts ` +
                `${Math.round(top)} px down, below the top third of the first screen`);
}
return faults;
"""

IMAGES_LOADED_JS = "return [...document.images].every((img) => img.complete);"
EAGER_JS = "for (const img of document.images) img.loading = 'eager';"


@contextmanager
def chromium() -> Iterator[webdriver.Chrome]:
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    # Root needs --no-sandbox.
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--force-device-scale-factor=1"):
        options.add_argument(flag)
    driver = webdriver.Chrome(options=options, service=Service(CHROMEDRIVER))
    try:
        yield driver
    finally:
        driver.quit()


def show(driver: webdriver.Chrome, window: Window, scheme: str) -> None:
    # As a phone: the page's viewport tag sets its width, and scrollbars
    # overlay the page; a desktop's take their width from it.
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": window.width, "height": window.height, "deviceScaleFactor": 1,
        "mobile": window.phone})
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
        "features": [{"name": "prefers-color-scheme", "value": scheme}]})


def page_faults(driver: webdriver.Chrome, page: Path, window: Window) -> list[str]:
    driver.get(page.as_uri())
    # Images below the first screen may wait to be scrolled to.
    driver.execute_script(EAGER_JS)
    deadline = time.monotonic() + IMAGE_WAIT
    while not driver.execute_script(IMAGES_LOADED_JS) and time.monotonic() < deadline:
        time.sleep(0.05)
    found: list[str] = driver.execute_script(FAULTS_JS, window.phone, MIN_CONTRAST)
    return found


def pages_of(root: Path) -> list[Path]:
    """The site's pages: not what Sphinx keeps in _static, _sources and the like."""
    return sorted(page for page in root.rglob("*.html")
                  if not page.relative_to(root).parts[0].startswith("_"))


def site_faults(driver: webdriver.Chrome, root: Path, screenshots: Path | None = None
                ) -> dict[tuple[str, str, str], list[str]]:
    """Faults by (page, window, scheme), for the pages that have any."""
    pages = pages_of(root)
    faults = {}
    for window in WINDOWS:
        for scheme in SCHEMES:
            show(driver, window, scheme)
            for page in pages:
                name = str(page.relative_to(root))
                found = page_faults(driver, page, window)
                if found:
                    faults[(name, window.name, scheme)] = found
                if screenshots:
                    shot = screenshots / f"{name.replace('/', '_')}.{window.name}.{scheme}.png"
                    driver.save_screenshot(str(shot))
    return faults


# Each planted page holds one fault, and a pattern its report must match.
PLANTED = {
    "wide-table.html": ("<table><tr><td style='white-space:nowrap'>" + "wide " * 400
                        + "</td></tr></table>", r"^table .* reaches \d+ px$"),
    "broken-image.html": ("<img src='nowhere.png' alt='gone'>",
                          r"^image nowhere.png did not load$"),
    "clipped-code.html": ("<pre style='overflow:hidden'>" + "x" * 400 + "</pre>",
                          r"^pre .* is clipped: .* overflow-x hidden$"),
    "faint-code.html": ("<p><code style='color:#ddd'>faint</code></p>",
                        r'^code "faint" has contrast 1\.\d+:1$'),
    "title-below.html": ("<nav style='height:2000px'>links</nav><h1>Late</h1>",
                         r"below the top third of the first screen$"),
}
PAGE = "<!doctype html><meta name=viewport content='width=device-width'><body>{}</body>"


def check_planted(driver: webdriver.Chrome) -> list[str]:
    """What the planted pages' reports miss: nothing, if every kind is caught."""
    with tempfile.TemporaryDirectory() as tmp:
        for file, (body, _) in PLANTED.items():
            (Path(tmp) / file).write_text(PAGE.format(body))
        faults = site_faults(driver, Path(tmp))
    missed = []
    for file, (_, pattern) in PLANTED.items():
        # The title's place is judged on a phone; every other fault shows at both widths.
        for window in WINDOWS if file != "title-below.html" else WINDOWS[:1]:
            for scheme in SCHEMES:
                if not any(re.search(pattern, line)
                           for line in faults.get((file, window.name, scheme), [])):
                    missed.append(f"{file} at {window.name} width, {scheme}: "
                                  f"no fault like {pattern}")
    return missed


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("html", type=Path, help="the built site")
    parser.add_argument("--screenshots", type=Path, help="save each page's first screen here")
    args = parser.parse_args()
    if args.screenshots:
        args.screenshots.mkdir(parents=True, exist_ok=True)
    # A site of no pages would pass every check.
    pages = len(pages_of(args.html.resolve()))
    if not pages:
        print(f"site check: no pages in {args.html}")
        return 1
    started = time.monotonic()
    with chromium() as driver:
        missed = check_planted(driver)
        if missed:
            print("site check: the planted faults were not all caught:", *missed, sep="\n  ")
            return 1
        faults = site_faults(driver, args.html.resolve(), args.screenshots)
    for (page, window, scheme), found in sorted(faults.items()):
        print(f"{page} at {window} width, {scheme}:", *found, sep="\n  ")
    failed = len({page for page, _, _ in faults})
    print(f"site check: {failed} of {pages} pages with faults" if faults
          else f"site check: {pages} pages, no faults", f"({time.monotonic() - started:.1f} s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
