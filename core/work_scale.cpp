#include "core/work_scale.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace xk {

namespace {

// The row of `table` called `name`, or a row of no name and value 0.
const SoakRepetitionRow& rowNamed(const std::vector<SoakRepetitionRow>& table, const char* name) {
  static const SoakRepetitionRow kUnknown{"", 0.0, ""};
  for (const SoakRepetitionRow& row : table)
    if (std::string(row.name) == name) return row;
  return kUnknown;
}

}  // namespace

const std::vector<SoakRepetitionRow>& soakRepetitionTable() {
  // The adaptive and power windows are fixed lengths a profile's soak_s_sum does not set. The
  // adaptive plateau (NVIDIA's axis plateau and an AMD leg's) judges the spread of a window of
  // readings once its earliest time has passed, and holds the heat that long once it fired. The hot
  // tail and the codec tail are the bounds of their rules (hotCheckBaseSeconds' clamp of
  // 5 to 15 s, the codec tail's 5 s cap): the soak scales the rule's answer. The graphics load's
  // side is the headless burn's own; its frames follow the burn's 16 ms frame budget; both hold in
  // the process and in the window's graphics child (the heat is the heaters'; where the graphics
  // burn is the heat or is weighed, an AMD leg's and the graphics probe's, it renders whole, and an
  // NVIDIA window's in-process burn that heats the window alone draws its scaled frames until the
  // window ends). An AMD
  // hot leg reads its memory for at least 3 s (a seventh of a longer leg).
  static const std::vector<SoakRepetitionRow> kTable = {
      {"adaptive_window_s", 300.0, "8 s, the soak's own floor (soak_s_sum); an AMD soak's legs too"},
      {"power_window_s", 60.0, "8 s, the soak's own floor (soak_s_sum)"},
      {"plateau_min_s", 45.0, "12 s, the plateau's window floor: it may fire once its window is covered"},
      {"plateau_window_s", 120.0,
       "12 s of the card's tenths of a degree, as a real window holds whole degrees still over 120 s"},
      {"plateau_hold_s", 45.0,
       "the window's hot and codec tails, which still run whole after it fires; an AMD leg's 8 s, a scaled leg"},
      {"hot_tail_s", 15.0,
       "two full passes of the hot SM verify, every SM reached twice; no more while the window waits for the exact "
       "check"},
      {"hot_check_min_s_per_call", 0.15, "the hot tail's floor; the window then waits while the check runs"},
      {"hot_check_gap_s", 0.2, "none: the codec tail starts as the exact check ends"},
      {"hot_codec_tail_s", 5.0, "one JPEG round trip"},
      {"graphics_frame_side", 128.0, "16 pixels, the smallest side the burn renders"},
      {"graphics_frames_per_s", 1000.0 / 16.0, "3 frames a window: each of the burn's frame slots drawn once"},
      {"graphics_instances", 1.0, "one instance of the scene a frame (the value: a share of the scene's own)"},
      {"hot_leg_read_s", 3.0, "one batch of 20 timed reads of the region"},
  };
  return kTable;
}

const SoakRepetitionRow& soakRepetition(const char* name) { return rowNamed(soakRepetitionTable(), name); }

const std::vector<SoakRepetitionRow>& pulseRepetitionTable() {
  // The warm-up brings the card to its flat burst's draw; each candidate burst is weighed by the
  // mean of the power read after each of its launches. A launch lasts its own 0.35 s however short
  // the window, so the least a scaled sweep keeps is one launch and one reading each.
  // A rung reads the card every 100 ms while its wave runs, so one launch still gives it readings.
  static const std::vector<SoakRepetitionRow> kTable = {
      {"didt_warm_up_s", 1.5, "one launch of the given burst"},
      {"didt_candidate_s", 0.8, "one launch of each candidate burst, its power read once"},
      {"didt_rung_s", 2.0, "one launch of the rung's wave, the card read every 100 ms while it runs"},
  };
  return kTable;
}

const SoakRepetitionRow& pulseRepetition(const char* name) { return rowNamed(pulseRepetitionTable(), name); }

const std::vector<SoakRepetitionRow>& perfRepetitionTable() {
  // The ramps launch until the clock settles or their time has passed; a window repeats its batch of
  // launches until its length has passed, and a launch is sized to about 10 ms of the card's time,
  // so the least a scaled window keeps is one launch. A simulated card's rate is its model's whatever
  // the window's length: the host's gaps between launches hold the machine's clock. An AMD card's
  // perf step keeps its windows: its stall watch begins 3 s into the step.
  static const std::vector<SoakRepetitionRow> kTable = {
      {"perf_clock_ramp_s", 2.5, "one batch of four launches, the SM clock read once (NVIDIA cards)"},
      {"perf_window_s", 0.12,
       "one launch of the precision's loop (about 10 ms); five to nine windows a precision still (NVIDIA cards)"},
      {"perf_memory_warm_up_s", 2.5, "one read of the buffer, the memory clock read once (NVIDIA cards)"},
      {"perf_memory_pass_s", 0.35, "one group of four reads of the buffer; five to nine passes still (NVIDIA cards)"},
  };
  return kTable;
}

const SoakRepetitionRow& perfRepetition(const char* name) { return rowNamed(perfRepetitionTable(), name); }

const std::vector<SoakRepetitionRow>& transferRepetitionTable() {
  // The warm-ups settle a card's copy engine and links before the timed work; on a simulated card a
  // copy lasts its modelled time from the first, so one warm-up keeps the path. The peer warm-up
  // copies until two copy times agree within 5 %, for at least its least and at most its cap; at the
  // scale it still compares two copies, and one that does not settle still copies for a real card's
  // least. A bandwidth window holds the copies that fit in its length, a peer sample those that fit
  // in its own (each at most inner_iters): at the scale each times one copy, and a rate is still the
  // median of as many windows or samples.
  static const std::vector<SoakRepetitionRow> kTable = {
      {"warmup_iters", 4.0,
       "one: the bandwidth step's calibration copy and each window's warm-up copy; one all-reduce before the "
       "timed ones"},
      {"peer_warm_up_s", 0.25, "two copies, their times compared once"},
      {"peer_warm_up_cap_s", 2.5, "0.25 s, a real card's least warm-up: one that does not settle copies that long"},
      {"bandwidth_window_s", 1.2, "one timed copy a window; the samples' windows a direction still"},
      {"peer_sample_s", 0.05, "one timed copy a sample; the samples a pair still"},
  };
  return kTable;
}

const SoakRepetitionRow& transferRepetition(const char* name) { return rowNamed(transferRepetitionTable(), name); }

double scaleRepetition(double value, double scale, double floor) {
  if (!(scale > 0.0 && scale < 1.0)) return value;
  return std::min(value, std::max(floor, value * scale));
}

WorkScaling soakWorkScaling(double scale) {
  WorkScaling scaling;
  if (!(scale > 0.0 && scale < 1.0)) return scaling;
  scaling.scale = scale;
  for (const SoakRepetitionRow& row : soakRepetitionTable())
    scaling.soak.push_back(ScaledRepetition{row.name, row.value, row.value * scale, row.floor});
  return scaling;
}

std::string workScaleText(double scale) {
  char buf[64];
  const double inverse = 1.0 / scale;
  if (scale > 0.0 && std::fabs(inverse - std::round(inverse)) < 1e-6 * inverse) {
    std::snprintf(buf, sizeof buf, "1/%.0f", std::round(inverse));
  } else {
    std::snprintf(buf, sizeof buf, "%g", scale);
  }
  return buf;
}

std::string workScaleLine(const WorkScaling& scaling) {
  if (!scaling.scaled()) return {};
  std::string line = "simulated machine: repeated work scaled to " + workScaleText(scaling.scale);
  if (scaling.knobs.empty() && scaling.soak.empty() && scaling.pulse.empty() && scaling.perf.empty() &&
      scaling.transfer.empty()) {
    line += " (no knob of this plan changed)";
  } else if (!scaling.knobs.empty()) {
    line += " (";
    for (size_t i = 0; i < scaling.knobs.size(); ++i) {
      const ScaledKnob& k = scaling.knobs[i];
      if (i > 0) line += ", ";
      line += k.knob + " " + std::to_string(k.profile_value) + " -> " + std::to_string(k.run_value);
    }
    line += ")";
  }
  if (!scaling.soak.empty()) {
    line += scaling.knobs.empty() ? ": " : "; ";
    line += "the soak window's hot tail, exact-check waits, codec tail and graphics frames at the same scale, each at "
            "least its floor";
  }
  if (!scaling.pulse.empty()) {
    line += scaling.knobs.empty() && scaling.soak.empty() ? ": " : "; ";
    line += "the di/dt sweep's warm-up, calibration and rungs at the same scale, each at least one launch";
  }
  if (!scaling.perf.empty()) {
    line += scaling.knobs.empty() && scaling.soak.empty() && scaling.pulse.empty() ? ": " : "; ";
    line += "the perf step's clock ramps and timed windows on NVIDIA cards at the same scale, each at least one "
            "launch, five to nine windows a rate still";
  }
  if (!scaling.transfer.empty()) {
    line += scaling.knobs.empty() && scaling.soak.empty() && scaling.pulse.empty() && scaling.perf.empty() ? ": "
                                                                                                            : "; ";
    line += "the copy checks' warm-ups and timed windows and the all-reduce's warm-ups at the same scale, each at "
            "least one copy or all-reduce";
  }
  return line;
}

}  // namespace xk
