// The reproduction ladder of the exact FP16 check's first finding. It judges nothing by itself: it
// asks, one step after another, where the wrong words can come from, and adds what each step found
// to the finding's evidence:
//   1. the host's answer: the wrong words recomputed group by group through a second, independent
//      formulation of the instruction model (at the moment the finding is made; a disagreement
//      stops the check as a defect of this tool);
//   2. five repeats of the call in the finding's own context;
//   3. the inputs read back from the card and compared with what was sent;
//   4. the steps on the card (fp16_ladder_device_steps.h);
//   5. five repeats in a driver context made fresh for the purpose;
//   6. the software stack: the driver's version against the known driver errors of the
//      architecture, and how many cards confirmed the passport's answer.
// Answers are n x n FP32 words (as uint32), row-major.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/gemm_inject.h"
#include "core/result.h"
#include "hal/runtime/gpu_runtime.h"
#include "modules/check_toolkit.h"
#include "modules/compute/fp16_ladder_device_steps.h"
#include "modules/compute/fp16_models.h"
#include "modules/compute/wrong_word_shape.h"

namespace xk {

struct Fp16FindingLadder {
  bool ran = false;     // the card steps began
  std::string finding;  // where the finding came from, written by the check
  WrongWordShape shape;
  int32_t repeats = 0, same_words = 0, other_words = 0, unwritten_calls = 0;
  int32_t fresh_repeats = 0, fresh_same_words = 0, fresh_other_words = 0, fresh_unwritten_calls = 0;
  std::string fresh_note;  // why the fresh context did not run or finish; empty when it finished
  uint64_t inputs_read_back = 0;
  uint64_t inputs_unlike_sent = 0;
  bool recomputed_ran = false;
  uint64_t examined = 0;              // wrong words recomputed (at most 4096)
  uint64_t recompute_mismatches = 0;  // of them, unlike the host's answer
  std::vector<uint32_t> finding_words;         // the finding's whole answer as the card wrote it
  const std::vector<uint32_t>* answer = nullptr;  // the host's answer it was compared with; not owned
  bool after_window = false;  // the card steps ran after the soak's window
  int32_t driver_version = 0;  // 0 when not read
  Fp16LadderDeviceSteps device_steps;
  std::string stopped;  // the error that stopped the card steps; empty when they were not stopped
};

// One known driver error of an architecture (drivers first_driver .. last_driver, inclusive, in the
// runtime's version numbering).
struct KnownDriverError {
  int32_t sm = 0;
  int32_t first_driver = 0;
  int32_t last_driver = 0;
  const char* what = "";
  const char* reference = "";
};

// How many repeats each context gets.
inline constexpr int kFp16LadderRepeats = 5;

// One group of the dot product (min(group_bytes / 2, 16) products of a and b, FP16 words) added
// to the FP32 accumulator word `acc`, computed in double precision independently of the
// predictor: terms aligned to the largest exponent, cut toward zero alignment_bits below it,
// summed, and the sum cut toward zero to FP32 (subnormals kept; a NaN gives 0x7FFFFFFF, a zero +0).
uint32_t groupStep(const Fp16InstructionModel& model, const uint16_t* a, const uint16_t* b, uint32_t acc);

// The first rung, at the first call with wrong words: recomputes the card's wrong words (written
// and unlike `predicted`) through groupStep, in index order, at most 4096 of them, and fills the
// ladder's counts, shape, finding words and answer. `c0` is empty when the input has no
// accumulator. Answers checkFp16HostAnswerHolds.
Result<Unit> recomputeFp16WrongWords(const Fp16InstructionModel& model, const std::vector<uint16_t>& a,
                                     const std::vector<uint16_t>& bt, const std::vector<float>& c0,
                                     const std::vector<uint32_t>& predicted, const std::vector<uint32_t>& card, int n,
                                     Fp16FindingLadder& ladder);

// An inconclusive error (a defect of this tool) when the recomputation ran and examined nothing,
// or when a recomputed word differs from the host's answer.
Result<Unit> checkFp16HostAnswerHolds(const Fp16FindingLadder& ladder);

// True when the check counted wrong words, the recomputation ran and the host's answer holds.
bool fp16HostAnswerHolds(bool has_wrong_words, const Fp16FindingLadder& ladder);

// The card steps on the kept finding (ladder.finding_words against the input's predicted answer):
// the repeats in the finding's context, the inputs read back, the steps on the card, the repeats
// in a fresh driver context and the driver's version. `variant` 0 is the mma kernel, 1 the wgmma
// one; dA, dBt and dC are the buffers the check used for the input (dC0 its accumulator, or null).
// The injection is applied to every repeat when `inject_applies`. A failure of the card steps is
// recorded in `stopped` and returned; the fresh context never fails the ladder (it leaves
// `fresh_note`). The card's device must be current on the calling thread.
Result<Unit> runFp16Ladder(GpuRuntime& rt, uint8_t variant, const Fp16InputPlan& in, const uint32_t* dA,
                           const uint32_t* dBt, float* dC, bool inject_applies, const ExactInject& injector,
                           bool* injected, Fp16FindingLadder& ladder, const float* dC0 = nullptr);

// Appends the ladder's text to the evidence and stores its metrics.
void describeFp16Ladder(const Fp16PassportRow& row, const Fp16FindingLadder& ladder, GpuModuleResult& result,
                        const std::vector<KnownDriverError>& known = {});

// "stack ruled out: ..." or "stack not ruled out: ..." for the architecture, the number of cards that
// confirmed the passport and the driver version (below 1: not read).
std::string describeStack(int arch, int cards, int driver_version, const std::vector<KnownDriverError>& known);

}  // namespace xk
