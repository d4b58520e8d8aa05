/*
 * Turns raw names, records and numbers into the JSON values that clause arguments hold. Names are
 * matched against known rows, and unknown ones give an empty optional so that callers can choose a
 * plainer row. Percentages are rounded so that the shown figure does not contradict the comparison
 * behind it.
 */
#include "judge/summary/phrase_values.h"

#include <cmath>

#include "core/vendor.h"
#include "judge/run/run_readers.h"
#include "judge/summary/card_context.h"

namespace xk {

std::optional<nlohmann::json> phraseOrAny(TldrRow row, const ArgsBuilder& set, std::optional<TldrRow> fallback) {
  if (set.complete) return phraseArg(row, set.object);
  if (fallback) return phraseArg(*fallback);
  return std::nullopt;
}

std::optional<nlohmann::json> stepPhrase(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // The name is only a lookup suffix: a step without a "tldr.step." row has no phrase.
  const TldrClauseSpec* row = findClauseSpec("tldr.step." + std::string(name));
  if (row == nullptr) return std::nullopt;
  return nlohmann::json{{"k", row->key}};
}

// Names without a phrase are skipped and the rest keep their order, duplicates included. If
// nothing remains the result is absent, so callers never get an empty list.
std::optional<nlohmann::json> stepListArg(const std::vector<std::string>& names) {
  nlohmann::json items = nlohmann::json::array();
  for (const std::string& name : names)
    if (auto phrase = stepPhrase(name)) items.push_back(std::move(*phrase));
  if (items.empty()) return std::nullopt;
  return listArg(std::move(items));
}

std::optional<nlohmann::json> profilePhrase(std::string_view name) {
  if (name == "stress") return phraseArg(TldrRow::ProfileStress);
  if (name == "diagnostic") return phraseArg(TldrRow::ProfileDiagnostic);
  if (name == "endurance") return phraseArg(TldrRow::ProfileEndurance);
  if (name == "custom") return phraseArg(TldrRow::ProfileCustom);
  return std::nullopt;
}

std::optional<nlohmann::json> vendorArg(const nlohmann::json* gpu_record) {
  const std::string name = gpu_record ? readCardView(*gpu_record).vendor : "";
  // The cases are the numeric values of the vendor enum, so renumbering that enum would change the
  // names shown.
  switch (static_cast<int32_t>(parseVendor(name))) {
    case 0: return textArg("NVIDIA");
    case 1: return textArg("AMD");
    case 2: return textArg("APPLE");
    default: return std::nullopt;
  }
}

nlohmann::json wherePhrase(int64_t gpu_index, const nlohmann::json* gpu_record) {
  static const nlohmann::json kNoRecord;
  const CardView record = readCardView(gpu_record ? *gpu_record : kNoRecord);
  nlohmann::json i = numberArg(static_cast<double>(gpu_index), "code", 0);
  const std::string& model = record.model;
  const std::string& bus = record.pci_bus_id;
  std::optional<double> gb;
  // Divides by 2^30 and rounds: 25757220864 bytes is about 23.99 and gives 24. Less than half a
  // unit rounds to 0, which the next test treats as unknown.
  if (const auto bytes = record.vram_bytes; bytes && isFiniteMagnitude(*bytes) && *bytes > 0)
    gb = std::round(*bytes / 1073741824.0);
  if (!model.empty() && !bus.empty() && gb && *gb > 0)
    return phraseArg(TldrRow::WhereBus,
                     {{"i", i}, {"model", textArg(model)}, {"vram", numberArg(*gb, "gb", 0)}, {"bus", textArg(bus)}});
  // The order matters: without a model only the index is shown, even if the bus is known. The last
  // row is reached when just the memory size is missing.
  if (model.empty()) return phraseArg(TldrRow::WhereIndexAny, {{"i", i}});
  if (bus.empty()) return phraseArg(TldrRow::WhereIndex, {{"i", i}, {"model", textArg(model)}});
  return phraseArg(TldrRow::WhereBusAny, {{"i", i}, {"model", textArg(model)}, {"bus", textArg(bus)}});
}

// Rounds without letting the figure reach or cross the reference. With reference 90, 89.96 is
// within 1, so it gets one decimal; rounding gives 90.0, and the floor step turns that into 89.9.
// A value of 95.4 is far enough away to show as 95.
std::optional<nlohmann::json> pctArg(std::optional<double> value, double reference) {
  if (!value || !isFiniteMagnitude(*value)) return std::nullopt;
  const double v = *value;
  const bool close = std::fabs(v - reference) < 1;
  const double scale = close ? 10 : 1;
  double shown = std::round(v * scale) / scale;
  if (reference > v && reference <= shown) shown = std::floor(v * scale) / scale;
  if (reference < v && reference >= shown) shown = std::ceil(v * scale) / scale;
  return numberArg(shown, "pct", close ? 1 : 0);
}

std::optional<nlohmann::json> sharePercent(std::optional<double> fraction) {
  // An absent fraction becomes 0 and is dropped by the last test, like a negative one.
  const double x = fraction.value_or(0) * 100;
  if (!std::isfinite(x) || std::fabs(x) >= 1e15 || x > 100) return std::nullopt;
  const bool near_edge = x > 99 && x < 100;
  // One decimal is kept at both ends: 0.004 shows 0.4 and 0.996 shows 99.6, while 0.42 shows 42.
  const int decimals = x < 1 || near_edge ? 1 : 0;
  // The value as numberArg shows it.
  double shown = decimals > 0 ? std::round(x * 10.0) / 10.0 : std::round(x);
  // Keeps a partial share from reading as the whole: 0.9996 would round to 100.0 and is shown as
  // 99.9.
  if (near_edge && shown >= 100) shown = 99.9;
  // A tiny share such as 0.0004 rounds to 0.0 and gives no value rather than a zero.
  if (!(shown > 0)) return std::nullopt;
  return numberArg(shown, "pct", decimals);
}

// The loaded test comes first, so a loaded step counts as hot whatever its stage; the stage text
// only separates cold from unstaged.
TldrRow computeEvidenceKey(const CardStepEntry& step) {
  if (isLoadedStep(step.module, step.stage)) return TldrRow::EvComputeHot;
  if (!step.stage.empty()) return TldrRow::EvComputeCold;
  return TldrRow::EvComputeUnstaged;
}

// Every status other than the two named ones, including an unknown one, gives 2.
int statusCode(std::string_view status) {
  if (status == "permission_denied") return 0;
  if (status == "not_recorded") return 1;
  return 2;
}

}  // namespace xk
