// The soak trace's header: which columns a machine's cards can deliver, and the reasons given for
// the ones none of them can.
#include "modules/soak/soak_trace_header.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "hal/telemetry/mock_telemetry.h"

namespace xk::soak_trace_header_test {
namespace {

std::map<std::string, TelemetryField> headerFieldsByName(const TelemetryHeader& h) {
  std::map<std::string, TelemetryField> out;
  for (const TelemetryField& f : h.fields) out[f.name] = f;
  return out;
}

MockCard cardWithoutSensors() {
  MockCard c = mockCard(Vendor::NVIDIA, 0);
  c.hotspot_temperature = {};
  c.memory_temperature = {};
  c.fan_speed = {};
  c.clocks = {};
  c.core_voltage = {};
  c.precise_edge_temperature = {};
  c.utilization = {};
  c.throttle_reasons = {};
  return c;
}

TEST(SoakTraceHeader, TwentyThreeColumnsInOrderWithTheirUnits) {
  const TelemetryHeader h = soakTraceHeader({}, "burnin");
  EXPECT_EQ(h.vendor, "nvidia");
  EXPECT_EQ(h.stage, "stress");
  EXPECT_EQ(h.module, "burnin");
  EXPECT_EQ(h.cadence_ms, 200);
  std::string columns;
  for (const TelemetryField& f : h.fields) columns += f.name + "/" + f.unit + " ";
  EXPECT_EQ(columns,
            "temp_c/C power_w/W hotspot_c/C mem_temp_c/C util_pct/pct memctrl_pct/pct throttled_flag/flag "
            "iteration/count fan_pct/pct fan_rpm/rpm sm_mhz/MHz mem_mhz/MHz vddc_mv/mV edge_precise_c/C video_pct/pct "
            "thr_thermal_flag/flag thr_hw_thermal_flag/flag thr_power_flag/flag thr_sw_power_cap_flag/flag "
            "thr_hw_power_brake_flag/flag thr_hw_slowdown_flag/flag thr_reliability_flag/flag "
            "thr_board_limit_flag/flag ");
  // No card with a telemetry device: every surveyed column is declared absent, the others state nothing.
  for (const TelemetryField& f : h.fields) {
    const bool never = f.name == "temp_c" || f.name == "power_w" || f.name == "util_pct" || f.name == "memctrl_pct" ||
                       f.name == "throttled_flag" || f.name == "iteration";
    EXPECT_EQ(f.availability, never ? FieldAvailability::not_stated : FieldAvailability::not_supported) << f.name;
    EXPECT_EQ(f.note.empty(), never) << f.name;
  }
  const auto fields = headerFieldsByName(h);
  EXPECT_EQ(fields.at("mem_temp_c").note, "no GPU in this box reports a memory temperature -- asked at header time.");
  EXPECT_EQ(fields.at("thr_board_limit_flag").note,
            "no driver in this box lists the reliability and board-limit reasons among those it reports.");
  EXPECT_EQ(fields.at("fan_rpm").note, "no GPU in this box reports it -- asked at header time.");
}

TEST(SoakTraceHeader, AColumnIsPresentWhenAnyCardDeliversIt) {
  MockCard rpm_only = cardWithoutSensors();
  rpm_only.fan_speed.state = ReadingState::collected;
  rpm_only.fan_speed.rpm_state = ReadingState::collected;
  MockCard pct_only = cardWithoutSensors();
  pct_only.fan_speed.state = ReadingState::collected;
  pct_only.fan_speed.percent_state = ReadingState::collected;
  pct_only.throttle_reasons.state = ReadingState::collected;  // without the reliability and board-limit reasons
  pct_only.hotspot_temperature.state = ReadingState::estimated;
  MockTelemetry a(rpm_only), b(pct_only);
  std::vector<GpuContext> cards(3);
  cards[0].telemetry = &a;
  cards[1].telemetry = &b;  // cards[2] has no telemetry device
  const auto fields = headerFieldsByName(soakTraceHeader(cards, "burnin"));
  const struct {
    const char* name;
    bool present;
  } cases[] = {{"fan_rpm", true},       {"fan_pct", true},          {"hotspot_c", true},
               {"mem_temp_c", false},   {"thr_thermal_flag", true}, {"thr_reliability_flag", false},
               {"thr_board_limit_flag", false}, {"sm_mhz", false},  {"vddc_mv", false}};
  for (const auto& c : cases)
    EXPECT_EQ(fields.at(c.name).availability,
              c.present ? FieldAvailability::not_stated : FieldAvailability::not_supported)
        << c.name;
}

}  // namespace
}  // namespace xk::soak_trace_header_test
