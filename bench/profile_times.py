#!/usr/bin/env python3
"""Runs the three profiles on simulated machines and prints each step's time in real seconds.

    bench/profile_times.py [--program build/quenvale] [--machine nvidia:1 ...] [--profile diagnostic ...]

Each run is `quenvale --yes --no-upload collect --profile P` on `XK_SIM_GPUS=M`, in a fresh folder
with its own store. A step's time runs from its "== TEST:" heading on the console to the next
heading (the last step's to the end of the run); the run's exit code and total follow. Beside each
time, the processor seconds the run's processes (the program and its workers) spent in it: a step
that waits on the simulated machine's clock spends few, one whose host work holds the clock many.
Defaults: nvidia:1, nvidia:2 and amd:1, each with the diagnostic, stress and endurance profiles.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(root):
    """User and system seconds of `root` and its live descendants (with the children they reaped)."""
    stats, kids = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        stats[int(entry)] = fields
        kids.setdefault(int(fields[1]), []).append(int(entry))
    if root not in stats:
        return None
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        total += sum(int(v) for v in stats[pid][11:15])  # utime, stime, cutime, cstime
        todo += kids.get(pid, [])
    return total / TICK


class CpuWatch:
    """The latest processor seconds of a running program, read every 50 ms (a step's last reading
    before the program ends is its end's)."""

    def __init__(self, pid):
        self.pid, self.last, self.done = pid, 0.0, False
        self.thread = threading.Thread(target=self.poll, daemon=True)
        self.thread.start()

    def poll(self):
        while not self.done:
            now = cpu_seconds(self.pid)
            if now is not None:
                self.last = now
            time.sleep(0.05)

    def now(self):
        reading = cpu_seconds(self.pid)
        return self.last if reading is None else reading

    def stop(self):
        self.done = True
        self.thread.join()
        return self.last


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
        watch = CpuWatch(child.pid)
        steps = []  # [heading, began, processor seconds then]
        for line in child.stdout:
            if line.startswith("== TEST: "):
                steps.append([line[len("== TEST: "):].strip(), time.monotonic(), watch.now()])
            elif line.startswith("  GPU ") and steps and ": " in line:
                steps[-1][0] += "  ->" + line.split(":", 1)[1].rstrip()
        code = child.wait()
        ended = time.monotonic()
        cpu_end = watch.stop()
    print(f"{machine} {profile}: exit {code}, {ended - started:.1f} s, {cpu_end:.1f} processor s")
    for i, (heading, began, cpu_began) in enumerate(steps):
        until, cpu_until = (steps[i + 1][1], steps[i + 1][2]) if i + 1 < len(steps) else (ended, cpu_end)
        print(f"  {until - began:7.1f} s  cpu {cpu_until - cpu_began:7.1f} s  {heading}")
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
