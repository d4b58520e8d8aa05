/*
 * Runs the bandwidth module on the NVIDIA cards and compares their copy rates with one another to
 * find cards that stand out. The measured result flows one way: consistencyGroups builds one
 * outlier group per metric, consistencyVerdict judges the cards against those groups, and
 * formatConsistencyReport turns both into text. These three work on their arguments alone, while
 * runConsistency does the discovery, the run and the output. It refuses with exit code 3 before
 * any load when the JSON target, the vendor filter or the number of usable cards rules out a
 * comparison.
 */
#include "cli/consistency_command.h"

#include <cstdio>

#include "cli/module_command.h"
#include "cli/phase_lines.h"
#include "core/stop_handler.h"
#include "core/texts.h"
#include "hal/inventory/accel_discovery.h"
#include "modules/transfer/bandwidth_module.h"
#include "report/run_output.h"
#include "report/run_screens.h"

namespace xk {

namespace {

// Separates a step that couldn't run properly from copies that ran and failed. A Fail caused by a
// driver error, CUDA error, timeout or crash doesn't put the card in the failed list. Such a card
// usually lacks a reading, and then makes the verdict Inconclusive instead of Fail.
bool isExecutionFailure(const GpuModuleResult& g) {
  if (!g.failure) return false;
  switch (g.failure->kind) {
    case FailureKind::driver_error:
    case FailureKind::cuda_error:
    case FailureKind::timeout:
    case FailureKind::crashed: return true;
    default: return false;
  }
}

bool groupHoldsCard(const OutlierGroup& group, int32_t gpu_index) {
  // Rows carry the index as decimal text, written by consistencyGroups with the same
  // std::to_string, so an exact string comparison is enough.
  const std::string id = std::to_string(gpu_index);
  for (const OutlierRow& row : group.rows)
    if (row.id == id) return true;
  return false;
}

void addLine(std::string& text, const char* format, auto... args) {
  // snprintf bounds each formatted piece to 511 characters plus the terminator, whatever the
  // length of the evidence or error text passed in.
  char line[512];
  std::snprintf(line, sizeof line, format, args...);
  text += line;
}

}  // namespace

std::vector<OutlierGroup> consistencyGroups(const ModuleResult& bandwidth) {
  std::vector<OutlierGroup> groups;
  for (const char* metric : kConsistencyMetrics) {
    std::vector<std::pair<std::string, double>> values;
    // A card without the metric is left out instead of entering as zero, which would shift the
    // median. Its absence from the group is what consistencyVerdict later detects.
    for (const GpuModuleResult& g : bandwidth.per_gpu)
      if (auto v = findMetricValue(g, metric)) values.emplace_back(std::to_string(g.gpu_index), *v);
    groups.push_back(buildOutlierGroup(metric, values, kConsistencyThreshold));
  }
  return groups;
}

ConsistencyVerdict consistencyVerdict(const ModuleResult& bandwidth, const std::vector<OutlierGroup>& groups) {
  ConsistencyVerdict verdict;
  for (const GpuModuleResult& g : bandwidth.per_gpu) {
    // This test is independent of the loop below, so a card can be listed both as failed and as
    // not comparable.
    if (g.status == Status::Fail && !isExecutionFailure(g)) verdict.failed.push_back({g.gpu_index, g.evidence});
    for (const OutlierGroup& group : groups) {
      if (!groupHoldsCard(group, g.gpu_index)) {
        verdict.not_comparable.push_back({g.gpu_index, g.failure ? g.failure->context : "no " + group.metric + " reading"});
        // One missing metric settles it, so each card appears at most once, with the first metric
        // it lacks in the order of the groups. A card that has a failure shows that failure's
        // context instead.
        break;
      }
    }
  }
  bool any_comparable = false;
  for (const OutlierGroup& group : groups) {
    verdict.outliers += group.outliers;
    any_comparable = any_comparable || group.comparable;
  }
  // The order sets the precedence. With four cards, one of them timed out without readings and
  // another an outlier, the result is Inconclusive and not Warning, though the outlier is still
  // counted. A failed card overrides both.
  if (!verdict.failed.empty())
    verdict.status = Status::Fail;
  else if (!verdict.not_comparable.empty() || !any_comparable)
    verdict.status = Status::Inconclusive;
  else
    verdict.status = verdict.outliers > 0 ? Status::Warning : Status::Pass;
  return verdict;
}

std::string formatConsistencyReport(const ModuleResult& bandwidth, const std::vector<OutlierGroup>& groups,
                                    const ConsistencyVerdict& verdict) {
  std::string text;
  for (const OutlierGroup& group : groups) {
    addLine(text, "metric %s:\n", group.metric.c_str());
    // Median, sigma and rows are printed just for a comparable group; otherwise a fixed line takes
    // their place.
    if (group.comparable) {
      addLine(text, "  median %.1f  robust_sigma %.2f  outliers %d\n", group.median, group.robust_sigma, group.outliers);
      for (const OutlierRow& row : group.rows)
        addLine(text, "  GPU %s  %.1f  (%+.1f%% vs median, %.1f sigma)%s\n", row.id.c_str(), row.value,
                row.pct_vs_median, row.score, row.outlier ? "  <-- OUTLIER" : "");
    } else {
      text += "  not comparable (need >= 3 GPUs to detect outliers)\n";
    }
    text += "\n";
  }
  const size_t cards = bandwidth.per_gpu.size();
  if (verdict.status == Status::Fail) {
    text += "Summary: a bandwidth step failed, verdict Fail\n";
    for (const ConsistencyCard& card : verdict.failed) addLine(text, "  GPU %d: %s\n", card.gpu_index, card.text.c_str());
  } else if (verdict.not_comparable.empty()) {
    // Every card has every reading on this branch, so Inconclusive can only mean that no group was
    // comparable, as with two cards that both measured fully.
    if (verdict.status == Status::Inconclusive)
      addLine(text, "Summary: only %zu GPU(s) - cross-GPU comparison needs >= 3, Inconclusive\n", cards);
    else if (verdict.status == Status::Warning)
      addLine(text, "Summary: %d outlier metric(s) flagged -- the cards disagree on bandwidth; this is not a card verdict\n",
              verdict.outliers);
    else
      text += "Summary: no disagreement between the cards found on bandwidth -- this is not a card verdict\n";
  } else {
    // The summary line is built in pieces and gets its newline from the verdict text, so the
    // outlier count can be slipped in between.
    addLine(text, "Summary: %zu of %zu GPU(s) could not be compared", verdict.not_comparable.size(), cards);
    if (verdict.outliers > 0) addLine(text, " (%d outlier metric(s) flagged among the rest)", verdict.outliers);
    text += ", verdict Inconclusive\n";
    for (const ConsistencyCard& card : verdict.not_comparable)
      addLine(text, "  GPU %d: %s\n", card.gpu_index, card.text.c_str());
  }
  return text;
}

int runConsistency(CliOptions& options) {
  // Checked first, so that a run document that can't be written is refused before the cards are
  // put under load.
  if (refuseUnwritableRunJson(options)) return 3;
  if (!vendorFilterFromEnv().nvidia) {
    std::printf("%s\n", tr("cli.no_accel"));
    return 3;
  }
  Result<NvidiaDiscovery> discovery = enumerateCuda();
  if (!discovery) {
    std::fprintf(stderr, "error: %s\n", discovery.error().context.c_str());
    return 3;
  }
  const Inventory& inventory = discovery->inventory;
  if (inventory.gpus.empty()) {
    std::printf("%s\n", tr("cli.no_accel"));
    return 3;
  }
  // The comparison needs three cards the runtime can open: with fewer it could only end
  // Inconclusive, so it refuses before it puts any load on the cards.
  size_t usable = 0;
  for (const GpuInfo& card : inventory.gpus) usable += card.ctx.runtime_index != kRuntimeIndexUnusable ? 1 : 0;
  if (usable < kConsistencyLeastCards) {
    std::fprintf(stderr, tr("cli.consistency.too_few"), static_cast<int>(usable), static_cast<int>(inventory.gpus.size()),
                 static_cast<int>(kConsistencyLeastCards));
    std::fprintf(stderr, "\n");
    return 3;
  }
  cuda::BandwidthModule module;
  // It stops as every check does: the first interrupt lets the step finish and ends the command as
  // stopped by the operator, with what the step measured, the second ends the process.
  installStopHandler(true);
  TestConfig config;
  config.should_stop = stopRequested;
  hookConsolePhases(config);
  ModuleResult result = runModuleOnGpus(module, config, inventory);
  // The result also goes into the run document, so an empty module name is filled in from the
  // module itself.
  if (result.module.empty()) result.module = module.name();
  std::printf("\n== consistency (cross-GPU bandwidth outliers)\n   flags a GPU that deviates from the rest of the fleet\n");
  std::printf("%zu accelerator(s)\n\n", result.per_gpu.size());
  const std::vector<OutlierGroup> groups = consistencyGroups(result);
  const ConsistencyVerdict verdict = consistencyVerdict(result, groups);
  const std::string text = formatConsistencyReport(result, groups, verdict);
  // Written as raw bytes because the report contains percent signs, which printf would take for
  // conversions.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  // Tested after the report is printed, so the operator still sees what was measured. From here a
  // stopped run gets its document and exit code from finishModuleCommand and not from the verdict.
  if (stopRequested()) return finishModuleCommand(options, "consistency", inventory, result, true);
  const int code = exitCodeForStatus(verdict.status);
  // The verdict's code is passed on, so that the failure to write the document is reported in the
  // light of the result it belonged to.
  if (!emitRunJson(options, "consistency", verdict.status, inventory, {result})) return unrecordedRunCode(code);
  return code;
}

}  // namespace xk
