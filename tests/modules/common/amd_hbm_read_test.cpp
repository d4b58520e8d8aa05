#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hal/sim/sim_card.h"
#include "hal/sim/sim_process_clock.h"
#include "hal/sim/sim_runtime.h"
#include "modules/common/hbm_read.h"
#include "tests/support/host_rate_share.h"
#include "tests/support/manual_clock.h"

namespace xk {
namespace amd_hbm_read_test {
namespace {

// One simulated AMD card of few compute units and a known memory rate, in the machine's time.
struct AmdReadCard {
  // `vram_bytes` of memory, held as pattern ranges when `ranges` (as a short-form card's).
  explicit AmdReadCard(const std::string& gfx, double gbps = 200, uint64_t vram_bytes = uint64_t{1} << 30,
                       bool ranges = false) {
    SimMachineSpec spec;
    SimCardSpec card = simCardDefaults(Vendor::AMD, 0);
    card.gfx = gfx;
    card.sm_count = 4;
    card.vram_bytes = vram_bytes;
    card.memory_ranges = ranges;
    card.memory_gbps = gbps;
    spec.cards.push_back(card);
    machine = std::make_unique<SimMachine>(spec);
    process_clock = std::make_unique<SimProcessClock>(machine->clock());
    scoped_clock = std::make_unique<test::ScopedClock>(*process_clock);
    rt = &machine->runtime(Vendor::AMD);
    rt->setDevice(0);
  }
  std::unique_ptr<SimMachine> machine;
  std::unique_ptr<SimProcessClock> process_clock;
  std::unique_ptr<test::ScopedClock> scoped_clock;
  GpuRuntime* rt = nullptr;
};

TEST(AmdHbmRead, TheReadGridPerComputeUnit) {
  const struct {
    const char* arch;
    const char* env;
    int blocks;
  } cases[] = {{"gfx90a", nullptr, 24}, {"gfx942:sramecc+", nullptr, 24}, {"gfx1100", nullptr, 64},
               {"gfx90a", "8", 8},      {"gfx90a", "0", 24},             {"gfx90a", "-4", 24},
               {"gfx1100", "x", 64},    {nullptr, nullptr, 64}};
  for (const auto& c : cases) {
    if (c.env) setenv(rocm::kAmdHbmBlocksVariable, c.env, 1);
    else unsetenv(rocm::kAmdHbmBlocksVariable);
    EXPECT_EQ(rocm::readBlocksPerUnit(c.arch), c.blocks) << (c.arch ? c.arch : "null") << " " << (c.env ? c.env : "");
  }
  unsetenv(rocm::kAmdHbmBlocksVariable);
  EXPECT_EQ(104 * rocm::readBlocksPerUnit("gfx90a"), 2496);
}

TEST(AmdHbmRead, TheReadSize) {
  constexpr uint64_t kGiB = uint64_t{1} << 30, kMiB = uint64_t{1} << 20;
  const struct {
    std::optional<uint64_t> free;
    bool host_memory;
    uint64_t budget;
    uint64_t mib;
  } cases[] = {
      {20 * kGiB, false, 0, 5120},      {40 * kGiB, false, 0, 8192}, {std::nullopt, false, 0, 8192},
      {2 * kGiB, false, 0, 512},        {512 * kMiB, false, 0, 256}, {std::nullopt, true, 0, 256},
      {14 * kGiB, true, 6 * kGiB, 1536},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rocm::readSizeMiB(c.free, c.host_memory, c.budget), c.mib) << c.free.value_or(0) << " " << c.budget;
}

TEST(AmdHbmRead, TheRateFollowsTheCardsMemoryAndEveryLaunchCounts) {
  // A slow memory keeps the launches (whose twins run every thread on the host) few.
  AmdReadCard card("gfx1100", 20);
  std::atomic<uint64_t> launches{0};
  // Never above the card's 20 GB/s, and below it only by what the host's gaps between the batches
  // cost the card's clock.
  test::expectRateHeldToHost([&] { return rocm::timeHbmRead(*card.rt, 0.6, 64, &launches, nullptr); }, 20,
                             "the timed read");
  EXPECT_GT(launches.load(), 0u);
  EXPECT_EQ(launches.load() % 20, 0u);
  EXPECT_EQ(card.machine->leakReport(), std::vector<std::string>{});
}

TEST(AmdHbmRead, FailuresAndStopsReadNothing) {
  AmdReadCard card("gfx1100");
  const std::function<bool()> stop = [] { return true; };
  EXPECT_EQ(rocm::timeHbmRead(*card.rt, 0.6, 64, nullptr, &stop), 0.0);
  EXPECT_EQ(rocm::timeHbmRead(*card.rt, 0.6, 4096, nullptr, nullptr), 0.0);  // more than the card holds
  EXPECT_EQ(card.machine->leakReport(), std::vector<std::string>{});
}

TEST(AmdHbmRead, ACardThisProgramHasNoCodeForReadsNothing) {
  AmdReadCard unserved("gfx90a");
  EXPECT_EQ(rocm::timeHbmRead(*unserved.rt, 0.6, 64, nullptr, nullptr), 0.0);
  EXPECT_EQ(unserved.machine->leakReport(), std::vector<std::string>{});
}

// On a card held as pattern ranges the timed read's source, set to its byte, is read where it lies:
// none of its pages comes into this computer's memory, and the sink holds what the twin leaves. A
// source that runs past the end of the card's memory is an illegal address, which the context then
// answers to every call, as on a card.
TEST(AmdHbmRead, OnACardHeldAsRangesTheReadTakesNoHostMemoryAndAReadPastItsEndFails) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  AmdReadCard card("gfx1100", 2000, 16 * kGiB, true);
  void* source = nullptr;
  void* sink = nullptr;
  ASSERT_EQ(card.rt->malloc(&source, 4 * kGiB), 0);
  ASSERT_EQ(card.rt->malloc(&sink, kReadNtSinkFloats * sizeof(float)), 0);
  ASSERT_EQ(card.rt->memset(source, 0x01, 4 * kGiB), 0);
  const auto* src = static_cast<const HbmWord*>(source);
  auto* out = static_cast<float*>(sink);
  ASSERT_EQ(rocm::launchReadNt(*card.rt, 64, src, 4 * kGiB / sizeof(HbmWord), out, nullptr), 0);
  ASSERT_EQ(card.rt->deviceSynchronize(), 0);
  std::vector<float> left(kReadNtSinkFloats);
  ASSERT_EQ(card.rt->memcpy(left.data(), sink, left.size() * sizeof(float), CopyKind::DeviceToHost), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), 0.0f), 0);
  for (uint64_t at : {uint64_t{0}, 2 * kGiB, 4 * kGiB - 4096}) {
    unsigned char held = 1;
    ASSERT_EQ(mincore(static_cast<char*>(source) + at, 4096, &held), 0);
    EXPECT_EQ(held & 1, 0) << at;
  }
  EXPECT_GT(rocm::timeHbmRead(*card.rt, 0.2, 4096, nullptr, nullptr), 0.0);

  // 100 elements from 10 before the end of the card's memory.
  const auto* last = reinterpret_cast<const HbmWord*>(card.machine->card(0).memoryBase() + 16 * kGiB) - 10;
  rocm::launchReadNt(*card.rt, 64, last, 100, out, nullptr);
  EXPECT_EQ(card.rt->deviceSynchronize(), gpu_status::kIllegalAddress);
  EXPECT_EQ(card.rt->memset(sink, 0, 16), gpu_status::kIllegalAddress);
}

}  // namespace
}  // namespace amd_hbm_read_test
}  // namespace xk
