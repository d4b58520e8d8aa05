// The memory-read rate timing on a simulated card, whose reads last their bytes over its memory
// rate.
#include "modules/common/hbm_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hal/sim/sim_card.h"
#include "hal/sim/sim_process_clock.h"
#include "hal/sim/sim_runtime.h"
#include "hal/telemetry/vendor_sessions.h"
#include "tests/support/manual_clock.h"

namespace xk::hbm_read_test {
namespace {

TEST(HbmRead, BlocksPerSmAreHalfTheSmCountWithinSixteenToSixtyFour) {
  EXPECT_EQ(hbmReadBlocks(20), 320);
  EXPECT_EQ(hbmReadBlocks(82), 3362);
  EXPECT_EQ(hbmReadBlocks(170), 64 * 170);
  EXPECT_EQ(hbmReadBlocks(0), 16);
}

TEST(HbmRead, HostMemoryOnlyOnUnifiedTwelveCards) {
  GpuContext gpu;
  gpu.props.vendor = Vendor::NVIDIA;
  gpu.props.compute_capability = "12.1";
  gpu.props.integrated = true;
  EXPECT_TRUE(readsHostMemory(gpu));
  gpu.props.compute_capability = "11.0";
  EXPECT_FALSE(readsHostMemory(gpu));
  gpu.props.compute_capability = "12.0";
  gpu.props.integrated = false;
  EXPECT_FALSE(readsHostMemory(gpu));
}

TEST(HbmRead, ASimulatedCardReadsAtItsMemoryRate) {
  const struct {
    double work_scale;
    bool with_telemetry;
  } cases[] = {{1.0, true}, {1.0, false}, {1e-4, true}, {1e-4, false}};
  for (const auto& [work_scale, with_telemetry] : cases) {
    SCOPED_TRACE(std::string(with_telemetry ? "telemetry" : "no telemetry") + ", work scale " +
                 std::to_string(work_scale));
    SimCardSpec card = simCardDefaults(Vendor::NVIDIA, 0);
    card.sm_count = 20;
    card.memory_gbps = 500;
    SimMachineSpec spec;
    spec.cards.push_back(card);
    SimMachine machine(spec);
    SimProcessClock process_clock(machine.clock());
    test::ScopedClock scoped(process_clock);
    GpuRuntime& rt = machine.runtime(Vendor::NVIDIA);
    TelemetryDevices telemetry = simulatedTelemetry(machine, Vendor::NVIDIA);
    ASSERT_EQ(rt.setDevice(0), 0);
    GpuContext gpu;
    gpu.props.vendor = Vendor::NVIDIA;
    gpu.props.compute_capability = "8.9";
    gpu.props.max_mem_mhz = static_cast<uint32_t>(card.mem_clock_mhz);
    if (with_telemetry) gpu.telemetry = telemetry[0].get();

    const uint64_t words = 32ULL << 20;  // 512 MiB
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(rt.malloc(&a, words * sizeof(HbmWord)), 0);
    ASSERT_EQ(rt.malloc(&b, words * sizeof(HbmWord)), 0);
    launchFillHbmPattern(rt, 4096, 256, static_cast<HbmWord*>(a), words);
    ASSERT_EQ(rt.deviceSynchronize(), 0);
    const int64_t t0 = clock().nowNs();
    const uint64_t machine_t0 = machine.clock().nowNs();
    const RateSeries s =
        timeHbmRead(rt, gpu, 20, static_cast<HbmWord*>(a), static_cast<HbmWord*>(b), words, work_scale);
    const double seconds = static_cast<double>(clock().nowNs() - t0) / 1e9;
    const double busy_s = static_cast<double>(machine.card(0).busyNs(machine_t0, machine.clock().nowNs())) / 1e9;
    // A rate came out; on an idle host the spread settles (1), while a loaded host's pauses between
    // launches can spread the windows until the series runs out of them (2). The best window is
    // the card's rate either way.
    EXPECT_NE(s.state, 0);
    EXPECT_GE(s.rates_count, 5);
    EXPECT_NEAR(s.best, 500, 25);
    // Without telemetry the warm-up runs its full 2.5 s; five passes of 0.35 s follow. A simulated
    // machine's scale leaves one launch of the warm-up and one group of four launches a pass (a
    // launch reads 4 GiB, 8.6 ms at 500 GB/s), as many passes as before: the card ran that many
    // launches, however long the host left it idle between them.
    if (!with_telemetry && work_scale == 1.0) {
      EXPECT_GE(seconds, 2.5 + 5 * 0.35);
    }
    if (work_scale < 1.0) {
      const double launch_s = static_cast<double>(words) * sizeof(HbmWord) * 8 / 500e9;
      EXPECT_NEAR(busy_s / launch_s, 1 + 4 * s.windows_tried, 0.5) << busy_s << " s busy";
    }
    rt.free(a);
    rt.free(b);
  }
}

// The read kernel's word per thread on a simulated card: thread i leaves word i, for every thread
// of the grid the source reaches, and nothing past the last of them.
TEST(HbmRead, EveryThreadOfTheGridLeavesItsWordOnASimulatedCard) {
  const struct {
    uint32_t blocks;
    uint64_t count;
  } cases[] = {{8, 8 * 256 + 100}, {8, 8 * 256 - 100}, {1, 256}};
  SimMachineSpec spec;
  spec.cards.push_back(simCardDefaults(Vendor::NVIDIA, 0));
  spec.cards.back().vram_bytes = 64 << 20;
  SimMachine machine(spec);
  GpuRuntime& rt = machine.runtime(Vendor::NVIDIA);
  ASSERT_EQ(rt.setDevice(0), 0);
  for (const auto& [blocks, count] : cases) {
    SCOPED_TRACE(std::to_string(blocks) + " blocks, " + std::to_string(count) + " words");
    const uint64_t room = 8 * 256 + 200;
    void* src = nullptr;
    void* dst = nullptr;
    ASSERT_EQ(rt.malloc(&src, room * sizeof(HbmWord)), 0);
    ASSERT_EQ(rt.malloc(&dst, room * sizeof(HbmWord)), 0);
    std::vector<HbmWord> host(room);
    for (uint64_t i = 0; i < room; ++i) host[i] = hbmPattern(i);
    ASSERT_EQ(rt.memcpy(src, host.data(), room * sizeof(HbmWord), CopyKind::HostToDevice), 0);
    ASSERT_EQ(rt.memset(dst, 0, room * sizeof(HbmWord)), 0);
    LaunchShape shape{Dim3{blocks, 1, 1}, Dim3{256, 1, 1}, 0, nullptr};
    ASSERT_EQ(rt.launch(kHbmReadKernel, shape,
                        HbmReadArgs{8, static_cast<const HbmWord*>(src), static_cast<HbmWord*>(dst), count}),
              0);
    ASSERT_EQ(rt.deviceSynchronize(), 0);
    std::vector<HbmWord> out(room);
    ASSERT_EQ(rt.memcpy(out.data(), dst, room * sizeof(HbmWord), CopyKind::DeviceToHost), 0);
    const uint64_t left = std::min<uint64_t>(count, uint64_t{blocks} * 256);
    uint64_t wrong = 0;
    for (uint64_t i = 0; i < room; ++i) {
      const HbmWord want = i < left ? host[i] : HbmWord{0, 0, 0, 0};
      if (std::memcmp(&out[i], &want, sizeof want) != 0) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
    rt.free(src);
    rt.free(dst);
  }
}

}  // namespace
}  // namespace xk::hbm_read_test
