#include "modules/compute/amd_narrowing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace xk::amd_mma::amd_narrowing_test {
namespace {

struct Row {
  float x;
  uint16_t half, bf16;
  uint8_t ocp, fnuz;
};

TEST(AmdNarrowing, TheConversionTable) {
  const float inf = std::numeric_limits<float>::infinity();
  const Row rows[] = {
      {1.0f, 0x3C00, 0x3F80, 0x38, 0x40},
      {-1.0f, 0xBC00, 0xBF80, 0xB8, 0xC0},
      {-0.0f, 0x8000, 0x8000, 0x80, 0x00},
      {std::numeric_limits<float>::quiet_NaN(), 0x7E00, 0x7FC0, 0x7F, 0x80},
      {-std::numeric_limits<float>::quiet_NaN(), 0x7E00, 0x7FC0, 0x7F, 0x80},
      {inf, 0x7BFF, 0x7F7F, 0x7E, 0x7F},
      {-inf, 0xFBFF, 0xFF7F, 0xFE, 0xFF},
      {70000.0f, 0x7BFF, 0x4789, 0x7E, 0x7F},
      {448.0f, 0x5F00, 0x43E0, 0x7E, 0x7F},
      {240.0f, 0x5B80, 0x4370, 0x77, 0x7F},
      {std::ldexp(1.0f, -24), 0x0001, 0x3380, 0x00, 0x00},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.x);
    EXPECT_EQ(floatToHalfBits(r.x), r.half);
    EXPECT_EQ(floatToBf16Bits(r.x), r.bf16);
    EXPECT_EQ(floatToFp8E4m3(r.x, false), r.ocp);
    EXPECT_EQ(floatToFp8E4m3(r.x, true), r.fnuz);
  }
}

TEST(AmdNarrowing, TiesGoToTheEvenCodeAndTinyValuesToZero) {
  struct Fp8 {
    float x;
    uint8_t ocp, fnuz;
  };
  const Fp8 fp8[] = {
      {1.0625f, 0x38, 0x40},                       // between 1.0 and 1.125: even 0x38
      {1.1875f, 0x3A, 0x42},                       // between 1.125 and 1.25: even 0x3A
      {3.0f * std::ldexp(1.0f, -10), 0x02, 0x03},  // OCP tie of two subnormals; exact in FNUZ
      {std::ldexp(1.0f, -10), 0x00, 0x01},
      {-std::ldexp(1.0f, -12), 0x80, 0x00},        // no FNUZ negative zero
  };
  for (const Fp8& r : fp8) {
    SCOPED_TRACE(r.x);
    EXPECT_EQ(floatToFp8E4m3(r.x, false), r.ocp);
    EXPECT_EQ(floatToFp8E4m3(r.x, true), r.fnuz);
  }
  struct Bits16 {
    float x;
    uint16_t bits;
  };
  const Bits16 half[] = {{std::ldexp(1.0f, -25), 0x0000},
                         {3.0f * std::ldexp(1.0f, -26), 0x0001},
                         {65519.0f, 0x7BFF},
                         {65520.0f, 0x7BFF}};
  for (const Bits16& r : half) EXPECT_EQ(floatToHalfBits(r.x), r.bits) << r.x;
  const Bits16 bf16[] = {{1.0f + std::ldexp(1.0f, -8), 0x3F80}, {1.0f + 3.0f * std::ldexp(1.0f, -8), 0x3F82}};
  for (const Bits16& r : bf16) EXPECT_EQ(floatToBf16Bits(r.x), r.bits) << r.x;
}

TEST(AmdNarrowing, ThreadsBuildingTheTablesAtOnceAgree) {
  std::vector<std::thread> threads;
  std::vector<int> codes(8);
  for (size_t i = 0; i < codes.size(); ++i)
    threads.emplace_back([&codes, i] { codes[i] = floatToFp8E4m3(1.1875f, i % 2 == 1); });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(codes[i], i % 2 ? 0x42 : 0x3A);
}

}  // namespace
}  // namespace xk::amd_mma::amd_narrowing_test
