// The soak's hot memory bodies, as the simulated card runs them (their registered forms, compiled
// with the library), touch only the words of their region and their two counters: each lies between
// pages that cannot be read or written, so an access outside them ends the test process, in any
// build. Each region length and grid below leaves a round over the grid cut short at its end.
#include "modules/soak/kernels/vram_hot_kernels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "modules/gpu_owners.h"
#include "tests/support/guarded_memory.h"
#include "tests/support/losing_pattern_memory.h"
#include "tests/support/sim_timed_card.h"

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

// ---- the range twins, held to the bodies over dense memory

// A region of a little over 8 MiB on a card of 64 MiB: a few more words than the verify's twin lists.
constexpr uint64_t kTwinRegionWords = (uint64_t{1} << 20) + 512;

// What changes the region between its fill and its verify.
enum class AfterFill { nothing, two_words_flipped, overwritten };

// The verify's counters after the soak's fill, a change and its verify, on a card of the given memory.
std::pair<uint64_t, uint64_t> hotCounters(bool ranges, AfterFill after, const KernelInfo& verify) {
  SimCardSpec card = test::simCardOf(Vendor::NVIDIA, 4);
  card.vram_bytes = uint64_t{64} << 20;
  card.memory_ranges = ranges;
  test::SimTimedCard c(card);
  DeviceBuffer<uint64_t> region(*c.rt), counters(*c.rt);
  EXPECT_EQ(region.allocate(kTwinRegionWords), 0);
  EXPECT_EQ(counters.allocate(2), 0);
  const LaunchShape shape{Dim3{1024, 1, 1}, Dim3{256, 1, 1}, 0, nullptr};
  const uint64_t zero[2] = {0, 0};
  EXPECT_EQ(c.rt->memcpy(counters.get(), zero, sizeof zero, CopyKind::HostToDevice), 0);
  c.rt->launch(kVramHotFillKernel, shape, VramHotFillArgs{region.get(), kTwinRegionWords});
  EXPECT_EQ(c.rt->deviceSynchronize(), 0);
  if (after == AfterFill::two_words_flipped) {
    for (const uint64_t index : {uint64_t{5}, kTwinRegionWords - 1}) {
      uint64_t word = 0;
      EXPECT_EQ(c.rt->memcpy(&word, region.get() + index, 8, CopyKind::DeviceToHost), 0);
      word ^= 0xff00;
      EXPECT_EQ(c.rt->memcpy(region.get() + index, &word, 8, CopyKind::HostToDevice), 0);
    }
  } else if (after == AfterFill::overwritten) {
    EXPECT_EQ(c.rt->memset(region.get(), 0x5a, kTwinRegionWords * 8), 0);
  }
  c.rt->launch(verify, shape, VramHotVerifyArgs{region.get(), kTwinRegionWords, counters.get()});
  EXPECT_EQ(c.rt->deviceSynchronize(), 0);
  uint64_t back[2] = {~uint64_t{0}, ~uint64_t{0}};
  EXPECT_EQ(c.rt->memcpy(back, counters.get(), sizeof back, CopyKind::DeviceToHost), 0);
  return {back[0], back[1]};
}


RangeTwinResult hotVerifyLosingOneWord(PatternMemory& mem, const void* args, const LaunchShape& shape,
                                       std::string* what) {
  test::LosesOneWord lossy(mem);
  return vramHotVerifyRanges(lossy, args, shape, what);
}

// A card whose memory is held as pattern ranges counts what a dense card counts: nothing after a
// clean fill, the words flipped between the fill and the verify, and every word of a region written
// over after its fill (more than the model lists, verified by the body).
TEST(VramHotKernels, TheRangeTwinsCountWhatTheBodiesCountOverDenseMemory) {
  const struct {
    const char* name;
    AfterFill after;
    uint64_t wrong;
  } cases[] = {
      {"a clean fill", AfterFill::nothing, 0},
      {"two words flipped", AfterFill::two_words_flipped, 2},
      {"the region written over", AfterFill::overwritten, kTwinRegionWords},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::pair<uint64_t, uint64_t> dense = hotCounters(false, c.after, kVramHotVerifyKernel);
    EXPECT_EQ(dense, std::make_pair(c.wrong, kTwinRegionWords));
    EXPECT_EQ(hotCounters(true, c.after, kVramHotVerifyKernel), dense);
  }
  // The same comparison catches a twin that misses one differing word.
  const KernelInfo lossy = withRanges(kVramHotVerifyKernel, &hotVerifyLosingOneWord);
  EXPECT_NE(hotCounters(true, AfterFill::two_words_flipped, lossy),
            hotCounters(false, AfterFill::two_words_flipped, kVramHotVerifyKernel));
}

}  // namespace
}  // namespace xk::vram_hot_kernels_test
