#!/usr/bin/env python3
"""Bad input through every entry point of the real `pellix` binary: the command line of a second launch,
the application's D-Bus interface (org.freedesktop.Application), and the desktop server's standard output.

Hostile links (control characters, a link of the largest size the entry point can carry, invalid UTF-8,
quotes and backslashes, other schemes, plain words, option-like words) and seeded random bytes go in.
Each one must be refused as documented (a second launch exits with status 2 and says why on standard
error; the D-Bus interface and the server's output drop it silently) or reach the server intact: the
"url" of the JSON body the server received equals, character for character, what was sent. The shell
keeps running through all of it and writes nothing to standard error.

PELLIX_BAD_INPUT_SEED fixes the random cases (default: a fresh seed, printed).

  PELLIX_BINARY=build/dev/pellix PELLIX_NODE=$(command -v node) python3 tests/integration/bad_input_test.py -v
"""
import json
import os
import random
import re
import subprocess
import sys

from fault_matrix_test import Run
from shellharness import ShellTestCase, main, read_text, require, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
SEED = int(os.environ.get("PELLIX_BAD_INPUT_SEED") or random.SystemRandom().randrange(1 << 32))
# GLib's Python bindings come with the system's Python.
SYSTEM_PYTHON = os.environ.get("PELLIX_SYSTEM_PYTHON", "/usr/bin/python3")
LINK_SCHEMES = ("pellix", "quorvane")
# The kernel's limit on one argument of a new program (MAX_ARG_STRLEN), its final NUL included.
ARGUMENT_MAX = 32 * 4096 - 1
PREFIX = b"Quorvane Desktop running successfully on http://127.0.0.1:"

HOSTILE = [
    # control characters
    "pellix://a\x01b", "pellix://a\tb", "pellix://a\nb", "pellix://a\rb", "pellix://a\x1b[31mb", "pellix://a\x7fb",
    "pellix://tail\n",
    # non-ASCII and percent-encoding
    "pellix://café", "pellix://%C3%A9", "pellix://%FF%FE", "pellix://%00", "pellix://%zz", "pellix://%",
    # quotes and backslashes
    "pellix://a'b", 'pellix://a"b', "pellix://a\\b", "pellix://a%5Cb", "pellix://'\";--", "pellix://a`id`",
    # other schemes
    "https://example.invalid/x", "file:///etc/passwd", "javascript:alert(1)", "data:text/html,x", "mailto:a@b",
    "pellixx://a", "pellix-://a", "xpellix://a",
    # plain words, empty, option-like
    "hello", "", " ", "..", "../../etc/passwd", "-x", "--x", "-", "--", "--open=1", "--quit=now", "-hx",
    # links that are fine
    "pellix:", "PELLIX://Upper/Case", "quorvane://q?x=1&y=2#frag", "pellix://a/../b/./c", "pellix:opaque",
    "pellix://[::1]:80/", "pellix://user:pw@host:99999/p",
]


def random_text(rng):
    """Random bytes (no NUL, which no argument can hold), or a link-like text with a few odd characters."""
    if rng.random() < 0.4:
        return bytes(rng.randrange(1, 256) for _ in range(rng.randrange(1, 40)))
    good, odd = "abcXYZ019-._~:/?#[]@!$&'()*+,;=%", " \"\\<>^`{|}\t\x7fé€"
    body = "".join(rng.choice(odd if rng.random() < 0.03 else good) for _ in range(rng.randrange(0, 30)))
    return (rng.choice(["pellix:", "pellix://", "QUORVANE://", "https://", ""]) + body).encode()


def is_link(text):
    scheme = re.match(r"([A-Za-z][A-Za-z0-9+.-]*):", text)
    return bool(scheme) and scheme.group(1).lower() in LINK_SCHEMES


def setUpModule():
    require("PELLIX_BINARY", "the built pellix program")
    require("PELLIX_NODE", "the Node.js program")


class BadInputTest(ShellTestCase):
    @classmethod
    def setUpClass(cls):
        print(f"bad input: seed {SEED} (PELLIX_BAD_INPUT_SEED)", file=sys.stderr)

    def ready_run(self, **fault):
        run = Run(self, **fault).start()
        run.wait_ready()
        return run

    def links_before_marker(self, run, name):
        """Sends a good link by a second launch and waits for it; everything handed over before it has
        arrived by then. Returns the links that arrived before it."""
        marker = f"pellix://marker/{name}"
        run.send(marker)
        wait_for(lambda: marker in run.links(), f"the marker link {name}", 60)
        links = run.links()
        self.assertEqual(links[-1], marker)
        return links[:-1]

    def test_second_launch_refuses_with_status_2_or_delivers_intact(self):
        run = self.ready_run()
        rng = random.Random(SEED)
        cases = [text.encode() for text in HOSTILE]
        cases += [b"pellix://long/" + b"a" * (ARGUMENT_MAX - len(b"pellix://long/")),
                  b"pellix://\xff\xfe", b"pellix://caf\xc3", b"\xc3\xa9"]
        cases += [random_text(rng) for _ in range(150)]
        expected = []
        refused = delivered = dropped = 0
        for argument in cases:
            with self.subTest(argument=argument[:80]):
                try:
                    result = subprocess.run([run.desktop.executable, argument], env=run.desktop.env,
                                            stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
                except subprocess.TimeoutExpired:
                    raise AssertionError(f"the launch with {argument[:80]!r} did not end") from None
                self.assertIn(result.returncode, (0, 2), result.stderr)
                if result.returncode == 2:
                    refused += 1
                    self.assertTrue(result.stderr.startswith(b"pellix: "), result.stderr)
                    self.assertIn(b"Try 'pellix --help'", result.stderr)
                else:
                    self.assertEqual(result.stderr, b"")
                    text = argument.decode("ascii")  # anything accepted is a URI: ASCII only
                    if is_link(text):
                        delivered += 1
                        expected.append(text)
                    else:
                        dropped += 1
                self.assertEqual(result.stdout, b"")
        self.assertEqual(self.links_before_marker(run, "command-line"), expected)
        # What the documentation promises for some cases, beyond "refused or intact".
        for text in ["pellix://a\x01b", "pellix://a\nb", "pellix://café", 'pellix://a"b', "pellix://a\\b", "hello",
                     "", "-x", "--x", "-", "../../etc/passwd"]:
            with self.subTest(refused=text):
                self.assertEqual(subprocess.run([run.desktop.executable, text], env=run.desktop.env,
                                                capture_output=True, timeout=20).returncode, 2)
        received = run.links()
        for text in ["pellix://a'b", "pellix://a%5Cb", "PELLIX://Upper/Case", "quorvane://q?x=1&y=2#frag",
                     "pellix://a/../b/./c", "pellix:"]:
            self.assertIn(text, received)
        self.assertIn("pellix://long/" + "a" * (ARGUMENT_MAX - len("pellix://long/")), received)
        self.assertIsNone(run.shell.poll())
        run.quit()
        run.finish(status=0)
        print(f"bad input: command line: {len(cases)} launches, {refused} refused with 2, {delivered} delivered "
              f"intact, {dropped} of other schemes dropped", file=sys.stderr)

    def dbus(self, run, calls):
        result = subprocess.run([SYSTEM_PYTHON, os.path.join(HERE, "dbus_call.py")], input=json.dumps(calls),
                                env=run.desktop.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    def test_dbus_open_drops_silently_or_delivers_intact(self):
        run = self.ready_run()
        rng = random.Random(SEED + 1)
        uris = list(HOSTILE)
        uris += ["pellix://big/" + "b" * (1 << 20), "pellix://big/" + "%41" * (1 << 18)]
        # D-Bus carries only valid UTF-8 strings: random text, not random bytes.
        uris += [random_text(rng).decode("utf-8", "replace") for _ in range(150)]
        # One call per URI, then all of them in one call.
        results = self.dbus(run, [{"open": [uri]} for uri in uris] + [{"open": uris}])
        self.assertEqual(results, ["ok"] * (len(uris) + 1))
        received = self.links_before_marker(run, "dbus")
        # Every link that arrived is, intact, one that was sent, in the order sent, in both rounds alike.
        half = len(received) // 2
        self.assertEqual(received[:half], received[half:])
        self.assertEqual([uri for uri in uris if uri in received[:half]], received[:half])
        for uri in received[:half]:
            self.assertTrue(is_link(uri), uri)
        for uri in ["pellix://a'b", "PELLIX://Upper/Case", "pellix:", "pellix://big/" + "b" * (1 << 20)]:
            self.assertIn(uri, received[:half])
        for uri in ["pellix://a\x01b", "pellix://café", "file:///etc/passwd", "hello", "--quit", ""]:
            self.assertNotIn(uri, received)

        # Actions with parameters they do not take, and actions that do not exist.
        results = self.dbus(run, [{"action": "open", "parameter": "'x'"}, {"action": "quit", "parameter": "1"},
                                  {"action": "no-such-action", "parameter": None},
                                  {"action": "", "parameter": None}])
        for result in results:
            self.assertIn("org.freedesktop.DBus.Error.InvalidArgs", result)
        self.assertIsNone(run.shell.poll(), "a bad action call ended the shell")
        self.assertEqual(self.links_before_marker(run, "actions"), received + ["pellix://marker/dbus"])
        run.quit()
        run.finish(status=0)
        print(f"bad input: D-Bus: {len(uris)} URIs, one call each and all in one call, {half} delivered intact "
              f"each time, the others dropped; {len(results)} bad action calls refused with InvalidArgs",
              file=sys.stderr)

    def test_server_output_cannot_fake_readiness(self):
        rng = random.Random(SEED + 2)
        junk = bytearray()
        # Banners that are not quite banners, each naming a port that is not the server's.
        for line in [PREFIX + b"65536", PREFIX + b"0", PREFIX + b"-1", PREFIX + b"+", PREFIX + b"81 ",
                     b" " + PREFIX + b"82", PREFIX.lower() + b"83", PREFIX + b"84/", PREFIX + b"8\x005",
                     PREFIX + "\u0661\u0662".encode(), PREFIX[:-1] + b"\xff86", PREFIX + b"87\r\n",
                     PREFIX + b"\t88", PREFIX + b"++89", PREFIX + b"0x50", b"\xef\xbb\xbf" + PREFIX + b"90"]:
            junk += line + b"\n"
        # Random bytes: NUL, CR, invalid UTF-8, long lines.
        junk += bytes(rng.randrange(256) for _ in range(1 << 20))
        junk += b"\n" + b"y" * (1 << 20) + b"\n"
        # The last line of junk ends with a lone line feed, so the real banner starts a line.
        junk += b"x\n"
        run = Run(self)
        path = os.path.join(run.dir, "junk")
        with open(path, "wb") as f:
            f.write(junk)
        run.desktop.env["FAULT_BEFORE_FILE"] = path
        run.start()
        run.wait_ready()
        self.assertEqual(re.findall(r"Pellix listening on http://127\.0\.0\.1:(\d+)\n", read_text(run.shell.out_path)),
                         [str(run.port())])
        run.send("pellix://after/junk")
        wait_for(lambda: run.links() == ["pellix://after/junk"], "the link after the junk")
        run.quit()
        run.finish(status=0)


if __name__ == "__main__":
    main()
