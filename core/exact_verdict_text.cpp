#include "core/exact_verdict_text.h"

#include <cmath>
#include <cstdio>

#include "core/format_text.h"

namespace xk {

namespace {

// A rate bound as "%.1e" prints it ("3.0e-06").
std::string boundText(double bound) { return formatText("%.1e", bound); }

const char* notMeasured(TextLookup text, bool no_valid) {
  return text(no_valid ? "check.exact.no_valid_output" : "check.exact.wrote_no_output");
}

}  // namespace

double failureRateBound95(double trials) { return -std::expm1(std::log(0.05) / trials); }

std::string formatBitExactVerdict(double words, double answers, double differing, double unwritten,
                                  std::optional<double> inputs, TextLookup text) {
  if (differing > 0) return formatText(text("check.exact.differ"), differing, words);
  if (unwritten > 0) return formatText(text("check.exact.partial"), unwritten, words);
  if (inputs && *inputs > 0) {
    return formatText(text("check.exact.clean_inputs"), words, answers, *inputs,
                   boundText(failureRateBound95(*inputs)).c_str(), boundText(failureRateBound95(answers)).c_str());
  }
  return formatText(text("check.exact.clean"), words, answers, boundText(failureRateBound95(answers)).c_str());
}

std::string soakBitExactVerdict(double words, std::optional<double> differing, double unwritten,
                                std::optional<double> inputs, TextLookup text) {
  if (!differing) return notMeasured(text, unwritten != words);
  return formatBitExactVerdict(words, words * 0x1p-20, *differing, unwritten, inputs, text);
}

std::string exactCheckVerdictText(double words, double answers, std::optional<double> differing, double unwritten,
                                  double inputs, double no_valid_calls, TextLookup text) {
  if (!differing) return notMeasured(text, no_valid_calls > 0);
  std::string verdict = formatBitExactVerdict(words, answers, *differing, unwritten, inputs, text);
  if (no_valid_calls > 0) verdict += formatText(text("check.exact.no_valid_calls"), no_valid_calls);
  return verdict;
}

std::string wordsDifferText(ExactFormat format, std::optional<double> differing, double no_valid_calls,
                            TextLookup text) {
  if (!differing) return notMeasured(text, no_valid_calls > 0);
  const bool chain = format == ExactFormat::fp64 || format == ExactFormat::fp32;
  return formatText(text(chain ? "check.exact.chain_words_differ" : "check.exact.words_differ"), *differing);
}

std::string repeatsFreivaldsText(double repeat_words, double checked, double rejected, TextLookup text) {
  return formatText(text("check.exact.repeats"), repeat_words, rejected, checked);
}

}  // namespace xk
