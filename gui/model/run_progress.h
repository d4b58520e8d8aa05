// The running view's two models, rebuilt on every tick from the run display, the idle sampler's
// readings and what the controller keeps between ticks: where the run is (stages, step, activity,
// countdown or elapsed time, progress, zones under load, the stuck notice) and the live readings
// with their histories.
#pragma once

#include "gui/model/card_spec.h"
#include "gui/model/idle_sampler.h"
#include "gui/model/run_results.h"
#include "gui/model/run_state.h"
#include "modules/stage_catalog.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace xk::gui {

enum class StageState : int32_t { Done = 0, Current = 1, Pending = 2 };
enum class EtaMode : int32_t { None = 0, Countdown = 1, Elapsed = 2 };

struct StageMark {
  StageKind kind = StageKind::detect;
  std::string title;
  StageState state = StageState::Pending;
};

struct RunProgress {
  std::vector<StageMark> stages;
  std::string stage_title;
  std::string step_label;
  std::string activity_title;
  std::string activity_detail;
  std::string precision;
  std::string step_counter;
  EtaMode eta_mode = EtaMode::None;
  std::string time_text;
  std::string approx_text;
  std::string note;
  int32_t steps_done = 0;
  int32_t steps_total = 0;
  std::set<ChipZone> zones;
  std::string zone_caption;
  std::map<ChipZone, ZoneSteps> zone_steps;  // only the passed lists are filled
  std::string rate_text;
  int64_t step_errors = 0;  // errors the running step has found so far (its zones are drawn failed)
  bool stuck = false;
  bool stopping = false;
};

struct LiveTile {
  std::string label;
  bool has = false;
  std::string value_text;
  std::string unit_text;
  std::string peak_text;
  std::vector<float> series;
};

struct ReadingRow {
  std::string label;
  std::string value;
};

struct LiveReadings {
  std::vector<LiveTile> tiles;  // chip temperature, hotspot, memory temperature, power
  std::vector<ReadingRow> rows;
};

struct RunPeaks {
  float chip = 0, hotspot = 0, memory = 0, power = 0;
  bool has_chip = false, has_hotspot = false, has_memory = false, has_power = false;
};

// What the controller keeps between ticks of a run; reset when a check starts.
struct RunWatch {
  int64_t stressStartMs = 0;
  int32_t lastStepCount = 0;
  int64_t lastStepChangeMs = 0;
  std::string shownActivity;
  int64_t shownActivityMs = 0;
  RunPeaks runPeaks;
};

// The facts of one tick that buildRunProgress reads besides the display.
struct RunTick {
  int64_t clockMs = 0;  // the Stop press while stopping, else now
  int64_t stressStartMs = 0;
  bool stuck = false;
  bool stopping = false;
  int64_t nowMs = 0;  // now: the step in flight runs on while stopping, and so does its timer (0: clockMs)
};

// A check starting at startMs.
RunWatch startRunWatch(int64_t startMs);
// Seconds a step may stay silent before the stuck notice.
int64_t stuckLimitSeconds(const RunDisplay& display);
// Steps 1-4 of a tick: stress start, the shown activity (held 700 ms), the last step change; answers
// whether the run looks stuck.
bool advanceRunWatch(RunWatch& watch, const RunDisplay& display, int64_t now, bool stopRequested);

std::string stageTitle(StageKind kind);
// "mm:ss"; minutes above 99 in full.
std::string durationText(int64_t seconds);
void trackPeaks(RunPeaks& peaks, const IdleSample& sample);
RunProgress buildRunProgress(const RunDisplay& display, const std::string& shownActivity, const RunTick& tick);
LiveTile makeLiveTile(const char* labelKey, bool has, float value, bool peakSet, float peak, const char* unitKey,
                      const char* peakKey, std::vector<float> series);
LiveReadings buildLiveReadings(const IdleSample& sample, const RunPeaks& peaks, std::vector<float> edge,
                               std::vector<float> hotspot, std::vector<float> memory, std::vector<float> power);
// The low and high ends of a series' chart.
std::pair<double, double> chartRange(const std::vector<float>& series);

}  // namespace xk::gui
