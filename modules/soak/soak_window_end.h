// The rules that move a soak window's end: the plateau of the reading the window follows, the
// recipe bail (a forced graphics recipe that cannot hold the card near its cap), the graphics
// top-up and the wait for the exact check beside the heater.
#pragma once

#include <cstdint>
#include <string>

#include "modules/common/plateau_detector.h"

namespace xk {

// The adaptive plateau's times: the earliest it may fire, the window of readings whose spread it
// judges, and how long the heat is held once it fired.
struct PlateauTimes {
  double min_s = 0;
  double window_s = 0;
  double hold_s = 0;
  // The share of a real card's window that `window_s` is; the spread a reading may show over the
  // window shrinks with it. A card's temperature follows its heat in the machine's seconds, however
  // short the window: a die rising at a heating card's pace moves a fraction of a degree in a 1 s
  // window, and the whole spread over it had called a card still heating a plateau.
  double spread_share = 1;
};

// A real card's times (45, 120, 45 s) on a scale of 1; on a simulated machine each scaled by
// `work_scale` (the plateau rows of core/work_scale.h): the earliest time and the window never below
// kLeastPlateauWindowS, the hold never below `least_hold_s`, and the spread scaled as the window.
// The least window is the one over which a reading's step tells a plateau as a real card's does: a
// real window holds a die still when its whole degrees do not move in 120 s, and a simulated card
// reads tenths, so its window holds 12 s of them. Over a shorter window a die heating slower than a
// tenth of a degree a second (memory fed at half its duty by a loaded host) reads the same tenth
// throughout, and a plateau of it ended the window while the card was still heating.
inline constexpr double kLeastPlateauWindowS = 12.0;
PlateauTimes plateauTimes(double work_scale, double least_hold_s);

// The hot tail's base length: 0 without automatic loads or with max power; else 0.15 x soak_s +
// sm_count / 32 within [5, 15].
double hotCheckBaseSeconds(bool load_auto, bool max_power, double soak_s, int32_t sm_count);

// Where a window ends, and when its codec tail and its hot tail open; the detectors move them in.
struct SoakWindowEnd {
  double window_end_s = 0;
  double codec_start_s = 0;
  double hot_open_s = 0;
  double codec_tail_s = 0;
  double hot_tail_s = 0;

  // The planned end and the tails counted back from it.
  static SoakWindowEnd planned(double soak_s, double codec_tail_s, double hot_tail_s);
  // Pulls the end in to `end` when that is earlier, and the tails with it.
  void pullIn(double end);
};

// One sample's readings as the detectors use them.
struct PlateauReadings {
  bool edge_read = false;
  double edge_c = 0;
  bool hotspot_read = false;
  double hotspot_c = 0;
  bool memory_read = false;
  double memory_c = 0;
  bool power_read = false;
  double power_w = 0;
  double enforced_limit_w = 0;  // 0 when not read
};

// The four detectors of one card's window: the plateau axis (ends the window its hold after it fires),
// the edge and hotspot plateaus (only recorded) and the recipe bail (ends the window once its
// tails allow).
class SoakWindowDetectors {
 public:
  // plateau_axis: 0 none, 1 edge, 2 hotspot, other the memory temperature. The bail is armed with
  // the hotspot graphics recipe forced and max power off. The axis, edge and hotspot plateaus judge
  // over `times`; the axis plateau ends the window its hold after it fires.
  SoakWindowDetectors(int32_t plateau_axis, bool recipe_bail_armed, PlateauTimes times = plateauTimes(1.0, 0));

  void addSample(double t, const PlateauReadings& r, SoakWindowEnd& end);
  // The XK_SHOW_LOAD "[plateau] armed" line (with its newline); "" when there is no axis.
  std::string armedLine(int32_t soak_s) const;

  bool plateau_fired = false;
  double plateau_at_s = -1;
  bool edge_reached = false;
  double edge_reached_s = -1;
  bool hotspot_reached = false;
  double hotspot_reached_s = -1;
  bool recipe_bailed = false;

 private:
  int32_t m_axis;
  double m_rise;
  bool m_bail_armed;
  PlateauTimes m_times;
  double m_last_limit_w = 0;
  PlateauDetector m_axis_detector;
  PlateauDetector m_edge;
  PlateauDetector m_hotspot;
  PlateauDetector m_bail{30, 20, 0.8};
};

// The graphics top-up: a window heated by graphics alone switches the FP32 heater on when, after
// top_up_after_s, its mean power stays under 96 % of the limit.
struct GraphicsTopUp {
  bool pending = false;
  double after_s = 2;
  double power_sum = 0;
  int32_t count = 0;
  double last_limit_w = 0;

  GraphicsTopUp(bool pending_from_start, double soak_s);
  // True exactly once, on the sample at which the FP32 heater must be switched on.
  bool addSample(double t, bool power_read, double power_w, double enforced_limit_w);
};

// The wait for the exact FP16 check beside the heater, every pass once the hot tail opened.
struct HotCheckWait {
  double wait_deadline_s = -1;
  double end_before_wait_s = -1;
  bool wait_capped = false;
  double gap_s = 0.2;  // the check's end to the codec tail's start, scaled on a simulated machine

  // `extra_s` is hot_check_extra_s; `codec_started` whether the codec tail began.
  void onPass(double t, bool running, bool codec_started, double extra_s, SoakWindowEnd& end);
};

}  // namespace xk
