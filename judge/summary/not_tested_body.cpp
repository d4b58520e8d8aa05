/*
 * Writes the clauses of a card that could not be tested. The code of the primary finding selects
 * one branch, which adds a head at number 1, sometimes evidence at 2, and an action at 3. Heads
 * that name a step fall back to an Any row when the step has no phrase. After the branches, a heat
 * observation may be added, depending on which clauses are already present, and a scope line
 * closes the result when the measurement does not apply to the card.
 */
#include "core/module_readers.h"
#include "judge/run/run_readers.h"
#include "judge/run/stop_reasons.h"
#include "judge/summary/action_lines.h"
#include "judge/summary/card_bodies.h"
#include "judge/summary/card_queries.h"
#include "judge/summary/card_support.h"
#include "judge/summary/clause_writers.h"
#include "judge/summary/phrase_values.h"
#include "modules/module_registry.h"
#include "modules/stage_catalog.h"

namespace xk {

namespace {

// The "tldr.why." phrase of a failure-kind name.
std::optional<nlohmann::json> whyPhrase(const std::string& why) {
  // A name outside this table gives no phrase, which makes the caller's argument set incomplete
  // and selects the Any head.
  static const std::pair<const char*, TldrRow> kWhy[] = {
      {"unsupported", TldrRow::WhyUnsupported}, {"permission_denied", TldrRow::WhyPermissionDenied},
      {"driver_error", TldrRow::WhyDriverError}, {"cuda_error", TldrRow::WhyCudaError},
      {"timeout", TldrRow::WhyTimeout},          {"crashed", TldrRow::WhyCrashed},
      {"inconclusive", TldrRow::WhyInconclusive}};
  for (const auto& [name, row] : kWhy)
    if (why == name) return phraseArg(row);
  return std::nullopt;
}

// The head row with {"step"} when the step phrase is present, else its ".any" row.
void stepHead(TldrClauses& clauses, TldrRow row, TldrRow any, std::optional<nlohmann::json> step) {
  ArgsBuilder set;
  putArg(set, "step", std::move(step));
  addClauseOrAny(clauses, 1, row, set, any);
}

// Repeating cannot help: a measuring command found nothing to measure, every step unsupported.
bool notApplicable(const CardTldrContext& ctx, const std::string& code) {
  // An empty step list returns false: with no steps there is nothing to show that the card lacks
  // support.
  if (code != "nothing_measured" || !isMeasuringStage(ctx.run.command) || ctx.steps.empty()) return false;
  for (const CardStepEntry& step : ctx.steps) {
    // Only a recorded failure of another kind breaks the rule. One unsupported step plus one step
    // without a failure record still gives true; one unsupported step plus one driver error gives
    // false.
    if (step.read->failure && step.read->failure->kind != FailureKind::unsupported) return false;
  }
  return true;
}

}  // namespace

void notTestedBody(const CardTldrContext& ctx, TldrClauses& clauses) {
  addTldrClause(clauses, 1, TldrRow::WordNotTested);
  // Stands in when there is no finding, so the references below stay bound for the whole call. The
  // pointer found is kept as well, because addBeforeStopLine receives it and it may be null.
  static const Finding kNone;
  const Finding* found = primaryNotTestedFinding(ctx);
  const Finding& finding = found ? *found : kNone;
  const std::string& code = finding.code;
  const std::string& module = finding.module;
  const bool not_applicable = notApplicable(ctx, code);
  const bool shared = hostSharedMemory(ctx);

  if (code == "driver_reset" || code == "device_lost") {
    if (code == "driver_reset")
      stepHead(clauses, TldrRow::HeadNotTestedDriverReset, TldrRow::HeadNotTestedDriverResetAny, stepPhrase(module));
    else
      stepHead(clauses, TldrRow::HeadNotTestedDeviceLost, TldrRow::HeadNotTestedDeviceLostAny, stepPhrase(module));
    // Any is the default for both codes. The copy advice needs a driver reset in the bandwidth
    // step, memory of the card's own and no container; shared memory selects a soldered row
    // instead. A lost device with its own memory, or a reset inside a container without shared
    // memory, keeps Any.
    TldrRow action = TldrRow::ActDriverResetAny;
    if (code == "driver_reset" && isStep(module, StepId::bandwidth) && !shared && !ctx.run.in_container)
      action = TldrRow::ActDriverResetCopy;
    else if (shared)
      action = ctx.run.in_container ? TldrRow::ActDriverResetSolderedContainer : TldrRow::ActDriverResetSoldered;
    addTldrClause(clauses, 3, action);
  } else if (code == "injected") {
    stepHead(clauses, TldrRow::HeadNotTestedInjected, TldrRow::HeadNotTestedInjectedAny, stepPhrase(module));
    addTldrClause(clauses, 3, TldrRow::ActInjectionOffAny);
  } else if (code == "row_remap_pending" || code == "retired_pages_pending") {
    addTldrClause(clauses, 1, TldrRow::HeadNotTestedMemoryPending);
    addTldrClause(clauses, 3, TldrRow::ActRebootRepeatAny);
  } else if (code == "interrupted" || code == "write_failed" || code == "stopped") {
    if (code == "interrupted") {
      // Recovery records whether the computer kept running: a kill, or a restart; else either.
      const std::string boot = interruptedHostBoot(ctx.read);
      addTldrClause(clauses, 1,
                    boot == "same"        ? TldrRow::HeadNotTestedInterruptedSameBoot
                    : boot == "restarted" ? TldrRow::HeadNotTestedInterruptedRestarted
                                          : TldrRow::HeadNotTestedInterrupted);
    }
    else if (code == "write_failed")
      addTldrClause(clauses, 1, TldrRow::HeadNotTestedWriteFailed);
    else
      stepHead(clauses, TldrRow::HeadNotTestedStopped, TldrRow::HeadNotTestedStoppedAny, stoppedStepPhrase(ctx, finding));
    // Shared by all three codes of this branch, after the head and before the action.
    addBeforeStopLine(ctx, clauses, found);
    addTldrClause(clauses, 3, TldrRow::ActRepeatAny);
  } else if (code == "crash" || code == "hung") {
    if (code == "crash") {
      stepHead(clauses, TldrRow::HeadNotTestedCrash, TldrRow::HeadNotTestedCrashAny, stoppedStepPhrase(ctx, finding));
    } else {
      addTldrClause(clauses, 1, TldrRow::HeadNotTestedHung);
      addTldrClause(clauses, 2, TldrRow::EvTimeoutCauses);
    }
    addBeforeStopLine(ctx, clauses, found);
    // The advice for cards loaded together needs both conditions: two cards run one at a time
    // still get the single-card action.
    const bool together = ctx.run.card_count > 1 && ctx.run.load_mode != LoadMode::one_at_a_time;
    addTldrClause(clauses, 3, together ? TldrRow::ActCrashAny : TldrRow::ActCrashSingleAny);
  } else if (code == "runtime_hidden") {
    addTldrClause(clauses, 1, TldrRow::HeadNotTestedRuntimeHidden);
    addTldrClause(clauses, 3, TldrRow::ActRuntimeHidden);
  } else if (code == "noexec" && finding.source == "void:vram_residency_unproven_flag") {
    // This test has to stand before the general branch, which also accepts "noexec" and would give
    // it the ordinary head and the retry action.
    addTldrClause(clauses, 1, TldrRow::HeadNotTestedNotCardMemory);
    addBeforeStopLine(ctx, clauses, found);
    addTldrClause(clauses, 3, shared ? TldrRow::ActFreeMemorySoldered : TldrRow::ActFreeMemoryAny);
  } else {
    if (code == "load_failed") {
      addTldrClause(clauses, 1, TldrRow::HeadNotTestedLoadFailed);
    } else if (code == "noexec") {
      stepHead(clauses, TldrRow::HeadNotTestedNoexec, TldrRow::HeadNotTestedNoexecAny, stepPhrase(module));
    } else if (code == "step") {
      ArgsBuilder set;
      // Both arguments are needed for the full head. A known step with an unlisted reason falls
      // back to HeadNotTestedStepAny, which names neither.
      putArg(set, "step", stepPhrase(finding.words.step));
      putArg(set, "why", whyPhrase(finding.words.why));
      addClauseOrAny(clauses, 1, TldrRow::HeadNotTestedStep, set, TldrRow::HeadNotTestedStepAny);
    } else {
      addTldrClause(clauses, 1, TldrRow::HeadNotTestedNothingMeasured);
    }
    addBeforeStopLine(ctx, clauses, found);
    // A missing peak and a peak of 0 both add nothing; a peak of 3 adds the observation with n =
    // 3.
    if (code == "load_failed" && ctx.burnin) {
      const auto peak = metricValue(ctx.burnin_read.metrics, metric::xid_critical_count_peak);
      if (peak && *peak > 0)
        addAlso(clauses, phraseArg(TldrRow::ObsXidUnderLoad, {{"n", numberArg(*peak, "count", 0)}}));
    }
    // not_applicable requires the code "nothing_measured", which ends up in this branch, so no
    // other branch has to check it.
    addTldrClause(clauses, 3, not_applicable ? TldrRow::ActNotApplicable : TldrRow::ActRetryReportAny);
  }

  // Runs after the branches because it looks at what they added. A "hung" finding always has
  // EvTimeoutCauses by now and so never gets the heat line. The cooling advice is added only
  // together with its observation.
  if (!hasClauseKey(clauses, TldrRow::EvAlso) && !hasClauseKey(clauses, TldrRow::EvTimeoutCauses)) {
    if (auto heat = heatObservation(ctx, 2)) {
      addAlso(clauses, heat);
      addTldrClause(clauses, 3, TldrRow::AdviceCooling);
    }
  }
  if (not_applicable) addScopeLine(ctx, clauses);
}

}  // namespace xk
