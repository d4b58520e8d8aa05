#include "hal/sim/sim_mma.h"

#include "hal/sim/sim_mma_amd.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>

namespace xk {
namespace {

// Where element i of a lane's fragment sits in its tile. Every lane is one of 8 groups of 4:
// g = lane / 4, t = lane % 4. Element i of a fragment is held in register i / (32 / bits), at bit
// (i % (32 / bits)) · bits.
struct Coord {
  int row;
  int col;
};

enum class Operand { kInt8, kInt4, kF16, kBf16, kTf32, kE4m3, kE5m2 };

struct Shape {
  const char* name;
  int m, n, k;
  Operand type;
  int a_elems, b_elems, c_elems;  // per lane
  int min_cc;
  bool sparse;
};

const Shape& shapeOf(MmaKind kind) {
  static const Shape kShapes[] = {
      {"mma m8n8k16 s8", 8, 8, 16, Operand::kInt8, 4, 4, 2, 75, false},
      {"mma m16n8k32 s8", 16, 8, 32, Operand::kInt8, 16, 8, 4, 80, false},
      {"mma m8n8k32 s4", 8, 8, 32, Operand::kInt4, 8, 8, 2, 75, false},
      {"mma m16n8k64 s4", 16, 8, 64, Operand::kInt4, 32, 16, 4, 80, false},
      {"mma.sp m16n8k64 s8", 16, 8, 64, Operand::kInt8, 16, 16, 4, 80, true},
      {"mma m16n8k8 f16", 16, 8, 8, Operand::kF16, 4, 2, 4, 75, false},
      {"mma m16n8k16 f16", 16, 8, 16, Operand::kF16, 8, 4, 4, 80, false},
      {"mma m16n8k8 bf16", 16, 8, 8, Operand::kBf16, 4, 2, 4, 80, false},
      {"mma m16n8k16 bf16", 16, 8, 16, Operand::kBf16, 8, 4, 4, 80, false},
      {"mma m16n8k8 tf32", 16, 8, 8, Operand::kTf32, 4, 2, 4, 80, false},
      {"mma m16n8k32 e4m3", 16, 8, 32, Operand::kE4m3, 16, 8, 4, 89, false},
      {"mma m16n8k32 e5m2", 16, 8, 32, Operand::kE5m2, 16, 8, 4, 89, false},
      {"mma m16n8k32 e5m2.e4m3", 16, 8, 32, Operand::kE5m2, 16, 8, 4, 89, false},
  };
  return kShapes[static_cast<size_t>(kind)];
}

int elementBits(Operand t) {
  switch (t) {
    case Operand::kInt4: return 4;
    case Operand::kInt8:
    case Operand::kE4m3:
    case Operand::kE5m2: return 8;
    case Operand::kF16:
    case Operand::kBf16: return 16;
    case Operand::kTf32: return 32;
  }
  return 32;
}

// Fragment layouts of A (for the sparse form: of the kept elements, in the compressed 16 x 32
// tile), per element. As documented for each instruction; not confirmed on a card.
Coord aCoord(MmaKind kind, int lane, int i) {
  const int g = lane >> 2, t = lane & 3;
  switch (kind) {
    case MmaKind::kM8n8k16S8: return {g, t * 4 + i};
    case MmaKind::kM8n8k32S4: return {g, t * 8 + i};
    case MmaKind::kM16n8k32S8:
    case MmaKind::kM16n8k32E4m3:
    case MmaKind::kM16n8k32E5m2:
    case MmaKind::kM16n8k32E5m2E4m3:
    case MmaKind::kSpM16n8k64S8:
      return {(i < 4 || (i >= 8 && i < 12)) ? g : g + 8, t * 4 + (i & 3) + (i >= 8 ? 16 : 0)};
    case MmaKind::kM16n8k64S4:
      return {(i < 8 || (i >= 16 && i < 24)) ? g : g + 8, t * 8 + (i & 7) + (i >= 16 ? 32 : 0)};
    case MmaKind::kM16n8k8F16:
    case MmaKind::kM16n8k8Bf16: return {i < 2 ? g : g + 8, t * 2 + (i & 1)};
    case MmaKind::kM16n8k16F16:
    case MmaKind::kM16n8k16Bf16:
      return {(i < 2 || (i >= 4 && i < 6)) ? g : g + 8, t * 2 + (i & 1) + (i >= 4 ? 8 : 0)};
    case MmaKind::kM16n8k8Tf32: return {(i & 1) ? g + 8 : g, t + (i >= 2 ? 4 : 0)};
    default: break;  // the AMD instructions have their own layouts (sim_mma_amd.cpp)
  }
  return {0, 0};
}

// Fragment layouts of B (k rows by n columns), per element. Not confirmed on a card.
Coord bCoord(MmaKind kind, int lane, int i) {
  const int g = lane >> 2, t = lane & 3;
  switch (kind) {
    case MmaKind::kM8n8k16S8: return {t * 4 + i, g};
    case MmaKind::kM8n8k32S4: return {t * 8 + i, g};
    case MmaKind::kM16n8k32S8:
    case MmaKind::kM16n8k32E4m3:
    case MmaKind::kM16n8k32E5m2:
    case MmaKind::kM16n8k32E5m2E4m3: return {t * 4 + (i & 3) + (i >= 4 ? 16 : 0), g};
    case MmaKind::kSpM16n8k64S8: return {t * 4 + (i & 3) + 16 * (i >> 2), g};
    case MmaKind::kM16n8k64S4: return {t * 8 + (i & 7) + (i >= 8 ? 32 : 0), g};
    case MmaKind::kM16n8k8F16:
    case MmaKind::kM16n8k8Bf16: return {t * 2 + i, g};
    case MmaKind::kM16n8k16F16:
    case MmaKind::kM16n8k16Bf16: return {t * 2 + (i & 1) + (i >= 2 ? 8 : 0), g};
    case MmaKind::kM16n8k8Tf32: return {t + (i ? 4 : 0), g};
    default: break;
  }
  return {0, 0};
}

// Fragment layouts of C and D, per element. Not confirmed on a card.
Coord cCoord(const Shape& s, int lane, int i) {
  const int g = lane >> 2, t = lane & 3;
  if (s.m == 8) return {g, t * 2 + i};
  return {i < 2 ? g : g + 8, t * 2 + (i & 1)};
}

// Sparse metadata of mma.sp::ordered_metadata m16n8k64 s8 (selector 0): every lane of a group of
// four contributes. Lane t holds row g + 8 * (t % 2), and the eight 4-element chunks of columns
// 32 * (t / 2) to 32 * (t / 2) + 31 of it, four bits per chunk from the lowest: the column of each
// kept element within its chunk, two bits each, the first (lower) kept column lowest. The two
// columns of a chunk must increase. Not confirmed on a card.
int sparseColumn(const SimMmaLane (&lanes)[32], int row, int compressed_col, bool* valid) {
  const int chunk = compressed_col / 2, slot = compressed_col % 2;
  const int t = (row >= 8 ? 1 : 0) + 2 * (chunk / 8);
  const int lane = (row % 8) * 4 + t;
  const uint32_t bits = (lanes[lane].meta >> ((chunk % 8) * 4)) & 0xF;
  const int first = bits & 3, second = (bits >> 2) & 3;
  *valid = first < second;
  return chunk * 4 + (slot == 0 ? first : second);
}

uint32_t element(const uint32_t* regs, int i, int bits) {
  const int per = 32 / bits;
  const uint32_t word = regs[i / per];
  if (bits == 32) return word;
  return (word >> ((i % per) * bits)) & ((1u << bits) - 1);
}

int64_t signedElement(uint32_t v, int bits) {
  return static_cast<int64_t>(static_cast<int32_t>(v << (32 - bits)) >> (32 - bits));
}

const SimFloatFormat& formatOf(Operand t) {
  switch (t) {
    case Operand::kBf16: return kSimBf16;
    case Operand::kTf32: return kSimTf32;
    case Operand::kE4m3: return kSimE4m3;
    case Operand::kE5m2: return kSimE5m2;
    default: return kSimF16;
  }
}

}  // namespace

const char* simMmaName(MmaKind kind) { return isAmdMma(kind) ? simAmdMmaName(kind) : shapeOf(kind).name; }
int simMmaMinCc(MmaKind kind) { return isAmdMma(kind) ? 0 : shapeOf(kind).min_cc; }

std::string simMma(MmaKind kind, bool satfinite, const SimMmaLane (&lanes)[32], int cc) {
  if (isAmdMma(kind)) {
    char text[160];
    std::snprintf(text, sizeof text, "%s is an AMD instruction; this card has none", simAmdMmaName(kind));
    return text;
  }
  const Shape& s = shapeOf(kind);
  if (cc != 0 && cc < s.min_cc) {
    char text[160];
    std::snprintf(text, sizeof text, "%s needs compute capability %d.%d; this card is %d.%d", s.name, s.min_cc / 10,
                  s.min_cc % 10, cc / 10, cc % 10);
    return text;
  }
  const int bits = elementBits(s.type);
  // Tiles, row-major: A is m x k (element words), B is k x n, C and D are m x n. They live beside
  // the host thread rather than on the calling fiber's small stack.
  struct Tiles {
    uint32_t a[16 * 64], b[64 * 8], c[16 * 8], d[16 * 8];
  };
  thread_local Tiles tiles;
  uint32_t* a = tiles.a;
  uint32_t* b = tiles.b;
  uint32_t* c = tiles.c;
  uint32_t* d = tiles.d;
  std::fill(std::begin(tiles.a), std::end(tiles.a), 0u);
  for (int lane = 0; lane < 32; ++lane) {
    for (int i = 0; i < s.a_elems; ++i) {
      Coord at = aCoord(kind, lane, i);
      int col = at.col;
      if (s.sparse) {
        bool valid = true;
        col = sparseColumn(lanes, at.row, at.col, &valid);
        if (!valid) {
          char text[160];
          std::snprintf(text, sizeof text,
                        "%s: the sparsity metadata of row %d names a chunk's columns out of order or twice", s.name,
                        at.row);
          return text;
        }
      }
      a[at.row * s.k + col] = element(lanes[lane].a, i, bits);
    }
    for (int i = 0; i < s.b_elems; ++i) {
      Coord at = bCoord(kind, lane, i);
      b[at.row * s.n + at.col] = element(lanes[lane].b, i, bits);
    }
    for (int i = 0; i < s.c_elems; ++i) {
      Coord at = cCoord(s, lane, i);
      std::memcpy(&c[at.row * s.n + at.col], static_cast<const uint32_t*>(lanes[lane].c) + i, 4);
    }
  }
  const bool integer = s.type == Operand::kInt8 || s.type == Operand::kInt4;
  const SimMmaModel& model = simMmaModelForCc(cc);
  for (int row = 0; row < s.m; ++row) {
    for (int col = 0; col < s.n; ++col) {
      if (integer) {
        int64_t sum = static_cast<int32_t>(c[row * s.n + col]);
        for (int kk = 0; kk < s.k; ++kk) {
          sum += signedElement(a[row * s.k + kk], bits) * signedElement(b[kk * s.n + col], bits);
        }
        if (satfinite) {
          sum = std::min<int64_t>(std::max<int64_t>(sum, std::numeric_limits<int32_t>::min()),
                                  std::numeric_limits<int32_t>::max());
        }
        d[row * s.n + col] = static_cast<uint32_t>(sum);
      } else {
        uint32_t ar[64], bc[64];
        for (int kk = 0; kk < s.k; ++kk) {
          ar[kk] = a[row * s.k + kk];
          bc[kk] = b[kk * s.n + col];
        }
        // The mixed FP8 form multiplies E5M2 A by E4M3 B.
        const SimFloatFormat& b_format = kind == MmaKind::kM16n8k32E5m2E4m3 ? kSimE4m3 : formatOf(s.type);
        d[row * s.n + col] = simMmaDot(model, formatOf(s.type), b_format, c[row * s.n + col], ar, bc, s.k);
      }
    }
  }
  for (int lane = 0; lane < 32; ++lane) {
    for (int i = 0; i < s.c_elems; ++i) {
      Coord at = cCoord(s, lane, i);
      std::memcpy(static_cast<uint32_t*>(lanes[lane].d) + i, &d[at.row * s.n + at.col], 4);
    }
  }
  return {};
}

}  // namespace xk
