// The small trackers a soak window feeds with every telemetry sample (about every 200 ms), each
// answering one question about the window: did the heaters keep the card loaded or stall
// (`SoakActivityTracker`), what power did it hold for 2 s (`PowerHoldTracker`), how steady were the
// edge temperature and the power share over the last 120 s (`PowerTrend`, for the hot gates), what
// did the module power meter read (`ModulePowerStats`). Also the timing rules of the window's tails
// and two heater-role rules. Times are seconds since the window started.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "hal/telemetry/telemetry.h"
#include "modules/soak/mma_recipe.h"

namespace xk {

// What the loop hands in with each sample.
struct HeaterProgress {
  double fp32_launches = 0;
  bool memory_heater = false;
  double memory_bytes = 0;
  bool tensor_heater = false;   // the tensor-recipe heater runs
  bool tensor_started = false;  // it was refilled at least once
  double tensor_refills = 0;
  int32_t counters = 0;         // per-heater counters that follow, at most 4
  double counter[4] = {0, 0, 0, 0};         // a heater's refill count
  double counter_time_s[4] = {0, 0, 0, 0};  // the time of its last refill
  bool codec_pause = false;     // the codec tail has begun
};

// Heater activity and stall accounting of one window (the stall watchdog). A refill interval a
// heater showed honestly (no late sample, no collapsed power) widens what the watchdog allows.
struct SoakActivityTracker {
  double active_s = 0;      // scored seconds in which the load progressed
  double scored_s = 0;
  double idle_s = 0;        // scored seconds with the power collapsed
  double starved_s = 0;     // scored seconds with power but no heater progress
  double gap_peak_s = 0;    // largest gap between two samples while scoring
  double unobserved_s = 0;  // active seconds that arrived in gaps of 2 s or more
  bool progress_seen = false;
  double first_step_s[4] = {0, 0, 0, 0};
  double widened_step_s[4] = {0, 0, 0, 0};
  double longest_step_s[4] = {0, 0, 0, 0};
  double widened_at_s = -1;
  double starved_before_widened_s = 0;
  uint32_t stalls_before_widened = 0;
  double stall_start_s = -1;
  double longest_stall_s = 0;
  int32_t stall_count = 0;  // stalls of at least 3 s
  double last_sample_s = 0;
  double last_progress = -1;
  double last_progress_s = 0;
  bool load_unseen = false;
  double low_power_s = 0;  // seconds of collapsed power in gaps under 2 s
  double counter_last[4] = {0, 0, 0, 0};
  double change_s[4] = {0, 0, 0, 0};
  double low_power_at_change_s[4] = {0, 0, 0, 0};
  double excused_s[4] = {0, 0, 0, 0};
  double step_estimate_s[4] = {0, 0, 0, 0};
  int32_t change_count[4] = {0, 0, 0, 0};
  double pause_start_s = -1;
  int32_t paused_heater = -1;
  double paused_s = 0;
  double paused_unobserved_s = 0;

  // One sample at t; `scoring` and `power_ok` are the loop's judgements of it.
  void addSample(double t, bool scoring, bool power_ok, const HeaterProgress& p);
  // Ends the open stall at `at`, counting it when it lasted at least 3 s.
  void closeStall(double at);
  // Turns an open pause (a heater merely overdue) into starved seconds and a stall from its start.
  void closePause();
  bool memoryLoadObserved() const;
  // active / scored seconds; 1 when nothing was scored.
  double activityDuty() const;
  // The refill interval the watchdog allows heater counter i: the widened one, else the first.
  double stallStep(int i) const;
  // The XK_SHOW_LOAD "[stall]" line (with its newline); `recipe_code` < 0 when no tensor recipe ran.
  std::string stallLine(int32_t gpu, const std::string& window_name, int32_t recipe_code) const;
};

// The highest power the card held for 2 s.
struct PowerHoldTracker {
  std::deque<std::pair<double, double>> readings;  // (t, W)
  double held_w = 0;

  void add(double t, double power_w);
};

// What the hot gates of the exact check read over the last 120 s, in twelve 10 s buckets.
struct HotTailReadings {
  bool full_span = false;          // readings began at least 120 s ago
  bool edge_every_bucket = false;
  double edge_spread_c = 0;        // largest bucket mean of the edge minus the smallest
  bool share_every_bucket = false;
  double share_mean = 0;           // mean power / limit
};

struct PowerTrend {
  struct Sample {
    double t = 0;
    bool edge_read = false;
    double edge_c = 0;
    bool share_read = false;
    double share = 0;
  };
  double first_s = -1;
  std::deque<Sample> samples;

  void add(double t, bool edge_read, double edge_c, bool power_read, double power_w, double limit_w);
  HotTailReadings summarize(double now) const;
};

// The module (board) power meter: read at most once a second by the loop.
struct ModulePowerStats {
  float peak_w = 0;
  std::vector<double> samples_w;  // scored readings
  float limit_w = 0;
  float default_limit_w = 0;
  double last_read_s = -1;

  void add(const ModulePowerReading& record, bool scoring);
};

// Window timing: the hot tail's length, whether the exact check overruns its deadline (0 no, 1 still
// within it, 2 past it) and how that moves the window's end and the codec start.
double hotCheckTailSeconds(double base, double hot_check_min_s, double soak_s);
int hotCheckOverrun(bool codec_started, bool check_running, double now, double deadline);
void extendWindowEnd(int overrun, double now, double tail, double& end, double& codec_start, double gap = 0.2);

// Heater roles: whether the FP32 heater runs beside the tensor recipe, and whether the memory heater
// stands in for a recipe that could not be readied.
bool fp32HeaterRuns(bool gemm_on, bool recipe_attempted, bool recipe_ready, MmaRole role);
bool memoryHeaterFallback(bool recipe_attempted, bool recipe_ready, MmaRole role);

}  // namespace xk
