// The body of the gemm step on one card: one pair of FP32 operands multiplied in every
// floating precision the backend offers, each product judged by its relative error against a
// reference in double (a certified precision against its envelope, an uncertified one only
// measured); FP16 on a card whose passport covers it judged word for word by the exact FP16 check
// instead; then the bit-exact formats INT8, INT4, FP64 and FP32, the exact-input runs and the FP8
// accuracy chain. It reports through the card's metrics and evidence, the configuration's
// `on_stress_label` and `on_phase`, and the sweep outcome the gemm step turns into a status.
#pragma once

#include <string>

#include "core/inject_spec.h"
#include "core/result.h"
#include "core/test_config.h"
#include "hal/runtime/gpu_runtime.h"
#include "modules/compute/exact_answers.h"
#include "modules/compute/exact_operands.h"
#include "modules/compute/fp16_models.h"
#include "modules/compute/gemm_backend.h"
#include "modules/compute/gemm_outcome.h"

namespace xk {

// Runs the sweep on the card behind `backend`, whose device `rt` has current on the calling thread.
// n is `config.gemm_n`. `injector` is XK_GEMM_INJECT (its mask already cut to 32 bits); `plans`
// holds the run's exact FP16 plan sets and FP16 injector, or is null for a vendor without the exact
// FP16 check (FP16 is then judged by its envelope and nothing of that check is written); `model` is
// the card's model name. `answers`, when given, holds the step's host operands, reference and exact
// answers, made once for all of its cards.
// Flags and lists of `outcome` are only ever set or grown. The error is the one that stopped the
// walk or an exact format; "no supported precision on this backend" (unsupported) when nothing ran.
Result<Unit> runPrecisionSweep(const TestConfig& config, IBlasBackend& backend, GpuRuntime& rt, GpuModuleResult& result,
                               GemmSweepOutcome& outcome, const InjectSpec& injector, const ExactSeed& seed,
                               Fp16HotPlans* plans, const std::string& model, ExactAnswers* answers = nullptr);

// "the exact FP16 check stopped on a defect of this program before it reached a conclusion (<text>)".
std::string exactFp16StoppedText(const std::string& text);

}  // namespace xk
