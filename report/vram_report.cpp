/*
 * Prints the VRAM step's report card by card: a header, the measured lines when the card has
 * metrics, then its evidence. printVramBody gathers its lines in one string and writes it before
 * calling printCoverageNotes, so the reason for a low coverage stands below the figures. A missing
 * metric mostly reads as zero; findMetricValue serves where absence itself picks the wording.
 */
#include "report/vram_report.h"

#include <cstdio>

#include "core/metric_ids.h"
#include "core/texts.h"
#include "report/check_report.h"
#include "report/console_layout.h"

namespace xk {

namespace {

constexpr double kGiB = 0x1p30;
constexpr double kCoverageThreshold = 0.85;
constexpr double kHostBudgetMargin = 0x1p26;
constexpr double kSmallestUnsweptGiB = 0.05;

// Continuation lines of a note start under the values.
constexpr const char* kNoteContinuation = "\n                ";

// The text of the key with each line break followed by the continuation indent.
std::string noteLines(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += kNoteContinuation;
    } else {
      out += c;
    }
  }
  return out;
}

// Picks at most one note. A low or missing coverage is explained from the host budget when one is
// recorded and something was tested, and by the held text when no budget is recorded. Otherwise
// the text stays empty and nothing is written.
void printCoverageNotes(const GpuModuleResult& g) {
  const auto value = [&](uint16_t id) { return metricValueOrZero(g, id); };
  const double size = value(metric::vram_size_bytes_total) / kGiB;
  const double free = value(metric::vram_free_frac) * size;
  // With 24 GiB in all and a free fraction of 0.75, free is 18 and in_use 6. If half of the free
  // part was tested, unswept is 9, and free - unswept gives the swept 9.
  const double in_use = size - free;
  const double tested_of_free = value(metric::vram_tested_of_free_frac);
  const double unswept = free * (1 - tested_of_free);
  const double tested = value(metric::vram_tested_bytes_sum);
  const auto coverage = findMetricValue(g, metric::vram_coverage_frac);
  const auto budget = findMetricValue(g, metric::vram_host_budget_bytes);
  const bool low = !coverage || *coverage < kCoverageThreshold;
  std::string text;
  if (low && budget && tested > 0) {
    text = labelledLine("check.note", noteLines(formatText(tr("check.vram.shared"), in_use)));
    // The text goes on in the same line, so the line break at the end of labelledLine's result has
    // to go.
    text.pop_back();
    const double free_bytes = value(metric::vram_free_bytes);
    // The budget is named as the limit only if it was below the free memory and the sweep came
    // within 64 MiB of it. Free 20 GiB, budget 12 and tested 11.97 qualify, since 11.97 + 0.0625
    // exceeds 12, and 8 GiB is reported as kept free.
    if (*budget > 0 && free_bytes > *budget && *budget < tested + kHostBudgetMargin)
      text += formatText(tr("check.vram.kept_free"), (free_bytes - *budget) / kGiB) + "\n";
    else
      text += std::string(";") + kNoteContinuation +
              noteLines(formatText(tr("check.vram.swept_part"), free, tested_of_free * 100, free - unswept)) + "\n";
  } else if (value(metric::vram_coverage_frac) < kCoverageThreshold && !budget) {
    // Here the line break stays, so the later pieces start at kNoteContinuation + 1, which skips
    // the continuation's own leading break.
    text = labelledLine("check.note", noteLines(formatText(tr("check.vram.held"), in_use)));
    if (unswept > kSmallestUnsweptGiB)
      text += std::string(kNoteContinuation + 1) +
              noteLines(formatText(tr("check.vram.swept_part"), free, tested_of_free * 100, free - unswept)) + "\n";
    text += std::string(kNoteContinuation + 1) + noteLines(tr("check.vram.virtual")) + "\n";
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void printVramBody(const GpuModuleResult& g) {
  const auto value = [&](uint16_t id) { return metricValueOrZero(g, id); };
  std::string text = labelledLine(
      "check.vram.tested", formatText(tr("check.vram.tested_text"), value(metric::vram_tested_bytes_sum) / kGiB,
                                      value(metric::vram_size_bytes_total) / kGiB, value(metric::vram_coverage_frac) * 100,
                                      value(metric::vram_patterns_run_count)));
  text += labelledLine("check.vram.mismatches", formatText("%.0f", value(metric::vram_sweep_mismatches_count)));
  // A mismatch count, even zero, is printed with the elements run; elements without a count give
  // the stopped text; neither gives no line.
  if (auto march = findMetricValue(g, metric::vram_march_mismatches_count))
    text += labelledLine("check.vram.march", formatText(tr("check.vram.march_counted"),
                                                        value(metric::vram_march_elements_count), *march));
  else if (value(metric::vram_march_elements_count) > 0)
    text += labelledLine("check.vram.march",
                         formatText(tr("check.vram.march_stopped"), value(metric::vram_march_elements_count)));
  if (value(metric::vram_retention_s) > 0)
    text += labelledLine("check.vram.retention", formatText(tr("check.vram.retention_text"), value(metric::vram_retention_s),
                                                            value(metric::vram_retention_mismatches_count)));
  if (value(metric::vram_soak_s) > 0) {
    std::string soak = formatText(tr("check.vram.soak_text"), value(metric::vram_soak_s),
                                  value(metric::vram_soak_iterations_count), value(metric::vram_soak_errors_per_min));
    if (value(metric::vram_soak_first_fail_iteration_code) > 0)
      soak += formatText(tr("check.vram.first_error"), value(metric::vram_soak_first_fail_iteration_code));
    text += labelledLine("check.vram.soak", soak);
  }
  const std::string mclk = "  " + padToColumns("mclk-sweep", kNoteColumns) + " ";
  if (value(metric::vram_memory_clock_sweep_needs_admin_flag) > 0) {
    text += mclk + tr("check.vram.mclk_admin") + "\n";
  } else if (value(metric::vram_memory_clock_sweep_available_flag) > 0) {
    text += mclk + tr("check.vram.mclk_title") + "\n";
    // The empty suffix yields the prefix that the row keys share. Metrics are sorted by key, so
    // the matches lie together from lower_bound on, and the rest of each key labels its row.
    const std::string prefix = metricKey(metric_stem::vram_memory_clock_errors_count_, "");
    for (auto it = g.metrics.lower_bound(prefix); it != g.metrics.end() && it->first.starts_with(prefix); ++it)
      text += std::string(kNoteContinuation + 1) + formatText(tr("check.vram.mclk_row"), it->first.c_str() + prefix.size(), it->second.v) + "\n";
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  printCoverageNotes(g);
}

}  // namespace

void printVramResult(const ModuleResult& result, const Inventory& inventory) {
  for (const GpuModuleResult& g : result.per_gpu) {
    printResultHeader(g, inventory, result.per_gpu.size());
    if (!g.metrics.empty()) printVramBody(g);
    if (!g.evidence.empty()) {
      // A failed card's evidence is labelled as bad words, that of any other status as a note.
      const std::string line = labelledLine(g.status == Status::Fail ? "check.vram.bad_words" : "check.note", g.evidence);
      std::fwrite(line.data(), 1, line.size(), stdout);
    }
  }
}

}  // namespace xk
