// The bit-exact formats of the gemm step (INT8, INT4, FP64, FP32) on one card: the gate on the
// format's machine-code passport, the step that plans and runs the format and absorbs a stop of
// the tool, and the summary that turns the run's counts into evidence, metrics, flags, list
// entries and the phase outcome; with the texts that explain formats that certified nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/gemm_precision.h"
#include "core/inject_spec.h"
#include "core/result.h"
#include "core/test_config.h"
#include "hal/runtime/gpu_runtime.h"
#include "modules/check_toolkit.h"
#include "modules/compute/exact_run.h"
#include "modules/compute/gemm_backend.h"
#include "modules/compute/gemm_outcome.h"

namespace xk {

// What the sweep hands to the gate, the step and the summary; nothing is owned.
struct ExactStepContext {
  const TestConfig& config;  // gemm_iters, gemm_exact_c4_inputs, on_stress_label, on_phase
  IBlasBackend& backend;
  GpuRuntime& rt;            // the runtime whose current device the backend multiplies on
  const ExactSeed& seed;
  int n;
  const InjectSpec& injector;  // XK_GEMM_INJECT
  const SelfTestHook& mark_self_test;
  GpuModuleResult& result;     // evidence and metrics of the card
  GemmSweepOutcome& outcome;
  ExactAnswers* answers = nullptr;  // the step's store of inputs and answers; null: the card's own
};

// Phase outcomes this file reports.
inline constexpr PhaseOutcome kPhasePass = 0;
inline constexpr PhaseOutcome kPhaseFail = 2;
inline constexpr PhaseOutcome kPhaseNotMeasured = 3;
inline constexpr PhaseOutcome kPhaseMeasured = 4;
inline constexpr PhaseOutcome kPhaseNotSupported = 5;

// The precision an exact format is reported under: int8, int4, fp64, fp32.
GemmPrecision exactFormatPrecision(ExactFormat format);

// The level the format runs at: the passport verdict may only lower `level`.
CertificationLevel gateExactFormat(ExactStepContext& ctx, ExactFormat format, GemmPrecision precision,
                                   CertificationLevel level);

// E1, E2, E3 ({0, c calls}, c = max(gemm_iters, 2)), E5 for FP32 on a backend that keeps
// subnormals, then one single-call E4 entry per fresh input (max(gemm_exact_c4_inputs, 1)).
std::vector<ExactPlanEntry> planExactFamilies(const TestConfig& config, const IBlasBackend& backend,
                                              ExactFormat format);

// Plans and runs the format into `stats` (reset by the caller) and summarises it. An inconclusive
// stop of the run is absorbed into notes and lists; any other error is returned (after the
// summary when a finding exists) and ends the sweep.
Result<Unit> exactFormatStep(ExactStepContext& ctx, ExactFormat format, GemmPrecision precision,
                             CertificationLevel level, ExactRunStats& stats);

void summariseExactFormat(ExactStepContext& ctx, ExactFormat format, GemmPrecision precision,
                          CertificationLevel level, const ExactRunStats& stats);

// The gemm step's sentences about checks that certified nothing; each takes a non-empty list.
std::string noOutputText(const std::vector<std::string>& names, bool advise);
std::string exactUnwrittenText(const std::vector<std::string>& formats, bool advise);
std::string exactStoppedText(const std::vector<std::string>& formats);
std::string exactUnconfirmedCodeText(const std::vector<std::string>& formats);

// The list entry of the exact FP16 kernel in `no_output`.
inline constexpr const char* kExactFp16NoOutputName = "exact FP16 (our kernel)";

}  // namespace xk
