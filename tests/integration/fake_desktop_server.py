#!/usr/bin/env python3
"""Stands in for Node.js and the desktop server in a test bundle.

It listens on a free loopback port, prints the readiness banner, appends the body of every POST to the
file named by FAKE_SERVER_LOG (one line each), and exits when its standard input ends, as the real
server does. With FAKE_SERVER_EVENTS it also appends what happens to it to that file, each line starting
with its process id: "PID start" (before it listens), "PID end-of-input", "PID link URL" (for each POST)
and "PID exit" (its last act); with FAKE_SERVER_EXIT_DELAY_MS it takes that long to leave after its input
ended, still answering requests meanwhile.

A link "pellix://helper/N" makes it start a helper that takes the process id N, as a process may once that
number is free (steered through ns_last_pid: root, in a PID namespace of its own), leaves its session and
its parent, so it is handed to the shell, and waits: "PID helper" once it runs, "PID helper-stopped" when
SIGTERM ends it."""
import http.server
import json
import os
import subprocess
import sys
import threading
import time

# Run with the wanted process id and the events file: forks until a child gets that id (its number may still
# be in use for a moment), then leaves that child, in a session of its own, to the shell.
HELPER = r"""
import os, signal, sys, time
wanted, events = int(sys.argv[1]), sys.argv[2]
deadline = time.monotonic() + 10
while time.monotonic() < deadline:
    with open("/proc/sys/kernel/ns_last_pid", "w") as f:
        f.write(str(wanted - 1))
    pid = os.fork()
    if pid == 0:
        if os.getpid() != wanted:
            os._exit(0)
        os.setsid()
        def stop(*_):
            with open(events, "a") as f:
                f.write(f"{os.getpid()} helper-stopped\n")
            os._exit(0)
        signal.signal(signal.SIGTERM, stop)
        with open(events, "a") as f:
            f.write(f"{os.getpid()} helper\n")
        while True:
            signal.pause()
    if pid == wanted:
        os._exit(0)
    os.waitpid(pid, 0)
    time.sleep(0.01)
os._exit(1)
"""


def record(event):
    events = os.environ.get("FAKE_SERVER_EVENTS")
    if events:
        with open(events, "a", encoding="utf-8") as f:
            f.write(f"{os.getpid()} {event}\n")


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        log = os.environ.get("FAKE_SERVER_LOG")
        if log:
            with open(log, "a", encoding="utf-8") as f:
                f.write(f"{self.path} {body}\n")
        try:
            url = json.loads(body)["url"]
            record("link " + url)
        except (ValueError, KeyError, TypeError):
            url = ""
            record("link ?")
        if url.startswith("pellix://helper/"):
            subprocess.run([sys.executable, "-c", HELPER, url.rsplit("/", 1)[1], os.environ["FAKE_SERVER_EVENTS"]])
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def main():
    record("start")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("starting up", flush=True)
    print(f"Quorvane Desktop running successfully on http://127.0.0.1:{server.server_address[1]}", flush=True)
    sys.stdin.buffer.read()
    record("end-of-input")
    time.sleep(int(os.environ.get("FAKE_SERVER_EXIT_DELAY_MS", "0")) / 1000)
    record("exit")
    os._exit(0)


if __name__ == "__main__":
    main()
