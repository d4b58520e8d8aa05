#include "report/prometheus_exposition.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "hal/telemetry/mock_telemetry.h"

namespace xk::prometheus_exposition_test {
namespace {

constexpr ReadingState kOk = ReadingState::collected;
constexpr ReadingState kEstimated = ReadingState::estimated;

// A card answering every operation the exporter reads.
MockCard fullCard() {
  MockCard c;
  c.temperature = {41.5f, kOk};
  c.power.power_w = 250;
  c.power.enforced_limit_w = 300;
  c.power.enforced_limit_state = kOk;
  c.power.state = kOk;
  c.clocks.sm_mhz = 1800;
  c.clocks.sm_state = kOk;
  c.clocks.memory_mhz = 9501;
  c.clocks.memory_state = kOk;
  c.clocks.state = kOk;
  c.utilization.gpu_pct = 50;
  c.utilization.memory_pct = 25;
  c.utilization.memory_state = kOk;
  c.utilization.state = kOk;
  c.hotspot_temperature = {60, kOk};
  c.memory_temperature = {70, kOk};
  c.core_voltage = {850, kOk};
  c.fan_speed.percent = 40;
  c.fan_speed.percent_state = kOk;
  c.fan_speed.rpm = 1500;
  c.fan_speed.rpm_state = kOk;
  c.fan_speed.state = kOk;
  c.ecc_counters.volatile_corrected = 3;
  c.ecc_counters.volatile_uncorrected = 1;
  c.ecc_counters.volatile_uncorrected_state = kOk;
  c.ecc_counters.state = kOk;
  c.throttle_reasons = throttleReasonsFromMask(kThrottleHwPowerBrake, ~uint64_t{0});
  return c;
}

struct Cards {
  TelemetryDevices devices;
  std::vector<GpuContext> contexts;

  // A card with telemetry; a null card stands for one without.
  void add(const MockCard* card, const std::string& model = "Card", const std::string& uuid = "GPU-1") {
    GpuContext ctx;
    ctx.index = static_cast<int32_t>(contexts.size());
    ctx.props.model = model;
    ctx.props.uuid = uuid;
    if (card != nullptr) {
      devices.push_back(std::make_unique<MockTelemetry>(*card));
      ctx.telemetry = devices.back().get();
    }
    contexts.push_back(ctx);
  }
  std::string render(bool nvml_only = false) const { return renderExposition(contexts, nvml_only); }
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool hasSample(const std::string& text, const std::string& metric, int gpu) {
  return text.find("\n" + metric + "{gpu=\"" + std::to_string(gpu) + "\",") != std::string::npos;
}

TEST(PrometheusExposition, EveryFamilyInOrderWithOneLinePerCard) {
  MockCard card = fullCard();
  Cards cards;
  cards.add(&card, "Card", "GPU-1");
  cards.add(nullptr);
  const std::string text = cards.render();

  const std::vector<std::string> expected_metrics = {
      "xk_gpu_temperature_celsius",     "xk_gpu_power_watts",           "xk_gpu_power_limit_watts",
      "xk_gpu_clock_sm_mhz",            "xk_gpu_clock_mem_mhz",         "xk_gpu_utilization_gpu_ratio",
      "xk_gpu_utilization_mem_ratio",   "xk_gpu_hotspot_celsius",       "xk_gpu_memory_celsius",
      "xk_gpu_core_voltage_mv",         "xk_gpu_fan_percent",           "xk_gpu_fan_rpm",
      "xk_gpu_ecc_corrected_total",     "xk_gpu_ecc_uncorrected_total", "xk_gpu_throttled",
      "xk_gpu_throttle_sw_power_cap",   "xk_gpu_throttle_hw_power_brake", "xk_gpu_throttle_hw_slowdown",
      "xk_gpu_throttle_hw_thermal",     "xk_gpu_throttle_sw_thermal"};
  const std::vector<std::string> lines = linesOf(text);
  ASSERT_EQ(lines.size(), 3 * expected_metrics.size()) << text;
  for (size_t i = 0; i < expected_metrics.size(); ++i) {
    const std::string& metric = expected_metrics[i];
    EXPECT_EQ(lines[3 * i].rfind("# HELP " + metric + " ", 0), 0u) << lines[3 * i];
    const bool counter = metric == "xk_gpu_ecc_corrected_total" || metric == "xk_gpu_ecc_uncorrected_total";
    EXPECT_EQ(lines[3 * i + 1], "# TYPE " + metric + (counter ? " counter" : " gauge"));
    EXPECT_EQ(lines[3 * i + 2].rfind(metric + "{gpu=\"0\",model=\"Card\",uuid=\"GPU-1\"} ", 0), 0u) << lines[3 * i + 2];
  }
  for (const char* line :
       {"xk_gpu_temperature_celsius{gpu=\"0\",model=\"Card\",uuid=\"GPU-1\"} 41.5\n",
        "xk_gpu_power_limit_watts{gpu=\"0\",model=\"Card\",uuid=\"GPU-1\"} 300\n",
        "xk_gpu_utilization_gpu_ratio{gpu=\"0\",model=\"Card\",uuid=\"GPU-1\"} 0.5\n",
        "xk_gpu_utilization_mem_ratio{gpu=\"0\",model=\"Card\",uuid=\"GPU-1\"} 0.25\n",
        "xk_gpu_clock_mem_mhz{gpu=\"0\",model=\"Card\",uuid=\"GPU-1\"} 9501\n",
        "xk_gpu_ecc_corrected_total{gpu=\"0\",model=\"Card\",uuid=\"GPU-1\"} 3\n",
        "xk_gpu_throttled{gpu=\"0\",model=\"Card\",uuid=\"GPU-1\"} 1\n",
        "xk_gpu_throttle_hw_power_brake{gpu=\"0\",model=\"Card\",uuid=\"GPU-1\"} 1\n",
        "xk_gpu_throttle_sw_power_cap{gpu=\"0\",model=\"Card\",uuid=\"GPU-1\"} 0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(cards.render(), text) << "a second sample reads the same values";
}

TEST(PrometheusExposition, NoCardStillGivesEveryFamilyHeader) {
  Cards cards;
  cards.add(nullptr);
  const std::vector<std::string> lines = linesOf(cards.render());
  EXPECT_EQ(lines.size(), 40u);
  for (const std::string& line : lines) EXPECT_EQ(line[0], '#') << line;
}

TEST(PrometheusExposition, WhichReadingsCount) {
  struct Case {
    const char* what;
    std::function<void(MockCard&)> change;
    const char* metric;
    bool exported;
  };
  const Case cases[] = {
      {"estimated power", [](MockCard& c) { c.power.state = kEstimated; }, "xk_gpu_power_watts", false},
      {"estimated power hides the limit", [](MockCard& c) { c.power.state = kEstimated; }, "xk_gpu_power_limit_watts",
       false},
      {"estimated limit", [](MockCard& c) { c.power.enforced_limit_state = kEstimated; }, "xk_gpu_power_limit_watts",
       false},
      {"estimated edge temperature", [](MockCard& c) { c.temperature.state = kEstimated; },
       "xk_gpu_temperature_celsius", false},
      {"estimated hotspot", [](MockCard& c) { c.hotspot_temperature.state = kEstimated; }, "xk_gpu_hotspot_celsius",
       true},
      {"estimated voltage", [](MockCard& c) { c.core_voltage.state = kEstimated; }, "xk_gpu_core_voltage_mv", true},
      {"unavailable memory temperature", [](MockCard& c) { c.memory_temperature.state = ReadingState::unavailable; },
       "xk_gpu_memory_celsius", false},
      {"SM clock not read", [](MockCard& c) { c.clocks.sm_state = ReadingState::not_supported; },
       "xk_gpu_clock_sm_mhz", false},
      {"fan without rpm", [](MockCard& c) { c.fan_speed.rpm_state = ReadingState::not_supported; }, "xk_gpu_fan_rpm",
       false},
      {"ECC record unread, uncorrected read", [](MockCard& c) { c.ecc_counters.state = ReadingState::unavailable; },
       "xk_gpu_ecc_uncorrected_total", true},
      {"ECC record unread", [](MockCard& c) { c.ecc_counters.state = ReadingState::unavailable; },
       "xk_gpu_ecc_corrected_total", false},
      {"reason mask unknown", [](MockCard& c) { c.throttle_reasons.known = false; }, "xk_gpu_throttle_hw_thermal",
       false},
      {"reason mask unknown, software thermal", [](MockCard& c) { c.throttle_reasons.known = false; },
       "xk_gpu_throttle_sw_thermal", true},
      {"reasons unread", [](MockCard& c) { c.throttle_reasons.state = ReadingState::unavailable; }, "xk_gpu_throttled",
       false},
  };
  for (const Case& c : cases) {
    MockCard card = fullCard();
    c.change(card);
    Cards cards;
    cards.add(&card);
    EXPECT_EQ(hasSample(cards.render(), c.metric, 0), c.exported) << c.what;
  }
}

TEST(PrometheusExposition, SharedReadersOnly) {
  MockCard nvapi = fullCard();
  nvapi.aux_library = AuxLibrary::nvapi;
  MockCard adlx = fullCard();
  adlx.aux_library = AuxLibrary::adlx;
  MockCard plain = fullCard();
  Cards cards;
  cards.add(&nvapi);
  cards.add(&adlx);
  cards.add(&plain);

  const std::string all = cards.render(false);
  for (int gpu : {0, 1, 2}) EXPECT_TRUE(hasSample(all, "xk_gpu_hotspot_celsius", gpu)) << gpu;

  const std::string shared = cards.render(true);
  EXPECT_EQ(shared.find("{gpu=\"1\""), std::string::npos) << "an ADLX-served card has no line at all";
  for (const char* metric : {"xk_gpu_hotspot_celsius", "xk_gpu_memory_celsius", "xk_gpu_core_voltage_mv"}) {
    EXPECT_FALSE(hasSample(shared, metric, 0)) << metric;
    EXPECT_TRUE(hasSample(shared, metric, 2)) << metric;
  }
  EXPECT_TRUE(hasSample(shared, "xk_gpu_temperature_celsius", 0));
  EXPECT_TRUE(hasSample(shared, "xk_gpu_fan_rpm", 0));
}

TEST(PrometheusExposition, LabelValuesAreEscaped) {
  EXPECT_EQ(escapeLabelValue(R"(a"b\c)"), R"(a\"b\\c)");
  EXPECT_EQ(escapeLabelValue("one\ntwo"), R"(one\ntwo)");
  EXPECT_EQ(escapeLabelValue("plain 4090"), "plain 4090");

  MockCard card = fullCard();
  Cards cards;
  cards.add(&card, "Board \"X\" C:\\gpu", "GPU-\"u\"");
  EXPECT_NE(cards.render().find("xk_gpu_fan_percent{gpu=\"0\",model=\"Board \\\"X\\\" C:\\\\gpu\",uuid=\"GPU-\\\"u\\\"\"} 40\n"),
            std::string::npos);
}

}  // namespace
}  // namespace xk::prometheus_exposition_test
