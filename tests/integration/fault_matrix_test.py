#!/usr/bin/env python3
"""The real `pellix` binary against a desktop server that misbehaves, one table row per fault.

Each run is a fresh private session (bus, XDG home with a recording browser, bundle whose runtime is the
machine's Node.js running fixtures/fault-server.js). Whatever the fault, every run must end within its
row's bound (no hang) with the exit status the row expects (no crash), print the startup alert at most as
often as the row expects and nothing else on standard error (no second alert, no warning, no sanitizer
report), and leave no process of its session behind (no orphan: every process that inherited the
session's marker variable is gone).

Rows that kill at random moments run PELLIX_FAULT_RUNS times each (default 20), with delays drawn from
PELLIX_FAULT_SEED (default: a fresh seed, printed, so that a failing run can be replayed). Each row belongs
to a group (GROUPS), which CTest runs as faults.<group>. Run one group with PELLIX_FAULT_GROUP=group, or a
subset of rows with PELLIX_FAULT_ROWS=name,name. A table of the rows run, with their outcome, is printed at
the end.

  PELLIX_BINARY=build/dev/pellix PELLIX_NODE=$(command -v node) python3 tests/integration/fault_matrix_test.py -v
"""
import base64
import json
import os
import random
import re
import signal
import subprocess
import sys
import time

from shellharness import (ALERT_TEXTS, MARKER, PELLIX, Desktop, ShellTestCase, kill_if_it_has, main, process_gone,
                          read_text, require, wait_for)

HERE = os.path.dirname(os.path.abspath(__file__))
FAULT_SERVER = os.path.join(HERE, "fixtures", "fault-server.js")
# Helpers a fault server starts on request, which ignore SIGTERM: one in its process group, one in a session
# of its own, and that one's child.
TREE_HELPER = os.path.join(HERE, "fixtures", "tree-helper.js")
HELPERS = ("group-helper", "session-helper", "session-helper-child")
NODE = os.environ.get("PELLIX_NODE", "")
RUNS = int(os.environ.get("PELLIX_FAULT_RUNS", "20"))
SEED = int(os.environ.get("PELLIX_FAULT_SEED") or random.SystemRandom().randrange(1 << 32))
FLOOD_BYTES = 200 * 1024 * 1024
LINK_TIMEOUT = 20.0  # the shell's time-out of one link request


class Run:
    """One shell with a fault server in a session of its own."""

    def __init__(self, test, rng=None, **fault):
        self.test = test
        self.rng = rng
        self.desktop = Desktop(test)
        self.desktop.make_bundle(node=NODE, script=FAULT_SERVER)
        self.dir = os.path.join(self.desktop.root, "fault")
        os.mkdir(self.dir)
        self.desktop.env["FAULT_DIR"] = self.dir
        for name, value in fault.items():
            self.desktop.env["FAULT_" + name.upper()] = str(value)
        self.shell = None
        self.started = None

    def start(self, **popen_options):
        self.started = time.monotonic()
        self.shell = self.desktop.start(**popen_options)
        return self

    # What the server recorded.
    def events(self):
        return read_text(os.path.join(self.dir, "events")).splitlines()

    def has_event(self, event):
        return any(line == event or line.startswith(event + " ") for line in self.events())

    def wait_event(self, event, timeout=10.0):
        wait_for(lambda: self.has_event(event), f"the server's event '{event}'", timeout)

    def helpers(self):
        """{name: process id} of the helpers the server started (FAULT_HELPERS); waits for all of them."""
        def started():
            lines = [line.split() for line in read_text(os.path.join(self.dir, "tree")).splitlines()]
            found = {words[0]: int(words[2]) for words in lines if len(words) == 3 and words[1] == "started"}
            return found if len(found) == len(HELPERS) else None
        return wait_for(started, "the server's helpers", 10.0)

    def helper_sigterms(self):
        lines = read_text(os.path.join(self.dir, "tree")).splitlines()
        return {name: lines.count(f"{name} SIGTERM") for name in HELPERS}

    def port(self):
        return int(next(line for line in self.events() if line.startswith("listening ")).split()[1])

    def server_pid(self, timeout=10.0):
        path = os.path.join(self.dir, "pid")
        return int(wait_for(lambda: read_text(path).strip(), "the server's pid file", timeout))

    def links(self):
        """The "url" of each link request the server got, in order, from the exact bytes of each body."""
        text = read_text(os.path.join(self.dir, "links"))
        # A large body is appended in more than one write: a last line without its line feed is not
        # complete yet.
        lines = text[: text.rfind("\n") + 1].splitlines()
        return [json.loads(base64.b64decode(line))["url"] for line in lines]

    def wait_links(self, count, timeout=10.0):
        wait_for(lambda: len(self.links()) >= count, f"{count} links at the server", timeout)
        return self.links()

    def ready(self):
        return "Pellix listening on http://127.0.0.1:" in read_text(self.shell.out_path)

    def wait_ready(self, timeout=10.0):
        self.desktop.wait_ready(self.shell, timeout)

    def send(self, *links):
        """A second launch that hands links to the running shell."""
        result, _ = self.desktop.run(*links)
        self.test.assertEqual(result.returncode, 0, result.stderr)

    def quit(self):
        result, _ = self.desktop.run("--quit")
        self.test.assertEqual(result.returncode, 0, result.stderr)

    def kill_server(self):
        kill_if_it_has(self.server_pid(), MARKER, self.desktop.root)

    def sleep(self, low, high):
        time.sleep(self.rng.uniform(low, high))

    def finish(self, status, alerts=0, bound=10.0, orphans_allowed=False):
        """Checks how the run ended; returns the seconds from the shell's start to its exit."""
        try:
            code = self.shell.wait(timeout=bound)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the shell still runs {bound:.0f} s later (hang)")
        seconds = time.monotonic() - self.started
        err = read_text(self.shell.err_path)
        self.test.assertEqual(code, status, f"exit status; standard error:\n{err[-4000:]}")
        self.test.assertEqual(err.count(ALERT_TEXTS[0]), alerts, f"alerts on standard error:\n{err[-4000:]}")
        lines = [line for line in err.splitlines() if line != ALERT_TEXTS[0] and not line.startswith(ALERT_TEXTS[1])]
        # Each alert follows one line that says why; a failed link request leaves a line that names the link
        # by scheme and host only (a path or query could carry a token).
        why = [line for line in lines if SERVER_FAILED.fullmatch(line)]
        others = [line for line in lines if not SERVER_FAILED.fullmatch(line) and not LINK_FAILED.fullmatch(line)]
        self.test.assertEqual(len(why), alerts, f"reasons on standard error:\n{err[-4000:]}")
        self.test.assertEqual(others, [], "standard error holds more than the alert and the failure lines")
        if not orphans_allowed:
            wait_for(lambda: not self.desktop.leftovers(), "every process of the session to end", 5.0)
        self.desktop.stop()
        return seconds


# Each row runs once and returns a short note on what it saw; seeded rows run RUNS times with a random
# generator of their own.
SERVER_FAILED = re.compile(r"pellix: (cannot start the server|the server ended (before it was ready|unexpectedly)): .+")
LINK_FAILED = re.compile(r"pellix: the link request for [a-z]+:(//[^/?#]*)? failed: .+")


def kill_server_while_starting(test, rng, banner_delay_ms, earliest, latest):
    """Kills the server at a random moment between `earliest` and `latest` seconds after it started."""
    run = Run(test, rng, banner_delay_ms=banner_delay_ms).start()
    run.server_pid()
    run.sleep(earliest, latest)
    run.kill_server()
    run.finish(status=1, alerts=1)
    return "ready" if run.ready() else "not ready"


def kill_server_before_readiness(test, rng):
    return kill_server_while_starting(test, rng, banner_delay_ms=400, earliest=0, latest=0.3)


def kill_server_around_readiness(test, rng):
    return kill_server_while_starting(test, rng, banner_delay_ms=150, earliest=0.1, latest=0.25)


def kill_server_after_readiness(test, rng):
    run = Run(test, rng).start()
    run.wait_ready()
    run.sleep(0, 0.3)
    run.kill_server()
    run.finish(status=1, alerts=1)
    return "ready"


def kill_server_during_link_request(test, rng):
    run = Run(test, rng, http_delay_ms=300).start()
    run.wait_ready()
    # Not waited for: a slow launcher (a sanitizer build) could end only after every link has arrived.
    launcher = subprocess.Popen([run.desktop.executable, "pellix://kill/1", "pellix://kill/2", "pellix://kill/3"],
                                env=run.desktop.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
    run.wait_links(1)
    run.sleep(0, 0.25)
    run.kill_server()
    _, err = launcher.communicate(timeout=20)
    test.assertEqual(launcher.returncode, 0, err.decode(errors="replace")[-6000:])
    run.finish(status=1, alerts=1)
    # The request in flight failed with the server; no link arrives twice or out of order.
    links = run.links()
    test.assertEqual(links, ["pellix://kill/1", "pellix://kill/2", "pellix://kill/3"][:len(links)])
    return f"{len(links)} of 3 links arrived"


def kill_server_during_quit(test, rng):
    run = Run(test, rng, exit_delay_ms=1000).start()
    run.wait_ready()
    run.shell.send_signal(signal.SIGTERM)
    run.wait_event("end-of-input")
    run.sleep(0, 0.8)
    run.kill_server()
    # The exit during the quit belongs to the quit: no alert, status 0.
    run.finish(status=0, alerts=0)
    return "quit"


def kill_shell_at_random(test, rng):
    run = Run(test, rng, banner_delay_ms=100).start()
    run.sleep(0, 0.6)
    run.shell.kill()
    run.finish(status=-signal.SIGKILL, bound=5.0)
    return "server started" if os.path.exists(os.path.join(run.dir, "pid")) else "before the server"


def server_ignores_end_of_input(test):
    run = Run(test, ignore_eof=1).start()
    run.wait_ready()
    asked = time.monotonic()
    run.shell.send_signal(signal.SIGTERM)
    run.wait_event("end-of-input")
    # More requests to quit while the shell waits change nothing; --quit returns once the shell has ended.
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        run.shell.send_signal(number)
    run.quit()
    test.assertIsNotNone(run.shell.poll(), "--quit returned while the shell still ran")
    run.finish(status=0, bound=15.0)
    # After the drain time the shell sent the one stop request, which ended the server.
    test.assertEqual(run.events().count("SIGTERM"), 1)
    return f"quit took {time.monotonic() - asked:.1f} s, one SIGTERM; repeated quits ignored"


def server_ignores_sigterm(test):
    # It still leaves at the end of its input: after a quit, and when the shell is killed.
    run = Run(test, ignore_sigterm=1).start()
    run.wait_ready()
    run.quit()
    run.finish(status=0)
    test.assertNotIn("SIGTERM", run.events())
    run = Run(test, ignore_sigterm=1).start()
    run.wait_ready()
    run.shell.kill()
    run.finish(status=-signal.SIGKILL)
    test.assertIn("end-of-input", run.events())
    return "quit and shell SIGKILL: server gone"


def server_ignores_end_of_input_and_sigterm(test):
    run = Run(test, ignore_eof=1, ignore_sigterm=1).start()
    run.wait_ready()
    asked = time.monotonic()
    run.quit()
    # The one stop request after 5 s, the kill 2 s later, and the shell ends with nothing left behind.
    run.finish(status=0, bound=15.0)
    test.assertEqual(run.events().count("SIGTERM"), 1)
    test.assertNotIn("exit", run.events())
    return f"quit took {time.monotonic() - asked:.1f} s; one SIGTERM, then killed"


def server_with_helpers(test):
    # The server leaves at the end of its input; its helpers, which ignore SIGTERM, are stopped and killed.
    run = Run(test, helpers=TREE_HELPER).start()
    run.wait_ready()
    run.helpers()
    asked = time.monotonic()
    run.quit()
    run.finish(status=0)
    test.assertNotIn("SIGTERM", run.events())
    test.assertEqual(run.helper_sigterms(), {name: 1 for name in HELPERS})
    return f"quit took {time.monotonic() - asked:.1f} s; helpers got one SIGTERM each, then were killed"


def server_and_helpers_ignore_everything(test):
    # The server ignores the end of its input and SIGTERM, its helpers SIGTERM.
    run = Run(test, helpers=TREE_HELPER, ignore_eof=1, ignore_sigterm=1).start()
    run.wait_ready()
    run.helpers()
    asked = time.monotonic()
    run.quit()
    run.finish(status=0, bound=15.0)
    test.assertEqual(run.events().count("SIGTERM"), 1)
    test.assertEqual(run.helper_sigterms(), {name: 1 for name in HELPERS})
    return f"quit took {time.monotonic() - asked:.1f} s; one SIGTERM each, then the whole tree killed"


def kill_server_with_helpers(test):
    # The server dies unexpectedly: after the alert, the helpers it left get the stop request and the kill
    # before the shell exits with status 1.
    run = Run(test, helpers=TREE_HELPER).start()
    run.wait_ready()
    run.helpers()
    run.kill_server()
    run.finish(status=1, alerts=1)
    test.assertEqual(run.helper_sigterms(), {name: 1 for name in HELPERS})
    return "helpers stopped and killed after the alert"


# The shell's peak resident memory while a server floods it. A ready shell without a display holds about
# 8 MiB, and reading a flood, before or after the banner, adds less than 1 MiB (docs/performance.md). A
# shell that kept an endless line, or let the chunks it reads pile up, goes far past this.
PEAK_MEMORY_BOUND_KIB = 16 * 1024


def sanitizer_of(binary):
    """The sanitizer that `binary` was built with, if any."""
    with open(binary, "rb") as f:
        data = f.read()
    for name, symbol in (("AddressSanitizer", b"__asan_init"), ("ThreadSanitizer", b"__tsan_init")):
        if symbol in data:
            return name
    return None


SANITIZER = sanitizer_of(PELLIX) if PELLIX and os.path.exists(PELLIX) else None


def peak_memory(test, pid):
    """The peak resident memory of a process, as the kernel reports it, checked against the bound; returns
    it as text for the summary. A sanitizer's shadow memory and its quarantine of freed blocks (which a
    flood of freed chunks fills) say nothing about the shell's own, so such a build is not held to it."""
    with open(f"/proc/{pid}/status") as f:
        kilobytes = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
    if SANITIZER:
        return f"{kilobytes >> 10} MiB (not bounded: {SANITIZER} build)"
    test.assertLessEqual(kilobytes, PEAK_MEMORY_BOUND_KIB, "the shell's peak memory under a flood (KiB)")
    return f"{kilobytes >> 10} MiB"


def flood_before_readiness(test):
    run = Run(test, before_bytes=FLOOD_BYTES).start()
    run.wait_ready(timeout=90.0)
    ready = time.monotonic() - run.started
    run.wait_event("flooded")
    memory = peak_memory(test, run.shell.pid)
    run.send("pellix://after/flood")
    test.assertEqual(run.wait_links(1), ["pellix://after/flood"])
    run.quit()
    run.finish(status=0)
    test.assertIn("end-of-input", run.events())
    # One endless line: the server's banner ends it, so it is no banner, and the shell keeps no more of
    # the line than it needs to tell that. A banner on the next line, naming port 9, counts.
    endless = Run(test, before_bytes=FLOOD_BYTES, flood_lines=0)
    after = os.path.join(endless.dir, "after")
    with open(after, "wb") as f:
        f.write(b"Quorvane Desktop running successfully on http://127.0.0.1:9\n")
    endless.desktop.env["FAULT_AFTER_FILE"] = after
    endless.start()
    test.assertEqual(endless.desktop.wait_ready(endless.shell, timeout=90.0), "http://127.0.0.1:9")
    endless_memory = peak_memory(test, endless.shell.pid)
    endless.quit()
    endless.finish(status=0)
    return (f"ready after {FLOOD_BYTES >> 20} MiB in {ready:.1f} s, peak memory {memory}; a banner ending a "
            f"line of {FLOOD_BYTES >> 20} MiB skipped, peak memory {endless_memory}")


def flood_after_readiness(test):
    run = Run(test, after_bytes=FLOOD_BYTES).start()
    run.wait_ready()
    run.wait_event("flooded", timeout=90.0)
    drained = time.monotonic() - run.started
    memory = peak_memory(test, run.shell.pid)
    run.send("pellix://after/flood")
    test.assertEqual(run.wait_links(1), ["pellix://after/flood"])
    run.quit()
    run.finish(status=0)
    test.assertIn("end-of-input", run.events())
    return f"{FLOOD_BYTES >> 20} MiB read by {drained:.1f} s, peak memory {memory}"


def banner_with_cr_lf(test):
    # Alone, it never makes the shell ready: links wait, and a quit still works.
    run = Run(test, banner="crlf").start()
    run.wait_event("banner")
    run.send("pellix://waits")
    deadline = time.monotonic() + 1.5
    while time.monotonic() < deadline:
        test.assertFalse(run.ready())
        time.sleep(0.05)
    run.quit()
    run.finish(status=0)
    test.assertFalse(run.ready())
    test.assertEqual(run.links(), [])
    test.assertEqual(run.desktop.opened(), [])
    # Followed by a lone line feed and a good banner, the good one counts.
    crlf = os.path.join(test.scratch, "crlf")
    with open(crlf, "wb") as f:
        f.write(b"Quorvane Desktop running successfully on http://127.0.0.1:1\r\n\n")
    run = Run(test, before_file=crlf).start()
    run.wait_ready()
    test.assertIn(f"Pellix listening on http://127.0.0.1:{run.port()}\n", read_text(run.shell.out_path))
    run.quit()
    run.finish(status=0)
    return "never ready alone; a later good banner counts"


def http_answers(answer):
    def row(test):
        run = Run(test, http=answer).start()
        run.wait_ready()
        wait_for(lambda: len(run.desktop.opened()) == 1, "the page at readiness")
        run.send("pellix://a/1", "pellix://a/2", "pellix://a/3")
        run.wait_links(3)
        wait_for(lambda: len(run.desktop.opened()) == 2, "the page after the links")
        run.send("pellix://b/1")
        test.assertEqual(run.wait_links(4), ["pellix://a/1", "pellix://a/2", "pellix://a/3", "pellix://b/1"])
        wait_for(lambda: len(run.desktop.opened()) == 3, "the page after the last link")
        run.quit()
        run.finish(status=0)
        return "every link arrived once, in order; the page reopened after each batch"
    return row


def http_never_answers(test):
    run = Run(test, http="silent").start()
    run.wait_ready()
    run.send("pellix://silent/1", "pellix://silent/2")
    run.wait_links(1)
    first = time.monotonic()
    # The first request gives up after its time-out; then the next link goes.
    test.assertEqual(run.wait_links(2, timeout=LINK_TIMEOUT + 15), ["pellix://silent/1", "pellix://silent/2"])
    waited = time.monotonic() - first
    # A quit does not wait for the request in flight.
    run.quit()
    run.finish(status=0)
    return f"next link sent {waited:.1f} s after the first"


def ten_thousand_links_while_slow(test):
    run = Run(test, http_delay_ms=1).start()
    run.wait_ready()
    sent = []
    for call in range(100):
        batch = [f"pellix://burst/{call}/{i}?n={call * 100 + i}" for i in range(100)]
        run.send(*batch)
        sent.extend(batch)
    links = run.wait_links(len(sent), timeout=240.0)
    test.assertEqual(len(links), len(sent))
    test.assertEqual(links, sent)
    run.quit()
    run.finish(status=0)
    return f"{len(links)} links by 100 second launches, in order, once each"


def close_descriptors(*fds):
    def close():
        for fd in fds:
            os.close(fd)
    return close


def shell_stdout_closed(test):
    notes = []
    for how in ("closed descriptor", "pipe without reader", "all three streams closed"):
        run = Run(test)
        if how == "closed descriptor":
            run.start(preexec_fn=close_descriptors(1))
        elif how == "all three streams closed":
            run.start(preexec_fn=close_descriptors(0, 1, 2))
        else:
            reader, writer = os.pipe()
            os.close(reader)
            run.start(stdout=writer)
            os.close(writer)
        # Ready all the same: the page opens and links go through.
        wait_for(lambda: len(run.desktop.opened()) == 1, "the page to open")
        test.assertEqual(run.desktop.opened(), [f"http://127.0.0.1:{run.port()}"])
        if how != "pipe without reader":
            # A missing stream is /dev/null, not a descriptor that the shell opened later for something
            # else (the console line would go into it), and the server inherits standard error from it.
            closed = (1,) if how == "closed descriptor" else (0, 1, 2)
            for fd in closed:
                test.assertEqual(os.readlink(f"/proc/{run.shell.pid}/fd/{fd}"), "/dev/null", f"descriptor {fd}")
            test.assertEqual(os.readlink(f"/proc/{run.server_pid()}/fd/2"),
                             os.readlink(f"/proc/{run.shell.pid}/fd/2"))
        run.send("pellix://stdout/closed")
        test.assertEqual(run.wait_links(1), ["pellix://stdout/closed"])
        run.quit()
        run.finish(status=0)
        notes.append(how)
    return "works with " + ", ".join(notes)


def shell_killed(test):
    run = Run(test, http_delay_ms=500).start()
    run.wait_ready()
    server = run.server_pid()
    run.send("pellix://in/flight")
    run.wait_links(1)
    run.shell.kill()
    killed = time.monotonic()
    run.finish(status=-signal.SIGKILL, bound=5.0)
    test.assertTrue(process_gone(server))
    return f"server gone {time.monotonic() - killed:.2f} s after the shell"


def two_launches_at_once(test, rng):
    """Two launches with links, a random moment apart, while no Pellix runs: one becomes the instance and
    starts the one server, the other hands its links to it; each launch's links arrive in their order."""
    run = Run(test, rng)
    run.started = time.monotonic()
    batches = [[f"pellix://launch{n}/{i}?n={i}" for i in range(3)] for n in range(2)]
    launches = []
    for batch in batches:
        launches.append(run.desktop.start(*batch))
        run.sleep(0, 0.02)
    wait_for(lambda: sum(launch.poll() is not None for launch in launches) == 1, "one launch to hand over", 10.0)
    handed = next(launch for launch in launches if launch.poll() is not None)
    test.assertEqual(handed.returncode, 0, read_text(handed.err_path))
    run.shell = next(launch for launch in launches if launch.poll() is None)
    links = run.wait_links(6)
    for batch in batches:
        test.assertEqual([link for link in links if link in batch], batch)
    test.assertEqual(sum(line.startswith("listening ") for line in run.events()), 1, "servers started")
    run.quit()
    run.finish(status=0)
    test.assertEqual(read_text(handed.err_path), "")
    return f"launch {launches.index(run.shell) + 1} was the instance"


# The groups of rows, each a CTest test of its own (faults.<group>) so that they run in parallel, with the
# labels each needs besides integration.
GROUPS = {
    "kills": (),
    "server": ("slow",),
    "http": (),
    "http_silent": ("slow",),
    "links": ("slow",),
    "shell": (),
    "instance": (),
}

# name, group, seeded (runs RUNS times), function
ROWS = [
    ("kill-server-before-readiness", "kills", True, kill_server_before_readiness),
    ("kill-server-around-readiness", "kills", True, kill_server_around_readiness),
    ("kill-server-after-readiness", "kills", True, kill_server_after_readiness),
    ("kill-server-during-link-request", "kills", True, kill_server_during_link_request),
    ("kill-server-during-quit", "kills", True, kill_server_during_quit),
    ("kill-shell-at-random", "kills", True, kill_shell_at_random),
    ("kill-server-with-helpers", "kills", False, kill_server_with_helpers),
    ("server-ignores-end-of-input", "server", False, server_ignores_end_of_input),
    ("server-ignores-sigterm", "server", False, server_ignores_sigterm),
    ("server-ignores-end-of-input-and-sigterm", "server", False, server_ignores_end_of_input_and_sigterm),
    ("server-with-helpers", "server", False, server_with_helpers),
    ("server-and-helpers-ignore-everything", "server", False, server_and_helpers_ignore_everything),
    ("flood-before-readiness", "server", False, flood_before_readiness),
    ("flood-after-readiness", "server", False, flood_after_readiness),
    ("banner-with-cr-lf", "server", False, banner_with_cr_lf),
    ("http-500", "http", False, http_answers("500")),
    ("http-reset", "http", False, http_answers("reset")),
    ("http-never-answers", "http_silent", False, http_never_answers),
    ("ten-thousand-links-while-slow", "links", False, ten_thousand_links_while_slow),
    ("shell-stdout-closed", "shell", False, shell_stdout_closed),
    ("shell-killed", "shell", False, shell_killed),
    ("two-launches-at-once", "instance", True, two_launches_at_once),
]
# Every row runs in some group, and every group has rows.
assert {group for _, group, _, _ in ROWS} == set(GROUPS), "a row's group is missing from GROUPS, or a group has no row"


def setUpModule():
    require("PELLIX_BINARY", "the built pellix program")
    require("PELLIX_NODE", "the Node.js program")


class FaultMatrixTest(ShellTestCase):
    def test_every_fault_ends_in_order(self):
        selected = [name for name in os.environ.get("PELLIX_FAULT_ROWS", "").split(",") if name]
        unknown = set(selected) - {name for name, _, _, _ in ROWS}
        self.assertEqual(unknown, set(), "unknown rows in PELLIX_FAULT_ROWS")
        group = os.environ.get("PELLIX_FAULT_GROUP", "")
        self.assertTrue(not group or group in GROUPS, f"PELLIX_FAULT_GROUP={group}: not one of {', '.join(GROUPS)}")
        if group:
            selected += [name for name, row_group, _, _ in ROWS if row_group == group]
        print(f"fault matrix: seed {SEED} (PELLIX_FAULT_SEED), {RUNS} runs per seeded row", file=sys.stderr)
        self.scratch = Desktop(self, bus=False).root
        summary = []
        for name, _, seeded, row in ROWS:
            if selected and name not in selected:
                continue
            started = time.monotonic()
            notes = []
            failed = 0
            for index in range(RUNS if seeded else 1):
                with self.subTest(row=name, run=index, seed=SEED):
                    try:
                        if seeded:
                            notes.append(row(self, random.Random(f"{SEED}/{name}/{index}")))
                        else:
                            notes.append(row(self))
                    except BaseException:
                        failed += 1
                        raise
            outcome = "FAILED" if failed else "ok"
            if seeded:
                counts = {note: notes.count(note) for note in notes}
                note = ", ".join(f"{count}x {note}" for note, count in counts.items())
                runs = f"{RUNS} runs"
            else:
                note = notes[0] if notes else ""
                runs = "1 run"
            summary.append(f"  {name:42} {outcome:6} {runs:8} {time.monotonic() - started:6.1f} s  {note}")
        print("fault matrix:\n" + "\n".join(summary), file=sys.stderr)


if __name__ == "__main__":
    main(groups=GROUPS.items())
