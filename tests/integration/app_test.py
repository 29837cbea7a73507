#!/usr/bin/env python3
"""The real `pellix` binary as a desktop application.

Every case gets its own temporary folder with a bundle (a copy of the binary; a stand-in server as
`node` unless the case wants the runtime missing), its own D-Bus session bus, a private XDG home whose
default browser records each URL it is asked to open, and, for the tray and the alert, its own Xvfb
display. All waits poll for a condition under a generous bound; every process started is ended.

Run one group with: PELLIX_BINARY=build/dev/pellix python3 tests/integration/app_test.py -v QuitTest
"""
import ctypes
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

from desktop_session import read_line_from, start_bus
from shellharness import (ALERT_TEXTS, APP_ID, APP_PATH, BOUND, CONSOLE_LINE, MENU_PATH, MODULES, PELLIX, Desktop,
                          ShellTestCase, answers, has_variable, main, process_gone, read_text, require, wait_for)

HERE = os.path.dirname(os.path.abspath(__file__))
# Screenshots for CI to keep: under the build folder, beside the binary.
ARTIFACTS = os.environ.get("PELLIX_ARTIFACT_DIR") or os.path.join(os.path.dirname(PELLIX), "e2e")
# GLib's Python bindings come with the system's Python.
SYSTEM_PYTHON = os.environ.get("PELLIX_SYSTEM_PYTHON", "/usr/bin/python3")
IN_CREATE = 0x100  # <sys/inotify.h>


def setUpModule():
    require("PELLIX_BINARY", "the built pellix program")


class CommandLineTest(ShellTestCase):
    def test_help_and_version_answer_and_exit_0(self):
        desktop = Desktop(self)
        desktop.make_bundle()
        for args in (["--help"], ["-h"], ["--version"]):
            with self.subTest(args=args):
                result, _ = desktop.run(*args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")
                if args == ["--version"]:
                    self.assertRegex(result.stdout, r"^pellix \S+\n$")
                else:
                    for text in ("Usage:", "LINK", "--open", "--quit", "--version"):
                        self.assertIn(text, result.stdout)
        self.assertEqual(desktop.links_received(), [])
        self.assertEqual(desktop.opened(), [])

    def test_help_and_messages_in_the_users_language(self):
        desktop = Desktop(self)
        desktop.make_bundle()
        # The language's variables, the arguments, the exit status, and a line of standard output (help) or
        # standard error (messages).
        german = {"LANGUAGE": "de"}

        def links(count):
            return [f"pellix://link.example/{index}" for index in range(count)]

        cases = [
            (german, ["--help"], 0, "out", "Aufruf:"),
            (german, ["--help"], 0, "out", "  --quit           Das laufende Pellix beenden"),
            # The list of link prefixes is joined in the language too.
            (german, ["-h"], 0, "out", "Standardbrowser öffnet. LINKs sind URLs mit pellix:// oder quorvane://: Sie "
                                       "gehen an das bereits laufende"),
            (german, ["--open", "--quit"], 2, "err", "pellix: --open und --quit können nicht zusammen angegeben werden"),
            (german, ["--open", "--quit"], 2, "err", "Weitere Informationen erhalten Sie mit 'pellix --help'."),
            ({"LANGUAGE": "fr"}, ["https://example.com/"], 2, "err",
             "pellix: 'https://example.com/' n'est pas un lien Pellix (seules les URL pellix:// ou quorvane:// en sont)"),
            ({"LANGUAGE": "zh_CN"}, ["--quit=now"], 2, "err", "pellix: 未知选项 --quit=now"),
            ({"LANGUAGE": "ja"}, ["--quit"], 0, "err", "pellix: Pellix は実行されていません"),
            ({"LANGUAGE": "pt_BR"}, ["--quit"], 0, "err", "pellix: O Pellix não está em execução"),
            # The first language of the list that has a catalogue.
            ({"LANGUAGE": "xx:pl:de"}, ["--quit"], 0, "err", "pellix: Pellix nie jest uruchomiony"),
            # No catalogue: English, as in the C locale, where gettext leaves every text untranslated.
            ({"LANGUAGE": "xx"}, ["--help"], 0, "out", "Usage:"),
            ({"LANGUAGE": "xx"}, ["--quit"], 0, "err", "pellix: Pellix is not running"),
            ({"LANGUAGE": "de", "LC_ALL": "C"}, ["--open", "--quit"], 2, "err",
             "pellix: --open and --quit cannot be combined"),
            # More links than may wait, in each language's plural form for the count: Polish has one for 2-4
            # (but 12-14) after the tens and one for the rest, Japanese one for every count.
            (german, links(10002), 1, "err",
             "pellix: Pellix kann 10002 Links jetzt nicht annehmen: höchstens 10000 dürfen warten"),
            ({"LANGUAGE": "pl"}, links(10002), 1, "err",
             "pellix: 10002 linki to dla Pellix teraz za dużo: czekać może najwyżej 10000"),
            ({"LANGUAGE": "pl"}, links(10012), 1, "err",
             "pellix: 10012 linków to dla Pellix teraz za dużo: czekać może najwyżej 10000"),
            ({"LANGUAGE": "ja"}, links(10001), 1, "err",
             "pellix: Pellix は現在 10001 個のリンクを受け付けられません: 待機できるのは最大 10000 個です"),
            ({"LANGUAGE": "xx"}, links(10001), 1, "err", "pellix: Pellix cannot take 10001 links now: at most 10000 may wait"),
            # A category the shell does not use, naming a locale this system lacks, leaves the texts alone.
            ({"LANGUAGE": "de", "LC_TIME": "xx_XX.UTF-8"}, ["--open", "--quit"], 2, "err",
             "pellix: --open und --quit können nicht zusammen angegeben werden"),
        ]
        for env, args, status, stream, line in cases:
            with self.subTest(env=env, args=args if len(args) < 10 else f"{len(args)} links", line=line):
                result, _ = desktop.run(*args, env=env)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(line, (result.stdout if stream == "out" else result.stderr).splitlines())
        # The version line is the same in every language.
        self.assertEqual(desktop.run("--version", env=german)[0].stdout, desktop.run("--version")[0].stdout)
        # An installation finds the catalogues in its prefix's share/locale.
        desktop.make_bundle(folder="prefix/lib/pellix")
        os.makedirs(os.path.join(desktop.root, "prefix", "share"))
        os.rename(os.path.join(desktop.root, "prefix", "lib", "pellix", "locale"),
                  os.path.join(desktop.root, "prefix", "share", "locale"))
        result, _ = desktop.run("--help", env=german)
        self.assertIn("Aufruf:", result.stdout.splitlines())

    def test_refused_arguments_exit_2_with_a_message(self):
        desktop = Desktop(self)
        desktop.make_bundle()
        cases = [
            (["--bogus"], "--bogus"),
            (["not a uri"], "'not a uri' is not a link"),
            (["pellix://ok", "plainword"], "'plainword' is not a link"),
            (["--", "-x"], "'-x' is not a link"),
            (["pellix://x y"], "'pellix://x y' is not a link"),
            # A URL, but not of a Pellix scheme: refused like any other argument that is no link.
            (["https://example.com/"], "'https://example.com/' is not a Pellix link"),
            (["pellix://ok", "file:///tmp/x"], "'file:///tmp/x' is not a Pellix link"),
            (["--quit", "pellix://x"], "--quit"),
            (["--open", "--quit"], "--open"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result, _ = desktop.run(*args)
                self.assertEqual(result.returncode, 2)
                self.assertIn("pellix: ", result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stdout, "")
        # A plain word never became a file in the working directory or anywhere else.
        self.assertEqual(desktop.opened(), [])

    def test_quit_when_none_runs_says_so_and_starts_nothing(self):
        desktop = Desktop(self)
        desktop.make_bundle()
        result, _ = desktop.run("--quit")
        self.assertEqual(result.returncode, 0)
        self.assertIn("not running", result.stderr)
        self.assertEqual(desktop.links_received(), [])
        self.assertEqual(desktop.opened(), [])


class StartupFailureTest(ShellTestCase):
    def test_missing_runtime_prints_the_alert_texts_and_exits_1(self):
        for bus in (True, False):
            with self.subTest(session_bus=bus):
                desktop = Desktop(self, bus=bus)
                bundle = desktop.make_bundle(runtime=False)
                result, _ = desktop.run()
                self.assertEqual(result.returncode, 1)
                lines = result.stderr.splitlines()
                runtime = os.path.join(os.path.realpath(bundle), "node")
                self.assertIn(f"pellix: cannot start the server: the runtime {runtime} is not an executable file",
                              lines)
                self.assertIn(ALERT_TEXTS[0], lines)
                self.assertTrue(any(line.startswith(ALERT_TEXTS[1]) and line.endswith(".") for line in lines),
                                result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertNotIn("CRITICAL", result.stderr)

    def test_a_bundle_that_fails_its_checks_starts_no_child(self):
        # Every program that could stand in for the runtime records that it ran: the bundle's own `node`
        # where the row keeps one, and a `node` on the session's PATH, which no fallback may reach.
        recorder = '#!/bin/sh\nprintf "%s\\n" "$0" >> "$PELLIX_TEST_SESSION/started"\nexit 0\n'

        def runtime_not_executable(bundle):
            os.chmod(os.path.join(bundle, "node"), 0o644)

        def runtime_a_folder(bundle):
            os.remove(os.path.join(bundle, "node"))
            os.mkdir(os.path.join(bundle, "node"))  # searchable, so access(X_OK) alone would pass it

        def script_missing(bundle):
            os.remove(os.path.join(bundle, "resources", "app", "dist", "src", "bin", "desktop.js"))

        def app_folder_missing(bundle):
            shutil.rmtree(os.path.join(bundle, "resources", "app"))

        rows = {
            "node not executable": runtime_not_executable,
            "node a folder": runtime_a_folder,
            "server script missing": script_missing,
            "app folder missing": app_folder_missing,
        }
        for name, spoil in rows.items():
            with self.subTest(row=name):
                desktop = Desktop(self)
                bundle = desktop.make_bundle(runtime=False)
                path_folder = os.path.join(desktop.root, "path")
                os.mkdir(path_folder)
                for runtime in (os.path.join(bundle, "node"), os.path.join(path_folder, "node")):
                    with open(runtime, "w") as f:
                        f.write(recorder)
                    os.chmod(runtime, 0o755)
                desktop.env["PATH"] = path_folder + os.pathsep + desktop.env.get("PATH", "")
                spoil(bundle)
                result, _ = desktop.run()
                self.assertEqual(result.returncode, 1, result.stderr)
                lines = result.stderr.splitlines()
                self.assertEqual(lines.count(ALERT_TEXTS[0]), 1, result.stderr)
                self.assertEqual(len([line for line in lines if line.startswith(ALERT_TEXTS[1])]), 1, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertEqual(read_text(os.path.join(desktop.root, "started")), "", "a runtime was started")


class LinkedLibrariesTest(ShellTestCase):
    """What `pellix` itself links: the loader maps and relocates all of it before `main`, so the bus and the
    browser launch (GIO) live in the session module, loaded after the server's launch."""

    def imported_symbols(self):
        result = subprocess.run(["nm", "-D", "--undefined-only", PELLIX], capture_output=True, text=True, check=True)
        return {line.split()[-1].split("@")[0] for line in result.stdout.splitlines() if line.strip()}

    def test_the_executable_imports_nothing_of_the_bus_service_or_the_browser_launch(self):
        imported = self.imported_symbols()
        for symbol in ("g_dbus_connection_register_object", "g_dbus_connection_export_action_group",
                       "g_simple_action_group_new", "g_dbus_method_invocation_return_value",
                       "g_app_launch_context_new", "g_app_info_launch_default_for_uri",
                       "g_desktop_app_info_launch_uris_as_manager_with_fds"):
            with self.subTest(symbol=symbol):
                self.assertNotIn(symbol, imported)

    def test_the_executable_needs_glib_gmodule_and_the_c_and_cpp_libraries_only(self):
        result = subprocess.run(["readelf", "-d", PELLIX], capture_output=True, text=True, check=True)
        needed = {name.split(".so")[0] for name in re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", result.stdout)}
        # A sanitizer build links its runtimes as well.
        sanitizers = {"libasan", "libubsan", "libtsan", "liblsan"}
        self.assertLessEqual(needed - sanitizers, {"libglib-2.0", "libgmodule-2.0", "libstdc++", "libm", "libgcc_s", "libc"})


class LoneInstanceTest(ShellTestCase):
    def test_without_session_bus_runs_alone_and_says_so_once(self):
        desktop, shell, endpoint = self.start_ready_shell(bus=False)
        wait_for(lambda: desktop.opened() == [endpoint], "the page to open")
        # The line names the cause that GLib gave.
        self.assertEqual(read_text(shell.err_path).count("pellix: cannot connect to the D-Bus session bus ("), 1)
        shell.send_signal(signal.SIGTERM)
        self.assert_clean_exit(desktop, shell)

    def test_without_session_bus_later_launches_still_reach_the_instance(self):
        # Other launches hand their work over on the socket beside the instance lock, never on the bus.
        desktop, shell, endpoint = self.start_ready_shell(bus=False)
        wait_for(lambda: desktop.opened() == [endpoint], "the page to open")
        result, _ = desktop.run("pellix://lone/1")
        self.assertEqual(result.returncode, 0, result.stderr)
        wait_for(lambda: desktop.links_received() == ["pellix://lone/1"], "the link at the server")
        result, _ = desktop.run("--quit")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_clean_exit(desktop, shell)


class RunningInstanceTest(ShellTestCase):
    def setUp(self):
        super().setUp()
        self.desktop, self.shell, self.endpoint = self.start_ready_shell()
        wait_for(lambda: self.desktop.opened() == [self.endpoint], "the page to open at readiness")

    def second_launch(self, *args, status=0):
        result, seconds = self.desktop.run(*args)
        self.assertEqual(result.returncode, status, result.stderr)
        return result, seconds

    def test_actions_are_exported(self):
        result = self.desktop.gdbus(APP_ID, APP_PATH, "org.gtk.Actions.List")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("'open'", result.stdout)
        self.assertIn("'quit'", result.stdout)

    def test_second_launch_hands_its_links_over_in_order_and_exits(self):
        self.second_launch("pellix://one?x=1")
        wait_for(lambda: self.desktop.links_received() == ["pellix://one?x=1"], "the first link at the server")
        wait_for(lambda: len(self.desktop.opened()) == 2, "the page to open after the link")
        links = ["quorvane://two", "PELLIX://Three/%2F#f", "pellix:four"]
        self.second_launch(*links)
        wait_for(lambda: self.desktop.links_received() == ["pellix://one?x=1", *links], "three more links in order")
        wait_for(lambda: len(self.desktop.opened()) == 3, "the page to open after the links")
        self.assertEqual(set(self.desktop.opened()), {self.endpoint})
        self.second_launch("--quit")
        self.assert_clean_exit(self.desktop, self.shell)
        self.assertEqual(len(self.desktop.links_received()), 4)

    def test_links_beyond_the_queue_bound_are_refused_whole_with_a_message(self):
        links = [f"pellix://l/{i}" for i in range(10001)]
        result, _ = self.second_launch(*links, status=1)
        self.assertIn("at most 10000 may wait", result.stderr)
        # The same links straight over the bus: the answer is an error, not an acknowledgement.
        result = subprocess.run([SYSTEM_PYTHON, os.path.join(HERE, "dbus_call.py")],
                                input=json.dumps([{"open": links}, {"open": ["pellix://after"]}]),
                                env=self.desktop.env, capture_output=True, text=True, timeout=BOUND)
        self.assertEqual(result.returncode, 0, result.stderr)
        refused, taken = json.loads(result.stdout)
        self.assertIn("app.pellix.Pellix.Error.TooManyLinks", refused)
        self.assertEqual(taken, "ok")
        wait_for(lambda: self.desktop.links_received() == ["pellix://after"], "only the link that was taken")

    def test_gtk_is_never_loaded_without_a_display_and_libcurl_only_with_the_first_link(self):
        def mapped():
            with open(f"/proc/{self.shell.pid}/maps") as f:
                return f.read()

        # The session module (and GIO with it) is loaded once the server has been started.
        self.assertIn("libpellix-session.so", mapped())
        self.assertIn("libgio-2.0", mapped())
        self.assertNotIn("libcurl", mapped())
        self.second_launch("pellix://one")
        wait_for(lambda: self.desktop.links_received() == ["pellix://one"], "the link at the server")
        self.assertIn("libpellix-http-curl.so", mapped())
        self.assertIn("libcurl", mapped())
        for library in ("libpellix-desktop-ui.so", "libgtk-3", "libayatana-appindicator"):
            self.assertNotIn(library, mapped())

    def test_modules_replaced_on_disk_by_an_upgrade_are_not_loaded(self):
        # A package manager writes each new file beside the old one and renames it over it. The running
        # shell must go on with the modules of its own build: here the "new" files are not even libraries.
        bundle = os.path.dirname(self.desktop.executable)
        for module in MODULES:
            path = os.path.join(bundle, module)
            with open(path + ".dpkg-new", "w") as f:
                f.write("a file of another build\n")
            os.rename(path + ".dpkg-new", path)
        self.second_launch("pellix://after-the-upgrade")
        wait_for(lambda: self.desktop.links_received() == ["pellix://after-the-upgrade"], "the link at the server")
        self.assertNotIn("cannot load", read_text(self.shell.err_path))
        self.second_launch("--quit")
        self.assert_clean_exit(self.desktop, self.shell)

    def test_a_launch_that_connects_and_says_nothing_holds_no_other_launch(self):
        path = os.path.join(self.desktop.env["XDG_RUNTIME_DIR"], APP_ID + ".socket")
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as silent:
            silent.connect(path)
            silent.sendall(b"links\n")
            self.second_launch("pellix://after-the-silent-one")
            wait_for(lambda: self.desktop.links_received() == ["pellix://after-the-silent-one"], "the link")
            self.second_launch("--quit")
            self.assert_clean_exit(self.desktop, self.shell)

    def test_second_launch_without_links_opens_the_page_again(self):
        self.second_launch()
        wait_for(lambda: self.desktop.opened() == [self.endpoint] * 2, "the page to open again")
        self.assertEqual(self.desktop.links_received(), [])

    def test_open_option_and_open_action_open_the_page_again(self):
        self.second_launch("--open")
        wait_for(lambda: self.desktop.opened() == [self.endpoint] * 2, "the page after --open")
        result = self.desktop.gdbus(APP_ID, APP_PATH, "org.freedesktop.Application.ActivateAction", "open", "[]",
                                    "{}")
        self.assertEqual(result.returncode, 0, result.stderr)
        wait_for(lambda: self.desktop.opened() == [self.endpoint] * 3, "the page after the open action")

    def test_refused_second_launch_delivers_nothing(self):
        self.second_launch("pellix://refused", "not a uri", status=2)
        self.second_launch("pellix://x y", status=2)
        self.second_launch("--bogus", "pellix://refused", status=2)
        # A later good launch shows what reached the server: only its own link.
        self.second_launch("pellix://marker")
        wait_for(lambda: self.desktop.links_received(), "the marker link")
        wait_for(lambda: len(self.desktop.opened()) == 2, "the page to open after the marker")
        self.assertEqual(self.desktop.links_received(), ["pellix://marker"])
        self.assertIsNone(self.shell.poll())


class FirstLaunchWithLinksTest(ShellTestCase):
    def test_links_wait_for_readiness_and_the_page_opens_once_after_them(self):
        desktop, shell, endpoint = self.start_ready_shell("pellix://a", "quorvane://b")
        wait_for(lambda: desktop.links_received() == ["pellix://a", "quorvane://b"], "both links at the server")
        wait_for(lambda: desktop.opened(), "the page to open")
        result, _ = desktop.run("--quit")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_clean_exit(desktop, shell)
        self.assertEqual(desktop.opened(), [endpoint])


    def test_without_the_http_module_the_links_fail_and_the_page_still_opens(self):
        desktop = Desktop(self)
        desktop.make_bundle(modules=tuple(module for module in MODULES if module != "libpellix-http-curl.so"))
        shell = desktop.start("pellix://a", "quorvane://b")
        endpoint = desktop.wait_ready(shell)
        wait_for(lambda: desktop.opened(), "the page to open")
        result, _ = desktop.run("--quit")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_clean_exit(desktop, shell)
        self.assertEqual(desktop.opened(), [endpoint])
        self.assertEqual(desktop.links_received(), [])
        self.assertEqual(read_text(shell.err_path).count("pellix: cannot load the HTTP client: "), 1)

    def test_without_the_session_module_the_server_is_served_without_the_bus_name_or_a_browser(self):
        desktop = Desktop(self)
        desktop.make_bundle(modules=tuple(module for module in MODULES if module != "libpellix-session.so"))
        shell = desktop.start("pellix://a")
        endpoint = desktop.wait_ready(shell)
        wait_for(lambda: desktop.links_received() == ["pellix://a"], "the link at the server")
        wait_for(lambda: f"open {endpoint} by hand" in read_text(shell.err_path), "the page named on standard error")
        result = desktop.gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                               APP_ID)
        self.assertEqual(result.stdout.strip(), "(false,)", result.stderr)
        shell.send_signal(signal.SIGTERM)
        self.assert_clean_exit(desktop, shell)
        self.assertEqual(desktop.opened(), [])
        self.assertEqual(read_text(shell.err_path).count("pellix: no session bus name and no browser: "), 1)

    def test_a_truncated_module_is_reported_as_a_missing_one_is(self):
        # A copy cut short (at 0x4000, inside its code) maps without complaint, and the first touch of a page
        # beyond its end would kill the shell with SIGBUS, and the server with it. It is reported instead,
        # and the shell goes on without it.
        for module, line in (("libpellix-session.so", "pellix: no session bus name and no browser: "),
                             ("libpellix-http-curl.so", "pellix: cannot load the HTTP client: ")):
            with self.subTest(module=module):
                desktop = Desktop(self)
                bundle = desktop.make_bundle()
                os.truncate(os.path.join(bundle, module), 0x4000)
                shell = desktop.start("pellix://a")
                endpoint = desktop.wait_ready(shell)
                wait_for(lambda: line in read_text(shell.err_path), "the module's line")
                if module == "libpellix-session.so":
                    wait_for(lambda: desktop.links_received() == ["pellix://a"], "the link at the server")
                else:
                    wait_for(lambda: desktop.opened() == [endpoint], "the page to open")
                shell.send_signal(signal.SIGTERM)
                self.assert_clean_exit(desktop, shell)
                errors = read_text(shell.err_path)
                self.assertEqual(errors.count(line), 1, errors)
                self.assertIn(f"{module}: the file is damaged: it ends at byte 16384, but its contents reach byte ",
                              errors)

    def test_a_browser_that_cannot_be_opened_changes_nothing(self):
        # Whatever becomes of opening the page, the shell goes on: the console line, the links, the menu's
        # open and the quit all work.
        # name: (the program set as the browser, or None for no handler at all; whether it records the URL;
        # whether the shell knows that nothing was started: GLib's plain launch reports a handler whose
        # program cannot be run as started; the shell's LANGUAGE, or None)
        rows = {
            "no http handler": (None, False, True, None),
            "no http handler, in German": (None, False, True, "de"),
            "handler that cannot be started": ("#!/nonexistent/interpreter\n", False, False, None),
            "handler that exits 1":
                ('#!/bin/sh\nprintf "%s\\n" "$1" >> "$PELLIX_TEST_SESSION/opened.txt"\nexit 1\n', True, False, None),
        }
        for name, (browser, records, unopened, language) in rows.items():
            with self.subTest(row=name):
                desktop = Desktop(self, browser=browser)
                # No system folders either: the system's own browser must not step in.
                desktop.env["XDG_DATA_DIRS"] = os.path.join(desktop.root, "no-system-data")
                os.mkdir(desktop.env["XDG_DATA_DIRS"])
                if browser is None:
                    os.remove(os.path.join(desktop.env["XDG_CONFIG_HOME"], "mimeapps.list"))
                    os.remove(os.path.join(desktop.env["XDG_DATA_HOME"], "applications", "recorder.desktop"))
                desktop.make_bundle()
                shell = desktop.start("pellix://first", env={**desktop.env, "LANGUAGE": language} if language else None)
                endpoint = desktop.wait_ready(shell)
                wait_for(lambda: desktop.links_received() == ["pellix://first"], "the first link at the server")
                for args in (["pellix://second"], ["--open"]):
                    result, _ = desktop.run(*args)
                    self.assertEqual(result.returncode, 0, result.stderr)
                wait_for(lambda: desktop.links_received() == ["pellix://first", "pellix://second"],
                         "the second link at the server")
                if records:
                    # Each open reached the failing handler: after the first link, the second, and --open.
                    wait_for(lambda: desktop.opened() == [endpoint] * 3, "three attempts to open the page")
                result, _ = desktop.run("--quit")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assert_clean_exit(desktop, shell)
                self.assertEqual(read_text(shell.out_path), f"Pellix listening on {endpoint}\n")
                # When no browser could be started, each attempt says once to open the page by hand; a browser
                # that started is the user's own, and what it writes to the shared standard error is its own.
                err = read_text(shell.err_path)
                by_hand = (f"pellix: es konnte kein Webbrowser gestartet werden; öffnen Sie {endpoint} von Hand"
                           if language == "de" else f"pellix: no web browser could be started; open {endpoint} by hand")
                expected = [by_hand] * 3 if unopened else []
                self.assertEqual([line for line in err.splitlines() if line.startswith("pellix:")], expected, err)
                self.assertNotIn(ALERT_TEXTS[0], err)


class BrowserLaunchTest(ShellTestCase):
    """The browser that the shell starts is a program of its own: its own session, nothing of the shell's
    terminal or pipes, and it outlives the shell."""

    # A browser that stays open: it records the URL and keeps running, as a real one does.
    STAYING_BROWSER = '#!/bin/sh\nprintf "%s\\n" "$1" >> "$PELLIX_TEST_SESSION/opened.txt"\nexec sleep 600\n'

    def wait_browser(self, desktop, count=1):
        return wait_for(lambda: len(desktop.browsers()) >= count and desktop.browsers(), "the browser to start")

    def test_browser_leads_its_own_session_with_input_and_output_on_dev_null(self):
        # The shell as a terminal's foreground job: the leader of a process group of its own.
        desktop = Desktop(self, browser=self.STAYING_BROWSER)
        desktop.make_bundle()
        shell = desktop.start(own_group=True)
        endpoint = desktop.wait_ready(shell)
        browser = self.wait_browser(desktop)[0]
        wait_for(lambda: desktop.opened() == [endpoint], "the page to open")
        self.assertEqual(browser["sid"], browser["pid"], browser)
        self.assertEqual(browser["pgid"], browser["pid"], browser)
        self.assertNotEqual(browser["sid"], os.getsid(shell.pid))
        self.assertNotEqual(browser["pgid"], os.getpgid(shell.pid))
        self.assertEqual((browser["fd0"], browser["fd1"]), ("/dev/null", "/dev/null"))

        # A Ctrl-C in the terminal reaches the shell's whole process group: the shell quits in order, and
        # the browser, which the user is still using, stays.
        os.killpg(shell.pid, signal.SIGINT)
        self.assert_clean_exit(desktop, shell)
        self.assertFalse(process_gone(browser["pid"]), "the browser ended with the shell")

    def test_standard_output_pipe_ends_with_the_shell_while_the_browser_stays_open(self):
        desktop = Desktop(self, browser=self.STAYING_BROWSER)
        desktop.make_bundle()
        shell = desktop.start(stdout=subprocess.PIPE)
        reader = shell.stdout.fileno()
        line = read_line_from(reader, BOUND)
        self.assertRegex(line, CONSOLE_LINE)
        browser = self.wait_browser(desktop)[0]
        shell.send_signal(signal.SIGTERM)
        self.assert_clean_exit(desktop, shell)
        # The browser holds no copy of the pipe: the reader sees its end as soon as the shell is gone.
        self.assertTrue(select.select([reader], [], [], BOUND)[0], "the pipe did not end with the shell")
        self.assertEqual(os.read(reader, 4096), b"")
        self.assertFalse(process_gone(browser["pid"]), "the browser ended with the shell")

    def test_browser_never_carries_the_servers_variables_even_when_the_shell_was_started_with_them(self):
        # A server that starts `pellix LINK` when no instance runs hands the new shell its own two variables;
        # the browser must not carry them, or its helpers would be taken for the server's at the quit.
        desktop = Desktop(self, browser='#!/bin/sh\nprintf "%s %s\\n" "${PELLIX_DESKTOP_PORT-unset}" '
                                        '"${PELLIX_APP_EXE-unset}" >> "$PELLIX_TEST_SESSION/opened.txt"\n')
        desktop.make_bundle()
        shell = desktop.start(env={**desktop.env, "PELLIX_DESKTOP_PORT": "0", "PELLIX_APP_EXE": desktop.executable})
        wait_for(lambda: desktop.opened(), "the page to open")
        self.assertEqual(desktop.opened(), ["unset unset"])
        shell.send_signal(signal.SIGTERM)
        self.assert_clean_exit(desktop, shell)


def server_children(pid):
    """The children of `pid` that run the server's script."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = [int(child) for child in f.read().split()]
    except OSError:
        return []
    return [child for child in children if "desktop.js" in read_text(f"/proc/{child}/cmdline")]


class ActivationTokenTest(ShellTestCase):
    """The desktop's activation token that a launch or a request brings goes to the browser that it opens,
    once; nothing else the shell starts inherits it."""

    # Records the URL and the two variables by which a desktop passes the token on ("-" when unset).
    BROWSER = ('#!/bin/sh\nprintf "%s %s %s\\n" "$1" "${XDG_ACTIVATION_TOKEN--}" "${DESKTOP_STARTUP_ID--}" '
               '>> "$PELLIX_TEST_SESSION/opened.txt"\n')

    def assert_pages(self, desktop, endpoint, tokens):
        """The pages opened so far, each with the token its browser got."""
        wait_for(lambda: len(desktop.opened()) >= len(tokens), f"page {len(tokens)} to open")
        self.assertEqual(desktop.opened(), [f"{endpoint} {token} {token}" for token in tokens])

    def test_each_request_gives_its_token_to_the_page_it_opens_and_only_to_that(self):
        desktop, shell, endpoint = self.start_ready_shell(browser=self.BROWSER)
        tokens = ["-"]
        self.assert_pages(desktop, endpoint, tokens)

        def launch(*args, **env):
            def run():
                result, _ = desktop.run(*args, env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
            return run

        def call(method, *args):
            def run():
                result = desktop.gdbus(APP_ID, APP_PATH, f"org.freedesktop.Application.{method}", *args)
                self.assertEqual(result.returncode, 0, result.stderr)
            return run

        # (what asks for the page, the token its browser gets; "-" for none)
        steps = [
            (launch("--open", XDG_ACTIVATION_TOKEN="t1"), "t1"),
            # The page opens once the link has been handled, with the launch's token.
            (launch("pellix://one", DESKTOP_STARTUP_ID="t2"), "t2"),
            (launch("--open"), "-"),
            (launch(XDG_ACTIVATION_TOKEN="t3", DESKTOP_STARTUP_ID="x3"), "t3"),
            (launch(), "-"),
            # The desktop's own requests: an action from the launcher's menu, an activation.
            (call("ActivateAction", "open", "[]", "{'activation-token': <'t4'>}"), "t4"),
            (call("Activate", "{'desktop-startup-id': <'t5'>}"), "t5"),
            (call("Open", "['pellix://two']", "{'activation-token': <'t6'>}"), "t6"),
            (call("ActivateAction", "open", "[]", "{'activation-token': <7>}"), "-"),
            (call("ActivateAction", "open", "[]", "{'activation-token': <'%s'>}" % ("x" * 1025)), "-"),
        ]
        for request, token in steps:
            request()
            tokens.append(token)
            self.assert_pages(desktop, endpoint, tokens)
        self.assertEqual(desktop.links_received(), ["pellix://one", "pellix://two"])
        shell.send_signal(signal.SIGTERM)
        self.assert_clean_exit(desktop, shell)

    def test_a_first_launch_gives_its_token_to_its_first_page_and_never_to_its_server(self):
        desktop = Desktop(self, browser=self.BROWSER)
        desktop.make_bundle()
        shell = desktop.start(env={**desktop.env, "XDG_ACTIVATION_TOKEN": "t0", "DESKTOP_STARTUP_ID": "s0"})
        endpoint = desktop.wait_ready(shell)
        self.assert_pages(desktop, endpoint, ["t0"])
        servers = server_children(shell.pid)
        self.assertEqual(len(servers), 1)
        for name, value in (("XDG_ACTIVATION_TOKEN", "t0"), ("DESKTOP_STARTUP_ID", "s0")):
            self.assertFalse(has_variable(servers[0], name, value), name)
        result, _ = desktop.run()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_pages(desktop, endpoint, ["t0", "-"])
        shell.send_signal(signal.SIGTERM)
        self.assert_clean_exit(desktop, shell)


def full_pipe():
    """A pipe whose buffer is full; returns (reader, writer, bytes written). The writer is blocking again,
    as a pipe that a terminal's shell hands to a program is: a program that writes to it plainly waits."""
    reader, writer = os.pipe()
    os.set_blocking(writer, False)
    filled = 0
    try:
        while True:
            filled += os.write(writer, b"f" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(writer, True)
    return reader, writer, filled


def read_available(reader):
    """Everything the pipe holds now, without waiting."""
    data = b""
    while select.select([reader], [], [], 0)[0]:
        chunk = os.read(reader, 65536)
        if not chunk:
            break
        data += chunk
    return data


def read_until(reader, marker, what):
    """What the pipe or terminal gives, read as it comes until `marker` has arrived."""
    received = b""

    def arrived():
        nonlocal received
        received += read_available(reader)
        return marker in received

    wait_for(arrived, what)
    return received


class UnreadStandardOutputTest(ShellTestCase):
    """Standard output is a pipe that is full and that nobody reads: the console line cannot be written,
    and the shell must go on all the same."""

    def start_on_full_pipe(self):
        desktop = Desktop(self)
        desktop.make_bundle()
        reader, writer, filled = full_pipe()
        self.addCleanup(os.close, reader)
        shell = desktop.start(stdout=writer)
        os.close(writer)
        # The page opens right after the console line is written, or set aside.
        wait_for(lambda: len(desktop.opened()) == 1, "the page to open")
        return desktop, shell, reader, filled

    def test_links_and_quit_work_while_nobody_reads_and_the_line_is_dropped_with_a_note(self):
        desktop, shell, reader, filled = self.start_on_full_pipe()
        result, _ = desktop.run("pellix://while/stdout/full")
        self.assertEqual(result.returncode, 0, result.stderr)
        wait_for(lambda: desktop.links_received() == ["pellix://while/stdout/full"], "the link at the server")
        wait_for(lambda: len(desktop.opened()) == 2, "the page to open after the link")
        shell.send_signal(signal.SIGTERM)
        self.assert_clean_exit(desktop, shell)
        # The pipe holds the filling only; the line went to standard error as a note instead.
        self.assertEqual(read_available(reader), b"f" * filled)
        notes = [line for line in read_text(shell.err_path).splitlines() if "dropped" in line]
        self.assertEqual(len(notes), 1, read_text(shell.err_path))
        self.assertTrue(notes[0].startswith("pellix: "), notes)
        self.assertRegex(notes[0], CONSOLE_LINE)

    def test_line_arrives_whole_once_the_pipe_is_read(self):
        desktop, shell, reader, filled = self.start_on_full_pipe()
        data = b""
        deadline = time.monotonic() + BOUND
        while not data.endswith(b"\n") and select.select([reader], [], [], max(0, deadline - time.monotonic()))[0]:
            chunk = os.read(reader, 65536)
            if not chunk:
                break
            data += chunk
        self.assertEqual(data[:filled], b"f" * filled)
        self.assertRegex(data[filled:].decode(), "^" + CONSOLE_LINE.pattern + "\n$")
        shell.send_signal(signal.SIGTERM)
        self.assert_clean_exit(desktop, shell)
        # Nothing more: the pipe ends with the shell, and no note was written.
        self.assertTrue(select.select([reader], [], [], BOUND)[0])
        self.assertEqual(os.read(reader, 4096), b"")
        self.assertNotIn("dropped", read_text(shell.err_path))


class UnreadStandardErrorTest(ShellTestCase):
    def test_failed_links_never_hold_the_shell_and_what_was_dropped_is_counted(self):
        # Standard error is a full pipe that nobody reads, and every link fails (no HTTP module), each with a
        # line there: thousands of lines more than the pipe holds.
        desktop = Desktop(self)
        desktop.make_bundle(modules=tuple(module for module in MODULES if module != "libpellix-http-curl.so"))
        reader, writer, filled = full_pipe()
        self.addCleanup(os.close, reader)
        shell = desktop.start(stderr=writer)
        os.close(writer)
        wait_for(lambda: len(desktop.opened()) == 1, "the page to open")
        for batch in range(3):
            result, _ = desktop.run(*[f"pellix://failing/{batch}/{i}" for i in range(1000)])
            self.assertEqual(result.returncode, 0, result.stderr)
            wait_for(lambda: len(desktop.opened()) == batch + 2, "the page to open after the links")
        # Read now: the lines kept arrive whole and in order, then the count of the others.
        received = read_until(reader, b"pellix: standard error was not being read; dropped ",
                              "the count of the dropped lines")
        lines = received[filled:].decode().splitlines()
        failed = [line for line in lines if line.startswith("pellix: the link request for pellix://failing failed")]
        dropped = int(re.search(r"dropped (\d+) lines", lines[-1]).group(1))
        self.assertEqual(len(failed) + dropped, 3000, lines[-3:])
        self.assertGreater(dropped, 0)
        result, _ = desktop.run("--quit")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_clean_exit(desktop, shell)


class StoppedTerminalTest(ShellTestCase):
    """Standard output and standard error are a terminal that the user stopped with Ctrl-S: every write to
    it would wait until Ctrl-Q. The console gives its line up after 10 s, with a note on standard error,
    which must not wait either: links and the quit are served all along."""
    labels = ("slow",)

    def test_links_and_quit_are_served_while_the_terminal_stays_stopped(self):
        desktop = Desktop(self)
        desktop.make_bundle()
        master, terminal = os.openpty()
        self.addCleanup(os.close, master)
        os.set_blocking(master, False)
        os.write(master, b"\x13")  # Ctrl-S, typed on the terminal
        wait_for(lambda: not select.select([], [terminal], [], 0)[1], "the terminal to stop")
        started = time.monotonic()
        shell = desktop.start(stdout=terminal, stderr=terminal)
        self.addCleanup(os.close, terminal)
        wait_for(lambda: len(desktop.opened()) == 1, "the page to open")
        # Past the moment the console gives its line up (10 s), links still reach the server at once.
        sent = []
        while time.monotonic() < started + 13:
            sent.append(f"pellix://stopped/{len(sent)}")
            result, _ = desktop.run(sent[-1])
            self.assertEqual(result.returncode, 0, result.stderr)
            wait_for(lambda: desktop.links_received() == sent, "the link at the server")
        # Once the terminal runs again, the note about the line nobody could read arrives.
        os.write(master, b"\x11")  # Ctrl-Q
        read_until(master, b"pellix: standard output is not being read; dropped: Pellix listening on",
                   "the note about the dropped console line")
        # Stopped again, the quit does not wait for it either.
        os.write(master, b"\x13")
        wait_for(lambda: not select.select([], [terminal], [], 0)[1], "the terminal to stop again")
        result, _ = desktop.run("--quit")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_clean_exit(desktop, shell)


def memory_kib(pid, field):
    """A memory figure of /proc/PID/status ("VmRSS", "VmHWM"), in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


class HandOverFloodTest(ShellTestCase):
    """Programs of the user connect to the hand-over socket and send without end: each connection may hold
    a request of up to 16 MiB, but all of them together only a bounded amount, and once they are gone the
    memory goes back to the system."""
    labels = ("slow",)

    def test_endless_requests_on_many_connections_are_bounded_in_total_and_their_memory_given_back(self):
        with open(PELLIX, "rb") as f:
            binary = f.read()
        if b"__asan_init" in binary or b"__tsan_init" in binary:
            # Its shadow memory, and the quarantine that freed blocks wait in, say nothing of the shell's own.
            self.skipTest("a sanitizer build's memory is not the shell's")
        desktop, shell, endpoint = self.start_ready_shell()
        wait_for(lambda: desktop.opened() == [endpoint], "the page to open")
        result, _ = desktop.run("pellix://before")
        self.assertEqual(result.returncode, 0, result.stderr)
        wait_for(lambda: desktop.links_received() == ["pellix://before"], "the link at the server")
        baseline = memory_kib(shell.pid, "VmRSS")
        with open(f"/proc/{shell.pid}/clear_refs", "w") as f:
            f.write("5")  # the peak from here on
        path = os.path.join(desktop.env["XDG_RUNTIME_DIR"], APP_ID + ".socket")
        endless = b"x" * (16 << 20)  # no end mark
        answers_seen = []

        def flood():
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
                connection.settimeout(BOUND)
                try:
                    connection.connect(path)
                    connection.sendall(endless)
                except OSError:
                    pass  # refused while it sent
                try:
                    answers_seen.append(connection.recv(256))
                except OSError:
                    answers_seen.append(b"")

        floods = [threading.Thread(target=flood) for _ in range(60)]
        for thread in floods:
            thread.start()
        for thread in floods:
            thread.join(BOUND * 2)
        self.assertFalse(any(thread.is_alive() for thread in floods), "a connection was never ended")
        # 60 connections of 16 MiB each took the instance to 879 MiB when nothing bounded them together.
        peak = memory_kib(shell.pid, "VmHWM")
        self.assertLess(peak - baseline, 96 * 1024, f"peak {peak} KiB, {baseline} KiB before")
        self.assertIn(b"FAILED the instance is busy with other requests", answers_seen)
        wait_for(lambda: memory_kib(shell.pid, "VmRSS") - baseline < 16 * 1024, "the memory to be given back")
        result, _ = desktop.run("pellix://after")
        self.assertEqual(result.returncode, 0, result.stderr)
        wait_for(lambda: desktop.links_received() == ["pellix://before", "pellix://after"], "the link at the server")
        shell.send_signal(signal.SIGTERM)
        self.assert_clean_exit(desktop, shell)


class QuitTest(ShellTestCase):
    def test_every_quit_path_ends_the_shell_cleanly_with_0(self):
        def by_signal(number):
            return lambda desktop, shell: shell.send_signal(number)

        def by_command(program, *args):
            def run(desktop, shell):
                result, _ = desktop.run(*args, program=program)
                self.assertEqual(result.returncode, 0, result.stderr)
            return run

        def by_action(desktop, shell):
            result = desktop.gdbus(APP_ID, APP_PATH, "org.freedesktop.Application.ActivateAction", "quit", "[]",
                                   "{}")
            self.assertEqual(result.returncode, 0, result.stderr)

        def by_option(desktop, shell):
            result, _ = desktop.run("--quit")
            self.assertEqual(result.returncode, 0, result.stderr)

        paths = {
            "--quit": by_option,
            "gapplication action": by_command("gapplication", "action", APP_ID, "quit"),
            "ActivateAction quit": by_action,
            "SIGTERM": by_signal(signal.SIGTERM),
            "SIGINT": by_signal(signal.SIGINT),
            "SIGHUP": by_signal(signal.SIGHUP),
        }
        for name, quit in paths.items():
            with self.subTest(path=name):
                desktop, shell, endpoint = self.start_ready_shell()
                quit(desktop, shell)
                self.assert_clean_exit(desktop, shell)
                # The server saw its input end and left.
                wait_for(lambda: not answers(endpoint), "the server to stop listening")


    def test_the_quit_leaves_the_watches_of_an_inherited_inotify_instance_alone(self):
        # The program that starts Pellix watches a folder, and Pellix inherits that inotify instance (not
        # close-on-exec). The quit removes the watches of Pellix's own instances only: the parent's watch
        # still reports what happens in its folder once Pellix has ended.
        libc = ctypes.CDLL(None, use_errno=True)
        desktop = Desktop(self)
        desktop.make_bundle()
        watched = os.path.join(desktop.root, "watched")
        os.makedirs(watched)
        inotify = libc.inotify_init1(os.O_NONBLOCK)
        self.assertGreaterEqual(inotify, 0, os.strerror(ctypes.get_errno()))
        self.addCleanup(os.close, inotify)
        self.assertGreaterEqual(libc.inotify_add_watch(inotify, watched.encode(), IN_CREATE), 0)
        shell = desktop.start(pass_fds=(inotify,))
        endpoint = desktop.wait_ready(shell)
        # The browser's look-up made GIO watch the desktop files: Pellix has watches of its own to remove.
        wait_for(lambda: desktop.opened() == [endpoint], "the page to open")
        result, _ = desktop.run("--quit")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_clean_exit(desktop, shell)
        open(os.path.join(watched, "after-the-quit"), "w").close()
        self.assertTrue(select.select([inotify], [], [], BOUND)[0], "no event from the parent's watch")
        data = os.read(inotify, 4096)
        events = []
        while data:
            _, mask, _, length = struct.unpack_from("iIII", data)
            events.append((mask, data[16:16 + length].rstrip(b"\0").decode()))
            data = data[16 + length:]
        self.assertEqual(events, [(IN_CREATE, "after-the-quit")])


class PidNamespaceTest(ShellTestCase):
    """Pellix in another PID namespace than its launches, as each `flatpak run` makes one; here
    `unshare --pid --fork --mount-proc`, which needs root (as CI runs)."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("a PID namespace of its own needs root (unshare --pid)")

    def in_namespace(self, desktop):
        return ("--pid", "--fork", "--mount-proc", "--", desktop.executable)

    def test_a_launch_in_a_namespace_of_its_own_hands_over_and_its_quit_waits_for_the_end(self):
        # There the lock's holder is absent from /proc/locks and SO_PEERCRED names pid 0: the instance is a
        # process the launch cannot name. The server takes 1.5 s to leave, so the quit's wait shows.
        desktop = Desktop(self, env={"FAKE_SERVER_EXIT_DELAY_MS": "1500"})
        desktop.make_bundle()
        shell = desktop.start()
        endpoint = desktop.wait_ready(shell)
        wait_for(lambda: desktop.opened() == [endpoint], "the page to open")
        result, _ = desktop.run(*self.in_namespace(desktop), "pellix://namespace/1", program="unshare")
        self.assertEqual(result.returncode, 0, result.stderr)
        wait_for(lambda: desktop.links_received() == ["pellix://namespace/1"], "the link at the server")
        result, _ = desktop.run(*self.in_namespace(desktop), "--quit", program="unshare")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(process_gone(shell.pid), "--quit returned 0 while the instance still ran")
        self.assert_clean_exit(desktop, shell)

    def test_a_helper_with_the_number_of_an_ended_browser_launch_is_stopped_at_the_quit(self):
        # In the instance's namespace the numbers are few and can be steered (ns_last_pid): once the browser's
        # launch has ended, a helper of the server takes its number and leaves for a session of its own. It is
        # the server's, and the quit stops it.
        events = os.path.join(tempfile.mkdtemp(prefix="pellix-events-"), "events.txt")
        self.addCleanup(shutil.rmtree, os.path.dirname(events), True)
        desktop = Desktop(self, env={"FAKE_SERVER_EVENTS": events})
        desktop.make_bundle()
        shell = desktop.start(*self.in_namespace(desktop), program="unshare")
        endpoint = desktop.wait_ready(shell)
        wait_for(lambda: desktop.opened() == [endpoint], "the page to open")
        launch = wait_for(lambda: desktop.browsers(), "the browser's launch")[0]["pid"]  # in the namespace
        result, _ = desktop.run(f"pellix://helper/{launch}")
        self.assertEqual(result.returncode, 0, result.stderr)
        wait_for(lambda: f"{launch} helper\n" in read_text(events), "the helper with the launch's number")
        result, _ = desktop.run("--quit")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_clean_exit(desktop, shell)
        self.assertIn(f"{launch} helper-stopped\n", read_text(events))


class StoppedInstanceTest(ShellTestCase):
    """A launch that has told its user that it failed is never served later, so its exit status can be
    trusted: the instance is stopped (SIGSTOP, what Ctrl-Z does) while a launch and a --quit wait for it,
    and goes on (SIGCONT) once both have given up."""
    labels = ("slow",)

    def test_work_that_its_launch_gave_up_on_is_not_done_once_the_instance_goes_on(self):
        desktop, shell, endpoint = self.start_ready_shell()
        wait_for(lambda: desktop.opened() == [endpoint], "the page to open at readiness")
        os.kill(shell.pid, signal.SIGSTOP)
        try:
            waiting = [desktop.start("pellix://given/up"), desktop.start("--quit")]
            for launch in waiting:
                # Each waits for the instance's whole wait (10 s), then says that it failed.
                self.assertEqual(desktop.wait_exit(launch, timeout=BOUND + 10), 1, read_text(launch.err_path))
            self.assertIn("neither took the request nor ended within 10 s", read_text(waiting[0].err_path))
            self.assertIn("did not end, nor take the request to quit, within 10 s", read_text(waiting[1].err_path))
        finally:
            os.kill(shell.pid, signal.SIGCONT)
        # A launch after the instance went on is served; the ones before it are not, late.
        result, _ = desktop.run("pellix://after/resume")
        self.assertEqual(result.returncode, 0, result.stderr)
        wait_for(lambda: desktop.links_received() == ["pellix://after/resume"], "the later link at the server")
        self.assertIsNone(shell.poll(), "the --quit that reported failure ended the instance")
        self.assertEqual(desktop.links_received(), ["pellix://after/resume"])
        result, _ = desktop.run("--quit")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_clean_exit(desktop, shell)


class SingleInstanceTest(ShellTestCase):
    """One Pellix per session, from the first launch to the last exit. The stand-in server records its
    process id with each event (start, end of input, each link, exit) and takes a while to leave after its
    input ends, as a server finishing its work does: a quit lasts that long, and whatever arrives meanwhile
    must reach a new server, started only once the old one is gone, or be refused."""
    labels = ("slow",)
    EXIT_DELAY_MS = 1500

    def session(self, service_dirs=()):
        desktop = Desktop(self, bus=False)
        desktop.events_log = os.path.join(desktop.root, "events.txt")
        desktop.env.update(FAKE_SERVER_EVENTS=desktop.events_log, FAKE_SERVER_EXIT_DELAY_MS=str(self.EXIT_DELAY_MS))
        # Started after the variables are set: the bus hands its environment to the programs it starts.
        desktop.services.append(start_bus(desktop.env, desktop.root, BOUND, service_dirs))
        desktop.make_bundle()
        return desktop

    @staticmethod
    def events(desktop):
        """(pid, event, argument) for each complete line the servers recorded, in order."""
        text = read_text(desktop.events_log)
        events = []
        for line in text[: text.rfind("\n") + 1].splitlines():
            pid, event, *rest = line.split(" ", 2)
            events.append((int(pid), event, rest[0] if rest else ""))
        return events

    def servers(self, desktop):
        return [pid for pid, event, _ in self.events(desktop) if event == "start"]

    def links_by_server(self, desktop):
        links = {pid: [] for pid in self.servers(desktop)}
        for pid, event, url in self.events(desktop):
            if event == "link":
                links[pid].append(url)
        return links

    def assert_one_server_at_a_time(self, desktop):
        running = None
        for pid, event, _ in self.events(desktop):
            if event == "start":
                self.assertIsNone(running, f"server {pid} started while server {running} still ran")
                running = pid
            elif event == "exit":
                running = None

    def start_quit(self, desktop, shell):
        """Asks the instance to quit without waiting; returns once its server saw its input end."""
        server = self.servers(desktop)[-1]
        shell.send_signal(signal.SIGTERM)
        wait_for(lambda: (server, "end-of-input", "") in self.events(desktop), "the server's input to end")
        return server

    def quit_last(self, desktop, shell):
        result, _ = desktop.run("--quit")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsNotNone(shell.poll(), "--quit returned while the instance still ran")
        self.assertEqual(shell.returncode, 0)
        self.assert_one_server_at_a_time(desktop)
        self.assertEqual(desktop.leftovers(), [])

    def test_quit_returns_once_the_instance_and_its_server_are_gone(self):
        desktop = self.session()
        shell = desktop.start()
        desktop.wait_ready(shell)
        server = self.servers(desktop)[0]
        # The instance lock is the shell's alone: the server never holds it.
        lock = os.path.join(desktop.env["XDG_RUNTIME_DIR"], APP_ID + ".lock")

        def holds_lock(pid):
            return any(os.readlink(f"/proc/{pid}/fd/{fd}") == lock for fd in os.listdir(f"/proc/{pid}/fd"))

        self.assertTrue(holds_lock(shell.pid))
        self.assertFalse(holds_lock(server))
        result, _ = desktop.run("--quit")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        # Nothing is waited for here: both must be gone when --quit returns.
        self.assertIsNotNone(shell.poll(), "the shell still runs")
        self.assertTrue(process_gone(server), "the server still runs")
        self.assertEqual(self.events(desktop)[-1], (server, "exit", ""))
        result, _ = desktop.run("--quit")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("not running", result.stderr)

    def test_a_link_right_after_quit_reaches_a_new_server(self):
        # What a script does: pellix --quit && pellix LINK.
        desktop = self.session()
        first = desktop.start()
        desktop.wait_ready(first)
        result, _ = desktop.run("--quit")
        self.assertEqual(result.returncode, 0, result.stderr)
        second = desktop.start("pellix://after/quit?x=1")
        endpoint = desktop.wait_ready(second)
        wait_for(lambda: desktop.opened()[-1:] == [endpoint], "the new page to open after the link")
        old, new = self.servers(desktop)
        self.assertEqual(self.links_by_server(desktop), {old: [], new: ["pellix://after/quit?x=1"]})
        self.quit_last(desktop, second)

    def test_a_launch_during_a_quit_waits_for_the_end_and_becomes_the_instance(self):
        rows = {
            "links": ["pellix://during/1?t=1", "quorvane://during/2"],
            "--open": ["--open"],
            "nothing": [],
        }
        for name, args in rows.items():
            with self.subTest(launch=name):
                desktop = self.session()
                first = desktop.start()
                desktop.wait_ready(first)
                self.start_quit(desktop, first)
                second = desktop.start(*args)
                endpoint = desktop.wait_ready(second)
                # What a launch that waits for a quitting instance promises: it becomes the instance only once
                # that process has ended, not when it gave its lock back (a moment before; long under
                # AddressSanitizer), and so after its server too.
                self.assertEqual(first.poll(), 0)
                self.assert_one_server_at_a_time(desktop)
                wait_for(lambda: desktop.opened()[-1:] == [endpoint], "the new instance's page")
                old, new = self.servers(desktop)
                links = [arg for arg in args if not arg.startswith("-")]
                wait_for(lambda: self.links_by_server(desktop)[new] == links, "the links at the new server")
                self.assertEqual(self.links_by_server(desktop)[old], [])
                self.assertNotIn("pellix:", read_text(first.err_path))
                self.quit_last(desktop, second)

    def test_quit_and_a_link_at_once_stop_only_the_instance_that_ran(self):
        # pellix --quit & pellix LINK, and a second --quit in the same window, while the server takes its time
        # to leave: each --quit ends with 0 once the instance it asked has ended; the launch that waited
        # becomes the next instance, and no --quit stops that one, so its link is kept.
        desktop = self.session()
        first = desktop.start()
        desktop.wait_ready(first)
        old = self.servers(desktop)[0]
        quit = desktop.start("--quit")
        wait_for(lambda: (old, "end-of-input", "") in self.events(desktop), "the quit to begin")
        second = desktop.start("pellix://kept/after?quit=1")
        again = desktop.start("--quit")
        for launch in (quit, again):
            self.assertEqual(desktop.wait_exit(launch), 0, read_text(launch.err_path))
            self.assertEqual(read_text(launch.err_path), "")
            self.assertIsNotNone(first.poll(), "--quit returned while the instance it asked still ran")
        endpoint = desktop.wait_ready(second)
        wait_for(lambda: desktop.opened()[-1:] == [endpoint], "the new instance's page")
        self.assertIsNone(second.poll(), "a --quit stopped the next instance")
        new = self.servers(desktop)[1]
        self.assertEqual(self.links_by_server(desktop), {old: [], new: ["pellix://kept/after?quit=1"]})
        self.quit_last(desktop, second)

    def test_open_over_d_bus_during_a_quit_is_refused_and_never_forwarded(self):
        desktop = self.session()
        shell = desktop.start()
        desktop.wait_ready(shell)
        owner = re.search(r"'(:[\d.]+)'", desktop.gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                         "org.freedesktop.DBus.GetNameOwner", APP_ID).stdout).group(1)
        self.start_quit(desktop, shell)
        # A sender that resolved the name before the quit began reaches the instance itself: refused, and told.
        secret = "pellix://user:pw@refused.example/secret/path?token=t0k"
        calls = [{"open": [secret], "destination": owner},
                 {"action": "open", "destination": owner},
                 {"open": ["pellix://user:pw@dropped.example/secret/path?token=t0k"], "destination": owner,
                  "no_reply": True},
                 {"open": ["pellix://by/name"]}]
        result = subprocess.run([SYSTEM_PYTHON, os.path.join(HERE, "dbus_call.py")], input=json.dumps(calls),
                                env=desktop.env, capture_output=True, text=True, timeout=BOUND)
        self.assertEqual(result.returncode, 0, result.stderr)
        refused, action, sent, by_name = json.loads(result.stdout)
        self.assertIn("app.pellix.Pellix.Error.Quitting", refused)
        self.assertIn("app.pellix.Pellix.Error.Quitting", action)
        self.assertEqual(sent, "sent")
        # The name was given up at the start of the quit: nobody owns it any more.
        self.assertRegex(by_name, "NameHasNoOwner|ServiceUnknown")
        self.assertEqual(desktop.wait_exit(shell), 0)
        # The message that expected no answer is named on standard error by scheme and host only.
        err = read_text(shell.err_path)
        self.assertEqual([line for line in err.splitlines() if line.startswith("pellix:")],
                         ["pellix: dropped the link to pellix://dropped.example: Pellix is quitting"])
        for part in ("secret", "t0k", "pw"):
            self.assertNotIn(part, err)
        self.assertEqual(self.links_by_server(desktop), {self.servers(desktop)[0]: []})
        self.assertEqual(desktop.opened(), [desktop.opened()[0]])

    def test_the_desktop_starts_a_new_instance_for_a_link_sent_during_a_quit(self):
        # D-Bus activation, as the desktop's own routes use it: the bus starts `pellix --gapplication-service`
        # for a message to a name that nobody owns, and holds the message until the name has an owner.
        services = tempfile.mkdtemp(prefix="pellix-services-")
        self.addCleanup(shutil.rmtree, services, True)
        desktop = self.session(service_dirs=[services])
        with open(os.path.join(services, APP_ID + ".service"), "w") as f:
            f.write(f"[D-BUS Service]\nName={APP_ID}\nExec={desktop.executable} --gapplication-service\n")
        shell = desktop.start()
        desktop.wait_ready(shell)
        self.start_quit(desktop, shell)
        result = desktop.gdbus(APP_ID, APP_PATH, "org.freedesktop.Application.Open", "['pellix://activated/x?y=1']",
                               "{}")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(desktop.wait_exit(shell), 0)
        wait_for(lambda: len(self.servers(desktop)) == 2 and self.links_by_server(desktop)[self.servers(desktop)[1]],
                 "the link at a new server")
        old, new = self.servers(desktop)
        self.assertEqual(self.links_by_server(desktop), {old: [], new: ["pellix://activated/x?y=1"]})
        result, _ = desktop.run("--quit")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(process_gone(new))
        self.assert_one_server_at_a_time(desktop)
        wait_for(lambda: not desktop.leftovers(), "the activated Pellix to end")

    def test_two_launches_at_the_same_moment_make_one_instance(self):
        desktop = self.session()
        batches = [["pellix://first/1", "pellix://first/2"], ["quorvane://second/1", "quorvane://second/2"]]
        launches = [desktop.start(*batch) for batch in batches]
        # One hands its links over and exits; the other is the instance.
        wait_for(lambda: any(launch.poll() is not None for launch in launches), "one launch to hand over")
        ended = [launch for launch in launches if launch.poll() is not None]
        self.assertEqual(len(ended), 1)
        self.assertEqual(ended[0].returncode, 0, read_text(ended[0].err_path))
        instance = next(launch for launch in launches if launch.poll() is None)
        desktop.wait_ready(instance)
        wait_for(lambda: len(desktop.links_received()) == 4, "all four links")
        received = desktop.links_received()
        for batch in batches:
            self.assertEqual([link for link in received if link in batch], batch)
        self.assertEqual(len(self.servers(desktop)), 1)
        self.quit_last(desktop, instance)


ICON_PATH = MENU_PATH.rsplit("/", 1)[0]


def menu_layout(desktop):
    result = desktop.gdbus(APP_ID, MENU_PATH, "com.canonical.dbusmenu.GetLayout", "0", "-1", "[]")
    if result.returncode != 0:
        return None
    entries = []
    for match in re.finditer(r"<\((\d+), \{([^}]*)\}, @av \[\]\)>", result.stdout):
        properties = match.group(2)
        label = re.search(r"'label': <'([^']*)'>", properties)
        kind = "separator" if "'separator'" in properties else (label.group(1) if label else "")
        entries.append((int(match.group(1)), kind))
    return entries or None


def tray_description(desktop):
    """What a screen reader says for the tray icon (its accessible description), or None."""
    result = desktop.gdbus(APP_ID, ICON_PATH, "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem",
                           "IconAccessibleDesc")
    # GVariant's text form quotes a string holding ' in double quotes.
    found = re.search(r"""<(?:'([^']*)'|"([^"]*)")>""", result.stdout) if result.returncode == 0 else None
    return (found.group(1) or found.group(2)) if found else None


class TrayTest(ShellTestCase):
    labels = ("gui",)

    def test_tray_menu_lists_the_entries_and_runs_them_in_the_users_language(self):
        # The language's variables, the menu's labels ('_' before the access key) and the icon's description.
        languages = {
            "English": ({}, "_Open Pellix", "_Quit Pellix", "Pellix is running"),
            "German": ({"LANGUAGE": "de"}, "_Pellix öffnen", "P_ellix beenden", "Pellix läuft"),
            "French, second in LANGUAGE's list": ({"LANGUAGE": "xx:fr"}, "_Ouvrir Pellix", "_Quitter Pellix",
                                                     "Pellix est en cours d'exécution"),
            "an unknown language": ({"LANGUAGE": "xx"}, "_Open Pellix", "_Quit Pellix", "Pellix is running"),
        }
        for language, (env, open_label, quit_label, description) in languages.items():
            with self.subTest(language=language):
                desktop, shell, endpoint = self.start_ready_shell(display=True, env=env)
                wait_for(lambda: desktop.opened() == [endpoint], "the page to open at readiness")
                layout = wait_for(lambda: menu_layout(desktop), "the tray menu on the bus")
                self.assertEqual([kind for _, kind in layout], [open_label, "separator", quit_label])
                self.assertEqual(wait_for(lambda: tray_description(desktop), "the icon's description"), description)
                ids = {kind: item for item, kind in layout}

                def click(label):
                    result = desktop.gdbus(APP_ID, MENU_PATH, "com.canonical.dbusmenu.Event", str(ids[label]),
                                           "clicked", "<int32 0>", "0")
                    self.assertEqual(result.returncode, 0, result.stderr)

                click(open_label)
                wait_for(lambda: desktop.opened() == [endpoint] * 2, "the page after Open Pellix")
                click(quit_label)
                self.assert_clean_exit(desktop, shell)
                desktop.close()


def tray_icon(desktop):
    """The tray icon's name and icon theme folder as the tray reads them from the bus, or None."""
    result = desktop.gdbus(APP_ID, ICON_PATH, "org.freedesktop.DBus.Properties.GetAll", "org.kde.StatusNotifierItem")
    if result.returncode != 0:
        return None
    name = re.search(r"'IconName': <'([^']*)'>", result.stdout)
    folder = re.search(r"'IconThemePath': <'([^']*)'>", result.stdout)
    return (name.group(1) if name else None, folder.group(1) if folder else "")


class TrayIconTest(ShellTestCase):
    labels = ("gui",)

    def test_own_icon_in_every_layout_and_a_middle_click_opens_the_page(self):
        icon = os.path.join("hicolor", "scalable", "apps", f"{APP_ID}.svg")
        build_bundle_icon = os.path.join(os.path.dirname(PELLIX), "bundle", "Pellix", "icons", icon)
        self.assertTrue(os.path.isfile(build_bundle_icon), "the build's bundle holds no icon")
        # Where the program is, where its icon is (None: nowhere), and the icon theme folder the tray gets.
        layouts = {
            "bundle of the build": ("Pellix", "Pellix/icons", "Pellix/icons"),
            "installed or unpacked prefix": ("prefix/lib/pellix", "prefix/share/icons", "prefix/share/icons"),
            "no icon anywhere": ("Pellix", None, None),
        }
        for display, layout in [(True, name) for name in layouts] + [("wayland", "bundle of the build")]:
            with self.subTest(display=display, layout=layout):
                folder, theme, expected_theme = layouts[layout]
                desktop = Desktop(self, display=display)
                desktop.make_bundle(folder=folder)
                if theme:
                    os.makedirs(os.path.dirname(os.path.join(desktop.root, theme, icon)))
                    shutil.copy2(build_bundle_icon, os.path.join(desktop.root, theme, icon))
                shell = desktop.start()
                endpoint = desktop.wait_ready(shell)
                wait_for(lambda: desktop.opened() == [endpoint], "the page to open at readiness")
                name, theme_folder = wait_for(lambda: tray_icon(desktop), "the tray icon on the bus")
                if expected_theme:
                    self.assertEqual((name, theme_folder), (APP_ID, os.path.join(desktop.root, expected_theme)))
                else:
                    self.assertEqual((name, theme_folder), ("applications-internet", ""))
                # A middle click on the icon (the tray's secondary activation) opens the page again.
                result = desktop.gdbus(APP_ID, ICON_PATH, "org.kde.StatusNotifierItem.SecondaryActivate", "0", "0")
                self.assertEqual(result.returncode, 0, result.stderr)
                wait_for(lambda: desktop.opened() == [endpoint] * 2, "the page after a middle click")
                shell.send_signal(signal.SIGTERM)
                self.assert_clean_exit(desktop, shell)
                desktop.close()


class AlertTest(ShellTestCase):
    labels = ("gui",)

    def alert_window(self, desktop):
        # xdotool waits for the window itself; `timeout` bounds it.
        result = subprocess.run(["timeout", str(int(BOUND)), "xdotool", "search", "--sync", "--onlyvisible",
                                 "--name", "^Pellix$"], env=desktop.env, capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, "the alert did not appear")
        return result.stdout.split()[0]

    def start_accessibility_bus(self, desktop):
        """The session's accessibility bus, so that GTK exports the alert's accessibility tree."""
        del desktop.env["NO_AT_BRIDGE"]
        launcher = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env=desktop.env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        desktop.services.insert(0, launcher)  # ended before the bus it registers on
        wait_for(lambda: "true" in desktop.gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus.NameHasOwner", "org.a11y.Bus").stdout,
                 "the accessibility bus")

    def read_alert(self, desktop, *press, texts=(*ALERT_TEXTS, r"https://\S+[^.]\.$")):
        """What the user reads: the two texts of the one alert, through the accessibility tree: `texts` are the
        message, the start of the informative text and a pattern of its rest. With `press` ("--press",
        BUTTON), the button is then pressed; returns the helper's answer."""
        result = subprocess.run([SYSTEM_PYTHON, os.path.join(HERE, "atspi_texts.py"), "pellix", str(BOUND), *press],
                                env=desktop.env, capture_output=True, text=True, timeout=BOUND + 10)
        self.assertEqual(result.returncode, 0, result.stderr)
        answer = json.loads(result.stdout)
        windows = answer["windows"]
        self.assertEqual(len(windows), 1, windows)
        read = windows[0]["texts"]
        self.assertEqual(windows[0]["role"], "alert")
        self.assertIn(texts[0], read)
        informative = [text for text in read if texts[1] in text]
        self.assertEqual(len(informative), 1, read)
        self.assertRegex(informative[0], "^" + re.escape(texts[1]) + texts[2])
        return answer

    def test_alert_texts_in_the_users_language(self):
        # The message, the start of the informative text and its rest, as a screen reader reads them.
        languages = {
            "de": ("Pellix konnte nicht starten", "Laden Sie Pellix von ",
                   r"https://\S+ herunter und installieren Sie es neu\.$"),
            "ja": ("Pellix を起動できませんでした", "https://", r"\S+ から Pellix をダウンロードして再インストールしてください。$"),
        }
        for language, texts in languages.items():
            with self.subTest(language=language):
                desktop = Desktop(self, display=True, env={"LANGUAGE": language})
                self.start_accessibility_bus(desktop)
                desktop.make_bundle(runtime=False)
                shell = desktop.start()
                window = self.alert_window(desktop)
                self.read_alert(desktop, texts=texts)
                for command in (["windowfocus", "--sync", window], ["key", "Return"]):
                    subprocess.run(["xdotool", *command], env=desktop.env, check=True, timeout=BOUND)
                self.assertEqual(desktop.wait_exit(shell), 1)
                desktop.close()

    def test_alert_waits_for_the_user_then_the_shell_exits_1(self):
        desktop = Desktop(self, display=True)
        self.start_accessibility_bus(desktop)
        desktop.make_bundle(runtime=False)
        shell = desktop.start()
        window = self.alert_window(desktop)
        self.assertIsNone(shell.poll())
        self.read_alert(desktop)
        # And what the user sees: a screenshot of the display, kept for CI.
        os.makedirs(ARTIFACTS, exist_ok=True)
        screenshot = os.path.join(ARTIFACTS, "alert.png")
        subprocess.run(["import", "-window", "root", screenshot], env=desktop.env, check=True, timeout=BOUND)
        self.assertGreater(os.path.getsize(screenshot), 1000)
        self.assertIsNone(shell.poll())
        for command in (["windowfocus", "--sync", window], ["key", "Return"]):
            subprocess.run(["xdotool", *command], env=desktop.env, check=True, timeout=BOUND)
        self.assertEqual(desktop.wait_exit(shell), 1)
        self.assertNotIn(ALERT_TEXTS[0], read_text(shell.err_path))

    def test_alert_on_a_wayland_session_without_x_waits_for_ok_then_the_shell_exits_1(self):
        desktop = Desktop(self, display="wayland")
        self.assertNotIn("DISPLAY", desktop.env)
        self.start_accessibility_bus(desktop)
        desktop.make_bundle(runtime=False)
        shell = desktop.start()
        # No X tool sees a Wayland window: the alert is read, and its button pressed, through the
        # accessibility tree alone.
        answer = self.read_alert(desktop, "--press", "OK")
        self.assertTrue(answer["pressed"], answer)
        self.assertEqual(desktop.wait_exit(shell), 1)
        self.assertNotIn(ALERT_TEXTS[0], read_text(shell.err_path))

    def test_without_the_display_module_the_alert_texts_go_to_standard_error(self):
        desktop = Desktop(self, display=True)
        desktop.make_bundle(runtime=False,
                            modules=tuple(module for module in MODULES if module != "libpellix-desktop-ui.so"))
        result, _ = desktop.run()
        self.assertEqual(result.returncode, 1)
        lines = result.stderr.splitlines()
        self.assertIn(ALERT_TEXTS[0], lines)
        self.assertEqual(len([line for line in lines if line.startswith("pellix: no tray and no dialogs: ")]), 1,
                         result.stderr)

    def test_a_launch_while_the_alert_is_up_is_refused_with_the_reason(self):
        desktop = Desktop(self, display=True)
        desktop.make_bundle(runtime=False)
        shell = desktop.start()
        self.alert_window(desktop)
        # Its link would be lost with an instance that cannot start its server: the launch says so and
        # fails, at once, as on every platform.
        for args in (["pellix://while/alert"], [], ["--open"]):
            with self.subTest(args=args):
                result, seconds = desktop.run(*args)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("pellix: the running Pellix did not take the request: it could not start its server",
                              result.stderr)
                self.assertLess(seconds, BOUND / 2)
        self.assertIsNone(shell.poll())
        shell.send_signal(signal.SIGTERM)
        self.assertEqual(desktop.wait_exit(shell), 1)

    def test_termination_signal_closes_the_alert(self):
        desktop = Desktop(self, display=True)
        desktop.make_bundle(runtime=False)
        shell = desktop.start()
        self.alert_window(desktop)
        shell.send_signal(signal.SIGTERM)
        self.assertEqual(desktop.wait_exit(shell), 1)


if __name__ == "__main__":
    main()
