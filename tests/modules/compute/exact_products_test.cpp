#include "modules/compute/exact_products.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/host_vector_isa.h"
#include "tests/support/special_floats.h"

namespace xk::exact_products_test {
namespace {

// Column ranges that start and end inside tiles, past blocks of k steps (FP32: 384, FP64: 256,
// INT8: 512) and of A's rows.
struct Range {
  int n, lo, hi;
};
constexpr Range kRanges[] = {{1, 0, 1}, {23, 3, 20}, {270, 13, 200}, {400, 17, 400}, {530, 500, 530}};

// The chains of columns [lo, hi) written plainly: `step` from zero in ascending k; other columns zero.
template <typename T, typename Acc, typename Step>
std::vector<T> plainColumns(const std::vector<T>& a, const std::vector<T>& b, const Range& r, Step step) {
  std::vector<T> c(size_t(r.n) * r.n);
  for (int col = r.lo; col < r.hi; ++col)
    for (int i = 0; i < r.n; ++i) {
      Acc acc = 0;
      for (int k = 0; k < r.n; ++k) acc = step(a[size_t(k) * r.n + i], b[size_t(col) * r.n + k], acc);
      c[size_t(col) * r.n + i] = static_cast<T>(acc);
    }
  return c;
}

template <typename T>
bool sameColumns(const std::vector<T>& got, const std::vector<T>& want, const Range& r) {
  const size_t from = size_t(r.lo) * r.n, count = size_t(r.hi - r.lo) * r.n;
  return std::memcmp(got.data() + from, want.data() + from, count * sizeof(T)) == 0;
}

TEST(ExactProducts, AnyColumnRangeIsThePlainChainBitForBit) {
  if (!hostHasAvx2Fma()) GTEST_SKIP() << "no AVX2 and FMA on this processor";
  for (const Range& r : kRanges) {
    const size_t count = size_t(r.n) * r.n;
    const auto a = test::specialFloats<float>(count, 41 + r.n), b = test::specialFloats<float>(count, 42 + r.n);
    const auto da = test::specialFloats<double>(count, 43 + r.n), db = test::specialFloats<double>(count, 44 + r.n);
    std::mt19937 rng(45 + r.n);
    std::vector<int8_t> ia(count), ib(count);
    for (size_t i = 0; i < count; ++i) {
      ia[i] = static_cast<int8_t>(i % 5 == 0 ? -128 : int(rng() % 256) - 128);
      ib[i] = static_cast<int8_t>(i % 3 == 0 ? -128 : int(rng() % 256) - 128);
    }
    std::vector<float> c(count);
    std::vector<double> dc(count);
    std::vector<int32_t> ic(count, 7);  // the product overwrites its columns
    fmaChainProductAvx2(a.data(), b.data(), c.data(), r.n, r.lo, r.hi);
    fmaChainProductAvx2(da.data(), db.data(), dc.data(), r.n, r.lo, r.hi);
    int8ProductAvx2(ia.data(), ib.data(), ic.data(), r.n, r.lo, r.hi);
    const auto want = plainColumns<float, float>(a, b, r, libraryFmaf);
    const auto dwant = plainColumns<double, double>(da, db, r, libraryFma);
    std::vector<int32_t> iwant(count);
    for (int col = r.lo; col < r.hi; ++col)
      for (int i = 0; i < r.n; ++i) {
        int64_t sum = 0;
        for (int k = 0; k < r.n; ++k) sum += int64_t(ia[size_t(k) * r.n + i]) * ib[size_t(col) * r.n + k];
        iwant[size_t(col) * r.n + i] = static_cast<int32_t>(sum);
      }
    EXPECT_TRUE(sameColumns(c, want, r)) << "FP32 n=" << r.n << " [" << r.lo << ", " << r.hi << ")";
    EXPECT_TRUE(sameColumns(dc, dwant, r)) << "FP64 n=" << r.n << " [" << r.lo << ", " << r.hi << ")";
    EXPECT_TRUE(sameColumns(ic, iwant, r)) << "INT8 n=" << r.n << " [" << r.lo << ", " << r.hi << ")";
  }
}

}  // namespace
}  // namespace xk::exact_products_test
