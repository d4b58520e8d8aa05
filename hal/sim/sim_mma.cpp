#include "hal/sim/sim_mma.h"

#include "hal/sim/sim_mma_amd.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

#include <immintrin.h>

#include "core/host_vector_isa.h"

namespace xk {
namespace {

constexpr int kWarpLaneCount = 32;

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

constexpr Shape kShapes[] = {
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

constexpr const Shape& shapeOf(MmaKind kind) { return kShapes[static_cast<size_t>(kind)]; }

constexpr int elementBits(Operand t) {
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
constexpr Coord aCoord(MmaKind kind, int lane, int i) {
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
constexpr Coord bCoord(MmaKind kind, int lane, int i) {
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
constexpr Coord cCoord(const Shape& s, int lane, int i) {
  const int g = lane >> 2, t = lane & 3;
  if (s.m == 8) return {g, t * 2 + i};
  return {i < 2 ? g : g + 8, t * 2 + (i & 1)};
}

// Sparse metadata of mma.sp::ordered_metadata m16n8k64 s8 (selector 0): every lane of a group of
// four contributes. Lane t holds row g + 8 * (t % 2), and the eight 4-element chunks of columns
// 32 * (t / 2) to 32 * (t / 2) + 31 of it, four bits per chunk from the lowest: the column of each
// kept element within its chunk, two bits each, the first (lower) kept column lowest. The two
// columns of a chunk must increase. Not confirmed on a card.
int sparseColumn(std::span<const SimMmaLane, 32> lanes, int row, int compressed_col, bool* valid) {
  const int chunk = compressed_col / 2, slot = compressed_col % 2;
  const int t = (row >= 8 ? 1 : 0) + 2 * (chunk / 8);
  const int lane = (row % 8) * 4 + t;
  const uint32_t bits = (lanes[lane].meta >> ((chunk % 8) * 4)) & 0xF;
  const int first = bits & 3, second = (bits >> 2) & 3;
  *valid = first < second;
  return chunk * 4 + (slot == 0 ? first : second);
}

uint32_t element(const uint32_t* regs, int i, int bits) {
  if (bits == 32) return regs[i];
  const int per_log2 = std::countr_zero(static_cast<unsigned>(32 / bits));
  const uint32_t word = regs[i >> per_log2];
  return (word >> ((i & ((1 << per_log2) - 1)) * bits)) & ((1u << bits) - 1);
}

// Element i of a lane's registers for elements of Bits bits, register r at regs[r * Stride].
template <int Bits, int Stride>
[[gnu::always_inline]] inline uint32_t elementOf(const uint32_t* regs, int i) {
  if constexpr (Bits == 32) {
    return regs[i * Stride];
  } else {
    constexpr int kPer = 32 / Bits;
    return (regs[i / kPer * Stride] >> ((i % kPer) * Bits)) & ((1u << Bits) - 1);
  }
}

[[gnu::always_inline]] inline int64_t signedElement(uint32_t v, int bits) {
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

namespace {

// Where every element of every lane's fragments sits, computed once per instruction from the
// layouts above: A row-major (m x k), B row-major (k x n), C and D row-major (m x n). The sparse
// form keeps its A coordinates in the compressed tile; its columns come from the metadata at each
// instruction.
struct Layout {
  uint16_t a[kWarpLaneCount][32];
  uint8_t a_row[kWarpLaneCount][32], a_col[kWarpLaneCount][32];
  uint16_t b[kWarpLaneCount][16];
  uint16_t c[kWarpLaneCount][4];
};

constexpr Layout makeLayout(MmaKind kind) {
  const Shape& s = shapeOf(kind);
  Layout l{};
  for (int lane = 0; lane < kWarpLaneCount; ++lane) {
    for (int i = 0; i < s.a_elems; ++i) {
      const Coord at = aCoord(kind, lane, i);
      l.a[lane][i] = static_cast<uint16_t>(at.row * s.k + at.col);
      l.a_row[lane][i] = static_cast<uint8_t>(at.row);
      l.a_col[lane][i] = static_cast<uint8_t>(at.col);
    }
    for (int i = 0; i < s.b_elems; ++i) {
      const Coord at = bCoord(kind, lane, i);
      l.b[lane][i] = static_cast<uint16_t>(at.row * s.n + at.col);
    }
    for (int i = 0; i < s.c_elems; ++i) {
      const Coord at = cCoord(s, lane, i);
      l.c[lane][i] = static_cast<uint16_t>(at.row * s.n + at.col);
    }
  }
  return l;
}

constexpr size_t kNvidiaKinds = static_cast<size_t>(MmaKind::kM16n8k32E5m2E4m3) + 1;

template <MmaKind K>
inline constexpr Layout kLayoutOf = makeLayout(K);

// Where an instruction's fragments go: the element words of A, B and C (row-major), and for the
// integer forms A and B as 16-bit integers.
struct FragmentTiles {
  uint32_t* a;
  uint32_t* b;
  uint32_t* c;
  int16_t* ia;
  int16_t* ibt;
};

constexpr bool isInteger(Operand t) { return t == Operand::kInt8 || t == Operand::kInt4; }

// Where element i of a lane's A (B) fragment goes in its tile: A row-major; B row-major for the
// floating-point forms, column by column (n x k) for the integer forms.
template <MmaKind K>
[[gnu::always_inline]] constexpr int aIndex(int lane, int i) {
  return kLayoutOf<K>.a[lane][i];
}
template <MmaKind K>
[[gnu::always_inline]] constexpr int bIndex(int lane, int i) {
  constexpr int kCols = 8;
  const int at = kLayoutOf<K>.b[lane][i];
  return isInteger(shapeOf(K).type) ? (at % kCols) * shapeOf(K).k + at / kCols : at;
}

// Every place of every instruction's layout lies inside its tile: A's inside m x k, B's inside
// k x n (its integer forms' n x k order is the same places transposed), C's and D's inside m x n.
// The fragment moves index the tiles by these places alone, and each lane's registers by an element's
// register below the instruction's count, so that they are left out of the sanitized build's checks
// (SimMma.TheFragmentMovesReachOnlyTheRegisters holds their reads and writes to the registers).
constexpr bool everyPlaceInsideItsTile() {
  for (size_t k = 0; k < kNvidiaKinds; ++k) {
    const MmaKind kind = static_cast<MmaKind>(k);
    const Shape& s = shapeOf(kind);
    const Layout l = makeLayout(kind);
    for (int lane = 0; lane < kWarpLaneCount; ++lane) {
      for (int i = 0; i < s.a_elems; ++i)
        if (l.a[lane][i] >= s.m * s.k) return false;
      for (int i = 0; i < s.b_elems; ++i)
        if (l.b[lane][i] >= s.k * s.n) return false;
      for (int i = 0; i < s.c_elems; ++i)
        if (l.c[lane][i] >= s.m * s.n) return false;
    }
  }
  return true;
}
static_assert(everyPlaceInsideItsTile());

// Whether the elements of every register of an operand (B when `b`, else A) sit side by side and
// in order in its tile, for every lane, so that a register moves whole, widened in the vector unit.
template <MmaKind K>
constexpr bool registersRun(bool b) {
  constexpr Shape s = shapeOf(K);
  constexpr int kPer = 32 / elementBits(s.type);
  if (kPer == 1) return false;  // a register is one element already
  const int elems = b ? s.b_elems : s.a_elems;
  for (int lane = 0; lane < kWarpLaneCount; ++lane) {
    for (int first = 0; first < elems; first += kPer) {
      for (int e = 1; e < kPer; ++e) {
        const int at = b ? bIndex<K>(lane, first + e) : aIndex<K>(lane, first + e);
        if (at != (b ? bIndex<K>(lane, first) : aIndex<K>(lane, first)) + e) return false;
      }
    }
  }
  return true;
}

// Whether, for every register of an operand (B when `b`, else A), the four lanes of each group
// hold their elements side by side and in lane order in its tile, so that where a warp's
// registers come register by register (stride 32) a group's four words move at once.
template <MmaKind K>
constexpr bool groupsRun(bool b) {
  constexpr Shape s = shapeOf(K);
  constexpr int kPer = 32 / elementBits(s.type);
  const int elems = b ? s.b_elems : s.a_elems;
  const auto at = [b](int lane, int i) { return b ? bIndex<K>(lane, i) : aIndex<K>(lane, i); };
  for (int group = 0; group < kWarpLaneCount / 4; ++group)
    for (int first = 0; first < elems; first += kPer)
      for (int t = 0; t < 4; ++t)
        for (int e = 0; e < kPer; ++e)
          if (at(group * 4 + t, first + e) != at(group * 4, first) + t * kPer + e) return false;
  return true;
}

// Whether B of a floating-point form (k rows of eight columns) has, in every register, lane
// 4·g + t's elements in column g of the rows lane t's are in, so that where a warp's registers come
// register by register a register is its eight columns' words transposed.
template <MmaKind K>
constexpr bool columnsRun() {
  constexpr Shape s = shapeOf(K);
  if (isInteger(s.type)) return false;
  constexpr int kPer = 32 / elementBits(s.type);
  for (int i = 0; i < s.b_elems; ++i)
    for (int t = 0; t < 4; ++t) {
      if (bIndex<K>(t, i) % 8 != 0) return false;
      for (int group = 0; group < kWarpLaneCount / 4; ++group)
        if (bIndex<K>(group * 4 + t, i) != bIndex<K>(t, i) + group) return false;
    }
  return kPer >= 1;
}

// How a gather moves one register's elements to their places element by element (`kWhole` false)
// or, where they run side by side, whole: the 8- and 4-bit integers sign-extended to the 16-bit
// tiles, the 16- and 8-bit floating-point words zero-extended to the 32-bit ones.
struct ElementMoves {
  static constexpr bool kWhole = false;
  static constexpr bool groupMoves(int, bool) { return false; }
};
struct Avx2Moves {
  static constexpr bool kWhole = true;
  template <int Bits>
  [[gnu::target("avx2"), gnu::no_sanitize("address", "undefined")]] static void integers(uint32_t w, int16_t* to) {
    const __m128i word = _mm_cvtsi32_si128(static_cast<int>(w));
    if constexpr (Bits == 8) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(to), _mm_cvtepi8_epi16(word));
    } else {
      // Nibble e to byte e, then the top bit of each spread across its byte.
      const __m128i low = _mm_and_si128(word, _mm_set1_epi8(0x0F));
      const __m128i high = _mm_and_si128(_mm_srli_epi32(word, 4), _mm_set1_epi8(0x0F));
      const __m128i eight = _mm_set1_epi8(8);
      const __m128i bytes = _mm_sub_epi8(_mm_xor_si128(_mm_unpacklo_epi8(low, high), eight), eight);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_cvtepi8_epi16(bytes));
    }
  }
  template <int Bits>
  [[gnu::target("avx2"), gnu::no_sanitize("address", "undefined")]] static void words(uint32_t w, uint32_t* to) {
    const __m128i word = _mm_cvtsi32_si128(static_cast<int>(w));
    if constexpr (Bits == 16)
      _mm_storel_epi64(reinterpret_cast<__m128i*>(to), _mm_cvtepu16_epi32(word));
    else
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_cvtepu8_epi32(word));
  }
  // A group's four words of one register (groupsRun), as `integers` and `words` move one; the
  // 4-bit integers are not moved this way.
  static constexpr bool groupMoves(int bits, bool integer) { return integer ? bits == 8 : true; }
  template <int Bits>
  [[gnu::target("avx2"), gnu::no_sanitize("address", "undefined")]] static void integers4(const uint32_t* w, int16_t* to) {
    static_assert(Bits == 8, "a group's 8-bit integers");
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), _mm256_cvtepi8_epi16(bytes));
  }
  template <int Bits>
  [[gnu::target("avx2"), gnu::no_sanitize("address", "undefined")]] static void words4(const uint32_t* w, uint32_t* to) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
    if constexpr (Bits == 32) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), x);
    } else if constexpr (Bits == 16) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), _mm256_cvtepu16_epi32(x));
    } else {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), _mm256_cvtepu8_epi32(x));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 8), _mm256_cvtepu8_epi32(_mm_srli_si128(x, 8)));
    }
  }
};

// A warp's B of a floating-point form given register by register (stride 32), where columnsRun
// holds: each register's 32 words transposed to four rows of eight (lane t + 4·g to row t, column
// g), each row's elements zero-extended to the words of their rows of the tile.
template <MmaKind K>
[[gnu::target("avx2"), gnu::no_sanitize("address", "undefined")]] inline void gatherColumns(const uint32_t* regs, uint32_t* __restrict words) {
  constexpr Shape s = shapeOf(K);
  constexpr int kBits = elementBits(s.type);
  constexpr int kPer = 32 / kBits;
  const __m256i pairs = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
#pragma GCC unroll 8
  for (int r = 0; r < s.b_elems / kPer; ++r) {
    // x[q] holds groups 2q and 2q + 1; after the permutation, lane t of both side by side.
    __m256i x[4];
    for (int q = 0; q < 4; ++q)
      x[q] = _mm256_permutevar8x32_epi32(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(regs + r * kWarpLaneCount + q * 8)), pairs);
    const __m256i lo01 = _mm256_unpacklo_epi64(x[0], x[1]), lo23 = _mm256_unpacklo_epi64(x[2], x[3]);
    const __m256i hi01 = _mm256_unpackhi_epi64(x[0], x[1]), hi23 = _mm256_unpackhi_epi64(x[2], x[3]);
    const __m256i row[4] = {_mm256_permute2x128_si256(lo01, lo23, 0x20), _mm256_permute2x128_si256(hi01, hi23, 0x20),
                            _mm256_permute2x128_si256(lo01, lo23, 0x31), _mm256_permute2x128_si256(hi01, hi23, 0x31)};
#pragma GCC unroll 4
    for (int t = 0; t < 4; ++t) {
#pragma GCC unroll 4
      for (int e = 0; e < kPer; ++e) {
        __m256i v = row[t];
        if constexpr (kBits < 32)
          v = _mm256_and_si256(_mm256_srli_epi32(v, e * kBits), _mm256_set1_epi32(static_cast<int>((1u << kBits) - 1)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(words + bIndex<K>(t, r * kPer + e)), v);
      }
    }
  }
}

// Whether C and D of the instruction sit as the m16n8 shapes place them: registers 2h and 2h + 1
// of lane 4·g + t at columns 2t and 2t + 1 of row g + 8h, so that where a warp's registers come
// register by register a register pair is two rows of the tile, interleaved.
template <MmaKind K>
constexpr bool accumulatorPairsRun() {
  constexpr Shape s = shapeOf(K);
  if (s.m != 16 || s.c_elems != 4) return false;
  for (int lane = 0; lane < kWarpLaneCount; ++lane)
    for (int i = 0; i < s.c_elems; ++i)
      if (kLayoutOf<K>.c[lane][i] != ((lane >> 2) + 8 * (i >> 1)) * 8 + 2 * (lane & 3) + (i & 1)) return false;
  return true;
}

// The warp's C registers (register by register) into the tile C, where accumulatorPairsRun holds:
// each eight lanes of a register pair interleaved into two rows.
[[gnu::target("avx2"), gnu::no_sanitize("address", "undefined")]] inline void gatherAccumulatorPairs(const uint32_t* regs, uint32_t* __restrict c) {
  for (int h = 0; h < 2; ++h)
    for (int q = 0; q < 4; ++q) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(regs + 2 * h * kWarpLaneCount + q * 8));
      const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(regs + (2 * h + 1) * kWarpLaneCount + q * 8));
      const __m256i lo = _mm256_unpacklo_epi32(x, y), hi = _mm256_unpackhi_epi32(x, y);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(c + (2 * q + 8 * h) * 8), _mm256_permute2x128_si256(lo, hi, 0x20));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(c + (2 * q + 1 + 8 * h) * 8), _mm256_permute2x128_si256(lo, hi, 0x31));
    }
}

// The tile D into the warp's D registers (register by register): gatherAccumulatorPairs undone.
[[gnu::target("avx2"), gnu::no_sanitize("address", "undefined")]] void scatterAccumulatorPairs(const uint32_t* __restrict d, uint32_t* regs) {
  for (int h = 0; h < 2; ++h)
    for (int q = 0; q < 4; ++q) {
      const __m256i row0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + (2 * q + 8 * h) * 8));
      const __m256i row1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + (2 * q + 1 + 8 * h) * 8));
      const __m256 lo = _mm256_castsi256_ps(_mm256_permute2x128_si256(row0, row1, 0x20));
      const __m256 hi = _mm256_castsi256_ps(_mm256_permute2x128_si256(row0, row1, 0x31));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(regs + 2 * h * kWarpLaneCount + q * 8),
                          _mm256_castps_si256(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0))));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(regs + (2 * h + 1) * kWarpLaneCount + q * 8),
                          _mm256_castps_si256(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1))));
    }
}

// A warp's operand (B when `kB`, else A) given register by register (stride 32), a group's four
// lanes of a register at once where they run side by side in the tile; false (nothing moved)
// where they do not or Moves has no such move.
template <MmaKind K, class Moves, bool kB>
[[gnu::always_inline, gnu::no_sanitize("address", "undefined")]] inline bool gatherGroups(const uint32_t* regs, uint32_t* __restrict words,
                                                int16_t* __restrict integers) {
  constexpr Shape s = shapeOf(K);
  constexpr int kBits = elementBits(s.type);
  constexpr bool kInteger = isInteger(s.type);
  if constexpr (Moves::kWhole && Moves::groupMoves(kBits, kInteger) && groupsRun<K>(kB)) {
    constexpr int kPer = 32 / kBits;
    constexpr int kRegisters = (kB ? s.b_elems : s.a_elems) / kPer;
#pragma GCC unroll 8
    for (int r = 0; r < kRegisters; ++r) {
#pragma GCC unroll 8
      for (int group = 0; group < kWarpLaneCount / 4; ++group) {
        const int at = kB ? bIndex<K>(group * 4, r * kPer) : aIndex<K>(group * 4, r * kPer);
        if constexpr (kInteger)
          Moves::template integers4<kBits>(regs + r * kWarpLaneCount + group * 4, integers + at);
        else
          Moves::template words4<kBits>(regs + r * kWarpLaneCount + group * 4, words + at);
      }
    }
    return true;
  }
  return false;
}

// One lane's elements of an operand (B when `kB`, else A) into their tile: the integer forms' to
// the 16-bit tile `integers`, the floating-point forms' to the word tile `words`; a register at a
// time where Moves moves it whole and its elements sit side by side in the tile, else element by
// element. The instruction is known at compile time, so that every element's place is a constant.
// The lane's register r is regs[r * Stride].
template <MmaKind K, class Moves, bool kB, int Stride>
[[gnu::always_inline, gnu::no_sanitize("address", "undefined")]] inline void gatherOperand(const uint32_t* regs, int lane, uint32_t* __restrict words,
                                                 int16_t* __restrict integers) {
  constexpr Shape s = shapeOf(K);
  constexpr int kBits = elementBits(s.type);
  constexpr int kPer = 32 / kBits;
  constexpr int kElems = kB ? s.b_elems : s.a_elems;
  constexpr bool kInteger = isInteger(s.type);
  const auto at = [lane](int i) __attribute__((always_inline)) { return kB ? bIndex<K>(lane, i) : aIndex<K>(lane, i); };
  if constexpr (Moves::kWhole && registersRun<K>(kB)) {
#pragma GCC unroll 8
    for (int r = 0; r < kElems / kPer; ++r) {
      if constexpr (kInteger)
        Moves::template integers<kBits>(regs[r * Stride], integers + at(r * kPer));
      else
        Moves::template words<kBits>(regs[r * Stride], words + at(r * kPer));
    }
  } else {
#pragma GCC unroll 32
    for (int i = 0; i < kElems; ++i) {
      if constexpr (kInteger)
        integers[at(i)] = static_cast<int16_t>(signedElement(elementOf<kBits, Stride>(regs, i), kBits));
      else
        words[at(i)] = elementOf<kBits, Stride>(regs, i);
    }
  }
}

// Every lane's B and C elements into their tiles, and its A elements when A is dense (the sparse
// form's A is placed by simMma, from the lanes' metadata). The integer forms' A and B go straight
// to their 16-bit tiles: A row by row (m x k), B column by column (n x k). Moves (ElementMoves,
// Avx2Moves) says how a register's elements travel. Stride is the lanes' (SimMmaLane::stride): with
// 32, every lane's registers are read from lane 0's pointers, so that each one's place is a constant.
template <MmaKind K, class Moves, int Stride>
[[gnu::always_inline, gnu::no_sanitize("address", "undefined")]] inline void gatherWith(std::span<const SimMmaLane, 32> lanes, const FragmentTiles& to) {
  constexpr Shape s = shapeOf(K);
  const SimMmaLane* const regs = lanes.data();
  uint32_t* __restrict c = to.c;
  constexpr const Layout& layout = kLayoutOf<K>;
  bool a_moved = false, b_moved = false, c_moved = false;
  if constexpr (Stride == kWarpLaneCount) {
    if constexpr (Moves::kWhole && accumulatorPairsRun<K>()) {
      gatherAccumulatorPairs(static_cast<const uint32_t*>(regs[0].c), c);
      c_moved = true;
    }
    if constexpr (!s.sparse) a_moved = gatherGroups<K, Moves, false>(regs[0].a, to.a, to.ia);
    b_moved = gatherGroups<K, Moves, true>(regs[0].b, to.b, to.ibt);
    if constexpr (Moves::kWhole && columnsRun<K>()) {
      if (!b_moved) {
        gatherColumns<K>(regs[0].b, to.b);
        b_moved = true;
      }
    }
  }
#pragma GCC unroll 32
  for (int lane = 0; lane < kWarpLaneCount; ++lane) {
    const SimMmaLane& l = Stride == 1 ? regs[lane] : regs[0];
    const int at = Stride == 1 ? 0 : lane;
    if constexpr (!s.sparse) {
      if (!a_moved) gatherOperand<K, Moves, false, Stride>(l.a + at, lane, to.a, to.ia);
    }
    if (!b_moved) gatherOperand<K, Moves, true, Stride>(l.b + at, lane, to.b, to.ibt);
    if (c_moved) continue;
    const auto* c_regs = static_cast<const uint32_t*>(l.c) + at;
#pragma GCC unroll 4
    for (int i = 0; i < s.c_elems; ++i) std::memcpy(&c[layout.c[lane][i]], c_regs + i * Stride, 4);
  }
}

template <MmaKind K, int Stride>
[[gnu::no_sanitize("address", "undefined")]] void gatherFragments(std::span<const SimMmaLane, 32> lanes, const FragmentTiles& to) {
  gatherWith<K, ElementMoves, Stride>(lanes, to);
}
template <MmaKind K, int Stride>
[[gnu::target("avx2"), gnu::no_sanitize("address", "undefined")]] void gatherFragmentsAvx2(std::span<const SimMmaLane, 32> lanes, const FragmentTiles& to) {
  gatherWith<K, Avx2Moves, Stride>(lanes, to);
}

// Every lane's D registers from the tile D.
template <MmaKind K, int Stride>
[[gnu::no_sanitize("address", "undefined")]] void scatterD(const uint32_t* __restrict d, std::span<const SimMmaLane, 32> lanes) {
  constexpr Shape s = shapeOf(K);
  const SimMmaLane* const regs = lanes.data();
  constexpr const Layout& layout = kLayoutOf<K>;
  if constexpr (Stride == kWarpLaneCount && accumulatorPairsRun<K>()) {
    if (hostHasAvx2Fma()) return scatterAccumulatorPairs(d, static_cast<uint32_t*>(regs[0].d));
  }
#pragma GCC unroll 32
  for (int lane = 0; lane < kWarpLaneCount; ++lane) {
    auto* d_regs = Stride == 1 ? static_cast<uint32_t*>(regs[lane].d) : static_cast<uint32_t*>(regs[0].d) + lane;
#pragma GCC unroll 4
    for (int i = 0; i < s.c_elems; ++i) std::memcpy(d_regs + i * Stride, &d[layout.c[lane][i]], 4);
  }
}

// An instruction's moves for the lanes' own registers (stride 1) and for a warp's register by
// register (stride 32).
struct FragmentMoves {
  void (*gather)(std::span<const SimMmaLane, 32>, const FragmentTiles&);
  void (*gather_avx2)(std::span<const SimMmaLane, 32>, const FragmentTiles&);
  void (*scatter)(const uint32_t* __restrict, std::span<const SimMmaLane, 32>);
};

template <int Stride, size_t... I>
constexpr std::array<FragmentMoves, sizeof...(I)> makeFragmentMoves(std::index_sequence<I...>) {
  return {FragmentMoves{&gatherFragments<static_cast<MmaKind>(I), Stride>,
                        &gatherFragmentsAvx2<static_cast<MmaKind>(I), Stride>,
                        &scatterD<static_cast<MmaKind>(I), Stride>}...};
}
constexpr auto kFragmentMoves = makeFragmentMoves<1>(std::make_index_sequence<kNvidiaKinds>{});
constexpr auto kWarpOrderMoves = makeFragmentMoves<kWarpLaneCount>(std::make_index_sequence<kNvidiaKinds>{});

// The integer tiles of simMma: A row by row (m x k) and B column by column (n x k) as 16-bit
// integers, C, the products' dot sums and D (m x n). Every instruction's m, n and k fit them, so
// that the integer steps below, whose loops run to the instruction's m, n and k, reach only these
// arrays; they are left out of the sanitized build's checks (they were a tenth of the sanitized
// gemm step).
constexpr int kTileRows = 16, kTileCols = 8, kTileK = 64;
constexpr bool everyShapeFitsTheTiles() {
  for (size_t k = 0; k < kNvidiaKinds; ++k) {
    const Shape& s = shapeOf(static_cast<MmaKind>(k));
    if (s.m > kTileRows || s.n != kTileCols || s.k > kTileK || (isInteger(s.type) && s.k % 16 != 0)) return false;
  }
  return true;
}
static_assert(everyShapeFitsTheTiles());

// dots[row][j] = Σ x[row·k + kk] · y[j·k + kk], kk < k, for rows of k 16-bit integers (k a multiple
// of sixteen) and eight columns; every sum is exact in 32 bits.
[[gnu::target("avx2"), gnu::no_sanitize("address", "undefined")]] void integerDotsAvx2(const int16_t* x, const int16_t* y, int rows, int k, int32_t (*dots)[8]) {
  for (int row = 0; row < rows; ++row) {
    __m256i v[8];
    for (__m256i& s : v) s = _mm256_setzero_si256();
    for (int kk = 0; kk < k; kk += 16) {
      const __m256i xr = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + row * k + kk));
      for (int j = 0; j < 8; ++j)
        v[j] = _mm256_add_epi32(
            v[j], _mm256_madd_epi16(xr, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + j * k + kk))));
    }
    // Each column's eight partial sums, added across: both halves of u0 hold columns 0-3, of u1 4-7.
    const __m256i u0 = _mm256_hadd_epi32(_mm256_hadd_epi32(v[0], v[1]), _mm256_hadd_epi32(v[2], v[3]));
    const __m256i u1 = _mm256_hadd_epi32(_mm256_hadd_epi32(v[4], v[5]), _mm256_hadd_epi32(v[6], v[7]));
    const __m256i sum =
        _mm256_add_epi32(_mm256_permute2x128_si256(u0, u1, 0x20), _mm256_permute2x128_si256(u0, u1, 0x31));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dots[row]), sum);
  }
}

// d = c + dots for rows of eight columns, each sum wrapped to 32 bits or, with `satfinite`, clamped
// to int32's range.
[[gnu::no_sanitize("address", "undefined")]] void addIntegerTile(const uint32_t (&c)[kTileRows][kTileCols],
                                                             const int32_t (&dots)[kTileRows][kTileCols], int rows,
                                                             bool satfinite, uint32_t (&d)[kTileRows][kTileCols]) {
  for (int row = 0; row < std::min(rows, kTileRows); ++row) {
    for (int j = 0; j < kTileCols; ++j) {
      int64_t sum = int64_t{static_cast<int32_t>(c[row][j])} + dots[row][j];
      if (satfinite) {
        sum = std::min<int64_t>(std::max<int64_t>(sum, std::numeric_limits<int32_t>::min()),
                                std::numeric_limits<int32_t>::max());
      }
      d[row][j] = static_cast<uint32_t>(sum);
    }
  }
}

// The refusals' texts, formed out of line: simMma runs at every instruction, and a text buffer in
// its own frame is a stack array that the sanitized build marks and clears at each call.
[[gnu::cold, gnu::noinline]] std::string amdInstructionText(MmaKind kind) {
  char text[160];
  std::snprintf(text, sizeof text, "%s is an AMD instruction; this card has none", simAmdMmaName(kind));
  return text;
}
[[gnu::cold, gnu::noinline]] std::string capabilityText(const Shape& s, int cc) {
  char text[160];
  std::snprintf(text, sizeof text, "%s needs compute capability %d.%d; this card is %d.%d", s.name, s.min_cc / 10,
                s.min_cc % 10, cc / 10, cc % 10);
  return text;
}
[[gnu::cold, gnu::noinline]] std::string sparseOrderText(const Shape& s, int row) {
  char text[160];
  std::snprintf(text, sizeof text, "%s: the sparsity metadata of row %d names a chunk's columns out of order or twice",
                s.name, row);
  return text;
}

}  // namespace

std::string simMma(MmaKind kind, bool satfinite, std::span<const SimMmaLane, 32> lanes, int cc) {
  if (isAmdMma(kind)) return amdInstructionText(kind);
  const Shape& s = shapeOf(kind);
  if (cc != 0 && cc < s.min_cc) return capabilityText(s, cc);
  const int bits = elementBits(s.type);
  const bool warp_order = lanes[0].stride == static_cast<uint32_t>(kWarpLaneCount);
  if (s.sparse && warp_order) return std::string(s.name) + " takes each lane's own registers";
  const FragmentMoves& moves = (warp_order ? kWarpOrderMoves : kFragmentMoves)[static_cast<size_t>(kind)];
  // Tiles of element words, row-major: A (m x k), B (k x n), C and D (m x n); every instruction is
  // eight columns wide. They live beside the host thread rather than on the calling fiber's small
  // stack.
  constexpr int kCols = 8;
  static_assert(kCols == kTileCols);
  struct Tiles {
    uint32_t a[kTileRows * kTileK], b[kTileK * kCols], c[kTileRows][kCols], d[kTileRows][kCols];
    int32_t a_exponent[kTileRows * kTileK], b_exponent[kTileK * kCols];
    uint8_t a_special[kTileRows * kTileK], b_special[kTileK * kCols];
    int16_t ia[kTileRows * kTileK], ibt[kCols * kTileK];
    int32_t dots[kTileRows][kCols];
    float a_value32[kTileRows * kTileK], b_value32[kTileK * kCols];
  };
  thread_local Tiles tiles;
  uint32_t* a = tiles.a;
  uint32_t* b = tiles.b;
  uint32_t* c = &tiles.c[0][0];
  uint32_t* d = &tiles.d[0][0];
  (hostHasAvx2Fma() ? moves.gather_avx2 : moves.gather)(lanes, FragmentTiles{a, b, c, tiles.ia, tiles.ibt});
  if (s.sparse) std::fill(a, a + s.m * s.k, 0u);
  constexpr const Layout& sparse_layout = kLayoutOf<MmaKind::kSpM16n8k64S8>;
  for (int lane = 0; s.sparse && lane < kWarpLaneCount; ++lane) {
    const uint32_t* a_regs = lanes[lane].a;
    for (int i = 0; i < s.a_elems; ++i) {
      const int row = sparse_layout.a_row[lane][i];
      bool valid = true;
      const int col = sparseColumn(lanes, row, sparse_layout.a_col[lane][i], &valid);
      if (!valid) return sparseOrderText(s, row);
      a[row * s.k + col] = element(a_regs, i, bits);
    }
  }
  if (s.type == Operand::kInt8 || s.type == Operand::kInt4) {
    // A row by row and B column by column as 16-bit integers: each word of D is one dot product
    // the host's vector unit forms pairwise.
    int16_t* ia = tiles.ia;
    const int16_t* ibt = tiles.ibt;
    for (int i = 0; s.sparse && i < s.m * s.k; ++i) ia[i] = static_cast<int16_t>(signedElement(a[i], bits));
    int32_t (*dots)[kCols] = tiles.dots;
    if (hostHasAvx2Fma()) {
      integerDotsAvx2(ia, ibt, s.m, s.k, dots);
    } else {
      for (int row = 0; row < s.m; ++row) {
        for (int j = 0; j < kCols; ++j) {
          const int16_t* x = ia + row * s.k;
          const int16_t* y = ibt + j * s.k;
          int32_t dot = 0;  // at most 64 products of at most 2^14 each
          for (int kk = 0; kk < s.k; ++kk) dot += int32_t{x[kk]} * int32_t{y[kk]};
          dots[row][j] = dot;
        }
      }
    }
    addIntegerTile(tiles.c, tiles.dots, s.m, satfinite, tiles.d);
  } else {
    // The mixed FP8 form multiplies E5M2 A by E4M3 B.
    const SimFloatFormat& a_format = formatOf(s.type);
    const SimFloatFormat& b_format = kind == MmaKind::kM16n8k32E5m2E4m3 ? kSimE4m3 : a_format;
    const SimMmaModel& model = simMmaModelForCc(cc);
    const SimMmaOperands fa{nullptr, tiles.a_exponent, tiles.a_special, tiles.a_value32};
    const SimMmaOperands fb{nullptr, tiles.b_exponent, tiles.b_special, tiles.b_value32};
    simMmaDecode(a_format, a, s.m * s.k, fa);
    simMmaDecode(b_format, b, s.k * kCols, fb);
    simMmaFoldRows8(model, tiles.c, fa, fb, s.m, s.k, simMmaGroup(model, a_format), tiles.d);
  }
  moves.scatter(d, lanes);
  return {};
}

}  // namespace xk
