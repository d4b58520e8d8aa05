#include "hal/sim/sim_mma_amd.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

// The unchecked tile product is optimised as in the release build also in the sanitized one.
#if defined(__SANITIZE_ADDRESS__)
#define XK_PRODUCT_LEVEL , gnu::optimize("O3")
#else
#define XK_PRODUCT_LEVEL
#endif

namespace xk {
namespace {

// The two 8-bit float formats are kept apart because the same byte decodes differently: 0x40 is
// 2.0 in kFp8 (bias 7) but 1.0 in kFp8Fnuz (bias 8).
enum class Operand { kF16, kBf16, kIu8, kIu4, kFp8, kF32, kFp8Fnuz };

struct AmdShape {
  const char* name;
  int generation;  // 11 or 12
  Operand type;
  int elems;  // elements of A (and of B) per lane
};

// The MFMA instructions: k of the instruction and the gfx9 targets that have it.
enum : unsigned { kGfx908 = 1, kGfx90a = 2, kGfx94x = 4 };
// targets is a mask of the flags above, so one row can serve several cards; k is the inner
// dimension, shared out among the four groups of 16 lanes.
struct MfmaShape {
  const char* name;
  Operand type;
  int k;
  unsigned targets;
};

// The index is the distance from kMfmaF32K4, so the rows must stay in the enum's order, and kind
// must be an MFMA kind: nothing here checks the range.
const MfmaShape& mfmaShapeOf(MmaKind kind) {
  static const MfmaShape kShapes[] = {
      {"mfma f32 16x16x4", Operand::kF32, 4, kGfx908 | kGfx90a | kGfx94x},
      {"mfma f16 16x16x16", Operand::kF16, 16, kGfx908 | kGfx90a | kGfx94x},
      {"mfma bf16 16x16x16", Operand::kBf16, 16, kGfx90a | kGfx94x},
      {"mfma bf16 16x16x8", Operand::kBf16, 8, kGfx908 | kGfx90a},
      {"mfma i8 16x16x16", Operand::kIu8, 16, kGfx908 | kGfx90a},
      {"mfma i8 16x16x32", Operand::kIu8, 32, kGfx94x},
      {"mfma fp8 16x16x32", Operand::kFp8Fnuz, 32, kGfx94x},
  };
  return kShapes[static_cast<size_t>(kind) - static_cast<size_t>(MmaKind::kMfmaF32K4)];
}

// Matches by prefix, so text after the target name is accepted. Zero for any other card, which
// makes every test against a targets mask fail.
unsigned gfx9Target(const std::string& gfx) {
  if (gfx.rfind("gfx908", 0) == 0) return kGfx908;
  if (gfx.rfind("gfx90a", 0) == 0) return kGfx90a;
  if (gfx.rfind("gfx940", 0) == 0 || gfx.rfind("gfx941", 0) == 0 || gfx.rfind("gfx942", 0) == 0) return kGfx94x;
  return 0;
}

// Two flags give "gfx908 or gfx90a", three give "gfx908, gfx90a or gfx94x". The i == 0 test comes
// first so that a single name gets no separator.
std::string targetList(unsigned targets) {
  std::string names[3];
  int count = 0;
  if (targets & kGfx908) names[count++] = "gfx908";
  if (targets & kGfx90a) names[count++] = "gfx90a";
  if (targets & kGfx94x) names[count++] = "gfx94x";
  std::string out;
  for (int i = 0; i < count; ++i) out += (i == 0 ? "" : i + 1 == count ? " or " : ", ") + names[i];
  return out;
}

// Indexed by the distance from kWmma11F16: the row order must follow the enum, and MFMA kinds must
// not reach this table.
const AmdShape& shapeOf(MmaKind kind) {
  static const AmdShape kShapes[] = {
      {"wmma f16 16x16x16 (gfx11)", 11, Operand::kF16, 16},  {"wmma bf16 16x16x16 (gfx11)", 11, Operand::kBf16, 16},
      {"wmma iu8 16x16x16 (gfx11)", 11, Operand::kIu8, 16},  {"wmma iu4 16x16x16 (gfx11)", 11, Operand::kIu4, 16},
      {"wmma f16 16x16x16 (gfx12)", 12, Operand::kF16, 8},   {"wmma bf16 16x16x16 (gfx12)", 12, Operand::kBf16, 8},
      {"wmma iu8 16x16x16 (gfx12)", 12, Operand::kIu8, 8},   {"wmma iu4 16x16x16 (gfx12)", 12, Operand::kIu4, 8},
      {"wmma fp8 16x16x16 (gfx12)", 12, Operand::kFp8, 8},
  };
  return kShapes[static_cast<size_t>(kind) - static_cast<size_t>(MmaKind::kWmma11F16)];
}

int elementBits(Operand t) {
  switch (t) {
    case Operand::kF16:
    case Operand::kBf16: return 16;
    case Operand::kIu8:
    case Operand::kFp8:
    case Operand::kFp8Fnuz: return 8;
    case Operand::kIu4: return 4;
    case Operand::kF32: return 32;
  }
  return 32;
}

// Fragment layouts, as documented for each generation; not confirmed on a card.
// A (16 rows by 16 k): gfx11 lane l holds row l % 16, k = i (lanes 16-31 repeat lanes 0-15);
// gfx12 lane l holds row l % 16, k = 8 · (l / 16) + i.
// B (16 k by 16 columns): the same with the column for the row.
// C and D (16 by 16, eight 32-bit registers): lane l holds column l % 16; register v holds row
// 2v + l / 16 on gfx11 and row v + 8 · (l / 16) on gfx12.

uint32_t element(const uint32_t* regs, int i, int bits) {
  if (bits == 32) return regs[i];
  const int per = 32 / bits;
  return (regs[i / per] >> ((i % per) * bits)) & ((1u << bits) - 1u);
}

[[gnu::always_inline]] inline int64_t signedElement(uint32_t v, int bits) {
  return static_cast<int64_t>(static_cast<int32_t>(v << (32 - bits)) >> (32 - bits));
}

// 2^e as a double, for -1022 <= e <= 1023.
double pow2(int e) { return std::bit_cast<double>(static_cast<uint64_t>(e + 1023) << 52); }

// The value of an operand element; every value of the formats is exact in double, so a
// significand below 2^11 times a power of two is the value itself (the C library's scaling, a
// call for each element, was half of what an AMD gemm run spent).
double operandValue(uint32_t v, Operand type) {
  if (type == Operand::kF32) {
    float f;
    std::memcpy(&f, &v, sizeof f);
    return f;
  }
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  if (type == Operand::kFp8Fnuz) {  // E4M3 FNUZ: bias 8, 0x80 the only NaN, no infinity, no -0
    if (v == 0x80u) return kNan;
    const uint32_t e = v >> 3 & 15u, m = v & 7u;
    const double value = e == 0 ? static_cast<double>(m) * pow2(-10)
                                 : static_cast<double>(m + 8u) * pow2(static_cast<int>(e) - 11);
    return (v & 0x80u) ? -value : value;
  }
  if (type == Operand::kBf16) {
    float f;
    const uint32_t bits = v << 16;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  int exponent_bits = 5, fraction_bits = 10;
  if (type == Operand::kFp8) exponent_bits = 4, fraction_bits = 3;
  const uint32_t sign = v >> (exponent_bits + fraction_bits) & 1u;
  const uint32_t e = v >> fraction_bits & ((1u << exponent_bits) - 1u);
  const uint32_t m = v & ((1u << fraction_bits) - 1u);
  const int bias = (1 << (exponent_bits - 1)) - 1;
  const uint32_t e_max = (1u << exponent_bits) - 1u;
  double value;
  if (type == Operand::kFp8 && e == e_max && m == 7) {
    value = kNan;  // E4M3 (OCP): no infinities, one NaN code per sign
  } else if (type == Operand::kF16 && e == e_max) {
    value = m ? kNan : std::numeric_limits<double>::infinity();
  } else if (e == 0) {
    value = static_cast<double>(m) * pow2(1 - bias - fraction_bits);
  } else {
    value = static_cast<double>(m + (1u << fraction_bits)) * pow2(static_cast<int>(e) - bias - fraction_bits);
  }
  return sign ? -value : value;
}

// Every element of a fragment decoded once, so a product reads its operands as doubles.
std::vector<double> decodeAll(const uint32_t* elements, size_t count, Operand type) {
  std::vector<double> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = operandValue(elements[i], type);
  return out;
}

// D = A·B + C over the instruction's 16 x 16 tiles (row-major), from the elements' words (integer
// forms, `bits` wide) or their values. Each element of D starts from C's and adds its 16 products
// in ascending k; a row's 16 sums go side by side, so that the host's vector unit takes several at
// once. Left out of the sanitized build's checks, which were most of what the instruction cost
// there (a third of the sanitized AMD gemm runs), and compiled there at the release build's -O3
// (XK_PRODUCT_LEVEL), whose vectorizer makes the side by side sums: every index is a row, column
// or k below 16 by its loop, inside the tiles' 256 elements, which their types fix.
[[gnu::no_sanitize("address", "undefined") XK_PRODUCT_LEVEL]] void productTile(
    const uint32_t (&a)[256], const uint32_t (&b)[256], const uint32_t (&c)[256], const double (&av)[256],
    const double (&bv)[256], bool integer, int bits, uint32_t (&d)[256]) {
  for (int row = 0; row < 16; ++row) {
    if (integer) {
      const int shift = 32 - bits;
      int64_t sum[16];
      for (int col = 0; col < 16; ++col) sum[col] = static_cast<int32_t>(c[row * 16 + col]);
      for (int k = 0; k < 16; ++k) {
        const int64_t x = static_cast<int32_t>(a[row * 16 + k] << shift) >> shift;
        for (int col = 0; col < 16; ++col) sum[col] += x * (static_cast<int32_t>(b[k * 16 + col] << shift) >> shift);
      }
      for (int col = 0; col < 16; ++col) d[row * 16 + col] = static_cast<uint32_t>(static_cast<uint64_t>(sum[col]));
    } else {
      double sum[16];
      for (int col = 0; col < 16; ++col) {
        float acc;
        std::memcpy(&acc, &c[row * 16 + col], 4);
        sum[col] = acc;
      }
      for (int k = 0; k < 16; ++k) {
        const double x = av[row * 16 + k];
        for (int col = 0; col < 16; ++col) sum[col] += x * bv[k * 16 + col];
      }
      for (int col = 0; col < 16; ++col) {
        const float out = static_cast<float>(sum[col]);
        std::memcpy(&d[row * 16 + col], &out, 4);
      }
    }
  }
}

// The instruction's fragments into its tiles (the generation's layouts above, A's transposed when
// the card takes a wrong one), from elements of Bits bits, 32 / Bits to a register. On gfx11 lanes
// 16-31 repeat the A and B registers of lanes 0-15, as the caller has held, so only the first 16
// are read for them. Left out of the sanitized build's checks with the product (a third of the
// sanitized AMD gemm runs): a lane's A and B registers are read up to its elements' count (16 on
// gfx11, 8 on gfx12) times Bits / 32, its C registers up to 8, and every tile index is a row or a
// column below 16 by the layout's arithmetic.
template <int Generation, int Bits>
[[gnu::no_sanitize("address", "undefined"), gnu::always_inline]] inline void gatherAs(
    bool wrong_layout, std::span<const SimMmaLane, 32> lanes, uint32_t (&a)[256], uint32_t (&b)[256], uint32_t (&c)[256]) {
  constexpr int kElems = Generation == 11 ? 16 : 8, kPer = 32 / Bits;
  constexpr uint32_t kMask = Bits == 32 ? ~0u : (1u << Bits) - 1u;
  constexpr int kOperandLanes = Generation == 11 ? 16 : 32;
  for (int lane = 0; lane < kOperandLanes; ++lane) {
    const uint32_t* ar = lanes[lane].a;
    const uint32_t* br = lanes[lane].b;
    const int k0 = Generation == 11 ? 0 : (lane >> 4) * 8, line = lane & 15;
    for (int i = 0; i < kElems; ++i) {
      const int shift = (i % kPer) * Bits;
      const uint32_t x = ar[i / kPer] >> shift & kMask, y = br[i / kPer] >> shift & kMask;
      if (wrong_layout)
        a[(k0 + i) * 16 + line] = x;
      else
        a[line * 16 + k0 + i] = x;
      b[(k0 + i) * 16 + line] = y;
    }
  }
  for (int lane = 0; lane < 32; ++lane) {
    const uint32_t* cr = static_cast<const uint32_t*>(lanes[lane].c);
    for (int v = 0; v < 8; ++v) {
      const int row = Generation == 11 ? 2 * v + (lane >> 4) : v + 8 * (lane >> 4);
      std::memcpy(&c[row * 16 + (lane & 15)], cr + v, 4);
    }
  }
}

[[gnu::no_sanitize("address", "undefined") XK_PRODUCT_LEVEL]] void gatherTiles(
    int generation, int bits, bool wrong_layout, std::span<const SimMmaLane, 32> lanes, uint32_t (&a)[256],
    uint32_t (&b)[256], uint32_t (&c)[256]) {
  if (generation == 11) {
    if (bits == 16) return gatherAs<11, 16>(wrong_layout, lanes, a, b, c);
    if (bits == 8) return gatherAs<11, 8>(wrong_layout, lanes, a, b, c);
    return gatherAs<11, 4>(wrong_layout, lanes, a, b, c);
  }
  if (bits == 16) return gatherAs<12, 16>(wrong_layout, lanes, a, b, c);
  if (bits == 8) return gatherAs<12, 8>(wrong_layout, lanes, a, b, c);
  return gatherAs<12, 4>(wrong_layout, lanes, a, b, c);
}

// D's tile into the lanes' eight D registers each, by the generation's layout of C and D. Left out
// of the checks as the gathers are: a lane's D registers are written up to 8, every tile index is
// below 256.
[[gnu::no_sanitize("address", "undefined") XK_PRODUCT_LEVEL]] void scatterD(int generation, const uint32_t (&d)[256],
                                                                          std::span<const SimMmaLane, 32> lanes) {
  for (int lane = 0; lane < 32; ++lane) {
    uint32_t* dr = static_cast<uint32_t*>(lanes[lane].d);
    for (int v = 0; v < 8; ++v) {
      const int row = generation == 11 ? 2 * v + (lane >> 4) : v + 8 * (lane >> 4);
      std::memcpy(dr + v, &d[row * 16 + (lane & 15)], 4);
    }
  }
}

// Zero equals no shape's generation, so an unrecognised card is refused by simAmdMmaMissing.
int generationOf(const std::string& gfx) {
  if (gfx.rfind("gfx11", 0) == 0) return 11;
  if (gfx.rfind("gfx12", 0) == 0) return 12;
  return 0;
}

}  // namespace

// Every card that is not one of the gfx9 targets, an empty name included, gets 32.
uint32_t simWaveLanes(const std::string& gfx) { return gfx9Target(gfx) != 0 ? 64u : 32u; }

const char* simAmdMmaName(MmaKind kind) { return isAmdMfma(kind) ? mfmaShapeOf(kind).name : shapeOf(kind).name; }

// Decides for both families: MFMA by target mask, the others by exact generation, so a gfx12 card
// does not run a gfx11 form.
std::string simAmdMmaMissing(MmaKind kind, const SimAmdMatrixUnit& unit) {
  const char* card = unit.gfx.empty() ? "not an AMD card" : unit.gfx.c_str();
  char text[200];
  if (isAmdMfma(kind)) {
    const MfmaShape& s = mfmaShapeOf(kind);
    if (s.targets & gfx9Target(unit.gfx)) return {};
    std::snprintf(text, sizeof text, "%s needs %s; this card is %s", s.name, targetList(s.targets).c_str(), card);
    return text;
  }
  const AmdShape& s = shapeOf(kind);
  if (generationOf(unit.gfx) == s.generation) return {};
  std::snprintf(text, sizeof text, "%s needs a gfx%d card; this card is %s", s.name, s.generation, card);
  return text;
}

// kind must be an MFMA kind, as mfmaShapeOf indexes its table without a check.
std::string simAmdMfma(MmaKind kind, std::span<const SimMmaLane, 64> lanes, const SimAmdMatrixUnit& unit) {
  if (std::string missing = simAmdMmaMissing(kind, unit); !missing.empty()) return missing;
  const MfmaShape& s = mfmaShapeOf(kind);
  const int bits = elementBits(s.type);
  // Four groups of 16 lanes split k: the i8 form with k = 32 has 8 elements per lane, in two
  // registers; the f32 form has one.
  const int elems = s.k / 4;  // elements of A (and of B) per lane
  // Fragment layouts, as documented; not confirmed on a card. Lane l holds row l % 16 of A and
  // column l % 16 of B at k = (l / 16)·(k/4) + i; C and D: column l % 16, register v row
  // 4·(l / 16) + v.
  std::vector<uint32_t> a(static_cast<size_t>(16 * s.k)), b(static_cast<size_t>(16 * s.k));
  uint32_t c[16 * 16] = {}, d[16 * 16] = {};
  for (int lane = 0; lane < 64; ++lane) {
    // The flag mirrors the rows of A only, so row r of the product is built from the A registers
    // of lanes whose l % 16 is 15 - r.
    const int row = unit.wrong_fragment_layout ? 15 - lane % 16 : lane % 16;
    for (int i = 0; i < elems; ++i) {
      // With 8 elements per lane, lane 37 and i = 1 give k = 2 · 8 + 1 = 17.
      const int k = (lane / 16) * elems + i;
      a[static_cast<size_t>(row * s.k + k)] = element(lanes[lane].a, i, bits);
      b[static_cast<size_t>(k * 16 + lane % 16)] = element(lanes[lane].b, i, bits);
    }
    for (int v = 0; v < 4; ++v) {
      std::memcpy(&c[(4 * (lane / 16) + v) * 16 + lane % 16], static_cast<const uint32_t*>(lanes[lane].c) + v, 4);
    }
  }
  const bool integer = s.type == Operand::kIu8;
  std::vector<double> av, bv;
  if (!integer) {
    av = decodeAll(a.data(), a.size(), s.type);
    bv = decodeAll(b.data(), b.size(), s.type);
  }
  for (int row = 0; row < 16; ++row) {
    for (int col = 0; col < 16; ++col) {
      if (integer) {
        // Summed in 64 bits, where 32 products of at most 16384 plus C cannot overflow. The store
        // keeps the low 32 bits, so the result wraps and never saturates.
        int64_t sum = static_cast<int32_t>(c[row * 16 + col]);
        for (int k = 0; k < s.k; ++k) {
          sum += signedElement(a[static_cast<size_t>(row * s.k + k)], bits) *
                 signedElement(b[static_cast<size_t>(k * 16 + col)], bits);
        }
        d[row * 16 + col] = static_cast<uint32_t>(static_cast<uint64_t>(sum));
      } else {
        // C's bits are reinterpreted as a float, not converted. The sum stays in double and is
        // narrowed to float once, after the last product.
        float acc;
        std::memcpy(&acc, &c[row * 16 + col], 4);
        double sum = acc;
        for (int k = 0; k < s.k; ++k)
          sum += av[static_cast<size_t>(row * s.k + k)] * bv[static_cast<size_t>(k * 16 + col)];
        const float out = static_cast<float>(sum);
        std::memcpy(&d[row * 16 + col], &out, 4);
      }
    }
  }
  // Scattering starts only after every lane has been read, so a lane's d may be its c.
  for (int lane = 0; lane < 64; ++lane) {
    for (int v = 0; v < 4; ++v) {
      std::memcpy(static_cast<uint32_t*>(lanes[lane].d) + v, &d[(4 * (lane / 16) + v) * 16 + lane % 16], 4);
    }
  }
  return {};
}

std::string simAmdMma(MmaKind kind, std::span<const SimMmaLane, 32> lanes, const SimAmdMatrixUnit& unit) {
  if (isAmdMfma(kind)) return std::string(simAmdMmaName(kind)) + " is executed by a 64-lane wavefront";
  if (std::string missing = simAmdMmaMissing(kind, unit); !missing.empty()) return missing;
  const AmdShape& s = shapeOf(kind);
  const int bits = elementBits(s.type);
  const int regs = s.elems * bits / 32;
  if (s.generation == 11) {
    for (int lane = 16; lane < 32; ++lane) {
      if (std::memcmp(lanes[lane].a, lanes[lane - 16].a, static_cast<size_t>(regs) * 4) != 0 ||
          std::memcmp(lanes[lane].b, lanes[lane - 16].b, static_cast<size_t>(regs) * 4) != 0) {
        char text[160];
        std::snprintf(text, sizeof text, "%s: lane %d does not repeat the A and B registers of lane %d", s.name, lane,
                      lane - 16);
        return text;
      }
    }
  }
  // Tiles, row-major: A is 16 x 16 (row, k), B is 16 x 16 (k, column), C and D 16 x 16.
  uint32_t a[16 * 16] = {}, b[16 * 16] = {}, c[16 * 16] = {}, d[16 * 16] = {};
  gatherTiles(s.generation, bits, unit.wrong_fragment_layout, lanes, a, b, c);
  const bool integer = s.type == Operand::kIu8 || s.type == Operand::kIu4;
  double av[16 * 16], bv[16 * 16];
  if (!integer) {
    for (int i = 0; i < 16 * 16; ++i) {
      av[i] = operandValue(a[i], s.type);
      bv[i] = operandValue(b[i], s.type);
    }
  }
  productTile(a, b, c, av, bv, integer, bits, d);
  scatterD(s.generation, d, lanes);
  return {};
}

}  // namespace xk
