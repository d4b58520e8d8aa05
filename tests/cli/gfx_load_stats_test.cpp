/*
 * Checks how GfxLoadStats turns telemetry ticks into a live line and a closing summary. A mock
 * card plays back a fixed list of board powers, and the flag passed to tick marks a warm-up
 * reading. Warm-up readings count towards the peaks but not the summary's means, and a reading far
 * above the limit is dropped, so the order of the script decides the expected figures.
 */
#include "cli/gfx_load_stats.h"

#include <deque>

#include <gtest/gtest.h>

#include "hal/telemetry/mock_telemetry.h"

namespace xk::gfx_load_stats_test {
namespace {

// A card whose board power follows a script, one reading a tick, against a 450 W limit.
class ScriptedPower : public MockTelemetry {
 public:
  ScriptedPower(MockCard card, std::deque<float> watts) : MockTelemetry(std::move(card)), m_watts(std::move(watts)) {}
  // Each call uses up one scripted value, so the expected figures hold only while a tick reads
  // power once. After the script ends it reports 0 W, still as a collected reading.
  PowerReading power() override {
    PowerReading p;
    p.power_w = m_watts.empty() ? 0 : m_watts.front();
    if (!m_watts.empty()) m_watts.pop_front();
    p.state = ReadingState::collected;
    p.enforced_limit_w = 450;
    p.enforced_limit_state = ReadingState::collected;
    return p;
  }

 private:
  std::deque<float> m_watts;
};

MockCard hotspotOnly() {
  MockCard card;
  card.hotspot_temperature = Reading{70, ReadingState::collected};
  card.core_voltage = UintReading{800, ReadingState::collected};
  return card;
}

TEST(GfxLoadStats, SpikesAreDroppedAndTheWarmUpIsKeptOutOfTheMeans) {
  ScriptedPower card(hotspotOnly(), {400, 300, 800, 200});
  GfxLoadStats st;
  st.tick(card, true);  // warm: a peak, not a mean
  EXPECT_NE(st.liveLine().find("load: 400 W / 450 W cap (88%)  mean 400  peak 400"), std::string::npos) << st.liveLine();
  st.tick(card, false);
  const SampleValues spike = st.tick(card, false);  // 800 W > 1.5 x 450 W
  EXPECT_EQ(spike.count("power_w"), 0u);
  // The spike is above 675 W, so the line still shows 300 W. The mean has moved from the warm-up's
  // 400 to the sustained 300, and 66.7% is cut to 66.
  EXPECT_NE(st.liveLine().find("load: 300 W / 450 W cap (66%)  mean 300  peak 400"), std::string::npos) << st.liveLine();
  st.tick(card, false);
  const std::string summary = st.summary(10, 2.0, false, "");
  EXPECT_NE(summary.find("Rendered 10 frames in 2.0 s (5.0 fps).\n"), std::string::npos) << summary;
  // Only 300 and 200 enter the mean: 500 / 2 = 250 W, 55.6% of the cap. The summary rounds, so the
  // 400 W peak is 89% here and 88% in the live line.
  EXPECT_NE(summary.find("Board power: sustained mean 250 W, peak 400 W  /  cap 450 W  (mean 56%, peak 89% of cap)\n"),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("Temps: edge peak 0 C, hotspot/junction peak 70 C\n"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("concentration"), std::string::npos) << summary;
  EXPECT_NE(summary.find("Load: VDDC mean 800 / peak 800 mV\n"), std::string::npos) << summary;
}

TEST(GfxLoadStats, ARunShorterThanTheWarmUpHasNoPowerLine) {
  // The mean is (300 + 311) / 2 = 305.5, shown as 306.
  ScriptedPower card(hotspotOnly(), {300, 311});
  GfxLoadStats st;
  st.tick(card, true);
  st.tick(card, true);
  // The live mean is the warm-up's own mean, not its last reading.
  EXPECT_NE(st.liveLine().find("load: 311 W / 450 W cap (69%)  mean 306  peak 311"), std::string::npos) << st.liveLine();
  const std::string summary = st.summary(3, 1.0, false, "");
  EXPECT_EQ(summary.find("Board power"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("Min SM clock"), std::string::npos) << summary;
  EXPECT_NE(summary.find("Temps: edge peak 0 C, hotspot/junction peak 70 C\n"), std::string::npos) << summary;
}

}  // namespace
}  // namespace xk::gfx_load_stats_test
