#include "modules/compute/exact_products.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <vector>

#include "modules/compute/product_scratch.h"

namespace xk {

namespace {

// The fma chain's micro-kernel: a tile of kChainRows rows by two vectors of columns of C (16 FP32
// or 8 FP64 columns, 64 bytes a row), with A's elements broadcast and B's row in two vectors. The
// fused instruction is the C library's own (vfmadd213 with A's element in the destination, B in the
// second place, the running sum in the third), so every lane computes fma(A(r, k), B(k, c), sum)
// bit for bit as fmaf and fma do, NaN payloads included. That form overwrites A's element, so each
// row's broadcast is copied once and the sums move: the twelve sums and two free registers rotate
// through seven pairs (ymm0/1 ... ymm12/13, the registers of pair j XK_REGS_LOj and XK_REGS_HIj), a row's results landing in the free pair and freeing
// its old one. Seven k steps bring every sum back to its register (the unrolled loop); the k steps
// left over run one at a time with the sums moved back after each row. B's vectors sit in ymm14/15.
constexpr int kChainRows = 6;
constexpr int kChainRowBytes = 64;

#define XK_REGS_LO0 "0"
#define XK_REGS_HI0 "1"
#define XK_REGS_LO1 "2"
#define XK_REGS_HI1 "3"
#define XK_REGS_LO2 "4"
#define XK_REGS_HI2 "5"
#define XK_REGS_LO3 "6"
#define XK_REGS_HI3 "7"
#define XK_REGS_LO4 "8"
#define XK_REGS_HI4 "9"
#define XK_REGS_LO5 "10"
#define XK_REGS_HI5 "11"
#define XK_REGS_LO6 "12"
#define XK_REGS_HI6 "13"

// Row I of unrolled step S: A's element into free pair f, the row's sums read from pair p. ES is the
// element size in bytes; the assembler computes the offsets.
#define XK_CHAIN_ROW(FMA, BCAST, ES, S, I, f, p)                               \
  BCAST " " #S "*6*" ES "+" #I "*" ES "(%[a]), %%ymm" XK_REGS_LO##f "\n\t"     \
  "vmovaps %%ymm" XK_REGS_LO##f ", %%ymm" XK_REGS_HI##f "\n\t"                 \
  FMA " %%ymm" XK_REGS_LO##p ", %%ymm14, %%ymm" XK_REGS_LO##f "\n\t"           \
  FMA " %%ymm" XK_REGS_HI##p ", %%ymm15, %%ymm" XK_REGS_HI##f "\n\t"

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
  FMA " %%ymm" XK_REGS_LO##I ", %%ymm14, %%ymm12\n\t"             \
  FMA " %%ymm" XK_REGS_HI##I ", %%ymm15, %%ymm13\n\t"             \
  "vmovaps %%ymm12, %%ymm" XK_REGS_LO##I "\n\t"                   \
  "vmovaps %%ymm13, %%ymm" XK_REGS_HI##I "\n\t"

// Rows 0-2 of the tile at c0, c0 + ldc, c0 + 2 ldc; rows 3-5 the same from c3.
#define XK_CHAIN_TILE(MOVE)                                                           \
  MOVE("(%[c0])", "0") MOVE("32(%[c0])", "1") MOVE("(%[c0],%[ldc])", "2")             \
  MOVE("32(%[c0],%[ldc])", "3") MOVE("(%[c0],%[ldc],2)", "4") MOVE("32(%[c0],%[ldc],2)", "5") \
  MOVE("(%[c3])", "6") MOVE("32(%[c3])", "7") MOVE("(%[c3],%[ldc])", "8")             \
  MOVE("32(%[c3],%[ldc])", "9") MOVE("(%[c3],%[ldc],2)", "10") MOVE("32(%[c3],%[ldc],2)", "11")
#define XK_CHAIN_LOAD(MEM, R) "vmovups " MEM ", %%ymm" R "\n\t"
#define XK_CHAIN_STORE(MEM, R) "vmovups %%ymm" R ", " MEM "\n\t"

// The tile's sums start from C (START = XK_CHAIN_TILE(XK_CHAIN_LOAD)) or from +0 (XK_CHAIN_ZERO).
#define XK_CHAIN_ZERO                                                                               \
  "vxorps %%xmm0, %%xmm0, %%xmm0\n\tvxorps %%xmm1, %%xmm1, %%xmm1\n\tvxorps %%xmm2, %%xmm2, %%xmm2\n\t"      \
  "vxorps %%xmm3, %%xmm3, %%xmm3\n\tvxorps %%xmm4, %%xmm4, %%xmm4\n\tvxorps %%xmm5, %%xmm5, %%xmm5\n\t"      \
  "vxorps %%xmm6, %%xmm6, %%xmm6\n\tvxorps %%xmm7, %%xmm7, %%xmm7\n\tvxorps %%xmm8, %%xmm8, %%xmm8\n\t"      \
  "vxorps %%xmm9, %%xmm9, %%xmm9\n\tvxorps %%xmm10, %%xmm10, %%xmm10\n\tvxorps %%xmm11, %%xmm11, %%xmm11\n\t"

#define XK_CHAIN_KERNEL(FMA, BCAST, ES, START)                                    \
  START                                                                           \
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

#define XK_CHAIN_OPERANDS(T)                                                                  \
  : [a] "+r"(ap), [b] "+r"(bp), [blocks] "+r"(blocks), [rest] "+r"(rest)                       \
  : [c0] "r"(c), [c3] "r"(c + 3 * ldc), [ldc] "r"(ldc * sizeof(T))                              \
  : XK_CHAIN_CLOBBERS

// Continues the chains of one tile of C, rows of `ldc` elements at `c`, over `steps` k steps (from
// +0 when `first`, else from the tile's values): `ap` holds kChainRows A elements per step, `bp` one
// row of B's tile per step (64 bytes). One definition for both formats: only the instructions and
// the element size differ.
#define XK_CHAIN_MICRO_KERNEL(T, FMA, BCAST, ES)                                                             \
  void chainMicroKernel(const T* ap, const T* bp, size_t steps, T* c, size_t ldc, bool first) {              \
    size_t blocks = steps / 7, rest = steps % 7;                                                             \
    if (first)                                                                                               \
      __asm__ volatile(XK_CHAIN_KERNEL(FMA, BCAST, ES, XK_CHAIN_ZERO) XK_CHAIN_OPERANDS(T));                 \
    else                                                                                                     \
      __asm__ volatile(XK_CHAIN_KERNEL(FMA, BCAST, ES, XK_CHAIN_TILE(XK_CHAIN_LOAD)) XK_CHAIN_OPERANDS(T));  \
  }
XK_CHAIN_MICRO_KERNEL(float, "vfmadd213ps", "vbroadcastss", "4")
XK_CHAIN_MICRO_KERNEL(double, "vfmadd213pd", "vbroadcastsd", "8")
#undef XK_CHAIN_MICRO_KERNEL

// Cache blocking: a block of kSteps k steps of B's columns (its tiles' rows stay in L1 while the
// rows of A pass), kRows rows of A over those steps (in L2). A thread takes up to kUnitColumns
// columns of C at a time: an element of A brought from memory serves that many columns. FP32's
// 32 columns keep all of their B in L2; FP64's 128 do not, but each tile of its B serves a whole
// block of rows from L1, and its A, twice FP32's bytes, is read from memory a quarter as often.
template <typename T>
struct ChainBlocking;
template <>
struct ChainBlocking<float> {
  static constexpr int kSteps = 384, kRows = 120, kUnitColumns = 32;
};
template <>
struct ChainBlocking<double> {
  static constexpr int kSteps = 256, kRows = 96, kUnitColumns = 128;
};

// Block k0 of B's columns [lo, hi), `steps` k steps from k0: tile t, step k holds B(k0 + k, lo +
// t*kCols + q) at q, zero past column hi.
template <typename T>
__attribute__((noinline)) void packChainColumns(const T* b, size_t n, int lo, int hi, int k0, int steps, T* bp) {
  constexpr int kCols = kChainRowBytes / int(sizeof(T));
  // One column at a time: columns n apart would share cache sets when read side by side.
  for (int col0 = lo; col0 < hi; col0 += kCols, bp += size_t(steps) * kCols) {
    const int cols = std::min(kCols, hi - col0);
    for (int q = 0; q < kCols; ++q) {
      T* dst = bp + size_t(q);
      if (q >= cols) {
        for (int k = 0; k < steps; ++k) dst[size_t(k) * kCols] = T(0);
        continue;
      }
      const T* column = b + size_t(col0 + q) * n + size_t(k0);
      for (int k = 0; k < steps; ++k) dst[size_t(k) * kCols] = column[k];
    }
  }
}

// A's rows [i0, i0 + rows) over `steps` k steps from k0: panel p, step k holds A(i0 + p*kChainRows +
// i, k0 + k) at i, zero past the rows.
template <typename T>
__attribute__((noinline)) void packChainRows(const T* a, size_t n, int i0, int rows, int k0, int steps, T* ap) {
  for (int r0 = 0; r0 < rows; r0 += kChainRows, ap += size_t(steps) * kChainRows) {
    const int count = std::min(kChainRows, rows - r0);
    const T* src = a + size_t(k0) * n + size_t(i0 + r0);
    if (count == kChainRows) {
      for (int k = 0; k < steps; ++k, src += n)
        for (int i = 0; i < kChainRows; ++i) ap[size_t(k) * kChainRows + size_t(i)] = src[i];
    } else {
      for (int k = 0; k < steps; ++k, src += n)
        for (int i = 0; i < kChainRows; ++i) ap[size_t(k) * kChainRows + size_t(i)] = i < count ? src[i] : T(0);
    }
  }
}

// The finished tile (rows of `ldc` elements) to its place in column-major C (columns n apart).
template <typename T>
void storeChainTile(const T* tile, size_t ldc, T* c, size_t n, int rows, int cols) {
  constexpr int kCols = kChainRowBytes / int(sizeof(T));
  if (rows == kChainRows && cols == kCols) {
    for (int q = 0; q < kCols; ++q)
      for (int i = 0; i < kChainRows; ++i) c[size_t(q) * n + size_t(i)] = tile[size_t(i) * ldc + size_t(q)];
    return;
  }
  for (int q = 0; q < cols; ++q)
    for (int i = 0; i < rows; ++i) c[size_t(q) * n + size_t(i)] = tile[size_t(i) * ldc + size_t(q)];
}

// A packed for the chains, shared by every column of C: row blocks of ChainBlocking::kRows rows one
// after the other, each row block its blocks of k steps in order, each of those its panels
// (packChainRows' layout; the last row block's rows padded to whole panels).
template <typename T>
size_t packedChainRowsAt(int n, int i0, int k0) {
  const int panel_rows = (std::min(ChainBlocking<T>::kRows, n - i0) + kChainRows - 1) / kChainRows * kChainRows;
  return size_t(i0) * size_t(n) + size_t(k0) * size_t(panel_rows);
}
template <typename T>
size_t packedChainRowsSize(int n) {
  return size_t((n + kChainRows - 1) / kChainRows * kChainRows) * size_t(n);
}

// Row blocks [block_lo, block_hi) of the packed A.
template <typename T>
void packChainOperand(const T* a, int n, int block_lo, int block_hi, T* packed) {
  constexpr int kSteps = ChainBlocking<T>::kSteps, kBlockRows = ChainBlocking<T>::kRows;
  for (int block = block_lo; block < block_hi; ++block) {
    const int i0 = block * kBlockRows, rows = std::min(kBlockRows, n - i0);
    for (int k0 = 0; k0 < n; k0 += kSteps)
      packChainRows(a, size_t(n), i0, rows, k0, std::min(kSteps, n - k0), packed + packedChainRowsAt<T>(n, i0, k0));
  }
}

// The columns [lo, hi) of C from the packed A. B's columns are packed once, block by block of k
// steps; then for each block of A's rows, the tiles' sums run through every block of k steps in a
// small buffer of their own (by rows, each row padded to whole tiles), and once the last block has
// passed a tile, its elements go to their places in C.
template <typename T>
__attribute__((target("avx2,fma"))) void chainColumns(const T* packed_a, const T* b, T* c, int n, int lo, int hi) {
  constexpr int kCols = kChainRowBytes / int(sizeof(T));
  constexpr int kSteps = ChainBlocking<T>::kSteps, kBlockRows = ChainBlocking<T>::kRows;
  static_assert(kBlockRows % kChainRows == 0);
  const size_t un = size_t(n);
  const int tiles = (hi - lo + kCols - 1) / kCols;
  const size_t ldc = size_t(tiles) * kCols;
  const ProductScratch scratch{un * ldc * sizeof(T), size_t(kBlockRows) * ldc * sizeof(T)};
  T* const bp = scratch.part<T>(0);  // block k0 at k0 * ldc
  T* const sums = scratch.part<T>(1);
  for (int k0 = 0; k0 < n; k0 += kSteps)
    packChainColumns(b, un, lo, hi, k0, std::min(kSteps, n - k0), bp + size_t(k0) * ldc);
  for (int i0 = 0; i0 < n; i0 += kBlockRows) {
    const int panels = (std::min(kBlockRows, n - i0) + kChainRows - 1) / kChainRows;
    for (int k0 = 0; k0 < n; k0 += kSteps) {
      const int steps = std::min(kSteps, n - k0);
      const bool last = k0 + steps == n;
      const T* ap = packed_a + packedChainRowsAt<T>(n, i0, k0);
      for (int t = 0; t < tiles; ++t) {
        const int col0 = lo + t * kCols;
        const T* tile_b = bp + size_t(k0) * ldc + size_t(t) * size_t(steps) * kCols;
        for (int p = 0; p < panels; ++p) {
          const int r0 = i0 + p * kChainRows;
          T* tile = sums + size_t(p) * kChainRows * ldc + size_t(t) * kCols;
          chainMicroKernel(ap + size_t(p) * size_t(steps) * kChainRows, tile_b, size_t(steps), tile, ldc, k0 == 0);
          if (last)
            storeChainTile(tile, ldc, c + size_t(col0) * un + size_t(r0), un, std::min(kChainRows, n - r0),
                           std::min(kCols, hi - col0));
        }
      }
    }
  }
}

template <typename T>
void fmaChainProduct(const T* a, const T* b, T* c, int n, int lo, int hi) {
  if (n <= 0 || lo >= hi) return;
  const ProductScratch packed{packedChainRowsSize<T>(n) * sizeof(T)};
  packChainOperand(a, n, 0, (n + ChainBlocking<T>::kRows - 1) / ChainBlocking<T>::kRows, packed.part<T>(0));
  chainColumns(packed.part<T>(0), b, c, n, lo, hi);
}

// Runs pack(item) for the items [0, items) and then, once every item is packed, work(unit) for the
// units [0, units), on up to `threads` threads started once (the caller works too; when a thread
// cannot start, the others do its share). Each thread takes items and units as it comes free, so a
// thread the system holds back holds no one up. A thread waits for the packing only once every
// item has been taken, so it waits for threads that are running.
template <typename Pack, typename Work>
void packThenWork(int threads, const AnswerThreadStarter& start, int items, Pack pack, int units, Work work) {
  std::atomic<int> next_item{0}, packed{0}, next_unit{0};
  const int workers = std::max(1, std::min(threads, std::max(items, units)));
  splitRows(workers, threads, start, [&](int, int) {
    for (int item = next_item.fetch_add(1); item < items; item = next_item.fetch_add(1)) {
      pack(item);
      if (packed.fetch_add(1, std::memory_order_acq_rel) + 1 == items) packed.notify_all();
    }
    for (int seen = packed.load(std::memory_order_acquire); seen < items; seen = packed.load(std::memory_order_acquire))
      packed.wait(seen, std::memory_order_acquire);
    for (int unit = next_unit.fetch_add(1); unit < units; unit = next_unit.fetch_add(1)) work(unit);
  });
}

// Columns of C a thread takes at a time: ChainBlocking::kUnitColumns, or fewer (in steps of
// kChainUnitStep) when that would leave a thread fewer than kChainUnitsPerThread units, so that the
// threads finish close together.
constexpr int kChainUnitStep = 32;
constexpr int kChainUnitsPerThread = 4;

template <typename T>
int chainUnitColumns(int n, int threads) {
  const int share = (n + kChainUnitsPerThread * threads - 1) / (kChainUnitsPerThread * threads);
  return std::clamp((share + kChainUnitStep - 1) / kChainUnitStep * kChainUnitStep, kChainUnitStep,
                    std::max(kChainUnitStep, ChainBlocking<T>::kUnitColumns));
}

template <typename T>
void fmaChainAnswer(const T* a, const T* b, T* c, int n, int threads, const AnswerThreadStarter& start) {
  if (n <= 0) return;
  const ProductScratch packed{packedChainRowsSize<T>(n) * sizeof(T)};
  T* const ap = packed.part<T>(0);
  const int unit_columns = chainUnitColumns<T>(n, std::max(1, threads));
  packThenWork(
      threads, start, (n + ChainBlocking<T>::kRows - 1) / ChainBlocking<T>::kRows,
      [&](int block) { packChainOperand(a, n, block, block + 1, ap); }, (n + unit_columns - 1) / unit_columns,
      [&](int unit) { chainColumns(ap, b, c, n, unit * unit_columns, std::min(n, (unit + 1) * unit_columns)); });
}

// The int8 sums' micro-kernel: a tile of kPairRows rows by kPairCols columns of C, column q's two
// halves of rows in the registers of pair q (ymm0 ... ymm11), continued over `steps` pairs of k. The
// operands are widened to int16 and taken two k at a time: one multiply-add of pairs (vpmaddwd)
// gives a(r, k) b(k, c) + a(r, k + 1) b(k + 1, c) in 32 bits, exactly. A's rows sit in ymm12/13,
// B's pair for a column is broadcast into ymm14, the products land in ymm15.
constexpr int kPairRows = 16;
constexpr int kPairCols = 6;

#define XK_PAIR_COLUMN(S, Q)                                                    \
  "vpbroadcastd " #S "*24+" #Q "*4(%[b]), %%ymm14\n\t"                          \
  "vpmaddwd %%ymm14, %%ymm12, %%ymm15\n\t"                                      \
  "vpaddd %%ymm15, %%ymm" XK_REGS_LO##Q ", %%ymm" XK_REGS_LO##Q "\n\t"          \
  "vpmaddwd %%ymm14, %%ymm13, %%ymm15\n\t"                                      \
  "vpaddd %%ymm15, %%ymm" XK_REGS_HI##Q ", %%ymm" XK_REGS_HI##Q "\n\t"

#define XK_PAIR_STEP(S)                                                                            \
  "vmovdqu " #S "*64(%[a]), %%ymm12\n\t"                                                           \
  "vmovdqu " #S "*64+32(%[a]), %%ymm13\n\t"                                                        \
  XK_PAIR_COLUMN(S, 0) XK_PAIR_COLUMN(S, 1) XK_PAIR_COLUMN(S, 2) XK_PAIR_COLUMN(S, 3)              \
  XK_PAIR_COLUMN(S, 4) XK_PAIR_COLUMN(S, 5)

// Adds the products of `steps` pairs to the tile of C at `c` (columns `ldc` elements apart): `ap`
// holds kPairRows pairs of A per step (64 bytes), `bp` kPairCols pairs of B.
void pairMicroKernel(const int16_t* ap, const int32_t* bp, size_t steps, int32_t* c, size_t ldc) {
  size_t blocks = steps / 4, rest = steps % 4;
  __asm__ volatile(XK_CHAIN_TILE(XK_CHAIN_LOAD)
                   "test %[blocks], %[blocks]\n\t"
                   "jz 2f\n"
                   "1:\n\t"
                   XK_PAIR_STEP(0) XK_PAIR_STEP(1) XK_PAIR_STEP(2) XK_PAIR_STEP(3)
                   "add $4*64, %[a]\n\t"
                   "add $4*24, %[b]\n\t"
                   "dec %[blocks]\n\t"
                   "jnz 1b\n"
                   "2:\n\t"
                   "test %[rest], %[rest]\n\t"
                   "jz 4f\n"
                   "3:\n\t"
                   XK_PAIR_STEP(0)
                   "add $64, %[a]\n\t"
                   "add $24, %[b]\n\t"
                   "dec %[rest]\n\t"
                   "jnz 3b\n"
                   "4:\n\t"
                   XK_CHAIN_TILE(XK_CHAIN_STORE)
                   "vzeroupper\n\t"
                   : [a] "+r"(ap), [b] "+r"(bp), [blocks] "+r"(blocks), [rest] "+r"(rest)
                   : [c0] "r"(c), [c3] "r"(c + 3 * ldc), [ldc] "r"(ldc * sizeof(int32_t))
                   : XK_CHAIN_CLOBBERS);
}

// Pairs of k per block: A's panel and B's tiles of a block stay in cache while the block runs.
constexpr size_t kPairSteps = 256;

// A packed for the int8 sums, shared by every column of C: blocks of kPairSteps pairs of k in
// order, each block its panels of kPairRows rows; step p of a panel holds (A(r0 + r, k), A(r0 + r,
// k + 1)) for k = 2(p0 + p) at int16 positions 2r, 2r + 1 (rows 0-7 in the first 32 bytes, 8-15 in
// the next), zero past row n and past k = n - 1.
size_t packedPairRowsSize(int n) {
  const size_t pairs = (size_t(n) + 1) / 2;
  return pairs * 2 * size_t((n + kPairRows - 1) / kPairRows * kPairRows);
}
size_t packedPairRowsAt(int n, size_t p0, int r0) {
  const size_t padded = size_t((n + kPairRows - 1) / kPairRows * kPairRows);
  const size_t steps = std::min(kPairSteps, (size_t(n) + 1) / 2 - p0);
  return 2 * (p0 * padded + size_t(r0) * steps);
}

// Panels [panel_lo, panel_hi) of the packed A, in every block of pairs.
__attribute__((target("avx2,fma"))) void packPairOperand(const int8_t* a, int n, int panel_lo, int panel_hi,
                                                          int16_t* packed) {
  const size_t un = size_t(n), pairs = (un + 1) / 2;
  for (size_t p0 = 0; p0 < pairs; p0 += kPairSteps) {
    const size_t steps = std::min(kPairSteps, pairs - p0);
    for (int panel = panel_lo; panel < panel_hi; ++panel) {
      const int r0 = panel * kPairRows, rows = std::min(kPairRows, n - r0);
      int16_t* dst = packed + packedPairRowsAt(n, p0, r0);
      for (size_t p = 0; p < steps; ++p, dst += 2 * kPairRows) {
        const size_t k = 2 * (p0 + p);
        if (rows == kPairRows && k + 1 < un) {
          const __m256i k0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k * un + size_t(r0))));
          const __m256i k1 =
              _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + (k + 1) * un + size_t(r0))));
          const __m256i low = _mm256_unpacklo_epi16(k0, k1), high = _mm256_unpackhi_epi16(k0, k1);
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_permute2x128_si256(low, high, 0x20));
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + kPairRows), _mm256_permute2x128_si256(low, high, 0x31));
          continue;
        }
        for (int r = 0; r < kPairRows; ++r) {
          dst[2 * r] = r < rows && k < un ? a[k * un + size_t(r0 + r)] : 0;
          dst[2 * r + 1] = r < rows && k + 1 < un ? a[(k + 1) * un + size_t(r0 + r)] : 0;
        }
      }
    }
  }
}

// The columns [lo, hi) of C from the packed A, block by block of pairs of k: B's block for the
// columns is packed (tile t, step p: B(2(p0 + p), col) in the low and B(2(p0 + p) + 1, col) in the
// high half of word q, for col = lo + t*kPairCols + q; zero past column hi), then every panel of A
// passes over its tiles.
void pairColumns(const int16_t* packed_a, const int8_t* b, int32_t* c, int n, int lo, int hi) {
  const size_t un = size_t(n);
  const size_t pairs = (un + 1) / 2;  // an odd n ends on a zero
  const int tiles = (hi - lo + kPairCols - 1) / kPairCols;
  std::fill(c + size_t(lo) * un, c + size_t(hi) * un, 0);
  const ProductScratch scratch{size_t(tiles) * kPairSteps * kPairCols * sizeof(int32_t)};
  int32_t* const bp = scratch.part<int32_t>(0);
  alignas(32) int32_t edge[kPairCols][kPairRows];  // a tile that C's edge cuts
  const auto b_at = [&](size_t k, int col) -> int16_t { return k < un ? b[size_t(col) * un + k] : 0; };
  for (size_t p0 = 0; p0 < pairs; p0 += kPairSteps) {
    const size_t steps = std::min(kPairSteps, pairs - p0);
    for (int t = 0; t < tiles; ++t)
      for (int q = 0; q < kPairCols; ++q) {
        const int col = lo + t * kPairCols + q;
        int32_t* dst = bp + size_t(t) * steps * kPairCols + size_t(q);
        for (size_t p = 0; p < steps; ++p) {
          const size_t k = 2 * (p0 + p);
          const uint16_t low = col < hi ? static_cast<uint16_t>(b_at(k, col)) : 0;
          const uint16_t high = col < hi ? static_cast<uint16_t>(b_at(k + 1, col)) : 0;
          dst[p * kPairCols] = static_cast<int32_t>(uint32_t{low} | uint32_t{high} << 16);
        }
      }
    for (int r0 = 0; r0 < n; r0 += kPairRows) {
      const int rows = std::min(kPairRows, n - r0);
      const int16_t* ap = packed_a + packedPairRowsAt(n, p0, r0);
      for (int t = 0; t < tiles; ++t) {
        const int col = lo + t * kPairCols, cols = std::min(kPairCols, hi - col);
        const int32_t* tile_b = bp + size_t(t) * steps * kPairCols;
        int32_t* out = c + size_t(col) * un + size_t(r0);
        if (rows == kPairRows && cols == kPairCols) {
          pairMicroKernel(ap, tile_b, steps, out, un);
          continue;
        }
        for (int q = 0; q < kPairCols; ++q)
          for (int r = 0; r < kPairRows; ++r) edge[q][r] = q < cols && r < rows ? out[size_t(q) * un + size_t(r)] : 0;
        pairMicroKernel(ap, tile_b, steps, &edge[0][0], kPairRows);
        for (int q = 0; q < cols; ++q) std::memcpy(out + size_t(q) * un, edge[q], sizeof(int32_t) * size_t(rows));
      }
    }
  }
}

// Columns of C a thread takes at a time (whole tiles).
constexpr int kPairUnitColumns = 6 * kPairCols;

}  // namespace

void fmaChainProductAvx2(const float* a, const float* b, float* c, int n, int lo, int hi) {
  fmaChainProduct(a, b, c, n, lo, hi);
}
void fmaChainProductAvx2(const double* a, const double* b, double* c, int n, int lo, int hi) {
  fmaChainProduct(a, b, c, n, lo, hi);
}
void fmaChainAnswerAvx2(const float* a, const float* b, float* c, int n, int threads, const AnswerThreadStarter& start) {
  fmaChainAnswer(a, b, c, n, threads, start);
}
void fmaChainAnswerAvx2(const double* a, const double* b, double* c, int n, int threads,
                        const AnswerThreadStarter& start) {
  fmaChainAnswer(a, b, c, n, threads, start);
}

void int8ProductAvx2(const int8_t* a, const int8_t* b, int32_t* c, int n, int lo, int hi) {
  if (n <= 0 || lo >= hi) return;
  const ProductScratch packed{packedPairRowsSize(n) * sizeof(int16_t)};
  packPairOperand(a, n, 0, (n + kPairRows - 1) / kPairRows, packed.part<int16_t>(0));
  pairColumns(packed.part<int16_t>(0), b, c, n, lo, hi);
}

void int8AnswerAvx2(const int8_t* a, const int8_t* b, int32_t* c, int n, int threads, const AnswerThreadStarter& start) {
  if (n <= 0) return;
  const ProductScratch packed{packedPairRowsSize(n) * sizeof(int16_t)};
  int16_t* const ap = packed.part<int16_t>(0);
  packThenWork(
      threads, start, (n + kPairRows - 1) / kPairRows, [&](int panel) { packPairOperand(a, n, panel, panel + 1, ap); },
      (n + kPairUnitColumns - 1) / kPairUnitColumns,
      [&](int unit) { pairColumns(ap, b, c, n, unit * kPairUnitColumns, std::min(n, (unit + 1) * kPairUnitColumns)); });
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

