/*
 * Words the counts of a repeat ladder, and of the unit-level checks, as lines of text. The verdict
 * functions choose a text key by testing the counts in a fixed order, where the first match wins;
 * the formatters look up a pattern through `text` and fill in the verdict and the numbers. The
 * patterns live in the text table, so the arguments passed here must keep the order and types
 * those patterns expect.
 */
#include "core/ladder_text.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "core/format_text.h"

namespace xk {

namespace {

// A count cut toward zero before it decides between texts.
double whole(double count) { return std::trunc(count); }

// Converts without an out-of-range cast, which would be undefined. The negated comparison sends
// NaN to 0 along with zero and negatives, and 2^64 or more gives UINT64_MAX.
uint64_t unsignedWord(double value) {
  if (!(value > 0)) return 0;
  if (value >= 1.8446744073709552e19) return UINT64_MAX;
  return static_cast<uint64_t>(value);
}

std::string signatureText(std::optional<double> signature, TextLookup text) {
  if (!signature) return "";
  // Thirteen hex digits cover 52 bits, within the range where a double holds whole numbers
  // exactly. Shorter values are padded with zeros and a wider one prints all its digits.
  const std::string code = formatText("0x%013llx", static_cast<unsigned long long>(unsignedWord(*signature)));
  return formatText(text("check.ladder.signature"), code.c_str());
}

}  // namespace

const char* ladderVerdictText(double same, double fresh_same, double other_wrong, double repeats,
                              double fresh_repeats, double unwritten, TextLookup text) {
  // Each count is cut before the sum, so 0.6 and 0.6 add up to 0 and do not count as reproduced.
  if (whole(same) + whole(fresh_same) >= 1) return text("check.ladder.reproduced");
  if (whole(other_wrong) >= 1) return text("check.ladder.other_words");
  // One short context is enough to withhold the conclusion: 5 repeats with 4 fresh ones are too
  // few, while 5 and 5 with nothing unwritten give the one-off.
  if (whole(repeats) < kLadderOneOffRepeats || whole(fresh_repeats) < kLadderOneOffRepeats)
    return text("check.ladder.too_few");
  if (whole(unwritten) < 1) return text("check.ladder.one_off");
  return text("check.ladder.unwritten");
}

const char* shortLadderVerdictText(double same, double other, double unwritten_calls, TextLookup text) {
  if (whole(same) >= 1) return text("check.ladder.reproduced");
  if (whole(other) >= 1) return text("check.ladder.other_words");
  if (whole(unwritten_calls) >= 1) return text("check.ladder.short_unwritten");
  return text("check.ladder.own_context");
}

std::string formatLadderText(double repeats, double same, double fresh_repeats, double fresh_same,
                             double input_halves_changed, double recomputed, double stack_excluded,
                             std::optional<double> signature, double other_wrong, double unwritten, TextLookup text) {
  // The verdict takes its counts in another order than this function does, and since all are
  // doubles the compiler cannot catch a swap. The choice of inputs text cuts the count to a whole
  // number first, whereas the stack text tests for anything above zero.
  return formatText(text("check.ladder.text"),
                 ladderVerdictText(same, fresh_same, other_wrong, repeats, fresh_repeats, unwritten, text), same,
                 repeats, fresh_same, fresh_repeats,
                 text(unsignedWord(input_halves_changed) != 0 ? "check.ladder.inputs_corrupt" : "check.ladder.inputs_sent"),
                 input_halves_changed, recomputed,
                 text(stack_excluded > 0 ? "check.ladder.stack_out" : "check.ladder.stack_in")) +
         signatureText(signature, text);
}

std::string formatUnitLevelsText(std::optional<double> fp32_words, std::optional<double> fp32_outside,
                                 std::optional<double> sm_wrong_words, std::optional<double> sm_count,
                                 std::optional<double> sm_code, TextLookup text) {
  std::string l3b, l4;
  if (fp32_words && fp32_outside) {
    // With no FP32 words there is nothing to judge; 12 words with 0 outside select the tensor
    // text, and 12 with 3 outside the other one.
    const char* judged = text(*fp32_words == 0     ? "check.units.nothing"
                              : *fp32_outside == 0 ? "check.units.tensor"
                                                   : "check.units.not_tensor");
    l3b = formatText(text("check.units.l3b"), *fp32_words, *fp32_outside, judged);
  }
  // sm_count is required even where it is not printed. With wrong words present, an sm_code
  // selects the tied text and its absence the spread one.
  if (sm_wrong_words && sm_count) {
    if (*sm_wrong_words == 0)
      l4 = text("check.units.l4_clean");
    else if (sm_code)
      l4 = formatText(text("check.units.l4_tied"), *sm_wrong_words, *sm_code);
    else
      l4 = formatText(text("check.units.l4_spread"), *sm_wrong_words, *sm_count);
  }
  if (!l3b.empty() && !l4.empty()) return l3b + "; " + l4;
  return l3b.empty() ? l4 : l3b;
}

std::string formatShortLadderText(double calls, double same, double other, double unwritten_calls,
                                  std::optional<double> signature, TextLookup text) {
  return formatText(text("check.ladder.short"), shortLadderVerdictText(same, other, unwritten_calls, text), same, calls) +
         signatureText(signature, text);
}

}  // namespace xk
