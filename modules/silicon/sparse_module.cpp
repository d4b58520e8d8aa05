#include "modules/silicon/sparse_module.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/check_environment.h"
#include "core/metric_catalog.h"
#include "hal/runtime/card_runtime.h"
#include "modules/card_ordinal.h"
#include "modules/card_workers.h"
#include "modules/compute/exact_answers.h"
#include "modules/silicon/sparse_kernel.h"
#include "modules/step_specs.h"

namespace xk {

namespace {

constexpr const char* kCheckName = "the sparse tensor-core check";
constexpr const char* kResetAdvice =
    ". Re-test after a device reset; if it repeats, try another driver before drawing a conclusion about the card.";

void appendClause(std::string& evidence, const std::string& clause) {
  if (!evidence.empty()) evidence += "; ";
  evidence += clause;
}

}  // namespace

std::string SparseModule::name() const { return sparseStep().name; }

SparseVerdict judgeSparse(double mismatches, double lane_iterations, const SparseComparison& comparison,
                          PassportKind passport) {
  const double n = double(comparison.words), u = double(comparison.unwritten), x = double(comparison.wrong);
  const double m = mismatches;
  const double written = n - u;
  double l = lane_iterations;
  if (n > 0 && u == n) return {Status::Inconclusive, true, "the kernel stored no word of its first answer: it did not run"};
  if (n > 0) l *= written / n;
  if ((l > 0 && m >= 0.99 * l) || (written > 0 && x >= 0.99 * written)) {
    return {Status::Inconclusive, true,
            "nearly every tile on the die came back wrong (a sparse instruction that computes nothing for this die or "
            "driver, or the card: this run cannot tell them apart)"};
  }
  if (m == 0 && x > 0) {
    return {Status::Inconclusive, false,
            "the stored first answer differs from the right one while every in-kernel comparison matched: the answer "
            "was right in the registers, so the store, the copy or a detector is in question, not the sparse unit"};
  }
  if (m > 0) {
    if (passport == PassportKind::confirmed) return {Status::Fail, false, ""};
    return {Status::Inconclusive, false,
            "the sparse check found wrong words on machine code no card confirmed (spec/rules/exact_kernels): they may "
            "be the code's, so they are no verdict on the card"};
  }
  if (u > 0) {
    return {Status::Inconclusive, false, "some lanes stored no word of their first answer: the check did not finish"};
  }
  return {Status::Pass, false, ""};
}

ExactKernelCode describeSparseKernel(GpuRuntime& rt, int arch) {
  ExactKernelCode code;
  code.available = true;
  code.arch = arch;
  code.kernel = kSparseMmaKernel.name;
  code.force_ptx_jit = forcePtxJitText();
  FuncAttributes attrs;
  if (int st = rt.funcGetAttributes(&attrs, kSparseMmaKernel)) {
    code.error = gpuErrorText(rt, st);
    rt.getLastError();
  } else {
    code.code_version = attrs.binary_version;
    code.ptx_version = attrs.ptx_version;
  }
  return code;
}

GpuModuleResult checkSparseGpu(GpuRuntime& rt, const GpuContext& gpu, const TestConfig& config, const ExactSeed& seed,
                               const SparseInject& inject, ExactAnswers* shared) {
  GpuModuleResult r;
  r.gpu_index = gpu.index;
  if (int st = rt.setDevice(cudaOrdinal(gpu))) {
    r.failure = Error{FailureKind::cuda_error, "cudaSetDevice: " + gpuErrorText(rt, st)};
    return r;
  }
  DeviceProperties props;
  if (int st = rt.getDeviceProperties(&props, cudaOrdinal(gpu))) {
    r.failure = Error{FailureKind::cuda_error, "cudaGetDeviceProperties: " + gpuErrorText(rt, st)};
    return r;
  }
  if (props.major < 8) {
    r.failure = Error{FailureKind::unsupported, "2:4 sparse tensor cores need compute capability >= 8.0 (Ampere)"};
    return r;
  }

  const ExactKernelCode code = describeSparseKernel(rt, props.major * 10 + props.minor);
  if (code.error.empty()) setMetric(r, metric::sparsity_kernel_sm_code, Measurement(double(code.code_version)));
  const PassportVerdict passport = checkPassport("int8sp", "the sparse INT8 check",
                                                 "a wrong word it finds is no verdict on the card",
                                                 "the sparse tensor path", code, exactKernelPassports());
  if (passport.kind == PassportKind::not_checked) {
    markNoCredibleResult(r, kCheckName);
    appendClause(r.evidence, passport.note);
    return r;
  }
  if (passport.kind == PassportKind::unconfirmed) {
    setMetric(r, metric::sparsity_kernel_uncovered_flag, Measurement(1.0));
    appendClause(r.evidence, passport.note);
  }

  const int blocks = props.multi_processor_count * 32 > 0 ? props.multi_processor_count * 32 : 1;
  char clause[160];
  std::snprintf(clause, sizeof clause, "sparse INT8 check: seed 0x%016llx%s, one tile per block of %d",
                static_cast<unsigned long long>(seed.seed), seed.from_env ? " (given by XK_FP16_EXACT_SEED)" : "",
                blocks);
  appendClause(r.evidence, clause);
  if (!seed.error.empty()) {
    markNoCredibleResult(r, kCheckName);
    appendClause(r.evidence, seed.error);
    return r;
  }

  const int iterations = config.sparsity_iters > 0 ? config.sparsity_iters : 1;
  uint64_t mismatches = 0;
  SparseComparison comparison;
  Result<Unit> ran = runSparseCheck(rt, r, mismatches, comparison, blocks, iterations, seed.seed, inject, shared);
  if (!ran) {
    r.status = Status::Inconclusive;
    r.failure = std::move(ran).error();
    return r;
  }
  const SparseVerdict verdict =
      judgeSparse(double(mismatches), double(blocks) * 32.0 * double(iterations), comparison, passport.kind);
  r.status = verdict.status;
  if (verdict.status == Status::Inconclusive) {
    if (verdict.no_execution) setMetric(r, metric::check_noexec_flag, Measurement(1.0));
    markNoCredibleResult(r, kCheckName);
    appendClause(r.evidence, verdict.text + (verdict.no_execution ? kResetAdvice : ""));
  }
  return r;
}

ModuleResult SparseModule::run(const TestConfig& config, const std::vector<GpuContext>& cards) {
  const SparseInject inject = parseSparseInject(checkEnv(kSparseInjectVariable));
  const ExactSeed seed = resolveExactSeed(checkEnv(kExactSeedVariable), config.gemm_exact_seed, drawExactSeed());
  GpuRuntime& rt = runtimeOf(cards, Vendor::NVIDIA);
  ExactAnswers shared(cards.size());
  return runOnEveryCard(sparseStep().name, cards, "sparsity worker", [&](size_t position, GpuModuleResult& slot) {
    slot = checkSparseGpu(rt, cards[position], config, seed, inject, &shared);
  });
}

}  // namespace xk
