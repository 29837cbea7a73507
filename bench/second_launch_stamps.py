#!/usr/bin/env python3
"""Where the time of a second launch goes: `pellix URL` while an instance runs, step by step.

Needs a `pellix` built with -DPELLIX_STEP_STAMPS=ON (its modules beside it) and a private session bus:

    cmake -S . -B build/stamps -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS=-O2 -DNDEBUG" \\
        -DPELLIX_BUILD_TESTS=OFF -DPELLIX_BUILD_BENCH=OFF -DPELLIX_STEP_STAMPS=ON
    cmake --build build/stamps --target pellix pellix-desktop-ui pellix-http-curl
    dbus-run-session -- python3 bench/second_launch_stamps.py build/stamps/pellix

It starts an instance with the demo server in a private bundle and folders, runs the second launches one
after another, and prints the median time of each step from the one before (the launch's own stamps on
CLOCK_MONOTONIC, the same clock as time.monotonic_ns here, so the spawn and the reaping count too)."""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MODULES = ("libpellix-desktop-ui.so", "libpellix-http-curl.so", "libpellix-session.so")


def make_bundle(root, pellix):
    bundle = os.path.join(root, "Pellix")
    os.makedirs(os.path.join(bundle, "resources", "app", "dist", "src", "bin"))
    for name in ("pellix", *MODULES):
        shutil.copy2(os.path.join(os.path.dirname(pellix), name), os.path.join(bundle, name))
    os.symlink(shutil.which("node"), os.path.join(bundle, "node"))
    shutil.copy2(os.path.join(HERE, "..", "demo", "desktop.js"),
                 os.path.join(bundle, "resources", "app", "dist", "src", "bin", "desktop.js"))
    return os.path.join(bundle, "pellix")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("pellix")
    parser.add_argument("--runs", type=int, default=21)
    options = parser.parse_args()
    if "DBUS_SESSION_BUS_ADDRESS" not in os.environ:
        sys.exit("second_launch_stamps: run it under dbus-run-session")
    root = tempfile.mkdtemp(prefix="pellix-stamps-")
    try:
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "NODE_OPTIONS", "NODE_EXTRA_CA_CERTS")}
        for name in ("runtime", "home", "config", "data"):
            os.makedirs(os.path.join(root, name), mode=0o700)
        env.update(XDG_RUNTIME_DIR=os.path.join(root, "runtime"), HOME=os.path.join(root, "home"),
                   XDG_CONFIG_HOME=os.path.join(root, "config"), XDG_DATA_HOME=os.path.join(root, "data"),
                   NO_AT_BRIDGE="1", BROWSER="true")
        pellix = make_bundle(root, os.path.abspath(options.pellix))
        instance = subprocess.Popen([pellix], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            while not instance.stdout.readline().startswith("Pellix listening on"):
                if instance.poll() is not None:
                    sys.exit("second_launch_stamps: the instance ended before it was ready")
            steps = {}
            for run in range(options.runs):
                spawned = time.monotonic_ns()
                result = subprocess.run([pellix, f"pellix://bench/stamps/{run}"], env=env, capture_output=True,
                                        text=True, timeout=30)
                reaped = time.monotonic_ns()
                if result.returncode != 0:
                    sys.exit("second_launch_stamps: a launch failed: " + result.stderr)
                stamps = [("spawn", spawned)]
                for line in result.stderr.splitlines():
                    if line.startswith("pellix-stamp "):
                        _, step, ns = line.split()
                        stamps.append((step, int(ns)))
                stamps.append(("reaped", reaped))
                for (_, before), (step, at) in zip(stamps, stamps[1:]):
                    steps.setdefault(step, []).append((at - before) / 1e6)
                steps.setdefault("total", []).append((reaped - spawned) / 1e6)
        finally:
            subprocess.run([pellix, "--quit"], env=env, capture_output=True, timeout=30)
            instance.wait(timeout=30)
        print(f"second launch, {options.runs} runs, median ms from the step before (min-max):")
        for step, values in steps.items():
            print(f"  {step:18} {statistics.median(values):7.2f}   ({min(values):.2f}-{max(values):.2f})")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
