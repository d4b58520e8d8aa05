"""Independent sparse tiles and their dense products, for the C++ tests to compare against.

Usage: sparse_tile_check.py SEED BLOCK
Prints four lines of space-separated decimals: the 16 x 64 dense A (zeros where a group drops an
element), the 64 x 8 B, the 16 x 8 product D, all row-major, and the 16 x 32 kept-column indices.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from philox import philox  # noqa: E402

PAIRS = [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]
EXTREMES = [-128, -127, -1, 0, 1, 126, 127]


def main():
    seed, block = (int(a, 0) for a in sys.argv[1:3])
    cls = block % 3
    tag = (cls + 1) * 256

    def draw(kind, i):
        return philox((i, block, tag | kind, 0), (seed, 0x53505331))[0]

    def value(w):
        if cls == 0:
            return (w & 0xFF) - 128
        if cls == 1:
            return w & 0x7F
        return EXTREMES[w % 7]

    dense = [[0] * 64 for _ in range(16)]
    indices = []
    v = 0
    for r in range(16):
        for g in range(16):
            pair = PAIRS[draw(2, 16 * r + g) % 6]
            for e in range(2):
                dense[r][4 * g + pair[e]] = value(draw(0, v))
                indices.append(pair[e])
                v += 1
    b = [[value(draw(1, 8 * k + n)) for n in range(8)] for k in range(64)]
    d = [[sum(dense[r][k] * b[k][n] for k in range(64)) for n in range(8)] for r in range(16)]
    print(" ".join(str(x) for row in dense for x in row))
    print(" ".join(str(x) for row in b for x in row))
    print(" ".join(str(x) for row in d for x in row))
    print(" ".join(str(x) for x in indices))


if __name__ == "__main__":
    main()
