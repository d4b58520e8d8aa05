// The `sparse` step: the 2:4 structured-sparse INT8 tensor-core correctness check on NVIDIA cards.
// Per card it decides whether the check can run at all (the device answers, the card has sparse
// tensor cores, the kernel's machine code is the one cards of the architecture confirmed), runs the
// on-card check and turns its counts into the card's verdict.
#pragma once

#include <string>
#include <vector>

#include "core/sparse_inject.h"
#include "core/test_module.h"
#include "hal/runtime/gpu_runtime.h"
#include "modules/compute/exact_kernel_passports.h"
#include "modules/compute/exact_operands.h"
#include "modules/silicon/sparse_check.h"

namespace xk {

class SparseModule final : public ITestModule {
 public:
  std::string name() const override;
  ModuleResult run(const TestConfig& config, const std::vector<GpuContext>& cards) override;
};

struct SparseVerdict {
  Status status = Status::Pass;
  bool no_execution = false;  // the kernel computed nothing usable: the driver is in question
  std::string text;
};

// `mismatches`: lane-iterations the kernel counted wrong; `lane_iterations`: blocks x 32 x
// iterations; `passport`: how the kernel's machine code stands against the "int8sp" rows. Wrong
// words are a verdict on the card only on confirmed code.
SparseVerdict judgeSparse(double mismatches, double lane_iterations, const SparseComparison& comparison,
                          PassportKind passport);

// The machine code of the sparse kernel that would run on the current card of `rt` (compute
// capability `arch`, major * 10 + minor), for the passport comparison.
ExactKernelCode describeSparseKernel(GpuRuntime& rt, int arch);

// The whole flow on one card through `rt` (the NVIDIA runtime, or a simulated card's); with
// `shared`, the card takes the inputs the step's cards share (runSparseCheck).
GpuModuleResult checkSparseGpu(GpuRuntime& rt, const GpuContext& gpu, const TestConfig& config, const ExactSeed& seed,
                               const SparseInject& inject, ExactAnswers* shared = nullptr);

}  // namespace xk
