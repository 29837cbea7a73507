#!/usr/bin/env python3
"""End to end in a real browser: the assembled bundle with the demo desktop server, and Debian's Chromium
as the default browser of a private session.

The session's browser is a wrapper that runs Chromium headless on the URL it is given, with a fresh
profile, and keeps the rendered page (DOM and screenshot) of each visit. The shell opens the page by
itself at readiness; a deep link from a second launch must then show in the page that the shell opens
again once it has forwarded the link. The last screenshot and DOM are kept under the build folder
(PELLIX_ARTIFACT_DIR, by default e2e/ beside the binary) for CI to publish.

  PELLIX_BUNDLE=build/dev/bundle/Pellix python3 tests/integration/browser_test.py -v
"""
import glob
import html
import os
import shutil
import unittest

from shellharness import ALERT_TEXTS, Desktop, HarnessError, main, read_text, require, wait_for

BUNDLE = os.environ.get("PELLIX_BUNDLE", "")
ARTIFACTS = os.environ.get("PELLIX_ARTIFACT_DIR") or os.path.join(os.path.dirname(BUNDLE.rstrip("/")), "..", "e2e")
CHROMIUM = shutil.which("chromium")
VISIT_BOUND = 90.0  # seconds for one visit: Chromium's start alone can take several on a loaded machine

# Each visit gets its own profile and files; a visit's DOM appears, whole, once Chromium is done. The
# session's folder comes from the variable that every process of the session inherits.
BROWSER = """#!/bin/sh
visit="$PELLIX_TEST_SESSION/visits/$(date +%s%N)-$$"
printf '%s\\n' "$1" >> "$PELLIX_TEST_SESSION/opened.txt"
mkdir -p "$visit.profile"
timeout 60 "{CHROMIUM}" --headless --no-sandbox --disable-gpu --disable-background-networking \\
  --disable-component-update --disable-sync --no-first-run --disable-quic --disable-dev-shm-usage \\
  --user-data-dir="$visit.profile" --window-size=1024,768 --screenshot="$visit.png" --dump-dom "$1" \\
  > "$visit.dom.tmp" 2> "$visit.log"
echo $? > "$visit.status"
mv "$visit.dom.tmp" "$visit.dom"
rm -rf "$visit.profile"
""".replace("{CHROMIUM}", CHROMIUM or "chromium")


def setUpModule():
    require("PELLIX_BUNDLE", "the assembled bundle folder", program="pellix")
    if not CHROMIUM:
        raise HarnessError("chromium is not installed (scripts/setup installs it)")


class BrowserTest(unittest.TestCase):

    def visits(self, desktop):
        """The rendered pages so far, oldest first: (DOM text, screenshot path)."""
        return [(read_text(dom), dom[:-len(".dom")] + ".png")
                for dom in sorted(glob.glob(os.path.join(desktop.visits, "*.dom")))]

    def wait_visit(self, desktop, count):
        visits = wait_for(lambda: len(self.visits(desktop)) >= count and self.visits(desktop),
                          f"the browser to render visit {count}", VISIT_BOUND)
        dom, screenshot = visits[count - 1]
        status = read_text(screenshot[:-len(".png")] + ".status").strip()
        self.assertEqual(status, "0", read_text(screenshot[:-len(".png")] + ".log")[-3000:])
        return dom, screenshot

    def keep(self, dom, screenshot, name):
        os.makedirs(ARTIFACTS, exist_ok=True)
        shutil.copyfile(screenshot, os.path.join(ARTIFACTS, f"{name}.png"))
        with open(os.path.join(ARTIFACTS, f"{name}.html"), "w") as f:
            f.write(dom)

    def test_the_shell_opens_the_demo_page_and_a_deep_link_shows_in_it(self):
        desktop = Desktop(self, browser=BROWSER)
        self.assertEqual(desktop.opened_log, os.path.join(desktop.root, "opened.txt"))
        desktop.visits = os.path.join(desktop.root, "visits")
        os.mkdir(desktop.visits)
        desktop.executable = os.path.join(BUNDLE, "pellix")
        shell = desktop.start()
        endpoint = desktop.wait_ready(shell)

        # The shell itself opened the page at readiness.
        dom, screenshot = self.wait_visit(desktop, 1)
        self.keep(dom, screenshot, "page-at-readiness")
        self.assertEqual(desktop.opened(), [endpoint])
        self.assertIn("<title>Quorvane Desktop</title>", dom)
        self.assertIn(f"Listening on {endpoint}", dom)

        link = "pellix://e2e/open?item=42&from=second-launch"
        result, _ = desktop.run(link)
        self.assertEqual(result.returncode, 0, result.stderr)
        dom, screenshot = self.wait_visit(desktop, 2)
        self.keep(dom, screenshot, "page")
        self.assertEqual(desktop.opened(), [endpoint, endpoint])
        self.assertIn(link, html.unescape(dom))
        self.assertGreater(os.path.getsize(screenshot), 1000)

        result, _ = desktop.run("--quit")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(desktop.wait_exit(shell), 0)
        self.assertNotIn(ALERT_TEXTS[0], read_text(shell.err_path))
        wait_for(lambda: not desktop.leftovers(), "the server and the browser to end")


if __name__ == "__main__":
    main()
