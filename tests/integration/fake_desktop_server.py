#!/usr/bin/env python3
"""Stands in for Node.js and the desktop server in a test bundle.

It listens on a free loopback port, prints the readiness banner, appends the body of every POST to the
file named by FAKE_SERVER_LOG (one line each), and exits when its standard input ends, as the real
server does."""
import http.server
import os
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        log = os.environ.get("FAKE_SERVER_LOG")
        if log:
            with open(log, "a", encoding="utf-8") as f:
                f.write(f"{self.path} {body}\n")
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("starting up", flush=True)
    print(f"Quorvane Desktop running successfully on http://127.0.0.1:{server.server_address[1]}", flush=True)
    sys.stdin.buffer.read()
    os._exit(0)


if __name__ == "__main__":
    main()
