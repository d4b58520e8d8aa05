#include "gui/model/run_state.h"

#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace xk::gui::run_state_test {
namespace {

LiveTelemetry reading(float edge, float power) {
  LiveTelemetry r;
  r.edge_c = edge;
  r.has_edge = true;
  r.power_w = power;
  r.has_power = true;
  return r;
}

TEST(RunState, AReadingWithoutALabelUpdatesOnlyThePeaks) {
  GuiRunState state;
  LiveTelemetry labelled = reading(60, 300);
  labelled.has_rate = true;
  labelled.rate = 82.5;
  std::memcpy(labelled.rate_unit, "TFLOP/s", 8);
  std::memcpy(labelled.rate_label, "FP16 TENSOR CORE", 16);  // all sixteen bytes, no zero
  recordLiveTelemetry(state, labelled);
  recordLiveTelemetry(state, reading(70, 250));
  EXPECT_EQ(state.m_live_value, 82.5);
  EXPECT_EQ(state.m_live_unit, "TFLOP/s");
  EXPECT_EQ(state.m_live_label, "FP16 TENSOR CORE");
  EXPECT_EQ(state.m_live_count, 1);
  EXPECT_EQ(state.m_live.edge_c, 70);
  EXPECT_EQ(state.m_peaks.edge_peak, 70);
  EXPECT_EQ(state.m_peaks.power_peak, 300);
  EXPECT_EQ(state.m_peaks.power_sum, 550);
  EXPECT_EQ(state.m_peaks.power_count, 2);
  EXPECT_FALSE(state.m_peaks.has_hotspot);
}

TEST(RunState, TheAuxiliaryEdgeReadingWinsForTheEdgePeak) {
  GuiRunState state;
  LiveTelemetry r = reading(90, 100);
  r.precise_edge_c = 55;
  r.has_precise_edge = true;
  recordLiveTelemetry(state, r);
  EXPECT_EQ(state.m_peaks.edge_peak, 55);
}

TEST(RunState, EventsQueuedWithoutATimeAreStampedNow) {
  GuiRunState state;
  const int64_t before = unixNowMs();
  GuiEvent unstamped;
  pushGuiEvent(state, std::move(unstamped));
  GuiEvent stamped;
  stamped.at_ms = 1234;
  pushGuiEvent(state, std::move(stamped));
  ASSERT_EQ(state.m_events.size(), 2u);
  EXPECT_GE(state.m_events[0].at_ms, before);
  EXPECT_LE(state.m_events[0].at_ms, unixNowMs());
  EXPECT_EQ(state.m_events[1].at_ms, 1234);
}

TEST(RunState, DestroyingTheStateWaitsForItsWorker) {
  bool finished = false;
  {
    auto state = std::make_unique<GuiRunState>();
    state->m_running = true;
    state->m_worker = std::thread([&finished, s = state.get()] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished = true;
      s->m_running = false;
    });
  }
  EXPECT_TRUE(finished);
}

TEST(RunState, UploadPolicyAndProfiles) {
  struct Case {
    bool cli, saved;
    bool local;
    const char* url;
  };
  for (const Case& c : {Case{false, false, false, "https://r.example"}, Case{true, false, true, ""},
                        Case{false, true, true, ""}, Case{true, true, true, ""}}) {
    const UploadPolicy p = uploadPolicy(c.cli, c.saved, "https://r.example");
    EXPECT_EQ(p.local_only, c.local);
    EXPECT_EQ(p.server_url, c.url);
  }
  EXPECT_EQ(profileNameList(), "stress|diagnostic|endurance|custom");
}

TEST(RunState, TheSavedLocalOnlySettingIsReadFromTheStore) {
  test::ScratchDir store;
  setenv("XK_DATA_DIR", store.path().c_str(), 1);
  EXPECT_FALSE(savedLocalOnly());
  store.write("local_only", "on\n");
  EXPECT_TRUE(savedLocalOnly());
  store.write("local_only", "off\n");
  EXPECT_FALSE(savedLocalOnly());
  unsetenv("XK_DATA_DIR");
}

}  // namespace
}  // namespace xk::gui::run_state_test
