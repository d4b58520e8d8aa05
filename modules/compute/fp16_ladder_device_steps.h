// The two steps of the FP16 ladder that run on the card itself, after the repeats of the finding:
//   L3b  the finding's wrong words recomputed on the card's FP32 units (fused multiply-adds) from
//        the card's own copy of the inputs, each judged on the host against the exact dot product
//        with Higham's bound: inside it, the FP32 units and the inputs are sound and the wrong words
//        point at the tensor unit;
//   L4   the whole product computed again by the SM-recording variant of the check's kernel, in
//        two tile layouts that put each tile on another SM; the host tells whether the wrong words
//        are tied to one SM, to the data or place, or to nothing in particular.
// Answers are n x n FP32 words (as uint32), row-major; tiles are 16 rows by 8 columns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "hal/runtime/gpu_runtime.h"
#include "modules/check_toolkit.h"

namespace xk {

inline constexpr uint32_t kUnmappedTile = 0xFFFFFFFFu;
// L3b recomputes at most this many wrong words.
inline constexpr size_t kFfmaWordLimit = 4096;

struct Fp16LadderDeviceSteps {
  bool ffma_ran = false;
  uint64_t ffma_words = 0;       // wrong words recomputed by FFMA and judged
  uint64_t ffma_outside = 0;     // of them, results outside the bound
  uint64_t ffma_not_judged = 0;  // wrong words with an infinity or NaN among their inputs
  bool sm_ran = false;
  uint64_t layout_wrong[2] = {0, 0};
  std::vector<uint32_t> wrong_sms;  // ascending, no repeats; kUnmappedTile last
  int32_t sms_reached = 0;
  uint64_t unmapped_tiles = 0;
  int32_t card_sms = 0;
  uint8_t sm_verdict = 0;  // 0 .. 4
};

// The host copy of one L4 launch.
struct SmLayoutRun {
  std::vector<uint32_t> card;     // n*n words, made with the unwritten fill before the copy
  std::vector<uint32_t> tile_sm;  // (n/16)*(n/8) entries, made with kUnmappedTile
};

// A signed 384-bit fixed-point number: 12 limbs of 32 bits, least significant first, two's
// complement; its least significant bit weighs 2^-149, so every FP32 value and every product of two
// FP16 values is an integer multiple of it.
struct ExactSum384 {
  uint32_t limb[12] = {};

  // Adds (or subtracts) magnitude * 2^position, position counted from the 2^-149 bit; bits beyond
  // the top limb are dropped.
  void add(uint64_t magnitude, int position, bool subtract);
  bool negative() const { return (limb[11] >> 31) != 0; }
  ExactSum384 magnitude() const;  // |value|
  bool greaterThan(const ExactSum384& other) const;  // unsigned comparison
  // value * factor, factor below 2^32 (unsigned; the value must be non-negative).
  ExactSum384 times(uint32_t factor) const;
};

// Adds the FP32 word's value (negated when `negate`) to `sum` and its magnitude to `magnitudes` when
// given; false for an infinity or NaN, which adds nothing.
bool addFloatExact(uint32_t word, ExactSum384& sum, ExactSum384* magnitudes, bool negate);

// Judges one FFMA result against accumulator + sum_k a_k * b_k: 0 inside Higham's bound
// |error| <= gamma_n sum|terms| (the accumulator counted in the sum, gamma_n of the matrix size n),
// 1 outside (a result that is infinite or NaN included), 2 not judged (an infinity or NaN among
// the inputs).
uint8_t judgeFfmaWord(uint32_t card_word, const uint16_t* a_row, const uint16_t* bt_row, int n, uint32_t accumulator);

// The L4 fields of `steps` from the runs (at most two are read) against the predicted answer.
void attributeWrongWordsToSms(const std::vector<SmLayoutRun>& runs, const std::vector<uint32_t>& predicted, int n,
                              int card_sms, Fp16LadderDeviceSteps& steps);

// L3b then L4 on the calling thread's current device, on the default stream. dA and dBt hold the
// input as the check used it (dC0 its accumulator, or null); `c0` is the accumulator on the host
// (empty when none). A failed runtime call ends the steps with its error; what the steps filled
// before stays; their buffers are freed on every path.
Result<Unit> runLadderDeviceSteps(GpuRuntime& rt, int n, const std::vector<uint16_t>& a, const std::vector<uint16_t>& bt,
                                  const std::vector<float>& c0, const std::vector<uint32_t>& predicted,
                                  const std::vector<uint32_t>& finding, const uint32_t* dA, const uint32_t* dBt,
                                  const float* dC0, Fp16LadderDeviceSteps& steps);

// Appends the steps' text to the evidence and stores their metrics.
void describeLadderDeviceSteps(const Fp16LadderDeviceSteps& steps, GpuModuleResult& result);

}  // namespace xk
