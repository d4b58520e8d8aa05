#include "modules/compute/exact_products.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/host_vector_isa.h"
#include "modules/compute/exact_operands.h"
#include "tests/support/special_floats.h"

namespace xk {
namespace {

// Column ranges that start and end inside tiles, past blocks of k steps and of A's rows, against the
// baseline forms' whole answer.
struct Range {
  int n, lo, hi;
};
constexpr Range kRanges[] = {{1, 0, 1}, {23, 3, 20}, {270, 13, 200}, {400, 17, 400}};

template <typename T>
bool sameColumns(const std::vector<T>& got, const std::vector<T>& want, const Range& r) {
  const size_t from = size_t(r.lo) * r.n, count = size_t(r.hi - r.lo) * r.n;
  return std::memcmp(got.data() + from, want.data() + from, count * sizeof(T)) == 0;
}

TEST(ExactProducts, AnyColumnRangeIsTheBaselineChainBitForBit) {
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
    std::vector<int32_t> ic(count);
    fmaChainProductAvx2(a.data(), b.data(), c.data(), r.n, r.lo, r.hi);
    fmaChainProductAvx2(da.data(), db.data(), dc.data(), r.n, r.lo, r.hi);
    int8ProductAvx2(ia.data(), ib.data(), ic.data(), r.n, r.lo, r.hi);
    ScopedBaselineIsa baseline;
    EXPECT_TRUE(sameColumns(c, hostAnswerFp32(a, b, r.n), r)) << "FP32 n=" << r.n << " [" << r.lo << ", " << r.hi << ")";
    EXPECT_TRUE(sameColumns(dc, hostAnswerFp64(da, db, r.n), r)) << "FP64 n=" << r.n;
    EXPECT_TRUE(sameColumns(ic, hostAnswerInt8(ia, ib, r.n), r)) << "INT8 n=" << r.n;
  }
}

}  // namespace
}  // namespace xk
