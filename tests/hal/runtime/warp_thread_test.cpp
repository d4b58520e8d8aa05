// The warp form's lane tests and its parting: each lane answers what its thread alone would.
#include "hal/runtime/warp_thread.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "hal/runtime/kernel_source.h"

namespace xk::warp_thread_test {
namespace {

WarpLanes<uint32_t> lanesOf(uint32_t seed) {
  WarpLanes<uint32_t> r;
  uint32_t x = seed;
  for (uint32_t l = 0; l < kWarpFormLanes; ++l) {
    x = x * 1664525u + 1013904223u;
    r.v[l] = l % 4 == 0 ? 7u : x;  // some lanes equal to the bound below
  }
  return r;
}

// Every comparison, with a bound shared by the lanes and with another warp's lanes, picks in each
// lane what the thread's own `c ? a : b` picks; anyLane and allLanes read the lanes' tests.
TEST(WarpThread, LaneTestsAnswerEachLanesOwnComparison) {
  const WarpLanes<uint32_t> a = lanesOf(1);
  const WarpLanes<uint32_t> b = lanesOf(2);
  constexpr uint32_t kBound = 7;
  const struct {
    const char* op;
    WarpTest<uint32_t> with_bound;
    WarpTest<uint32_t> with_lanes;
    bool (*scalar)(uint32_t, uint32_t);
  } cases[] = {
      {"<", a < kBound, a < b, [](uint32_t x, uint32_t y) { return x < y; }},
      {"<=", a <= kBound, a <= b, [](uint32_t x, uint32_t y) { return x <= y; }},
      {">", a > kBound, a > b, [](uint32_t x, uint32_t y) { return x > y; }},
      {">=", a >= kBound, a >= b, [](uint32_t x, uint32_t y) { return x >= y; }},
      {"==", a == kBound, a == b, [](uint32_t x, uint32_t y) { return x == y; }},
      {"!=", a != kBound, a != b, [](uint32_t x, uint32_t y) { return x != y; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    const WarpLanes<uint32_t> picked_bound = laneSelect(c.with_bound, a, 0u);
    const WarpLanes<uint32_t> picked_lanes = laneSelect(c.with_lanes, a, b);
    bool any = false;
    bool all = true;
    for (uint32_t l = 0; l < kWarpFormLanes; ++l) {
      SCOPED_TRACE(l);
      EXPECT_EQ(picked_bound.v[l], laneSelect(c.scalar(a.v[l], kBound), a.v[l], 0u));
      EXPECT_EQ(picked_lanes.v[l], laneSelect(c.scalar(a.v[l], b.v[l]), a.v[l], b.v[l]));
      any = any || c.scalar(a.v[l], kBound);
      all = all && c.scalar(a.v[l], kBound);
    }
    EXPECT_EQ(anyLane(c.with_bound), any);
    EXPECT_EQ(allLanes(c.with_bound), all);
  }
  // Wide lanes compare in their own width: a bound above 2^32 holds for none of the words.
  const WarpLanes<uint64_t> wide = WarpLanes<uint64_t>(a);
  EXPECT_TRUE(allLanes(wide < (uint64_t{1} << 32)));
  EXPECT_FALSE(anyLane(wide >= (uint64_t{1} << 32)));
}

// Lanes that all leave, or none, go on together; lanes that disagree part before any store (and
// store nothing after), and lanes that would part after a store fail the launch.
TEST(WarpThread, LanesThatDisagreeOnLeavingPartBeforeTheirFirstStore) {
  std::vector<uint32_t> out(2 * kWarpFormLanes, 0);
  WarpStart start{Dim3{1, 0, 0}, Dim3{64, 1, 1}, Dim3{2, 1, 1}, 0, 0, 0, nullptr};
  {
    WarpThread t(start);
    const WarpLanes<uint64_t> i = t.globalX();
    EXPECT_EQ(i.v[0], 64u);
    EXPECT_EQ(i.v[31], 95u);
    EXPECT_FALSE(t.exitIf(i >= 200u));
    EXPECT_FALSE(t.parted());
    EXPECT_TRUE(t.exitIf(i >= 64u));
    EXPECT_FALSE(t.parted());
  }
  {
    WarpThread t(start);
    const WarpLanes<uint64_t> i = t.globalX();
    EXPECT_TRUE(t.exitIf(i >= 80u));
    EXPECT_TRUE(t.parted());
    t.store(out.data(), i - 64u, WarpLanes<uint32_t>(9u));
    EXPECT_EQ(out, std::vector<uint32_t>(2 * kWarpFormLanes, 0));
  }
  {
    WarpThread t(start);
    const WarpLanes<uint64_t> i = t.globalX();
    t.store(out.data(), i - 64u, WarpLanes<uint32_t>(9u));
    EXPECT_EQ(out[31], 9u);
    EXPECT_THROW(t.exitIf(i >= 80u), std::logic_error);
  }
}

}  // namespace
}  // namespace xk::warp_thread_test
