"""Independent Philox4x64-10 and exact-operand draws, for the C++ tests to compare against.

Usage: philox_check.py SEED FORMAT FAMILY N INPUT
Prints, one per line in hex, word 0 of the generator for operand A then B, every element in order.
"""
import sys

MASK = (1 << 64) - 1
M0, M1 = 0xD2E7470EE14C6C93, 0xCA5A826395121157
W0, W1 = 0x9E3779B97F4A7C15, 0xBB67AE8584CAA73B


def philox(ctr, key):
    x0, x1, x2, x3 = ctr
    k0, k1 = key
    for rnd in range(10):
        if rnd:
            k0, k1 = (k0 + W0) & MASK, (k1 + W1) & MASK
        p0, p1 = M0 * x0, M1 * x2
        x0, x1, x2, x3 = (p1 >> 64) ^ x1 ^ k0, p1 & MASK, (p0 >> 64) ^ x3 ^ k1, p0 & MASK
    return x0, x1, x2, x3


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
