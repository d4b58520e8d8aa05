#include "modules/custom_suite.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include "core/atomic_replace.h"
#include "core/bounded_json.h"
#include "core/json_fields.h"
#include "core/local_store.h"
#include "core/nearest_name.h"
#include "core/resource_files.h"
#include "modules/step_knobs.h"

namespace xk {

using nlohmann::json;

namespace {

// A recipe holds a few dozen short members; anything far larger is not one.
constexpr size_t kMaxRecipeBytes = size_t(1) << 20;

// What a loaded recipe's values are held to (the knobs' ranges refuse what lies outside them).
constexpr int32_t kMaxGemmStreams = 4;
constexpr int32_t kMaxLoadSeconds = 86400;

void readKnob(const KnobDescriptor& k, const json& v, RunProfilePlan& plan) {
  switch (k.type) {
    case KnobType::flag:
      if (v.is_boolean()) setKnobValue(plan, k, v.get<bool>() ? 1 : 0);
      break;
    case KnobType::int32:
      if (v.is_boolean()) {
        setKnobValue(plan, k, v.get<bool>() ? 1 : 0);
      } else if (auto n = jsonTruncatedInt32(v)) {
        setKnobValue(plan, k, *n);
      }
      break;
    case KnobType::real:
      if (v.is_boolean()) {
        setKnobValue(plan, k, v.get<bool>() ? 1.0 : 0.0);
      } else if (v.is_number()) {
        setKnobValue(plan, k, v.get<double>());
      }
      break;
  }
}

// What a knob of the recipe may hold: a flag is true or false; a whole-number knob, a whole number
// (or true and false, read as 1 and 0) in its range; a real knob, a finite number in its range.
std::string rangeText(const KnobDescriptor& k, const KnobRange& r) {
  char text[128];
  if (k.type == KnobType::int32) {
    std::snprintf(text, sizeof text, "a whole number from %.0f to %.0f", r.lo, r.hi);
  } else if (r.above_lo) {
    std::snprintf(text, sizeof text, "a number above %.15g and at most %.15g", r.lo, r.hi);
  } else {
    std::snprintf(text, sizeof text, "a number from %.15g to %.15g", r.lo, r.hi);
  }
  return text;
}

// Empty when the knob's value can be run, else "<knob> must be <what it may hold>".
std::string knobProblem(const KnobDescriptor& k, const json& v) {
  if (k.type == KnobType::flag) return v.is_boolean() ? "" : std::string(k.name) + " must be true or false";
  if (v.is_boolean()) return "";
  const KnobRange& r = k.range;
  bool fits = false;
  if (v.is_number_integer()) {
    const double n = v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>()) : static_cast<double>(v.get<int64_t>());
    fits = n >= r.lo && n <= r.hi && !(r.above_lo && n == r.lo);
  } else if (v.is_number_float()) {
    const double n = v.get<double>();
    fits = std::isfinite(n) && n >= r.lo && n <= r.hi && !(r.above_lo && n == r.lo) &&
           (k.type == KnobType::real || n == std::floor(n));
  }
  return fits ? "" : std::string(k.name) + " must be " + rangeText(k, r);
}

}  // namespace

std::string customSuiteTextProblem(std::string_view text) {
  if (text.size() > kMaxRecipeBytes) return "larger than 1 MiB";
  if (text.empty()) return "an empty file";
  std::string why;
  const json recipe = parseJsonBounded(text, why);
  if (recipe.is_discarded()) return why;
  if (!recipe.is_object()) return "not a JSON object";
  // A misspelt knob would leave the profile's value running under the recipe's name.
  std::vector<std::string_view> names;
  for (const KnobDescriptor& k : knobTable()) names.push_back(k.name);
  for (auto it = recipe.begin(); it != recipe.end(); ++it) {
    const std::string& key = it.key();
    if (std::find(names.begin(), names.end(), key) != names.end()) continue;
    const std::string shown = key.size() > 64 ? key.substr(0, 64) + "..." : key;
    return "unknown knob \"" + shown + "\" (the nearest known knob is \"" + std::string(nearestName(key, names)) +
           "\")";
  }
  for (const KnobDescriptor& k : knobTable()) {
    if (const json* v = jsonMember(recipe, k.name)) {
      if (std::string problem = knobProblem(k, *v); !problem.empty()) return problem;
    }
  }
  return "";
}

bool customSuiteSaved() {
  const std::string path = customSuitePath();
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(std::filesystem::status(path, ec));
}

std::string customSuiteProblem() {
  if (!customSuiteSaved()) return "";
  const std::string path = customSuitePath();
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const std::string why = errno != 0 ? std::string(": ") + std::strerror(errno) : "";
    return "the custom recipe " + path + " cannot be read" + why;
  }
  std::string text;
  char chunk[65536];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxRecipeBytes) break;
  }
  const std::string problem = customSuiteTextProblem(text);
  return problem.empty() ? "" : "the custom recipe " + path + ": " + problem;
}

std::string customSuitePath() {
  Result<std::string> dir = dataDir();
  if (!dir.ok() || dir.value().empty()) return "";
  return dir.value() + "/gui_custom_suite.json";
}

void applyCustomSuiteText(RunProfilePlan& plan, std::string_view text) {
  if (text.size() > kMaxRecipeBytes) return;
  json recipe = parseJsonBounded(text);
  if (!recipe.is_object()) return;
  RunProfilePlan read = plan;
  for (const KnobDescriptor& k : knobTable()) {
    if (const json* v = jsonMember(recipe, k.name)) readKnob(k, *v, read);
  }
  // A recipe saved before the cold passes had a switch of their own ran them with "perf".
  if (const json* cold = jsonMember(recipe, "cold"); cold == nullptr || !cold->is_boolean()) read.cold = read.perf;
  read.gemm_streams_count = std::clamp(read.gemm_streams_count, 1, kMaxGemmStreams);
  read.soak_s_sum = std::min(read.soak_s_sum, kMaxLoadSeconds);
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
      case KnobType::flag: recipe[k.name] = knobValue(plan, k) != 0; break;
      case KnobType::int32: recipe[k.name] = static_cast<int32_t>(knobValue(plan, k)); break;
      case KnobType::real: recipe[k.name] = knobValue(plan, k); break;
    }
  }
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
