// The work scale of a simulated machine applied to a run's plan. A card emulated lane by lane on
// the host does in minutes what a real card does in a second, so a simulated machine runs a share
// of each profile's repeated work: iteration counts and durations. Sizes that decide what a check
// covers (matrix orders, the VRAM claim, message and buffer sizes, the exact checks' plans) keep
// their values: a scaled step runs every precision, comparison and verdict path at least once, on
// the same data, only fewer times or for less time. A real card's scale is always 1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>


namespace xk {

// A repetition inside a soak window: the soak derives it from the window rather than reading a knob,
// so the plan carries only the scale (RunProfilePlan::work_scale, TestConfig::work_scale) and the
// soak applies it with `scaleRepetition`. `floor` says, in card terms, the least a scaled run keeps.
struct SoakRepetitionRow {
  const char* name;
  double value;       // what a real card runs: the row's constant, or the bound of the rule it caps
  const char* floor;
};

// Every repetition of a soak window the work scale touches, in the order a window meets them.
const std::vector<SoakRepetitionRow>& soakRepetitionTable();

// The row of that name; an unknown name is a defect of the caller (it answers a row of value 0).
const SoakRepetitionRow& soakRepetition(const char* name);

// Every repetition of the di/dt sweep the work scale touches, in the order the sweep meets them:
// its warm-up, its calibration's window per candidate burst and the length of each rung, fixed lengths
// that pulse_seconds (the sweep's own budget) does not set. A scaled sweep still drives every rung of
// its band. The rows have the soak's form.
const std::vector<SoakRepetitionRow>& pulseRepetitionTable();

// The row of that name; an unknown name is a defect of the caller (it answers a row of value 0).
const SoakRepetitionRow& pulseRepetition(const char* name);

// Every repetition of an NVIDIA card's perf step the work scale touches: its clock ramps and the
// lengths of its timed windows, fixed lengths no knob sets. Each precision and the memory read
// still run five to nine windows, each at least one launch (one group of reads), so every rate is
// measured as often and judged the same way, over less of the card's time. The rows have the soak's
// form.
const std::vector<SoakRepetitionRow>& perfRepetitionTable();

// The row of that name; an unknown name is a defect of the caller (it answers a row of value 0).
const SoakRepetitionRow& perfRepetition(const char* name);

// Every repetition of the copy checks (bandwidth, interconnect) and the all-reduce the work scale
// touches: the warm-up copies and all-reduces (the configuration's warmup_iters), the peer copy's
// warm-up and the lengths of the bandwidth windows and peer samples, repetitions no knob sets. Each
// rate is still the median of as many timed samples, and every word, pair and element is checked as
// before. The rows have the soak's form.
const std::vector<SoakRepetitionRow>& transferRepetitionTable();

// The row of that name; an unknown name is a defect of the caller (it answers a row of value 0).
const SoakRepetitionRow& transferRepetition(const char* name);

// value x scale for a scale above 0 and below 1, never below `floor` and never above value; value
// itself on a scale of 1 (or one that is no scale).
double scaleRepetition(double value, double scale, double floor = 0.0);

struct ScaledRepetition {
  std::string name;
  double profile_value = 0;  // a real card's value
  double run_value = 0;      // value x scale, before the floor the soak applies on the card
  std::string floor;
};

struct ScaledKnob {
  std::string knob;
  int32_t profile_value = 0;  // what the profile (or the recipe, or --soak) asked for
  int32_t run_value = 0;      // what the run does
};

// What the scale did to a plan: the scale and the knobs whose values changed.
struct WorkScaling {
  double scale = 1.0;
  std::vector<ScaledKnob> knobs;
  std::vector<ScaledRepetition> soak;  // the soak window's rows, when the plan runs a soak
  std::vector<ScaledRepetition> pulse;  // the di/dt sweep's rows, when the plan runs it
  std::vector<ScaledRepetition> perf;   // the perf step's rows, when the plan runs it
  std::vector<ScaledRepetition> transfer;  // the copy checks' and the all-reduce's, when the plan runs one

  bool scaled() const { return scale < 1.0; }
};

// The soak window's rows alone at that scale, for a soak run outside a profile (the burnin command);
// nothing on a scale of 1.
WorkScaling soakWorkScaling(double scale);

// "simulated machine: repeated work scaled to 1/10000 (sparsity_iters 300000 -> 30, ...)", then,
// when the plan runs a soak, "; the soak window's hot tail, ... at the same scale, each at least its
// floor", when it runs the di/dt sweep "; the di/dt sweep's warm-up, calibration and rungs ...", and
// when it runs the perf step "; the perf step's clock ramps and timed windows on NVIDIA cards ...", and when it
// runs a copy check or the all-reduce "; the copy checks' warm-ups and timed windows ..."; empty when the
// scale is 1.
std::string workScaleLine(const WorkScaling& scaling);

// "1/10000" for a scale whose inverse is a whole number, else the scale itself ("0.3").
std::string workScaleText(double scale);

}  // namespace xk
