/*
 * Keeps the running accounts of one soak window, plus the small rules that set its timing and
 * choose its heaters. In the activity tracker a scored gap is charged to active, idle, starved or
 * paused time, and a pause stays undecided until a later sample turns it into active time or into
 * a stall. The power trackers hold short histories that they trim as samples arrive. Samples must
 * come in time order, since gaps, stalls and trimming are worked out from the earlier ones.
 */
#include "modules/soak/soak_trackers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace xk {

void SoakActivityTracker::closeStall(double at) {
  if (stall_start_s < 0) return;
  const double length = at - stall_start_s;
  if (length >= 3) {
    stall_count += 1;
    longest_stall_s = std::max(longest_stall_s, length);
  }
  stall_start_s = -1;
}

void SoakActivityTracker::closePause() {
  if (pause_start_s < 0) return;
  starved_s += paused_s;
  // The stall is dated back to the start of the pause and left open; closeStall measures it once
  // the load is back.
  if (stall_start_s < 0 || pause_start_s < stall_start_s) stall_start_s = pause_start_s;
  pause_start_s = -1;
  paused_s = paused_unobserved_s = 0;
}

bool SoakActivityTracker::memoryLoadObserved() const {
  // progress_seen is set only for the tensor and memory heaters, so a window heated by FP32 alone
  // answers false.
  return progress_seen && scored_s > 0 && idle_s == 0 && starved_s == 0 && pause_start_s < 0 && gap_peak_s < 2 &&
         !load_unseen;
}

double SoakActivityTracker::activityDuty() const { return scored_s > 0 ? active_s / scored_s : 1.0; }

double SoakActivityTracker::stallStep(int i) const {
  return widened_step_s[i] > 0 ? widened_step_s[i] : first_step_s[i];
}

void SoakActivityTracker::addSample(double t, bool scoring, bool power_ok, const HeaterProgress& p) {
  // 1. The value whose rise shows progress.
  double value = p.fp32_launches;
  bool counted = false, started = false;
  if (p.tensor_heater) {
    value = p.tensor_refills;
    counted = true;
    started = p.tensor_started;
  } else if (p.memory_heater) {
    value = p.memory_bytes;
    counted = true;
  }
  // 2. The gap since the previous sample.
  const double gap = t - last_sample_s;
  last_sample_s = t;
  const bool big = gap >= 2;
  if (big) {
    // A long sampling gap proves nothing about the heaters, so it is credited to each counter and
    // later taken off its interval.
    for (double& e : excused_s) e = std::max(e, gap);
  } else if (!power_ok) {
    low_power_s += gap;
  }
  // 3.
  const bool advanced = value > last_progress;
  if (advanced) {
    last_progress = value;
    last_progress_s = t;
  }
  // last_progress starts at -1, so a first reading of 0 already counts as an advance; value > 0
  // keeps it from passing as real progress.
  if (scoring && counted && advanced && value > 0) progress_seen = true;

  // 4. Per-heater refill counters.
  const int counters = p.tensor_heater ? std::clamp(p.counters, 0, 4) : 0;
  bool late = false, any_changed = false, paused_changed = false;
  for (int i = 0; i < counters; ++i) {
    if (!(p.counter[i] > counter_last[i])) continue;
    const double step = stallStep(i);
    const double v = p.counter_time_s[i];
    const double low = low_power_s - low_power_at_change_s[i];
    const double lag = std::min(low, 3.0);
    // Up to 3 s of collapsed power is forgiven. With a step of 1.5 s a refill is late from 3 s on,
    // with 0.5 s from the 2 s floor. A late one turns the pause into starved time before step 7
    // could book it as active.
    if (step > 0 && v - change_s[i] - lag - excused_s[i] >= std::max(2 * step, 2.0)) late = true;
    const double interval = v - change_s[i];
    if (change_count[i] == 1) first_step_s[i] = interval;
    if (change_count[i] >= 2 && scoring && excused_s[i] == 0 && low < 2) {
      // Each candidate is the larger of two neighbouring intervals, and the smallest candidate is
      // kept: after a first step of 1.5, intervals of 1.8, 1.6 and 1.7 give 1.8, 1.8 and 1.7. Once
      // set, the step can shrink but not grow, so one slow refill does not loosen the watchdog.
      const double m = std::max(interval, step_estimate_s[i]);
      if (widened_step_s[i] == 0 || widened_step_s[i] > m) widened_step_s[i] = m;
      longest_step_s[i] = std::max(longest_step_s[i], interval);
      step_estimate_s[i] = interval;
    } else {
      step_estimate_s[i] = std::max(interval - lag - excused_s[i], stallStep(i));
    }
    change_count[i] += 1;
    counter_last[i] = p.counter[i];
    change_s[i] = v;
    low_power_at_change_s[i] = low_power_s;
    excused_s[i] = big ? t - v : 0;
    any_changed = true;
    if (i == paused_heater) paused_changed = true;
  }
  if (late) closePause();

  // 5.
  if (scoring && !(started || last_progress > 0)) load_unseen = true;

  // 6. Overdue and starved.
  bool usable = false;
  // The heaters' own steps are used once one of them exceeds 1 s; otherwise 2 s without progress
  // is both overdue and starved.
  if (p.tensor_heater)
    for (int i = 0; i < 4; ++i) usable = usable || stallStep(i) > 1;
  bool starved = false, overdue = false;
  int most_overdue = -1;
  if (usable) {
    double worst = -1;
    for (int i = 0; i < 4; ++i) {
      const double step = stallStep(i);
      if (step == 0) continue;
      const double due =
          t - change_s[i] - std::min(low_power_s - low_power_at_change_s[i], 3.0) - excused_s[i];
      // Starved comes after two steps, overdue after one, each with a 2 s floor: a 3 s step gives
      // 6 s and 3 s.
      if (due >= std::max(2 * step, 2.0)) starved = true;
      const double by = due - std::max(step, 2.0);
      if (by >= 0) {
        overdue = true;
        if (by > worst) {
          worst = by;
          most_overdue = i;
        }
      }
    }
  } else {
    starved = (started || last_progress > 0) && t - last_progress_s >= 2;
    overdue = starved;
  }

  // 7. A pause ends when the heater it waited for (or, for none, any heater) came back.
  if (pause_start_s >= 0 && !starved && (paused_heater < 0 ? any_changed : paused_changed)) {
    // The wait proved harmless, so its seconds become active time, and a stall already open ends
    // where the pause began.
    active_s += paused_s;
    unobserved_s += paused_unobserved_s;
    paused_s = paused_unobserved_s = 0;
    const double began = pause_start_s;
    pause_start_s = -1;
    closeStall(began);
  }
  // 8.
  if (counters > 0 && power_ok && !overdue && stall_start_s >= 0 && t - stall_start_s < 3) stall_start_s = -1;

  if (!scoring) {
    // 9.
    if (!power_ok && !big) closePause();
    if (counted && advanced && power_ok && !starved && pause_start_s < 0) closeStall(t);
    if (p.codec_pause) closePause();
  } else {
    // 10.
    scored_s += gap;
    gap_peak_s = std::max(gap_peak_s, gap);
    // 1 means no refill since the last sample, 2 overdue, 3 starved. State 1 is normal between
    // refills and counts as active, unless a stall is open: then a refill has to show that the
    // load is back.
    int state = 0;
    if (starved) {
      state = 3;
    } else if (counters > 0 && overdue) {
      state = 2;
    } else if (counters > 0 && !any_changed) {
      state = 1;
    }
    if (!power_ok || state == 3) {
      if (!big) closePause();
      if (!power_ok) {
        idle_s += gap;
      } else {
        starved_s += gap;
      }
      if (stall_start_s < 0) stall_start_s = t;
    } else if (state == 2 || (state == 1 && stall_start_s >= 0)) {
      if (pause_start_s < 0) {
        pause_start_s = t;
        paused_heater = most_overdue;
      }
      paused_s += gap;
      if (big) paused_unobserved_s += gap;
    } else {
      active_s += gap;
      if (big) unobserved_s += gap;
      closeStall(t);
    }
  }
  // 11.
  if (widened_at_s < 0) {
    bool widened = false;
    for (int i = 0; i < 4; ++i) widened = widened || stallStep(i) > 1;
    if (widened) {
      // Taken once, so the stall line can show what was charged up to the moment a step first
      // exceeded 1 s.
      widened_at_s = t;
      starved_before_widened_s = starved_s;
      stalls_before_widened = static_cast<uint32_t>(stall_count);
    }
  }
}

std::string SoakActivityTracker::stallLine(int32_t gpu, const std::string& window_name, int32_t recipe_code) const {
  std::string steps;
  if (recipe_code >= 0) steps += " own recipe " + std::to_string(recipe_code);
  char part[128];
  for (int i = 0; i < 4; ++i) {
    if (!(first_step_s[i] > 0)) continue;
    std::snprintf(part, sizeof(part), " s%d first %.2f step %.2f..%.2f", i, first_step_s[i], stallStep(i),
                  longest_step_s[i]);
    steps += part;
  }
  char line[512];
  std::snprintf(line, sizeof(line),
                "[stall] gpu %d %s:%s; widened at %.2f s, before it starved %.2f s, %d stall(s); duty %.4f, starved "
                "%.2f s, idle %.2f s, %d stall(s), longest %.1f s, gap %.2f s\n",
                gpu, window_name.empty() ? "soak" : window_name.c_str(), steps.c_str(), widened_at_s,
                starved_before_widened_s, static_cast<int>(stalls_before_widened), activityDuty(), starved_s, idle_s,
                stall_count, longest_stall_s, gap_peak_s);
  return line;
}

void PowerHoldTracker::add(double t, double power_w) {
  readings.emplace_back(t, power_w);
  // The 1e-9 lets a reading taken exactly 2 s ago count despite rounding. One reading at or before
  // that point stays in front; without it the history does not yet cover 2 s and no hold is taken.
  const double span_start = t - 2 + 1e-9;
  while (readings.size() > 1 && readings[1].first <= span_start) readings.pop_front();
  if (readings.front().first <= span_start) {
    double least = readings.front().second;
    for (const auto& r : readings) least = std::min(least, r.second);
    held_w = std::max(held_w, least);
  }
}

void PowerTrend::add(double t, bool edge_read, double edge_c, bool power_read, double power_w, double limit_w) {
  if (first_s < 0) first_s = t;
  Sample s;
  s.t = t;
  s.edge_read = edge_read;
  s.edge_c = edge_c;
  // Without a positive limit no share is stored, which avoids dividing by zero; 285 W of 300 W
  // gives 0.95.
  if (power_read && limit_w > 0) {
    s.share_read = true;
    s.share = power_w / limit_w;
  }
  samples.push_back(s);
  while (!samples.empty() && samples.front().t < t - 120) samples.pop_front();
}

HotTailReadings PowerTrend::summarize(double now) const {
  HotTailReadings r;
  r.full_span = first_s >= 0 && first_s <= now - 120;
  const double from = now - 120;
  double edge_sum[12] = {}, share_total = 0;
  int edge_n[12] = {}, share_n[12] = {}, shares = 0;
  for (const Sample& s : samples) {
    if (s.t < from) continue;
    // With now = 300, a sample at 205 falls in bucket floor(25 / 10) = 2; one at exactly 300 would
    // give 12 and is clamped to 11.
    const int bucket = std::min(11, static_cast<int>(std::floor((s.t - from) / 10)));
    if (s.edge_read) {
      edge_sum[bucket] += s.edge_c;
      edge_n[bucket] += 1;
    }
    if (s.share_read) {
      share_n[bucket] += 1;
      share_total += s.share;
      shares += 1;
    }
  }
  r.edge_every_bucket = std::all_of(std::begin(edge_n), std::end(edge_n), [](int n) { return n > 0; });
  // With a bucket empty the spread stays 0, which looks like a perfectly steady card, so
  // edge_every_bucket has to be read first.
  if (r.edge_every_bucket) {
    double lo = edge_sum[0] / edge_n[0], hi = lo;
    for (int b = 1; b < 12; ++b) {
      lo = std::min(lo, edge_sum[b] / edge_n[b]);
      hi = std::max(hi, edge_sum[b] / edge_n[b]);
    }
    r.edge_spread_c = hi - lo;
  }
  r.share_every_bucket = std::all_of(std::begin(share_n), std::end(share_n), [](int n) { return n > 0; });
  if (r.share_every_bucket) r.share_mean = share_total / shares;
  return r;
}

void ModulePowerStats::add(const ModulePowerReading& record, bool scoring) {
  if (record.state != ReadingState::collected) return;
  const float power = record.average_w.value;
  // The peak takes in unscored readings too, unlike samples_w.
  peak_w = std::max(peak_w, power);
  if (scoring) samples_w.push_back(power);
  if (record.current_limit_w.state == ReadingState::collected) limit_w = record.current_limit_w.value;
  if (record.default_limit_w.state == ReadingState::collected) default_limit_w = record.default_limit_w.value;
}

double hotCheckTailSeconds(double base, double hot_check_min_s, double soak_s) {
  if (base <= 0) return 0;
  // The check's minimum is capped at a quarter of the soak but never cuts the base: base 20 and
  // minimum 60 give 30 for a 120 s soak and 20 for a 40 s one.
  return std::max(base, std::min(hot_check_min_s, 0.25 * soak_s));
}

int hotCheckOverrun(bool codec_started, bool check_running, double now, double deadline) {
  if (codec_started || !check_running) return 0;
  return now < deadline ? 1 : 2;
}

void extendWindowEnd(int overrun, double now, double tail, double& end, double& codec_start, double gap) {
  if (overrun == 1) {
    // Keeps the codec start at least `gap` ahead while the check runs: now 100, tail 10 and end
    // 105 give end 110.2 and codec start 100.2.
    end = std::max(end, now + tail + gap);
    codec_start = end - tail;
  } else if (overrun == 2) {
    end = now;
    // Lies past the new end, so the codec tail does not begin in a window that is closing.
    codec_start = now + 1;
  }
}

bool fp32HeaterRuns(bool gemm_on, bool recipe_attempted, bool recipe_ready, MmaRole role) {
  // A ready Die recipe replaces the FP32 heater; one that failed brings it in even with gemm_on
  // false. For other roles gemm_on alone decides.
  return (gemm_on || (recipe_attempted && role == MmaRole::Die)) && (!recipe_ready || role != MmaRole::Die);
}

bool memoryHeaterFallback(bool recipe_attempted, bool recipe_ready, MmaRole role) {
  // A failed Die recipe is left out because fp32HeaterRuns already covers it.
  return recipe_attempted && !recipe_ready && role != MmaRole::Die;
}

}  // namespace xk
