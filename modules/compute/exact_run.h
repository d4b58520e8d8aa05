// One exact run of one format (INT8, INT4, FP64, FP32) on one card: for every plan entry the host
// draws the operands and computes the right answer, the card computes the product through the
// backend as often as the entry asks (each time on an output filled with the unwritten pattern),
// and every word is compared with the right answer and with the first answer to the same input.
// A comparison is trusted only after it has seen a difference planted in a copy of the card's
// answer. The first call with wrong words starts the reproduction ladder.
//
// Answers are n x n, column-major (word i is row i mod n, column i div n), compared as unsigned
// words of the answer's width, so floating answers compare as bit patterns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/inject_spec.h"
#include "core/result.h"
#include "hal/runtime/gpu_runtime.h"
#include "modules/compute/exact_answers.h"
#include "modules/compute/exact_operands.h"
#include "modules/compute/finding_ladder.h"
#include "modules/compute/gemm_backend.h"

namespace xk {

struct ExactPlanEntry {
  uint8_t family = 1;  // 1 .. 5: E1 .. E5
  int32_t input = 0;   // the fresh input of E4, 0 otherwise
  int32_t calls = 1;   // products computed on that input
};

// What one exact run counts. A run only adds to it, so a run that stops keeps what it counted.
struct ExactRunStats {
  uint64_t compared_words = 0;   // words of compared answers, plus all words of calls that wrote nothing
  int32_t compared_answers = 0;  // calls whose answer was compared with the right answer
  int32_t distinct_inputs = 0;   // inputs whose first compared answer passed the planted-difference proof
  uint64_t wrong_words = 0;      // written words of compared answers unlike the right answer
  uint64_t unwritten_words = 0;  // words still at the fill, in compared answers and empty calls
  uint64_t repeat_differs = 0;   // written words of later answers unlike the first answer to the input
  int32_t calls = 0;             // calls that came back from the card
  int32_t no_output_calls = 0;   // calls with at least 99% of their written words wrong
  std::string first_wrong_word;  // empty while there is none
  FindingLadder ladder;
};

// One compared answer.
struct ExactComparison {
  uint64_t count = 0;
  uint64_t wrong = 0;
  uint64_t unwritten = 0;
  int64_t first_wrong = -1;
};

// Called after an injection changed a word of the card's output, before the read-back.
using SelfTestHook = std::function<void()>;

// Runs the plan on the card behind `backend`, whose memory `rt` (the calling thread's current
// device) holds. `injector` is XK_GEMM_INJECT (index negative when disarmed; the low 32 bits of
// the mask are used); it fires on the last call of each E1 entry. The error is the one that
// stopped the run; the device buffers are released on every path. With `shared`, each input's
// operands and right answer come from the step's store, made once for all of its cards.
Result<Unit> runExactFormat(ExactFormat format, int n, uint64_t seed, const std::vector<ExactPlanEntry>& plan,
                            const InjectSpec& injector, IBlasBackend& backend, GpuRuntime& rt,
                            const SelfTestHook& mark_self_test, ExactRunStats& stats, ExactAnswers* shared = nullptr);

// XORs the injector's mask into the 32-bit word `at` of the device array `out` of `words` words,
// unless `at` is outside it or (with `skip_on`) the word equals `skip`. `*injected` tells whether
// a word changed.
Result<Unit> injectOutputWord(GpuRuntime& rt, uint32_t* out, uint64_t words, int64_t at, const InjectSpec& injector,
                              bool* injected, uint32_t skip, bool skip_on);

// Compares one answer with the right one and counts the call into `stats`; engaged only when the
// answer is valid (not all unwritten, and under 99% of its written words wrong).
std::optional<ExactComparison> compareWithRight(const std::vector<uint32_t>& card, const std::vector<uint32_t>& right,
                                                ExactRunStats& stats);
std::optional<ExactComparison> compareWithRight(const std::vector<uint64_t>& card, const std::vector<uint64_t>& right,
                                                ExactRunStats& stats);

// Indices where both words are written and differ.
uint64_t countRepeatDifferences(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b);
uint64_t countRepeatDifferences(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b);

// The run's two comparisons: written words unlike the right answer, and written words unlike the
// first answer.
template <typename Word>
struct WordComparisons {
  uint64_t (*count_wrong)(const std::vector<Word>& card, const std::vector<Word>& right);
  uint64_t (*count_repeat)(const std::vector<Word>& a, const std::vector<Word>& b);
};
WordComparisons<uint32_t> runComparisons32();
WordComparisons<uint64_t> runComparisons64();

// Proves on a copy of `card` with one right word flipped that both comparisons see the
// difference; an inconclusive error (a defect of this tool) when either does not. Without
// `comparisons`, the run's own.
Result<Unit> plantProbe(ExactFormat format, const std::vector<uint32_t>& card, const std::vector<uint32_t>& right,
                        const WordComparisons<uint32_t>& comparisons = runComparisons32());
Result<Unit> plantProbe(ExactFormat format, const std::vector<uint64_t>& card, const std::vector<uint64_t>& right,
                        const WordComparisons<uint64_t>& comparisons = runComparisons64());

// Flips `mask` into word `index` of every host answer the runs compute while the scope lasts
// (tests only: the ladder's recomputation must then call the host's answer into doubt).
class ScopedHostAnswerFault {
 public:
  ScopedHostAnswerFault(uint64_t index, uint64_t mask);
  ~ScopedHostAnswerFault();
  ScopedHostAnswerFault(const ScopedHostAnswerFault&) = delete;
  ScopedHostAnswerFault& operator=(const ScopedHostAnswerFault&) = delete;
};

}  // namespace xk
