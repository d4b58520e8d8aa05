// The hot gates of the exact check beside the heater and the text that says why they held.
#include "modules/soak/hot_gates.h"

#include <gtest/gtest.h>

#include <cmath>

namespace xk::hot_gates_test {
namespace {

HotTailReadings steadyHotGateTail() {
  HotTailReadings r;
  r.full_span = true;
  r.edge_every_bucket = true;
  r.edge_spread_c = 0.6;
  r.share_every_bucket = true;
  r.share_mean = 0.93;
  return r;
}

TEST(HotGates, AHotSteadyCardOpensEveryGate) {
  const HotGateResult g = evaluateHotGates(steadyHotGateTail(), 420, 0.9);
  EXPECT_TRUE(g.open);
  EXPECT_EQ(g.text,
            "hot gates open: heaters ran 420 s, the edge's 10 s means within 0.6 C and power 0.93 of the cap over the "
            "last 120 s");
}

TEST(HotGates, EachShutGateIsNamedInOrder) {
  const std::string cold = "cold -- the hot gates did not open (";
  const std::string dose = "), so these calls are not the hot dose";
  HotTailReadings short_window;  // nothing read either: no edge or power clause follows
  HotTailReadings edge_and_power = steadyHotGateTail();
  edge_and_power.edge_spread_c = 1.4;
  edge_and_power.share_every_bucket = false;
  HotTailReadings no_edge = steadyHotGateTail();
  no_edge.edge_every_bucket = false;
  no_edge.share_mean = 0.85;
  HotTailReadings nan_share = steadyHotGateTail();
  nan_share.share_mean = std::nan("");
  HotTailReadings nan_spread = steadyHotGateTail();
  nan_spread.edge_spread_c = std::nan("");
  const struct {
    HotTailReadings r;
    double heater_s;
    const char* reasons;
  } cases[] = {
      {steadyHotGateTail(), 250, "heaters ran 250 s of the gate's 300 s"},
      {short_window, 100, "heaters ran 100 s of the gate's 300 s; the window ran under 120 s before its tail opened"},
      {edge_and_power, 400,
       "the edge's 10 s means spread 1.4 C over the last 120 s, the gate 1.0 C; no power reading against a cap in "
       "every 10 s of the last 120 s"},
      {no_edge, 400, "no edge reading in every 10 s of the last 120 s; power 0.85 of the cap over the last 120 s, the gate 0.90"},
      {nan_share, 400, "power nan of the cap over the last 120 s, the gate 0.90"},
      {nan_spread, 400, "the edge's 10 s means spread nan C over the last 120 s, the gate 1.0 C"},
  };
  for (const auto& c : cases) {
    const HotGateResult g = evaluateHotGates(c.r, c.heater_s, 0.9);
    EXPECT_FALSE(g.open) << c.reasons;
    EXPECT_EQ(g.text, cold + c.reasons + dose);
  }
}

TEST(HotGates, ASpreadOrShareExactlyAtItsGateIsOpen) {
  HotTailReadings r = steadyHotGateTail();
  r.edge_spread_c = 1.0;
  r.share_mean = 0.8;
  EXPECT_TRUE(evaluateHotGates(r, 300, 0.8).open);
  EXPECT_FALSE(evaluateHotGates(r, 300, 0.9).open);
}

}  // namespace
}  // namespace xk::hot_gates_test
