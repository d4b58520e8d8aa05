#include "modules/compute/finding_ladder.h"

#include <bit>
#include <cmath>
#include <cstdio>

#include "core/ladder_text.h"
#include "modules/check_toolkit.h"

namespace xk {

namespace {


bool unwritten(uint32_t w) { return w == kUnwrittenWord32; }
bool unwritten(uint64_t w) { return w == kUnwrittenWord64; }

uint32_t bitsOf(float v) { return std::bit_cast<uint32_t>(v); }
uint64_t bitsOf(double v) { return std::bit_cast<uint64_t>(v); }
float valueOf(uint32_t w, float) { return std::bit_cast<float>(w); }
double valueOf(uint64_t w, double) { return std::bit_cast<double>(w); }

template <typename T>
struct Precision;
template <>
struct Precision<float> {
  static double u() { return std::ldexp(1.0, -24); }
  static double t() { return std::ldexp(1.0, -149); }
};
template <>
struct Precision<double> {
  static double u() { return std::ldexp(1.0, -53); }
  static double t() { return std::ldexp(1.0, -1074); }
};

template <typename T, typename Word>
void recomputeFloat(const std::vector<T>& a, const std::vector<T>& b, const std::vector<T>& right,
                    const std::vector<Word>& card, int n, FindingLadder& ladder) {
  const size_t un = static_cast<size_t>(n);
  const double u = Precision<T>::u(), t = Precision<T>::t();
  const double g = n * u / (1.0 - n * u);
  for (size_t i = 0; i < right.size() && ladder.examined < kLadderRecomputeLimit; ++i) {
    const Word cw = card[i];
    if (unwritten(cw) || cw == bitsOf(right[i])) continue;
    const size_t r = i % un, c = i / un;
    T e = T(0);
    double s = 0.0;
    for (size_t k = 0; k < un; ++k) {
      const T x = a[r + k * un], y = b[k + c * un];
      e = std::fma(x, y, e);
      s += std::fabs(static_cast<double>(x) * static_cast<double>(y));
    }
    ++ladder.examined;
    if (bitsOf(e) != bitsOf(right[i])) ++ladder.recompute_mismatches;
    const double card_value = static_cast<double>(valueOf(cw, T{}));
    const double bound = 2.0 * g * s * (1.0 + 4.0 * n * u) + n * t;
    if (!std::isfinite(card_value) || std::fabs(card_value - static_cast<double>(e)) > bound)
      ++ladder.beyond_two_roundings;
  }
}

template <typename Word>
int classify(const std::vector<Word>& now, const std::vector<Word>& finding, const std::vector<Word>& right) {
  bool any_wrong = false, same = true;
  for (size_t i = 0; i < now.size(); ++i) {
    if (unwritten(now[i])) return kRepeatUnwritten;
    const bool now_wrong = now[i] != right[i];
    const bool finding_wrong = i < finding.size() && !unwritten(finding[i]) && finding[i] != right[i];
    any_wrong = any_wrong || now_wrong;
    if (now_wrong != finding_wrong || (now_wrong && now[i] != finding[i])) same = false;
  }
  if (!any_wrong) return kRepeatRight;
  return same ? kRepeatSame : kRepeatOther;
}

bool isFloating(ExactFormat format) { return format == ExactFormat::fp32 || format == ExactFormat::fp64; }

}  // namespace

void recomputeWrongWords(const std::vector<int8_t>& a, const std::vector<int8_t>& b,
                         const std::vector<int32_t>& right, const std::vector<uint32_t>& card, int n,
                         FindingLadder& ladder) {
  const size_t un = static_cast<size_t>(n);
  for (size_t i = 0; i < right.size() && ladder.examined < kLadderRecomputeLimit; ++i) {
    if (unwritten(card[i]) || card[i] == static_cast<uint32_t>(right[i])) continue;
    const size_t r = i % un, c = i / un;
    int64_t sum = 0;
    for (size_t k = 0; k < un; ++k) sum += int64_t{a[r + k * un]} * int64_t{b[k + c * un]};
    ++ladder.examined;
    if (sum != int64_t{right[i]}) ++ladder.recompute_mismatches;
  }
}

void recomputeWrongWords(const std::vector<float>& a, const std::vector<float>& b, const std::vector<float>& right,
                         const std::vector<uint32_t>& card, int n, FindingLadder& ladder) {
  recomputeFloat(a, b, right, card, n, ladder);
}

void recomputeWrongWords(const std::vector<double>& a, const std::vector<double>& b, const std::vector<double>& right,
                         const std::vector<uint64_t>& card, int n, FindingLadder& ladder) {
  recomputeFloat(a, b, right, card, n, ladder);
}

Result<Unit> checkHostAnswerHolds(ExactFormat format, const FindingLadder& ladder) {
  const std::string prefix = std::string("exact ") + exactFormatName(format) + " check: ";
  if (ladder.examined == 0)
    return makeError(FailureKind::inconclusive,
                     prefix +
                         "the ladder recomputed none of the finding's wrong words -- the host's answer is not shown "
                         "to hold, a defect of this tool");
  if (ladder.recompute_mismatches > 0)
    return makeError(FailureKind::inconclusive,
                     prefix + "the host's answer to " + std::to_string(ladder.recompute_mismatches) +
                         " wrong word(s) differs from its recomputation word by word -- a defect of this tool, "
                         "nothing about the card");
  return Unit{};
}

int classifyRepeat(const std::vector<uint32_t>& repeat, const std::vector<uint32_t>& finding,
                   const std::vector<uint32_t>& right) {
  return classify(repeat, finding, right);
}

int classifyRepeat(const std::vector<uint64_t>& repeat, const std::vector<uint64_t>& finding,
                   const std::vector<uint64_t>& right) {
  return classify(repeat, finding, right);
}

void countRepeat(FindingLadder& ladder, int repeat_class) {
  ++ladder.repeats;
  if (repeat_class == kRepeatUnwritten) ++ladder.unwritten_calls;
  if (repeat_class == kRepeatSame) ++ladder.same_words;
  if (repeat_class == kRepeatOther) ++ladder.other_words;
}

std::string findingName(uint8_t family, uint32_t input, int call) {
  char text[96];
  std::snprintf(text, sizeof text, "family E%d input %u, call %d", int(family), input, call);
  return text;
}

std::string describeLadder(ExactFormat format, const FindingLadder& ladder) {
  char head[1024];
  std::snprintf(head, sizeof head, "ladder on the first %s finding (%s): shape %s, signature 0x%013llx",
                exactFormatName(format), ladder.finding.c_str(), ladder.shape.text.c_str(),
                static_cast<unsigned long long>(ladder.shape.signature));
  std::string line = head;
  if (!ladder.ran) return line + "; its repeats did not run: the check stopped before them";
  if (!ladder.stopped.empty())
    return line + "; stopped after " + std::to_string(ladder.repeats) + " repeat(s): " + ladder.stopped +
           " -- its later steps did not run, and nothing is concluded from it";

  const char* conclusion = shortLadderVerdictText(ladder.same_words, ladder.other_words, ladder.unwritten_calls);

  char body[1024];
  std::snprintf(body, sizeof body,
                "; repeated %d time(s) on its buffers, %d gave the same words -- %s; %llu of %llu input words read "
                "back unlike those sent%s; the host's answer to %llu wrong word(s) holds recomputed word by word",
                ladder.repeats, ladder.same_words, conclusion,
                static_cast<unsigned long long>(ladder.inputs_unlike_sent),
                static_cast<unsigned long long>(ladder.inputs_read_back),
                ladder.inputs_unlike_sent > 0 ? " -- the wrong words may come from the inputs in the card's memory" : "",
                static_cast<unsigned long long>(ladder.examined));
  line += body;
  if (isFloating(format)) {
    char tail[1024];
    std::snprintf(tail, sizeof tail,
                  "; %llu of them farther from the chain's word than two roundings of the dot product allow (a "
                  "corrupted value; the rest cannot be told from another order or rounding)",
                  static_cast<unsigned long long>(ladder.beyond_two_roundings));
    line += tail;
  }
  return line;
}

}  // namespace xk
