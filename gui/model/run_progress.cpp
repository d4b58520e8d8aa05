/*
 * Turns the state of a run at one tick into texts, zones and tiles ready to draw. startRunWatch
 * seeds the memory kept between ticks, and advanceRunWatch updates it and answers whether the run
 * looks stuck. The shown activity and stress start held there are what buildRunProgress expects as
 * arguments, so the watch has to be advanced first. Separately, trackPeaks folds samples into
 * maxima that buildLiveReadings puts beside the current values. Nothing here keeps state of its
 * own; the caller owns the watch and the peaks.
 */
#include "gui/model/run_progress.h"

#include "core/texts.h"
#include "gui/model/phase_texts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace xk::gui {
namespace {

constexpr int64_t kActivityHoldMs = 700;

bool isStress(const RunDisplay& d) { return d.stage == static_cast<int32_t>(StageKind::stress); }

// The translated text is itself the printf format, so the key's text must hold exactly one
// conversion for a double. Output beyond 63 characters is cut.
std::string format1(const char* key, double value) {
  char text[64];
  std::snprintf(text, sizeof text, tr(key), value);
  return text;
}

}  // namespace

// The step-change time must start at startMs: left at 0, the silence would be measured from clock
// zero and the first named step would look stuck.
RunWatch startRunWatch(int64_t startMs) {
  RunWatch watch;
  watch.lastStepChangeMs = startMs;
  return watch;
}

int64_t stuckLimitSeconds(const RunDisplay& d) {
  // A soak of 600 s gives 1200 + 180 = 1380 s, and one of 3600 s gives 3780 s. Stress without a
  // soak length falls through to 240 s.
  if (isStress(d) && d.soak_seconds > 0) return std::max<int64_t>(d.soak_seconds, 1200) + 180;
  return 240;
}

bool advanceRunWatch(RunWatch& w, const RunDisplay& d, int64_t now, bool stopRequested) {
  if (d.phase == 1 && isStress(d)) {
    // Zero means "not in stress", so only the first stress tick stores the time. Leaving the stage
    // clears it, and a later stress stage counts afresh.
    if (w.stressStartMs == 0) w.stressStartMs = now;
  } else {
    w.stressStartMs = 0;
  }
  // With nothing shown, a new activity is taken at once; otherwise the old one stays for the hold
  // time. Shown at 1000 ms, it can be replaced from 1700 ms on, also by an empty activity. One
  // that comes and goes between those times is not displayed.
  const bool take = w.shownActivity.empty() ? !d.activity.empty()
                                            : d.activity != w.shownActivity && now - w.shownActivityMs >= kActivityHoldMs;
  if (take) {
    w.shownActivity = d.activity;
    w.shownActivityMs = now;
  }
  const auto done = static_cast<int32_t>(d.steps.size());
  if (done != w.lastStepCount) {
    w.lastStepCount = done;
    w.lastStepChangeMs = now;
  }
  // The division drops part seconds and the comparison is strict: with a limit of 240, a silence
  // of 240999 ms is still accepted and 241000 ms is stuck.
  return d.phase == 1 && !d.step.empty() && !stopRequested && (now - w.lastStepChangeMs) / 1000 > stuckLimitSeconds(d);
}

std::string stageTitle(StageKind kind) { return tr((std::string("stage.") + stageKindName(kind)).c_str()); }

// Expects a non-negative count; both calls in buildRunProgress see to that. 3725 gives "62:05", as
// minutes do not roll over into hours.
std::string durationText(int64_t seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld", static_cast<long long>(seconds / 60),
                static_cast<long long>(seconds % 60));
  return text;
}

// The first reading replaces the default 0 instead of being compared with it, so a peak below zero
// is kept correctly. A missing reading leaves its peak alone.
void trackPeaks(RunPeaks& p, const IdleSample& s) {
  const auto raise = [](float& peak, bool& set, bool has, float value) {
    if (!has) return;
    peak = set ? std::max(peak, value) : value;
    set = true;
  };
  raise(p.chip, p.has_chip, s.has_edge, s.edge_c);
  raise(p.hotspot, p.has_hotspot, s.has_hotspot, s.hotspot_c);
  raise(p.memory, p.has_memory, s.has_memory_c, s.memory_c);
  raise(p.power, p.has_power, s.has_power, s.power_w);
}

RunProgress buildRunProgress(const RunDisplay& d, const std::string& shownActivity, const RunTick& tick) {
  RunProgress p;
  const auto current = static_cast<StageKind>(d.stage);
  for (StageKind kind : {StageKind::detect, StageKind::performance, StageKind::stress, StageKind::health,
                         StageKind::report}) {
    // Detect and report are listed for every run; the stages between them only when step_units
    // holds their number.
    const bool planned = kind == StageKind::detect || kind == StageKind::report ||
                         std::find(d.step_units.begin(), d.step_units.end(), static_cast<int32_t>(kind)) !=
                             d.step_units.end();
    if (!planned) continue;
    // Done and Pending follow from comparing enum numbers, so the values of StageKind must rise in
    // the order the stages run.
    const StageState state = kind == current ? StageState::Current
                             : static_cast<int32_t>(kind) < d.stage ? StageState::Done
                                                                     : StageState::Pending;
    p.stages.push_back({kind, stageTitle(kind), state});
  }
  p.stage_title = stageTitle(current);
  if (!d.step.empty()) {
    const std::string key = "tldr.step." + d.step;
    const char* text = tr(key.c_str());
    // Getting the key itself back counts as having no translation, and the raw step name is shown
    // instead.
    p.step_label = key == text ? d.step : std::string(text);
  }

  // A heating activity takes precedence over the step's own zones. When it names several axes,
  // memory wins over edge and hotspot, and power is used only when it stands alone.
  const HeatAxes axes = heatWindowAxes(shownActivity);
  if (axes.edge || axes.hotspot || axes.memory || axes.power) {
    p.activity_title = tr("gui.run.heating");
    if (axes.memory) {
      p.activity_detail = tr("gui.run.heat_memory");
      p.zones = {ChipZone::Memory};
    } else if (axes.edge || axes.hotspot) {
      p.activity_detail = tr("gui.run.heat_chip");
      p.zones = {ChipZone::Compute, ChipZone::Graphics};
    } else {
      p.activity_detail = tr("gui.run.heat_power");
      p.zones = {ChipZone::Power};
    }
  } else {
    const std::string explanation = phaseExplanation(d.step, shownActivity);
    if (!explanation.empty()) {
      p.activity_title = tr("gui.run.precision");
      p.precision = phaseDisplayName(d.step, shownActivity);
      p.activity_detail = p.precision + " (" + explanation + ")";
    }
    if (!d.step.empty()) p.zones = stepLoadZones(d.step);
  }

  const LiveTelemetry& live = d.live;
  if (live.has_rate && live.rate_unit[0] != '\0') {
    // strnlen stops at the array's end, so a unit that fills the array without a zero byte is
    // still read within bounds.
    const std::string unit(live.rate_unit, strnlen(live.rate_unit, sizeof live.rate_unit));
    const bool bytes = unit.find("B/s") != std::string::npos;
    // A unit with "B/s" is hidden when the step also loads the Link zone; other units must contain
    // "iB". Either way the Memory zone has to be under load. "GiB/s" thus appears for a
    // memory-only step, but not for one that loads Memory and Link.
    const bool shown = bytes ? !p.zones.count(ChipZone::Link) : unit.find("iB") != std::string::npos;
    if (shown && p.zones.count(ChipZone::Memory)) {
      char text[64];
      std::snprintf(text, sizeof text, live.rate >= 100 ? "%.0f %s" : "%.1f %s", live.rate, unit.c_str());
      p.rate_text = text;
    }
  }

  p.step_errors = d.step_errors;
  p.stuck = tick.stuck;
  p.stopping = tick.stopping;
  // Must come after the rate, which needs the zones, and before the caption, which is left empty
  // without them.
  if (p.stopping) p.zones.clear();
  if (!p.zones.empty()) p.zone_caption = upperStep(d.step);
  for (auto& [zone, steps] : zoneCoverage(d.steps)) {
    if (!steps.passed.empty()) p.zone_steps[zone].passed = steps.passed;
  }

  p.steps_done = static_cast<int32_t>(d.steps.size());
  p.steps_total = d.step_count;
  if (p.steps_total > 0) {
    char text[64];
    // Counts the step in flight: 3 finished of 8 reads as step 4. The minimum keeps it at 8 once
    // all 8 are finished.
    std::snprintf(text, sizeof text, tr("gui.run.step_of"), std::min(p.steps_done + 1, p.steps_total), p.steps_total);
    p.step_counter = text;
  }

  if (isStress(d) && d.soak_seconds > 0 && tick.stressStartMs > 0) {
    p.eta_mode = EtaMode::Countdown;
    // The expected heating time, when known, replaces the full soak length. With 600 s planned and
    // 90.5 s gone, 509.5 s remain, which rounds up to 510 and shows "08:30"; rounding up also
    // avoids "00:00" while time is left.
    const double planned = d.expected_heat_s > 0 ? d.expected_heat_s : d.soak_seconds;
    const double remaining = planned - static_cast<double>(tick.clockMs - tick.stressStartMs) / 1000.0;
    if (remaining > 0) {
      p.time_text = durationText(static_cast<int64_t>(std::ceil(remaining)));
      p.approx_text = tr("gui.run.about");
      p.note = tr(d.adaptive ? "gui.run.expected_adaptive" : "gui.run.expected");
    } else {
      p.time_text = tr("gui.run.finishing");
      p.note = tr("gui.run.finishing_note");
    }
  } else if (d.step_started_ms > 0) {
    p.eta_mode = EtaMode::Elapsed;
    const int64_t stepClock = tick.nowMs > 0 ? tick.nowMs : tick.clockMs;
    // Clamped at zero, since a start stamp later than the tick's clock would give a negative time.
    p.time_text = durationText(std::max<int64_t>(0, (stepClock - d.step_started_ms) / 1000));
    p.note = tr("gui.run.on_step");
  }
  // Set last so that it replaces the note of either timer mode.
  if (p.stopping) p.note = tr("gui.run.stopping");
  return p;
}

LiveTile makeLiveTile(const char* labelKey, bool has, float value, bool peakSet, float peak, const char* unitKey,
                      const char* peakKey, std::vector<float> series) {
  LiveTile tile;
  tile.label = tr(labelKey);
  tile.has = has;
  // Without a current reading only the label is filled: an earlier peak and the history are left
  // out too.
  if (!has) return tile;
  char text[64];
  std::snprintf(text, sizeof text, "%.0f", value);
  tile.value_text = text;
  tile.unit_text = tr(unitKey);
  if (peakSet) tile.peak_text = format1(peakKey, peak);
  tile.series = std::move(series);
  return tile;
}

// The four tiles are present even without readings, so their positions stay fixed, while a row is
// added only for a reading that exists. Core voltage arrives in millivolts: 875 becomes 0.875.
LiveReadings buildLiveReadings(const IdleSample& s, const RunPeaks& p, std::vector<float> edge,
                               std::vector<float> hotspot, std::vector<float> memory, std::vector<float> power) {
  LiveReadings r;
  r.tiles.push_back(makeLiveTile("gui.result.temp_chip", s.has_edge, s.edge_c, p.has_chip, p.chip, "gui.run.c_now",
                                 "gui.run.peak_c", std::move(edge)));
  r.tiles.push_back(makeLiveTile("gui.result.temp_hot", s.has_hotspot, s.hotspot_c, p.has_hotspot, p.hotspot,
                                 "gui.run.c_now", "gui.run.peak_c", std::move(hotspot)));
  r.tiles.push_back(makeLiveTile("gui.result.temp_mem", s.has_memory_c, s.memory_c, p.has_memory, p.memory,
                                 "gui.run.c_now", "gui.run.peak_c", std::move(memory)));
  r.tiles.push_back(makeLiveTile("gui.result.power", s.has_power, s.power_w, p.has_power, p.power, "gui.run.w_now",
                                 "gui.result.peak_w", std::move(power)));
  if (s.has_core_mhz) r.rows.push_back({tr("telemetry.clock"), format1("pdf.unit.mhz", s.core_mhz)});
  if (s.has_fan) r.rows.push_back({tr("gui.ready.fan"), format1("gui.result.rpm", s.fan)});
  if (s.has_core_mv) r.rows.push_back({tr("gui.run.voltage"), format1("gui.run.volts", s.core_mv / 1000.0)});
  return r;
}

std::pair<double, double> chartRange(const std::vector<float>& series) {
  if (series.empty()) return {0, 0};
  const auto [lowest, highest] = std::minmax_element(series.begin(), series.end());
  const double lo = *lowest, hi = *highest;
  // The span is the largest of the data's spread, a tenth of the highest value and 2, and 0.6 of
  // it goes to each side of the middle. Values from 60 to 70 give 65 ± 6, so 59 to 71; a flat 50
  // gives 47 to 53 instead of a range of no height.
  const double half = 0.6 * std::max({hi - lo, 0.1 * std::fabs(hi), 2.0});
  const double low = std::floor((lo + hi) / 2 - half), high = std::ceil((lo + hi) / 2 + half);
  // Data without negative values gets no negative axis: the range moves up to start at 0 with its
  // height kept. Values from 0 to 1 give -1 to 2, returned as 0 to 3.
  if (low < 0 && lo >= 0) return {0, high - low};
  return {low, high};
}

}  // namespace xk::gui
