// The lines of the reproduction ladder that an exact gemm check climbs on its first wrong answer:
// the same call repeated in the finding's own context (and, for the exact FP16 check, in a fresh
// one), the inputs read back, the wrong words recomputed. The checks word their evidence with the
// same verdicts, and the gemm report prints these lines from the counts the checks store. The words
// come from the text table: the record's in English (the default lookup), a reader's through tr.
#pragma once

#include <optional>
#include <string>

#include "core/texts.h"

namespace xk {

// Five repeats in each context are the fewest from which a one-off is concluded.
inline constexpr int kLadderOneOffRepeats = 5;

// The verdict of a ladder with a fresh context, first match: "reproduced" (same + fresh same, each
// cut to a whole number, at least 1); repeats wrong in other words; too few repeats in either
// context; a one-off (no repeat left words unwritten); not concluded (some did).
const char* ladderVerdictText(double same, double fresh_same, double other_wrong, double repeats,
                              double fresh_repeats, double unwritten, TextLookup text = trEnglish);

// The verdict of a ladder that stays in the finding's own context: "reproduced"; repeats wrong in
// other words; some repeats left words unwritten; nothing concluded about a one-off.
const char* shortLadderVerdictText(double same, double other, double unwritten_calls, TextLookup text = trEnglish);

// "ladder: <verdict> -- s of r repeats gave the same words, f of fr in a fresh context; <inputs>
// (h input halves changed); w wrong word(s) recomputed on the host; <stack>", then
// "; signature 0x<13 hex digits>" when the signature is present.
std::string formatLadderText(double repeats, double same, double fresh_repeats, double fresh_same,
                             double input_halves_changed, double recomputed, double stack_excluded,
                             std::optional<double> signature, double other_wrong, double unwritten,
                             TextLookup text = trEnglish);

// "L3b: ..." (with both FP32 counts) and "L4: ..." (with the SM variant's wrong words and SM count),
// joined by "; "; empty when neither part has its counts.
std::string formatUnitLevelsText(std::optional<double> fp32_words, std::optional<double> fp32_outside,
                                 std::optional<double> sm_wrong_words, std::optional<double> sm_count,
                                 std::optional<double> sm_code, TextLookup text = trEnglish);

// "ladder: <verdict> -- s of c repeats gave the same words" and the signature text.
std::string formatShortLadderText(double calls, double same, double other, double unwritten_calls,
                                  std::optional<double> signature, TextLookup text = trEnglish);

}  // namespace xk
