#!/usr/bin/env python3
"""Runs the three profiles on simulated machines and prints each step's time in real seconds.

    bench/profile_times.py [--program build/quenvale] [--machine nvidia:1 ...] [--profile diagnostic ...]

Each run is `quenvale --yes --no-upload collect --profile P` on `XK_SIM_GPUS=M`, in a fresh folder
with its own store. A step's time runs from its "== TEST:" heading on the console to the next
heading (the last step's to the end of the run); the run's exit code and total follow. Beside each
time, the processor seconds the run's processes (the program and its workers) spent in it: a step
that waits on the simulated machine's clock spends few, one whose host work holds the clock many.
Beside them, the peak resident memory of the run's processes together (their resident pages summed,
read every 50 ms, and never less than the largest single process's peak the kernel reports at its
end): per step and for the whole run.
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
PAGE = os.sysconf("SC_PAGE_SIZE")


def resident_bytes(pid):
    try:
        with open(f"/proc/{pid}/statm") as f:
            return int(f.read().split()[1]) * PAGE
    except (OSError, IndexError, ValueError):
        return 0


def children(pid):
    """The live children of `pid`, from each of its threads' list in /proc."""
    found = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(v) for v in f.read().split()]
        except (OSError, ValueError):
            pass
    return found


def usage(root):
    """(User and system seconds, resident bytes) of `root` and its live descendants; the seconds
    include the children they reaped. The descendants are found from their parents' lists of
    children rather than from every process of the host: the reader runs beside the program it
    watches, on its processors, and a busy host has hundreds of processes to read every 50 ms."""
    total, resident, todo, seen = 0, 0, [root], False
    while todo:
        pid = todo.pop()
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        seen = seen or pid == root
        total += sum(int(v) for v in fields[11:15])  # utime, stime, cutime, cstime
        resident += resident_bytes(pid)
        todo += children(pid)
    if not seen:
        return None
    return total / TICK, resident


class Watch:
    """The latest processor seconds of a running program and the peak of its processes' resident
    memory, read every 50 ms (a step's last reading before the program ends is its end's)."""

    def __init__(self, pid):
        self.pid, self.last, self.done = pid, 0.0, False
        self.lock = threading.Lock()
        self.peak = self.step_peak = 0
        self.thread = threading.Thread(target=self.poll, daemon=True)
        self.thread.start()

    def read(self):
        reading = usage(self.pid)
        if reading is not None:
            with self.lock:
                self.last = reading[0]
                self.peak = max(self.peak, reading[1])
                self.step_peak = max(self.step_peak, reading[1])
        return reading

    def poll(self):
        while not self.done:
            self.read()
            time.sleep(0.05)

    def now(self):
        """The processor seconds now and the resident peak since the previous call."""
        reading = self.read()
        with self.lock:
            peak, self.step_peak = self.step_peak, 0 if reading is None else reading[1]
            return (self.last if reading is None else reading[0]), peak

    def stop(self):
        self.done = True
        self.thread.join()
        with self.lock:
            return self.last, self.step_peak, self.peak


def gib(size):
    return f"{size / 2**30:5.2f} GiB"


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
        watch = Watch(child.pid)
        steps = []  # [heading, began, processor seconds then, resident peak of the step before]
        for line in child.stdout:
            if line.startswith("== TEST: "):
                steps.append([line[len("== TEST: "):].strip(), time.monotonic(), *watch.now()])
            elif line.startswith("  GPU ") and steps and ": " in line:
                steps[-1][0] += "  ->" + line.split(":", 1)[1].rstrip()
        # The kernel's own peak of the largest process, so a rise between two readings still counts.
        _, status, rusage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
        code = child.returncode
        ended = time.monotonic()
        cpu_end, last_peak, peak = watch.stop()
        peak = max(peak, rusage.ru_maxrss * 1024)
    print(f"{machine} {profile}: exit {code}, {ended - started:.1f} s, {cpu_end:.1f} processor s, "
          f"peak resident {gib(peak)}")
    for i, (heading, began, cpu_began, _) in enumerate(steps):
        if i + 1 < len(steps):
            until, cpu_until, step_peak = steps[i + 1][1], steps[i + 1][2], steps[i + 1][3]
        else:
            until, cpu_until, step_peak = ended, cpu_end, last_peak
        print(f"  {until - began:7.1f} s  cpu {cpu_until - cpu_began:7.1f} s  "
              f"rss {gib(step_peak)}  {heading}")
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
