#include "core/ladder_text.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace xk {

namespace {

constexpr const char* kOtherWords =
    "not reproduced with the finding's words, but repeats came back wrong in other words or bits -- no one-off: the "
    "card's wrong answers change";

// A count cut toward zero before it decides between texts.
double whole(double count) { return std::trunc(count); }

uint64_t unsignedWord(double value) {
  if (!(value > 0)) return 0;
  if (value >= 1.8446744073709552e19) return UINT64_MAX;
  return static_cast<uint64_t>(value);
}

std::string signatureText(std::optional<double> signature) {
  if (!signature) return "";
  char text[48];
  std::snprintf(text, sizeof text, "; signature 0x%013llx", static_cast<unsigned long long>(unsignedWord(*signature)));
  return text;
}

}  // namespace

const char* ladderVerdictText(double same, double fresh_same, double other_wrong, double repeats,
                              double fresh_repeats, double unwritten) {
  if (whole(same) + whole(fresh_same) >= 1) return "reproduced";
  if (whole(other_wrong) >= 1) return kOtherWords;
  if (whole(repeats) < kLadderOneOffRepeats || whole(fresh_repeats) < kLadderOneOffRepeats)
    return "not reproduced in the repeats that ran -- the fresh context did not finish them, so nothing is concluded "
           "about a one-off";
  if (whole(unwritten) < 1) return "not reproduced: a one-off, kept in the card's history";
  return "not reproduced in the repeats that wrote their answer -- some left words at the fill, so nothing is "
         "concluded about a one-off";
}

const char* shortLadderVerdictText(double same, double other, double unwritten_calls) {
  if (whole(same) >= 1) return "reproduced";
  if (whole(other) >= 1) return kOtherWords;
  if (whole(unwritten_calls) >= 1) return "not reproduced in the repeats that wrote their answer -- nothing is concluded";
  return "not reproduced in its own context -- no fresh context is climbed here, so nothing is concluded about a "
         "one-off";
}

std::string formatLadderText(double repeats, double same, double fresh_repeats, double fresh_same,
                             double input_halves_changed, double recomputed, double stack_excluded,
                             std::optional<double> signature, double other_wrong, double unwritten) {
  char text[1024];
  std::snprintf(text, sizeof text,
                "ladder: %s -- %.0f of %.0f repeats gave the same words, %.0f of %.0f in a fresh context; %s (%.0f "
                "input halves changed); %.0f wrong word(s) recomputed on the host; %s",
                ladderVerdictText(same, fresh_same, other_wrong, repeats, fresh_repeats, unwritten), same, repeats,
                fresh_same, fresh_repeats,
                unsignedWord(input_halves_changed) != 0 ? "input corruption in the card's memory"
                                                        : "inputs read back from the card as sent",
                input_halves_changed, recomputed, stack_excluded > 0 ? "stack ruled out" : "stack not ruled out");
  return text + signatureText(signature);
}

std::string formatUnitLevelsText(std::optional<double> fp32_words, std::optional<double> fp32_outside,
                                 std::optional<double> sm_wrong_words, std::optional<double> sm_count,
                                 std::optional<double> sm_code) {
  std::string l3b, l4;
  char text[256];
  if (fp32_words && fp32_outside) {
    const char* judged = *fp32_words == 0    ? "nothing judged"
                         : *fp32_outside == 0 ? "the tensor unit"
                                              : "not the tensor unit alone";
    std::snprintf(text, sizeof text, "L3b: %.0f wrong word(s) on the FP32 units, %.0f outside the bound -- %s",
                  *fp32_words, *fp32_outside, judged);
    l3b = text;
  }
  if (sm_wrong_words && sm_count) {
    if (*sm_wrong_words == 0)
      std::snprintf(text, sizeof text, "L4: the SM variant gave the model's answer in both layouts");
    else if (sm_code)
      std::snprintf(text, sizeof text, "L4: %.0f wrong word(s) in the SM variant, tied to SM %.0f", *sm_wrong_words,
                    *sm_code);
    else
      std::snprintf(text, sizeof text, "L4: %.0f wrong word(s) in the SM variant over %.0f SM(s), not tied to one",
                    *sm_wrong_words, *sm_count);
    l4 = text;
  }
  if (!l3b.empty() && !l4.empty()) return l3b + "; " + l4;
  return l3b.empty() ? l4 : l3b;
}

std::string formatShortLadderText(double calls, double same, double other, double unwritten_calls,
                                  std::optional<double> signature) {
  char text[512];
  std::snprintf(text, sizeof text, "ladder: %s -- %.0f of %.0f repeats gave the same words",
                shortLadderVerdictText(same, other, unwritten_calls), same, calls);
  return text + signatureText(signature);
}

}  // namespace xk
