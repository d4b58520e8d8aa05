#include "modules/compute/exact_products.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace xk {

namespace {

// A micro-tile is kRows rows by kTileCols columns of C: two vector registers of rows per column, twelve
// accumulators, with A's panel and B's tile packed so that each k step reads them in order.
constexpr int kTileCols = 6;

#define XK_PRODUCT_AVX2 __attribute__((target("avx2,fma"), always_inline)) inline

template <typename T>
struct ProductLanes;
template <>
struct ProductLanes<float> {
  using V = __m256;
  static constexpr int kWidth = 8;
  static constexpr int kAStep = 2 * kWidth;  // packed A elements per k step
  XK_PRODUCT_AVX2 static V zero() { return _mm256_setzero_ps(); }
  XK_PRODUCT_AVX2 static V load(const float* p) { return _mm256_loadu_ps(p); }
  XK_PRODUCT_AVX2 static V splat(const float* p) { return _mm256_broadcast_ss(p); }
  // fma(a, b, acc) as the C library's fmaf computes it: the same instruction, the operands in the
  // same places (a in the destination), so that a NaN result carries the library's payload too.
  XK_PRODUCT_AVX2 static V step(V a, V b, V acc) {
    __asm__("vfmadd213ps %2, %1, %0" : "+x"(a) : "x"(b), "x"(acc));
    return a;
  }
  XK_PRODUCT_AVX2 static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
};
template <>
struct ProductLanes<double> {
  using V = __m256d;
  static constexpr int kWidth = 4;
  static constexpr int kAStep = 2 * kWidth;
  XK_PRODUCT_AVX2 static V zero() { return _mm256_setzero_pd(); }
  XK_PRODUCT_AVX2 static V load(const double* p) { return _mm256_loadu_pd(p); }
  XK_PRODUCT_AVX2 static V splat(const double* p) { return _mm256_broadcast_sd(p); }
  XK_PRODUCT_AVX2 static V step(V a, V b, V acc) {
    __asm__("vfmadd213pd %2, %1, %0" : "+x"(a) : "x"(b), "x"(acc));
    return a;
  }
  XK_PRODUCT_AVX2 static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
};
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

template <typename T>
__attribute__((target("avx2,fma"))) void fmaChainProduct(const T* a, const T* b, T* c, int n, int lo, int hi) {
  using L = ProductLanes<T>;
  constexpr int kRows = 2 * L::kWidth;
  if (n <= 0 || lo >= hi) return;
  const size_t un = size_t(n);
  const int tiles = (hi - lo + kTileCols - 1) / kTileCols;
  // B's columns [lo, hi) in tiles of kTileCols: step k of tile t holds B(k, lo + t*kTileCols + q) at q.
  std::vector<T> bp(size_t(tiles) * un * kTileCols, T(0));
  for (int t = 0; t < tiles; ++t)
    for (int q = 0; q < kTileCols; ++q) {
      const int col = lo + t * kTileCols + q;
      if (col >= hi) break;
      const T* src = b + size_t(col) * un;
      T* dst = bp.data() + size_t(t) * un * kTileCols + size_t(q);
      for (size_t k = 0; k < un; ++k) dst[k * kTileCols] = src[k];
    }
  // One panel of kRows rows of A: step k holds A(r0 + r, k) at r.
  std::vector<T> ap(un * kRows, T(0));
  for (int r0 = 0; r0 < n; r0 += kRows) {
    const int rows = std::min(kRows, n - r0);
    for (size_t k = 0; k < un; ++k) {
      T* dst = ap.data() + k * kRows;
      std::memcpy(dst, a + k * un + size_t(r0), sizeof(T) * size_t(rows));
      std::fill(dst + rows, dst + kRows, T(0));
    }
    for (int t = 0; t < tiles; ++t) {
      const int col = lo + t * kTileCols;
      productMicroTile<L>(ap.data(), bp.data() + size_t(t) * un * kTileCols, un, c + size_t(col) * un + size_t(r0), un, rows,
                   std::min(kTileCols, hi - col));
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
