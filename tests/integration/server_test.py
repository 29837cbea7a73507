#!/usr/bin/env python3
"""The whole life of the server child, with the real `pellix` binary and the real Node.js.

Each case builds a bundle in a temporary folder: a copy of the program, `node` a link to the machine's
Node.js, and the test server (fixtures/test-server.js) as the desktop server, in the mode the case sets
with PELLIX_TEST_MODE. The test server reports what it was started with (PELLIX_TEST_DUMP) and when its
input ended and which signals it got (PELLIX_TEST_EVENTS); on request it first starts helpers that ignore
SIGTERM (fixtures/tree-helper.js), which report their process ids and signals (PELLIX_TEST_TREE). Each case
has its own D-Bus session bus and XDG home; without a display the startup alert goes to standard error.
Every process is ended in the cleanup, including servers that outlive their shell.

Run one group with:
  PELLIX_BINARY=build/dev/pellix PELLIX_NODE=$(command -v node) python3 tests/integration/server_test.py -v QuitTest
"""
import json
import os
import signal
import time
import unittest

from shellharness import (ALERT_TEXTS, APP_ID, APP_PATH, BOUND, HERE, Desktop, main, process_gone, read_text, require,
                          wait_for)

NODE = os.environ.get("PELLIX_NODE", "")
TEST_SERVER = os.path.join(HERE, "fixtures", "test-server.js")
BANNER_ENDPOINT = "http://127.0.0.1:4567"  # the port the test server names by default; nothing listens
CONSOLE_OUTPUT = f"Pellix listening on {BANNER_ENDPOINT}\n"
TREE_HELPER = os.path.join(HERE, "fixtures", "tree-helper.js")
# What the test server starts with helpers: one in its process group, one that left it for a session of its
# own (setsid), and that one's child.
HELPERS = ("group-helper", "session-helper", "session-helper-child")
STOP_DELAY = 5.0  # seconds the shell gives a server between the end of its input and the stop request
KILL_GRACE = 2.0  # seconds between the stop request and the kill of what remains of the server's tree


class Session:
    """One shell on a bundle with the test server in `mode`."""

    def __init__(self, test, mode, display=False, env=None, args=(), own_group=False, via_link=False, browser=None,
                 helpers=False):
        self.desktop = Desktop(test, display=display, browser=browser)
        self.bundle = self.desktop.make_bundle(node=NODE, script=TEST_SERVER)
        program = None
        if via_link:
            os.makedirs(os.path.join(self.desktop.root, "bin"))
            program = os.path.join(self.desktop.root, "bin", "pellix")
            os.symlink(os.path.join(self.bundle, "pellix"), program)
        self.dump_path = os.path.join(self.desktop.root, "server-dump.json")
        self.events_path = os.path.join(self.desktop.root, "server-events.txt")
        self.tree_path = os.path.join(self.desktop.root, "server-tree.txt")
        self.env = dict(self.desktop.env, PELLIX_TEST_MODE=mode, PELLIX_TEST_DUMP=self.dump_path,
                        PELLIX_TEST_EVENTS=self.events_path)
        if helpers:
            self.env.update(PELLIX_TEST_HELPERS=TREE_HELPER, PELLIX_TEST_TREE=self.tree_path)
        self.env.update(env or {})
        self.started = time.monotonic()
        self.shell = self.desktop.start(*args, env=self.env, program=program, own_group=own_group)
        self._server = None

    def server(self):
        """What the server reported at its start; waits for it. Its process group is ended at cleanup."""
        if self._server is None:
            wait_for(lambda: os.path.exists(self.dump_path), "the server to start")
            with open(self.dump_path) as f:
                self._server = json.load(f)
            self.desktop.kill_group_at_end(self._server["pgid"])
        return self._server

    def events(self):
        """[(event, seconds since the epoch)] in the order the server saw them."""
        lines = read_text(self.events_path).splitlines()
        return [(name, int(ms) / 1000) for name, ms in (line.split() for line in lines)]

    def event_names(self):
        return [name for name, _ in self.events()]

    def helpers(self):
        """{name: process id} of the helpers the server started; waits for all of them."""
        def started():
            lines = [line.split() for line in read_text(self.tree_path).splitlines()]
            found = {words[0]: int(words[2]) for words in lines if len(words) == 3 and words[1] == "started"}
            return found if len(found) == len(HELPERS) else None
        return wait_for(started, "the server's helpers")

    def helper_sigterms(self):
        """{name: how many SIGTERMs it got} for each helper."""
        lines = read_text(self.tree_path).splitlines()
        return {name: lines.count(f"{name} SIGTERM") for name in HELPERS}

    def wait_ready(self):
        return self.desktop.wait_ready(self.shell)

    def wait_exit(self, timeout=BOUND):
        return self.desktop.wait_exit(self.shell, timeout)

    def stdout(self):
        return read_text(self.shell.out_path)

    def stderr(self):
        return read_text(self.shell.err_path)


def setUpModule():
    require("PELLIX_BINARY", "the built pellix program")
    require("PELLIX_NODE", "the Node.js program")


class ServerTestCase(unittest.TestCase):
    def assert_orderly_quit(self, session):
        """Exit status 0, no alert, and a server that left at the end of its input without any signal."""
        self.assertEqual(session.wait_exit(), 0, session.stderr())
        self.assertNotIn(ALERT_TEXTS[0], session.stderr())
        server = session.server()
        wait_for(lambda: process_gone(server["pid"]), "the server to end")
        self.assertEqual(session.event_names(), ["end-of-input"])

    def assert_alert_and_exit_1(self, session):
        self.assertEqual(session.wait_exit(), 1, session.stderr())
        lines = session.stderr().splitlines()
        # One alert, never two: each of its texts once.
        self.assertEqual(lines.count(ALERT_TEXTS[0]), 1, session.stderr())
        self.assertEqual(len([line for line in lines if line.startswith(ALERT_TEXTS[1])]), 1, session.stderr())


class ChildStartTest(ServerTestCase):
    def test_console_line_once_on_stdout_and_the_page_opens(self):
        session = Session(self, "wait")
        self.assertEqual(session.wait_ready(), BANNER_ENDPOINT)
        wait_for(lambda: session.desktop.opened() == [BANNER_ENDPOINT], "the page to open")
        session.shell.send_signal(signal.SIGTERM)
        self.assert_orderly_quit(session)
        # The server's own banner went to the shell, not to the terminal.
        self.assertEqual(session.stdout(), CONSOLE_OUTPUT)
        self.assertNotIn("Pellix listening", session.stderr())
        self.assertEqual(session.desktop.opened(), [BANNER_ENDPOINT])

    def test_server_gets_the_shell_environment_directory_and_arguments_in_every_language(self):
        # Inherited values of the two variables are replaced; everything else passes as it is, including
        # values with '=' and a line feed. The shell runs through a link, as from bin/ of an install. In another
        # language the server gets the same: the shell takes the user's language for itself alone, and the
        # console line, which programs read, stays English.
        inherited = {"PELLIX_DESKTOP_PORT": "8080", "PELLIX_APP_EXE": "/somewhere/else",
                     "PELLIX_TEST_ODD": "a=b\nc  d", "PELLIX_TEST_EMPTY": ""}
        for language in ({}, {"LANGUAGE": "de", "LC_ALL": "C.UTF-8", "LC_NUMERIC": "C.UTF-8"}):
            with self.subTest(language=language):
                self.check_server_start(dict(inherited, **language))

    def check_server_start(self, inherited):
        session = Session(self, "wait", env=inherited, via_link=True)
        session.wait_ready()
        server = session.server()

        real_bundle = os.path.realpath(session.bundle)
        expected = dict(session.env, PELLIX_DESKTOP_PORT="0", PELLIX_APP_EXE=os.path.join(real_bundle, "pellix"))
        received = dict(entry.split("=", 1) for entry in server["environ"])
        self.assertEqual(received, expected)
        self.assertNotIn("GDK_GL", received)
        app = os.path.join(real_bundle, "resources", "app")
        self.assertEqual(server["cwd"], app)
        self.assertEqual(server["argv"], [os.path.join(real_bundle, "node"),
                                          os.path.join(app, "dist", "src", "bin", "desktop.js")])
        # Its own process group, started by the shell; input and output are pipes to the shell, and
        # standard error is the shell's.
        self.assertEqual(server["pgid"], server["pid"])
        self.assertEqual(server["ppid"], session.shell.pid)
        fds = {entry["fd"]: entry["target"] for entry in server["fds"]}
        self.assertTrue(fds[0].startswith("pipe:"), fds)
        self.assertTrue(fds[1].startswith("pipe:"), fds)
        self.assertEqual(fds[2], os.path.realpath(session.shell.err_path))

        session.shell.send_signal(signal.SIGTERM)
        self.assert_orderly_quit(session)
        self.assertEqual(session.stdout(), CONSOLE_OUTPUT)

    def test_server_standard_error_reaches_the_shell_standard_error(self):
        session = Session(self, "stderr")
        session.wait_ready()
        wait_for(lambda: "test server: a line on standard error\n" in session.stderr(), "the server's line")
        session.shell.send_signal(signal.SIGTERM)
        self.assert_orderly_quit(session)
        self.assertEqual(session.stdout(), CONSOLE_OUTPUT)


class DisplayEnvironmentTest(ServerTestCase):
    labels = ("gui",)

    def test_gdk_gl_is_passed_on_only_when_the_user_set_it(self):
        # With a display the shell sets GDK_GL for its own GTK; the server must not see that.
        for user_value in (None, "disable"):
            with self.subTest(GDK_GL=user_value):
                env = {} if user_value is None else {"GDK_GL": user_value}
                session = Session(self, "wait", display=True, env=env)
                session.wait_ready()
                received = dict(entry.split("=", 1) for entry in session.server()["environ"])
                self.assertEqual(received.get("GDK_GL"), user_value)
                self.assertEqual(received["DISPLAY"], session.desktop.env["DISPLAY"])
                session.shell.send_signal(signal.SIGTERM)
                self.assert_orderly_quit(session)


class QuitTest(ServerTestCase):
    def test_every_quit_path_closes_the_input_first_and_exits_0(self):
        def action(session):
            result = session.desktop.gdbus(APP_ID, APP_PATH, "org.freedesktop.Application.ActivateAction", "quit",
                                           "[]", "{}")
            self.assertEqual(result.returncode, 0, result.stderr)

        def option(session):
            result, _ = session.desktop.run("--quit")
            self.assertEqual(result.returncode, 0, result.stderr)

        def signal_to_shell(number):
            return lambda session: session.shell.send_signal(number)

        def ctrl_c(session):
            # A terminal sends SIGINT to its whole foreground process group: the shell leads one here,
            # and the server, in a group of its own, must not get it.
            os.killpg(session.shell.pid, signal.SIGINT)

        paths = {
            "quit action": (action, False),
            "--quit": (option, False),
            "SIGTERM": (signal_to_shell(signal.SIGTERM), False),
            "SIGINT": (signal_to_shell(signal.SIGINT), False),
            "SIGHUP": (signal_to_shell(signal.SIGHUP), False),
            "Ctrl-C to the process group": (ctrl_c, True),
        }
        for name, (quit, own_group) in paths.items():
            with self.subTest(path=name):
                session = Session(self, "wait", own_group=own_group)
                session.wait_ready()
                session.server()
                quit(session)
                self.assert_orderly_quit(session)
                self.assertEqual(session.stdout(), CONSOLE_OUTPUT)


    def test_a_browser_left_open_does_not_hold_the_server_input_open(self):
        # The browser that the shell starts stays open (it sleeps after recording its URL). Had it inherited
        # the shell's end of the server's input, the server would not see that input end at the quit, and
        # the shell would wait out its 5 s and stop the server instead.
        browser = ('#!/bin/sh\nprintf "%s\\n" "$1" >> "$PELLIX_TEST_SESSION/opened.txt"\n'
                   'echo $$ > "$PELLIX_TEST_SESSION/browser.pid"\nexec sleep 300\n')
        session = Session(self, "wait", browser=browser)
        session.wait_ready()
        wait_for(lambda: session.desktop.opened() == [BANNER_ENDPOINT], "the page to open")
        pid_file = os.path.join(session.desktop.root, "browser.pid")
        browser_pid = int(wait_for(lambda: read_text(pid_file).strip(), "the browser to start"))
        server = session.server()
        # Neither of the server's pipes reaches the browser.
        pipes = {entry["target"] for entry in server["fds"] if entry["fd"] in (0, 1)}
        held = {os.readlink(f"/proc/{browser_pid}/fd/{fd}") for fd in os.listdir(f"/proc/{browser_pid}/fd")}
        self.assertEqual(pipes & held, set())

        asked = time.monotonic()
        session.shell.send_signal(signal.SIGTERM)
        self.assertEqual(session.wait_exit(), 0, session.stderr())
        self.assertLess(time.monotonic() - asked, STOP_DELAY / 2)
        self.assert_orderly_quit(session)
        self.assertFalse(process_gone(browser_pid), "the browser was still meant to be open")


class UnexpectedExitTest(ServerTestCase):
    def test_server_exit_outside_a_quit_shows_the_alert_and_exits_1(self):
        def kill_server(number):
            def run(session):
                session.wait_ready()
                os.kill(session.server()["pid"], number)
            return run

        def after_readiness(session):
            session.wait_ready()

        before = "pellix: the server ended before it was ready: "
        after = "pellix: the server ended unexpectedly: "
        # Each case with the one line that says how the server ended.
        cases = {
            "exits 0 at once": ({"PELLIX_TEST_MODE": "exit"}, None, before + "it exited with status 0"),
            "exits 3 at once": ({"PELLIX_TEST_MODE": "exit", "PELLIX_TEST_STATUS": "3"}, None,
                                before + "it exited with status 3"),
            "kills itself after readiness": ({"PELLIX_TEST_MODE": "signal", "PELLIX_TEST_DELAY_MS": "500"},
                                             after_readiness, after + "it was ended by signal 9"),
            "killed with SIGKILL": ({}, kill_server(signal.SIGKILL), after + "it was ended by signal 9"),
            "stopped with SIGTERM": ({}, kill_server(signal.SIGTERM), after + "it was ended by signal 15"),
        }
        for name, (env, action, line) in cases.items():
            with self.subTest(case=name):
                session = Session(self, env.get("PELLIX_TEST_MODE", "wait"), env=env)
                if action:
                    action(session)
                self.assert_alert_and_exit_1(session)
                self.assertEqual([entry for entry in session.stderr().splitlines() if entry.startswith("pellix:")],
                                 [line], session.stderr())
                self.assertEqual(session.stdout(), CONSOLE_OUTPUT if action else "")
                wait_for(lambda: process_gone(session.server()["pid"]), "the server to be gone")


class ShellKilledTest(ServerTestCase):
    def test_server_ends_within_a_second_of_a_killed_shell(self):
        # "wait": the end of input and the parent-death signal both stop it, whichever comes first;
        # "ignore-eof": only the signal does.
        for mode, expected_events in (("wait", set()), ("ignore-eof", {"SIGTERM"})):
            with self.subTest(mode=mode):
                session = Session(self, mode)
                session.wait_ready()
                server = session.server()
                session.shell.kill()
                session.wait_exit()
                killed = time.monotonic()
                wait_for(lambda: process_gone(server["pid"]), "the server to end", timeout=1.0)
                self.assertLess(time.monotonic() - killed, 1.0)
                self.assertEqual(processes_in_group(server["pgid"]), [])
                self.assertTrue(expected_events.issubset(session.event_names()), session.events())


class StopRequestTest(ServerTestCase):
    """Servers that do not leave at the end of their input: each case takes about 5 s."""

    labels = ("slow",)

    def test_server_ignoring_the_end_of_input_is_stopped_after_5_s(self):
        session = Session(self, "ignore-eof")
        session.wait_ready()
        server = session.server()
        session.shell.send_signal(signal.SIGTERM)
        self.assertEqual(session.wait_exit(), 0, session.stderr())
        self.assertNotIn(ALERT_TEXTS[0], session.stderr())
        wait_for(lambda: process_gone(server["pid"]), "the server to end")
        events = session.events()
        self.assertEqual([name for name, _ in events], ["end-of-input", "SIGTERM"])
        waited = events[1][1] - events[0][1]
        # The deadline is 5 s after the input closed, checked every 0.1 s; the rest is a busy machine.
        self.assertGreaterEqual(waited, STOP_DELAY - 0.1)
        self.assertLess(waited, STOP_DELAY + 2.0)

    def test_server_ignoring_sigterm_too_gets_one_stop_request_and_is_killed(self):
        session = Session(self, "ignore-sigterm")
        session.wait_ready()
        server = session.server()
        asked = time.monotonic()
        session.shell.send_signal(signal.SIGTERM)
        self.assertEqual(session.wait_exit(), 0, session.stderr())
        took = time.monotonic() - asked
        self.assertNotIn(ALERT_TEXTS[0], session.stderr())
        self.assertGreaterEqual(took, STOP_DELAY + KILL_GRACE - 0.1)
        self.assertLess(took, STOP_DELAY + KILL_GRACE + 2.0)
        # Killed and reaped before the shell ended: so the parent-death signal never came on top of the one
        # stop request, 5 s after the end of input.
        self.assertTrue(process_gone(server["pid"]))
        events = session.events()
        self.assertEqual([name for name, _ in events], ["end-of-input", "SIGTERM"])
        self.assertGreaterEqual(events[1][1] - events[0][1], STOP_DELAY - 0.1)


class ProcessTreeTest(ServerTestCase):
    """A server that started helpers which ignore SIGTERM, one of them in a session of its own with a child:
    nothing of that tree outlives the shell, whichever way the run ends."""

    labels = ("slow",)

    def assert_tree_gone(self, session, helpers):
        # Checked the moment the shell has ended: nothing was left to end later.
        for name, pid in [("server", session.server()["pid"]), *helpers.items()]:
            self.assertTrue(process_gone(pid), f"the {name} ({pid}) outlived the shell")
        # Each helper got the one stop request, ignored it, and was killed after the grace.
        self.assertEqual(session.helper_sigterms(), {name: 1 for name in HELPERS})

    def test_orderly_quit_ends_the_whole_tree(self):
        def sigterm(session):
            session.shell.send_signal(signal.SIGTERM)

        def option(session):
            result, _ = session.desktop.run("--quit")
            self.assertEqual(result.returncode, 0, result.stderr)

        # server mode, how the quit is asked, SIGTERMs the server gets, seconds the quit takes
        cases = {
            "server leaves at the end of input, SIGTERM to the shell": ("wait", sigterm, 0, KILL_GRACE),
            "server ignores the end of input and SIGTERM, SIGTERM to the shell":
                ("ignore-sigterm", sigterm, 1, STOP_DELAY + KILL_GRACE),
            "server ignores the end of input and SIGTERM, --quit": ("ignore-sigterm", option, 1, STOP_DELAY + KILL_GRACE),
        }
        for name, (mode, quit, server_sigterms, seconds) in cases.items():
            with self.subTest(case=name):
                session = Session(self, mode, helpers=True)
                session.wait_ready()
                helpers = session.helpers()
                asked = time.monotonic()
                quit(session)
                self.assertEqual(session.wait_exit(), 0, session.stderr())
                took = time.monotonic() - asked
                self.assertNotIn(ALERT_TEXTS[0], session.stderr())
                self.assert_tree_gone(session, helpers)
                self.assertEqual(session.event_names().count("SIGTERM"), server_sigterms, session.events())
                self.assertGreaterEqual(took, seconds - 0.1)
                self.assertLess(took, seconds + 2.0)

    def test_startup_failure_ends_the_helpers_the_server_left(self):
        # The server exits on its own once its helpers run: the alert, then the helpers' stop request and,
        # 2 s later, their kill, and only then the exit with status 1.
        session = Session(self, "exit", helpers=True, env={"PELLIX_TEST_STATUS": "3"})
        self.assert_alert_and_exit_1(session)
        self.assert_tree_gone(session, session.helpers())


def processes_in_group(pgid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[2]) == pgid and fields[0] not in "ZX":
            found.append(int(entry))
    return found


if __name__ == "__main__":
    main()
