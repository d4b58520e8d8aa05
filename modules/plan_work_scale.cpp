/*
 * Shrinks the repeated work of a run by a scale between 0 and 1 and notes what was changed. The
 * table of scalable knobs is built once from the int32 knob descriptors that carry a floor. Each
 * overload of applyWorkScale walks that table, writes reduced values back into the plan or
 * configuration, and collects the changes in a WorkScaling. Rows describing the soak, pulse, perf
 * and transfer repetitions are then added where those steps are on. Scaling works in place, so a
 * second call would shrink the values again: 100 at 0.5 gives 50, then 25.
 */
#include "modules/plan_work_scale.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "modules/step_knobs.h"

namespace xk {

const std::vector<WorkScaleRow>& workScaleTable() {
  // The order in which run records list the scaled knobs of a plan.
  static constexpr std::string_view kRecordOrder[] = {
      "soak_s_sum",     "pulse_seconds",  "memory_window_s", "gemm_iters",   "gemm_exact_c4_inputs",
      "raytrace_iters", "samples",        "inner_iters",     "sparsity_iters", "graphics_verify_frames_count",
      "selftest_iters", "vram_soak_s",    "vram_static_s",   "heat_iters",
  };
  static const std::vector<WorkScaleRow> kTable = [] {
    std::vector<WorkScaleRow> rows;
    for (const KnobDescriptor& k : knobTable()) {
      if (k.type == KnobType::int32 && k.work_floor != kNotScaled) rows.push_back(WorkScaleRow{k.name, k.work_floor});
    }
    // A name absent from kRecordOrder ranks 14, the list's length, which places it after all the
    // listed ones.
    auto rank = [](const WorkScaleRow& row) {
      return std::find(std::begin(kRecordOrder), std::end(kRecordOrder), row.knob) - std::begin(kRecordOrder);
    };
    // The table is sorted by name, so a knob no record has listed keeps its place by name.
    std::stable_sort(rows.begin(), rows.end(),
                     [&rank](const WorkScaleRow& a, const WorkScaleRow& b) { return rank(a) < rank(b); });
    return rows;
  }();
  return kTable;
}

namespace {

const KnobDescriptor* intKnob(const char* knob) {
  for (const KnobDescriptor& k : knobTable()) {
    if (k.type == KnobType::int32 && std::string(k.name) == knob) return &k;
  }
  return nullptr;
}

// The value to run of a knob asked at `asked`; recorded when it differs. A knob not above 0 is left.
std::optional<int32_t> scaledValue(int32_t asked, const WorkScaleRow& row, double scale, WorkScaling& scaling) {
  if (asked <= 0) return std::nullopt;
  const double scaled = std::round(static_cast<double>(asked) * scale);
  // The outer min wins over the floor, so scaling cannot raise a value. With scale 0.25 and floor
  // 5, 100 runs at 25, 10 rounds to 3 and is lifted to 5, and 3 stays 3.
  const int32_t run = std::min(asked, std::max(row.floor, static_cast<int32_t>(scaled)));
  if (run == asked) return std::nullopt;
  scaling.knobs.push_back(ScaledKnob{row.knob, asked, run});
  return run;
}

void scalePlanKnob(RunProfilePlan& plan, const WorkScaleRow& row, double scale, WorkScaling& scaling) {
  const KnobDescriptor* k = intKnob(row.knob);
  if (k == nullptr) return;
  if (auto run = scaledValue(static_cast<int32_t>(knobValue(plan, *k)), row, scale, scaling)) setKnobValue(plan, *k, *run);
}

// The burn-in seconds are the configuration's soak_seconds; a knob with neither a TestConfig field
// nor its value held by name is not the configuration's.
void scaleConfigKnob(TestConfig& config, const WorkScaleRow& row, double scale, WorkScaling& scaling) {
  // This name is handled before the table lookup because its value lives in soak_seconds here.
  if (std::string(row.knob) == "soak_s_sum") {
    if (auto run = scaledValue(config.soak_seconds, row, scale, scaling)) config.soak_seconds = *run;
    return;
  }
  const KnobDescriptor* k = intKnob(row.knob);
  if (k == nullptr || !(k->hasConfigField() || k->heldByName())) return;
  if (auto run = scaledValue(static_cast<int32_t>(knobValue(config, *k)), row, scale, scaling)) setKnobValue(config, *k, *run);
}

}  // namespace

WorkScaling applyWorkScale(RunProfilePlan& plan, double scale) {
  WorkScaling scaling;
  // Written as a negation so that NaN is also turned away. The plan is then left untouched and the
  // answer is a default WorkScaling.
  if (!(scale > 0.0 && scale < 1.0)) return scaling;
  scaling.scale = scale;
  plan.work_scale = scale;
  for (const WorkScaleRow& row : workScaleTable()) scalePlanKnob(plan, row, scale, scaling);
  if (plan.soak_s_sum > 0) scaling.soak = soakWorkScaling(scale).soak;
  if (plan.pulse_seconds > 0) {
    // These rows hold the plain product beside the floor; the floor is not applied here, unlike
    // for the knobs.
    for (const SoakRepetitionRow& row : pulseRepetitionTable())
      scaling.pulse.push_back(ScaledRepetition{row.name, row.value, row.value * scale, row.floor});
  }
  if (plan.perf != 0) {
    for (const SoakRepetitionRow& row : perfRepetitionTable())
      scaling.perf.push_back(ScaledRepetition{row.name, row.value, row.value * scale, row.floor});
  }
  if (plan.bandwidth != 0 || plan.topology != 0 || plan.nccl != 0) {
    for (const SoakRepetitionRow& row : transferRepetitionTable())
      scaling.transfer.push_back(ScaledRepetition{row.name, row.value, row.value * scale, row.floor});
  }
  return scaling;
}

WorkScaling applyWorkScale(TestConfig& config, double scale) {
  WorkScaling scaling;
  if (!(scale > 0.0 && scale < 1.0)) return scaling;
  scaling.scale = scale;
  config.work_scale = scale;
  for (const WorkScaleRow& row : workScaleTable()) scaleConfigKnob(config, row, scale, scaling);
  // A knob that was off stays off through scaling, so a run without burn-in lists no soak rows.
  if (config.soak_seconds > 0) scaling.soak = soakWorkScaling(scale).soak;
  return scaling;
}

}  // namespace xk
