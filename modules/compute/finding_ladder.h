// The reproduction ladder of an exact format's first finding: recompute its wrong words on the host
// to show the host's answer holds, localise them, repeat the call on the same buffers, read the
// inputs back, and (floating formats) measure how far each wrong word lies from the chain's word.
// The run drives the steps; this file holds the record, its host-side steps and its line.
//
// Answers and operands are n x n, column-major (word i is row i mod n, column i / n).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "modules/compute/exact_operands.h"
#include "modules/compute/wrong_word_shape.h"

namespace xk {

struct FindingLadder {
  bool ran = false;                   // the repeats began
  std::string finding;                // "family E%d input %u, call %d"; empty while there is none
  WrongWordShape shape;
  int32_t repeats = 0;                // repeats that returned an answer (at most 5)
  int32_t same_words = 0;             // wrong in exactly the finding's words, with its values
  int32_t other_words = 0;            // wrong in other words or with other bits
  int32_t unwritten_calls = 0;        // repeats that left a word unwritten
  uint64_t inputs_read_back = 0;
  uint64_t inputs_unlike_sent = 0;
  uint64_t examined = 0;              // wrong words recomputed on the host (at most 4096)
  uint64_t recompute_mismatches = 0;  // recomputed words unlike the host's answer
  uint64_t beyond_two_roundings = 0;  // FP: farther from the chain than two roundings allow, or not finite
  std::string stopped;                // error text of a failed repeat
};

// How many repeats of the finding's call the ladder makes, and the most words it recomputes.
inline constexpr int kLadderRepeats = 5;
inline constexpr uint64_t kLadderRecomputeLimit = 4096;

// Recompute the card's wrong words (written and unlike `right`) on the host, in index order, until
// `examined` reaches the limit: the integer form sums in 64 bits; the floating forms run the fma
// chain in the format's precision and also count words beyond two roundings of the dot product.
void recomputeWrongWords(const std::vector<int8_t>& a, const std::vector<int8_t>& b,
                         const std::vector<int32_t>& right, const std::vector<uint32_t>& card, int n,
                         FindingLadder& ladder);
void recomputeWrongWords(const std::vector<float>& a, const std::vector<float>& b, const std::vector<float>& right,
                         const std::vector<uint32_t>& card, int n, FindingLadder& ladder);
void recomputeWrongWords(const std::vector<double>& a, const std::vector<double>& b, const std::vector<double>& right,
                         const std::vector<uint64_t>& card, int n, FindingLadder& ladder);

// An inconclusive error (a defect of this tool) when no wrong word was recomputed or a
// recomputation disagrees with the host's answer.
Result<Unit> checkHostAnswerHolds(ExactFormat format, const FindingLadder& ladder);

// How one repeat compares with the finding and the right answer, word by word in index order.
enum RepeatClass : int { kRepeatSame = 0, kRepeatOther = 1, kRepeatRight = 2, kRepeatUnwritten = 3 };
int classifyRepeat(const std::vector<uint32_t>& repeat, const std::vector<uint32_t>& finding,
                   const std::vector<uint32_t>& right);
int classifyRepeat(const std::vector<uint64_t>& repeat, const std::vector<uint64_t>& finding,
                   const std::vector<uint64_t>& right);

// Counts one classified repeat into the ladder.
void countRepeat(FindingLadder& ladder, int repeat_class);

// The ladder's line for the summary.
std::string describeLadder(ExactFormat format, const FindingLadder& ladder);

// "family E%d input %u, call %d" (call counted from 1).
std::string findingName(uint8_t family, uint32_t input, int call);

}  // namespace xk
