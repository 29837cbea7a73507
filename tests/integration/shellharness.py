"""A private desktop session for tests of the real `pellix` binary, and what every test script shares.

`Desktop` gives each case its own temporary folder, XDG home (whose default browser is a script that
records each URL it is asked to open), D-Bus session bus and, on request, Xvfb display, and ends every
process it started. All waits poll for a condition under a generous bound.

Every test script checks the programs it is given with `require` (in its `setUpModule`) and runs through
`main`, which also lists the script's groups for CMake.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from desktop_session import (end_process, install_browser, read_browser_identities, session_environment, start_bus,
                             start_display, start_wayland)

PELLIX = os.environ.get("PELLIX_BINARY", "")
HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_SERVER = os.path.join(HERE, "fake_desktop_server.py")
BOUND = 20.0  # seconds; a passing case waits far less
APP_ID = "app.pellix.Pellix"
APP_PATH = "/app/pellix/Pellix"
MENU_PATH = "/org/ayatana/NotificationItem/pellix/Menu"
ALERT_TEXTS = ("Pellix could not start", "Download and reinstall Pellix from ")
# The modules `pellix` loads from its own folder (GIO: the session bus and the browser; GTK and the tray;
# libcurl); a bundle holds them beside it.
MODULES = ("libpellix-session.so", "libpellix-desktop-ui.so", "libpellix-http-curl.so")
CONSOLE_LINE = re.compile(r"Pellix listening on (http://127\.0\.0\.1:\d+)")
# Every process started for a session inherits this variable, with the session's folder as its value.
MARKER = "PELLIX_TEST_SESSION"


class HarnessError(Exception):
    """A test script was not given what it needs to run at all (its programs, its build)."""


def require(variable, what, program=None):
    """The path in the environment variable `variable`, which must name an executable file, or with `program`
    a folder that holds the executable `program`. Raises HarnessError, naming the variable and `what` it
    must name, when the variable is unset or names nothing of the kind: every test script checks what it
    is given this way, in its `setUpModule`, so that a missing program fails the whole script at once
    with this message instead of skipping it or breaking deep inside a case."""
    path = os.environ.get(variable, "")
    if not path:
        raise HarnessError(f"{variable} is not set; it must name {what}")
    executable = os.path.join(path, program) if program else path
    if not (os.path.isfile(executable) and os.access(executable, os.X_OK)):
        found = f"{executable} is not an executable file"
        raise HarnessError(f"{variable}={path}: {found}; {variable} must name {what}")
    return path


def main(groups=None):
    """Runs the calling test script with unittest, or with `--list-groups` prints its groups, one a line:
    the name, then the labels the group needs besides integration (gui: a display of its own; slow).
    CMake reads this list when it configures, and registers one CTest test per group, so no group of a
    script can be left out. The groups are the script's TestCase classes that hold tests, each with its
    `labels` attribute, unless `groups` gives the (name, labels) pairs."""
    module = sys.modules["__main__"]
    if sys.argv[1:] == ["--list-groups"]:
        if groups is None:
            loader = unittest.TestLoader()
            groups = [(name, getattr(value, "labels", ())) for name, value in vars(module).items()
                      if isinstance(value, type) and issubclass(value, unittest.TestCase)
                      and value.__module__ == module.__name__ and loader.getTestCaseNames(value)]
        for name, labels in groups:
            print(" ".join((name, *labels)))
        return
    unittest.main(module=module)


def wait_for(predicate, what, timeout=BOUND):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(0.02)


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def answers(endpoint):
    host, port = endpoint.rsplit("/", 1)[1].split(":")
    try:
        socket.create_connection((host, int(port)), timeout=1).close()
        return True
    except OSError:
        return False


def process_gone(pid):
    """True once `pid` has ended: no such process, or a zombie that nobody reaped yet."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return True
    return stat[stat.rindex(")") + 2] in "ZX"


def has_variable(pid, name, value):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return f"{name}={value}".encode() in f.read().split(b"\0")
    except OSError:
        return False


def kill_if_it_has(pid, name, value, number=signal.SIGKILL):
    """Sends a signal to `pid` only while it is a process whose environment holds `name`=`value`: the
    check and the signal go through one pidfd, so a number reused by another process is never hit."""
    try:
        pidfd = os.pidfd_open(pid)
    except ProcessLookupError:
        return False
    try:
        if not has_variable(pid, name, value):
            return False
        signal.pidfd_send_signal(pidfd, number)
        return True
    except ProcessLookupError:
        return False
    finally:
        os.close(pidfd)


def processes_with(name, value):
    """The live processes whose environment holds `name`=`value`."""
    wanted = f"{name}={value}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                variables = f.read().split(b"\0")
        except OSError:
            continue
        if wanted in variables and not process_gone(int(entry)):
            found.append(int(entry))
    return found


class Desktop:
    """A private user session: folders, bus, default browser, and optionally a display: an Xvfb display with
    `display` True, a headless Wayland compositor (and no X display) with `display` "wayland".

    `env` adds to or replaces variables of the session before any of its processes starts (the bus
    passes its environment on to the services it activates); `service_dirs` are folders the bus
    activates services from. `browser` is the text of a program that stands in for the default web
    browser, run with the URL as its one argument; by default it appends the URL to `opened_log`. Each
    browser process also records what `browsers` returns.
    Every process of the session inherits MARKER, which `leftovers` and `stop` look for."""

    def __init__(self, test, bus=True, display=False, env=None, service_dirs=(), browser=None):
        self.root = tempfile.mkdtemp(prefix="pellix-app-")
        test.addCleanup(self.close)
        self.services = []  # bus and display: ended last
        self.shells = []
        self.groups = []  # process groups killed at the end, such as servers that outlived their shell
        self.opened_log = os.path.join(self.root, "opened.txt")
        self.server_log = os.path.join(self.root, "server.txt")
        self.browser_log = os.path.join(self.root, "browsers.txt")
        self.env = session_environment(self.root)
        self.env.update(FAKE_SERVER_LOG=self.server_log)
        self.env[MARKER] = self.root
        self.env.update(env or {})
        install_browser(self.env, self.root, browser or f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.opened_log}"\n',
                        identity_log=self.browser_log)
        if bus:
            self.services.append(start_bus(self.env, self.root, BOUND, service_dirs))
        if display == "wayland":
            # Its helper clients end with it; they are not processes of the session that `leftovers` lists.
            self.services.append(start_wayland(self.env, BOUND, drop=(MARKER,)))
        elif display:
            self.services.append(start_display(self.env, BOUND))

    def make_bundle(self, runtime=True, node=None, script=None, modules=MODULES, folder="Pellix"):
        """A bundle with a copy of the binary, of its `modules` and of its translations. By default `node` is the stand-in server
        (a Python script) and the server script a placeholder; with `node`, the runtime is a link to that
        program and the server script a copy of `script`. Without `runtime` there is no `node` at all.
        The bundle is the session's `folder` (a relative path)."""
        bundle = os.path.join(self.root, folder)
        os.makedirs(os.path.join(bundle, "resources", "app", "dist", "src", "bin"))
        shutil.copy2(PELLIX, os.path.join(bundle, "pellix"))
        for module in modules:
            shutil.copy2(os.path.join(os.path.dirname(PELLIX), module), os.path.join(bundle, module))
        shutil.copytree(os.path.join(os.path.dirname(PELLIX), "locale"), os.path.join(bundle, "locale"))
        runtime_path = os.path.join(bundle, "node")
        if node:
            os.symlink(node, runtime_path)
        elif runtime:
            with open(FAKE_SERVER) as source:
                body = source.read().split("\n", 1)[1]
            with open(runtime_path, "w") as f:
                f.write(f"#!{sys.executable}\n{body}")
            os.chmod(runtime_path, 0o755)
        server_script = os.path.join(bundle, "resources", "app", "dist", "src", "bin", "desktop.js")
        if script:
            shutil.copy2(script, server_script)
        else:
            with open(server_script, "w") as f:
                f.write("// stand-in\n")
        self.executable = os.path.join(bundle, "pellix")
        return bundle

    def start(self, *args, env=None, program=None, own_group=False, **popen_options):
        """Starts a shell that is expected to keep running; its output goes to files unless
        `popen_options` say otherwise. With `own_group` the shell leads a new process group, as a
        terminal's foreground job does."""
        index = len(self.shells)
        out = open(os.path.join(self.root, f"shell{index}.out"), "wb")
        err = open(os.path.join(self.root, f"shell{index}.err"), "wb")
        options = dict(stdin=subprocess.DEVNULL, stdout=out, stderr=err, process_group=0 if own_group else None)
        options.update(popen_options)
        shell = subprocess.Popen([program or self.executable, *args], env=env or self.env, **options)
        out.close()
        err.close()
        shell.out_path, shell.err_path = out.name, err.name
        self.shells.append(shell)
        if own_group:
            self.groups.append(shell.pid)
        return shell

    def run(self, *args, program=None, timeout=BOUND, env=None):
        """Runs a short-lived command to its end; returns the result and the seconds it took. `env` adds to
        the session's variables for this command."""
        started = time.monotonic()
        result = subprocess.run([program or self.executable, *args], env={**self.env, **(env or {})},
                                stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=timeout)
        return result, time.monotonic() - started

    def gdbus(self, dest, path, method, *args):
        result = subprocess.run(["gdbus", "call", "--session", "--dest", dest, "--object-path", path, "--method",
                                 method, "--", *args], env=self.env, capture_output=True, text=True,
                                timeout=BOUND)
        return result

    def opened(self):
        return read_text(self.opened_log).splitlines()

    def browsers(self):
        """How each browser process started so far began: {pid, pgid, sid, fd0, fd1} (process id, process
        group, session, and what its standard input and output were)."""
        return read_browser_identities(self.browser_log)

    def links_received(self):
        return [json.loads(line.split(" ", 1)[1])["url"] for line in read_text(self.server_log).splitlines()]

    def wait_ready(self, shell, timeout=BOUND):
        """Waits for the console line of a running shell; returns the endpoint."""
        line = wait_for(lambda: CONSOLE_LINE.search(read_text(shell.out_path)), "the console line", timeout)
        return line.group(1)

    def wait_exit(self, process, timeout=BOUND):
        try:
            return process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the shell did not end")

    def leftovers(self):
        """Processes of the session that still run, other than its bus and display."""
        services = {service.pid for service in self.services if service.poll() is None}
        return [pid for pid in processes_with(MARKER, self.root) if pid not in services]

    def kill_group_at_end(self, pgid):
        self.groups.append(pgid)

    def stop(self):
        """Ends every process of the session; its files stay until `close`."""
        for process in self.shells + self.services:
            end_process(process, 5)
            if process.stdout:
                process.stdout.close()
        for group in self.groups:
            try:
                os.killpg(group, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        for pid in processes_with(MARKER, self.root):
            kill_if_it_has(pid, MARKER, self.root)

    def close(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)


class ShellTestCase(unittest.TestCase):
    labels = ()  # the CTest labels a group needs besides integration (see `main`)

    def setUp(self):
        require("PELLIX_BINARY", "the built pellix program")

    def start_ready_shell(self, *args, **desktop_options):
        desktop = Desktop(self, **desktop_options)
        desktop.make_bundle()
        shell = desktop.start(*args)
        endpoint = desktop.wait_ready(shell)
        return desktop, shell, endpoint

    def assert_clean_exit(self, desktop, shell, status=0):
        self.assertEqual(desktop.wait_exit(shell), status)
        self.assertNotIn(ALERT_TEXTS[0], read_text(shell.err_path))
