#!/usr/bin/env python3
"""Runs the three profiles on simulated machines and prints each step's time in real seconds.

    bench/profile_times.py [--program build/quenvale] [--machine nvidia:1 ...] [--profile diagnostic ...]

Each run is `quenvale --yes --no-upload collect --profile P` on `XK_SIM_GPUS=M`, in a fresh folder
with its own store. A step's time runs from its "== TEST:" heading on the console to the next
heading (the last step's to the end of the run); the run's exit code and total follow. Defaults:
nvidia:1, nvidia:2 and amd:1, each with the diagnostic, stress and endurance profiles.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time


def run(program, machine, profile):
    with tempfile.TemporaryDirectory() as folder:
        env = dict(os.environ, XK_SIM_GPUS=machine, XK_DATA_DIR=os.path.join(folder, "store"))
        for name in list(env):
            if name.endswith("_INJECT"):
                del env[name]
        started = time.monotonic()
        child = subprocess.Popen([program, "--yes", "--no-upload", "collect", "--profile", profile,
                                  "--out-dir", folder], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 env=env, cwd=folder, text=True, errors="replace")
        steps = []  # [heading, began]
        for line in child.stdout:
            if line.startswith("== TEST: "):
                steps.append([line[len("== TEST: "):].strip(), time.monotonic()])
            elif line.startswith("  GPU ") and steps and ": " in line:
                steps[-1][0] += "  ->" + line.split(":", 1)[1].rstrip()
        code = child.wait()
        ended = time.monotonic()
    print(f"{machine} {profile}: exit {code}, {ended - started:.1f} s")
    for i, (heading, began) in enumerate(steps):
        until = steps[i + 1][1] if i + 1 < len(steps) else ended
        print(f"  {until - began:7.1f} s  {heading}")
    sys.stdout.flush()
    return code


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--program", default=os.path.join(here, "..", "build", "quenvale"))
    parser.add_argument("--machine", action="append")
    parser.add_argument("--profile", action="append")
    args = parser.parse_args()
    machines = args.machine or ["nvidia:1", "nvidia:2", "amd:1"]
    profiles = args.profile or ["diagnostic", "stress", "endurance"]
    worst = 0
    for machine in machines:
        for profile in profiles:
            worst = max(worst, run(args.program, machine, profile))
    return 0 if worst in (0, 1) else worst


if __name__ == "__main__":
    sys.exit(main())
