/*
 * Pairs yes-or-no tests on the judge facts with the builders that explain them, and supplies the
 * wording helpers for cards, steps and vendor tools. The tests only read JudgeFacts and may
 * overlap freely, since their place in kTable decides which one explains a run. A test therefore
 * has to be read together with the rows above it: it need not rule out what an earlier row already
 * takes. The table is only handed out here; walking it and calling explain is left to the caller.
 */
#include "judge/catalogs/fault_class_table.h"

#include <cctype>

#include "judge/run/fault_class_builders.h"
#include "judge/run/run_readers.h"

namespace xk {

using nlohmann::json;

namespace {

// The match is exact and case-sensitive, so a verdict spelled any other way counts as neither.
bool isPassOrWarning(const std::string& verdict) { return verdict == "Pass" || verdict == "Warning"; }

bool rmaFirmware(const JudgeFacts& f) { return f.rma_eligible; }
bool driverReset(const JudgeFacts& f) { return f.driver_reset; }
bool fan(const JudgeFacts& f) { return !f.fan_stalled_gpus.empty(); }
bool thermalDependent(const JudgeFacts& f) { return f.thermal_dependent; }
bool vram(const JudgeFacts& f) { return f.vram_fault || f.vram_marginal || f.vram_soak_mismatch; }
bool hotUntestedCold(const JudgeFacts& f) { return f.hot_fail_untested_cold; }
// Holds only while the failure has not been localized; once compute_localized is set, the later
// rows get their chance.
bool computeUnvalidated(const JudgeFacts& f) { return f.compute_noexec && !f.compute_localized; }
bool computeCold(const JudgeFacts& f) { return f.compute_cold_fault; }
bool pcie(const JudgeFacts& f) { return f.pcie_aer; }
bool fabric(const JudgeFacts& f) { return f.retrain_peak > 0; }
bool blockFault(const JudgeFacts& f) {
  return f.block_raytrace || f.block_codec || f.block_sparse || f.block_nccl || f.block_bandwidth ||
         f.block_interconnect;
}
bool vrm(const JudgeFacts& f) { return f.vrm_marginal; }
// Throttled cards alone do not make this class: the run must also have seen a fault.
bool thermalThrottle(const JudgeFacts& f) { return f.fault_seen && !f.throttled_failing_gpus.empty(); }
bool inProgress(const JudgeFacts& f) { return f.signals.count("in_progress") > 0; }
bool crash(const JudgeFacts& f) { return f.signals.count("crash") > 0; }
bool xidUnderLoad(const JudgeFacts& f) { return f.xid_critical_peak > 0; }
// Each kind of mismatch is excused only by its own injection flag. With graphics_injected set, a
// tile disagreement that was not injected still counts.
bool raster(const JudgeFacts& f) {
  return (f.graphics_mismatch && !f.graphics_injected) || (f.tiles_disagree && !f.tile_injected);
}
bool fabricHistory(const JudgeFacts& f) { return !f.lifetime_only_gpus.empty(); }
// A run with no entries qualifies without a look at fault_seen. Otherwise every entry must have
// had nothing to test: 5 of 5 qualifies, 4 of 5 does not. A driver reset or a recorded stop rules
// the class out first, since an empty run then has another cause.
bool inventoryOnly(const JudgeFacts& f) {
  if (f.driver_reset || !f.stopped_by.empty()) return false;
  return f.entry_count == 0 ||
         (f.entry_count == f.nothing_to_test_count && !f.fault_seen && f.not_certifiable.empty());
}
// The strictest of the closing tests. Several of its conditions have a row further down that takes
// the run when they fail: not_certifiable entries go to 170, unmeasured ones to 175 and unstaged
// GPUs to 178.
bool noFault(const JudgeFacts& f) {
  return !f.fault_seen && isPassOrWarning(f.verdict) && f.not_certifiable.empty() && f.unmeasured.empty() &&
         f.entries.stage_ran > 0 && f.entries.unstaged_gpus.empty();
}
// Unlike noFault this also accepts "Inconclusive". It stands before could_not_run, so a run with
// both not_certifiable and unmeasured entries is explained here if its verdict fits.
bool notCertifiable(const JudgeFacts& f) {
  return !f.fault_seen && (isPassOrWarning(f.verdict) || f.verdict == "Inconclusive") && !f.not_certifiable.empty();
}
bool couldNotRun(const JudgeFacts& f) { return !f.fault_seen && !f.unmeasured.empty(); }
// Covers two cases: entries were measured but no stage ran (measured 3, stage_ran 0), or stages
// ran but left some GPUs out (stage_ran 2, one unstaged GPU).
bool capabilityOnly(const JudgeFacts& f) {
  return !f.fault_seen && ((f.entries.measured > 0 && f.entries.stage_ran == 0) ||
                           (f.entries.stage_ran > 0 && !f.entries.unstaged_gpus.empty()));
}
bool always(const JudgeFacts&) { return true; }

// Moving a row changes which class wins. A run with both the "in_progress" and "crash" signals is
// explained by 135 unless an earlier row applies, and vram is reached only when thermal_dependent
// does not hold. The gaps between priorities leave room for new rows without renumbering; "always"
// has to stay last, or the rows after it could never win.
constexpr FaultClassRule kTable[] = {
    {10, "rma_firmware", rmaFirmware, explainRmaFirmware},
    {20, "driver_reset", driverReset, explainDriverReset},
    {30, "fan", fan, explainFan},
    {40, "thermal_dependent", thermalDependent, explainThermalDependent},
    {50, "vram", vram, explainVram},
    {60, "hot_untested_cold", hotUntestedCold, explainHotUntestedCold},
    {70, "compute_unvalidated", computeUnvalidated, explainComputeUnvalidated},
    {80, "compute_cold", computeCold, explainComputeCold},
    {90, "pcie", pcie, explainPcie},
    {100, "fabric", fabric, explainFabric},
    {110, "block_fault", blockFault, explainBlockFault},
    {120, "vrm", vrm, explainVrm},
    {130, "thermal_throttle", thermalThrottle, explainThermalThrottle},
    {135, "in_progress", inProgress, explainInProgress},
    {140, "crash", crash, explainCrash},
    {145, "xid_under_load", xidUnderLoad, explainXidUnderLoad},
    {150, "raster", raster, explainRaster},
    {155, "fabric_history", fabricHistory, explainFabricHistory},
    {158, "inventory_only", inventoryOnly, explainInventoryOnly},
    {160, "no_fault", noFault, explainNoFault},
    {170, "not_certifiable", notCertifiable, explainNotCertifiable},
    {175, "could_not_run", couldNotRun, explainCouldNotRun},
    {178, "capability_only", capabilityOnly, explainCapabilityOnly},
    {999, "unclear", always, explainUnclear},
};

// The separator goes in front of each item but the first. With three items, item 1 gets ", " and
// item 2, the last, gets " and "; with two items, item 1 is already the last and gets " and ".
template <typename T, typename Text>
std::string joinList(const std::vector<T>& items, Text text) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += text(items[i]);
  }
  return out;
}

}  // namespace

std::span<const FaultClassRule> faultClassTable() { return kTable; }

std::string cardListText(const std::vector<int32_t>& cards) {
  return joinList(cards, [](int32_t card) {
    return card >= 0 ? "GPU " + std::to_string(card) : std::string("a card the artifact does not number");
  });
}

std::string stepListText(const std::vector<std::string>& steps) {
  return joinList(steps, [](const std::string& step) { return step; });
}

std::string fieldDiagnosticTool(const RunView& run) {
  // Static, so that the reference below stays valid when the run has no cards; the host vendor is
  // then the only text left to search.
  static const CardView kNoCard;
  const CardView& first = run.cards.empty() ? kNoCard : run.cards[0];
  // The spaces keep the end of one field and the start of the next from forming a word that
  // neither contains.
  std::string haystack = first.model + " " + first.arch + " " + first.sm + " " + run.host.vendor;
  // The cast to unsigned char is required: std::tolower is undefined for negative values, which
  // plain char can hold for non-ASCII bytes. The search words below must stay in lower case to
  // match.
  for (char& c : haystack) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto holds = [&](std::initializer_list<const char*> words) {
    for (const char* word : words) {
      if (haystack.find(word) != std::string::npos) return true;
    }
    return false;
  };
  if (holds({"amd", "radeon", "instinct", "gfx", "cdna", "rdna"})) return "AMD's field diagnostics";
  if (holds({"nvidia", "geforce", "quadro", "tesla", "cuda"})) return "the NVIDIA Field Diagnostic";
  return "the manufacturer's field diagnostic";
}

}  // namespace xk
