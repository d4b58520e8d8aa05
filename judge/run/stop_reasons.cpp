/*
 * Turns the word for why a run stopped early into text for the operator and into repair
 * candidates. Candidates come first from the signals raised before the stop, then from the step
 * the run was in, unless the stop had a known cause outside the card. The json overloads read the
 * document into a view and hand it on, so the rules live in one place. The host_boot of the first
 * interrupted worker links the parts: it picks the text key and decides whether an interrupted run
 * may point at the card. stopSentence does not look it up, so its caller has to pass it in.
 */
#include "judge/run/stop_reasons.h"

#include "judge/run/judge_facts.h"
#include "judge/run/run_readers.h"
#include "judge/run/run_view.h"
#include "modules/module_registry.h"

namespace xk {

using nlohmann::json;

namespace {

// The first interrupted worker in list order decides, even when its host_boot is empty and a later
// interrupted worker has a value.
std::string interruptedHostBoot(const PartialView& partial) {
  for (const WorkerView& worker : partial.workers) {
    if (worker.disposition == "interrupted") return worker.host_boot;
  }
  return {};
}

}  // namespace

std::string interruptedHostBoot(const json& document) { return interruptedHostBoot(readRunPartial(document)); }

std::string interruptedHostBoot(const RunView& run) { return interruptedHostBoot(run.run.partial); }

std::string stopReasonKey(const std::string& stopped_by, const json& document) {
  if (stopped_by.empty()) return {};
  std::string key = "pdf.why.stop." + stopped_by;
  // Only this word needs the document. A boot value other than the two below leaves the plain
  // "pdf.why.stop.interrupted" key.
  if (stopped_by == "interrupted") {
    const std::string boot = interruptedHostBoot(document);
    if (boot == "same") key += ".same_boot";
    if (boot == "restarted") key += ".restarted";
  }
  return key;
}

std::string stopSentence(const std::string& stopped_by, const std::string& host_boot) {
  if (stopped_by == "device_lost") {
    return "the device stopped responding mid-run and the driver dropped it -- that is evidence about the card, not a "
           "failed test; re-seat and re-run on a known-good bench to separate the two.";
  }
  if (stopped_by == "timeout") {
    return "a test process did not finish within its time budget and the watchdog stopped it -- a card that stops "
           "answering under load looks like this, and so does one running far slower than it should, or a time "
           "budget set too short; re-run to confirm, and note at which step it stops.";
  }
  if (stopped_by == "crashed") {
    return "the worker process died mid-run -- card, driver or host; re-run, and if it repeats at the same step treat "
           "the step as the evidence.";
  }
  if (stopped_by == "interrupted") {
    if (host_boot == "same")
      return "the program was ended before the run finished (killed, or it crashed) while the computer kept "
             "running, so the run says nothing about the card -- re-run it.";
    if (host_boot == "restarted")
      return "the computer restarted while the run was going (host reboot or power loss), so the run says nothing "
             "about the card -- re-run on a stable bench.";
    // Reached for an empty host_boot and for any value other than the two above, so the text makes
    // no claim about a restart.
    return "the program ended before the run finished, so the run says nothing about the card -- re-run on a stable "
           "bench.";
  }
  if (stopped_by == "write_failed") {
    return "this computer could not save the run's results (a full disk, or a drive that refused the write), so the "
           "run stopped there and kept what it had saved -- that is not a finding about the card; free space and "
           "re-run.";
  }
  if (stopped_by == "spawn_failed" || stopped_by == "missing") {
    return "the test worker never ran (it could not start, or produced no result), so nothing was measured -- this "
           "is a tool/environment problem, not a finding about the card.";
  }
  if (stopped_by == "operator_stop") {
    return "you stopped this run, so it ends where you ended it -- everything below was measured, and the limits "
           "section names what this run did not get to. Nothing here is a finding about the card that the card did "
           "not produce.";
  }
  return "the run did not finish -- re-run; escalate to vendor diagnostics if it recurs.";
}

// The first basis stays, so the order of calls decides which text is shown. After throttling has
// added "thermal_pad", a stop in the soak adds only "vrm_power".
void addStopReason(std::vector<FaultCandidate>& candidates, const std::string& fault_class, const std::string& basis) {
  for (const FaultCandidate& c : candidates) {
    if (c.fault_class == fault_class) return;
  }
  candidates.push_back({fault_class, basis});
}

bool stopNamesNoPartOfTheCard(const RunView& run) {
  const std::string stopped_by = runStoppedBy(run);
  if (stopped_by == "operator_stop" || stopped_by == "write_failed") return true;
  // An interrupted run with "restarted" or no boot value gives false here, so its last step still
  // yields candidates.
  return stopped_by == "interrupted" && interruptedHostBoot(run) == "same";
}

bool anyHotspotOverThrottleProxy(const RunView& run) {
  for (const StepView& module : run.steps) {
    for (const EntryView& entry : module.entries) {
      if (entry.metrics.number(metric::hotspot_over_throttle_proxy_flag) > 0) return true;
    }
  }
  return false;
}

std::vector<FaultCandidate> stopReasonCandidates(const RunView& run, const std::set<std::string>& signals) {
  std::vector<FaultCandidate> candidates;
  // The proxy is asked only when no throttling was signalled, so "thermal_pad" enters once. The
  // three classes added from signals differ from each other, which is why they can be pushed
  // without addStopReason.
  if (signals.count("thermal_throttle")) {
    candidates.push_back({"thermal_pad", "thermal throttling recorded before the stop"});
  } else if (anyHotspotOverThrottleProxy(run)) {
    candidates.push_back({"thermal_pad",
                          "the junction reached our AMD high-water line before the stop (our own line -- AMD reports "
                          "no throttle reason)"});
  }
  if (signals.count("vrm_marginal_flag")) {
    candidates.push_back({"vrm_power",
                          "a hardware power brake under the current steps before the stop, with no cap or heat reason "
                          "beside it"});
  }
  if (signals.count("miscompute")) candidates.push_back({"gpu_core", "a miscompare recorded before the stop"});

  // The last module that has entries gives the step. Stage and step are carried separately, so a
  // module without a stage leaves the stage of an earlier one standing.
  std::string stage, step;
  for (const StepView& module : run.steps) {
    if (module.entries.empty()) continue;
    if (module.has_stage) stage = module.stage;
    if (module.has_module) step = module.module;
  }
  // A worker detail that starts with one of these step names overrides the step found from the
  // entries. With several such workers the last one wins.
  for (const WorkerView& worker : run.run.partial.workers) {
    const std::string& detail = worker.detail;
    if (detail.empty()) continue;
    for (StepId id : {StepId::burnin, StepId::pulse, StepId::vram, StepId::sm_check, StepId::silicon, StepId::gemm}) {
      const char* name = stepName(id);
      if (detail.rfind(name, 0) != 0) continue;
      step = name;
      // The stage is set only for these two because the other four steps are matched by name
      // below, before the stage is looked at, so an old stage cannot mislead them.
      if (isStep(step, StepId::burnin) || isStep(step, StepId::pulse)) stage = "stress";
      break;
    }
  }
  // This comes after the signal candidates on purpose: a run the operator stopped keeps what was
  // measured and loses only the guess from where it stopped.
  if (stopNamesNoPartOfTheCard(run)) return candidates;
  // The step is tested before the stage, so a memory step with stage "stress" gives "vram_channel"
  // and not the two soak candidates.
  if (isStep(step, StepId::vram)) {
    addStopReason(candidates, "vram_channel", "stopped during the memory sweep");
  } else if (isStep(step, StepId::sm_check) || isStep(step, StepId::silicon) || isStep(step, StepId::gemm)) {
    addStopReason(candidates, "gpu_core", "stopped during the arithmetic checks");
  } else if (stage == "stress") {
    addStopReason(candidates, "thermal_pad", "stopped during the loaded soak");
    addStopReason(candidates, "vrm_power", "stopped during the loaded soak");
  }
  return candidates;
}

std::vector<FaultCandidate> stopReasonCandidates(const json& document, const std::set<std::string>& signals) {
  return stopReasonCandidates(readRunView(document), signals);
}

}  // namespace xk
