#!/usr/bin/env python3
"""Checks the machine code of the built kernels against kernel_rules.py, without a GPU.

Usage: device_code_test.py CUOBJDUMP DIGESTS_HEADER PLANTED_LISTING LISTING...

LISTING... are the disassemblies of the built device-code libraries (the program's and the test
kernels'), which the build writes with cuobjdump (cmake/sass_listing.py); the planted listing is
of the object whose kernels break the rules on purpose, and each of its faults must be found.
DIGESTS_HEADER is the build's kernel_digests.h, whose every digest must be the SHA-256 (Python's
hashlib) of the kernel's machine code as the disassembly lists it. Exits 77 (skipped) when the
build found no cuobjdump (CUOBJDUMP is then not a program), except under CI, where that fails.
"""

import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "cmake"))
import kernel_rules  # noqa: E402
import sass_listing  # noqa: E402
from kernel_rules import FROM_SM80, TENSOR_ARCHS, InstructionRule, TensorCoreRule  # noqa: E402

CUOBJDUMP = ""
DIGESTS = ""
PLANTED = ""
LISTINGS = []


_LISTINGS = {}


def listing(listings):
    """The kernels of the saved listings, read once per run."""
    key = tuple(listings)
    if key not in _LISTINGS:
        _LISTINGS[key] = [f for path in listings for f in sass_listing.load(path)]
    return _LISTINGS[key]


class BuiltKernels(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.functions = listing(LISTINGS)

    def test_every_built_kernel_follows_the_rules(self):
        self.assertTrue(self.functions, "the device-code libraries hold no kernel")
        found = kernel_rules.check(self.functions)
        self.assertEqual([], [str(v) for v in found])

    def test_every_tensor_core_rule_names_a_built_kernel(self):
        self.assertEqual([], kernel_rules.unmatched(self.functions))

    def test_an_architecture_specific_library_holds_code_for_its_architectures_alone(self):
        specific = {"sm90a": {"sm_90a"}, "sm100a": {"sm_100a", "sm_103a"}, "sm120f": {"sm_120f"}}
        archs = {}
        for f in self.functions:
            m = re.search(r"_(sm\d+[af])\.a:", f.source)
            if m:
                archs.setdefault(m.group(1), set()).add(f.arch)
        self.assertIn("sm90a", archs, "no architecture-specific library was read")
        for suffix, found in archs.items():
            self.assertEqual(specific[suffix], found, suffix)


class PlantedFaults(unittest.TestCase):
    """The rules find every fault planted in planted_kernels.cu, on every architecture built."""

    RULES = [
        TensorCoreRule("plantedTensorCore", ("HMMA",), FROM_SM80),
        TensorCoreRule("plantedScalarProduct", ("HMMA",), TENSOR_ARCHS),
        TensorCoreRule("plantedUntrapped", ("HMMA",), ()),
    ]

    def test_each_planted_fault_is_found_and_nothing_else(self):
        functions = listing([PLANTED])
        archs = sorted({f.arch for f in functions})
        self.assertTrue(archs, "the planted object holds no kernel")
        expected = set()
        for arch in archs:
            expected |= {(arch, "plantedSpill", "local memory"),
                         (arch, "plantedScalarProduct", "no tensor instruction"),
                         (arch, "plantedUntrapped", "no trap")}
        found = {(v.arch, v.kernel, v.rule) for v in kernel_rules.check(functions, self.RULES)}
        self.assertEqual(expected, found)

    def test_a_kernel_that_must_sleep_and_spins_is_found(self):
        functions = listing([PLANTED])
        required = [InstructionRule("plantedSpinWait", ("NANOSLEEP",))]
        found = {(v.arch, v.kernel, v.rule) for v in kernel_rules.check(functions, [], required)
                 if v.rule != "local memory"}
        self.assertEqual({(f.arch, "plantedSpinWait", "missing instruction")
                          for f in functions if f.name == "plantedSpinWait"}, found)
        self.assertTrue(found)

    def test_the_rule_that_traps_where_it_must_finds_its_kernel(self):
        functions = listing([PLANTED])
        self.assertEqual([], kernel_rules.unmatched(functions, self.RULES))
        trap_or_hmma = [f for f in functions if f.name == "plantedTensorCore"]
        self.assertTrue(trap_or_hmma)
        for f in trap_or_hmma:
            wanted = "HMMA" if f.arch_number() >= 80 else "BPT.TRAP"
            self.assertTrue(any(op.startswith(wanted) for op in f.opcodes), f"{f.arch}: {f.opcodes}")

    def test_where_a_kernel_returns_it_needs_no_trap_and_must_hold_no_tensor_instruction(self):
        functions = listing([PLANTED])
        archs = tuple(sorted({f.arch_number() for f in functions}))
        rules = [
            TensorCoreRule("plantedScalarProduct", ("HMMA",), (), returns_on=archs),
            TensorCoreRule("plantedUntrapped", ("HMMA",), (), returns_on=archs),
        ]
        found = {(v.arch, v.kernel, v.rule) for v in kernel_rules.check(functions, rules) if v.rule != "local memory"}
        self.assertEqual({(f.arch, "plantedUntrapped", "tensor instruction where it returns")
                          for f in functions if f.name == "plantedUntrapped"}, found)


class KernelDigests(unittest.TestCase):
    def test_each_digest_is_the_sha256_of_the_kernels_disassembled_code(self):
        """The build reads the digests from the cubins' sections; the disassembly reads the same
        code another way, instruction by instruction."""
        with open(DIGESTS, encoding="utf-8") as f:
            rows = re.findall(r'\{"([^"]*)", "([^"]*)", "(sm_\w+)", "([0-9a-f]{64})"\}', f.read())
        self.assertTrue(rows, "the build wrote no kernel digest")
        disassembled = {}
        for fn in listing(LISTINGS):
            disassembled.setdefault((fn.symbol, fn.arch), set()).add(fn.sha256())
        for kernel, symbol, arch, digest in rows:
            found = disassembled.get((symbol, arch))
            self.assertIsNotNone(found, f"{kernel} on {arch}: not in the disassembly")
            self.assertIn(digest, found, f"{kernel} on {arch}")


def main():
    global CUOBJDUMP, DIGESTS, PLANTED, LISTINGS
    if len(sys.argv) >= 2 and not os.access(sys.argv[1], os.X_OK):
        sys.stderr.write("device_code_test: the build found no cuobjdump (scripts/setup installs it into .venv)\n")
        return 1 if os.environ.get("CI") else 77
    if len(sys.argv) < 5 or not sys.argv[3]:
        sys.stderr.write(__doc__)
        return 2
    CUOBJDUMP, DIGESTS, PLANTED, LISTINGS = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    try:
        listing(LISTINGS)
        listing([PLANTED])
    except RuntimeError as e:
        sys.stderr.write(f"device_code_test: {e} (the build writes it: build again)\n")
        return 1
    result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
