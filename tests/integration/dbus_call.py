"""Calls the running Pellix over its session bus with arbitrary arguments; a helper of bad_input_test.py.

It needs GLib's Python bindings (python3-gi), so it runs under the system's Python, while the tests may
run under another one; command-line tools such as gdbus cannot carry an argument of 1 MiB.

Reads a JSON list of calls from standard input, each either {"open": [uri, ...]} for
org.freedesktop.Application.Open or {"action": name, "parameter": "GVariant text" or null} for
org.freedesktop.Application.ActivateAction, makes them in order, one at a time, and writes a JSON list
with "ok" or the error's text for each. A call may name its "destination" (a unique name such as ":1.4";
by default the application's name), and with "no_reply": true it is sent as a message that expects no
answer, as some desktops send theirs ("sent" then).
"""
import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

APP_ID = "app.pellix.Pellix"
APP_PATH = "/app/pellix/Pellix"


def main():
    calls = json.load(sys.stdin)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    results = []
    for call in calls:
        if "open" in call:
            method = "Open"
            arguments = GLib.Variant("(asa{sv})", (call["open"], {}))
        else:
            method = "ActivateAction"
            parameter = call.get("parameter")
            values = [GLib.Variant.parse(None, parameter, None, None)] if parameter else []
            arguments = GLib.Variant("(sava{sv})", (call["action"], values, {}))
        destination = call.get("destination", APP_ID)
        if call.get("no_reply"):
            message = Gio.DBusMessage.new_method_call(destination, APP_PATH, "org.freedesktop.Application", method)
            message.set_body(arguments)
            message.set_flags(Gio.DBusMessageFlags.NO_REPLY_EXPECTED | Gio.DBusMessageFlags.NO_AUTO_START)
            bus.send_message(message, Gio.DBusSendMessageFlags.NONE)
            bus.flush_sync(None)
            results.append("sent")
            continue
        try:
            bus.call_sync(destination, APP_PATH, "org.freedesktop.Application", method, arguments, None,
                          Gio.DBusCallFlags.NO_AUTO_START, 20000, None)
            results.append("ok")
        except GLib.Error as error:
            results.append(error.message)
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()
