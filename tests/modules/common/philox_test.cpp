#include "modules/common/philox.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "modules/compute/exact_operands.h"
#include "tests/support/run_capture.h"

namespace xk::philox_test {
namespace {

// The generator's published known answers (zero block, all-ones block, and the digits of pi).
TEST(Philox4x64, PublishedKnownAnswers) {
  struct Case {
    PhiloxCounter counter;
    PhiloxKey key;
    PhiloxCounter expected;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, {0, 0}, {0x16554d9eca36314cULL, 0xdb20fe9d672d0fdcULL, 0xd7e772cee186176bULL, 0x7e68b68aec7ba23bULL}},
      {{~0ULL, ~0ULL, ~0ULL, ~0ULL},
       {~0ULL, ~0ULL},
       {0x87b092c3013fe90bULL, 0x438c3c67be8d0224ULL, 0x9cc7d7c69cd777b6ULL, 0xa09caebf594f0ba0ULL}},
      {{0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL, 0xa4093822299f31d0ULL, 0x082efa98ec4e6c89ULL},
       {0x452821e638d01377ULL, 0xbe5466cf34e90c6cULL},
       {0xa528f45403e61d95ULL, 0x38c72dbd566e9788ULL, 0xa5a1610e72fd18b5ULL, 0x57bd43b5e52b7fe6ULL}},
  };
  for (const Case& c : cases) EXPECT_EQ(philox4x64(c.counter, c.key), c.expected);
}

// An implementation written apart, in Python, draws the same words for every element of a few
// operand pairs (4608 words).
TEST(Philox4x64, AgreesWithAnIndependentImplementation) {
  struct Draw {
    uint64_t seed;
    ExactFormat format;
    uint8_t family;
    int n;
    uint32_t input;
  };
  const Draw draws[] = {{0x1234abcdULL, ExactFormat::int8, 1, 32, 0},
                        {~0ULL, ExactFormat::fp32, 5, 24, 7},
                        {16, ExactFormat::fp64, 3, 16, 0xFFFFFFFFu}};
  for (const Draw& d : draws) {
    const test::Captured out =
        test::runCapture({XK_TEST_PYTHON, std::string(XK_SOURCE_DIR) + "/tests/modules/compute/philox_check.py",
                          std::to_string(d.seed), std::to_string(int(d.format)), std::to_string(d.family),
                          std::to_string(d.n), std::to_string(d.input)});
    ASSERT_EQ(out.exit_code, 0);
    std::istringstream lines(out.out);
    std::string line;
    uint64_t compared = 0;
    for (int operand = 0; operand < 2; ++operand)
      for (uint64_t j = 0; j < uint64_t(d.n) * d.n; ++j) {
        ASSERT_TRUE(std::getline(lines, line));
        char mine[17];
        std::snprintf(mine, sizeof mine, "%016llx",
                      static_cast<unsigned long long>(
                          exactOperandDraw(d.seed, d.format, d.family, d.n, d.input, operand, j)));
        ASSERT_EQ(line, mine) << "operand " << operand << " element " << j;
        ++compared;
      }
    EXPECT_EQ(compared, 2ull * d.n * d.n);
  }
}

}  // namespace
}  // namespace xk::philox_test
