// The chase on a simulated card, over a cycle its build kernel wrote: it ends where one load after
// another along the card's memory leads, and counts its timed loads at the latency of the level
// its footprint fits in; also over memory that is no longer one cycle, and on a card that holds
// its memory as pattern ranges. The build kernel itself stores only the link word of each line of
// its footprint, whatever its grid.
#include "modules/silicon/silicon_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "hal/sim/sim_kernel_runner.h"
#include "hal/sim/sim_machine.h"
#include "hal/sim/sim_process_clock.h"
#include "hal/sim/sim_runtime.h"
#include "modules/silicon/chain_walk.h"
#include "modules/silicon/latency_staircase.h"
#include "tests/support/guarded_memory.h"
#include "tests/support/manual_clock.h"

namespace xk::silicon_kernels_test {
namespace {

TEST(ChaseKernel, EndsWhereTheLoadsLeadAndTimesTheFootprintsLevel) {
  constexpr uint64_t kL2Bytes = uint64_t{4} << 20;
  const struct {
    std::string what;
    uint32_t lines;
    bool ranges;
    bool loop;               // a line of the cycle overwritten to start a loop of three lines
    uint64_t start_steps;    // the chase starts this many loads after line 0
    int32_t warm;
    int32_t timed;
    double cycles_per_load;  // the level of the footprint the loads span
  } cases[] = {
      {"64 KiB, in the first level", 512, false, false, 0, 512, 16384, 33},
      {"2 MiB, in the card's L2", 16384, false, false, 0, 16384, 16384, 273},
      {"32 MiB, beyond the L2", 262144, false, false, 0, 262144, 16384, 591},
      {"32 MiB from the middle, timed loads not a multiple of 16", 262144, false, false, 100000, 262144, 1000, 591},
      {"32 MiB on a card of pattern ranges", 262144, true, false, 0, 262144, 16384, 591},
      {"2 MiB into a loop of three lines", 16384, false, true, 0, 16384, 16384, 273},
      {"32 MiB into a loop of three lines", 262144, false, true, 0, 262144, 16384, 591},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SimCardSpec card = simCardDefaults(Vendor::NVIDIA, 0);
    card.l2_bytes = kL2Bytes;
    card.memory_ranges = c.ranges;
    SimMachineSpec spec;
    spec.clock_scale = 1000;
    spec.cards.push_back(card);
    SimMachine machine(spec);
    SimProcessClock process_clock(machine.clock());
    test::ScopedClock scoped(process_clock);
    GpuRuntime& rt = machine.runtime(Vendor::NVIDIA);
    ASSERT_EQ(rt.setDevice(0), 0);

    const uint64_t words = uint64_t{c.lines} * kChaseLineWords;
    void* lines = nullptr;
    void* out = nullptr;
    ASSERT_EQ(rt.malloc(&lines, words * sizeof(uint32_t)), 0);
    ASSERT_EQ(rt.malloc(&out, 3 * sizeof(uint64_t)), 0);
    LaunchShape build;
    build.grid = Dim3{(c.lines + 255) / 256, 1, 1};
    build.block = Dim3{256, 1, 1};
    rt.launch(kBuildCycleKernel, build,
              BuildCycleArgs{static_cast<uint32_t*>(lines), c.lines, chaseHalfBits(c.lines), 0x5EED0003u});
    ASSERT_EQ(rt.getLastError(), 0);
    std::vector<uint32_t> host(words);
    ASSERT_EQ(rt.memcpy(host.data(), lines, words * sizeof(uint32_t), CopyKind::DeviceToHost), 0);
    if (c.loop) {
      const uint32_t at = walkChain(host.data(), host.size(), 0, c.lines / 2).end;
      const uint32_t loop[] = {at, 3 * kChaseLineWords, 5 * kChaseLineWords};
      for (int i = 0; i < 3; ++i) {
        host[loop[i]] = loop[(i + 1) % 3];
        ASSERT_EQ(rt.memcpy(static_cast<uint32_t*>(lines) + loop[i], &host[loop[i]], sizeof(uint32_t),
                            CopyKind::HostToDevice),
                  0);
      }
    }
    const uint64_t start[3] = {0, 0, walkChain(host.data(), host.size(), 0, c.start_steps).end};
    ASSERT_EQ(rt.memcpy(out, start, sizeof(start), CopyKind::HostToDevice), 0);

    LaunchShape one;
    one.grid = Dim3{1, 1, 1};
    one.block = Dim3{1, 1, 1};
    rt.launch(kChaseKernel, one,
              ChaseArgs{static_cast<const uint32_t*>(lines), c.warm, c.timed, ~uint64_t{0}, static_cast<uint64_t*>(out)});
    ASSERT_EQ(rt.getLastError(), 0);
    uint64_t got[3] = {};
    ASSERT_EQ(rt.memcpy(got, out, sizeof(got), CopyKind::DeviceToHost), 0);

    const uint64_t timed = (static_cast<uint64_t>(c.timed) + 15) / 16 * 16;
    EXPECT_EQ(got[2], walkChain(host.data(), host.size(), static_cast<uint32_t>(start[2]), c.warm + timed).end);
    EXPECT_EQ(got[0], static_cast<uint64_t>(c.cycles_per_load * static_cast<double>(timed)));
    EXPECT_EQ(rt.free(lines), 0);
    EXPECT_EQ(rt.free(out), 0);
  }
}

// The lines lie between pages that cannot be touched, and the grid has threads past the footprint's
// lines: the cycle goes once through every line, and no other word is written.
TEST(BuildCycleKernel, LinksEveryLineOfItsFootprintAndWritesNothingElse) {
  for (const uint32_t lines : {1u, 2u, 255u, 1000u, 4097u}) {
    SCOPED_TRACE(lines);
    test::Guarded<uint32_t> words(uint64_t{lines} * kChaseLineWords);
    const BuildCycleArgs args{words.data(), lines, chaseHalfBits(lines), 0x5EED0003u};
    test::runThreads(kBuildCycleKernel, (lines + 255) / 256 + 1, 256, &args);
    std::vector<bool> seen(lines, false);
    uint32_t at = 0;
    for (uint32_t step = 0; step < lines; ++step) {
      ASSERT_EQ(at % kChaseLineWords, 0u) << step;
      ASSERT_LT(at / kChaseLineWords, lines) << step;
      ASSERT_FALSE(seen[at / kChaseLineWords]) << step;
      seen[at / kChaseLineWords] = true;
      at = words[at];
    }
    EXPECT_EQ(at, 0u);
    for (uint64_t w = 0; w < uint64_t{lines} * kChaseLineWords; ++w) {
      if (w % kChaseLineWords == 0) continue;
      ASSERT_EQ(words[w], 0u) << w;
    }
  }
}

// The simulated card runs the build a warp at once, and a warp the footprint's end cuts through lane
// by lane: both write the words its threads one by one write, and nothing outside the lines. The
// footprints' permutation domains are from once to nearly four times their lines.
TEST(BuildCycleKernel, ItsWarpFormWritesWhatItsThreadsOneByOneWrite) {
  ASSERT_NE(kBuildCycleKernel.warp_twin, nullptr);
  KernelInfo lane_by_lane = kBuildCycleKernel;
  lane_by_lane.warp_twin = nullptr;
  SimClock clock;
  SimKernelTarget target;
  target.sm_count = 4;
  target.clock_khz = 1000000;
  target.clock = &clock;
  for (const uint32_t lines : {1u, 31u, 32u, 1000u, 4096u, 4097u, 16500u}) {
    SCOPED_TRACE(lines);
    const BuildCycleArgs args[2] = {{nullptr, lines, chaseHalfBits(lines), 0x5EED0009u},
                                    {nullptr, lines, chaseHalfBits(lines), 0x5EED0009u}};
    test::Guarded<uint32_t> words[2] = {test::Guarded<uint32_t>(uint64_t{lines} * kChaseLineWords),
                                        test::Guarded<uint32_t>(uint64_t{lines} * kChaseLineWords)};
    const LaunchShape shape{{(lines + 255) / 256 + 1, 1, 1}, {256, 1, 1}, 0, nullptr};
    for (int form = 0; form < 2; ++form) {
      BuildCycleArgs a = args[form];
      a.lines = words[form].data();
      std::string what;
      ASSERT_TRUE(runKernelGrid(form == 0 ? kBuildCycleKernel : lane_by_lane, shape, &a, target, &what)) << what;
    }
    ASSERT_TRUE(std::equal(words[0].data(), words[0].data() + uint64_t{lines} * kChaseLineWords, words[1].data()));
    // The words are the cycle: from line 0 through every line once and back.
    uint32_t at = 0;
    for (uint32_t step = 0; step < lines; ++step) at = words[0][at];
    EXPECT_EQ(at, 0u);
  }
}

// A chain word that points outside the card's memory (a stuck bit in a chase index) ends the chase
// with an illegal-address error, which every later call of the context answers, as on a card; one
// that points elsewhere inside the card's memory is read as the card would read it.
TEST(ChaseKernel, AnIndexBeyondTheCardsMemoryIsAnIllegalAddress) {
  const struct {
    std::string what;
    uint32_t word;   // written over word 0 of line 0
    int status;      // what the copy after the chase answers
  } cases[] = {
      {"far beyond the card's 64 MiB", 0xF0000000u, gpu_status::kIllegalAddress},
      {"just beyond the card's memory", (64u << 20) / 4, gpu_status::kIllegalAddress},
      {"inside the card, beyond the chase's lines", (32u << 20) / 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SimCardSpec card = simCardDefaults(Vendor::NVIDIA, 0);
    card.vram_bytes = uint64_t{64} << 20;
    SimMachineSpec spec;
    spec.clock_scale = 1000;
    spec.cards.push_back(card);
    SimMachine machine(spec);
    SimProcessClock process_clock(machine.clock());
    test::ScopedClock scoped(process_clock);
    GpuRuntime& rt = machine.runtime(Vendor::NVIDIA);
    ASSERT_EQ(rt.setDevice(0), 0);
    constexpr uint32_t kLines = 512;
    void* lines = nullptr;
    void* out = nullptr;
    ASSERT_EQ(rt.malloc(&lines, uint64_t{kLines} * kChaseLineWords * sizeof(uint32_t)), 0);
    ASSERT_EQ(rt.malloc(&out, 3 * sizeof(uint64_t)), 0);
    LaunchShape build;
    build.grid = Dim3{kLines / 256, 1, 1};
    build.block = Dim3{256, 1, 1};
    rt.launch(kBuildCycleKernel, build, BuildCycleArgs{static_cast<uint32_t*>(lines), kLines, chaseHalfBits(kLines), 7});
    ASSERT_EQ(rt.memcpy(lines, &c.word, sizeof(c.word), CopyKind::HostToDevice), 0);
    ASSERT_EQ(rt.memset(out, 0, 3 * sizeof(uint64_t)), 0);
    LaunchShape one;
    one.grid = Dim3{1, 1, 1};
    one.block = Dim3{1, 1, 1};
    // The launch itself is accepted: the fault is the kernel's, and the card reports it to a call
    // made once the kernel has run (on a loaded host the card's thread may have run it already, so
    // a getLastError here could read either).
    EXPECT_EQ(rt.launch(kChaseKernel, one,
                        ChaseArgs{static_cast<const uint32_t*>(lines), kLines, 16384, ~uint64_t{0},
                                  static_cast<uint64_t*>(out)}),
              0);
    uint64_t got[3] = {};
    EXPECT_EQ(rt.memcpy(got, out, sizeof(got), CopyKind::DeviceToHost), c.status);
    void* later = nullptr;
    EXPECT_EQ(rt.malloc(&later, 256), c.status);
    if (c.status == 0) {
      // The word read beyond the lines holds zeros: the chain went back to line 0 and on from there.
      EXPECT_EQ(got[2] % kChaseLineWords, 0u);
      EXPECT_EQ(rt.free(later), 0);
    }
  }
}

}  // namespace
}  // namespace xk::silicon_kernels_test
