#include "core/work_scale.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/knob_table.h"

namespace xk {

const std::vector<WorkScaleRow>& workScaleTable() {
  // Floors: one pass of a loop where once exercises every path; three timing samples, since a
  // median and a spread need them; a few copies per sample, so a rate is not one copy's launch
  // cost; seconds a timed step needs to pass through its own phases once (the express profile's
  // burn-in is 8 s; the pulse step's flat rung and three swept rungs of 2 s fit in 9 s).
  static const std::vector<WorkScaleRow> kTable = {
      {"soak_s_sum", 8},
      {"pulse_seconds", 9},
      {"memory_window_s", 4},
      {"gemm_iters", 1},
      {"gemm_exact_c4_inputs", 1},
      {"raytrace_iters", 1},
      {"samples", 3},
      {"inner_iters", 4},
      {"sparsity_iters", 1},
      {"graphics_verify_frames_count", 4},
      {"selftest_iters", 64},
      {"vram_soak_s", 1},
      {"vram_static_s", 1},
      {"heat_iters", 1},
  };
  return kTable;
}

namespace {

int32_t* planField(RunProfilePlan& plan, const char* knob) {
  for (const KnobDescriptor& k : knobTable()) {
    if (k.type == KnobType::int32 && std::string(k.name) == knob) return &(plan.*k.plan_int);
  }
  return nullptr;
}

}  // namespace

WorkScaling applyWorkScale(RunProfilePlan& plan, double scale) {
  WorkScaling scaling;
  if (!(scale > 0.0 && scale < 1.0)) return scaling;
  scaling.scale = scale;
  for (const WorkScaleRow& row : workScaleTable()) {
    int32_t* field = planField(plan, row.knob);
    if (field == nullptr || *field <= 0) continue;
    const int32_t asked = *field;
    const double scaled = std::round(static_cast<double>(asked) * scale);
    const int32_t run = std::min(asked, std::max(row.floor, static_cast<int32_t>(scaled)));
    if (run == asked) continue;
    *field = run;
    scaling.knobs.push_back(ScaledKnob{row.knob, asked, run});
  }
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
  if (scaling.knobs.empty()) return line + " (no knob of this plan changed)";
  line += " (";
  for (size_t i = 0; i < scaling.knobs.size(); ++i) {
    const ScaledKnob& k = scaling.knobs[i];
    if (i > 0) line += ", ";
    line += k.knob + " " + std::to_string(k.profile_value) + " -> " + std::to_string(k.run_value);
  }
  return line + ")";
}

}  // namespace xk
