/*
 * Takes an exact format from its machine-code passport to a reported result on one card.
 * gateExactFormat settles the level first; exactFormatStep then plans the input families, runs
 * them into the caller's ExactRunStats and has summariseExactFormat publish the counts. Results
 * leave through the shared ExactStepContext, as evidence text, metrics, outcome flags, name lists
 * and phase reports. The plan is built once for the run and again for the summary, so
 * planExactFamilies must depend on nothing but its arguments. The text builders at the end turn
 * lists of names into sentences.
 */
#include "modules/compute/exact_format_step.h"

#include <algorithm>
#include <cstdio>

#include "core/exact_verdict_text.h"
#include "core/metric_catalog.h"
#include "core/metric_ids.h"
#include "modules/compute/exact_kernel_passports.h"

namespace xk {
namespace {

namespace stem = metric_stem;

// The separator goes in front of the clause, so empty evidence gets none and nothing trails at the
// end: "a" and then "b" give "a; b".
void appendClause(std::string& evidence, const std::string& clause) {
  evidence += (evidence.empty() ? "" : "; ") + clause;
}

// The callback is optional; testing it here lets the gate and the step report without a check of
// their own.
void reportPhase(const TestConfig& config, const char* p, PhaseOutcome outcome, const std::string& text) {
  if (config.on_phase) config.on_phase(p, outcome, text);
}

// An empty list gives an empty string, and the names a and b give "a, b".
std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// Certified and observed counts go to different metric ids, so the wrong words of an observation
// cannot be read as a certified count. FP32 leaves the switch and is answered by the last return,
// which also covers a value outside the enum.
uint16_t wrongWordsMetric(ExactFormat format, CertificationLevel level) {
  const bool certified = level == CertificationLevel::certified;
  switch (format) {
    case ExactFormat::int8:
      return certified ? metric::gemm_mismatches_count_int8 : metric::gemm_mismatches_uncertified_count_int8;
    case ExactFormat::int4:
      return certified ? metric::gemm_mismatches_count_int4 : metric::gemm_mismatches_uncertified_count_int4;
    case ExactFormat::fp64:
      return certified ? metric::gemm_mismatches_count_fp64 : metric::gemm_fma_chain_mismatches_uncertified_count_fp64;
    case ExactFormat::fp32:
      break;
  }
  return certified ? metric::gemm_mismatches_count_fp32 : metric::gemm_fma_chain_mismatches_uncertified_count_fp32;
}

}  // namespace

// FP32 is the fallback after the switch, as in wrongWordsMetric; a new format needs its own case
// in both or it is reported as FP32.
GemmPrecision exactFormatPrecision(ExactFormat format) {
  switch (format) {
    case ExactFormat::int8: return GemmPrecision::int8;
    case ExactFormat::int4: return GemmPrecision::int4;
    case ExactFormat::fp64: return GemmPrecision::fp64;
    case ExactFormat::fp32: break;
  }
  return GemmPrecision::fp32;
}

// Compares the backend's kernel code with the format's passport and lowers the level to match. A
// confirmed passport keeps the level, an unconfirmed one turns certified into observed, and any
// other verdict gives none. An observed level therefore stays observed even when the code is
// confirmed.
CertificationLevel gateExactFormat(ExactStepContext& ctx, ExactFormat format, GemmPrecision precision,
                                   CertificationLevel level) {
  // A format that is already off leaves no metric, note or phase report behind.
  if (level == CertificationLevel::none) return level;
  const char* p = precisionName(precision);
  MetricMap& metrics = ctx.result.metrics;
  const ExactKernelCode code = ctx.backend.exactKernelCode(precision);
  const PassportVerdict verdict = checkExactFormatPassport(format, code);
  CertificationLevel now = level;
  if (verdict.kind == PassportKind::unconfirmed)
    now = CertificationLevel::observed;
  else if (verdict.kind != PassportKind::confirmed)
    now = CertificationLevel::none;
  // Recorded whatever the verdict was, so a report shows which code version was judged even when
  // the format is then stopped.
  if (code.available && code.error.empty())
    setPrecisionMetric(metrics, stem::gemm_exact_kernel_sm_code_, p, Measurement(code.code_version));
  if (!verdict.note.empty()) appendClause(ctx.result.evidence, verdict.note);
  // The format still runs after this flag, but as an observation. FP32 is left out of the flag and
  // keeps just the verdict's note.
  if (verdict.kind == PassportKind::unconfirmed && format != ExactFormat::fp32)
    setPrecisionMetric(metrics, stem::gemm_exact_kernel_uncovered_flag_, p, Measurement(1.0));
  if (now == CertificationLevel::none) {
    setPrecisionMetric(metrics, stem::gemm_exact_stopped_flag_, p, Measurement(1.0));
    reportPhase(ctx.config, p, kPhaseNotMeasured, "exact check cannot run on this card -- not measured");
    // An observation that cannot run takes no certification away, so the format is listed only
    // when a certified check was asked for.
    if (level == CertificationLevel::certified) ctx.outcome.lists.exact_unconfirmed.push_back(exactFormatName(format));
  }
  return now;
}

// The fields of an entry are the family, the fresh input and the number of calls. For example,
// gemm_iters = 1 and gemm_exact_c4_inputs = 3 on an FP32 backend that keeps subnormals give
// {1,0,2}, {2,0,2}, {3,0,2}, {5,0,2}, {4,0,1}, {4,1,1}, {4,2,1}: seven inputs and eleven calls.
std::vector<ExactPlanEntry> planExactFamilies(const TestConfig& config, const IBlasBackend& backend,
                                              ExactFormat format) {
  // At least two calls, because a repeat can only be compared with an earlier answer to the same
  // input.
  const int32_t c = std::max<int32_t>(config.gemm_iters, 2);
  std::vector<ExactPlanEntry> plan = {{1, 0, c}, {2, 0, c}, {3, 0, c}};
  if (format == ExactFormat::fp32 && backend.fp32KeepsSubnormals()) plan.push_back({5, 0, c});
  const int32_t k = std::max<int32_t>(config.gemm_exact_c4_inputs, 1);
  for (int32_t i = 0; i < k; ++i) plan.push_back({4, i, 1});
  return plan;
}

// Decides what becomes of a run that did not finish. A finding, meaning wrong words with a ladder
// conclusion, is summarised whatever stopped the run afterwards. Without one, an inconclusive stop
// becomes a note and the sweep goes on, while other errors go back to the caller.
Result<Unit> exactFormatStep(ExactStepContext& ctx, ExactFormat format, GemmPrecision precision,
                             CertificationLevel level, ExactRunStats& stats) {
  const char* p = precisionName(precision);
  const std::string name = exactFormatName(format);
  if (ctx.config.on_stress_label) ctx.config.on_stress_label(p);
  Result<Unit> run = Unit{};
  // A seed that could not be made is treated like an inconclusive run. With stats still at zero
  // there is no finding, so it ends in the "stopped" notes at the bottom of this function.
  if (!ctx.seed.error.empty()) {
    run = makeError(FailureKind::inconclusive, ctx.seed.error);
  } else {
    const std::vector<ExactPlanEntry> plan = planExactFamilies(ctx.config, ctx.backend, format);
    run = runExactFormat(format, ctx.n, ctx.seed.seed, plan, ctx.injector, ctx.backend, ctx.rt, ctx.mark_self_test,
                         stats, ctx.answers);
  }
  // Read before the run's result is looked at, since a run that failed part way has still made
  // calls on the card.
  if (stats.calls > 0) ctx.outcome.ran_any = true;
  if (run) {
    summariseExactFormat(ctx, format, precision, level, stats);
    return Unit{};
  }
  const Error& error = run.error();
  // Both halves are needed: wrong words whose ladder reached no finding are not enough to publish
  // a summary for a run that stopped.
  const bool finding = stats.wrong_words > 0 && !stats.ladder.finding.empty();
  if (error.kind != FailureKind::inconclusive) {
    // The summary has to come before the return, or the wrong words already found would be lost
    // with the error.
    if (finding) summariseExactFormat(ctx, format, precision, level, stats);
    return error;
  }
  // The finding outlives the stop, so the step succeeds and the stop is only added to the
  // evidence. The separator is written directly because the summary has just put text there.
  if (finding) {
    summariseExactFormat(ctx, format, precision, level, stats);
    ctx.result.evidence += "; the exact " + name + " check then stopped: " + error.context;
    return Unit{};
  }
  // No conclusion was reached, so no word counts are published; the flag, the note and the phase
  // report say that the format was not measured.
  setPrecisionMetric(ctx.result.metrics, stem::gemm_exact_stopped_flag_, p, Measurement(1.0));
  appendClause(ctx.result.evidence, "the exact " + name +
                                        " check stopped on a defect of this program before it reached a conclusion (" +
                                        error.context + ")");
  reportPhase(ctx.config, p, kPhaseNotMeasured, "exact check stopped on a defect of this program -- not measured");
  // As in the gate, only a check that would have certified something is listed as having failed to
  // do so.
  if (level == CertificationLevel::certified) ctx.outcome.lists.exact_stopped.push_back(name);
  return Unit{};
}

// Publishes the counts in a fixed order: evidence and metrics at both levels, then flags and lists
// for a certified check, then the phase report. It also serves runs that stopped after a finding,
// so stats may cover less than the whole plan.
void summariseExactFormat(ExactStepContext& ctx, ExactFormat format, GemmPrecision precision,
                          CertificationLevel level, const ExactRunStats& stats) {
  const char* p = precisionName(precision);
  const std::string name = exactFormatName(format);
  std::string& evidence = ctx.result.evidence;
  MetricMap& metrics = ctx.result.metrics;
  const bool observed = level == CertificationLevel::observed;

  // Rebuilt from the same config and backend as the run's plan, so the text describes what was
  // planned, while stats.calls tells how many calls were made. Three families of 2 calls and 3
  // fresh inputs plan 9 calls; a smaller number at the end of the line means an early stop.
  const std::vector<ExactPlanEntry> plan = planExactFamilies(ctx.config, ctx.backend, format);
  const bool has_e5 = std::any_of(plan.begin(), plan.end(), [](const ExactPlanEntry& e) { return e.family == 5; });
  const long long e4 = std::count_if(plan.begin(), plan.end(), [](const ExactPlanEntry& e) { return e.family == 4; });
  char line[400];
  std::snprintf(line, sizeof line,
                "exact %s check%s: seed 0x%016llx%s, n=%d, families %s x %d call(s), E4 x %lld fresh input(s); %d call(s)",
                name.c_str(), observed ? " (an observation: no verdict rests on it)" : "",
                static_cast<unsigned long long>(ctx.seed.seed), ctx.seed.from_env ? " (given by XK_FP16_EXACT_SEED)" : "",
                ctx.n, has_e5 ? "E1-E3 and E5" : "E1-E3", plan.empty() ? 0 : plan.front().calls, e4, stats.calls);
  appendClause(evidence, line);
  if (format == ExactFormat::fp32 && !ctx.backend.fp32KeepsSubnormals())
    evidence += "; E5 (FP32's subnormal range) not run: this GPU's FP32 flushes subnormals, so a healthy card answers "
                "there otherwise than the fma chain";

  setPrecisionMetric(metrics, stem::gemm_exact_compared_words_count_, p, Measurement(double(stats.compared_words)));
  setPrecisionMetric(metrics, stem::gemm_exact_compared_answers_count_, p, Measurement(stats.compared_answers));
  setPrecisionMetric(metrics, stem::gemm_exact_distinct_inputs_count_, p, Measurement(stats.distinct_inputs));
  setPrecisionMetric(metrics, stem::gemm_exact_unwritten_words_count_, p, Measurement(double(stats.unwritten_words)));
  setPrecisionMetric(metrics, stem::gemm_exact_repeat_differs_count_, p, Measurement(double(stats.repeat_differs)));
  setPrecisionMetric(metrics, stem::gemm_exact_no_output_calls_count_, p, Measurement(stats.no_output_calls));
  // With no answer compared, the wrong-word metric is left out, because a zero there would read as
  // a clean result.
  if (stats.compared_answers > 0)
    setMetric(ctx.result, wrongWordsMetric(format, level), Measurement(double(stats.wrong_words)));

  char text[200];
  if (stats.no_output_calls > 0) {
    // The percentage is wording only: the run has already decided which calls count as without
    // output. The argument must stay a double to match its format.
    std::snprintf(text, sizeof text,
                  "; %d of %d call(s) came back with at least %.0f%% of their words wrong: no valid output, none of "
                  "their words counted",
                  stats.no_output_calls, stats.calls, 99.0);
    evidence += text;
  }
  if (stats.wrong_words > 0) {
    evidence += "; first wrong word: " + stats.first_wrong_word;
    if (stats.repeat_differs > 0)
      evidence += "; " + std::to_string(stats.repeat_differs) + " word(s) of repeats differ from the first answer to the same input";
  }
  const FindingLadder& ladder = stats.ladder;
  if (!ladder.finding.empty()) {
    // The finding code is published even when the ladder did not complete; the counts below need a
    // ladder that ran to its end, since partial counts would look like full ones.
    setPrecisionMetric(metrics, stem::gemm_exact_finding_code_, p, Measurement(double(ladder.shape.signature)));
    if (ladder.ran && ladder.stopped.empty()) {
      setPrecisionMetric(metrics, stem::gemm_exact_ladder_calls_count_, p, Measurement(ladder.repeats));
      setPrecisionMetric(metrics, stem::gemm_exact_ladder_same_words_count_, p, Measurement(ladder.same_words));
      setPrecisionMetric(metrics, stem::gemm_exact_ladder_other_words_count_, p, Measurement(ladder.other_words));
      setPrecisionMetric(metrics, stem::gemm_exact_ladder_unwritten_calls_count_, p, Measurement(ladder.unwritten_calls));
    }
    evidence += "; " + describeLadder(format, ladder);
  }

  GemmSweepOutcome& out = ctx.outcome;
  // Only a certified check may touch the outcome's flags and lists. Wrong words in compared
  // answers confirm the finding, while calls without output leave it pending. With one call of
  // nine without output and no wrong word, any_outside and outside_pending are set and
  // outside_confirmed is left alone.
  if (level == CertificationLevel::certified) {
    if (stats.wrong_words > 0 || stats.no_output_calls > 0) out.any_outside = true;
    if (stats.compared_answers > 0 && stats.wrong_words > 0) out.outside_confirmed = true;
    if (stats.no_output_calls > 0) out.outside_pending = true;
    if (stats.unwritten_words > 0) out.lists.exact_unwritten.push_back(name);
  } else if (stats.unwritten_words > 0) {
    // The std::string is needed because two character pointers cannot be added.
    evidence += std::string("; the ") + p + " observation left " + std::to_string(stats.unwritten_words) +
                " word(s) at the fill: no verdict rests on it";
  }

  if (!ctx.config.on_phase) return;
  // An empty optional means nothing was compared, which the texts below must tell apart from zero
  // differing words.
  const std::optional<double> differing =
      stats.compared_answers > 0 ? std::optional<double>(double(stats.wrong_words)) : std::nullopt;
  // An observation ends as measured or not measured and cannot pass or fail, even with wrong
  // words.
  if (observed) {
    reportPhase(ctx.config, p, differing ? kPhaseMeasured : kPhaseNotMeasured,
                wordsDifferText(format, differing, double(stats.no_output_calls)));
    return;
  }
  std::string verdict = exactCheckVerdictText(double(stats.compared_words), stats.compared_answers, differing,
                                              double(stats.unwritten_words), double(stats.distinct_inputs),
                                              double(stats.no_output_calls));
  if (!differing) {
    reportPhase(ctx.config, p, kPhaseNotMeasured, verdict);
    return;
  }
  // Wrong words outrank missing ones: 5 wrong and 10 unwritten words are a failure, while 0 wrong
  // and 10 unwritten are not measured, because the unwritten part could hide a difference.
  PhaseOutcome outcome = kPhasePass;
  if (stats.wrong_words > 0)
    outcome = kPhaseFail;
  else if (stats.unwritten_words > 0 || stats.no_output_calls > 0)
    outcome = kPhaseNotMeasured;
  reportPhase(ctx.config, p, outcome, verdict);
}

// Noun and verb follow the number of names, so one format "certifies" and two "certify". The text
// points to a note above, which the gate has put into the evidence.
std::string exactUnconfirmedCodeText(const std::vector<std::string>& formats) {
  const bool one = formats.size() == 1;
  return "the exact " + joinNames(formats) + (one ? " check" : " checks") +
         " could not run this build's confirmed machine code on this card, so " + (one ? "it certifies" : "they certify") +
         " nothing (the note above says why)";
}

// The note it refers to is the one exactFormatStep adds on an inconclusive stop, so this sentence
// belongs after that evidence.
std::string exactStoppedText(const std::vector<std::string>& formats) {
  const bool one = formats.size() == 1;
  return "the exact " + joinNames(formats) + (one ? " check" : " checks") +
         " stopped on a defect of this program before reaching a conclusion, so " +
         (one ? "it certifies" : "they certify") +
         " nothing (the note above says what stopped it). Re-run; if it repeats, send the report";
}

// The advice is optional so that a caller can print it once when several sentences would repeat
// it.
std::string exactUnwrittenText(const std::vector<std::string>& formats, bool advise) {
  const bool one = formats.size() == 1;
  // The verb is built from a shared stem: "certif" takes "ies" for one format and "y" for more.
  std::string text = "the exact " + joinNames(formats) +
                     (one ? " check left words of its" : " checks left words of their") + " answers unwritten, so " +
                     (one ? "it did" : "they did") + " not finish and certif" + (one ? "ies" : "y") + " nothing";
  if (advise)
    text += " (the backend's kernel not writing all of its answer, a context that stopped executing, or the card: "
            "this run cannot tell them apart). Re-test after a device reset; if it repeats, try another driver before "
            "drawing a conclusion about the card.";
  return text;
}

// Splits our FP16 kernel from the library's products, because the two need different wording and
// different suspects. The split compares with kExactFp16NoOutputName, so the FP16 step must list
// that same constant.
std::string noOutputText(const std::vector<std::string>& names, bool advise) {
  std::vector<std::string> others;
  bool fp16 = false;
  for (const std::string& name : names) {
    if (name == kExactFp16NoOutputName)
      fp16 = true;
    else
      others.push_back(name);
  }
  std::string text;
  if (!others.empty()) text = "the matmul returned success and wrote no output for " + joinNames(others);
  if (fp16) text += (text.empty() ? "" : "; ") + std::string("our exact FP16 kernel left words of its answers unwritten");
  // The ending goes by the whole list and not by either half: one library product plus the FP16
  // kernel is plural.
  text += names.size() == 1 ? ", so that check did not run and nothing about it was measured"
                            : ", so those checks did not run and nothing about them was measured";
  if (advise) {
    text += " (";
    // Suspects are added only for the kinds present, and another library is suggested below only
    // when a library product is in the list.
    if (!others.empty()) text += "a matmul library that skipped the work, ";
    if (fp16) text += "our kernel not writing all of its answer, ";
    text += "a context that stopped executing, or the card: this run cannot tell them apart). Re-test after a device "
            "reset; if it repeats, try another driver";
    if (!others.empty()) text += " or library";
    text += " before drawing a conclusion about the card.";
  }
  return text;
}

}  // namespace xk
