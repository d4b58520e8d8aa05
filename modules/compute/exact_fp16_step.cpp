/*
 * Runs the exact FP16 plan set on the card's mma kernel, and on the wgmma kernel too when the
 * passport decision allows it, then reports the result. exactFp16Branch adds both passes into one
 * tally and sorts failures into those that stop the sweep and those recorded in ctx.stopped.
 * summarizeFp16Exact turns a tally into evidence, metrics, flags and the phase line. The branch
 * calls it only when a failure would otherwise lose a finding; after a success or an inconclusive
 * stop the tally is left for the caller to summarise.
 */
#include "modules/compute/exact_fp16_step.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/exact_verdict_text.h"
#include "core/gemm_precision.h"
#include "core/metric_ids.h"
#include "modules/compute/exact_format_step.h"
#include "modules/compute/fp16_exact_kernels.h"
#include "modules/compute/fp16_kernel_passports.h"

namespace xk {

// Both tally and injected are written through, and injected must not be null. A refused check
// succeeds with the tally untouched, so zero calls there mean that nothing ran.
Result<Unit> exactFp16Branch(Fp16StepContext& ctx, const Fp16StepDecision& decision, Fp16ExactTally& tally,
                             bool* injected) {
  if (ctx.config.on_stress_label) ctx.config.on_stress_label("fp16");
  if (decision.refused || ctx.set == nullptr) return Unit{};
  const ExactInject& injector = ctx.plans.fp16_inject;
  Result<Unit> run = runFp16PlanSet(ctx.rt, 0, *ctx.set, injector, injected, tally, nullptr, nullptr, true);
  if (run && decision.wgmma) {
    // The tally keeps adding up over both passes, so the totals of the first are saved to find the
    // share of the second. With 1000 words and 0 wrong before, and 2000 words and 3 wrong after,
    // the wgmma share is 1000 words and 3 wrong.
    const uint64_t inputs = tally.distinct_inputs, words = tally.compared_words, wrong = tally.wrong_words;
    // Set before the pass starts, so a wgmma run that fails is still mentioned in the summary.
    tally.wgmma_ran = true;
    run = runFp16PlanSet(ctx.rt, 1, *ctx.set, injector, injected, tally, nullptr, nullptr, true);
    tally.wgmma_compared_words = tally.compared_words - words;
    tally.wgmma_wrong_words = tally.wrong_words - wrong;
    // Both passes use the same inputs, so adding them would count each twice. If the first saw 8
    // and the total is now 16, the result is max(8, 8) = 8; if the second stopped after 3, it is
    // max(8, 3) = 8.
    tally.distinct_inputs = std::max(inputs, tally.distinct_inputs - inputs);
  }
  if (tally.calls > 0) ctx.outcome.ran_any = true;
  // Done before the result is examined, so a run that failed after a word was changed is still
  // marked as a self test.
  if (*injected && ctx.mark_self_test) ctx.mark_self_test();
  if (run) return Unit{};
  const Error& error = run.error();
  const bool holds = fp16HostAnswerHolds(tally.wrong_words > 0, tally.ladder);
  if (error.kind == FailureKind::inconclusive) {
    // summarizeFp16Exact would list the missing output itself, so the entry is made here only when
    // no holding finding exists.
    if (!holds && tally.unwritten_words > 0) ctx.outcome.lists.no_output.push_back(kExactFp16NoOutputName);
    ctx.stopped = error;
    return Unit{};
  }
  // This error ends the sweep, so the finding is published now or not at all.
  if (holds && decision.row != nullptr)
    summarizeFp16Exact(*ctx.set, *decision.row, tally, ctx.result, &ctx.outcome.any_outside,
                       &ctx.outcome.outside_confirmed, ctx.outcome.lists, ctx.config.on_phase);
  return error;
}

// Expects non-null flag pointers and sets them only to true, so a finding from another precision
// is kept.
void summarizeFp16Exact(const Fp16PlanSet& set, const Fp16PassportRow& row, const Fp16ExactTally& tally,
                        GpuModuleResult& result, bool* any_outside, bool* outside_confirmed, GemmOutcomeLists& lists,
                        const std::function<void(const std::string&, PhaseOutcome, const std::string&)>& on_phase) {
  // The evidence line quotes the call count of the first input for the repeated families; the C4
  // inputs are counted separately.
  const int calls = set.inputs.empty() ? 0 : set.inputs.front().calls;
  const long long c4 =
      std::count_if(set.inputs.begin(), set.inputs.end(), [](const Fp16InputPlan& in) { return in.family == 4; });
  const bool accum = std::any_of(set.inputs.begin(), set.inputs.end(), [](const Fp16InputPlan& in) { return !in.c0.empty(); });
  const bool c6 = std::any_of(set.inputs.begin(), set.inputs.end(), [](const Fp16InputPlan& in) { return in.family == 6; });
  const char* suffix = accum ? ", C6 and C6 with a given accumulator (fp16AccumMma)" : c6 ? " and C6" : "";
  // The order is recovered from the operand's size: 1,048,576 elements give n = 1024. Rounding
  // keeps a square root just below a whole number from being cut to the next lower one.
  const int n = set.inputs.empty() ? kFp16ExactN
                                   : static_cast<int>(std::llround(std::sqrt(double(set.inputs.front().A.size()))));
  std::string& evidence = result.evidence;
  char line[400];
  std::snprintf(line, sizeof line,
                "exact FP16 check: class %s, seed 0x%016llx%s, n=%d, families C1-C3%s x %d call(s), C4 x %lld fresh "
                "input(s) with Freivalds' check mod 2^61-1; %d call(s)",
                set.model ? set.model->name : "", static_cast<unsigned long long>(set.seed),
                set.seed_from_env ? " (given by XK_FP16_EXACT_SEED)" : "", n, suffix, calls, c4, tally.calls);
  evidence += (evidence.empty() ? "" : "; ") + std::string(line);
  if (tally.wgmma_ran) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "; the same plan also on Hopper's wgmma.m64n8k16 (the row's wgmma_sass_sha256): %llu of %llu words "
                  "differ",
                  static_cast<unsigned long long>(tally.wgmma_wrong_words),
                  static_cast<unsigned long long>(tally.wgmma_compared_words));
    evidence += text;
  }
  if (const std::string note = c6LeftOutNote(row); !note.empty()) evidence += "; " + note;

  setMetric(result, metric::gemm_exact_elements_count, Measurement(double(tally.compared_words)));
  setMetric(result, metric::gemm_exact_inputs_count, Measurement(double(tally.distinct_inputs)));
  setMetric(result, metric::gemm_exact_class_sm_code, Measurement(row.arch));
  setMetric(result, metric::gemm_exact_unwritten_count, Measurement(double(tally.unwritten_words)));
  if (tally.unwritten_words > 0) lists.no_output.push_back(kExactFp16NoOutputName);
  // False when every call was silent, and also when no call was made, since 0 equals 0; neither
  // case may be reported as zero mismatches.
  const bool wrote = tally.silent_calls != tally.calls;
  if (wrote) {
    setMetric(result, metric::gemm_exact_mismatches_count, Measurement(double(tally.wrong_words)));
    setMetric(result, metric::gemm_exact_repeat_mismatches_count, Measurement(double(tally.repeat_differs)));
    setMetric(result, metric::gemm_exact_freivalds_checks_count, Measurement(tally.freivalds_checks));
    setMetric(result, metric::gemm_exact_freivalds_rejects_count, Measurement(tally.freivalds_rejects));
  }
  if (tally.wrong_words > 0) {
    *any_outside = true;
    evidence += "; first wrong word: " + tally.first_wrong_word;
    if (tally.repeat_differs > 0)
      evidence += "; " + std::to_string(tally.repeat_differs) +
                  " word(s) of repeats differ from the first answer to the same input";
    // The ladder adds detail only; the finding counts as confirmed whether or not the ladder ran.
    if (tally.ladder.ran) describeFp16Ladder(row, tally.ladder, result);
    *outside_confirmed = true;
  }
  // A clean result means little until the check has been seen to catch a planted corruption on
  // this class. A null or empty injection_seen therefore adds a flag and a note, but leaves the
  // phase outcome as it is.
  if (tally.wrong_words == 0 && wrote && (row.injection_seen == nullptr || *row.injection_seen == '\0')) {
    setMetric(result, metric::gemm_exact_unseen_flag, Measurement(1.0));
    evidence += "; no declared corruption of this build has yet been caught by this check on a card of class " +
                std::string(set.model ? set.model->name : "") + ": its clean result certifies nothing";
  }
  if (!on_phase) return;
  // The second argument turns words into whole answers: 9,437,184 compared words at n = 1024 are 9
  // answers.
  const std::string text =
      wrote ? formatBitExactVerdict(double(tally.compared_words), double(tally.compared_words) / (double(n) * double(n)),
                                    double(tally.wrong_words), double(tally.unwritten_words),
                                    double(tally.distinct_inputs))
            : std::string("wrote no output -- not measured");
  // Wrong words decide first, then missing output; a pass needs written output with no word wrong
  // or unwritten.
  const PhaseOutcome level =
      tally.wrong_words > 0 ? kPhaseFail : (!wrote || tally.unwritten_words > 0) ? kPhaseNotMeasured : kPhasePass;
  on_phase("fp16", level, text);
}

}  // namespace xk
