#include "modules/soak/kernels/tensor_heat_kernels.h"

#include <algorithm>
#include <cstring>

#include "modules/soak/kernels/soak_heaters.h"

XK_DECLARE_CUDA_KERNEL(kMmaHeatKernel0Cuda)
XK_DECLARE_CUDA_KERNEL(kMmaHeatKernel1Cuda)
XK_DECLARE_CUDA_KERNEL(kMmaHeatKernel2Cuda)
XK_DECLARE_CUDA_KERNEL(kMmaHeatKernel3Cuda)
XK_DECLARE_CUDA_KERNEL(kMmaHeatKernel4Cuda)
XK_DECLARE_CUDA_KERNEL(kMmaHeatKernel5Cuda)
XK_DECLARE_CUDA_KERNEL(kMmaK4HeatKernelCuda)
XK_DECLARE_CUDA_KERNEL(kMmaK8HeatKernelCuda)
XK_DECLARE_CUDA_KERNEL(kAluChainFFCuda)
XK_DECLARE_CUDA_KERNEL(kAluChainTFCuda)
XK_DECLARE_CUDA_KERNEL(kAluChainFTCuda)
XK_DECLARE_CUDA_KERNEL(kAluChainTTCuda)
XK_DECLARE_CUDA_KERNEL(kAluMixFCuda)
XK_DECLARE_CUDA_KERNEL(kAluMixTCuda)
XK_DECLARE_CUDA_KERNEL(kAluShared0Cuda)
XK_DECLARE_CUDA_KERNEL(kAluShared2Cuda)
XK_DECLARE_CUDA_KERNEL(kAluChaosCuda)
XK_DECLARE_CUDA_KERNEL(kAccumulateProbeFCuda)
XK_DECLARE_CUDA_KERNEL(kAccumulateProbeTCuda)
XK_DECLARE_CUDA_KERNEL(kTensorHeat1Cuda)
XK_DECLARE_CUDA_KERNEL(kTensorHeat2Cuda)
XK_DECLARE_CUDA_KERNEL(kTensorHeat4Cuda)
XK_DECLARE_CUDA_KERNEL(kTensorHeat8Cuda)
XK_DECLARE_CUDA_KERNEL(kFp8TensorHeat1Cuda)
XK_DECLARE_CUDA_KERNEL(kFp8TensorHeat2Cuda)
XK_DECLARE_CUDA_KERNEL(kFp8TensorHeat4Cuda)
XK_DECLARE_CUDA_KERNEL(kFp8TensorHeat8Cuda)
XK_DECLARE_CUDA_KERNEL(kFillMmaOperandsFloatCuda)
XK_DECLARE_CUDA_KERNEL(kFillMmaOperandsHalfCuda)
XK_DECLARE_CUDA_KERNEL(kFillMmaOperandsE4m3Cuda)
XK_DECLARE_CUDA_KERNEL(kFillMmaOperandsWideCuda)
XK_DECLARE_CUDA_KERNEL(kFillMmaOperandsF64Cuda)
XK_DECLARE_CUDA_KERNEL(kMmaImageProbeCuda)
XK_DECLARE_CUDA_KERNEL(kMmaK4ImageProbeCuda)
XK_DECLARE_CUDA_KERNEL(kAluImageProbeCuda)
XK_DECLARE_CUDA_KERNEL(kWgmmaHeat128Cuda)
XK_DECLARE_CUDA_KERNEL(kWgmmaHeat256Cuda)
XK_DECLARE_CUDA_KERNEL(kWgmmaImageProbeCuda)
XK_DECLARE_CUDA_KERNEL(kTcgen05HeatTFCuda)
XK_DECLARE_CUDA_KERNEL(kTcgen05HeatFFCuda)
XK_DECLARE_CUDA_KERNEL(kTcgen05HeatFTCuda)
XK_DECLARE_CUDA_KERNEL(kTcgen05ImageProbeCuda)

namespace xk {

namespace {

uint64_t positive(int32_t v) { return v > 0 ? static_cast<uint64_t>(v) : 0; }

// A matrix heater's simulated form: the staged-buffer check, the one thing the host reads back.
void matrixHeaterTwin(KernelThread& t, const MmaHeatArgs& a) {
  if (t.globalX() == 0 && (stagedMisaligned(a.staged_in) || stagedMisaligned(a.staged_out)))
    a.sink[kSinkMisaligned] = 1.0f;
}
void aluHeaterTwin(KernelThread&, const AluHeatArgs&) {}
void probeTwin(KernelThread&, const AccumulateProbeArgs&) {}
void tensorHeatTwin(KernelThread&, const TensorHeatArgs&) {}

// Multiply-adds a matrix unit performs per tile and iteration (G), and the precision it runs at.
// Operations of a launch: iters x tiles x 2 x G x max(1, mma_repeat) x mma_units.
template <uint64_t G, KernelPrecision P>
KernelWork matrixHeatWork(const void* args, const LaunchShape&) {
  const MmaHeatShape& s = static_cast<const MmaHeatArgs*>(args)->shape;
  const uint64_t repeat = std::max<uint64_t>(1, positive(s.mma_repeat));
  return KernelWork{0, positive(s.iters) * positive(s.tiles) * 2 * G * repeat * positive(s.mma_units), P};
}
// The warpgroup and tensor-memory heaters: G = N x 64 x 64, N x 128 x 64 or N x 128 x 128.
template <uint64_t G>
KernelWork wideHeatWork(const void* args, const LaunchShape& shape) {
  const MmaHeatShape& s = static_cast<const MmaHeatArgs*>(args)->shape;
  const uint64_t repeat = std::max<uint64_t>(1, positive(s.mma_repeat));
  return KernelWork{0, positive(s.iters) * positive(s.tiles) * 2 * G * repeat * shape.grid.count(),
                    KernelPrecision::tensor};
}
// ALU heaters: factor x 4000 operations a thread and iteration (factor in tenths).
template <uint64_t FactorTenths>
KernelWork aluHeatWork(const void* args, const LaunchShape& shape) {
  const MmaHeatShape& s = static_cast<const AluHeatArgs*>(args)->shape;
  const uint64_t threads = shape.grid.count() * shape.block.count();
  return KernelWork{0, positive(s.iters) * threads * 400 * FactorTenths, KernelPrecision::fp32};
}
KernelWork accumulateProbeWork(const void* args, const LaunchShape& shape) {
  const auto& a = *static_cast<const AccumulateProbeArgs*>(args);
  const uint64_t warps = shape.grid.count() * ((shape.block.count() + 31) / 32);
  return KernelWork{0, warps * positive(a.steps) * 4 * 2048, KernelPrecision::tensor};
}
template <uint64_t OpsPerAcc, uint64_t Acc>
KernelWork tensorHeatWork(const void* args, const LaunchShape& shape) {
  const auto& a = *static_cast<const TensorHeatArgs*>(args);
  const uint64_t warps = shape.grid.count() * ((shape.block.count() + 31) / 32);
  return KernelWork{shape.grid.count() * shape.block.count() * sizeof(float), warps * positive(a.iters) * Acc * OpsPerAcc,
                    KernelPrecision::tensor};
}

// The tensor heaters keep the card's matrix units busy with a few warps an SM: they draw nearly
// all of its power whatever their occupancy.
double tensorLoad(const void*, const LaunchShape&, const KernelRates&) { return 0.95; }

template <KernelWorkFn Work>
constexpr KernelInfo matrixHeater(const char* name, const CudaKernelOps* cuda, const char* arch = nullptr) {
  KernelTraits traits = kHeaterTraits;
  traits.arch_specific = arch;
  return withLoad(withWork(makeKernel<MmaHeatArgs, matrixHeaterTwin>(name, cuda, traits), Work), tensorLoad);
}
template <uint64_t FactorTenths>
constexpr KernelInfo aluHeater(const char* name, const CudaKernelOps* cuda) {
  return withLoad(withWork(makeKernel<AluHeatArgs, aluHeaterTwin>(name, cuda, kHeaterTraits), aluHeatWork<FactorTenths>),
                  heaterLoad<100>);
}
template <uint64_t OpsPerAcc, uint64_t Acc>
constexpr KernelInfo tensorHeater(const char* name, const CudaKernelOps* cuda) {
  return withLoad(withWork(makeKernel<TensorHeatArgs, tensorHeatTwin>(name, cuda, kHeaterTraits),
                           tensorHeatWork<OpsPerAcc, Acc>),
                  tensorLoad);
}
constexpr KernelInfo accumulateProbe(const char* name, const CudaKernelOps* cuda) {
  return withWork(makeKernel<AccumulateProbeArgs, probeTwin>(name, cuda, kHeaterTraits), accumulateProbeWork);
}

// A fill's simulated form writes the first 64 elements of its pattern; the rest of a heater's
// operands is never read by the host.
template <size_t Bytes, auto Pattern>
void fillTwin(KernelThread& t, const OperandFillArgs& a) {
  const uint64_t i = t.globalX();
  if (i >= 64 || i >= a.count) return;
  const auto bits = [&] {
    if constexpr (Bytes == 1) {
      return Pattern(i, a.seed, a.variant);
    } else {
      return Pattern(i, a.seed);
    }
  }();
  static_assert(sizeof(bits) == Bytes);
  std::memcpy(static_cast<unsigned char*>(a.data) + i * Bytes, &bits, Bytes);
}
template <size_t Bytes>
KernelWork fillWork(const void* args, const LaunchShape&) {
  return KernelWork{static_cast<const OperandFillArgs*>(args)->count * Bytes, 0, KernelPrecision::fp32};
}
template <size_t Bytes, auto Pattern>
constexpr KernelInfo fill(const char* name, const CudaKernelOps* cuda) {
  KernelTraits traits;
  traits.twin_threads = 64;
  return withLoad(withWork(makeKernel<OperandFillArgs, fillTwin<Bytes, Pattern>>(name, cuda, traits), fillWork<Bytes>),
                  heaterLoad<50>);
}

constexpr KernelInfo imageProbe(const char* name, const CudaKernelOps* cuda, const char* arch = nullptr) {
  KernelTraits traits;
  traits.arch_specific = arch;
  return makeBodyKernel<SinkArgs, NoShared, &imageProbeBody<KernelThread>>(name, cuda, traits);
}

constexpr uint64_t kTf32G = 32768, kF16G = 65536, kF16WideG = 131072, kF64G = 8192, kMixedG = 36864, kK4G = 16384;

const KernelInfo kWgmmaHeat128 = matrixHeater<wideHeatWork<128 * 64 * 64>>(
    "wgmmaHeatKernel<128, true>", XK_CUDA_KERNEL(kWgmmaHeat128Cuda), "sm90a");
const KernelInfo kWgmmaHeat256 = matrixHeater<wideHeatWork<256 * 64 * 64>>(
    "wgmmaHeatKernel<256, false>", XK_CUDA_KERNEL(kWgmmaHeat256Cuda), "sm90a");
const KernelInfo kTcgen05HeatTF = matrixHeater<wideHeatWork<256 * 128 * 64>>(
    "tcgen05HeatKernel<true, false>", XK_CUDA_KERNEL(kTcgen05HeatTFCuda), "sm100a");
const KernelInfo kTcgen05HeatFF = matrixHeater<wideHeatWork<256 * 128 * 64>>(
    "tcgen05HeatKernel<false, false>", XK_CUDA_KERNEL(kTcgen05HeatFFCuda), "sm100a");
const KernelInfo kTcgen05HeatFT = matrixHeater<wideHeatWork<256 * 128 * 128>>(
    "tcgen05HeatKernel<false, true>", XK_CUDA_KERNEL(kTcgen05HeatFTCuda), "sm100a");

int launchRecord(GpuRuntime& rt, const KernelInfo& k, const MmaHeatLaunch& l) {
  LaunchShape shape;
  shape.grid = Dim3{static_cast<uint32_t>(std::max(0, l.blocks)), 1, 1};
  shape.block = Dim3{static_cast<uint32_t>(std::max(0, l.threads)), 1, 1};
  shape.shared_bytes = static_cast<size_t>(std::max(0, l.smem_bytes));
  shape.stream = l.stream;
  return rt.launch(k, shape, MmaHeatArgs{l.a, l.b, l.c, l.shape, l.sink, l.staged_in, l.staged_out});
}

int launchProbe(GpuRuntime& rt, const KernelInfo& k, float* sink) {
  LaunchShape shape;
  shape.grid = Dim3{1, 1, 1};
  shape.block = Dim3{1, 1, 1};
  return rt.launch(k, shape, SinkArgs{sink});
}

int launchPlain(GpuRuntime& rt, const KernelInfo& k, uint32_t grid, uint32_t block, GpuStream stream, int32_t iters,
                float* buf) {
  LaunchShape shape;
  shape.grid = Dim3{grid, 1, 1};
  shape.block = Dim3{block, 1, 1};
  shape.stream = stream;
  return rt.launch(k, shape, TensorHeatArgs{iters, buf});
}

}  // namespace

const KernelInfo kMmaHeatKernel[6] = {
    matrixHeater<matrixHeatWork<kTf32G, KernelPrecision::tensor>>("mmaHeatKernel<0>", XK_CUDA_KERNEL(kMmaHeatKernel0Cuda)),
    matrixHeater<matrixHeatWork<kF16G, KernelPrecision::tensor>>("mmaHeatKernel<1>", XK_CUDA_KERNEL(kMmaHeatKernel1Cuda)),
    matrixHeater<matrixHeatWork<kF16G, KernelPrecision::tensor>>("mmaHeatKernel<2>", XK_CUDA_KERNEL(kMmaHeatKernel2Cuda)),
    matrixHeater<matrixHeatWork<kF64G, KernelPrecision::fp64>>("mmaHeatKernel<3>", XK_CUDA_KERNEL(kMmaHeatKernel3Cuda)),
    matrixHeater<matrixHeatWork<kMixedG, KernelPrecision::tensor>>("mmaHeatKernel<4>", XK_CUDA_KERNEL(kMmaHeatKernel4Cuda)),
    matrixHeater<matrixHeatWork<kF16WideG, KernelPrecision::tensor>>("mmaHeatKernel<5>",
                                                                     XK_CUDA_KERNEL(kMmaHeatKernel5Cuda)),
};
const KernelInfo kMmaK4HeatKernel =
    matrixHeater<matrixHeatWork<kK4G, KernelPrecision::tensor>>("mmaK4HeatKernel", XK_CUDA_KERNEL(kMmaK4HeatKernelCuda));
const KernelInfo kMmaK8HeatKernel =
    matrixHeater<matrixHeatWork<kF16G, KernelPrecision::tensor>>("mmaK8HeatKernel", XK_CUDA_KERNEL(kMmaK8HeatKernelCuda));
const KernelInfo kAluChainKernel[4] = {
    aluHeater<10>("aluChainKernel<false, false>", XK_CUDA_KERNEL(kAluChainFFCuda)),
    aluHeater<10>("aluChainKernel<true, false>", XK_CUDA_KERNEL(kAluChainTFCuda)),
    aluHeater<10>("aluChainKernel<false, true>", XK_CUDA_KERNEL(kAluChainFTCuda)),
    aluHeater<10>("aluChainKernel<true, true>", XK_CUDA_KERNEL(kAluChainTTCuda)),
};
const KernelInfo kAluMixKernel[2] = {
    aluHeater<10>("aluMixKernel<false>", XK_CUDA_KERNEL(kAluMixFCuda)),
    aluHeater<15>("aluMixKernel<true>", XK_CUDA_KERNEL(kAluMixTCuda)),
};
const KernelInfo kAluSharedKernel[2] = {
    aluHeater<20>("aluSharedKernel<0>", XK_CUDA_KERNEL(kAluShared0Cuda)),
    aluHeater<20>("aluSharedKernel<2>", XK_CUDA_KERNEL(kAluShared2Cuda)),
};
const KernelInfo kAluChaosKernel = aluHeater<20>("aluChaosKernel", XK_CUDA_KERNEL(kAluChaosCuda));
const KernelInfo kMmaAccumulateRateProbe[2] = {
    accumulateProbe("mmaAccumulateRateProbe<false>", XK_CUDA_KERNEL(kAccumulateProbeFCuda)),
    accumulateProbe("mmaAccumulateRateProbe<true>", XK_CUDA_KERNEL(kAccumulateProbeTCuda)),
};
const KernelInfo kFillMmaOperandsFloat = fill<4, floatOperandBits>("fillMmaOperands<float>",
                                                                   XK_CUDA_KERNEL(kFillMmaOperandsFloatCuda));
const KernelInfo kFillMmaOperandsHalf = fill<2, halfOperandBits>("fillMmaOperands<__half>",
                                                                 XK_CUDA_KERNEL(kFillMmaOperandsHalfCuda));
const KernelInfo kFillMmaOperandsE4m3 = fill<1, e4m3OperandBits>("fillMmaOperandsE4m3",
                                                                 XK_CUDA_KERNEL(kFillMmaOperandsE4m3Cuda));
const KernelInfo kFillMmaOperandsWide = fill<2, wideHalfOperandBits>("fillMmaOperandsWide",
                                                                     XK_CUDA_KERNEL(kFillMmaOperandsWideCuda));
const KernelInfo kFillMmaOperandsF64 = fill<8, doubleOperandBits>("fillMmaOperandsF64",
                                                                  XK_CUDA_KERNEL(kFillMmaOperandsF64Cuda));
const KernelInfo kMmaImageProbe = imageProbe("mmaImageProbe", XK_CUDA_KERNEL(kMmaImageProbeCuda));
const KernelInfo kMmaK4ImageProbe = imageProbe("mmaK4ImageProbe", XK_CUDA_KERNEL(kMmaK4ImageProbeCuda));
const KernelInfo kAluImageProbe = imageProbe("aluImageProbe", XK_CUDA_KERNEL(kAluImageProbeCuda));
const KernelInfo kWgmmaImageProbe = imageProbe("wgmmaImageProbe", XK_CUDA_KERNEL(kWgmmaImageProbeCuda), "sm90a");
const KernelInfo kTcgen05ImageProbe = imageProbe("tcgen05ImageProbe", XK_CUDA_KERNEL(kTcgen05ImageProbeCuda), "sm100a");
const KernelInfo kTensorHeatKernel[4] = {
    tensorHeater<kTensorHeatOpsPerAcc, 1>("tensorHeatKernel<1>", XK_CUDA_KERNEL(kTensorHeat1Cuda)),
    tensorHeater<kTensorHeatOpsPerAcc, 2>("tensorHeatKernel<2>", XK_CUDA_KERNEL(kTensorHeat2Cuda)),
    tensorHeater<kTensorHeatOpsPerAcc, 4>("tensorHeatKernel<4>", XK_CUDA_KERNEL(kTensorHeat4Cuda)),
    tensorHeater<kTensorHeatOpsPerAcc, 8>("tensorHeatKernel<8>", XK_CUDA_KERNEL(kTensorHeat8Cuda)),
};
const KernelInfo kFp8TensorHeatKernel[4] = {
    tensorHeater<kFp8TensorHeatOpsPerAcc, 1>("fp8TensorHeatKernel<1>", XK_CUDA_KERNEL(kFp8TensorHeat1Cuda)),
    tensorHeater<kFp8TensorHeatOpsPerAcc, 2>("fp8TensorHeatKernel<2>", XK_CUDA_KERNEL(kFp8TensorHeat2Cuda)),
    tensorHeater<kFp8TensorHeatOpsPerAcc, 4>("fp8TensorHeatKernel<4>", XK_CUDA_KERNEL(kFp8TensorHeat4Cuda)),
    tensorHeater<kFp8TensorHeatOpsPerAcc, 8>("fp8TensorHeatKernel<8>", XK_CUDA_KERNEL(kFp8TensorHeat8Cuda)),
};

const KernelInfo& wgmmaHeatKernelFor(int32_t id) { return id == 2 ? kWgmmaHeat256 : kWgmmaHeat128; }

const KernelInfo& tcgen05HeatKernelFor(int32_t id) {
  if (id == 29 || id == 30) return kTcgen05HeatFT;
  if (id == 4 || id == 11 || id == 12 || id == 13) return kTcgen05HeatFF;
  return kTcgen05HeatTF;
}

int allowWgmmaHeatSmem(GpuRuntime& rt, int32_t id, int32_t smem_bytes) {
  return rt.funcSetMaxDynamicSharedMemory(wgmmaHeatKernelFor(id), smem_bytes);
}
int allowTcgen05HeatSmem(GpuRuntime& rt, int32_t id, int32_t smem_bytes) {
  return rt.funcSetMaxDynamicSharedMemory(tcgen05HeatKernelFor(id), smem_bytes);
}
int launchWgmmaHeat(GpuRuntime& rt, int32_t id, const MmaHeatLaunch& l) {
  return launchRecord(rt, wgmmaHeatKernelFor(id), l);
}
int launchTcgen05Heat(GpuRuntime& rt, int32_t id, const MmaHeatLaunch& l) {
  return launchRecord(rt, tcgen05HeatKernelFor(id), l);
}
int launchWgmmaImageProbe(GpuRuntime& rt, float* sink) { return launchProbe(rt, kWgmmaImageProbe, sink); }
int launchTcgen05ImageProbe(GpuRuntime& rt, float* sink) { return launchProbe(rt, kTcgen05ImageProbe, sink); }

namespace {
int accIndex(int32_t acc) {
  switch (acc) {
    case 1: return 0;
    case 2: return 1;
    case 8: return 3;
    default: return 2;
  }
}
}  // namespace

const KernelInfo& tensorHeatKernelFor(int32_t acc) { return kTensorHeatKernel[accIndex(acc)]; }
const KernelInfo& fp8TensorHeatKernelFor(int32_t acc) { return kFp8TensorHeatKernel[accIndex(acc)]; }

int launchTensorHeat(GpuRuntime& rt, int32_t acc, uint32_t grid, uint32_t block, GpuStream stream, int32_t iters,
                     float* buf) {
  return launchPlain(rt, tensorHeatKernelFor(acc), grid, block, stream, iters, buf);
}
int launchFp8TensorHeat(GpuRuntime& rt, int32_t acc, uint32_t grid, uint32_t block, GpuStream stream, int32_t iters,
                        float* buf) {
  return launchPlain(rt, fp8TensorHeatKernelFor(acc), grid, block, stream, iters, buf);
}

}  // namespace xk
