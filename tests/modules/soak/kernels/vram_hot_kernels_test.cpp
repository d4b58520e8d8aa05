// The soak's hot memory bodies, as the simulated card runs them (their registered forms, compiled
// with the library), touch only the words of their region and their two counters: each lies between
// pages that cannot be read or written, so an access outside them ends the test process, in any
// build. Each region length and grid below leaves a round over the grid cut short at its end.
#include "modules/soak/kernels/vram_hot_kernels.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "tests/support/guarded_memory.h"

namespace xk::vram_hot_kernels_test {
namespace {

using test::Guarded;

struct HotCase {
  uint64_t words;
  uint32_t blocks;
  uint32_t threads;
};

// One word, fewer words than threads, a round and a part, several rounds ending mid-round.
constexpr HotCase kHotCases[] = {
    {1, 1, 32},
    {20, 1, 32},
    {2 * 64 + 5, 2, 32},
    {7 * 3 * 64 - 11, 3, 64},
};

TEST(VramHotKernels, FillAndVerifyReachOnlyTheRegionAndTheirCounters) {
  for (const HotCase& c : kHotCases) {
    SCOPED_TRACE(::testing::Message() << c.words << " words, " << c.blocks << " x " << c.threads << " threads");
    Guarded<uint64_t> region(c.words);
    Guarded<uint64_t> counters(2);

    const VramHotFillArgs fill{region.data(), c.words};
    test::runThreads(kVramHotFillKernel, c.blocks, c.threads, &fill);
    for (uint64_t i = 0; i < c.words; ++i) ASSERT_EQ(region[i], vramHotPattern(i)) << i;

    const VramHotVerifyArgs clean{region.data(), c.words, counters.data()};
    test::runThreads(kVramHotVerifyKernel, c.blocks, c.threads, &clean);
    EXPECT_EQ(counters[0], 0u);
    EXPECT_EQ(counters[1], c.words);

    // The first and the last word flipped: both counted, every word checked again.
    region[0] ^= 0x4;
    region[c.words - 1] ^= 0x100;
    counters[0] = counters[1] = 0;
    test::runThreads(kVramHotVerifyKernel, c.blocks, c.threads, &clean);
    EXPECT_EQ(counters[0], c.words == 1 ? 1u : 2u);
    EXPECT_EQ(counters[1], c.words);
  }
}

}  // namespace
}  // namespace xk::vram_hot_kernels_test
