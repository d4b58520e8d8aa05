"""Independent Philox4x64-10 and exact-operand draws, for the C++ tests to compare against.

Usage: philox_check.py SEED FORMAT FAMILY N INPUT
Prints, one per line in hex, word 0 of the generator for operand A then B, every element in order.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from philox import philox  # noqa: E402


def main():
    seed, fmt, family, n, inp = (int(a, 0) for a in sys.argv[1:6])
    out = []
    for operand in (0, 1):
        for j in range(n * n):
            ctr = (j, (fmt << 32) | (n & 0xFFFFFFFF), (operand << 8) | family, inp)
            out.append("%016x" % philox(ctr, (seed, 0x45584631))[0])
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
