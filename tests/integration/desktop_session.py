"""The pieces of a private desktop session, shared by the test harness (shellharness.py) and the
whole-process benchmarks (bench/system_bench.py): a session environment with its own XDG folders, a
program that stands in for the default web browser, a D-Bus session bus and an Xvfb display or a headless
Wayland compositor.
"""
import os
import select
import subprocess
import time

# Variables of the calling session that must not leak into a private one.
SESSION_VARIABLES = ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "GDK_GL", "BROWSER", "XAUTHORITY",
                     "XDG_DATA_DIRS", "XDG_CONFIG_DIRS", "XDG_CURRENT_DESKTOP", "XDG_ACTIVATION_TOKEN",
                     "DESKTOP_STARTUP_ID")
# The language comes from the test, never from the machine: a session runs in English (LANG=C.UTF-8) unless
# its test sets LANGUAGE.
LANGUAGE_VARIABLES = ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG")

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
{servicedirs}  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def read_line_from(fd, timeout):
    """Reads one line from a pipe within `timeout` seconds."""
    data = b""
    deadline = time.monotonic() + timeout
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise AssertionError("no answer from a helper program")
        chunk = os.read(fd, 256)
        if not chunk:
            raise AssertionError("a helper program ended early")
        data += chunk
    return data.decode().strip()


def end_process(process, timeout):
    """Asks a process to end (SIGTERM) and waits for it; kills it if it is still there after `timeout` s."""
    if process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def session_environment(root, drop=()):
    """The calling environment without its session (and without the variables in `drop`), with a home and
    XDG folders under `root`, which are made. The runtime folder is the session's own too, as a login's is:
    the instance lock lives there, so sessions that run side by side never see each other's Pellix."""
    env = {k: v for k, v in os.environ.items()
           if k not in SESSION_VARIABLES and k not in LANGUAGE_VARIABLES and k not in drop}
    home = os.path.join(root, "home")
    env.update(
        LANG="C.UTF-8",
        HOME=home,
        XDG_CONFIG_HOME=os.path.join(home, ".config"),
        XDG_DATA_HOME=os.path.join(home, ".local", "share"),
        XDG_CACHE_HOME=os.path.join(home, ".cache"),
        XDG_RUNTIME_DIR=os.path.join(root, "runtime"),
        XDG_DATA_DIRS="/usr/share",
        XDG_CONFIG_DIRS=os.path.join(root, "etc-xdg"),
        NO_AT_BRIDGE="1",
        GSETTINGS_BACKEND="memory",
    )
    for folder in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CONFIG_DIRS"):
        os.makedirs(env[folder], exist_ok=True)
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    return env


# Appends, tab-separated: its process id, process group, session, and the targets of its descriptors 0
# and 1; then becomes the browser program (the same process). Fields 5 and 6 of /proc/PID/stat are the
# process group and the session; the command name before them is in parentheses.
IDENTITY_RECORDER = """#!/bin/sh
ids=$(sed 's/.*) //' /proc/$$/stat | cut -d' ' -f3,4 | tr ' ' '\t')
printf '%s\t%s\t%s\t%s\n' "$$" "$ids" "$(readlink /proc/$$/fd/0)" "$(readlink /proc/$$/fd/1)" >> "{log}"
exec "{program}" "$@"
"""


def install_browser(env, root, program, identity_log=None):
    """Makes `program` (the text of an executable file, run with the URL as its one argument) the session's
    default web browser for http and https. With `identity_log`, each browser process first appends a line
    to that file: what `read_browser_identities` returns."""
    applications = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(applications, exist_ok=True)
    os.makedirs(env["XDG_CONFIG_HOME"], exist_ok=True)
    recorder = os.path.join(root, "record-url")
    if identity_log:
        browser = os.path.join(root, "browser-program")
        with open(browser, "w") as f:
            f.write(program)
        os.chmod(browser, 0o755)
        program = IDENTITY_RECORDER.format(log=identity_log, program=browser)
    with open(recorder, "w") as f:
        f.write(program)
    os.chmod(recorder, 0o755)
    with open(os.path.join(applications, "recorder.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\n"
                f"Exec={recorder} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=recorder.desktop\n"
                "x-scheme-handler/https=recorder.desktop\n")


def read_browser_identities(identity_log):
    """[{pid, pgid, sid, fd0, fd1}] for each browser process started so far, oldest first."""
    try:
        with open(identity_log) as f:
            text = f.read()
    except FileNotFoundError:
        return []
    identities = []
    for line in text.split("\n")[:-1]:  # complete lines only
        pid, pgid, sid, fd0, fd1 = line.split("\t")
        identities.append(dict(pid=int(pid), pgid=int(pgid), sid=int(sid), fd0=fd0, fd1=fd1))
    return identities


def start_bus(env, root, timeout, service_dirs=()):
    """Starts a session bus listening in `root`, activating services from `service_dirs`; sets its address
    in `env` and returns the process."""
    config = os.path.join(root, "bus.conf")
    with open(config, "w") as f:
        dirs = "".join(f"  <servicedir>{d}</servicedir>\n" for d in service_dirs)
        f.write(BUS_CONFIG.format(dir=root, servicedirs=dirs))
    bus = subprocess.Popen(["dbus-daemon", "--config-file", config, "--nofork", "--print-address=1"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    try:
        env["DBUS_SESSION_BUS_ADDRESS"] = read_line_from(bus.stdout.fileno(), timeout)
    except AssertionError:
        bus.kill()
        bus.wait()
        raise
    return bus


def start_display(env, timeout):
    """Starts an Xvfb display; sets it in `env` and returns the process."""
    reader, writer = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(writer), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            pass_fds=[writer], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=env)
    os.close(writer)
    try:
        env["DISPLAY"] = ":" + read_line_from(reader, timeout)
    except AssertionError:
        xvfb.kill()
        xvfb.wait()
        raise
    finally:
        os.close(reader)
    return xvfb


def start_wayland(env, timeout, drop=()):
    """Starts Weston's headless compositor, a Wayland session without a screen and without X; sets its socket
    in `env` and returns the process. The socket is in the session's own runtime folder (mode 0700, as
    Wayland requires). The compositor and the helper clients it starts get the environment without the
    variables in `drop`."""
    name = "wayland-pellix"
    socket = os.path.join(env["XDG_RUNTIME_DIR"], name)
    weston = subprocess.Popen(["weston", "--backend=headless-backend.so", f"--socket={name}", "--no-config",
                               "--idle-time=0"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, env={k: v for k, v in env.items() if k not in drop})
    deadline = time.monotonic() + timeout
    while not os.path.exists(socket):
        if weston.poll() is not None or time.monotonic() > deadline:
            end_process(weston, timeout)
            raise AssertionError(f"weston did not open {socket}")
        time.sleep(0.02)
    env["WAYLAND_DISPLAY"] = name
    return weston
