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
import os
import platform
import queue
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

    def __init__(self, tools, bus=True, display=False):
        self.tools = tools
        self.root = tempfile.mkdtemp(prefix="pellix-bench-")
        self.services = []
        self.shells = []  # ended on close if a failed run left them running
        # With NODE_EXTRA_CA_CERTS set Node.js starts about 1.8 times slower; a desktop user does not have it.
        env = session_environment(self.root, drop=("NODE_OPTIONS", "NODE_EXTRA_CA_CERTS"))
        self.env = {k: v for k, v in env.items() if not k.startswith("PELLIX_")}
        install_browser(self.env, self.root, f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.root}/opened.txt"\n')
        if bus:
            self.services.append(start_bus(self.env, self.root, BOUND))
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


# --- statistics and the table ---------------------------------------------------------------------------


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


class Row:
    def __init__(self, figure, result, baseline, ratio, goal, met, note=""):
        self.figure, self.result, self.baseline, self.ratio, self.goal = figure, result, baseline, ratio, goal
        self.met = met
        self.note = note


def table(rows):
    head = "| figure | shell: median (min–max) | baseline: median (min–max) | ratio: median (min–max) | goal | |"
    lines = [head, "|---|---|---|---|---|---|"]
    for r in rows:
        status = "met" if r.met else ("—" if r.met is None else "**missed**")
        lines.append(f"| {r.figure} | {r.result} | {r.baseline or '—'} | {r.ratio or '—'} | {r.goal} | {status} |")
    return "\n".join(lines)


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
        shell_times, node_times, relay_times, ratios, relay_ratios, floors = [], [], [], [], [], []
        orders = ((run_shell, run_node, run_relay), (run_node, run_relay, run_shell), (run_relay, run_shell, run_node))
        for i in range(pairs):
            times = {f: f() for f in orders[i % 3]}
            floors.append(run_floor() / 1e6)
            shell_times.append(times[run_shell] / 1e6)
            node_times.append(times[run_node] / 1e6)
            relay_times.append(times[run_relay] / 1e6)
            ratios.append(times[run_shell] / times[run_node])
            relay_ratios.append(times[run_relay] / times[run_node])
    s, n, r, rr = Series(shell_times), Series(node_times), Series(ratios), Series(relay_ratios)
    d = Series([a - b for a, b in zip(shell_times, node_times)])
    rd = Series([a - b for a, b in zip(relay_times, node_times)])
    own = Series([a - b for a, b in zip(shell_times, relay_times)])
    f = Series(floors)
    # The loader's floor as a ratio: no program linked like the shell reaches its console line sooner.
    loader_ratio = 1 + f.median / n.median
    return [Row("time to ready: shell started → console line (no display, private bus)", s.text("ms"),
                "node on the same script → banner: " + n.text("ms") + f"; floors: the loader's (1 + exec → main "
                f"of an empty program linked like the shell / node) {loader_ratio:.3f}, `minimal_relay`'s ratio, "
                "pair by pair: " + rr.text("", digits=3).strip(), r.text("", digits=3).strip(),
                "ratio ≤ 1.05; where the loader's floor is above that, the shell within 2 ms of "
                "`minimal_relay`, pair by pair", r.median <= 1.05 or (loader_ratio > 1.05 and own.median <= 2),
                note=f"what the shell adds, pair by pair: {d.text('ms')}; the shell above `minimal_relay`, pair by "
                     f"pair: {own.text('ms')}"),
            Row("time to ready: the shell's share (console line − banner, pair by pair)", d.text("ms"),
                "floor: an empty program linked like the shell, exec → main: " + f.text("ms"), None,
                "≤ 2 ms, or the floor measured", None),
            Row("time to ready: the least a shell can add (`minimal_relay`: linked like the shell, starts node "
                "with posix_spawn, relays the banner; its console line − banner, pair by pair)", rd.text("ms"),
                None, None, "—", None),
            Row("time to ready: the shell above that (shell's console line − relay's, pair by pair; Node.js's "
                "own variation from start to start is in it, see the shell's part only below)", own.text("ms"),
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
        shell_path_times, relay_path_times, shell_work, relay_work = [], [], [], []
        for i in range(pairs):
            if i % 2 == 0:
                (sp, sw), (rp, rw) = run_shell(), run_relay()
            else:
                (rp, rw), (sp, sw) = run_relay(), run_shell()
            shell_path_times.append(sp)
            relay_path_times.append(rp)
            shell_work.append(sw)
            relay_work.append(rw)
    sp, rp, sw, rw = Series(shell_path_times), Series(relay_path_times), Series(shell_work), Series(relay_work)
    own = Series([a - b for a, b in zip(shell_path_times, relay_path_times)])
    slower = Series([a - b for a, b in zip(shell_work, relay_work)])
    return [Row("time to ready, the shell's part only: exec → server running, plus banner → console line "
                "(stand-in server, no display, private bus)", sp.text("ms"),
                "`minimal_relay`, the same path: " + rp.text("ms"), None, "—", None,
                note=f"the shell above the relay, pair by pair: {own.text('ms')}"),
            Row("time to ready: what the shell adds above the least a shell can do (the part above, shell − "
                "relay, pair by pair)", own.text("ms"), None, None, "≤ 2 ms", own.median <= 2.0),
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
            times, floors = [], []
            for i in range(runs + 1):
                shell = desktop.start_shell(shell_path, env={"PELLIX_BENCH_MODE": "spawned"}, stamp=True)
                _, exec_line = shell.err.wait(lambda l: l.startswith("exec "), "the exec stamp")
                _, spawned_line = shell.err.wait(lambda l: l.startswith("spawned "), "the child's stamp")
                shell.out.wait(lambda l: l.startswith(CONSOLE), "the console line")
                quit_shell(shell)
                floor = empty_program_start(tools, desktop.env)
                if i > 0:  # the first run warms the caches
                    times.append((int(spawned_line.split()[1]) - int(exec_line.split()[1])) / 1e6)
                    floors.append(floor / 1e6)
        s, f = Series(times), Series(floors)
        above = Series([a - b for a, b in zip(times, floors)])
        where = "private bus" if bus else "no bus"
        rows.append(Row(f"shell start-up: exec → child spawned (no display, {where})", s.text("ms"),
                        "floor: an empty program linked like the shell, exec → main: " + f.text("ms"),
                        "above the floor, pair by pair: " + above.text("ms"), "≤ 2 ms above the floor",
                        above.median <= 2))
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
            shell_tp, cat_tp, ratios, growth, cpus, control = [], [], [], [], [], []
            for i in range(pairs):
                if i % 2 == 0:
                    (tp, grew, cpu), c = run_shell(mode, size), run_cat(mode, size)
                else:
                    c, (tp, grew, cpu) = run_cat(mode, size), run_shell(mode, size)
                shell_tp.append(tp)
                cat_tp.append(c)
                ratios.append(tp / c)
                growth.append(grew)
                cpus.append(cpu)
                if mode == "drain-before":
                    # The same run with nothing before the banner: what readiness itself costs.
                    control.append(run_shell(mode, 0)[1])
            s, c, r, g, u = Series(shell_tp), Series(cat_tp), Series(ratios), Series(growth), Series(cpus)
            gib = size / (1 << 30)
            rows.append(Row(f"drain: {gib:g} GiB {label}: throughput", s.text("GB/s", 1e-9, 2),
                            "`cat > /dev/null` (1 MiB pipe): " + c.text("GB/s", 1e-9, 2), r.text("", digits=2).strip(),
                            "ratio ≥ 0.8", r.median >= 0.8))
            baseline = None
            if control:
                baseline = "the same run with 0 bytes before the banner: " + Series(control).text("KiB", 1 / 1024, 0)
            rows.append(Row(f"drain: {gib:g} GiB {label}: shell peak RSS growth (CPU time of the shell: "
                            f"{u.text('s', digits=2)})", g.text("KiB", 1 / 1024, 0), baseline, None, "< 1 MiB",
                            g.median < MiB))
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
        shell_times, plain_times, ratios = [], [], []
        for i in range(pairs):
            if i % 2 == 0:
                s, p = through_shell(f"s{i}"), plain(f"p{i}")
            else:
                p, s = plain(f"p{i}"), through_shell(f"s{i}")
            shell_times.append(s)
            plain_times.append(p)
            ratios.append(s / p)
        quit_shell(shell)
    s, p, r = Series(shell_times), Series(plain_times), Series(ratios)
    return [Row(f"link forwarding: {pairs * batch:,} links through the running shell (D-Bus Open, {batch} a "
                "call) → server, time per link", s.text("µs"), "plain libcurl keep-alive POST loop: " + p.text("µs"),
                r.text("", digits=2).strip(), "ratio ≤ 1.3", r.median <= 1.3)]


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
                f"plain libcurl loop: {plain:.1f} µs", f"{ratio.group(1)} (median of blocks {ratio.group(2)})",
                "ratio ≤ 1.3", float(ratio.group(1)) <= 1.3)]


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
    return [Row("deep link by second launch: `pellix URL` started → server has the link", s.text("ms"),
                "floor: an empty program linked like the shell, exec → main: " + f.text("ms"), None, "median ≤ 12 ms",
                s.median <= 12, note=f"the second launch itself ran {e.text('ms')}")]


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
    which only closes the server's input and waits for it: the floor of the shell's part."""
    totals, server_parts, exit_calls, shell_parts, relay_parts, above = [], [], [], [], [], []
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
            _, line = process.err.wait(lambda l: l.startswith("exit "), "the server's exit")
            return asked, ended[server[0]], ended[process.pid], int(line.split()[1])

        for i in range(runs):
            def run_shell():
                shell = desktop.start_shell(shell_path, env=env)
                return measure(shell, CONSOLE)

            def run_relay():
                relay = Process([tools.minimal_relay, "--orderly", tools.node, tools.bench_server],
                                dict(desktop.env, **env, PELLIX_DESKTOP_PORT="0"), cwd=app_dir)
                return measure(relay, CONSOLE)

            if i % 2:
                relay, shell = run_relay(), run_shell()
            else:
                shell, relay = run_shell(), run_relay()
            asked, server_ended, exited, exit_call = shell
            totals.append((exited - asked) / 1e6)
            server_parts.append((server_ended - asked) / 1e6)
            exit_calls.append((server_ended - exit_call) / 1e6)
            shell_parts.append((exited - server_ended) / 1e6)
            relay_parts.append((relay[2] - relay[1]) / 1e6)
            above.append(shell_parts[-1] - relay_parts[-1])
    t, s, e, o, r, a = (Series(v) for v in (totals, server_parts, exit_calls, shell_parts, relay_parts, above))
    return [Row("quit: SIGTERM → shell exited (server leaves 50 ms after the end of its input)", t.text("ms"),
                "the server's part (SIGTERM → its process ended): " + s.text("ms"),
                "shell's own part: " + o.text("ms"), "≤ 160 ms in all", t.median <= 160,
                note="the server's part includes its exit call → its process ended (the kernel taking back "
                     "Node.js's memory): " + e.text("ms")),
            Row("quit: the shell's own part (the server's process ended → shell exited)", o.text("ms"),
                "floor: `minimal_relay --orderly` (closes the server's input, waits for it, exits), the same "
                "part: " + r.text("ms"), "shell − floor, pair by pair: " + a.text("ms"), "median ≤ 5 ms",
                o.median <= 5,
                note="the limit is the reap of the server and the shell's own exit, beside the floor measured "
                     "in the same run")]


def idle_and_memory(tools, runs, seconds):
    rows = []
    for display in (False, True):
        wakeups, cpu, ready_rss, idle_rss, threads = [], [], [], [], []
        with Desktop(tools, display=display) as desktop:
            for _ in range(runs):
                _, shell, _ = start_ready_shell(desktop, tools)
                time.sleep(1.0)  # the page has opened, the tray has settled
                ready_rss.append(proc_status(shell.pid, "VmHWM"))
                switches = thread_switches(shell.pid)
                ticks = cpu_ticks(shell.pid)
                time.sleep(seconds)
                later = thread_switches(shell.pid)
                cpu.append((cpu_ticks(shell.pid) - ticks) / CLK_TCK / seconds * 100)
                per_thread = {t: later[t] - switches.get(t, 0) for t in later}
                wakeups.append(sum(per_thread.values()))
                threads.append(per_thread)
                idle_rss.append(proc_status(shell.pid, "VmHWM"))
                quit_shell(shell)
        where = "tray under Xvfb" if display else "no display"
        w, c, r, i = Series(wakeups), Series(cpu), Series(ready_rss), Series(idle_rss)
        names = sorted({t.split(" ", 1)[1] for t in threads[0]})
        busiest = max(threads, key=lambda t: sum(t.values()))
        woke = ", ".join(f"{t.split(' ', 1)[1]} {n}" for t, n in busiest.items() if n) or "none"
        rows.append(Row(f"idle: ready shell for {seconds} s, {where}: wake-ups of its threads "
                        f"({len(names)} threads: {', '.join(names)})", w.text("", digits=0).replace(" (", "("),
                        None, None, "0", w.median == 0, note=f"threads that woke in the busiest run: {woke}"))
        rows.append(Row(f"idle: CPU of the shell over {seconds} s, {where}", c.text("%", digits=2), None, None,
                        "0 %", c.median == 0))
        limit = 30 if display else 8
        rows.append(Row(f"memory: shell peak RSS (VmHWM), ready / after {seconds} s idle, {where}",
                        f"{r.text('MiB', 1 / MiB)} / {i.text('MiB', 1 / MiB)}", None, None, f"≤ {limit} MiB",
                        i.median <= limit * MiB))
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
        self.empty_shell = os.path.join(self.build, "bench", "empty_shell")
        self.minimal_relay = os.path.join(self.build, "bench", "minimal_relay")
        self.curl_post_loop = os.path.join(self.build, "bench", "curl_post_loop")
        self.link_bench = os.path.join(self.build, "bench", "link_forwarding_bench")
        self.bench_server = os.path.join(HERE, "bench_server.js")
        for path in (self.pellix, self.demo_script, self.node, self.stand_in, self.exec_stamp, self.empty_shell,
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


FIGURES = ("ready", "startup", "drain", "links", "deeplink", "quit", "idle")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(REPO, "build", "release"))
    parser.add_argument("--quick", action="store_true", help="fewer runs and smaller amounts, to try the harness")
    parser.add_argument("--only", nargs="*", choices=FIGURES, help="run only these figures")
    parser.add_argument("--pairs", type=int, help="pairs (or runs) for the ready and startup figures, to see "
                        "through a busy machine")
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
        ("deeplink", lambda: deep_link(tools, 5 if quick else 20)),
        ("quit", lambda: quit_time(tools, 4 if quick else 10)),
        ("idle", lambda: idle_and_memory(tools, 1 if quick else 3, 3 if quick else 10)),
    ]
    for name, step in steps:
        if name not in only:
            continue
        log(f"system_bench: {name} ...")
        rows.extend(step())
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
    return 0 if all(r.met is not False for r in rows) else 1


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
