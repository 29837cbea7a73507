#!/usr/bin/env python3
"""Whole-process benchmarks of the Pellix shell, run by bench/run.

Every figure is the median of repeated runs with their min and max. A figure that is compared with a
baseline runs in pairs, shell and baseline one after the other (the order alternating), and its ratio is
taken pair by pair, so that a change in the machine's load hits both sides of a pair alike.

Each run gets a bundle of its own in a temporary folder (a copy of the release `pellix`; as `node` either
Node.js or a stand-in program; a server script), a private XDG home whose default browser only records
the URL, no display unless the figure is about the tray, and a private D-Bus session bus.

    python3 bench/system_bench.py --build build/release [--quick] [--only NAME...] [--doc docs/performance.md]
"""
import argparse
import datetime
import fcntl
import json
import os
import platform
import queue
import random
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

# The private desktop session is the test harness's.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
from desktop_session import end_process, install_browser, session_environment, start_bus, start_display  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
BOUND = 60.0  # seconds: the longest wait for anything; a run that takes it has failed
BANNER = "Quorvane Desktop running successfully on http://127.0.0.1:"
CONSOLE = "Pellix listening on http://127.0.0.1:"
APP_ID = "app.pellix.Pellix"
APP_PATH = "/app/pellix/Pellix"
MiB = 1024 * 1024
CLK_TCK = os.sysconf("SC_CLK_TCK")



def now_ns():
    return time.monotonic_ns()


def log(text):
    print(text, file=sys.stderr, flush=True)


# --- processes -------------------------------------------------------------------------------------------


class LineReader:
    """Reads the lines of a pipe on a thread of its own; each line comes with the time it arrived."""

    def __init__(self, pipe):
        self.lines = queue.Queue()
        self.seen = []
        self.thread = threading.Thread(target=self._run, args=(pipe,), daemon=True)
        self.thread.start()

    def _run(self, pipe):
        for raw in iter(pipe.readline, b""):
            self.lines.put((now_ns(), raw.decode("utf-8", "replace").rstrip("\n")))
        self.lines.put((now_ns(), None))

    def wait(self, predicate, what, timeout=BOUND):
        """The first line not yet taken for which predicate holds, as (arrival ns, line)."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError(f"timed out waiting for {what}; lines so far: {self.seen[-5:]}")
            try:
                arrived, line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                self.lines.put((arrived, None))
                raise RuntimeError(f"the output ended before {what}; last lines: {self.seen[-5:]}")
            self.seen.append(line)
            if predicate(line):
                return arrived, line


class Process:
    def __init__(self, argv, env, cwd=None, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE):
        self.started = now_ns()
        self.popen = subprocess.Popen(argv, env=env, cwd=cwd, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE)
        self.pid = self.popen.pid
        self.out = LineReader(self.popen.stdout) if stdout == subprocess.PIPE else None
        self.err = LineReader(self.popen.stderr)

    def children(self):
        try:
            with open(f"/proc/{self.pid}/task/{self.pid}/children") as f:
                return [int(pid) for pid in f.read().split()]
        except FileNotFoundError:
            return []

    def wait_exit(self, timeout=BOUND):
        try:
            return self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise RuntimeError(f"process {self.pid} did not exit within {timeout:.0f} s")

    def kill(self):
        for child in self.children():
            try_kill(child, signal.SIGKILL)
        try_kill(self.pid, signal.SIGKILL)
        self.popen.wait()


def wait_exit_time(popen, timeout=BOUND):
    """Waits for the process to exit and returns when it did (ns). Popen.wait with a time-out polls with
    sleeps of up to 50 ms, too coarse for these figures; a pidfd becomes readable at the exit itself."""
    fd = os.pidfd_open(popen.pid)
    try:
        if not select.select([fd], [], [], timeout)[0]:
            raise RuntimeError(f"process {popen.pid} did not exit within {timeout:.0f} s")
        ended = now_ns()
    finally:
        os.close(fd)
    popen.wait()
    return ended


def try_kill(pid, number):
    try:
        os.kill(pid, number)
    except ProcessLookupError:
        pass


def proc_status(pid, field):
    """A field of /proc/PID/status in bytes (for kB fields) or as an integer."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                parts = line.split()
                return int(parts[1]) * (1024 if len(parts) > 2 and parts[2] == "kB" else 1)
    raise RuntimeError(f"no {field} for process {pid}")


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def thread_switches(pid):
    """Context switches (voluntary + involuntary) of each thread of the process, by 'tid name'."""
    result = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            switches = proc_status(f"{pid}/task/{tid}", "voluntary_ctxt_switches") + proc_status(
                f"{pid}/task/{tid}", "nonvoluntary_ctxt_switches")
        except (FileNotFoundError, RuntimeError):
            continue
        result[f"{tid} {name}"] = switches
    return result


# --- the private desktop --------------------------------------------------------------------------------


class Desktop:
    """Folders, default browser, session bus and optionally a display for one group of runs."""

    def __init__(self, tools, bus=True, display=False, service_dirs=(), extra_env=None):
        self.tools = tools
        self.root = tempfile.mkdtemp(prefix="pellix-bench-")
        self.services = []
        self.shells = []  # ended on close if a failed run left them running
        # With NODE_EXTRA_CA_CERTS set Node.js starts about 1.8 times slower; a desktop user does not have it.
        env = session_environment(self.root, drop=("NODE_OPTIONS", "NODE_EXTRA_CA_CERTS"))
        self.env = {k: v for k, v in env.items() if not k.startswith("PELLIX_")}
        # Set before the bus starts: a program that the bus starts gets the bus's environment.
        self.env.update(extra_env or {})
        install_browser(self.env, self.root, f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.root}/opened.txt"\n')
        if bus:
            self.services.append(start_bus(self.env, self.root, BOUND, service_dirs))
        if display:
            self.services.append(start_display(self.env, BOUND))

    def make_bundle(self, runtime, script):
        """A bundle with `runtime` as `node` and `script` as the server script; returns the shell's path."""
        bundle = tempfile.mkdtemp(prefix="Pellix-", dir=self.root)
        shutil.copy2(self.tools.pellix, os.path.join(bundle, "pellix"))
        for module in ("libpellix-session.so", "libpellix-desktop-ui.so", "libpellix-http-curl.so"):  # beside pellix
            shutil.copy2(os.path.join(os.path.dirname(self.tools.pellix), module), os.path.join(bundle, module))
        os.symlink(runtime, os.path.join(bundle, "node"))
        scripts = os.path.join(bundle, "resources", "app", "dist", "src", "bin")
        os.makedirs(scripts)
        shutil.copy2(script, os.path.join(scripts, "desktop.js"))
        return os.path.join(bundle, "pellix")

    def start_shell(self, shell, *args, env=None, stamp=False):
        argv = ([self.tools.exec_stamp] if stamp else []) + [shell, *args]
        process = Process(argv, dict(self.env, **(env or {})))
        self.shells.append(process)
        return process

    def gdbus(self, *args):
        return subprocess.run(["gdbus", "call", "--session", *args], env=self.env, capture_output=True, text=True,
                              timeout=BOUND)

    def close(self):
        for shell in self.shells:
            if shell.popen.poll() is None:
                shell.kill()
        for service in reversed(self.services):
            end_process(service, 10)
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def endpoint_of(line):
    return "http://127.0.0.1:" + line[len(CONSOLE):]


def quit_shell(shell, stop_children=False):
    """Asks the shell to quit (SIGTERM) and waits for it. With stop_children, the server is stopped as
    well, for servers that do not leave on the end of their input."""
    children = shell.children()
    try_kill(shell.pid, signal.SIGTERM)
    if stop_children:
        for child in children:
            try_kill(child, signal.SIGTERM)
    shell.wait_exit()


# --- statistics, goals and the table ---------------------------------------------------------------------

GOALS_FILE = os.path.join(HERE, "goals.json")
RUNS_LOG = os.path.join(HERE, "runs.log")


def load_goals():
    with open(GOALS_FILE) as f:
        return json.load(f)


GOALS = load_goals()


class Series:
    def __init__(self, values):
        if not values:
            raise RuntimeError("no values")
        self.values = list(values)
        self.median = statistics.median(self.values)
        self.min = min(self.values)
        self.max = max(self.values)

    def text(self, unit, scale=1.0, digits=1):
        f = f"{{:.{digits}f}}"
        return f"{f.format(self.median * scale)} {unit} ({f.format(self.min * scale)}–{f.format(self.max * scale)})"


def median_interval(values, confidence=None, resamples=None):
    """A percentile bootstrap confidence interval of the median of `values` (the pairs resampled with
    replacement; a fixed seed, so the same values always give the same interval)."""
    confidence = confidence or GOALS["confidence"]
    resamples = resamples or GOALS["resamples"]
    values = list(values)
    if len(values) < 2:
        return values[0], values[0]
    rng = random.Random(20261215)
    medians = sorted(statistics.median(rng.choices(values, k=len(values))) for _ in range(resamples))
    tail = (1 - confidence) / 2
    return medians[int(tail * resamples)], medians[min(resamples - 1, int((1 - tail) * resamples))]


class Judged:
    """A figure judged against its goal in bench/goals.json: the median over its pairs, the interval of that
    median, and the verdict: met (the whole interval meets the goal), not met, or invalid (a figure that
    cannot be below its floor is, over its whole interval). `below_floor` are the figure's own ratios to
    its floor, pair by pair, where the judged ratio is not itself that one."""

    def __init__(self, name, values, floor_ratios=None, limit=None, scale=1.0):
        self.name = name
        self.goal = GOALS["goals"][name] if name else None
        self.values = list(values)
        self.median = statistics.median(self.values)
        self.low, self.high = median_interval(self.values)
        self.scale = scale
        self.limit = limit  # a limit worked out from the goal and the run (the memory rule)
        self.invalid = False
        if floor_ratios is not None:
            self.invalid = median_interval(floor_ratios)[1] < 1

    def bounds(self):
        """(the least allowed, the most allowed) in the figure's own unit."""
        if self.limit is not None:
            return None, self.limit
        if self.goal is None:
            return None, None
        return self.goal.get("min"), self.goal.get("max")

    @property
    def met(self):
        if self.goal is None:
            return None
        if self.invalid:
            return False
        least, most = self.bounds()
        return (least is None or self.low >= least) and (most is None or self.high <= most)

    def decided(self):
        """Whether more pairs could not change the verdict: the whole interval on one side of the goal."""
        if self.goal is None or self.invalid:
            return True
        least, most = self.bounds()
        if least is not None and self.low < least <= self.high:
            return False
        if most is not None and self.low <= most < self.high:
            return False
        return True

    def status(self):
        if self.goal is None:
            return "—"
        if self.invalid:
            return "**invalid** (below its floor)"
        return "met" if self.met else "**not met**"

    def text(self, unit="", digits=3):
        f = f"{{:.{digits}f}}"
        sc = self.scale
        return (f"{f.format(self.median * sc)}{unit} [95 % CI {f.format(self.low * sc)}–{f.format(self.high * sc)}], "
                f"{len(self.values)} pairs")

    def record(self):
        return {"goal": self.name, "median": self.median, "low": self.low, "high": self.high,
                "pairs": len(self.values), "status": {True: "met", False: "not met", None: None}[self.met]
                if not self.invalid else "invalid"}


def run_pairs(sample, start, cap, judge):
    """Runs sample(i) for i = 0, 1, ... until every figure that judge(samples) returns has an interval
    that lies wholly on one side of its goal, or until `cap` samples; returns the samples."""
    samples = []
    target = start
    while True:
        while len(samples) < target:
            samples.append(sample(len(samples)))
        if target >= cap or all(j.decided() for j in judge(samples)):
            return samples
        log(f"system_bench: an interval straddles its goal; {len(samples)} pairs, taking more")
        target = min(cap, target + max(4, start // 2))


class Row:
    def __init__(self, figure, result, baseline, ratio, goal, met, note="", judged=None):
        self.figure, self.result, self.baseline, self.ratio, self.goal = figure, result, baseline, ratio, goal
        self.met = met
        self.note = note
        self.judged = judged
        if judged is not None:
            self.met = judged.met

    def status(self):
        if self.judged is not None:
            return self.judged.status()
        return "met" if self.met else ("—" if self.met is None else "**not met**")


def table(rows):
    head = ("| figure | shell: median (min–max) | floor or baseline: median (min–max) | judged: median "
            "[95 % CI], pairs | goal | |")
    lines = [head, "|---|---|---|---|---|---|"]
    for r in rows:
        lines.append(f"| {r.figure} | {r.result} | {r.baseline or '—'} | {r.ratio or '—'} | {r.goal} | {r.status()} |")
    return "\n".join(lines)


def append_run_log(path, record):
    with open(path, "a") as f:
        f.write(json.dumps(record, ensure_ascii=False, sort_keys=True) + "\n")


# --- the figures ----------------------------------------------------------------------------------------


def time_to_ready(tools, pairs):
    """Shell started → console line, beside node started directly on the same script → its banner. The
    difference, pair by pair, is the shell's share. Two floors beside it: what loading the shell's
    libraries costs before any line of the shell runs (an empty program linked like the shell, exec → main,
    by exec_stamp), and the share of the least a shell of this kind can do (minimal_relay: linked like the
    shell, it starts node with posix_spawn and relays the banner, nothing else). The shell's own cost is its
    share minus the relay's, pair by pair."""
    with Desktop(tools) as desktop:
        shell_path = desktop.make_bundle(tools.node, tools.demo_script)
        app_dir = os.path.join(os.path.dirname(shell_path), "resources", "app")
        script = os.path.join(app_dir, "dist", "src", "bin", "desktop.js")
        node_env = dict(desktop.env, PELLIX_DESKTOP_PORT="0", PELLIX_APP_EXE=shell_path)

        def run_shell():
            shell = desktop.start_shell(shell_path)
            arrived, _ = shell.out.wait(lambda l: l.startswith(CONSOLE), "the console line")
            quit_shell(shell, stop_children=True)
            return arrived - shell.started

        def run_node():
            node = Process([tools.node, script], node_env, cwd=app_dir, stdin=subprocess.PIPE)
            arrived, _ = node.out.wait(lambda l: l.startswith(BANNER), "the banner")
            node.popen.stdin.close()
            try_kill(node.pid, signal.SIGTERM)
            node.wait_exit()
            return arrived - node.started

        def run_relay():
            relay = Process([tools.minimal_relay, tools.node, script], node_env, cwd=app_dir)
            arrived, _ = relay.out.wait(lambda l: l.startswith(CONSOLE), "the relay's console line")
            try_kill(relay.pid, signal.SIGTERM)
            relay.wait_exit()
            return arrived - relay.started

        def run_floor():
            return empty_program_start(tools, desktop.env)

        run_shell(), run_node(), run_relay(), run_floor()  # warm the caches
        orders = ((run_shell, run_node, run_relay), (run_node, run_relay, run_shell), (run_relay, run_shell, run_node))

        def sample(i):
            times = {f: f() / 1e6 for f in orders[i % 3]}
            return times[run_shell], times[run_node], times[run_relay], run_floor() / 1e6

        def judge(samples):
            return [Judged("ready", [a / b for a, b, _, _ in samples], floor_ratios=[a / c for a, _, c, _ in samples])]

        samples = run_pairs(sample, pairs, pairs * 3, judge)
    shell_times, node_times, relay_times, floors = (list(v) for v in zip(*samples))
    ready = judge(samples)[0]
    s, n = Series(shell_times), Series(node_times)
    rr = Judged(None, [a / b for a, b in zip(relay_times, node_times)])
    d = Series([a - b for a, b in zip(shell_times, node_times)])
    rd = Series([a - b for a, b in zip(relay_times, node_times)])
    own = Series([a - b for a, b in zip(shell_times, relay_times)])
    f = Series(floors)
    loader = Judged(None, [1 + a / b for a, b in zip(floors, node_times)])
    return [Row("time to ready: shell started → console line, over node started → banner (no display, private bus)",
                s.text("ms"), "node on the same script → banner: " + n.text("ms") + "; floors, pair by pair: the "
                "loader's (1 + exec → main of an empty program linked like the shell / node) " + loader.text() +
                "; `minimal_relay`'s ratio " + rr.text(), ready.text(), "ratio ≤ 1.05, the whole interval",
                None, judged=ready,
                note=f"what the shell adds, pair by pair: {d.text('ms')}; the shell above `minimal_relay`, pair by "
                     f"pair: {own.text('ms')}; invalid when the shell's ratio to `minimal_relay` lies wholly below 1"),
            Row("time to ready: the shell's share (console line − banner, pair by pair)", d.text("ms"),
                "an empty program linked like the shell, exec → main: " + f.text("ms"), None, "— (judged as the ratio "
                "above)", None),
            Row("time to ready: the least a shell can add (`minimal_relay`: linked like the shell, starts node "
                "with posix_spawn, relays the banner; its console line − banner, pair by pair)", rd.text("ms"),
                None, None, "—", None)]


def ready_path(tools, pairs):
    """What the shell puts on the path to ready, without Node.js's own start and its noise: the stand-in
    as the server stamps its first instruction, works a fixed amount (about as long as Node.js takes to
    start), and stamps the moment before its banner. The shell's part is exec → server running plus banner
    → console line (the harness's clock); the same for minimal_relay, the least a shell of this kind can
    do, pair by pair; and the stand-in's work, in wall time, beside both, for the CPU the shell's own start
    takes from a server starting beside it."""
    env = {"PELLIX_BENCH_MODE": "spawned", "PELLIX_BENCH_WORK": "40000000"}
    with Desktop(tools) as desktop:
        shell_path = desktop.make_bundle(tools.stand_in, tools.bench_server)

        def stamps(process):
            arrived, _ = process.out.wait(lambda l: l.startswith(CONSOLE), "the console line")
            marks = {}
            for word in ("exec", "spawned", "banner"):
                _, line = process.err.wait(lambda l, w=word: l.startswith(w + " "), f"the {word} stamp")
                marks[word] = int(line.split()[1])
            path = (marks["spawned"] - marks["exec"]) + (arrived - marks["banner"])
            return path / 1e6, (marks["banner"] - marks["spawned"]) / 1e6

        def run_shell():
            shell = desktop.start_shell(shell_path, env=env, stamp=True)
            result = stamps(shell)
            quit_shell(shell)
            return result

        def run_relay():
            relay = Process([tools.exec_stamp, tools.minimal_relay, tools.stand_in], dict(desktop.env, **env))
            result = stamps(relay)
            try_kill(relay.pid, signal.SIGTERM)
            relay.wait_exit()
            return result

        run_shell(), run_relay()  # warm the caches

        def sample(i):
            if i % 2 == 0:
                (sp, sw), (rp, rw) = run_shell(), run_relay()
            else:
                (rp, rw), (sp, sw) = run_relay(), run_shell()
            return sp, rp, sw, rw

        def judge(samples):
            ratios = [a / b for a, b, _, _ in samples]
            return [Judged("ready_path", ratios, floor_ratios=ratios)]

        samples = run_pairs(sample, pairs, pairs * 3, judge)
    shell_path_times, relay_path_times, shell_work, relay_work = (list(v) for v in zip(*samples))
    judged = judge(samples)[0]
    sp, rp, sw, rw = Series(shell_path_times), Series(relay_path_times), Series(shell_work), Series(relay_work)
    own = Series([a - b for a, b in zip(shell_path_times, relay_path_times)])
    slower = Series([a - b for a, b in zip(shell_work, relay_work)])
    return [Row("time to ready, the shell's part only: exec → server running, plus banner → console line "
                "(stand-in server, no display, private bus), over `minimal_relay`'s same part", sp.text("ms"),
                "`minimal_relay`, the same path: " + rp.text("ms"), judged.text(), "ratio ≤ 1.25, the whole interval",
                None, judged=judged, note=f"the shell above the relay, pair by pair: {own.text('ms')}"),
            Row("time to ready: a server's start beside the shell's (the stand-in's fixed work, wall time)",
                sw.text("ms"), "beside `minimal_relay`: " + rw.text("ms"),
                f"shell − relay, pair by pair: {slower.text('ms')}", "—", None)]


def startup(tools, runs):
    """exec of the shell → its child running (the stand-in's first instruction), without a display, beside
    the loader's floor measured pair by pair: an empty program linked like the shell, exec → main."""
    rows = []
    for bus in (True, False):
        with Desktop(tools, bus=bus) as desktop:
            shell_path = desktop.make_bundle(tools.stand_in, tools.bench_server)

            def sample(i):
                shell = desktop.start_shell(shell_path, env={"PELLIX_BENCH_MODE": "spawned"}, stamp=True)
                _, exec_line = shell.err.wait(lambda l: l.startswith("exec "), "the exec stamp")
                _, spawned_line = shell.err.wait(lambda l: l.startswith("spawned "), "the child's stamp")
                shell.out.wait(lambda l: l.startswith(CONSOLE), "the console line")
                quit_shell(shell)
                floor = empty_program_start(tools, desktop.env)
                return (int(spawned_line.split()[1]) - int(exec_line.split()[1])) / 1e6, floor / 1e6

            def judge(samples):
                ratios = [a / b for a, b in samples]
                return [Judged("startup", ratios, floor_ratios=ratios)]

            sample(0)  # the first run warms the caches
            samples = run_pairs(sample, runs, runs * 3, judge)
        times, floors = (list(v) for v in zip(*samples))
        judged = judge(samples)[0]
        s, f = Series(times), Series(floors)
        above = Series([a - b for a, b in zip(times, floors)])
        where = "private bus" if bus else "no bus"
        rows.append(Row(f"shell start-up: exec → child spawned (no display, {where}), over the loader's floor",
                        s.text("ms"), "an empty program linked like the shell, exec → main: " + f.text("ms"),
                        judged.text(), "ratio ≤ 1.25, the whole interval", None, judged=judged,
                        note=f"above the floor, pair by pair: {above.text('ms')}"))
    return rows


def empty_program_start(tools, env):
    """The loader's floor: exec of an empty program linked like the shell → its main (ns)."""
    empty = Process([tools.exec_stamp, tools.empty_shell, "--stamp"], env)
    _, exec_line = empty.err.wait(lambda l: l.startswith("exec "), "the exec stamp")
    _, main_line = empty.err.wait(lambda l: l.startswith("main "), "the empty program's stamp")
    empty.wait_exit()
    return int(main_line.split()[1]) - int(exec_line.split()[1])


def drain(tools, pairs, size):
    """A server writing `size` bytes to its standard output, through the shell and into `cat > /dev/null`."""
    rows = []
    with Desktop(tools) as desktop:
        shell_path = desktop.make_bundle(tools.stand_in, tools.bench_server)

        def writer_pid(shell):
            children = shell.children()
            if len(children) != 1:
                raise RuntimeError(f"expected one child of the shell, found {children}")
            return children[0]

        def run_shell(mode, total):
            shell = desktop.start_shell(shell_path, env={"PELLIX_BENCH_MODE": mode, "PELLIX_BENCH_BYTES": str(total)})
            if mode == "drain-after":
                shell.out.wait(lambda l: l.startswith(CONSOLE), "the console line")
            shell.err.wait(lambda l: l == "waiting", "the writer")
            time.sleep(0.3)  # the shell's work at start or at readiness has settled
            before = proc_status(shell.pid, "VmHWM")
            cpu_before = cpu_ticks(shell.pid)
            os.kill(writer_pid(shell), signal.SIGUSR1)
            _, wrote = shell.err.wait(lambda l: l.startswith("wrote "), "the writer's report", timeout=300)
            if mode == "drain-before":
                shell.out.wait(lambda l: l.startswith(CONSOLE), "the console line")
            time.sleep(0.3)
            after = proc_status(shell.pid, "VmHWM")
            cpu = (cpu_ticks(shell.pid) - cpu_before) / CLK_TCK
            quit_shell(shell)
            _, start, end = (int(x) for x in wrote.split()[1:])
            return total / ((end - start) / 1e9), after - before, cpu

        def run_cat(mode, total):
            env = dict(desktop.env, PELLIX_BENCH_MODE=mode, PELLIX_BENCH_BYTES=str(total))
            # A pipe of the size the shell gives its server's output, so that only the reading differs.
            read_end, write_end = os.pipe()
            fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 1 << 20)
            cat = subprocess.Popen(["cat"], stdin=read_end, stdout=subprocess.DEVNULL)
            writer = Process([tools.stand_in], env, stdout=write_end)
            os.close(read_end)
            os.close(write_end)
            writer.err.wait(lambda l: l == "waiting", "the writer")
            os.kill(writer.pid, signal.SIGUSR1)
            _, wrote = writer.err.wait(lambda l: l.startswith("wrote "), "the writer's report", timeout=300)
            writer.wait_exit()
            cat.wait(timeout=BOUND)
            _, start, end = (int(x) for x in wrote.split()[1:])
            return total / ((end - start) / 1e9)

        for mode, label in (("drain-after", "after readiness, lines of 64 bytes"),
                            ("drain-before", "before readiness, no line feed, then the banner")):
            goal = "drain_after" if mode == "drain-after" else "drain_before"

            def sample(i, mode=mode):
                if i % 2 == 0:
                    (tp, grew, cpu), c = run_shell(mode, size), run_cat(mode, size)
                else:
                    c, (tp, grew, cpu) = run_cat(mode, size), run_shell(mode, size)
                # The same run with nothing before the banner: what readiness itself costs.
                control = run_shell(mode, 0)[1] if mode == "drain-before" else None
                return tp, c, grew, cpu, control

            def judge(samples, goal=goal):
                return [Judged(goal, [tp / c for tp, c, _, _, _ in samples]),
                        Judged("drain_growth", [g for _, _, g, _, _ in samples], scale=1 / 1024)]

            samples = run_pairs(sample, pairs, pairs * 2, judge)
            ratio, growth = judge(samples)
            shell_tp, cat_tp, _, cpus, control = (list(v) for v in zip(*samples))
            s, c, u = Series(shell_tp), Series(cat_tp), Series(cpus)
            g = Series(growth.values)
            gib = size / (1 << 30)
            rows.append(Row(f"drain: {gib:g} GiB {label}: throughput, over `cat`", s.text("GB/s", 1e-9, 2),
                            "`cat > /dev/null` (1 MiB pipe): " + c.text("GB/s", 1e-9, 2), ratio.text(digits=2),
                            "ratio ≥ 0.8, the whole interval", None, judged=ratio))
            baseline = None
            note = ""
            if mode == "drain-before":
                baseline = "the same run with 0 bytes before the banner: " + Series(control).text("KiB", 1 / 1024, 0)
                above = Series([a - b for a, b in zip(growth.values, control)])
                note = ("the growth includes the shell's work at readiness (since the HTTP client is set up while "
                        "idle after the page, libcurl's memory too); above the run with 0 bytes, pair by pair: "
                        + above.text("KiB", 1 / 1024, 0) + " (not judged)")
            rows.append(Row(f"drain: {gib:g} GiB {label}: shell peak RSS growth (CPU time of the shell: "
                            f"{u.text('s', digits=2)})", g.text("KiB", 1 / 1024, 0), baseline,
                            growth.text(" KiB", digits=0), "< 1 MiB, the whole interval", None, judged=growth,
                            note=note))
    return rows


def start_ready_shell(desktop, tools, env=None):
    shell_path = desktop.make_bundle(tools.node, tools.bench_server)
    shell = desktop.start_shell(shell_path, env=env)
    _, line = shell.out.wait(lambda l: l.startswith(CONSOLE), "the console line")
    return shell_path, shell, endpoint_of(line)


def link_forwarding(tools, pairs, batch):
    """Links handed to the running shell over D-Bus (org.freedesktop.Application.Open, `batch` links a
    call) and forwarded to the server one at a time, beside a plain libcurl loop posting to the same
    server. The server measures both: first to last link of a batch."""
    with Desktop(tools) as desktop:
        _, shell, endpoint = start_ready_shell(desktop, tools)

        def per_link(tag, count):
            _, line = shell.err.wait(lambda l: l.startswith(f"batch {tag} "), f"batch {tag}", timeout=300)
            _, _, got, first, last = line.split()
            return (int(last) - int(first)) / (int(got) - 1) / 1e3  # microseconds

        def through_shell(tag):
            links = [f"pellix://bench/{tag}/{i}/{batch}" for i in range(batch)]
            result = desktop.gdbus("--dest", APP_ID, "--object-path", APP_PATH, "--method",
                                   "org.freedesktop.Application.Open", repr(links), "{}")
            if result.returncode != 0:
                raise RuntimeError("Open over D-Bus failed: " + result.stderr)
            return per_link(tag, batch)

        def plain(tag):
            subprocess.run([tools.curl_post_loop, endpoint, tag, str(batch)], check=True, timeout=300)
            return per_link(tag, batch)

        through_shell("warm-s"), plain("warm-p")  # the server's code warms up

        def sample(i):
            if i % 2 == 0:
                return through_shell(f"s{i}"), plain(f"p{i}")
            p, s = plain(f"p{i}"), through_shell(f"s{i}")
            return s, p

        def judge(samples):
            return [Judged("links", [a / b for a, b in samples])]

        samples = run_pairs(sample, pairs, pairs * 2, judge)
        quit_shell(shell)
    judged = judge(samples)[0]
    s, p = Series([a for a, _ in samples]), Series([b for _, b in samples])
    return [Row(f"link forwarding: {len(samples) * batch:,} links through the running shell (D-Bus Open, {batch} a "
                "call) → server, time per link, over a plain libcurl loop", s.text("µs"),
                "plain libcurl keep-alive POST loop: " + p.text("µs"), judged.text(digits=2),
                "ratio ≤ 1.3, the whole interval", None, judged=judged)]


def link_forwarding_in_process(tools):
    """The existing in-process benchmark of the link forwarding path, for comparison."""
    if not os.path.exists(tools.link_bench):
        return []
    env = {k: v for k, v in os.environ.items() if k != "NODE_EXTRA_CA_CERTS"}
    # It exits 1 when it misses its goal, which the row below reports; any other failure ends the run.
    run = subprocess.run([tools.link_bench, "10000", "500"], capture_output=True, text=True, timeout=600, env=env)
    if run.returncode not in (0, 1):
        raise subprocess.CalledProcessError(run.returncode, run.args, run.stdout, run.stderr)
    out = run.stdout
    client = float(re.search(r"CurlHttpClient\s+([\d.]+) us/link", out).group(1))
    plain = float(re.search(r"plain libcurl\s+([\d.]+) us/link", out).group(1))
    ratio = re.search(r"ratio\s+([\d.]+)\s+\(median over blocks ([\d.]+)", out)
    return [Row("link forwarding in process (`link_forwarding_bench`: CurlHttpClient with a waiting main thread, "
                "10,000 links in blocks of 500), time per link", f"{client:.1f} µs",
                f"plain libcurl loop: {plain:.1f} µs", f"{ratio.group(1)} (median of blocks {ratio.group(2)}; one "
                "run of the in-process benchmark, no interval)", "ratio ≤ 1.3, both the ratio and the median of blocks",
                max(float(ratio.group(1)), float(ratio.group(2))) <= GOALS["goals"]["links_in_process"]["max"])]


def deep_link(tools, runs):
    """`pellix URL` started while the shell runs → the server has the link."""
    with Desktop(tools) as desktop:
        shell_path, shell, _ = start_ready_shell(desktop, tools)
        times, exits, floors = [], [], []
        for i in range(runs + 1):
            floor = empty_program_start(tools, desktop.env)
            started = now_ns()
            second = subprocess.Popen([shell_path, f"pellix://bench/d{i}/0/1"], env=desktop.env,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            ended = wait_exit_time(second)
            _, line = shell.err.wait(lambda l: l.startswith(f"batch d{i} "), f"deep link {i}")
            if i > 0:  # the first run warms the caches
                times.append((int(line.split()[3]) - started) / 1e6)
                exits.append((ended - started) / 1e6)
                floors.append(floor / 1e6)
        quit_shell(shell)
    s, e, f = Series(times), Series(exits), Series(floors)
    judged = Judged("deeplink", times)
    return [Row("deep link by second launch: `pellix URL` started → server has the link", s.text("ms"),
                "floor: an empty program linked like the shell, exec → main: " + f.text("ms"), judged.text(" ms", 1),
                "≤ 12 ms, the whole interval", None, judged=judged, note=f"the second launch itself ran {e.text('ms')}")]


def wait_exits(pids, timeout=BOUND):
    """Waits until each of the processes has ended and returns when each did (ns), by pid. A pidfd becomes
    readable when its process has ended, before anyone reaps it, so the server's end is seen although it is
    the shell's child."""
    fds = {}
    for pid in pids:
        try:
            fds[os.pidfd_open(pid)] = pid
        except ProcessLookupError:
            pass
    ended = {pid: now_ns() for pid in pids if pid not in fds.values()}
    deadline = time.monotonic() + timeout
    try:
        while len(ended) < len(pids):
            ready = select.select([fd for fd, pid in fds.items() if pid not in ended], [], [],
                                  max(0.0, deadline - time.monotonic()))[0]
            if not ready:
                raise RuntimeError(f"processes {pids} did not all exit within {timeout:.0f} s")
            t = now_ns()
            for fd in ready:
                ended[fds[fd]] = t
    finally:
        for fd in fds:
            os.close(fd)
    return ended


def quit_time(tools, runs):
    """SIGTERM to the shell → the shell has exited, with a server that leaves 50 ms after its input ends.
    The server's part ends when its process has ended (it has called exit and the kernel has taken its
    memory back); the rest is the shell's. Beside it, pair by pair, the same for minimal_relay --orderly,
    which only closes the server's input and waits for it: the floor of the shell's part. The quit's first
    step, SIGTERM → the server sees the end of its input (its own stamp), is set beside the relay's too."""
    env = {"PELLIX_BENCH_EXIT_DELAY_MS": "50"}
    with Desktop(tools) as desktop:
        shell_path = desktop.make_bundle(tools.node, tools.bench_server)
        app_dir = os.path.join(os.path.dirname(shell_path), "resources", "app")

        def measure(process, console):
            process.out.wait(lambda l: l.startswith(console), "the console line")
            time.sleep(0.3)
            server = process.children()
            if len(server) != 1:
                raise RuntimeError(f"expected one server process, found {server}")
            asked = now_ns()
            os.kill(process.pid, signal.SIGTERM)
            ended = wait_exits([process.pid, server[0]])
            process.popen.wait()
            _, eof = process.err.wait(lambda l: l.startswith("eof "), "the end of the server's input")
            _, line = process.err.wait(lambda l: l.startswith("exit "), "the server's exit")
            return asked, ended[server[0]], ended[process.pid], int(line.split()[1]), int(eof.split()[1])

        def run_shell():
            return measure(desktop.start_shell(shell_path, env=env), CONSOLE)

        def run_relay():
            relay = Process([tools.minimal_relay, "--orderly", tools.node, tools.bench_server],
                            dict(desktop.env, **env, PELLIX_DESKTOP_PORT="0"), cwd=app_dir)
            return measure(relay, CONSOLE)

        def sample(i):
            if i % 2:
                relay, shell = run_relay(), run_shell()
            else:
                shell, relay = run_shell(), run_relay()
            return shell, relay

        def judge(samples):
            own = [(sh[2] - sh[1]) / 1e6 for sh, _ in samples]
            total = [(sh[2] - sh[0]) / 1e6 for sh, _ in samples]
            return [Judged("quit", total), Judged("quit_own", own)]

        samples = run_pairs(sample, runs, runs * 2, judge)
    total, own = judge(samples)
    shells = [sh for sh, _ in samples]
    relays = [r for _, r in samples]
    s = Series([(sh[1] - sh[0]) / 1e6 for sh in shells])
    e = Series([(sh[1] - sh[3]) / 1e6 for sh in shells])
    r = Series([(rl[2] - rl[1]) / 1e6 for rl in relays])
    a = Series([(sh[2] - sh[1] - (rl[2] - rl[1])) / 1e6 for sh, rl in samples])
    eof_shell = [(sh[4] - sh[0]) / 1e6 for sh in shells]
    eof_relay = [(rl[4] - rl[0]) / 1e6 for rl in relays]
    eof = Judged(None, [a / b for a, b in zip(eof_shell, eof_relay)])
    return [Row("quit: SIGTERM → shell exited (server leaves 50 ms after the end of its input)",
                Series(total.values).text("ms"), "the server's part (SIGTERM → its process ended): " + s.text("ms"),
                total.text(" ms", 1), "≤ 160 ms in all, the whole interval", None, judged=total,
                note="the server's part includes its exit call → its process ended (the kernel taking back "
                     "Node.js's memory): " + e.text("ms")),
            Row("quit: the shell's own part (the server's process ended → shell exited)",
                Series(own.values).text("ms"), "floor: `minimal_relay --orderly` (closes the server's input, "
                "waits for it, exits), the same part: " + r.text("ms"), own.text(" ms", 2),
                "≤ 5 ms, the whole interval", None, judged=own,
                note="shell − floor, pair by pair: " + a.text("ms")),
            Row("quit's first step: SIGTERM → the server sees the end of its input, over `minimal_relay --orderly`",
                Series(eof_shell).text("ms"), "`minimal_relay --orderly`: " + Series(eof_relay).text("ms"),
                eof.text(digits=2), "—", None)]


def use_stamping_browser(desktop, tools):
    """Makes browser_stamp the session's default web browser; returns the file it appends its stamps to."""
    stamps = os.path.join(desktop.root, "browser-started.txt")
    desktop.env["PELLIX_BENCH_BROWSER_LOG"] = stamps
    entry = os.path.join(desktop.env["XDG_DATA_HOME"], "applications", "recorder.desktop")
    with open(entry, "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\n"
                f"Exec={tools.browser_stamp} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    return stamps


def browser_stamps(path):
    try:
        with open(path) as f:
            return [int(line.split()[1]) for line in f.read().split("\n")[:-1]]
    except FileNotFoundError:
        return []


def wait_for_browser(path, count):
    deadline = time.monotonic() + BOUND
    while time.monotonic() < deadline:
        stamps = browser_stamps(path)
        if len(stamps) >= count:
            return stamps[count - 1]
        time.sleep(0.002)
    raise RuntimeError("the browser was not started")


def page(tools, pairs):
    """exec of the shell → the browser started with the page (its first instruction, stamped by the
    static browser_stamp), with Node.js on the demo server, beside minimal_relay --browser: the same server
    started and relayed, then the same browser started by posix_spawn of its path: the floor. Pair by
    pair, the order alternating."""
    with Desktop(tools) as desktop:
        stamps = use_stamping_browser(desktop, tools)
        shell_path = desktop.make_bundle(tools.node, tools.demo_script)
        app_dir = os.path.join(os.path.dirname(shell_path), "resources", "app")
        script = os.path.join(app_dir, "dist", "src", "bin", "desktop.js")
        opened = [0]

        def measure(process, stop):
            _, exec_line = process.err.wait(lambda l: l.startswith("exec "), "the exec stamp")
            arrived, _ = process.out.wait(lambda l: l.startswith(CONSOLE), "the console line")
            opened[0] += 1
            started = wait_for_browser(stamps, opened[0])
            stop(process)
            begun = int(exec_line.split()[1])
            return (started - begun) / 1e6, (started - arrived) / 1e6

        def run_shell():
            return measure(desktop.start_shell(shell_path, stamp=True), lambda p: quit_shell(p, stop_children=True))

        def stop_relay(relay):
            try_kill(relay.pid, signal.SIGTERM)
            relay.wait_exit()

        def run_relay():
            relay = Process([tools.exec_stamp, tools.minimal_relay, "--browser", tools.browser_stamp, tools.node,
                             script], dict(desktop.env, PELLIX_DESKTOP_PORT="0", PELLIX_APP_EXE=shell_path),
                            cwd=app_dir)
            return measure(relay, stop_relay)

        run_shell(), run_relay()  # warm the caches

        def sample(i):
            if i % 2 == 0:
                return run_shell(), run_relay()
            r, sh = run_relay(), run_shell()
            return sh, r

        def judge(samples):
            ratios = [sh[0] / r[0] for sh, r in samples]
            return [Judged("page", ratios, floor_ratios=ratios)]

        samples = run_pairs(sample, pairs, pairs * 3, judge)
    judged = judge(samples)[0]
    shell_total, relay_total = Series([sh[0] for sh, _ in samples]), Series([r[0] for _, r in samples])
    shell_step, relay_step = Series([sh[1] for sh, _ in samples]), Series([r[1] for _, r in samples])
    return [Row("the page: `pellix` exec → browser started (Node.js, demo server, no display, private bus), over "
                "`minimal_relay` starting the same browser with posix_spawn", shell_total.text("ms"),
                "`minimal_relay --browser`: " + relay_total.text("ms"), judged.text(),
                "ratio ≤ 1.25, the whole interval", None, judged=judged,
                note=f"console line → browser started: the shell {shell_step.text('ms')}, the relay "
                     f"{relay_step.text('ms')}")]


FLOOR_ID = "app.pellix.Floor"


def click(tools, pairs):
    """`gio open URL` → the server has the link, the way the desktop's click goes: GIO finds the scheme's
    handler, a DBusActivatable desktop entry, and sends org.freedesktop.Application.Open on the session
    bus. To a running instance, and with no instance running, where the bus starts the program from its
    service file (D-Bus activation) on the private bus. Beside it, pair by pair, the same for
    minimal_gapplication (its own scheme and id): a GApplication that starts the same server and posts
    the links it is given."""
    root = tempfile.mkdtemp(prefix="pellix-bench-click-")
    services = os.path.join(root, "services")
    os.makedirs(services)
    stamps = os.path.join(root, "server.log")
    try:
        with Desktop(tools, service_dirs=[services], extra_env={"PELLIX_BENCH_LOG": stamps}) as desktop:
            shell_path = desktop.make_bundle(tools.node, tools.bench_server)
            applications = os.path.join(desktop.env["XDG_DATA_HOME"], "applications")
            for app_id, scheme, exec_line in ((APP_ID, "pellix", f"{shell_path} %U"),
                                              (FLOOR_ID, "pellixfloor", f"{tools.minimal_gapplication} {FLOOR_ID} "
                                               f"{tools.node} {tools.bench_server}")):
                with open(os.path.join(applications, app_id + ".desktop"), "w") as f:
                    f.write(f"[Desktop Entry]\nType=Application\nName={app_id}\nExec={exec_line}\n"
                            f"DBusActivatable=true\nMimeType=x-scheme-handler/{scheme};\n")
                with open(os.path.join(services, app_id + ".service"), "w") as f:
                    service_exec = exec_line.replace(" %U", "") + " --gapplication-service"
                    f.write(f"[D-BUS Service]\nName={app_id}\nExec={service_exec}\n")
            with open(os.path.join(desktop.env["XDG_CONFIG_HOME"], "mimeapps.list"), "a") as f:
                f.write(f"x-scheme-handler/pellix={APP_ID}.desktop\nx-scheme-handler/pellixfloor={FLOOR_ID}.desktop\n")

            def server_has(tag):
                deadline = time.monotonic() + BOUND
                while time.monotonic() < deadline:
                    try:
                        with open(stamps) as f:
                            for line in f:
                                if line.startswith(f"batch {tag} "):
                                    return int(line.split()[3])
                    except FileNotFoundError:
                        pass
                    time.sleep(0.001)
                raise RuntimeError(f"the link {tag} did not reach a server")

            opened = [0]

            def gio_open(scheme, tag):
                opened[0] += 1  # every link its own tag: a sample taken again must not find an earlier line
                tag = f"{tag}n{opened[0]}"
                started = now_ns()
                subprocess.run(["gio", "open", f"{scheme}://bench/{tag}/0/1"], env=desktop.env, check=True,
                               timeout=BOUND, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
                return (server_has(tag) - started) / 1e6

            def owner_pid(app_id):
                result = desktop.gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                                       "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", app_id)
                if result.returncode != 0:
                    return None
                return int(re.search(r"\(uint32 (\d+),\)", result.stdout).group(1))

            def wait_owner(app_id):
                deadline = time.monotonic() + BOUND
                while time.monotonic() < deadline:
                    pid = owner_pid(app_id)
                    if pid:
                        return pid
                    time.sleep(0.01)
                raise RuntimeError(f"nobody took {app_id}")

            def end_owner(app_id):
                pid = wait_owner(app_id)
                fd = os.pidfd_open(pid)
                try:
                    os.kill(pid, signal.SIGTERM)
                    if not select.select([fd], [], [], BOUND)[0]:
                        raise RuntimeError(f"{app_id} did not end")
                finally:
                    os.close(fd)
                deadline = time.monotonic() + BOUND
                while owner_pid(app_id) and time.monotonic() < deadline:
                    time.sleep(0.01)

            def running(i):
                shell = desktop.start_shell(shell_path)
                shell.out.wait(lambda l: l.startswith(CONSOLE), "the console line")
                floor = Process([tools.minimal_gapplication, FLOOR_ID, tools.node, tools.bench_server,
                                 "--gapplication-service"], desktop.env)
                wait_owner(APP_ID), wait_owner(FLOOR_ID)
                time.sleep(1.0)  # both settle, as a user reads the page before a click
                gio_open("pellix", f"gw{i}"), gio_open("pellixfloor", f"fw{i}")  # the first of each warms
                if i % 2 == 0:
                    result = gio_open("pellix", f"g{i}"), gio_open("pellixfloor", f"f{i}")
                else:
                    floor_time = gio_open("pellixfloor", f"f{i}")
                    result = gio_open("pellix", f"g{i}"), floor_time
                quit_shell(shell)
                end_owner(FLOOR_ID)
                floor.wait_exit()
                return result

            def cold(i):
                def pellix_cold():
                    t = gio_open("pellix", f"gc{i}")
                    end_owner(APP_ID)
                    return t

                def floor_cold():
                    t = gio_open("pellixfloor", f"fc{i}")
                    end_owner(FLOOR_ID)
                    return t

                if i % 2 == 0:
                    return pellix_cold(), floor_cold()
                f = floor_cold()
                return pellix_cold(), f

            def judge_running(samples):
                ratios = [a / b for a, b in samples]
                return [Judged("click", ratios, floor_ratios=ratios)]

            def judge_cold(samples):
                ratios = [a / b for a, b in samples]
                return [Judged("click_cold", ratios, floor_ratios=ratios)]

            cold(0)  # warm the caches
            cold_samples = run_pairs(cold, pairs, pairs * 2, judge_cold)
            running_samples = run_pairs(running, max(3, pairs // 2), pairs, judge_running)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    rows = []
    for judged, samples, what in ((judge_running(running_samples)[0], running_samples, "to a running instance"),
                                  (judge_cold(cold_samples)[0], cold_samples,
                                   "no instance running: D-Bus activation from the service file")):
        rows.append(Row(f"the click: `gio open pellix://…` → server has the link, {what}, over a minimal "
                        "GApplication taking Open", Series([a for a, _ in samples]).text("ms"),
                        "`minimal_gapplication`, the same way: " + Series([b for _, b in samples]).text("ms"),
                        judged.text(), "ratio ≤ 1.25, the whole interval", None, judged=judged))
    return rows


def second_launch_link(shell_path, desktop, shell, tag):
    """`pellix pellix://bench/TAG/0/1` while the shell runs → the server has it (ms)."""
    started = now_ns()
    second = subprocess.Popen([shell_path, f"pellix://bench/{tag}/0/1"], env=desktop.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_exit_time(second)
    _, line = shell.err.wait(lambda l: l.startswith(f"batch {tag} "), f"link {tag}")
    return (int(line.split()[3]) - started) / 1e6


def first_link(tools, sessions, later=5):
    """The first link of a session against the later ones of the same session, each by `pellix URL` while
    the shell runs, a second after its readiness; and a cold start with a link: `pellix URL` with no
    shell running → the server has the link."""
    with Desktop(tools) as desktop:
        shell_path = desktop.make_bundle(tools.node, tools.bench_server)

        def sample(i):
            shell = desktop.start_shell(shell_path)
            shell.out.wait(lambda l: l.startswith(CONSOLE), "the console line")
            time.sleep(1.0)  # the user reads the page before the first link
            times = [second_launch_link(shell_path, desktop, shell, f"f{i}x{k}") for k in range(later + 1)]
            quit_shell(shell)
            cold = desktop.start_shell(shell_path, f"pellix://bench/c{i}/0/1")
            arrived, _ = cold.out.wait(lambda l: l.startswith(CONSOLE), "the console line")
            _, line = cold.err.wait(lambda l: l.startswith(f"batch c{i} "), "the cold start's link")
            quit_shell(cold)
            got = int(line.split()[3])
            return times[0], statistics.median(times[1:]), (got - cold.started) / 1e6, (got - arrived) / 1e6

        def judge(samples):
            return [Judged("first_link", [a / b for a, b, _, _ in samples])]

        sample(0)  # warm the caches
        samples = run_pairs(sample, sessions, sessions * 2, judge)
    judged = judge(samples)[0]
    first, later_links, cold, after = (Series(v) for v in zip(*samples))
    return [Row("the first link of a session: `pellix URL` → server has the link, over the later links of the same "
                "session", first.text("ms"), f"the median of the {later} later links: " + later_links.text("ms"),
                judged.text(), "ratio ≤ 1.25, the whole interval", None, judged=judged),
            Row("cold start with a link: `pellix URL`, no shell running → server has the link", cold.text("ms"),
                "of which console line → server has the link: " + after.text("ms"),
                None, "—", None)]


def watch_threads(pid, seconds, interval=0.02):
    """Context switches of each thread of the process over `seconds`, polled every `interval`: a thread
    that starts in the window counts all of its switches, and one that ends counts those seen until then
    (a thread that lives for less than `interval` is not seen). Returns ({'tid name': switches}, CPU %)."""
    first = thread_switches(pid)
    last = dict(first)
    ticks = cpu_ticks(pid)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(interval)
        for thread, count in thread_switches(pid).items():
            last[thread] = count
    cpu = (cpu_ticks(pid) - ticks) / CLK_TCK / seconds * 100
    return {t: n - first.get(t, 0) for t, n in last.items()}, cpu


def post_links(desktop, shell, tag, count, per_call=1000):
    """Hands `count` links to the running shell over D-Bus (Open, up to `per_call` a call) and waits until
    the server has them all."""
    sent = 0
    call = 0
    while sent < count:
        n = min(per_call, count - sent)
        batch = f"{tag}-{call}"
        links = [f"pellix://bench/{batch}/{i}/{n}" for i in range(n)]
        result = desktop.gdbus("--dest", APP_ID, "--object-path", APP_PATH, "--method",
                               "org.freedesktop.Application.Open", repr(links), "{}")
        if result.returncode != 0:
            raise RuntimeError("Open over D-Bus failed: " + result.stderr)
        shell.err.wait(lambda l, b=batch: l.startswith(f"batch {b} "), f"batch {batch}", timeout=300)
        sent += n
        call += 1


def minimal_posts_rss(tools, endpoint, tag, count):
    """Peak RSS of the plain libcurl loop posting `count` links (bytes), as it reads its own VmHWM after the
    posts (the rusage of a child would also hold the starting process's memory before the exec)."""
    run = subprocess.run([tools.curl_post_loop, "--peak-rss", endpoint, tag, str(count)], capture_output=True,
                         text=True, timeout=600, check=True)
    return int(re.search(r"vmhwm (\d+)", run.stdout).group(1))


def memory_after_links(tools, runs, idle_seconds, quick):
    """Peak RSS (VmHWM) of a ready shell, then after 1, 1,000 and 100,000 links (D-Bus Open, 1,000 a call),
    beside the plain libcurl loop making the same posts (its peak RSS); then the shell left idle after its
    links: the wake-ups of its threads and its CPU. Without a display, and with the tray under Xvfb."""
    counts = (1, 1000, 10000 if quick else 100000)
    rows = []
    for display in (False, True):
        where = "tray under Xvfb" if display else "no display"
        with Desktop(tools, display=display) as desktop:
            def sample(i):
                _, shell, endpoint = start_ready_shell(desktop, tools)
                time.sleep(1.0)  # the page has opened, the shell has settled
                ready = proc_status(shell.pid, "VmHWM")
                shell_rss, minimal_rss, done = [], [], 0
                for count in counts:
                    post_links(desktop, shell, f"m{i}-{count}", count - done)
                    done = count
                    shell_rss.append(proc_status(shell.pid, "VmHWM"))
                for count in counts:
                    minimal_rss.append(minimal_posts_rss(tools, endpoint, f"plain{i}-{count}", count))
                    shell.err.wait(lambda l, t=f"plain{i}-{count}": l.startswith(f"batch {t} "), "the plain posts")
                threads, cpu = watch_threads(shell.pid, idle_seconds)
                quit_shell(shell)
                return ready, shell_rss, minimal_rss, threads, cpu

            def judge(samples):
                last = [sh[-1] for _, sh, _, _, _ in samples]
                minimal = statistics.median(m[-1] for _, _, m, _, _ in samples)
                goal = GOALS["goals"]["rss_headless"]
                limit = goal["max_mib"] * MiB
                if minimal > limit - goal["above_minimal_mib"] * MiB:
                    limit = minimal + goal["above_minimal_mib"] * MiB
                if display:
                    return [Judged("rss_tray", [v / MiB for v in last])]
                return [Judged("rss_headless", last, limit=limit, scale=1 / MiB)]

            samples = run_pairs(sample, runs, runs, judge)
        judged = judge(samples)[0]
        ready = Series([r for r, _, _, _, _ in samples])
        rows.append(Row(f"memory: shell peak RSS (VmHWM) 1 s after readiness, {where} (the HTTP client is set up "
                        "by then)", ready.text("MiB", 1 / MiB), None, None, "— (judged after links, below)", None))
        for k, count in enumerate(counts):
            shell_rss = Series([sh[k] for _, sh, _, _, _ in samples])
            minimal_rss = Series([m[k] for _, _, m, _, _ in samples])
            last = k == len(counts) - 1
            goal = "—"
            if last:
                goal = ("≤ 30 MiB, the whole interval" if display else
                        "≤ 12 MiB, or within 1 MiB of the minimal program where it needs more than 11 MiB; "
                        f"here ≤ {judged.limit / MiB:.1f} MiB, the whole interval")
            rows.append(Row(f"memory: shell peak RSS after {count:,} links (D-Bus Open), {where}",
                            shell_rss.text("MiB", 1 / MiB), "the plain libcurl loop, the same posts: " +
                            minimal_rss.text("MiB", 1 / MiB), judged.text(" MiB", 1) if last else None, goal, None,
                            judged=judged if last else None))
        wakeups = Judged("idle_wakeups", [sum(t.values()) for _, _, _, t, _ in samples], scale=1)
        cpu = Judged("idle_cpu", [c for _, _, _, _, c in samples])
        names = sorted({t.split(" ", 1)[1] for _, _, _, threads, _ in samples for t in threads})
        busiest = max((t for _, _, _, t, _ in samples), key=lambda t: sum(t.values()))
        woke = ", ".join(f"{t.split(' ', 1)[1]} {n}" for t, n in busiest.items() if n) or "none"
        rows.append(Row(f"idle after the links, {idle_seconds} s, {where}: wake-ups of its threads ({len(names)} "
                        f"threads seen: {', '.join(names)})", Series(wakeups.values).text("", digits=0),
                        None, wakeups.text("", 0), "0", None, judged=wakeups,
                        note=f"threads that woke in the busiest run: {woke}"))
        rows.append(Row(f"idle after the links, {idle_seconds} s, {where}: CPU of the shell",
                        Series(cpu.values).text("%", digits=2), None, cpu.text(" %", 2), "0 %", None, judged=cpu))
    return rows


# --- the run --------------------------------------------------------------------------------------------


class Tools:
    def __init__(self, build):
        self.build = os.path.abspath(build)
        bundle = os.path.join(self.build, "bundle", "Pellix")
        self.pellix = os.path.join(bundle, "pellix")
        self.demo_script = os.path.join(bundle, "resources", "app", "dist", "src", "bin", "desktop.js")
        self.node = os.path.realpath(os.path.join(bundle, "node"))
        self.stand_in = os.path.join(self.build, "bench", "stand_in_server")
        self.exec_stamp = os.path.join(self.build, "bench", "exec_stamp")
        self.browser_stamp = os.path.join(self.build, "bench", "browser_stamp")
        self.minimal_gapplication = os.path.join(self.build, "bench", "minimal_gapplication")
        self.empty_shell = os.path.join(self.build, "bench", "empty_shell")
        self.minimal_relay = os.path.join(self.build, "bench", "minimal_relay")
        self.curl_post_loop = os.path.join(self.build, "bench", "curl_post_loop")
        self.link_bench = os.path.join(self.build, "bench", "link_forwarding_bench")
        self.bench_server = os.path.join(HERE, "bench_server.js")
        for path in (self.pellix, self.demo_script, self.node, self.stand_in, self.exec_stamp, self.browser_stamp,
                     self.empty_shell,
                     self.minimal_relay, self.curl_post_loop):
            if not os.path.exists(path):
                raise SystemExit(f"system_bench: missing {path}; build the release bundle and the bench targets")


def read_first(path, pattern):
    try:
        with open(path) as f:
            for line in f:
                match = re.match(pattern, line)
                if match:
                    return match.group(1).strip()
    except FileNotFoundError:
        pass
    return "unknown"


def machine():
    cpu = read_first("/proc/cpuinfo", r"model name\s*:\s*(.*)")
    memory = int(read_first("/proc/meminfo", r"MemTotal:\s*(\d+)")) // 1024
    node = subprocess.run(["node", "--version"], capture_output=True, text=True).stdout.strip()
    glib = subprocess.run(["pkg-config", "--modversion", "glib-2.0"], capture_output=True, text=True).stdout.strip()
    distro = read_first("/etc/os-release", r'PRETTY_NAME="?([^"]*)"?')
    return (f"{cpu}, {os.cpu_count()} cores, {memory / 1024:.1f} GiB memory, Linux {platform.release()} "
            f"({distro}), Node.js {node}, GLib {glib}")


FIGURES = ("ready", "startup", "page", "click", "drain", "links", "deeplink", "firstlink", "quit", "idle")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(REPO, "build", "release"))
    parser.add_argument("--quick", action="store_true", help="fewer runs and smaller amounts, to try the harness")
    parser.add_argument("--only", nargs="*", choices=FIGURES, help="run only these figures")
    parser.add_argument("--pairs", type=int, help="pairs to start with for the ready, startup and page figures "
                        "(more are taken, up to three times as many, while an interval straddles its goal)")
    parser.add_argument("--log", help="append the run, one JSON line, to this file (bench/run: bench/runs.log on "
                        "a full run)")
    parser.add_argument("--doc", help="write the table into this Markdown file (between its bench/run markers)")
    args = parser.parse_args()
    tools = Tools(args.build)
    only = set(args.only or FIGURES)
    quick = args.quick

    load_before = os.getloadavg()
    started = time.monotonic()
    rows = []
    steps = [
        ("ready", lambda: time_to_ready(tools, args.pairs or (4 if quick else 15))),
        ("ready", lambda: ready_path(tools, args.pairs or (4 if quick else 21))),
        ("startup", lambda: startup(tools, args.pairs or (4 if quick else 15))),
        ("drain", lambda: drain(tools, 2 if quick else 5, (64 if quick else 1024) * MiB)),
        ("links", lambda: link_forwarding(tools, 2 if quick else 10, 1000)),
        ("links", lambda: [] if quick else link_forwarding_in_process(tools)),
        ("page", lambda: page(tools, args.pairs or (4 if quick else 15))),
        ("click", lambda: click(tools, 3 if quick else 9)),
        ("deeplink", lambda: deep_link(tools, 5 if quick else 20)),
        ("firstlink", lambda: first_link(tools, 3 if quick else 9)),
        ("quit", lambda: quit_time(tools, 4 if quick else 10)),
        ("idle", lambda: memory_after_links(tools, 1 if quick else 2, 3 if quick else 20, quick)),
    ]
    for name, step in steps:
        if name not in only:
            continue
        log(f"system_bench: {name} ...")
        rows.extend(step())
    # A goal that no row of a full run judged is not met: it has not been shown to be.
    judged = {r.judged.name for r in rows if r.judged is not None and r.judged.name}
    judged |= {"links_in_process"} if any(r.figure.startswith("link forwarding in process") for r in rows) else set()
    if not args.only and not quick:
        for name, goal in GOALS["goals"].items():
            if name not in judged:
                rows.append(Row(f"{goal['what']}: not measured in this run", "—", None, None, "see bench/goals.json",
                                False))
    load_after = os.getloadavg()
    elapsed = time.monotonic() - started

    date = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")
    notes = [f"- {r.figure}: {r.note}" for r in rows if r.note]
    text = "\n".join([
        f"Run {date} on: {machine()}.",
        f"Load average (1, 5, 15 min) before: {' '.join(f'{x:.2f}' for x in load_before)}; after: "
        f"{' '.join(f'{x:.2f}' for x in load_after)}. The run took {elapsed:.0f} s"
        f"{' (--quick: fewer runs and smaller amounts)' if quick else ''}.",
        "",
        table(rows),
        *([""] + notes if notes else []),
    ])
    print(text)
    if args.doc:
        write_doc(args.doc, text)
    every_goal_met = all(r.met is not False for r in rows)
    if args.log:
        append_run_log(args.log, {
            "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
            "machine": machine(), "load_before": load_before, "load_after": load_after,
            "seconds": round(elapsed), "quick": quick, "only": sorted(only) if args.only else None,
            "every_goal_met": every_goal_met,
            "rows": [dict(r.judged.record() if r.judged is not None else {}, figure=r.figure, result=r.result,
                          baseline=r.baseline, judged=r.ratio, goal_text=r.goal, verdict=r.status()) for r in rows]})
    return 0 if every_goal_met else 1


BEGIN = "<!-- bench/run: begin -->"
END = "<!-- bench/run: end -->"


def write_doc(path, text):
    try:
        with open(path) as f:
            content = f.read()
    except FileNotFoundError:
        content = f"# Performance\n\n{BEGIN}\n{END}\n"
    if BEGIN not in content or END not in content:
        content = content.rstrip("\n") + f"\n\n{BEGIN}\n{END}\n"
    head, rest = content.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    with open(path, "w") as f:
        f.write(f"{head}{BEGIN}\n{text}\n{END}{tail}")


if __name__ == "__main__":
    sys.exit(main())
