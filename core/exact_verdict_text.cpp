#include "core/exact_verdict_text.h"

#include <cmath>
#include <cstdio>

namespace xk {

namespace {

constexpr const char* kWroteNoOutput = "wrote no output -- not measured";
constexpr const char* kNoValidOutput = "no valid output -- not measured";

}  // namespace

double failureRateBound95(double trials) { return -std::expm1(std::log(0.05) / trials); }

std::string formatBitExactVerdict(double words, double answers, double differing, double unwritten,
                                  std::optional<double> inputs) {
  char text[400];
  if (differing > 0) {
    std::snprintf(text, sizeof text, "NOT bit-exact  (%.0f of %.0f words differ)", differing, words);
  } else if (unwritten > 0) {
    std::snprintf(text, sizeof text, "bit-exact where it ran  (%.0f of %.0f words not written -- part not measured)",
                  unwritten, words);
  } else if (inputs && *inputs > 0) {
    std::snprintf(text, sizeof text,
                  "bit-exact  (0 of %.0f words differ, %.0f answers to %.0f inputs; at 95%%: failure rate < %.1e per "
                  "input for a fault that needs particular data, < %.1e per answer only if answers fail "
                  "independently)",
                  words, answers, *inputs, failureRateBound95(*inputs), failureRateBound95(answers));
  } else {
    std::snprintf(text, sizeof text,
                  "bit-exact  (0 of %.0f words differ, %.0f answers; at 95%%: failure rate < %.1e per answer only if "
                  "answers fail independently)",
                  words, answers, failureRateBound95(answers));
  }
  return text;
}

std::string soakBitExactVerdict(double words, std::optional<double> differing, double unwritten,
                                std::optional<double> inputs) {
  if (!differing) return unwritten == words ? kWroteNoOutput : kNoValidOutput;
  return formatBitExactVerdict(words, words * 0x1p-20, *differing, unwritten, inputs);
}

std::string exactCheckVerdictText(double words, double answers, std::optional<double> differing, double unwritten,
                                  double inputs, double no_valid_calls) {
  if (!differing) return no_valid_calls > 0 ? kNoValidOutput : kWroteNoOutput;
  std::string text = formatBitExactVerdict(words, answers, *differing, unwritten, inputs);
  if (no_valid_calls > 0) {
    char tail[96];
    std::snprintf(tail, sizeof tail, "; %.0f call(s) came back with no valid output -- not measured", no_valid_calls);
    text += tail;
  }
  return text;
}

std::string wordsDifferText(ExactFormat format, std::optional<double> differing, double no_valid_calls) {
  if (!differing) return no_valid_calls > 0 ? kNoValidOutput : kWroteNoOutput;
  const bool chain = format == ExactFormat::fp64 || format == ExactFormat::fp32;
  char text[96];
  std::snprintf(text, sizeof text, "%s%.0f word(s) differ", chain ? "fma chain: " : "", *differing);
  return text;
}

std::string repeatsFreivaldsText(double repeat_words, double checked, double rejected) {
  char text[160];
  std::snprintf(text, sizeof text,
                "repeats: %.0f words unlike the first answer; Freivalds mod 2^61-1: %.0f of %.0f answers rejected",
                repeat_words, rejected, checked);
  return text;
}

}  // namespace xk
