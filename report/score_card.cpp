/*
 * Judges stored runs for the leaderboard and lays out their printable card. rankRuns skips runs
 * without load evidence and gathers each objection as a text in ScoreOutcome::notes; a scored set
 * with no notes is ranked. A run that states card assessments is judged card by card, any other by
 * its older verdict and soak flags. reportCardLines needs that finished outcome beside the same
 * runs: it collects the figures afresh from every document and closes with the text rankText makes
 * of the outcome.
 */
#include "report/score_card.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "core/metric_value.h"
#include "core/texts.h"
#include "judge/assessment_reader.h"
#include "judge/stored_assessment.h"
#include "judge/tldr_word.h"
#include "records/score_readers.h"

namespace xk {

namespace {

using nlohmann::json;

// The keys cardOutcomeLine translates. A key from outcomeWordKey that is not listed here leaves
// the text empty, and the line falls back to the stored outcome, so a new word needs an entry here
// as well.
constexpr const char* kCardOutcomeWords[] = {"tldr.word.fault",       "tldr.word.in_progress",
                                             "tldr.word.incomplete",  "tldr.word.inventory",
                                             "tldr.word.measurement", "tldr.word.no_faults_found",
                                             "tldr.word.not_tested"};

// Finds a member without throwing. The result points into the caller's document and lasts only as
// long as that does; a member holding JSON null is found, so callers still test the type.
const json* scoreMember(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string joined(const std::vector<std::string>& items, const char* separator) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : separator) + item;
  return text;
}

// The format must take exactly two doubles; output beyond 255 characters is cut off.
std::string formatted(const char* format, double a, double b) {
  char text[256];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

}  // namespace

std::vector<std::string> leaderboardExclusions(const json& document) {
  std::vector<std::string> out;
  const std::string profile = stringField(scoreMember(document, "run") ? *scoreMember(document, "run") : json(), "profile");
  if (profile == "stress" || profile == "custom") out.push_back("a " + profile + " run is not compared on the leaderboard");
  const json* gpus = scoreMember(document, "gpus");
  if (gpus && gpus->is_array()) {
    // A simulated card is no evidence about any card, whatever model it is named after.
    const bool simulated = std::any_of(gpus->begin(), gpus->end(), [](const json& gpu) {
      // The type is tested first because get<bool> throws on anything but a JSON boolean. One
      // simulated card is enough to exclude the run.
      const json* flag = gpu.is_object() ? scoreMember(gpu, "simulated") : nullptr;
      return flag != nullptr && flag->is_boolean() && flag->get<bool>();
    });
    if (simulated) out.push_back("a run on simulated cards is not compared on the leaderboard");
    std::set<std::string> models;
    int others = 0;
    for (const json& gpu : *gpus) {
      if (!gpu.is_object()) continue;
      const json* model = scoreMember(gpu, "model");
      // Cards without a usable model name are left out of the count. Names go into a set, so four
      // cards of one model count once, while a model that is not a string cannot be matched and
      // counts by itself: one name and one such value make 1 + 1 = 2 and bring the note.
      if (!model || model->is_null() || (model->is_string() && model->get_ref<const std::string&>().empty())) continue;
      if (model->is_string())
        models.insert(model->get<std::string>());
      else
        ++others;
    }
    if (models.size() + others >= 2) out.push_back("the build holds more than one GPU model");
  }
  return out;
}

std::string cardOutcomeLine(const StoredCard& card) {
  // A missing index and a negative one both end up as "GPU ?".
  const int gpu = card.gpu_index.value_or(-1);
  const std::string word = outcomeWordKey(card.tldr);
  std::string text;
  for (const char* known : kCardOutcomeWords)
    if (word == known) text = trEnglish(known);
  if (text.empty()) text = card.outcome;
  if (text.empty()) text = card.kind;
  if (text.empty()) text = "no outcome recorded";
  return (gpu < 0 ? std::string("GPU ?") : "GPU " + std::to_string(gpu)) + ": " + text;
}

std::vector<std::string> legacyVerdictWords(const json& document, ScoreOutcome& outcome) {
  std::vector<std::string> words;
  const StoredAssessment stored = readStoredAssessment(document);
  // The cast checks no range: a stated value that is none of the three named dispositions below
  // takes the last arm and reads as inconclusive.
  const auto disposition = static_cast<Disposition>(stored.summary.disposition);
  if (stored.verdict_stated && disposition != Disposition::no_fault)
    words.push_back(trEnglish(disposition == Disposition::repairable       ? "tldr.legacy.repairable"
                              : disposition == Disposition::non_repairable ? "tldr.legacy.non_repairable"
                                                                           : "tldr.legacy.inconclusive"));
  SoakHealthFlags flags;
  readSoakHealthFlags(document, flags);
  // These figures build up over the runs: 3 failed threads in one and 2 in the next give 5, and
  // one run with partial coverage clears full_sm_coverage for the whole set.
  outcome.miscompute_total += flags.failed_threads;
  if (flags.partial_sm) outcome.full_sm_coverage = false;
  if (!flags.verified) words.push_back("no-verified-run");
  if (flags.verify_skipped) words.push_back("verify-skipped");
  if (flags.miscompute) words.push_back("miscompute");
  if (flags.thermal_throttle) words.push_back("thermal-throttle");
  if (flags.junction_proxy) words.push_back("junction-proxy");
  if (flags.partial_sm) words.push_back("partial-SM");
  return words;
}

ScoreOutcome rankRuns(const std::vector<ScoredRun>& runs) {
  ScoreOutcome outcome;
  const bool several = runs.size() > 1;
  for (const ScoredRun& run : runs) {
    bool loaded = false;
    // Called for what it writes to loaded; the return value is not used. A skipped run adds
    // neither a score nor a note, so if every run is skipped, notes is empty and only scored tells
    // why the set is not ranked.
    anyPerformanceMetrics(run.document, loaded);
    if (!loaded) continue;
    outcome.scored = true;
    const auto note = addNoteLine(outcome.notes, several, run.file_name);
    for (const std::string& text : leaderboardExclusions(run.document)) note(text);
    const StoredAssessment stored = readStoredAssessment(run.document);
    if (stored.cards_stated) {
      // Stating assessments but listing no card counts against the run; otherwise the loop below
      // would find nothing to object to.
      if (stored.cards.empty()) {
        note("no card outcome recorded");
      } else {
        for (const StoredCard& card : stored.cards) {
          // Compares the stored outcome itself, not the translated word, so a card with an empty
          // or unknown outcome gets a note too.
          if (card.outcome == "certified") continue;
          outcome.notes.push_back((several ? run.file_name + " " : "") + cardOutcomeLine(card));
        }
      }
    } else {
      outcome.used_legacy_rules = true;
      // The call also adds to the outcome's miscompute and coverage figures, so it has to run even
      // when it returns no words.
      const std::vector<std::string> words = legacyVerdictWords(run.document, outcome);
      if (!words.empty()) note(joined(words, ", ") + " (rules before 2026-10)");
    }
  }
  // Decided after the loop, since a note from one run keeps the whole set from ranking.
  outcome.ranked = outcome.scored && outcome.notes.empty();
  return outcome;
}

std::string rankText(const ScoreOutcome& outcome) {
  if (!outcome.ranked) return "not ranked -- " + joined(outcome.notes, "; ");
  return std::string("ranked") + (outcome.used_legacy_rules ? " (rules before 2026-10)" : "") +
         " -- upload it; the leaderboard places it only if the server's own terms admit it too (among them a compute "
         "and a memory peak, no lowered power cap, no operator fault label, plausible numbers)";
}

std::vector<std::string> reportCardLines(const std::vector<ScoredRun>& runs, const ScoreOutcome& outcome) {
  ScoreTotals t;
  std::string model;
  for (const ScoredRun& run : runs) {
    const json* gpus = scoreMember(run.document, "gpus");
    // The title takes the first model name found on a run's first card; later runs do not replace
    // it.
    if (model.empty() && gpus && gpus->is_array() && !gpus->empty()) model = stringField((*gpus)[0], "model");
    collectScoreMetrics(run.document, t);
  }
  std::vector<std::string> lines;
  lines.push_back("Quenvale Report Card" + (model.empty() ? "" : " -- " + model));
  const struct {
    const char* name;
    double rate;
  } best_of[] = {{"TF32", t.gemm_tf32}, {"FP32", t.gemm_fp32}, {"FP16", t.gemm_fp16},
                 {"BF16", t.gemm_bf16}, {"FP8", t.gemm_fp8},   {"NVFP4", t.gemm_nvfp4}};
  const char* best_name = nullptr;
  double best = 0;
  for (const auto& r : best_of) {
    // The strict comparison lets the earlier row win a tie, so TF32 and BF16 both at 100 show
    // TF32, and a rate of zero is never chosen.
    if (r.rate > best) {
      best = r.rate;
      best_name = r.name;
    }
  }
  char text[256];
  if (best > 0) {
    std::snprintf(text, sizeof text, "  Compute (%s)     %.1f TFLOP/s", best_name, best);
    lines.push_back(text);
  } else if (t.soak_fp32_tflops > 0) {
    lines.push_back(formatText("  Compute (sustained) %.1f TFLOP/s", t.soak_fp32_tflops));
  }
  const struct {
    const char* name;
    double rate;
  } by_precision[] = {{"NVFP4", t.gemm_nvfp4}, {"FP8", t.gemm_fp8},   {"BF16", t.gemm_bf16}, {"FP16", t.gemm_fp16},
                      {"TF32", t.gemm_tf32},   {"FP32", t.gemm_fp32}, {"FP64", t.gemm_fp64}};
  bool any_rate = t.gemm_int8 > 0;
  for (const auto& r : by_precision) any_rate = any_rate || r.rate > 0;
  if (any_rate) {
    std::string line = "  by precision      ";
    bool first = true;
    for (const auto& r : by_precision) {
      // Written as a negation so that a NaN rate is skipped as well. FP16 at 50.4 and FP32 at 25
      // leave "FP16 50  FP32 25".
      if (!(r.rate > 0)) continue;
      std::snprintf(text, sizeof text, "%s%s %.0f", first ? "" : "  ", r.name, r.rate);
      line += text;
      first = false;
    }
    line += " TFLOP/s";
    if (t.gemm_int8 > 0) line += formatText("   INT8 %.0f TOPS", t.gemm_int8);
    lines.push_back(line);
  }
  if (t.bandwidth_gbps > 0) lines.push_back(formatText("  Memory bandwidth   %.0f GB/s", t.bandwidth_gbps));
  if (t.power_pct > 0) {
    std::string line = formatted("  Peak power         %.0f%% of the %.0f W limit it ran under", t.power_pct, t.power_limit_w);
    // The factory limit appears only when it differs by half a watt or more: 600 against 600.3
    // adds nothing, 600 against 450 does.
    if (t.power_limit_default_w > 0 && std::fabs(t.power_limit_default_w - t.power_limit_w) >= 0.5)
      line += formatText(" (factory limit %.0f W)", t.power_limit_default_w);
    lines.push_back(line);
  }
  if (t.edge_c_peak > 0) {
    std::string suffix = t.thermal_throttle ? " -- THERMAL THROTTLE"
                         : t.junction_proxy ? formatText(" -- junction >= %.0f C, our AMD high-water line (observation)", 108)
                                            : "";
    // A margin of 1e30 or more is taken as unknown, and the line then shows the peak alone.
    if (t.slowdown_margin_c < 1e30)
      lines.push_back(formatted("  Thermal            %.0f C peak, %.0f C headroom", t.edge_c_peak, t.slowdown_margin_c) +
                      suffix);
    else
      lines.push_back(formatText("  Thermal            %.0f C peak", t.edge_c_peak) + suffix);
  }
  if (outcome.used_legacy_rules)
    lines.push_back(formatText("  Correctness        %.0f miscompute%s  (rules before 2026-10)", outcome.miscompute_total,
                               outcome.full_sm_coverage ? ", full SM coverage" : ", INCOMPLETE SM coverage"));
  lines.push_back("  " + std::string(45, '-'));
  lines.push_back("  Quenvale Score      " + rankText(outcome));
  return lines;
}

}  // namespace xk
