/*
 * Keeps a run plan as a JSON object in the local data directory and reads it back. knobTable
 * drives both directions: a row names a member and points at its plan field, so a new row of an
 * existing type is saved and loaded without changes here. Loading leaves the plan as it was when
 * the text is not usable, while saving reports its failures.
 */
#include "core/custom_suite.h"

#include <algorithm>
#include <cmath>

#include "core/atomic_replace.h"
#include "core/bounded_json.h"
#include "core/json_fields.h"
#include "core/knob_table.h"
#include "core/local_store.h"
#include "core/resource_files.h"

namespace xk {

using nlohmann::json;

namespace {

// A recipe holds 56 short members; anything far larger is not one.
constexpr size_t kMaxRecipeBytes = size_t(1) << 20;

constexpr int32_t kMaxGemmStreams = 4;
constexpr int32_t kMaxLoadSeconds = 86400;

// A value of the wrong kind leaves the field as it was. Number knobs also accept a boolean as 1 or
// 0, but a flag does not accept a number.
void readKnob(const KnobDescriptor& k, const json& v, RunProfilePlan& plan) {
  switch (k.type) {
    case KnobType::flag:
      if (v.is_boolean()) plan.*k.plan_flag = v.get<bool>() ? 1 : 0;
      break;
    case KnobType::int32:
      if (v.is_boolean()) {
        plan.*k.plan_int = v.get<bool>() ? 1 : 0;
      } else if (auto n = jsonTruncatedInt32(v)) {
        plan.*k.plan_int = *n;
      }
      break;
    case KnobType::real:
      if (v.is_boolean()) {
        plan.*k.plan_real = v.get<bool>() ? 1.0 : 0.0;
      } else if (v.is_number()) {
        plan.*k.plan_real = v.get<double>();
      }
      break;
  }
}

}  // namespace

std::string customSuitePath() {
  Result<std::string> dir = dataDir();
  if (!dir.ok() || dir.value().empty()) return "";
  return dir.value() + "/gui_custom_suite.json";
}

void applyCustomSuiteText(RunProfilePlan& plan, std::string_view text) {
  if (text.size() > kMaxRecipeBytes) return;
  json recipe = parseJsonBounded(text);
  if (!recipe.is_object()) return;
  // Members are read into a copy that starts from the plan, so absent ones keep their present
  // value and the bounds below are applied before the caller's plan changes.
  RunProfilePlan read = plan;
  for (const KnobDescriptor& k : knobTable()) {
    if (const json* v = jsonMember(recipe, k.name)) readKnob(k, *v, read);
  }
  // A stored 9 becomes 4 and a 0 becomes 1.
  read.gemm_streams_count = std::clamp(read.gemm_streams_count, 1, kMaxGemmStreams);
  read.soak_s_sum = std::min(read.soak_s_sum, kMaxLoadSeconds);
  // 0 or -0.5 falls back to the plan's own fraction, while 1.5 passes here and is cut to 1.0 by
  // the next line.
  if (!(read.vram_fraction > 0.0)) read.vram_fraction = plan.vram_fraction;  // also NaN
  read.vram_fraction = std::min(read.vram_fraction, 1.0);
  if (!std::isfinite(read.p2p_time_budget_s)) read.p2p_time_budget_s = plan.p2p_time_budget_s;
  plan = read;
}

void loadCustomSuite(RunProfilePlan& plan) {
  std::string path = customSuitePath();
  if (path.empty()) return;
  std::string text = readWholeFile(path, kMaxRecipeBytes);
  if (text.empty()) return;
  applyCustomSuiteText(plan, text);
}

std::string customSuiteText(const RunProfilePlan& plan) {
  json recipe = json::object();
  for (const KnobDescriptor& k : knobTable()) {
    switch (k.type) {
      case KnobType::flag: recipe[k.name] = plan.*k.plan_flag != 0; break;
      case KnobType::int32: recipe[k.name] = plan.*k.plan_int; break;
      case KnobType::real: recipe[k.name] = plan.*k.plan_real; break;
    }
  }
  // The replace handler substitutes invalid UTF-8 instead of throwing. The library writes a
  // non-finite real as null, which readKnob skips on loading.
  return recipe.dump(2, ' ', false, json::error_handler_t::replace);
}

Result<Unit> saveCustomSuite(const RunProfilePlan& plan) {
  std::string path = customSuitePath();
  if (path.empty()) return makeError(FailureKind::driver_error, "cannot save the custom recipe: no local data directory");
  Result<Unit> written = atomicReplace(path, customSuiteText(plan));
  if (!written.ok()) {
    return makeError(written.error().kind, "cannot save the custom recipe " + path + ": " + written.error().context);
  }
  return Unit{};
}

}  // namespace xk
