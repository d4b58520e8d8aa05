// The GEMM backend of NVIDIA cards: the program's own kernels (gemm_kernels.h) launched through the
// GPU runtime. It knows the card only by its compute capability, read once at creation; every
// decision (which precision runs, which kernel and tile, whether the exact FP64 check counts)
// follows from that pair of numbers.
#pragma once

#include <memory>

#include "hal/runtime/gpu_runtime.h"
#include "modules/compute/gemm_backend.h"

namespace xk {

class CudaGemmBackend : public IBlasBackend {
 public:
  CudaGemmBackend(GpuRuntime& rt, int major, int minor) : m_rt(&rt), major(major), minor(minor) {}

  bool supportsFloatGemm(GemmPrecision p) const override;
  Result<Unit> gemm(GemmPrecision p, int n, const float* a, const float* b, float* c) override;
  bool supportsInt8() const override { return ccAtLeast75(); }
  Result<Unit> gemmInt8(int n, const int8_t* a, const int8_t* b, int32_t* c) override;
  bool supportsInt4() const override { return ccAtLeast75() && major <= 8; }
  std::string int4RefusalNote() const override { return ""; }
  Result<Unit> gemmInt4(int n, const int8_t* a, const int8_t* b, int32_t* c) override;
  bool fp64ExactCertified() const override;
  bool fp64ExactObserved() const override { return false; }
  Result<Unit> gemmFp64(int n, const double* a, const double* b, double* c) override;
  bool fp32ExactObserved() const override { return true; }
  bool fp32ExactCertified() const override { return true; }
  bool fp32KeepsSubnormals() const override { return true; }
  bool observes(GemmPrecision) const override { return false; }
  std::string backendNote() const override { return ""; }
  ExactKernelCode exactKernelCode(GemmPrecision p) const override;

 private:
  bool ccAtLeast75() const { return major > 7 || (major == 7 && minor >= 5); }

  GpuRuntime* m_rt;

 public:
  const int major;
  const int minor;
};

// The backend of the calling thread's current device, on `rt`.
Result<std::unique_ptr<IBlasBackend>> createCudaGemmBackend(GpuRuntime& rt);

// How a product kernel is launched: one thread per element in 16 x 16 blocks (the fma chains), or
// one rows x 8 tile per warp, four warps per block.
LaunchShape fmaGemmShape(int n);
LaunchShape warpTilesShape(int n, int rows);

}  // namespace xk
