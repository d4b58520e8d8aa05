// The one-line texts of an exact comparison: every word the card computed against an answer known
// independently, bit for bit. The gemm report, the soak report and the exact checks' own evidence
// all state a comparison through these, so it reads the same wherever it is shown: the record in
// English (the default lookup), a reader's screen through tr. Counts arrive as
// doubles (they are measurement values) and print as whole numbers; an absent count (an empty
// optional) means the comparison produced none, which is not a count of 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/texts.h"

namespace xk {

// The formats of the exact checks; values are part of their metric and generator keys.
enum class ExactFormat : uint8_t { int8 = 1, int4 = 2, fp64 = 3, fp32 = 4 };

// The failure rate below which a clean run of n independent trials puts it at 95%:
// 1 - 0.05^(1/n), computed as -expm1(ln 0.05 / n); 1 for n = 0.
double failureRateBound95(double trials);

// First match: "NOT bit-exact  (d of w words differ)"; "bit-exact where it ran  (u of w words not
// written -- part not measured)"; the long bit-exact form with the per-input and per-answer bounds
// when inputs is above 0; the short form with the per-answer bound. A differing count wins over an
// unwritten one.
std::string formatBitExactVerdict(double words, double answers, double differing, double unwritten,
                                  std::optional<double> inputs, TextLookup text = trEnglish);

// A check that counts its answers as 2^20 words each (the soak's exact check, the exact FP16
// check). Without a differing count: "wrote no output -- not measured" when every word went
// unwritten, else "no valid output -- not measured".
std::string soakBitExactVerdict(double words, std::optional<double> differing, double unwritten,
                                std::optional<double> inputs, TextLookup text = trEnglish);

// One exact format's verdict: without a differing count the not-measured text (no valid output when
// some call came back without one); else formatBitExactVerdict (inputs 0 selects the short form),
// followed by "; n call(s) came back with no valid output -- not measured" when n is above 0.
std::string exactCheckVerdictText(double words, double answers, std::optional<double> differing, double unwritten,
                                  double inputs, double no_valid_calls, TextLookup text = trEnglish);

// The count of an observation that is not certified: "<n> word(s) differ", prefixed "fma chain: "
// for FP64 and FP32; without a count, the not-measured text as exactCheckVerdictText gives it.
std::string wordsDifferText(ExactFormat format, std::optional<double> differing, double no_valid_calls,
                            TextLookup text = trEnglish);

// "repeats: r words unlike the first answer; Freivalds mod 2^61-1: x of c answers rejected".
std::string repeatsFreivaldsText(double repeat_words, double checked, double rejected,
                                TextLookup text = trEnglish);

}  // namespace xk
