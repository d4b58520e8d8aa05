/*
 * Reads members of loosely typed JSON and answers the step and fan questions that the judgement
 * code shares. The JSON readers go through one lookup, member, which turns a non-object node or an
 * absent key into a null pointer; each reader then checks the type and falls back to its own
 * neutral value. Callers can therefore chain reads without testing each level.
 */
#include "judge/run/run_readers.h"

#include <charconv>
#include <cmath>

#include "core/metric_value.h"
#include "judge/run/run_view.h"
#include "modules/module_registry.h"

namespace xk {

using nlohmann::json;

namespace {

const json* member(const json& node, std::string_view key) {
  if (!node.is_object()) return nullptr;
  const auto it = node.find(key);
  return it != node.end() ? &*it : nullptr;
}

// The decimal number at the start of the text, after blanks; none when nothing converts or the
// value is out of the double range.
bool parseLeadingNumber(const std::string& text, double& out) {
  // from_chars skips no blanks and rejects a leading plus sign, so both are stepped over first. It
  // also ignores the locale: "12.5 W" gives 12.5 whatever the decimal separator of the system is.
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')) ++p;
  if (p < end && *p == '+') ++p;
  const auto [stop, ec] = std::from_chars(p, end, out, std::chars_format::general);
  return ec == std::errc() && stop != p;
}

}  // namespace

const json& objectMember(const json& node, std::string_view key) {
  // The static object outlives each call, so the returned reference stays valid. A found member,
  // in contrast, lives only as long as the node passed in.
  static const json kEmpty = json::object();
  const json* m = member(node, key);
  return m != nullptr && m->is_object() ? *m : kEmpty;
}

const json& arrayMember(const json& node, std::string_view key) {
  static const json kEmpty = json::array();
  const json* m = member(node, key);
  return m != nullptr && m->is_array() ? *m : kEmpty;
}

std::string stringMember(const json& node, std::string_view key) {
  const json* m = member(node, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

bool hasMember(const json& node, std::string_view key) { return member(node, key) != nullptr; }

double metricNumber(const json& node, std::string_view key) {
  const json* m = member(node, key);
  if (m == nullptr) return 0;
  double v = 0;
  if (!readMetricValue(*m, v)) {
    // Text is tried only after readMetricValue has refused the member; get_ref needs the is_string
    // test before it.
    if (!m->is_string() || !parseLeadingNumber(m->get_ref<const std::string&>(), v)) return 0;
  }
  // The parser accepts words such as "inf" and "nan", so finiteness is tested after the
  // conversion.
  return std::isfinite(v) && v >= 0 ? v : 0;
}

double positiveNumber(const json& node, std::string_view key) {
  const json* m = member(node, key);
  if (m == nullptr || !m->is_number()) return 0;
  const double v = m->get<double>();
  return std::isfinite(v) && v > 0 ? v : 0;
}

std::string joinWithCommas(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

bool isVramStep(std::string_view step) { return isStep(step, StepId::vram) || isStep(step, StepId::vram_cold); }

bool isStressOrHealth(std::string_view stage) { return stage == "stress" || stage == "health"; }

bool isPerformanceStage(std::string_view stage) { return stage == "performance"; }

bool isLoadedStep(std::string_view step, std::string_view stage) {
  return isStressOrHealth(stage) || (isStep(step, StepId::burnin) && stage.empty());
}

bool fanStalled(const EntryMetrics& metrics) {
  // The has() test keeps the comparison with 0 to readings that are present.
  return metrics.number(metric::fan_pct_peak) >= 30 && metrics.has(metric::fan_rpm_peak) &&
         metrics.number(metric::fan_rpm_peak) == 0;
}

bool fanStalled(const json& metrics) { return fanStalled(readEntryMetrics(metrics)); }

std::string componentOfStep(std::string_view step) {
  const StepSpec* spec = findStepSpec(std::string(step));
  // findStepSpec returns null for a name it does not find, so the pointer is tested before use.
  return spec == nullptr ? std::string() : spec->block_component;
}

}  // namespace xk
