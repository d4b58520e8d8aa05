// The ready and running views fed fixture models in windows of the shell's view size: their
// pictures, the colours probes read, and the "Clear" link's press area.
#include "gui/views/ready_view.h"
#include "gui/views/running_view.h"

#include "gui/kit/kit.h"
#include "hal/telemetry/host_info.h"
#include "hal/inventory/inventory.h"
#include "tests/gui/gui_test_env.h"
#include "tests/gui/model_fixtures.h"
#include "tests/gui/views/fixture_card.h"

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace xk::gui::ready_running_view_test {
namespace {

// The card with its full VBIOS version, a serial and its link read.
GpuInfo adaInfo() {
  GpuInfo g = fixtureAdaInfo();
  g.ctx.props.vbios_version = "95.02.18.80.5F";
  g.ctx.props.serial = "1324021004512";
  g.health.pcie = fixtureGen4x16Link();
  return g;
}

CardSummary fixtureSummary() {
  HostInfo host;
  host.driver_version = "550.54.14";
  IdleSample idle;
  idle.edge_c = 34;
  idle.has_edge = true;
  idle.core_mhz = 210;
  idle.has_core_mhz = true;
  idle.power_w = 21;
  idle.has_power = true;
  RunLabels labels{"", {"vram_cell", "fan"}, ""};
  CardSummary s = buildCardSummary(adaInfo(), host, adaCard(), {Conformance::matches, false}, idle, Profile::Custom, labels);
  // A minute and a half of resting power, a little above 20 W, as the idle sampler keeps it.
  for (int i = 0; i < 90; ++i) s.power_points.push_back(20 + static_cast<float>(i % 7) * 0.5f);
  return s;
}

class ReadyRunningViews : public test::GuiFacesTest {};

TEST_F(ReadyRunningViews, TheReadyViewWithALabelAndTheCustomProfileMatchesItsGoldenAndClearIsALink) {
  Fl_Double_Window window(1280, 708, "ready view");
  window.color(toColor(kWindowGround));
  auto* view = new ReadyView(0, 0, 1280, 708);
  window.end();
  int cleared = 0;
  std::vector<Profile> picked;
  view->setOnClear([&cleared] { ++cleared; });
  view->onSelect = [&picked](Profile p) { picked.push_back(p); };
  applyCardSummary(*view, fixtureSummary(), adaCard());
  test::showAndSettle(&window);
  EXPECT_EQ(test::goldenDifference(&window, "ready_view"), 0);

  // The resting board power is read and drawn as a chart under the readings: its area is filled.
  const ReadyMain::Box chart = view->main()->chartBox;
  ASSERT_GT(chart.w, 0);
  int filled = 0, traced = 0;
  for (int y = chart.y; y < chart.y + chart.h; ++y) {
    const int32_t c = test::probe(&window, chart.x + chart.w / 3, y);
    filled += c == mixRgb(kVendorMark, kWindowGround, 0.16);
    traced += c == kVendorMark;
  }
  EXPECT_GT(filled, 0);
  EXPECT_GT(traced, 0);

  ProfileOption* custom = view->option(3);
  ASSERT_NE(custom->choice, nullptr);
  EXPECT_TRUE(custom->choice->selected);
  EXPECT_EQ(test::probe(&window, custom->x() + custom->w() / 2, custom->y() + custom->h() - 4), kPanelGround);
  EXPECT_EQ(test::probe(&window, custom->x(), custom->y() + custom->h() / 2), kSecondaryText);
  ProfileOption* stress = view->option(0);
  EXPECT_EQ(test::probe(&window, stress->x() + stress->w() / 2, stress->y() + stress->h() - 4), kWindowGround);

  const ReadyMain* main = view->main();
  ASSERT_GT(main->linkW, 0);
  test::sendEvent(&window, FL_PUSH, main->linkX - 6, main->linkY + main->linkH / 2);
  test::sendEvent(&window, FL_RELEASE, main->linkX - 6, main->linkY + main->linkH / 2);
  EXPECT_EQ(cleared, 0) << "a press beside the link";
  test::sendEvent(&window, FL_PUSH, main->linkX + main->linkW / 2, main->linkY + main->linkH / 2);
  test::sendEvent(&window, FL_RELEASE, main->linkX + main->linkW / 2, main->linkY + main->linkH / 2);
  EXPECT_EQ(cleared, 1);

  test::sendEvent(&window, FL_PUSH, stress->x() + 20, stress->y() + 20);
  test::sendEvent(&window, FL_RELEASE, stress->x() + 20, stress->y() + 20);
  EXPECT_EQ(picked, std::vector<Profile>{Profile::Stress});

  // Without a label there is no link; a long name grows the column's content; without chart points
  // no chart.
  CardSummary plain = fixtureSummary();
  plain.fault_head.clear();
  plain.power_points.clear();
  applyCardSummary(*view, plain, adaCard());
  EXPECT_EQ(view->main()->linkW, 0);
  EXPECT_EQ(view->main()->chartBox.w, 0);
  const int shortName = view->main()->measure();
  plain.name = "A card whose name is long enough to wrap onto a second and a third title line in this column";
  applyCardSummary(*view, plain, adaCard());
  EXPECT_GE(view->main()->measure(), shortName + 31) << "a second title line";
  plain.profiles.resize(2);
  applyCardSummary(*view, plain, adaCard());
  EXPECT_EQ(view->option(3)->choice, nullptr);
  test::sendEvent(&window, FL_PUSH, view->option(3)->x() + 2, view->option(3)->y() + 2);
  EXPECT_EQ(picked.size(), 1u) << "an option without a choice calls nothing";
}

// A burnin step of a three-step plan, one step done, a heat window on the hotspot.
RunDisplay burninDisplay() {
  RunDisplay d;
  d.phase = 1;
  d.step = "burnin";
  d.stage = static_cast<int32_t>(StageKind::stress);
  d.step_units = {0, 1, 2, 4};
  d.step_count = 3;
  d.soak_seconds = 900;
  StepRecord check;
  check.name = "sm-check";
  check.status = Status::Pass;
  check.mark = StepMark::Passed;
  d.steps.push_back(check);
  return d;
}

LiveReadings fixtureReadings() {
  IdleSample s = fixtureLoadSample(71, 412, 2520, 1050);
  s.hotspot_c = 83;
  s.has_hotspot = true;
  RunPeaks peaks;
  trackPeaks(peaks, s);
  std::vector<float> edge, hot, power;
  for (int i = 0; i < 60; ++i) {
    edge.push_back(40 + 31 * static_cast<float>(1 - std::exp(-i / 12.0)));
    hot.push_back(edge.back() + 12);
    power.push_back(i < 3 ? 60 : 395 + static_cast<float>(i % 5) * 4);
  }
  return buildLiveReadings(s, peaks, edge, hot, {}, power);
}

// While a step finds errors its zones turn from "under load" to failed as it runs (memory, whose
// chip is not known, hatched), and the legend counts the errors so far.
TEST_F(ReadyRunningViews, TheRunningViewShowsAStepsErrorsAsItFindsThem) {
  Fl_Double_Window window(1280, 708, "running view");
  window.color(toColor(kWindowGround));
  auto* view = new RunningView(0, 0, 1280, 708);
  window.end();
  RunDisplay d = burninDisplay();
  d.step = "vram";
  d.stage = static_cast<int32_t>(StageKind::health);
  const int64_t start = 1'000'000;
  const auto memoryOutline = [&] {
    const TipZone& block = view->tips().zones.front();  // the first memory block
    return test::probe(&window, block.x, block.y + block.h / 2);
  };
  applyRunProgress(*view, buildRunProgress(d, "", {start + 10'000, start, false, false}), fixtureReadings(), adaCard(),
                   passedZones(d.steps));
  test::showAndSettle(&window);
  EXPECT_EQ(memoryOutline(), kHoverFill) << "under load, no error yet";
  EXPECT_EQ(runningOverlay(view->progress, {}).footer_value, "");

  d.step_errors = 12;
  applyRunProgress(*view, buildRunProgress(d, "", {start + 20'000, start, false, false}), fixtureReadings(), adaCard(),
                   passedZones(d.steps));
  test::settle();
  test::keepShot(&window, "running_view_errors");
  EXPECT_EQ(memoryOutline(), kError);
  const ChipOverlay overlay = runningOverlay(view->progress, {});
  EXPECT_TRUE(overlay.failed.count(ChipZone::Memory));
  EXPECT_EQ(overlay.footer_label, "errors found so far");
  EXPECT_EQ(overlay.footer_value, "12");
}

TEST_F(ReadyRunningViews, TheRunningViewDuringABurninMatchesItsGoldenWithAndWithoutTheStuckNotice) {
  Fl_Double_Window window(1280, 708, "running view");
  window.color(toColor(kWindowGround));
  auto* view = new RunningView(0, 0, 1280, 708);
  window.end();
  const RunDisplay d = burninDisplay();
  const int64_t start = 1'000'000;
  RunProgress progress = buildRunProgress(d, "hotspot temp", {start + 146'000, start, false, false});
  applyRunProgress(*view, progress, fixtureReadings(), adaCard(), passedZones(d.steps));
  test::showAndSettle(&window);
  EXPECT_EQ(test::goldenDifference(&window, "running_view"), 0);
  EXPECT_EQ(view->progress.time_text, "12:34");
  // The progress bar: steps_done x w / steps_total px, 2 px high under the header.
  int barY = -1;
  for (int y = 60; y < 200 && barY < 0; ++y) {
    if (test::probe(&window, 2, y) == kSecondaryText) barY = y;
  }
  ASSERT_GE(barY, 0);
  const int barEnd = 1 * 1280 / 3;
  EXPECT_EQ(test::probe(&window, barEnd - 1, barY), kSecondaryText);
  EXPECT_EQ(test::probe(&window, barEnd + 1, barY), kWindowGround) << "beyond the bar";
  EXPECT_EQ(test::probe(&window, barEnd + 1, barY + 1), kRule) << "the rule under the header";

  progress.stuck = true;
  applyRunProgress(*view, progress, fixtureReadings(), adaCard(), passedZones(d.steps));
  test::settle();
  EXPECT_EQ(test::goldenDifference(&window, "running_view_stuck"), 0);
  EXPECT_EQ(test::probe(&window, 8, barY + 8), mixRgb(0xFFC400, kWindowGround, 0.1));

  progress.steps_done = 5;  // above the total: a full bar
  progress.stuck = false;
  applyRunProgress(*view, progress, fixtureReadings(), adaCard(), passedZones(d.steps));
  test::settle();
  EXPECT_EQ(test::probe(&window, 1278, barY), kSecondaryText);
}

}  // namespace
}  // namespace xk::gui::ready_running_view_test
