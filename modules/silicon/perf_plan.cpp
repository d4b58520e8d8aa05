/*
 * Chooses from the compute capability alone which precisions are measured and with which kernel,
 * and works out what the silicon has beyond that. Capability is folded into major * 10 + minor, so
 * 8.9 becomes 89 and 10.3 becomes 103. perfPlan builds the rows; missingKernelPrecisions then
 * walks the precision enum and sets those rows against the two silicon tables. The tables and the
 * plan are stated separately, so a new kernel or architecture has to be entered in each one it
 * affects.
 */
#include "modules/silicon/perf_plan.h"

#include "core/metric_ids.h"

namespace xk {

namespace {

int kernelOf(PeakKernel k) { return static_cast<int32_t>(k); }

// 2:4 sparse math the silicon has.
bool siliconHasSparse(int major, int minor, GemmPrecision p) {
  const int cc = major * 10 + minor;
  switch (p) {
    case GemmPrecision::tf32:
    case GemmPrecision::fp16:
    case GemmPrecision::bf16:
    case GemmPrecision::int8: return major >= 8;
    case GemmPrecision::fp8e4m3:
    case GemmPrecision::fp8e5m2: return cc >= 89;
    // Unlike the other cases this one has an upper end: 4-bit integer sparsity is listed for 8.x
    // only.
    case GemmPrecision::int4: return major == 8;
    case GemmPrecision::nvfp4:
    case GemmPrecision::mxfp8:
    case GemmPrecision::mxfp6:
    case GemmPrecision::mxfp4:
    case GemmPrecision::fp6e2m3:
    case GemmPrecision::fp6e3m2:
    case GemmPrecision::fp4e2m1:
    case GemmPrecision::mxfp6e2m3: return major >= 10;
    case GemmPrecision::fp64:
    case GemmPrecision::fp32: return false;
  }
  return false;
}

}  // namespace

std::vector<PerfPlanEntry> perfPlan(int major, int minor) {
  const int cc = major * 10 + minor;
  std::vector<PerfPlanEntry> plan;
  if (cc < 75) return plan;
  // These match exact capabilities. 8.9 and 12.x therefore fall through to the mma or block-scaled
  // kernels below.
  const bool sm90 = cc == 90, sm100 = cc == 100, sm103 = cc == 103, family12 = major == 12;
  const bool tcgen05 = sm100 || sm103;
  using K = PeakKernel;
  // The fallback is already a kernel number, so a pick can serve as the last arm of a longer
  // choice.
  auto pick = [](bool cond, K k, int otherwise) { return cond ? kernelOf(k) : otherwise; };

  if (major >= 8) {
    plan.push_back({"tf32", GemmPrecision::tf32, metric::gemm_tflops_best_of_tf32,
                    sm90 ? kernelOf(K::wgmmaTf32) : pick(tcgen05, K::tcgen05Tf32, kernelOf(K::mmaTf32)), 0, false});
  }
  plan.push_back({"fp32", GemmPrecision::fp32, metric::gemm_tflops_best_of_fp32, kernelOf(K::ffma32), 0, false});
  // Below 8.0 the row carries a second kernel and has_alt; sweepPeakRates measures both and keeps
  // the faster.
  if (major < 8) {
    plan.push_back({"fp16", GemmPrecision::fp16, metric::gemm_tflops_best_of_fp16, kernelOf(K::mmaF16K8),
                    kernelOf(K::hfma2), true});
  } else {
    plan.push_back({"fp16", GemmPrecision::fp16, metric::gemm_tflops_best_of_fp16,
                    sm90 ? kernelOf(K::wgmmaF16) : pick(tcgen05, K::tcgen05F16, kernelOf(K::mmaF16)), 0, false});
    plan.push_back({"bf16", GemmPrecision::bf16, metric::gemm_tflops_best_of_bf16,
                    sm90 ? kernelOf(K::wgmmaBf16) : pick(tcgen05, K::tcgen05Bf16, kernelOf(K::mmaBf16)), 0, false});
  }
  // 8.0 takes dmma64, 9.0 and 10.0 take dmma64k8, and the rest, such as 8.6, 10.3 or 12.0, take
  // dfma64.
  const int fp64 = cc == 80 ? kernelOf(K::dmma64) : pick(sm90 || sm100, K::dmma64k8, kernelOf(K::dfma64));
  plan.push_back({"fp64", GemmPrecision::fp64, metric::gemm_tflops_best_of_fp64, fp64, 0, false});
  if (major < 8) {
    plan.push_back({"int8", GemmPrecision::int8, metric::gemm_tops_best_of_int8, kernelOf(K::mmaS8K16),
                    kernelOf(K::dp4a), true});
  } else {
    // Only 10.0 gets the tcgen05 kernel here; 10.3 uses mmaS8, although it shares the tcgen05
    // choice for tf32, fp16 and bf16.
    plan.push_back({"int8", GemmPrecision::int8, metric::gemm_tops_best_of_int8,
                    sm90 ? kernelOf(K::wgmmaS8) : pick(sm100, K::tcgen05S8, kernelOf(K::mmaS8)), 0, false});
  }
  // The bound agrees with siliconHasPrecision, which ends int4 at 8.9 too.
  if (cc <= 89) {
    plan.push_back({"int4", GemmPrecision::int4, metric::gemm_tops_best_of_int4,
                    pick(major < 8, K::mmaS4K32, kernelOf(K::mmaS4)), 0, false});
  }
  if (cc == 89 || sm90 || tcgen05 || family12) {
    // The fp8 row stands for fp8e4m3 alone, so fp8e5m2 is reported as missing on cards that have
    // it.
    plan.push_back({"fp8", GemmPrecision::fp8e4m3, metric::gemm_tflops_best_of_fp8,
                    sm90 ? kernelOf(K::wgmmaE4m3) : pick(tcgen05, K::tcgen05E4m3, kernelOf(K::mmaE4m3)), 0, false});
  }
  if (tcgen05 || family12) {
    // nvfp4 and mxfp4 need a different tcgen05 kernel on 10.0 and on 10.3, while mxfp8 and mxfp6
    // use one for both.
    const int nvfp4 = sm100 ? kernelOf(K::tcgen05Nvfp4) : sm103 ? kernelOf(K::tcgen05Nvfp4Sm103) : kernelOf(K::blockScaledNvfp4);
    const int mxfp4 = sm100 ? kernelOf(K::tcgen05Mxfp4) : sm103 ? kernelOf(K::tcgen05Mxfp4Sm103) : kernelOf(K::blockScaledMxfp4);
    plan.push_back({"nvfp4", GemmPrecision::nvfp4, metric::gemm_tflops_best_of_nvfp4, nvfp4, 0, false});
    plan.push_back({"mxfp8", GemmPrecision::mxfp8, metric::gemm_tflops_best_of_mxfp8,
                    pick(tcgen05, K::tcgen05Mxfp8, kernelOf(K::blockScaledMxfp8)), 0, false});
    plan.push_back({"mxfp6", GemmPrecision::mxfp6, metric::gemm_tflops_best_of_mxfp6,
                    pick(tcgen05, K::tcgen05Mxfp6, kernelOf(K::blockScaledMxfp6)), 0, false});
    plan.push_back({"mxfp4", GemmPrecision::mxfp4, metric::gemm_tflops_best_of_mxfp4, mxfp4, 0, false});
  }
  return plan;
}

bool siliconHasPrecision(int major, int minor, GemmPrecision p) {
  const int cc = major * 10 + minor;
  switch (p) {
    case GemmPrecision::fp64:
    case GemmPrecision::fp32:
    case GemmPrecision::fp16: return true;
    case GemmPrecision::tf32:
    case GemmPrecision::bf16: return major >= 8;
    case GemmPrecision::fp8e4m3:
    case GemmPrecision::fp8e5m2: return cc >= 89;
    case GemmPrecision::nvfp4:
    case GemmPrecision::mxfp8:
    case GemmPrecision::mxfp6:
    case GemmPrecision::mxfp4:
    case GemmPrecision::fp6e2m3:
    case GemmPrecision::fp6e3m2:
    case GemmPrecision::fp4e2m1:
    case GemmPrecision::mxfp6e2m3: return major >= 10;
    case GemmPrecision::int4: return cc >= 75 && cc <= 89;
    case GemmPrecision::int8: return cc >= 72;
  }
  return false;
}

std::string missingKernelPrecisions(int major, int minor, const std::vector<PerfPlanEntry>& plan) {
  std::string text;
  auto add = [&text](const std::string& item) {
    if (!text.empty()) text += ", ";
    text += item;
  };
  // The walk needs contiguous enumerators from 0 with mxfp6e2m3 last; one added after it would not
  // be visited.
  for (int32_t i = 0; i <= static_cast<int32_t>(GemmPrecision::mxfp6e2m3); ++i) {
    const auto p = static_cast<GemmPrecision>(i);
    bool planned = false;
    for (const PerfPlanEntry& e : plan) planned = planned || e.precision == p;
    if (siliconHasPrecision(major, minor, p) && !planned) add(precisionName(p));
    // Added whatever the plan holds. On 8.0 every dense precision is planned, so the text is only
    // the five 2:4 items: tf32, fp16, bf16, int8 and int4.
    if (siliconHasSparse(major, minor, p)) add(std::string(precisionName(p)) + " 2:4");
  }
  return text;
}

}  // namespace xk
