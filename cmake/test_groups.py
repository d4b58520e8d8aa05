#!/usr/bin/env python3
"""Writes the ctest entries of the test binary: the short tests of a suite share one process.

Usage: test_groups.py OUTPUT BINARY WORKING_DIRECTORY PER_TEST_FILE LIMIT_SCALE COST_FILE...

A test process costs its start and its end (under the sanitizers about a third of a second of
CPU: loading, registering the binary's globals, the leak scan), which is most of what a short
test takes. So one ctest entry runs the short tests of a suite, named by the suite and filtered by
"Suite.*". A test that the kept times (COST_FILE: ctest's cost-data format) put at LONG_S seconds
or more keeps an entry of its own, named "Suite.Test", so that ctest can start it early and run it
beside the others. So do the tests of the suites named in PER_TEST_FILE (separated by ";"), whose
tests rely on what the library does once per process, and every test of a "Slow" suite, which
has a longer limit. Every entry runs in WORKING_DIRECTORY. LIMIT_SCALE multiplies every limit: a
build under the sanitizers runs the host's work about three times slower, and on two cores, with
a test beside it, a whole run under them outlasted the release build's limit.
"""

import collections
import os
import subprocess
import sys

LONG_S = 5.0
TIMEOUT_S = 300
SLOW_TIMEOUT_S = 1800


def list_tests(binary):
    listing = subprocess.run([binary, "--gtest_list_tests"], capture_output=True, text=True, check=True).stdout
    suites = collections.OrderedDict()
    suite = None
    for line in listing.splitlines():
        if not line.strip() or line.startswith("Running main()"):
            continue
        name = line.split()[0]
        if not line.startswith(" "):
            suite = name.rstrip(".")
            suites[suite] = []
        elif suite is not None:
            suites[suite].append(name)
    return suites


def kept_times(paths):
    """The kept times of the files, read as ctest reads them: up to the "---" line, after which
    ctest's own file lists the tests that failed in its last run. A line after it would be a time
    ctest never reads, while its test got an entry of its own here: that is refused."""
    times = {}
    for path in paths:
        try:
            with open(path, encoding="utf-8") as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        ended = None
        for number, line in enumerate(lines, 1):
            if line.strip() == "---":
                ended = number
                continue
            if not line.strip():
                continue
            if ended is not None:
                sys.exit(f"{path}:{number}: error: a kept time after the \"---\" line of line {ended}, where ctest "
                         "reads the names of the tests its last run failed, not times: move it above that line")
            fields = line.split()
            try:
                if len(fields) == 3:
                    times[fields[0]] = max(times.get(fields[0], 0.0), float(fields[2]))
            except ValueError:
                pass
    return times


def cmake_quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$") + '"'


def entry(binary, workdir, name, gtest_filter, timeout):
    return (f"add_test({cmake_quote(name)} {cmake_quote(binary)} {cmake_quote('--gtest_filter=' + gtest_filter)})\n"
            f"set_tests_properties({cmake_quote(name)} PROPERTIES WORKING_DIRECTORY {cmake_quote(workdir)}"
            f" TIMEOUT {timeout})\n")


def entries(binary, workdir, suites, per_test, times, scale):
    out = []
    for suite, tests in suites.items():
        slow = suite.startswith("Slow")
        alone = [t for t in tests if slow or suite in per_test or times.get(f"{suite}.{t}", 0.0) >= LONG_S]
        for test in alone:
            name = f"{suite}.{test}"
            out.append(entry(binary, workdir, name, name, (SLOW_TIMEOUT_S if slow else TIMEOUT_S) * scale))
        if len(alone) < len(tests):
            gtest_filter = suite + ".*"
            if alone:
                gtest_filter += "-" + ":".join(f"{suite}.{t}" for t in alone)
            out.append(entry(binary, workdir, suite, gtest_filter, TIMEOUT_S * scale))
    return "".join(out)


def main(argv):
    if len(argv) < 6:
        sys.stderr.write("usage: test_groups.py OUTPUT BINARY WORKING_DIRECTORY PER_TEST_FILE LIMIT_SCALE COST_FILE...\n")
        return 2
    output, binary, workdir, per_test_file = argv[1:5]
    scale = int(argv[5])
    with open(per_test_file, encoding="utf-8") as f:
        per_test = set(s for s in f.read().strip().split(";") if s)
    content = entries(binary, workdir, list_tests(binary), per_test, kept_times(argv[6:]), scale)
    tmp = output + ".new"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(content)
    os.replace(tmp, output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
