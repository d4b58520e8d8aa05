#include "hal/telemetry/vendor_sessions.h"

#include <gtest/gtest.h>

namespace xk::vendor_sessions_test {
namespace {

TEST(SimulatedTelemetry, PcieLinkComesFromTheCardsDescription) {
  auto spec = parseSimMachineJson(R"({"cards": [
      {"vendor": "nvidia", "telemetry": {"pcie_gen": 3, "pcie_width": 8, "pcie_max_gen": 4, "pcie_max_width": 16}},
      {"vendor": "nvidia", "telemetry": {"pcie_gen": 4, "pcie_width": 16}},
      {"vendor": "nvidia"}]})");
  ASSERT_TRUE(spec.ok()) << spec.error().context;
  TelemetryDevices devices = simulatedTelemetry(spec.value(), Vendor::NVIDIA);
  ASSERT_EQ(devices.size(), 3u);

  const PcieLinkReading below = devices[0]->pcieLink();
  EXPECT_EQ(below.state, ReadingState::collected);
  EXPECT_EQ(below.current_gen_state, ReadingState::collected);
  EXPECT_EQ(below.current_width_state, ReadingState::collected);
  EXPECT_EQ(below.current_gen, 3u);
  EXPECT_EQ(below.current_width, 8u);
  EXPECT_EQ(below.max_gen, 4u);
  EXPECT_EQ(below.max_width, 16u);

  const PcieLinkReading at_max = devices[1]->pcieLink();
  EXPECT_EQ(at_max.max_gen, 4u);
  EXPECT_EQ(at_max.max_width, 16u);

  EXPECT_EQ(devices[2]->pcieLink().state, ReadingState::not_supported);
}

}  // namespace
}  // namespace xk::vendor_sessions_test
