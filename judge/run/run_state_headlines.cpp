// Headlines of the run-state and coverage fault classes. Only no_fault gives the no-fault
// disposition; none of these names a component.
#include "judge/run/run_state_headlines.h"

#include <algorithm>

#include "judge/catalogs/fault_class_table.h"
#include "judge/catalogs/marker_sentences.h"
#include "judge/run/fault_class_builders.h"
#include "judge/run/run_readers.h"
#include "judge/run/stop_reasons.h"
#include "modules/module_registry.h"

namespace xk {

using nlohmann::json;

// Several markers may be raised at once; the order of the marker table, not of the run, decides
// which flag is returned. With none raised the code is empty.
std::string notCertifiableCode(const RunView& run) {
  const std::set<std::string> raised = raisedMarkerFlags(run);
  for (const MarkerRule& row : markerTable()) {
    if (raised.count(row.flag)) return row.flag;
  }
  return {};
}

std::string notCertifiableCode(const json& document) { return notCertifiableCode(readRunView(document)); }

// Joins failures that share both card and reason, so a reason common to many steps is printed
// once. Groups keep the order in which they first appear, and the steps of a group keep theirs.
std::string unmeasuredStepsText(const std::vector<ExecutionFailure>& unmeasured) {
  struct Group {
    int32_t gpu;
    std::string reason;
    std::vector<std::string> steps;
  };
  std::vector<Group> groups;
  for (const ExecutionFailure& u : unmeasured) {
    // Both fields must match: the same reason on GPU 0 and GPU 1 makes two groups, since the card
    // is named once per group.
    const auto it = std::find_if(groups.begin(), groups.end(),
                                 [&](const Group& g) { return g.gpu == u.gpu && g.reason == u.context; });
    if (it != groups.end()) {
      it->steps.push_back(u.module);
    } else {
      groups.push_back({u.gpu, u.context, {u.module}});
    }
  }
  std::string text;
  std::size_t more = 0;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const Group& g = groups[i];
    // Only the first three groups are spelled out. The rest are counted by steps, not by groups: a
    // fourth group of two steps and a fifth of one end the text with "and 3 more step(s)".
    if (i >= 3) {
      more += g.steps.size();
      continue;
    }
    if (i > 0) text += "; ";
    text += stepListText(g.steps);
    // A negative index means that the card is not known, so no GPU is named.
    if (g.gpu >= 0) text += " on GPU " + std::to_string(g.gpu);
    if (!g.reason.empty()) text += " (" + g.reason + ")";
  }
  if (more > 0) text += "; and " + std::to_string(more) + " more step(s)";
  return text;
}

// The facts are not used, because the conclusion is the same whatever the steps reported: results
// after a reset cannot support a verdict.
void explainDriverReset(const JudgeFacts&, AssessmentSummary& s) {
  setJudgement(s, Disposition::inconclusive,
               "A driver reset (TDR) occurred mid-run -- module results after the reset are fabricated by a dead "
               "context and void; no hardware-repair verdict can be issued from this run. Re-test on a stable host.",
               "low");
}

void explainInProgress(const JudgeFacts&, AssessmentSummary& s) {
  // The last argument is empty here, unlike the "low" of the other inconclusive headlines, because
  // no conclusion has been reached that could be graded.
  setJudgement(s, Disposition::inconclusive,
               "this run is still measuring -- everything below is what has been recorded so far, and no conclusion "
               "about the card has been reached yet.",
               "");
}

void explainCrash(const JudgeFacts& f, AssessmentSummary& s) {
  // Reads s.stopped_by, so the caller must have filled in that field before this function runs.
  setJudgement(s, Disposition::inconclusive, stopSentence(s.stopped_by, interruptedHostBoot(factsRun(f))), "low");
  // With soc_only set, the candidates in the summary are left as they were.
  if (!f.soc_only) s.candidates = stopReasonCandidates(factsRun(f), f.signals);
}

void explainInventoryOnly(const JudgeFacts& f, AssessmentSummary& s) {
  // Counts the cards listed in the run, not those with step entries, so it is meaningful even when
  // no step ran.
  const std::string n = std::to_string(factsRun(f).cards.size());
  // Entries exist but gave no measurement, so the text must not claim that nothing was run. The
  // wording after this branch is for a run without entries.
  if (f.entry_count != 0) {
    setJudgement(s, Disposition::inconclusive,
                 "no test in this run produced a measurement: every step it ran reported that it had nothing it could "
                 "test on this card (not supported here, or not permitted). So this document is no more than an "
                 "INVENTORY READ -- " +
                     n +
                     " GPU(s) enumerated and what the driver already knew about them recorded -- and nothing here "
                     "says whether the card computes correctly, holds its clocks or keeps its memory intact. Run the "
                     "full `quenvale collect` (the diagnostic profile) to find that out.",
                 "low");
    return;
  }
  setJudgement(s, Disposition::inconclusive,
               "this document is an INVENTORY READ, not a test: " + n +
                   " GPU(s) enumerated and what the driver already knew about them recorded. No workload ran, so "
                   "nothing here says whether the card computes correctly, holds its clocks or keeps its memory "
                   "intact -- run `quenvale collect` to find that out.",
               "low");
}

void explainNoFault(const JudgeFacts&, AssessmentSummary& s) {
  setJudgement(s, Disposition::no_fault, "no fault detected -- the card passed.", "");
}

// The sentence carries the readable reason from the facts, while the code is looked up again from
// the raised markers. A caller therefore gets both a text to show and a stable word to compare.
void explainNotCertifiable(const JudgeFacts& f, AssessmentSummary& s) {
  setJudgement(s, Disposition::inconclusive,
               "no fault was found, but this run could not certify the card: " + f.not_certifiable +
                   ". Treat it as untested on that axis, not as a clean bill of health.",
               "low");
  s.not_certifiable = f.not_certifiable;
  s.not_certifiable_code = notCertifiableCode(factsRun(f));
}

// Names the steps that could not measure and why. The two wordings share the list and the closing
// advice and differ in whether anything else was measured.
void explainCouldNotRun(const JudgeFacts& f, AssessmentSummary& s) {
  const std::string steps = unmeasuredStepsText(f.unmeasured);
  const char* tail = " -- deal with the reason given and run it again before treating the card as tested.";
  // With some measurements present, "no fault was found" can be said of that part. With none it
  // would mislead, so the second text leaves it out.
  if (f.entries.measured != 0) {
    setJudgement(s, Disposition::inconclusive,
                 "no fault was found in what this run measured, but part of it could not measure the card: " + steps +
                     ". A step that could not measure the card is neither a finding about it nor a clean bill of "
                     "health" +
                     tail,
                 "low");
    return;
  }
  setJudgement(s, Disposition::inconclusive,
               "no step of this run could measure the card: " + steps +
                   ". That is neither a finding about the card nor a clean bill of health" + tail,
               "low");
}

// Picks one of three explanations for a run without a complete correctness check: no step made
// such a check, the check was switched off, or only some cards were checked.
void explainCapabilityOnly(const JudgeFacts& f, AssessmentSummary& s) {
  const std::vector<std::string>& steps = f.entries.modules;
  // The nccl step does compare results, which a reader could take for a correctness check, so the
  // text explains why it does not count for one card. The string stays empty when that step is not
  // in the list.
  const std::string collective =
      std::find(steps.begin(), steps.end(), stepName(StepId::nccl)) != steps.end()
          ? " -- the collective does compare its all-reduce bit-exact, but that result is carried across the links "
            "and the other cards, so it does not say this card computes correctly"
          : "";
  std::string rationale;
  // The whole-run wording applies when no checking stage ran or when no particular card was left
  // out. The per-card wording needs both: with cards 0 and 1, stage_ran 1 and unstaged_gpus {1},
  // it names card 1 only.
  if (f.entries.stage_ran < 1 || f.entries.unstaged_gpus.empty()) {
    // With no skipped check the steps are listed to show what was measured. One skipped check is
    // enough to choose the capability text, which mentions neither the steps nor the collective.
    if (f.entries.verify_skipped < 1) {
      rationale = "no fault was found, but no step of this run checked whether the card computes correctly: it ran " +
                  stepListText(steps) +
                  (steps.size() == 1 ? ", which measures speed, throughput, power or links"
                                     : ", which measure speed, throughput, power or links") +
                  collective +
                  ". That is not a health check and not a clean bill of health: run a profile with the correctness "
                  "checks (diagnostic or endurance) to find that out.";
    } else {
      rationale =
          "no fault was found, but this was a CAPABILITY run: the load ran with its hot correctness check switched "
          "off on purpose, to measure peak power and throughput rather than whether the card computes correctly "
          "under load. That is not a health check and not a clean bill of health: run the test again with the check "
          "on (the default) to find that out.";
    }
  } else {
    // Singular or plural follows the number of unchecked cards, and the phrase is used twice in
    // the sentence below.
    const std::string those = f.entries.unstaged_gpus.size() >= 2 ? "those cards" : "that card";
    rationale = "no fault was found, but no correctness check measured " + cardListText(f.entries.unstaged_gpus) +
                ": what this run measured on " + those +
                " was speed, throughput, power or links, or a load with its check switched off, none of it a check "
                "that the card computes correctly" +
                collective + " -- while a correctness check did measure the other card(s). That is not a health check of " +
                those +
                " and not a clean bill of health for this run: run a profile with the correctness checks (diagnostic "
                "or endurance) on every card to find that out.";
  }
  setJudgement(s, Disposition::inconclusive, std::move(rationale), "low");
}

// Gives no cause and sets no candidates; the tool named for the escalation is looked up from the
// run.
void explainUnclear(const JudgeFacts& f, AssessmentSummary& s) {
  setJudgement(s, Disposition::inconclusive,
               "fault evidence is unclear or conflicting -- escalate to " + fieldDiagnosticTool(factsRun(f)) + ".",
               "low");
}

}  // namespace xk
