#include "hal/sim/sim_warp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hal/sim/sim_card.h"
#include "hal/sim/sim_runtime.h"
#include "tests/support/warp_kernel.h"
#include "tests/support/sim_nvidia_card.h"

namespace xk::sim_warp_test {
namespace {

// What each lane of a warp of values `v` (lane l holds v[l], global index base + l) must see.
test::WarpOut expectedLane(const std::vector<uint32_t>& in, uint64_t base, uint32_t l) {
  auto v = [&](uint32_t lane) { return in[base + lane]; };
  test::WarpOut o{};
  o.idx = v((v(l) >> 3) % 32);
  uint32_t down = l + 3 < (l / 8 + 1) * 8 ? l + 3 : l;
  o.down3w8 = (uint64_t{v(down)} << 32) | (base + down);
  uint32_t up = l >= (l / 16) * 16 + 5 ? l - 5 : l;
  o.up5w16 = static_cast<float>(v(up) & 0xFFFF) * 0.5f;
  o.xor6w8 = static_cast<int32_t>(v(l ^ 6));
  o.xor16w8 = static_cast<int32_t>(l >= 16 ? v(l - 16) : v(l));  // lanes 0-15 would read a later segment
  for (uint32_t j = 0; j < 32; ++j) {
    o.ballot |= (v(j) & 1) << j;
    o.any7 |= v(j) % 7 == 0;
    if (l < 12 && j < 12) o.low_ballot |= ((v(j) >> 1) & 1) << j;
  }
  o.all_nz = 1;
  for (uint32_t j = 0; j < 32; ++j) o.all_nz &= v(j) != 0;
  return o;
}

// Every collective over three warps per block and five blocks equals the host's reading of the
// same values; the data make the votes come out both ways across the warps.
TEST(SimWarp, CollectivesEqualAHostComputation) {
  constexpr uint32_t kThreads = 96, kBlocks = 5, kN = kThreads * kBlocks;
  std::mt19937 rng(22);
  std::vector<uint32_t> in(kN);
  for (uint32_t i = 0; i < kN; ++i) {
    in[i] = rng();
    uint32_t warp = i / 32;
    if (warp % 3 == 0 && in[i] % 7 == 0) ++in[i];     // no multiple of 7 in these warps
    if (warp % 4 == 1 && i % 32 == 9) in[i] = 0;      // a zero in these
  }
  SimMachine m(test::oneNvidiaCard());
  GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
  uint32_t* d_in = test::deviceCopy(rt, in);
  test::WarpOut* d_out = test::deviceCopy(rt, std::vector<test::WarpOut>(kN));
  ASSERT_EQ(rt.launch(test::kWarpCollectivesKernel, LaunchShape{{kBlocks, 1, 1}, {kThreads, 1, 1}, 0, nullptr},
                      test::WarpArgs{d_in, d_out}),
            0);
  ASSERT_EQ(rt.deviceSynchronize(), 0) << m.card(0).kernelFailure();
  std::vector<test::WarpOut> got = test::hostCopy(rt, d_out, kN);
  bool saw_any[2] = {}, saw_all[2] = {};
  for (uint32_t i = 0; i < kN; ++i) {
    test::WarpOut want = expectedLane(in, i - i % 32, i % 32);
    const test::WarpOut& o = got[i];
    EXPECT_EQ(o.idx, want.idx) << i;
    EXPECT_EQ(o.down3w8, want.down3w8) << i;
    EXPECT_EQ(std::memcmp(&o.up5w16, &want.up5w16, 4), 0) << i;
    EXPECT_EQ(o.xor6w8, want.xor6w8) << i;
    EXPECT_EQ(o.xor16w8, want.xor16w8) << i;
    EXPECT_EQ(o.ballot, want.ballot) << i;
    EXPECT_EQ(o.any7, want.any7) << i;
    EXPECT_EQ(o.all_nz, want.all_nz) << i;
    EXPECT_EQ(o.low_ballot, want.low_ballot) << i;
    saw_any[want.any7] = saw_all[want.all_nz] = true;
  }
  EXPECT_TRUE(saw_any[0] && saw_any[1] && saw_all[0] && saw_all[1]);
  rt.free(d_in);
  rt.free(d_out);
}

struct MisuseCase {
  test::WarpMisuse mode;
  std::vector<std::string> names;  // parts of the failure text
};

// Each misuse ends the launch with the sticky launch failure, and the card's failure text names
// the cause; a deadlock is reported, not waited on.
TEST(SimWarp, MisuseFailsTheLaunchNamingTheCause) {
  const MisuseCase cases[] = {
      {test::WarpMisuse::kHalfWarpExits,
       {"kernel warpMisuseKernel: shfl_sync (mask 0xffffffff) at ", "warp_kernel.h:",
        "lane 0 of warp 0 waits for lane 16, which has exited"}},
      {test::WarpMisuse::kDifferentCollectives,
       {"ballot_sync (mask 0xffffffff)", "lanes meet at different warp collectives",
        "lane 16 of warp 0 is here while lane 0 waits at shfl_sync (mask 0xffffffff)"}},
      {test::WarpMisuse::kHalfWarpAtBarrier,
       {"deadlock, no thread can move", "lane 0 of warp 0 waits at shfl_sync (mask 0xffffffff)",
        "for lane 16, which waits at the block barrier"}},
      {test::WarpMisuse::kLaneOutsideItsMask, {"shfl_sync (mask 0x0000ffff)", "lane 16 of warp 0 is not in its own mask"}},
      {test::WarpMisuse::kReadOutsideMask, {"lane 0 reads lane 20, which is not in the mask 0x0000ffff"}},
      {test::WarpMisuse::kBadWidth, {"width 12 is not a power of two from 1 to 32"}},
  };
  for (const MisuseCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    SimMachine m(test::oneNvidiaCard());
    GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
    uint32_t* d_out = test::deviceCopy(rt, std::vector<uint32_t>(64));
    ASSERT_EQ(rt.launch(test::kWarpMisuseKernel, LaunchShape{{1, 1, 1}, {64, 1, 1}, 0, nullptr},
                        test::WarpMisuseArgs{c.mode, d_out}),
              0);
    EXPECT_EQ(rt.deviceSynchronize(), gpu_status::kLaunchFailure);
    std::string text = m.card(0).kernelFailure();
    for (const std::string& part : c.names) EXPECT_NE(text.find(part), std::string::npos) << text;
    // Sticky: the card answers the failure to every later call.
    std::vector<uint32_t> back(64);
    EXPECT_EQ(rt.memcpy(back.data(), d_out, 64 * sizeof(uint32_t), CopyKind::DeviceToHost), gpu_status::kLaunchFailure);
  }
}

// A full mask in a warp the block leaves short (48 threads: the second warp has 16 lanes).
TEST(SimWarp, FullMaskInAShortWarpFails) {
  SimMachine m(test::oneNvidiaCard());
  GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
  uint32_t* d_in = test::deviceCopy(rt, std::vector<uint32_t>(48, 1));
  test::WarpOut* d_out = test::deviceCopy(rt, std::vector<test::WarpOut>(48));
  ASSERT_EQ(rt.launch(test::kWarpCollectivesKernel, LaunchShape{{1, 1, 1}, {48, 1, 1}, 0, nullptr},
                      test::WarpArgs{d_in, d_out}),
            0);
  EXPECT_EQ(rt.deviceSynchronize(), gpu_status::kLaunchFailure);
  EXPECT_NE(m.card(0).kernelFailure().find("the mask names lane 16, which this block of 48 threads does not have in warp 1"),
            std::string::npos)
      << m.card(0).kernelFailure();
}

// gfx9 cards run 64-lane wavefronts. The warp collectives name lanes by a 32-bit mask, so a body
// written for 32-lane warps fails there at the first lane past 31, while a gfx11 card runs it.
TEST(SimWarp, ThirtyTwoLaneCollectivesFailOnASixtyFourLaneWavefront) {
  SimMachineSpec spec;
  spec.hip_targets = std::string(kSimHipTargets) + " gfx90a";
  for (const char* gfx : {"gfx1100", "gfx90a"}) {
    SimCardSpec c = simCardDefaults(Vendor::AMD, static_cast<int>(spec.cards.size()));
    c.gfx = gfx;
    c.vram_bytes = 64 << 20;
    spec.cards.push_back(c);
  }
  SimMachine m(spec);
  GpuRuntime& rt = m.runtime(Vendor::AMD);
  for (int device : {0, 1}) {
    SCOPED_TRACE(device);
    ASSERT_EQ(rt.setDevice(device), 0);
    DeviceProperties props;
    ASSERT_EQ(rt.getDeviceProperties(&props, device), 0);
    EXPECT_EQ(props.warp_size, device == 0 ? 32 : 64);
    uint32_t* d_in = test::deviceCopy(rt, std::vector<uint32_t>(64, 1));
    test::WarpOut* d_out = test::deviceCopy(rt, std::vector<test::WarpOut>(64));
    ASSERT_EQ(rt.launch(test::kWarpCollectivesKernel, LaunchShape{{1, 1, 1}, {64, 1, 1}, 0, nullptr},
                        test::WarpArgs{d_in, d_out}),
              0);
    if (device == 0) {
      EXPECT_EQ(rt.deviceSynchronize(), 0);
      continue;
    }
    EXPECT_EQ(rt.deviceSynchronize(), gpu_status::kLaunchFailure);
    EXPECT_NE(m.card(1).kernelFailure().find("lane 32 of warp 0 calls a warp collective, whose mask names lanes 0-31 "
                                             "only; this card's wavefronts have 64 lanes"),
              std::string::npos)
        << m.card(1).kernelFailure();
  }
}

}  // namespace
}  // namespace xk::sim_warp_test
