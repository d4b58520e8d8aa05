#include "modules/compute/exact_products.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace xk {

namespace {

// The fma chain's micro-kernel: a tile of kChainRows rows by two vectors of columns of C (16 FP32
// or 8 FP64 columns, 64 bytes a row), with A's elements broadcast and B's row in two vectors. The
// fused instruction is the C library's own (vfmadd213 with A's element in the destination, B in the
// second place, the running sum in the third), so every lane computes fma(A(r, k), B(k, c), sum)
// bit for bit as fmaf and fma do, NaN payloads included. That form overwrites A's element, so each
// row's broadcast is copied once and the sums move: the twelve sums and two free registers rotate
// through seven pairs (ymm0/1 ... ymm12/13), a row's results landing in the free pair and freeing
// its old one. Seven k steps bring every sum back to its register (the unrolled loop); the k steps
// left over run one at a time with the sums moved back after each row. B's vectors sit in ymm14/15.
constexpr int kChainRows = 6;
constexpr int kChainRowBytes = 64;

#define XK_PAIR_LO0 "0"
#define XK_PAIR_HI0 "1"
#define XK_PAIR_LO1 "2"
#define XK_PAIR_HI1 "3"
#define XK_PAIR_LO2 "4"
#define XK_PAIR_HI2 "5"
#define XK_PAIR_LO3 "6"
#define XK_PAIR_HI3 "7"
#define XK_PAIR_LO4 "8"
#define XK_PAIR_HI4 "9"
#define XK_PAIR_LO5 "10"
#define XK_PAIR_HI5 "11"
#define XK_PAIR_LO6 "12"
#define XK_PAIR_HI6 "13"

// Row I of unrolled step S: A's element into free pair f, the row's sums read from pair p. ES is the
// element size in bytes; the assembler computes the offsets.
#define XK_CHAIN_ROW(FMA, BCAST, ES, S, I, f, p)                               \
  BCAST " " #S "*6*" ES "+" #I "*" ES "(%[a]), %%ymm" XK_PAIR_LO##f "\n\t"     \
  "vmovaps %%ymm" XK_PAIR_LO##f ", %%ymm" XK_PAIR_HI##f "\n\t"                 \
  FMA " %%ymm" XK_PAIR_LO##p ", %%ymm14, %%ymm" XK_PAIR_LO##f "\n\t"           \
  FMA " %%ymm" XK_PAIR_HI##p ", %%ymm15, %%ymm" XK_PAIR_HI##f "\n\t"

// Step S of the unrolled seven: rows 0..5 in pairs q1..q6, the free pair q0.
#define XK_CHAIN_STEP(FMA, BCAST, ES, S, q0, q1, q2, q3, q4, q5, q6)                                      \
  "vmovups " #S "*64(%[b]), %%ymm14\n\t"                                                                  \
  "vmovups " #S "*64+32(%[b]), %%ymm15\n\t"                                                               \
  XK_CHAIN_ROW(FMA, BCAST, ES, S, 0, q0, q1) XK_CHAIN_ROW(FMA, BCAST, ES, S, 1, q1, q2)                   \
  XK_CHAIN_ROW(FMA, BCAST, ES, S, 2, q2, q3) XK_CHAIN_ROW(FMA, BCAST, ES, S, 3, q3, q4)                   \
  XK_CHAIN_ROW(FMA, BCAST, ES, S, 4, q4, q5) XK_CHAIN_ROW(FMA, BCAST, ES, S, 5, q5, q6)

// Row I of a single step: through the free pair 6 and back into pair I.
#define XK_CHAIN_SINGLE_ROW(FMA, BCAST, ES, I)                    \
  BCAST " " #I "*" ES "(%[a]), %%ymm12\n\t"                       \
  "vmovaps %%ymm12, %%ymm13\n\t"                                  \
  FMA " %%ymm" XK_PAIR_LO##I ", %%ymm14, %%ymm12\n\t"             \
  FMA " %%ymm" XK_PAIR_HI##I ", %%ymm15, %%ymm13\n\t"             \
  "vmovaps %%ymm12, %%ymm" XK_PAIR_LO##I "\n\t"                   \
  "vmovaps %%ymm13, %%ymm" XK_PAIR_HI##I "\n\t"

// Rows 0-2 of the tile at c0, c0 + ldc, c0 + 2 ldc; rows 3-5 the same from c3.
#define XK_CHAIN_TILE(MOVE)                                                           \
  MOVE("(%[c0])", "0") MOVE("32(%[c0])", "1") MOVE("(%[c0],%[ldc])", "2")             \
  MOVE("32(%[c0],%[ldc])", "3") MOVE("(%[c0],%[ldc],2)", "4") MOVE("32(%[c0],%[ldc],2)", "5") \
  MOVE("(%[c3])", "6") MOVE("32(%[c3])", "7") MOVE("(%[c3],%[ldc])", "8")             \
  MOVE("32(%[c3],%[ldc])", "9") MOVE("(%[c3],%[ldc],2)", "10") MOVE("32(%[c3],%[ldc],2)", "11")
#define XK_CHAIN_LOAD(MEM, R) "vmovups " MEM ", %%ymm" R "\n\t"
#define XK_CHAIN_STORE(MEM, R) "vmovups %%ymm" R ", " MEM "\n\t"

#define XK_CHAIN_KERNEL(FMA, BCAST, ES)                                           \
  XK_CHAIN_TILE(XK_CHAIN_LOAD)                                                    \
  "test %[blocks], %[blocks]\n\t"                                                 \
  "jz 2f\n"                                                                       \
  "1:\n\t"                                                                        \
  XK_CHAIN_STEP(FMA, BCAST, ES, 0, 6, 0, 1, 2, 3, 4, 5)                           \
  XK_CHAIN_STEP(FMA, BCAST, ES, 1, 5, 6, 0, 1, 2, 3, 4)                           \
  XK_CHAIN_STEP(FMA, BCAST, ES, 2, 4, 5, 6, 0, 1, 2, 3)                           \
  XK_CHAIN_STEP(FMA, BCAST, ES, 3, 3, 4, 5, 6, 0, 1, 2)                           \
  XK_CHAIN_STEP(FMA, BCAST, ES, 4, 2, 3, 4, 5, 6, 0, 1)                           \
  XK_CHAIN_STEP(FMA, BCAST, ES, 5, 1, 2, 3, 4, 5, 6, 0)                           \
  XK_CHAIN_STEP(FMA, BCAST, ES, 6, 0, 1, 2, 3, 4, 5, 6)                           \
  "add $7*6*" ES ", %[a]\n\t"                                                     \
  "add $7*64, %[b]\n\t"                                                           \
  "dec %[blocks]\n\t"                                                             \
  "jnz 1b\n"                                                                      \
  "2:\n\t"                                                                        \
  "test %[rest], %[rest]\n\t"                                                     \
  "jz 4f\n"                                                                       \
  "3:\n\t"                                                                        \
  "vmovups (%[b]), %%ymm14\n\t"                                                   \
  "vmovups 32(%[b]), %%ymm15\n\t"                                                 \
  XK_CHAIN_SINGLE_ROW(FMA, BCAST, ES, 0) XK_CHAIN_SINGLE_ROW(FMA, BCAST, ES, 1)   \
  XK_CHAIN_SINGLE_ROW(FMA, BCAST, ES, 2) XK_CHAIN_SINGLE_ROW(FMA, BCAST, ES, 3)   \
  XK_CHAIN_SINGLE_ROW(FMA, BCAST, ES, 4) XK_CHAIN_SINGLE_ROW(FMA, BCAST, ES, 5)   \
  "add $6*" ES ", %[a]\n\t"                                                       \
  "add $64, %[b]\n\t"                                                             \
  "dec %[rest]\n\t"                                                               \
  "jnz 3b\n"                                                                      \
  "4:\n\t"                                                                        \
  XK_CHAIN_TILE(XK_CHAIN_STORE)                                                   \
  "vzeroupper\n\t"

#define XK_CHAIN_CLOBBERS                                                                                   \
  "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", \
      "xmm13", "xmm14", "xmm15", "cc", "memory"

// Continues the chains of one tile of C, rows of `ldc` elements at `c`, over `steps` k steps: `ap`
// holds kChainRows A elements per step, `bp` one row of B's tile per step (64 bytes).
void chainMicroKernel(const float* ap, const float* bp, size_t steps, float* c, size_t ldc) {
  size_t blocks = steps / 7, rest = steps % 7;
  __asm__ volatile(XK_CHAIN_KERNEL("vfmadd213ps", "vbroadcastss", "4")
                   : [a] "+r"(ap), [b] "+r"(bp), [blocks] "+r"(blocks), [rest] "+r"(rest)
                   : [c0] "r"(c), [c3] "r"(c + 3 * ldc), [ldc] "r"(ldc * sizeof(float))
                   : XK_CHAIN_CLOBBERS);
}
void chainMicroKernel(const double* ap, const double* bp, size_t steps, double* c, size_t ldc) {
  size_t blocks = steps / 7, rest = steps % 7;
  __asm__ volatile(XK_CHAIN_KERNEL("vfmadd213pd", "vbroadcastsd", "8")
                   : [a] "+r"(ap), [b] "+r"(bp), [blocks] "+r"(blocks), [rest] "+r"(rest)
                   : [c0] "r"(c), [c3] "r"(c + 3 * ldc), [ldc] "r"(ldc * sizeof(double))
                   : XK_CHAIN_CLOBBERS);
}

// Cache blocking: a block of kChainSteps k steps of B's columns (its tiles' rows stay in L1 while
// the rows of A pass), kChainBlockRows rows of A over those steps (in L2).
template <typename T>
struct ChainBlocking;
template <>
struct ChainBlocking<float> {
  static constexpr int kSteps = 384, kRows = 120;
};
template <>
struct ChainBlocking<double> {
  static constexpr int kSteps = 384, kRows = 60;
};

// C's columns [lo, hi) as the tiles see them: by rows, each row padded to whole tiles, in a buffer
// that carries the chains from one block of k steps to the next (starting from +0). Once the last
// block has passed a tile, its elements go to their places in C.
template <typename T>
__attribute__((target("avx2,fma"))) void fmaChainProduct(const T* a, const T* b, T* c, int n, int lo, int hi) {
  constexpr int kCols = kChainRowBytes / int(sizeof(T));
  constexpr int kSteps = ChainBlocking<T>::kSteps, kBlockRows = ChainBlocking<T>::kRows;
  static_assert(kBlockRows % kChainRows == 0);
  if (n <= 0 || lo >= hi) return;
  const size_t un = size_t(n);
  const int tiles = (hi - lo + kCols - 1) / kCols;
  const size_t ldc = size_t(tiles) * kCols;
  const size_t padded_rows = (un + kChainRows - 1) / kChainRows * kChainRows;
  std::vector<T> sums(padded_rows * ldc, T(0));
  std::vector<T> bp(size_t(kSteps) * ldc);
  std::vector<T> ap(size_t(kBlockRows) * kSteps);
  for (int k0 = 0; k0 < n; k0 += kSteps) {
    const int steps = std::min(kSteps, n - k0);
    const bool last = k0 + steps == n;
    // Tile t, step k: B(k0 + k, lo + t*kCols + q) at q, zero past column hi.
    for (int t = 0; t < tiles; ++t) {
      T* tile = bp.data() + size_t(t) * size_t(steps) * kCols;
      const T* column[kCols];
      const int cols = std::min(kCols, hi - (lo + t * kCols));
      for (int q = 0; q < cols; ++q) column[q] = b + size_t(lo + t * kCols + q) * un + size_t(k0);
      for (int k = 0; k < steps; ++k) {
        T* dst = tile + size_t(k) * kCols;
        for (int q = 0; q < cols; ++q) dst[q] = column[q][k];
        for (int q = cols; q < kCols; ++q) dst[q] = T(0);
      }
    }
    for (int i0 = 0; i0 < n; i0 += kBlockRows) {
      const int panels = (std::min(kBlockRows, n - i0) + kChainRows - 1) / kChainRows;
      // Panel p, step k: A(r0 + i, k0 + k) at i for r0 = i0 + p*kChainRows, zero past row n.
      for (int p = 0; p < panels; ++p) {
        T* panel = ap.data() + size_t(p) * size_t(steps) * kChainRows;
        const int r0 = i0 + p * kChainRows, rows = std::min(kChainRows, n - r0);
        for (int k = 0; k < steps; ++k) {
          const T* src = a + size_t(k0 + k) * un + size_t(r0);
          T* dst = panel + size_t(k) * kChainRows;
          if (rows == kChainRows) {
            for (int i = 0; i < kChainRows; ++i) dst[i] = src[i];
          } else {
            for (int i = 0; i < kChainRows; ++i) dst[i] = i < rows ? src[i] : T(0);
          }
        }
      }
      for (int t = 0; t < tiles; ++t) {
        const int col0 = lo + t * kCols, cols = std::min(kCols, hi - col0);
        for (int p = 0; p < panels; ++p) {
          const int r0 = i0 + p * kChainRows, rows = std::min(kChainRows, n - r0);
          T* tile = sums.data() + size_t(r0) * ldc + size_t(t) * kCols;
          chainMicroKernel(ap.data() + size_t(p) * size_t(steps) * kChainRows,
                           bp.data() + size_t(t) * size_t(steps) * kCols, size_t(steps), tile, ldc);
          if (!last) continue;
          for (int q = 0; q < cols; ++q) {
            T* dst = c + size_t(col0 + q) * un + size_t(r0);
            for (int i = 0; i < rows; ++i) dst[i] = tile[size_t(i) * ldc + size_t(q)];
          }
        }
      }
    }
  }
}

// The int8 sums' micro-tile is kRows rows by kTileCols columns of C: two vector registers of rows
// per column, twelve accumulators, with A's panel and B's tile packed so that each k step reads them
// in order.
constexpr int kTileCols = 6;

#define XK_PRODUCT_AVX2 __attribute__((target("avx2,fma"), always_inline)) inline

// int8 operands widened to int16 and taken two k at a time: one multiply-add of pairs gives
// a(r, k) b(k, c) + a(r, k + 1) b(k + 1, c) in 32 bits, exactly.
struct Int8Pairs {
  using V = __m256i;
  static constexpr int kWidth = 8;
  static constexpr int kAStep = 4 * kWidth;  // a pair of int16 per row
  XK_PRODUCT_AVX2 static V zero() { return _mm256_setzero_si256(); }
  XK_PRODUCT_AVX2 static V load(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  XK_PRODUCT_AVX2 static V splat(const int32_t* p) { return _mm256_set1_epi32(*p); }
  XK_PRODUCT_AVX2 static V step(V a, V b, V acc) { return _mm256_add_epi32(_mm256_madd_epi16(a, b), acc); }
  XK_PRODUCT_AVX2 static void store(int32_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
};

// One micro-tile over `steps` k steps: `ap` holds 2 * kWidth A elements (rows) per step, `bp` kTileCols
// B words per step. Columns past `cols` and rows past `rows` are computed on zero padding and not
// stored.
template <typename L, typename APacked, typename BPacked, typename Out>
__attribute__((target("avx2,fma"))) void productMicroTile(const APacked* ap, const BPacked* bp, size_t steps, Out* c,
                                                   size_t ldc, int rows, int cols) {
  using V = typename L::V;
  constexpr int kW = L::kWidth;
  V c00 = L::zero(), c01 = L::zero(), c10 = L::zero(), c11 = L::zero(), c20 = L::zero(), c21 = L::zero();
  V c30 = L::zero(), c31 = L::zero(), c40 = L::zero(), c41 = L::zero(), c50 = L::zero(), c51 = L::zero();
  for (size_t s = 0; s < steps; ++s) {
    const V a0 = L::load(ap);
    const V a1 = L::load(ap + L::kAStep / 2);
    V b = L::splat(bp + 0);
    c00 = L::step(a0, b, c00);
    c01 = L::step(a1, b, c01);
    b = L::splat(bp + 1);
    c10 = L::step(a0, b, c10);
    c11 = L::step(a1, b, c11);
    b = L::splat(bp + 2);
    c20 = L::step(a0, b, c20);
    c21 = L::step(a1, b, c21);
    b = L::splat(bp + 3);
    c30 = L::step(a0, b, c30);
    c31 = L::step(a1, b, c31);
    b = L::splat(bp + 4);
    c40 = L::step(a0, b, c40);
    c41 = L::step(a1, b, c41);
    b = L::splat(bp + 5);
    c50 = L::step(a0, b, c50);
    c51 = L::step(a1, b, c51);
    ap += L::kAStep;
    bp += kTileCols;
  }
  alignas(32) Out tile[kTileCols][2 * kW];
  const V acc[kTileCols][2] = {{c00, c01}, {c10, c11}, {c20, c21}, {c30, c31}, {c40, c41}, {c50, c51}};
  for (int q = 0; q < cols; ++q) {
    Out* column = c + size_t(q) * ldc;
    if (rows == 2 * kW) {
      L::store(column, acc[q][0]);
      L::store(column + kW, acc[q][1]);
    } else {
      L::store(tile[q], acc[q][0]);
      L::store(tile[q] + kW, acc[q][1]);
      std::memcpy(column, tile[q], sizeof(Out) * size_t(rows));
    }
  }
}

}  // namespace

void fmaChainProductAvx2(const float* a, const float* b, float* c, int n, int lo, int hi) {
  fmaChainProduct(a, b, c, n, lo, hi);
}
void fmaChainProductAvx2(const double* a, const double* b, double* c, int n, int lo, int hi) {
  fmaChainProduct(a, b, c, n, lo, hi);
}

__attribute__((target("avx2,fma"))) void int8ProductAvx2(const int8_t* a, const int8_t* b, int32_t* c, int n, int lo,
                                                          int hi) {
  constexpr int kRows = 2 * Int8Pairs::kWidth;
  if (n <= 0 || lo >= hi) return;
  const size_t un = size_t(n);
  const size_t pairs = (un + 1) / 2;  // k steps of two; an odd n ends on a zero
  const int tiles = (hi - lo + kTileCols - 1) / kTileCols;
  // Step p of tile t holds B(2p, col) in the low and B(2p + 1, col) in the high half of word q.
  std::vector<int32_t> bp(size_t(tiles) * pairs * kTileCols, 0);
  for (int t = 0; t < tiles; ++t)
    for (int q = 0; q < kTileCols; ++q) {
      const int col = lo + t * kTileCols + q;
      if (col >= hi) break;
      const int8_t* src = b + size_t(col) * un;
      int32_t* dst = bp.data() + size_t(t) * pairs * kTileCols + size_t(q);
      for (size_t p = 0; p < pairs; ++p) {
        const uint16_t low = static_cast<uint16_t>(int16_t{src[2 * p]});
        const uint16_t high = 2 * p + 1 < un ? static_cast<uint16_t>(int16_t{src[2 * p + 1]}) : 0;
        dst[p * kTileCols] = static_cast<int32_t>(uint32_t{low} | uint32_t{high} << 16);
      }
    }
  // Step p of a panel holds the pair (A(r0 + r, 2p), A(r0 + r, 2p + 1)) at int16 positions 2r, 2r + 1
  // of its row halves: rows 0-7 in the first register, 8-15 in the second.
  std::vector<int16_t> ap(pairs * 2 * kRows, 0);
  for (int r0 = 0; r0 < n; r0 += kRows) {
    const int rows = std::min(kRows, n - r0);
    for (size_t p = 0; p < pairs; ++p) {
      int16_t* dst = ap.data() + p * 2 * kRows;
      const int8_t* k0 = a + 2 * p * un + size_t(r0);
      const int8_t* k1 = 2 * p + 1 < un ? k0 + un : nullptr;
      for (int r = 0; r < kRows; ++r) {
        dst[2 * r] = r < rows ? k0[r] : 0;
        dst[2 * r + 1] = (r < rows && k1) ? k1[r] : 0;
      }
    }
    for (int t = 0; t < tiles; ++t) {
      const int col = lo + t * kTileCols;
      productMicroTile<Int8Pairs>(ap.data(), bp.data() + size_t(t) * pairs * kTileCols, pairs, c + size_t(col) * un + size_t(r0),
                           un, rows, std::min(kTileCols, hi - col));
    }
  }
}

__attribute__((target("avx2,fma"))) void doubleDotProductAvx2(const double* a, const double* b, float* out, size_t n,
                                                               size_t lo, size_t hi) {
  // Four rows by eight columns at a time: B's columns packed eight to a k step, A's four rows
  // broadcast; every sum is its own lane, taking its products in ascending k.
  constexpr size_t kRows = 4, kCols = 8;
  if (n == 0 || lo >= hi) return;
  const size_t tiles = (n + kCols - 1) / kCols;
  std::vector<double> bp(tiles * n * kCols, 0.0);
  for (size_t j = 0; j < n; ++j) {
    double* dst = bp.data() + (j / kCols) * n * kCols + j % kCols;
    for (size_t k = 0; k < n; ++k) dst[k * kCols] = b[j * n + k];
  }
  // A tile of B's columns stays in the cache while every row block of the range passes over it.
  const size_t blocked = lo + (hi - lo) / kRows * kRows;
  for (size_t t = 0; t < tiles; ++t) {
    for (size_t i = lo; i < blocked; i += kRows) {
      const double* r0 = a + i * n;
      const double* r1 = r0 + n;
      const double* r2 = r1 + n;
      const double* r3 = r2 + n;
      const double* bk = bp.data() + t * n * kCols;
      __m256d s00 = _mm256_setzero_pd(), s01 = _mm256_setzero_pd(), s10 = _mm256_setzero_pd(),
              s11 = _mm256_setzero_pd(), s20 = _mm256_setzero_pd(), s21 = _mm256_setzero_pd(),
              s30 = _mm256_setzero_pd(), s31 = _mm256_setzero_pd();
      for (size_t k = 0; k < n; ++k, bk += kCols) {
        const __m256d b0 = _mm256_loadu_pd(bk), b1 = _mm256_loadu_pd(bk + 4);
        __m256d x = _mm256_broadcast_sd(r0 + k);
        s00 = _mm256_add_pd(s00, _mm256_mul_pd(x, b0));
        s01 = _mm256_add_pd(s01, _mm256_mul_pd(x, b1));
        x = _mm256_broadcast_sd(r1 + k);
        s10 = _mm256_add_pd(s10, _mm256_mul_pd(x, b0));
        s11 = _mm256_add_pd(s11, _mm256_mul_pd(x, b1));
        x = _mm256_broadcast_sd(r2 + k);
        s20 = _mm256_add_pd(s20, _mm256_mul_pd(x, b0));
        s21 = _mm256_add_pd(s21, _mm256_mul_pd(x, b1));
        x = _mm256_broadcast_sd(r3 + k);
        s30 = _mm256_add_pd(s30, _mm256_mul_pd(x, b0));
        s31 = _mm256_add_pd(s31, _mm256_mul_pd(x, b1));
      }
      const size_t j0 = t * kCols, cols = std::min(kCols, n - j0);
      const __m256d sums[kRows][2] = {{s00, s01}, {s10, s11}, {s20, s21}, {s30, s31}};
      for (size_t r = 0; r < kRows; ++r) {
        alignas(32) double row[kCols];
        _mm256_store_pd(row, sums[r][0]);
        _mm256_store_pd(row + 4, sums[r][1]);
        for (size_t q = 0; q < cols; ++q) out[(i + r) * n + j0 + q] = static_cast<float>(row[q]);
      }
    }
  }
  size_t i = blocked;
  for (; i < hi; ++i)  // the rows left over: one sum at a time, in the same order
    for (size_t j = 0; j < n; ++j) {
      double sum = 0.0;
      for (size_t k = 0; k < n; ++k) sum += a[i * n + k] * b[j * n + k];
      out[i * n + j] = static_cast<float>(sum);
    }
}

}  // namespace xk

#undef XK_PRODUCT_AVX2
