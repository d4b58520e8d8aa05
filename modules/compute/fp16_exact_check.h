// The exact FP16 check on one card: every input of a plan set is uploaded once and multiplied on
// the tensor unit as often as the plan says; every answer is compared word for word with the
// predicted answer, each repeat with the first answer to the same input, and each C4 answer with
// Freivalds' modular probe. The comparisons are first proven on a difference planted in a copy of
// the card's own answer. The first call with wrong words is recomputed on the host at once and,
// with the ladder on, reproduced after the input's calls (fp16_finding_ladder.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/gemm_inject.h"
#include "core/result.h"
#include "hal/runtime/gpu_runtime.h"
#include "modules/compute/fp16_finding_ladder.h"
#include "modules/compute/fp16_models.h"
#include "modules/compute/freivalds.h"
#include "modules/gpu_owners.h"

namespace xk {

// What the check counts; zeroed by its owner, only ever added to, so a run that stops keeps what it
// counted.
struct Fp16ExactTally {
  uint64_t compared_words = 0;   // answer words compared: n*n per call
  uint64_t distinct_inputs = 0;  // inputs whose first answer passed the planted-difference check
  uint64_t wrong_words = 0;      // written words unlike the predicted word
  uint64_t unwritten_words = 0;  // words still at the fill
  uint64_t repeat_differs = 0;   // words of later calls unlike the first answer (neither at the fill)
  int32_t freivalds_checks = 0;
  int32_t freivalds_rejects = 0;
  int32_t calls = 0;
  int32_t silent_calls = 0;      // calls whose every word was the fill
  std::string first_wrong_word;  // empty while there is none
  Fp16FindingLadder ladder;
  bool wgmma_ran = false;
  uint64_t wgmma_compared_words = 0;
  uint64_t wgmma_wrong_words = 0;
};

// Runs every input of the set in order on the calling thread's current device (pass 0: the mma
// kernels, 1: the wgmma kernel for inputs without an accumulator). `stream` null is the default
// stream; a set `stop` flag ends the run between inputs and calls, successfully. The injector
// corrupts the C1 input's last call (every C1 call, and the ladder's repeats, with `always`);
// `*injected` becomes true once a word was corrupted. The ladder's card steps run only with
// `ladder`. The first error ends the run.
Result<Unit> runFp16PlanSet(GpuRuntime& rt, int pass, const Fp16PlanSet& set, const ExactInject& injector,
                            bool* injected, Fp16ExactTally& tally, GpuStream stream, const std::atomic<uint8_t>* stop,
                            bool ladder);

// The card memory of a set's inputs, made at the first input that needs it and kept for the rest: a
// cudaFree waits for all of the card's work, so freeing it after each input would wait each time
// for every launch queued beside the check (a heater's whole refill, on a card the soak heats).
struct Fp16InputBuffers {
  explicit Fp16InputBuffers(GpuRuntime& rt) : dA(rt), dBt(rt), dC(rt), dC0(rt) {}
  DeviceBuffer<uint16_t> dA, dBt;
  DeviceBuffer<float> dC, dC0;  // dC0: the accumulator of the inputs that have one
};

Result<Unit> runFp16Input(GpuRuntime& rt, int pass, const Fp16InstructionModel& model, const Fp16InputPlan& in,
                          const ExactInject& injector, bool* injected, Fp16ExactTally& tally, GpuStream stream,
                          const std::atomic<uint8_t>* stop, bool ladder, Fp16InputBuffers& buffers);

// Proves the check's comparisons on a copy of the card's answer with bit 0 of its first right word
// flipped: the comparison with the prediction, the comparison of a repeat with the first answer,
// and (with a setup: C4) Freivalds' probe must each see it. Success when no word is right.
Result<Unit> checkPlantedDifference(const std::vector<uint32_t>& card, const std::vector<uint32_t>& predicted,
                                    const FreivaldsSetup* setup);

}  // namespace xk
