#include "modules/common/amd_peak_kernels.h"

#include <algorithm>
#include <array>

#include "modules/common/peak_model.h"

XK_DECLARE_HIP_KERNEL(fma32)
XK_DECLARE_HIP_KERNEL(fma64)
XK_DECLARE_HIP_KERNEL(pkFma16)
XK_DECLARE_HIP_KERNEL(peakMmaWmma11F16)
XK_DECLARE_HIP_KERNEL(peakMmaWmma11Bf16)
XK_DECLARE_HIP_KERNEL(peakMmaWmma11I8)
XK_DECLARE_HIP_KERNEL(peakMmaWmma11I4)
XK_DECLARE_HIP_KERNEL(peakMmaWmma12F16)
XK_DECLARE_HIP_KERNEL(peakMmaWmma12Bf16)
XK_DECLARE_HIP_KERNEL(peakMmaWmma12I8)
XK_DECLARE_HIP_KERNEL(peakMmaWmma12Fp8)
XK_DECLARE_HIP_KERNEL(peakMmaWmma12I4)
XK_DECLARE_HIP_KERNEL(peakMmaMfmaF16)
XK_DECLARE_HIP_KERNEL(peakMmaMfmaBf16)
XK_DECLARE_HIP_KERNEL(peakMmaMfmaBf16K8)
XK_DECLARE_HIP_KERNEL(peakMmaMfmaI8K16)
XK_DECLARE_HIP_KERNEL(peakMmaMfmaI8K32)
XK_DECLARE_HIP_KERNEL(peakMmaMfmaFp8)
XK_DECLARE_HIP_KERNEL(peakMmaMfmaF32)
XK_DECLARE_HIP_KERNEL(peakMmaMfmaF64)

namespace xk {

namespace {

constexpr int kThreads = 256;

using Unit = KernelPrecision;

// The card's FP16 peak is its packed rate; the tensor peak is the dense FP16 matrix rate, which
// the 8-bit forms of gfx12 and CDNA double and the 4-bit ones of gfx12 quadruple; gfx11 runs int8
// at the FP16 rate and int4 at twice it; CDNA's FP32 and FP64 matrix forms run at a quarter and an
// eighth of it.
constexpr std::array<PeakWork, kAmdPeakKernelCount> kRows = {{
    {4096, Unit::fp32, 1},      {4096, Unit::fp64, 1},       {8192, Unit::fp16, 1},
    {524288, Unit::tensor, 1},  {524288, Unit::tensor, 1},   {524288, Unit::tensor, 1},
    {524288, Unit::tensor, 2},  {524288, Unit::tensor, 1},   {524288, Unit::tensor, 1},
    {524288, Unit::tensor, 2},  {524288, Unit::tensor, 2},   {524288, Unit::tensor, 4},
    {262144, Unit::tensor, 1},  {262144, Unit::tensor, 1},   {131072, Unit::tensor, 1},
    {262144, Unit::tensor, 2},  {524288, Unit::tensor, 2},   {524288, Unit::tensor, 2},
    {65536, Unit::tensor, 0.25}, {65536, Unit::tensor, 0.125},
}};

int32_t launched(int32_t index) { return index >= 1 && index < kAmdPeakKernelCount ? index : 0; }

// The host reads back at most the first 4096 bytes of a peak kernel's output (the warm-up check
// and the heater's proof), so the simulated card runs the twin for the threads that write them.
constexpr KernelTraits kTraits = [] {
  KernelTraits t;
  t.twin_threads = 4096 / sizeof(float);
  return t;
}();

template <int32_t I>
KernelInfo amdInfo(const char* name, const HipKernelOps* hip) {
  return peakKernel<kRows[I]>(name, nullptr, hip, kTraits);
}

const std::array<KernelInfo, kAmdPeakKernelCount> kKernels = {
    amdInfo<0>("fma32", XK_HIP_KERNEL(fma32)),
    amdInfo<1>("fma64", XK_HIP_KERNEL(fma64)),
    amdInfo<2>("pkFma16", XK_HIP_KERNEL(pkFma16)),
    amdInfo<3>("peakMmaWmma11F16", XK_HIP_KERNEL(peakMmaWmma11F16)),
    amdInfo<4>("peakMmaWmma11Bf16", XK_HIP_KERNEL(peakMmaWmma11Bf16)),
    amdInfo<5>("peakMmaWmma11I8", XK_HIP_KERNEL(peakMmaWmma11I8)),
    amdInfo<6>("peakMmaWmma11I4", XK_HIP_KERNEL(peakMmaWmma11I4)),
    amdInfo<7>("peakMmaWmma12F16", XK_HIP_KERNEL(peakMmaWmma12F16)),
    amdInfo<8>("peakMmaWmma12Bf16", XK_HIP_KERNEL(peakMmaWmma12Bf16)),
    amdInfo<9>("peakMmaWmma12I8", XK_HIP_KERNEL(peakMmaWmma12I8)),
    amdInfo<10>("peakMmaWmma12Fp8", XK_HIP_KERNEL(peakMmaWmma12Fp8)),
    amdInfo<11>("peakMmaWmma12I4", XK_HIP_KERNEL(peakMmaWmma12I4)),
    amdInfo<12>("peakMmaMfmaF16", XK_HIP_KERNEL(peakMmaMfmaF16)),
    amdInfo<13>("peakMmaMfmaBf16", XK_HIP_KERNEL(peakMmaMfmaBf16)),
    amdInfo<14>("peakMmaMfmaBf16K8", XK_HIP_KERNEL(peakMmaMfmaBf16K8)),
    amdInfo<15>("peakMmaMfmaI8K16", XK_HIP_KERNEL(peakMmaMfmaI8K16)),
    amdInfo<16>("peakMmaMfmaI8K32", XK_HIP_KERNEL(peakMmaMfmaI8K32)),
    amdInfo<17>("peakMmaMfmaFp8", XK_HIP_KERNEL(peakMmaMfmaFp8)),
    amdInfo<18>("peakMmaMfmaF32", XK_HIP_KERNEL(peakMmaMfmaF32)),
    amdInfo<19>("peakMmaMfmaF64", XK_HIP_KERNEL(peakMmaMfmaF64)),
};

}  // namespace

double amdPeakOps(int32_t index) {
  if (index >= kAmdPeakKernelCount) return 0;
  return kRows[static_cast<size_t>(launched(index))].ops_per_block_iteration;
}

const KernelInfo& amdPeakKernelInfo(int32_t index) { return kKernels[static_cast<size_t>(launched(index))]; }

bool hasPeakKernels(GpuRuntime& rt) {
  FuncAttributes attributes;
  const int st = rt.funcGetAttributes(&attributes, kKernels[0]);
  rt.getLastError();
  return st == gpu_status::kSuccess;
}

namespace rocm {

int launchPeakKernel(GpuRuntime& rt, int32_t index, int grid, int iterations, float* output, GpuStream stream) {
  rt.getLastError();
  LaunchShape shape;
  shape.grid = Dim3{static_cast<uint32_t>(std::max(grid, 0)), 1, 1};
  shape.block = Dim3{kThreads, 1, 1};
  shape.stream = stream;
  const int launched_status = rt.launch(amdPeakKernelInfo(index), shape, PeakArgs{iterations, output});
  const int last = rt.getLastError();
  return launched_status != gpu_status::kSuccess ? launched_status : last;
}

}  // namespace rocm

}  // namespace xk
