#!/usr/bin/env python3
"""Pellix installed into a temporary prefix, registered as the link handler of a private desktop session.

The build is installed once with `cmake --install <build> --prefix <temporary folder>`; each case then gets
its own XDG home (its data and config folders) and D-Bus session bus, with the prefix's `bin/` on the PATH,
its `share/` among the XDG data folders and its D-Bus services known to the bus. The "default browser" is a
program in that XDG home that records each URL it is given together with the page it then fetched, so a
case can tell what the server showed when the page opened. The installed bundle runs the demo desktop
server. Every process the session started is ended in the cleanup.

Run with: PELLIX_BUILD_DIR=build/dev python3 tests/integration/install_test.py -v
With PELLIX_INSTALLED_PREFIX set instead (for example /usr after installing the .deb, or a folder where the
.tar.gz was unpacked), the deep-link cases run against that installation and nothing is installed.
"""
import html
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.request

from shellharness import ALERT_TEXTS, APP_ID, BOUND, Desktop, main, read_text, require, wait_for

BUILD_DIR = os.environ.get("PELLIX_BUILD_DIR", "")
INSTALLED_PREFIX = os.environ.get("PELLIX_INSTALLED_PREFIX", "")
CMAKE = os.environ.get("CMAKE_COMMAND") or shutil.which("cmake") or "cmake"
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEMO_SERVER = os.path.join(SOURCE_DIR, "demo", "desktop.js")
DESKTOP_FILE = f"{APP_ID}.desktop"

# Stands in for the web browser: records the URL and the page it fetched from there, beside itself.
BROWSER = f"""#!{sys.executable}
import json, os, sys, urllib.request
here = os.path.dirname(os.path.abspath(sys.argv[0]))
url = sys.argv[1]
try:
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({{}}))
    page = opener.open(url, timeout=10).read().decode("utf-8", "replace")
except Exception as error:
    page = "no page: " + str(error)
with open(os.path.join(here, "pages.jsonl"), "a") as f:
    f.write(json.dumps({{"url": url, "page": page}}) + "\\n")
with open(os.path.join(here, "opened.txt"), "a") as f:
    f.write(url + "\\n")
"""


def fetch(url):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(url, timeout=BOUND) as response:
        return response.read().decode("utf-8")


def links_on_page(page):
    """The links that the demo server's page lists, in its order."""
    return [html.unescape(link) for link in re.findall(r"<li><code>(.*?)</code></li>", page)]


class InstalledSession:
    """A private session in which the installed Pellix handles pellix:// links."""

    def __init__(self, test, prefix):
        self.prefix = prefix
        path = os.path.join(prefix, "bin") + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")
        self.desktop = Desktop(test, browser=BROWSER, service_dirs=[os.path.join(prefix, "share", "dbus-1", "services")],
                               env={"PATH": path,
                                    "XDG_DATA_DIRS": os.path.join(prefix, "share") + os.pathsep + "/usr/share"})
        self.env = self.desktop.env
        self.pages_log = os.path.join(self.desktop.root, "pages.jsonl")
        result = self.tool("xdg-mime", "default", DESKTOP_FILE, "x-scheme-handler/pellix")
        test.assertEqual(result.returncode, 0, result.stderr)
        result = self.tool("xdg-mime", "query", "default", "x-scheme-handler/pellix")
        test.assertEqual(result.stdout.strip(), DESKTOP_FILE, result.stderr)

    def tool(self, *command):
        return subprocess.run(command, env=self.env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=BOUND)

    def start(self, *args):
        """`pellix` as the desktop or a terminal starts it: by name, from the PATH."""
        return self.desktop.start(*args, program=shutil.which("pellix", path=self.env["PATH"]))

    def opened(self):
        return [json.loads(line) for line in read_text(self.pages_log).splitlines()]


class InstalledTestCase(unittest.TestCase):
    own_install_only = False  # cases that check what `cmake --install` did

    @classmethod
    def setUpClass(cls):
        cls.root = None
        if INSTALLED_PREFIX and not cls.own_install_only:
            cls.prefix = INSTALLED_PREFIX
            return
        require("PELLIX_BUILD_DIR", "the build folder to install", program="pellix")
        cls.root = tempfile.mkdtemp(prefix="pellix-install-")
        cls.prefix = os.path.join(cls.root, "prefix")
        result = subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", cls.prefix], capture_output=True,
                                text=True, timeout=120)
        if result.returncode != 0:
            shutil.rmtree(cls.root, ignore_errors=True)
            raise AssertionError(f"cmake --install failed:\n{result.stdout}{result.stderr}")
        cls.install_output = result.stdout

    @classmethod
    def tearDownClass(cls):
        if cls.root:
            shutil.rmtree(cls.root, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.prefix, *parts)


class LayoutTest(InstalledTestCase):
    own_install_only = True

    def test_install_lays_out_the_bundle_and_the_desktop_files_under_the_prefix_only(self):
        bundle = self.path("lib", "pellix")
        self.assertTrue(os.access(os.path.join(bundle, "pellix"), os.X_OK))
        self.assertFalse(os.path.islink(os.path.join(bundle, "pellix")))
        # The modules it loads from its own folder: GIO (the session bus, the browser), GTK and the tray, libcurl.
        for module in ("libpellix-session.so", "libpellix-desktop-ui.so", "libpellix-http-curl.so"):
            with self.subTest(module=module):
                self.assertTrue(os.path.isfile(os.path.join(bundle, module)))
        # node: a link to the machine's Node.js, which runs.
        node = os.path.join(bundle, "node")
        self.assertTrue(os.path.islink(node))
        self.assertTrue(os.path.isabs(os.readlink(node)))
        version = subprocess.run([node, "--version"], capture_output=True, text=True, timeout=BOUND)
        self.assertRegex(version.stdout, r"^v\d+\.")
        with open(os.path.join(bundle, "resources", "app", "dist", "src", "bin", "desktop.js"), "rb") as f:
            installed_server = f.read()
        with open(DEMO_SERVER, "rb") as f:
            self.assertEqual(installed_server, f.read())
        # bin/pellix: a relative link, so the prefix can move.
        self.assertEqual(os.readlink(self.path("bin", "pellix")), "../lib/pellix/pellix")
        for name in (f"share/applications/{DESKTOP_FILE}", f"share/icons/hicolor/scalable/apps/{APP_ID}.svg",
                     f"share/metainfo/{APP_ID}.metainfo.xml", f"share/dbus-1/services/{APP_ID}.service",
                     "share/locale/de/LC_MESSAGES/pellix.mo", "share/locale/zh_CN/LC_MESSAGES/pellix.mo"):
            with self.subTest(file=name):
                self.assertTrue(os.path.isfile(self.path(*name.split("/"))))
        # The program finds the prefix's catalogues.
        german = subprocess.run([self.path("bin", "pellix"), "--help"], capture_output=True, text=True, timeout=BOUND,
                                env=dict(os.environ, LANG="C.UTF-8", LANGUAGE="de"))
        self.assertIn("Aufruf:", german.stdout.splitlines())
        # The D-Bus service starts the program of this prefix.
        service = read_text(self.path("share", "dbus-1", "services", f"{APP_ID}.service"))
        self.assertIn(f"Name={APP_ID}\n", service)
        self.assertIn(f"Exec={self.path('bin', 'pellix')} --gapplication-service\n", service)
        # Everything installed is under the prefix, and nothing else was run.
        installed = re.findall(r"^-- (?:Installing|Up-to-date): (.*)$", self.install_output, re.MULTILINE)
        self.assertTrue(installed)
        for path in installed:
            self.assertTrue(path.startswith(self.prefix + "/"), path)


class DeepLinkTest(InstalledTestCase):
    def test_gio_open_and_the_launcher_reach_the_running_instance(self):
        session = InstalledSession(self, self.prefix)
        shell = session.start()
        endpoint = session.desktop.wait_ready(shell)
        wait_for(lambda: [page["url"] for page in session.opened()] == [endpoint], "the page to open")

        links = ["pellix://from-gio/path?x=1&y=%3C2%3E", "pellix:second"]
        for count, link in enumerate(links, start=1):
            result = session.tool("gio", "open", link)
            self.assertEqual(result.returncode, 0, result.stderr)
            wait_for(lambda: links_on_page(fetch(endpoint)) == links[:count], f"link {count} at the server")
            # The page opened again, and it already listed the link.
            wait_for(lambda: len(session.opened()) == count + 1, f"the page to open after link {count}")
            page = session.opened()[-1]
            self.assertEqual(page["url"], endpoint)
            self.assertEqual(links_on_page(page["page"]), links[:count])

        # Started again from its desktop entry, as from a launcher: the running Pellix opens the page.
        result = session.tool("gio", "launch", os.path.join(self.prefix, "share", "applications", DESKTOP_FILE))
        self.assertEqual(result.returncode, 0, result.stderr)
        wait_for(lambda: len(session.opened()) == len(links) + 2, "the page to open from the launcher")
        self.assertEqual({page["url"] for page in session.opened()}, {endpoint})

        result = session.tool("pellix", "--quit")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(session.desktop.wait_exit(shell), 0)
        self.assertNotIn(ALERT_TEXTS[0], read_text(shell.err_path))
        wait_for(lambda: not session.desktop.leftovers(), "the server to end")

    def test_first_launch_with_a_link_delivers_it_before_the_page_opens_once(self):
        session = InstalledSession(self, self.prefix)
        shell = session.start("pellix://first?launch=1")
        endpoint = session.desktop.wait_ready(shell)
        wait_for(lambda: session.opened(), "the page to open")
        self.assertEqual(links_on_page(session.opened()[0]["page"]), ["pellix://first?launch=1"])
        self.assertEqual(links_on_page(fetch(endpoint)), ["pellix://first?launch=1"])
        shell.send_signal(signal.SIGTERM)
        self.assertEqual(session.desktop.wait_exit(shell), 0)
        self.assertEqual([page["url"] for page in session.opened()], [endpoint])

    def test_gio_open_starts_pellix_through_d_bus_when_none_runs(self):
        # The desktop entry is D-Bus activatable: the bus starts the installed program as a service, and
        # the link waits in it until the server is ready.
        session = InstalledSession(self, self.prefix)
        result = session.tool("gio", "open", "pellix://activated")
        self.assertEqual(result.returncode, 0, result.stderr)
        wait_for(lambda: session.opened(), "the page to open")
        page = session.opened()[0]
        self.assertRegex(page["url"], r"^http://127\.0\.0\.1:\d+$")
        self.assertEqual(links_on_page(page["page"]), ["pellix://activated"])
        result = session.tool("pellix", "--quit")
        self.assertEqual(result.returncode, 0, result.stderr)
        wait_for(lambda: not session.desktop.leftovers(), "the activated Pellix and its server to end")
        self.assertEqual(len(session.opened()), 1)


if __name__ == "__main__":
    main()
