"""Prints, as JSON, the texts of every window of one application as the accessibility tree shows them;
a helper of app_test.py's AlertTest.

Usage: python3 atspi_texts.py APPLICATION-NAME SECONDS [--press BUTTON]
Polls the session's accessibility bus until the application shows a window with text, at most SECONDS
long, then prints {"windows": [{"name": ..., "role": ..., "texts": [...]}, ...]}. With --press, it then
presses the push button named BUTTON in those windows, as a user would (its first accessible action),
and adds "pressed": true or false. It works on any display, X or Wayland, since it never looks at the
screen. It needs the system's Python with GLib's bindings and the AT-SPI typelib (python3-gi,
gir1.2-atspi-2.0).
"""
import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def texts_under(node, depth=0):
    found = []
    if node is None or depth > 30:
        return found
    try:
        role = node.get_role_name()
        name = node.get_name() or ""
        if role in ("label", "text", "push button", "alert", "dialog") and name:
            found.append(name)
        for index in range(node.get_child_count()):
            found.extend(texts_under(node.get_child_at_index(index), depth + 1))
    except Exception:  # a node that went away while it was read
        pass
    return found


def windows_of(application):
    desktop = Atspi.get_desktop(0)
    windows = []
    for index in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(index)
        if app is None or app.get_name() != application:
            continue
        for window_index in range(app.get_child_count()):
            window = app.get_child_at_index(window_index)
            if window is not None:
                windows.append((window, {"name": window.get_name(), "role": window.get_role_name(),
                                         "texts": texts_under(window)}))
    return windows


def button_under(node, name, depth=0):
    if node is None or depth > 30:
        return None
    try:
        if node.get_role_name() == "push button" and node.get_name() == name:
            return node
        for index in range(node.get_child_count()):
            found = button_under(node.get_child_at_index(index), name, depth + 1)
            if found is not None:
                return found
    except Exception:  # a node that went away while it was read
        pass
    return None


def main():
    application, seconds = sys.argv[1], float(sys.argv[2])
    press = sys.argv[4] if len(sys.argv) > 4 and sys.argv[3] == "--press" else None
    deadline = time.monotonic() + seconds
    windows = []
    while time.monotonic() < deadline:
        windows = windows_of(application)
        if any(window["texts"] for _, window in windows):
            break
        time.sleep(0.1)
    result = {"windows": [window for _, window in windows]}
    if press is not None:
        buttons = [button_under(node, press) for node, _ in windows]
        button = next((found for found in buttons if found is not None), None)
        result["pressed"] = button is not None and Atspi.Action.do_action(button, 0)
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
