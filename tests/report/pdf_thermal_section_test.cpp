// "Thermal and power", read back through pdftotext.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "report/pdf_report.h"
#include "tests/report/pdf_text.h"

namespace xk::pdf_thermal_section_test {
namespace {

using nlohmann::json;

// The entries become the per_gpu list of one burnin module, so a test states just the cards'
// metrics.
std::string thermalText(json entries) {
  const json doc = {{"schema_version", "1.66"}, {"modules", {{{"module", "burnin"}, {"per_gpu", entries}}}}};
  // No end marker is passed, so the section runs to the page footer that sectionOf adds to its
  // ends; a section printed after this one would show up in the compared text.
  return test::sectionOf(test::reportText(doc), "Thermal and power", {});
}

// Covers the choice of card and the wording of each row when all its metrics are there.
TEST(PdfThermalSection, RowsOfTheHottestCard) {
  // Both cards peak at 88 on the hotspot, so the edge peak decides: 75 on GPU 1 beats 70 on GPU 0.
  // The cooler card comes first, so taking the first entry would fail.
  const json cool = {{"gpu_index", 0}, {"metrics", {{"hotspot_c_peak", 88}, {"edge_c_peak", 70}}}};
  // Values worked out from these: 240 W of 300 W is 80%, 125 s is 2 min 05 s, and the fractions
  // 0.25 and 0.1 are 25% and 10%. A fan at 0 rpm while commanded to 60% gets the dead-fan wording.
  const json hot = {{"gpu_index", 1},
                    {"metrics",
                     {{"hotspot_c_peak", 88},
                      {"hotspot_c_mean", 84},
                      {"edge_c_peak", 75},
                      {"slowdown_c", 90},
                      {"memory_c_peak", 80},
                      {"power_w_mean", 240},
                      {"power_limit_w", 300},
                      {"soak_s_sum", 125},
                      {"fan_rpm_peak", 0},
                      {"fan_pct_peak", 60},
                      {"throttle_thermal_frac", 0.25},
                      {"throttle_power_cap_frac", 0.1}}}};
  EXPECT_EQ(thermalText({cool, hot}),
            "Thermal and power These readings are GPU 1: of the 2 cards in this run, no other read a higher peak hotspot "
            "temperature (ties are broken by the peak edge temperature, then by the peak power). Soak ran for 2 min 05 s "
            "Power drawn (sustained) 240 W 80% of the card's 300 W limit Hotspot temperature (peak) 88 \xC2\xB0" "C mean 84 \xC2\xB0" "C "
            "\xC2\xB7 the hottest point on the die Memory temperature (peak) 80 \xC2\xB0" "C Edge temperature (peak) 75 \xC2\xB0" "C the card "
            "slows itself at 90 \xC2\xB0" "C Fan (peak) 0 rpm commanded 60% but never turned -- the fan or its tachometer is dead "
            "Driver throttle reasons temperature 25% of the program's samples (a driver thermal flag) its power limit "
            "10% of the program's samples (the driver's power-cap flag)");
}

// "None" is a claim about both flags, so it needs both fractions present and zero. A hardware
// brake fraction of 0.2 withholds it, and as zero fractions print nothing themselves, the section
// is then empty.
TEST(PdfThermalSection, ThrottleNoneNeedsBothFractionsAndNoBrake) {
  struct Case {
    json metrics;
    std::string text;
  } cases[] = {
      {{{"throttle_thermal_frac", 0}, {"throttle_power_cap_frac", 0}},
       "Thermal and power Driver throttle reasons none neither the thermal nor the power-cap flag was set in any of the "
       "program's samples"},
      {{{"throttle_thermal_frac", 0}, {"throttle_power_cap_frac", 0}, {"throttle_hardware_brake_frac", 0.2}}, ""},
      {{{"throttle_thermal_frac", 0}, {"fan_pct_peak", 45}}, "Thermal and power Fan (peak) 45%"},
  };
  // Each case is a single entry without a gpu_index, and the sentence naming the chosen card is
  // not expected.
  for (const auto& c : cases) EXPECT_EQ(thermalText({{{"metrics", c.metrics}}}), c.text) << c.metrics.dump();
  // No entries at all must give no heading either.
  EXPECT_EQ(thermalText(json::array()), "");
}

}  // namespace
}  // namespace xk::pdf_thermal_section_test
