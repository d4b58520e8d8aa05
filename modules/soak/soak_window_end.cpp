/*
 * Moves the end of a running soak window as samples arrive. SoakWindowEnd holds the end and the
 * start of the two tails counted back from it, and the same object is passed along on every call.
 * SoakWindowDetectors::addSample can bring that end nearer, while HotCheckWait::onPass hands it to
 * extendWindowEnd, which may push it later. GraphicsTopUp keeps its own running mean and leaves
 * the end alone.
 */
#include "modules/soak/soak_window_end.h"

#include <algorithm>
#include <cstdio>

#include "core/work_scale.h"
#include "modules/soak/soak_injectors.h"
#include "modules/soak/soak_trackers.h"

namespace xk {

PlateauTimes plateauTimes(double work_scale, double least_hold_s) {
  PlateauTimes t;
  t.min_s = scaleRepetition(soakRepetition("plateau_min_s").value, work_scale, kLeastPlateauWindowS);
  t.window_s = scaleRepetition(soakRepetition("plateau_window_s").value, work_scale, kLeastPlateauWindowS);
  t.hold_s = scaleRepetition(soakRepetition("plateau_hold_s").value, work_scale, least_hold_s);
  // With a base window of 120 s, a scaled window of 12 s gives 0.1, which turns a 0.75 C rise into
  // 0.075 C.
  t.spread_share = t.window_s / soakRepetition("plateau_window_s").value;
  return t;
}

double hotCheckBaseSeconds(bool load_auto, bool max_power, double soak_s, int32_t sm_count) {
  if (!load_auto || max_power) return 0;
  // A 60 s soak with 64 units gives 9 + 2 = 11 s; a 600 s soak gives 92 s and is cut to 15 s.
  return std::clamp(0.15 * soak_s + sm_count / 32.0, 5.0, 15.0);
}

SoakWindowEnd SoakWindowEnd::planned(double soak_s, double codec_tail_s, double hot_tail_s) {
  SoakWindowEnd e;
  e.window_end_s = soak_s;
  e.codec_tail_s = codec_tail_s;
  e.hot_tail_s = hot_tail_s;
  e.codec_start_s = soak_s - codec_tail_s;
  e.hot_open_s = soak_s - hot_tail_s;
  return e;
}

void SoakWindowEnd::pullIn(double end) {
  window_end_s = std::min(end, window_end_s);
  codec_start_s = window_end_s - codec_tail_s;
  hot_open_s = window_end_s - hot_tail_s;
}

// Members initialise in declaration order, so m_rise must stay declared before m_axis_detector,
// which is built from it.
SoakWindowDetectors::SoakWindowDetectors(int32_t plateau_axis, bool recipe_bail_armed, PlateauTimes times)
    : m_axis(plateau_axis),
      m_rise((plateau_axis == 2 ? 0.5 : 0.75) * times.spread_share),
      m_bail_armed(recipe_bail_armed),
      m_times(times),
      m_axis_detector(times.min_s, times.window_s, m_rise),
      m_edge(times.min_s, times.window_s, 0.75 * times.spread_share),
      m_hotspot(times.min_s, times.window_s, 0.5 * times.spread_share) {}

std::string SoakWindowDetectors::armedLine(int32_t soak_s) const {
  if (m_axis == 0) return {};
  char line[160];
  std::snprintf(line, sizeof(line), "[plateau] armed: axis=%d cap=%ds floor=%gs window=%gs rise=%.2fC hold=%gs\n",
                m_axis, soak_s, m_times.min_s, m_times.window_s, m_rise, m_times.hold_s);
  return line;
}

void SoakWindowDetectors::addSample(double t, const PlateauReadings& r, SoakWindowEnd& end) {
  // Once reached, the detector gets no more readings, so the recorded time stays that of the first
  // plateau.
  if (r.edge_read && !edge_reached && m_edge.add(t, r.edge_c)) {
    edge_reached = true;
    edge_reached_s = t;
  }
  if (r.hotspot_read && !hotspot_reached && m_hotspot.add(t, r.hotspot_c)) {
    hotspot_reached = true;
    hotspot_reached_s = t;
  }
  if (m_axis != 0 && !plateau_fired) {
    bool present = r.memory_read;
    double reading = r.memory_c;
    if (m_axis == 1) {
      present = r.edge_read;
      reading = r.edge_c;
    } else if (m_axis == 2) {
      present = r.hotspot_read;
      reading = r.hotspot_c;
    }
    if (present && m_axis_detector.add(t, reading)) {
      plateau_fired = true;
      plateau_at_s = t;
      end.pullIn(t + m_times.hold_s);
      if (showLoadRequested())
        std::fprintf(stderr, "[plateau] fired: axis=%d at %.0fs (%.1fC) -> end at %.0fs\n", m_axis, t, reading,
                     end.window_end_s);
    }
  }
  if (m_bail_armed && !recipe_bailed && r.power_read) {
    // This is the limit from an earlier sample, because m_last_limit_w is updated at the end of
    // the method.
    const double cap = m_last_limit_w;
    if (m_bail.meanBelow(t, r.power_w, cap)) {
      recipe_bailed = true;
      // Leaves room for the longer tail: at 40 s with tails of 5 and 12 s the end becomes 52 s,
      // and the hot tail opens at once.
      end.pullIn(t + std::max(end.codec_tail_s, end.hot_tail_s));
      if (showLoadRequested())
        std::fprintf(stderr, "[recipe-bail] fired at %.0fs (%.0f W < %.0f%% of %.0f W cap) -> end at %.0fs\n", t,
                     r.power_w, 80.0, cap, end.window_end_s);
    }
  }
  if (r.enforced_limit_w > 0) m_last_limit_w = r.enforced_limit_w;
}

GraphicsTopUp::GraphicsTopUp(bool pending_from_start, double soak_s)
    : pending(pending_from_start), after_s(std::clamp(0.3 * soak_s, 2.0, 4.0)) {}

bool GraphicsTopUp::addSample(double t, bool power_read, double power_w, double enforced_limit_w) {
  if (!pending || !power_read) return false;
  if (enforced_limit_w > 0) last_limit_w = enforced_limit_w;
  // The first second is left out of the mean, but its limit has already been noted.
  if (t < 1) return false;
  power_sum += power_w;
  count += 1;
  if (t < after_s || count <= 2) return false;
  // Cleared before the verdict, so the window is judged once, even when the limit is unknown and
  // the answer is false.
  pending = false;
  return last_limit_w > 0 && 0.96 * last_limit_w > power_sum / count;
}

void HotCheckWait::onPass(double t, bool running, bool codec_started, double extra_s, SoakWindowEnd& end) {
  // Fixed on the first pass, so later extensions of the end do not move the deadline.
  if (wait_deadline_s < 0) wait_deadline_s = end.window_end_s + extra_s;
  const int overrun = hotCheckOverrun(codec_started, running, t, wait_deadline_s);
  const double old = end.window_end_s;
  extendWindowEnd(overrun, t, end.codec_tail_s, end.window_end_s, end.codec_start_s, gap_s);
  if (old < end.window_end_s && end_before_wait_s < 0) end_before_wait_s = old;
  if (overrun == 2) wait_capped = true;
}

}  // namespace xk
