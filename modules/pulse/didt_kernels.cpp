#include "modules/pulse/didt_kernels.h"

#include <algorithm>

XK_DECLARE_CUDA_KERNEL(kFillDidtBufferCuda)
XK_DECLARE_CUDA_KERNEL(kDidtModulated0Cuda)
XK_DECLARE_CUDA_KERNEL(kDidtModulated1Cuda)
XK_DECLARE_CUDA_KERNEL(kDidtModulated2Cuda)
XK_DECLARE_CUDA_KERNEL(kDidtModulated3Cuda)
XK_DECLARE_CUDA_KERNEL(kDidtModulated4Cuda)

namespace xk {

namespace {

KernelWork fillWork(const void* args, const LaunchShape&) {
  return KernelWork{static_cast<const DidtFillArgs*>(args)->count * sizeof(float), 0, KernelPrecision::fp32};
}

// The host reads nothing back from a modulated launch: its twin writes nothing and runs one block.
template <class Body>
void modulatedTwin(KernelThread&, const DidtArgs<Body>&) {}

constexpr KernelTraits kTwinTraits = [] {
  KernelTraits t;
  t.twin_threads = 1;
  return t;
}();

// A modulated launch lasts its run time, whatever its load.
template <class Body>
uint64_t modulatedNs(const void* args, const LaunchShape&, const KernelRates&) {
  return static_cast<const DidtArgs<Body>*>(args)->run_ns;
}

template <class Body>
int32_t burstOf(const Body& b) {
  if constexpr (requires { b.burst; }) return b.burst;
  else return 0;
}

template <class Body, DidtLoad L>
double modulatedLoad(const void* args, const LaunchShape&, const KernelRates&) {
  const auto& a = *static_cast<const DidtArgs<Body>*>(args);
  return didtLoadShare(L, burstOf(a.body), a.duty_pct);
}

template <class Body, DidtLoad L>
constexpr KernelInfo modulated(const char* name, const CudaKernelOps* cuda) {
  return withLoad(withModel(makeKernel<DidtArgs<Body>, modulatedTwin<Body>>(name, cuda, kTwinTraits),
                            modulatedNs<Body>),
                  modulatedLoad<Body, L>);
}

const KernelInfo kModulated[kDidtLoadCount] = {
    modulated<AluMemBody, DidtLoad::AluMem>("didtModulated<0>", XK_CUDA_KERNEL(kDidtModulated0Cuda)),
    modulated<AluBody, DidtLoad::Alu>("didtModulated<1>", XK_CUDA_KERNEL(kDidtModulated1Cuda)),
    modulated<MemBody, DidtLoad::Mem>("didtModulated<2>", XK_CUDA_KERNEL(kDidtModulated2Cuda)),
    modulated<Fp64Body, DidtLoad::Fp64>("didtModulated<3>", XK_CUDA_KERNEL(kDidtModulated3Cuda)),
    modulated<TensorBody, DidtLoad::Tensor>("didtModulated<4>", XK_CUDA_KERNEL(kDidtModulated4Cuda)),
};

}  // namespace

const KernelInfo kFillDidtBuffer =
    withWork(makeBodyKernel<DidtFillArgs, NoShared, &fillDidtBufferBody<KernelThread>>(
                 "fillDidtBuffer", XK_CUDA_KERNEL(kFillDidtBufferCuda)),
             fillWork);

const KernelInfo& didtModulatedKernel(DidtLoad load) {
  const auto i = static_cast<int32_t>(load);
  return kModulated[i >= 0 && i < kDidtLoadCount ? i : 0];
}

double didtLoadShare(DidtLoad load, int32_t burst, uint32_t duty_pct) {
  // The whole card's draw of each load at a long burst: the mixed load draws the most, the tensor
  // and FP64 pipes nearly as much, registers alone and streaming alone less.
  double weight = 1.0;
  switch (load) {
    case DidtLoad::AluMem: weight = 1.0; break;
    case DidtLoad::Alu: weight = 0.7; break;
    case DidtLoad::Mem: weight = 0.6; break;
    case DidtLoad::Fp64: weight = 0.85; break;
    case DidtLoad::Tensor: weight = 0.95; break;
  }
  // The memory load has no burst; the others spend a growing share of each step on arithmetic.
  const double b = std::max(1, burst);
  const double arithmetic = load == DidtLoad::Mem ? 1.0 : b / (b + 6.0);
  const double duty = std::clamp<double>(duty_pct, 1.0, 100.0) / 100.0;
  return std::clamp(weight * arithmetic * duty, 0.0, 1.0);
}

}  // namespace xk
