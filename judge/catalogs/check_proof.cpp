/*
 * Turns a failed answer check into a judgement of how well that failure is proven. A failed entry
 * goes to pickProofRow, which tries the step's rows with proofRowFires and ranks the ones that
 * fire with score; the chosen row then goes to exactProofHolds, which asks proofCoversVendor and,
 * for rows that name an SM code metric, a kernel passport. Nothing is kept between calls: the rows
 * are constants, and callers may pass their own ProofTables instead of the built-in ones. The
 * isBlockStep pair stands apart and reads only the step specs.
 */
#include "judge/catalogs/check_proof.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/metric_value.h"
#include "core/module_readers.h"
#include "judge/run/run_readers.h"
#include "modules/module_registry.h"

namespace xk {

using nlohmann::json;

namespace {

// The code here tests only whether a proof text is empty, so putting this text on a row is what
// makes its proof count, in score as well as in exactProofHolds.
constexpr const char* kCaught = "a planted wrong word was caught by this check in self-test runs";

// Row order matters within a step, because pickProofRow keeps the earlier of two rows with equal
// scores. Unused key slots are "" and are skipped. In these rows exact and fault_bearing agree, so
// they score 4 or 5 when both are set and 0 or 1 when neither is.
constexpr CheckProofRow kRows[] = {
    {"bandwidth", StepId::bandwidth, "positive", {"bandwidth_copy_mismatches_count", "", ""}, {"", "", ""}, true, true,
     kCaught, "", false, ""},
    {"burnin.exact", StepId::burnin, "positive", {"soak_exact_mismatches_count", "", ""}, {"", "", ""}, true, true, "",
     "", true, "soak_exact_class_sm_code"},
    {"burnin.verify", StepId::burnin, "positive", {"verify_threads_failed_count", "", ""}, {"", "", ""}, true, true,
     kCaught, "nvidia,apple", true, ""},
    {"burnin.vram", StepId::burnin, "positive", {"soak_vram_mismatches_count", "memory_window_vram_mismatches_count",
     ""}, {"", "", ""}, true, true, kCaught, "", true, ""},
    {"codec", StepId::codec, "row_status", {"codec_absolute_error_levels_mean", "", ""}, {"", "", ""}, false, false,
     kCaught, "", true, ""},
    {"gemm.exact", StepId::gemm, "positive", {"gemm_exact_mismatches_count", "", ""}, {"", "", ""}, true, true, "", "",
     true, "gemm_exact_class_sm_code"},
    {"gemm.float", StepId::gemm, "over_bound", {"gemm_relative_error_ratio_peak_", "", ""}, {"gemm_tolerance_ratio_",
     "", ""}, false, false, kCaught, "", true, ""},
    {"gemm.fp32", StepId::gemm, "positive", {"gemm_mismatches_count_fp32", "", ""}, {"", "", ""}, true, true, kCaught,
     "nvidia", true, ""},
    {"gemm.fp64", StepId::gemm, "positive", {"gemm_mismatches_count_fp64", "", ""}, {"", "", ""}, true, true, kCaught,
     "nvidia", true, ""},
    {"gemm.int4", StepId::gemm, "positive", {"gemm_mismatches_count_int4", "", ""}, {"", "", ""}, true, true, kCaught,
     "nvidia", true, ""},
    {"gemm.int8", StepId::gemm, "positive", {"gemm_mismatches_count_int8", "", ""}, {"", "", ""}, true, true, kCaught,
     "nvidia", true, ""},
    {"interconnect", StepId::interconnect, "positive", {"p2p_copy_mismatches_count", "", ""}, {"", "", ""}, true, true,
     kCaught, "", false, ""},
    {"nccl", StepId::nccl, "positive", {"allreduce_mismatches_count", "", ""}, {"", "", ""}, true, true, kCaught,
     "nvidia,amd", false, ""},
    {"nccl.input", StepId::nccl, "positive", {"allreduce_input_changed_count", "", ""}, {"", "", ""}, true, true,
     kCaught, "nvidia,amd", false, ""},
    {"raytrace", StepId::raytrace, "positive", {"raytrace_mismatches_count", "", ""}, {"", "", ""}, false, false,
     kCaught, "", true, ""},
    {"sm-check", StepId::sm_check, "positive", {"verify_threads_failed_count", "verify_compute_units_failed_count", ""},
     {"", "", ""}, true, true, kCaught, "", true, ""},
    {"sm-check-cold", StepId::sm_check_cold, "positive",
     {"verify_threads_failed_count", "verify_compute_units_failed_count", ""}, {"", "", ""}, true, true, kCaught, "",
     true, ""},
    {"sparse", StepId::sparse, "positive", {"sparsity_mismatches_count", "sparsity_first_answer_wrong_words_count", ""},
     {"", "", ""}, true, true, kCaught, "nvidia", true, ""},
    {"vram", StepId::vram, "positive",
     {"vram_sweep_mismatches_count", "vram_retention_mismatches_count", "vram_march_mismatches_count"}, {"", "", ""},
     true, true, kCaught, "", true, ""},
    {"vram-cold", StepId::vram_cold, "positive",
     {"vram_sweep_mismatches_count", "vram_retention_mismatches_count", "vram_march_mismatches_count"}, {"", "", ""},
     true, true, kCaught, "", true, ""},
};

// The trailing underscore alone marks a prefix, so a key meant to name one metric must not end in
// one.
bool isPrefixKey(std::string_view key) { return !key.empty() && key.back() == '_'; }

bool beginsWith(const std::string& name, std::string_view prefix) {
  return name.size() >= prefix.size() && name.compare(0, prefix.size(), prefix) == 0;
}

// The (metric, bound) pairs of one key position: a prefix stands for every metric it begins,
// those stored and those left out as not finite.
std::vector<std::pair<std::string, std::string>> keyPairs(const EntryMetrics& metrics,
                                                         const std::vector<std::string>& unmeasured, std::string_view key,
                                                         std::string_view bound) {
  // An exact key gives its pair even when the entry lacks the metric, so the caller has to test
  // for presence itself.
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!isPrefixKey(key)) {
    pairs.emplace_back(std::string(key), std::string(bound));
    return pairs;
  }
  const auto add = [&](const std::string& name) {
    // What follows the prefix is carried over to the bound: with the key
    // "gemm_relative_error_ratio_peak_" and the bound "gemm_tolerance_ratio_", a metric ending in
    // "peak_fp32" is paired with "gemm_tolerance_ratio_fp32".
    if (beginsWith(name, key)) pairs.emplace_back(name, std::string(bound) + name.substr(key.size()));
  };
  metrics.forEach([&](std::string_view name, const MetricReading&) { add(std::string(name)); });
  for (const std::string& name : unmeasured) {
    // A name that is both stored and listed as unmeasured was already added by the loop above;
    // skipping it here avoids a second pair.
    if (!metrics.has(name)) add(name);
  }
  return pairs;
}

int score(const CheckProofRow& row, Vendor vendor) {
  return (row.exact ? 4 : row.fault_bearing ? 2 : 0) + (proofCoversVendor(&row, vendor) ? 1 : 0);
}

}  // namespace

std::span<const CheckProofRow> checkProofTable() { return kRows; }

// The passports are left empty on purpose: exactProofHolds reads an empty span as a request for
// fp16KernelPassports().
ProofTables defaultProofTables() { return ProofTables{kRows, {}}; }

std::optional<double> finiteMetric(const EntryMetrics& metrics, std::string_view key) {
  const MetricReading* reading = metrics.find(key);
  if (reading == nullptr || !reading->numeric || !std::isfinite(reading->raw)) return std::nullopt;
  return reading->raw;
}

// One offending metric in any key slot is enough to fire. A "row_status" row ignores its keys and
// follows the entry's status, and a kind not known here never fires.
bool proofRowFires(const CheckProofRow& row, const EntryView& entry) {
  const std::string_view kind = row.kind;
  if (kind == "row_status") return entry.status == Status::Fail;
  if (kind != "positive" && kind != "over_bound") return false;
  const EntryMetrics& metrics = entry.metrics;
  static const std::vector<std::string> kNone;
  // Only "over_bound" gives meaning to an unmeasured metric, so "positive" rows get an empty list
  // and their prefixes would expand to stored metrics alone.
  const std::vector<std::string>& unmeasured = kind == "over_bound" ? entry.unmeasured : kNone;
  for (int i = 0; i < 3; ++i) {
    if (row.keys[i][0] == '\0') continue;
    for (const auto& [key, bound_key] : keyPairs(metrics, unmeasured, row.keys[i], row.bound_keys[i])) {
      if (kind == "positive") {
        if (metrics.number(key) > 0) return true;
        continue;
      }
      // Absence must be told apart from a value that was not finite: a metric the entry never
      // mentions is passed over, while one listed as unmeasured goes on to be judged.
      const bool present = metrics.has(key) || std::find(unmeasured.begin(), unmeasured.end(), key) != unmeasured.end();
      if (!present) continue;
      const std::optional<double> bound = finiteMetric(metrics, bound_key);
      // Without a finite bound there is nothing to compare with, so the pair cannot fire, even
      // when its value is not finite.
      if (!bound) continue;
      const std::optional<double> value = finiteMetric(metrics, key);
      // The comparison is strict: with a bound of 0.01, a value of 0.02 fires and exactly 0.01
      // does not. A present metric without a finite value fires as well.
      if (!value || *value > *bound) return true;
    }
  }
  return false;
}

// A returned row is no proof of a catch, because the fallback at the end can return a row that did
// not fire.
const CheckProofRow* pickProofRow(const std::string& step, const EntryView& entry, const ProofTables& tables,
                                  Vendor vendor) {
  const CheckProofRow* best = nullptr;
  const CheckProofRow* only = nullptr;
  int rows_of_step = 0;
  int best_score = -1;
  const StepSpec* spec = findStepSpec(step);
  if (spec == nullptr) return nullptr;
  for (const CheckProofRow& row : tables.rows) {
    if (spec->id != row.step) continue;
    ++rows_of_step;
    only = &row;
    if (!proofRowFires(row, entry)) continue;
    const int s = score(row, vendor);
    // The strict comparison keeps the earlier row on a tie. On a vendor that neither proof covers,
    // gemm.exact and gemm.int8 both score 4 and gemm.exact, listed first, wins.
    if (best == nullptr || s > best_score) {
      best = &row;
      best_score = s;
    }
  }
  if (best != nullptr) return best;
  // With the built-in rows, a raytrace entry on which nothing fires still gets the single raytrace
  // row, while a gemm entry gets null because nothing tells its several rows apart.
  return rows_of_step == 1 ? only : nullptr;
}

// Accepts a null row, so the result of pickProofRow can be passed on unchecked. An empty proof
// text is refused before the vendor list is read; otherwise an empty list would count as proof for
// every vendor.
bool proofCoversVendor(const CheckProofRow* row, Vendor vendor) {
  if (row == nullptr || row->proof_text[0] == '\0') return false;
  const std::string_view vendors = row->vendors;
  if (vendors.empty()) return true;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = vendors.find(',', start);
    // For "nvidia,apple" the first pass takes "nvidia" up to the comma at 6, and the next starts
    // at 7 and takes "apple" to the end. Items are not trimmed, so the lists are written without
    // spaces.
    const std::string_view item = vendors.substr(start, comma == std::string_view::npos ? vendors.npos : comma - start);
    if (parseVendor(item) == vendor) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

// Each missing piece of evidence gives false. Rows without an sm_code_key need only the vendor
// proof; the others also need a passport with a recorded fault for the SM code that ran, and two
// findings from the entry itself.
bool exactProofHolds(const CheckProofRow* row, const EntryView& entry, Vendor vendor, const ProofTables& tables) {
  if (!proofCoversVendor(row, vendor)) return false;
  if (row->sm_code_key[0] == '\0') return true;
  const EntryMetrics& metrics = entry.metrics;
  const std::optional<double> sm_code = finiteMetric(metrics, row->sm_code_key);
  if (!sm_code) return false;
  const std::span<const Fp16PassportRow> passports =
      tables.passports.empty() ? fp16KernelPassports() : tables.passports;
  const Fp16PassportRow* passport = nullptr;
  for (const Fp16PassportRow& p : passports) {
    if (static_cast<double>(p.arch) == *sm_code) {
      passport = &p;
      break;
    }
  }
  // A passport for the right SM code is not enough: it must also say which fault was seen.
  if (passport == nullptr || passport->fault_seen == nullptr || passport->fault_seen[0] == '\0') return false;
  const std::optional<double> excluded = metrics.finite(metric::gemm_exact_stack_excluded_flag);
  if (!excluded || *excluded <= 0) return false;
  // The two counts are alternatives and a missing one counts as 0, so no ladder count with a fresh
  // count of 2 gives 2 and passes, while both missing gives 0 and fails.
  const double reproduced = metrics.finite(metric::gemm_exact_ladder_reproduced_count).value_or(0) +
                            metrics.finite(metric::gemm_exact_ladder_fresh_reproduced_count).value_or(0);
  return reproduced > 0;
}

// Reads the first character of block_component, so a step that checks no block needs an empty
// string there, not null.
bool isBlockStep(StepId step) { return *stepSpec(step).block_component != '\0'; }

bool isBlockStep(const std::string& step) {
  const StepSpec* spec = findStepSpec(step);
  return spec != nullptr && isBlockStep(spec->id);
}

}  // namespace xk
