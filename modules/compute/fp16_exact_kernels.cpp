#include "modules/compute/fp16_exact_kernels.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>

#include "hal/runtime/warp_thread.h"
#include "hal/sim/sim_mma_model.h"
#include "modules/check_toolkit.h"

XK_DECLARE_CUDA_KERNEL(kFp16ExactMmaCuda)
XK_DECLARE_CUDA_KERNEL(kFp16AccumMmaCuda)
XK_DECLARE_CUDA_KERNEL(kFp16ExactWgmmaCuda)

namespace xk {
namespace {

constexpr KernelTraits kWarpKernel{.barriers = true};

template <typename Args>
std::span<std::byte> productOutput(const void* args) {
  const auto* a = static_cast<const Args*>(args);
  return {reinterpret_cast<std::byte*>(a->c), static_cast<size_t>(a->n) * static_cast<size_t>(a->n) * sizeof(float)};
}

// The wgmma kernel as the card runs it: each of the warpgroup's 128 threads writes four words of
// its 64 x 8 tile, each the class's HMMA fold of the row of A and the column of B in ascending k.
void fp16ExactWgmmaTwin(KernelThread& t, const Fp16WgmmaArgs& g) {
  const size_t n = static_cast<size_t>(g.n);
  const size_t i0 = size_t{t.blockIdx.y} * 64, j0 = size_t{t.blockIdx.x} * 8;
  const SimMmaModel& model = simMmaModelForCc(90);
  std::vector<uint32_t> row(n), col(n);
  for (size_t e = size_t{t.threadIdx.x} * 4; e < size_t{t.threadIdx.x} * 4 + 4; ++e) {
    const size_t i = i0 + e / 8, j = j0 + e % 8;
    if (i >= n || j >= n) continue;
    for (size_t k = 0; k < n; ++k) {
      row[k] = g.a[i * n + k];
      col[k] = g.bt[j * n + k];
    }
    const uint32_t word = simMmaDot(model, kSimF16, 0u, row.data(), col.data(), static_cast<int>(n));
    std::memcpy(&g.c[i * n + j], &word, sizeof word);
  }
}

// What one wgmma launch asks of the card: 2 n^3 tensor operations; every block reads its 64 rows
// of A and 8 columns of B once per k step and writes its tile of C.
KernelWork fp16ExactWgmmaWork(const void* args, const LaunchShape& shape) {
  const auto& g = *static_cast<const Fp16WgmmaArgs*>(args);
  const uint64_t n = g.n > 0 ? static_cast<uint64_t>(g.n) : 0;
  const uint64_t blocks = shape.grid.count();
  return KernelWork{blocks * (64 + 8) * n * sizeof(uint16_t) + n * n * sizeof(float), 2 * n * n * n,
                    KernelPrecision::tensor};
}

Error callError(GpuRuntime& rt, const char* call, int status) {
  return makeError(FailureKind::cuda_error, std::string(call) + ": " + gpuErrorText(rt, status));
}

template <typename T, typename Corrupt>
Result<Unit> corruptWord(GpuRuntime& rt, T* out, uint64_t count, int64_t at, bool* injected, InjectSkip skip,
                         Corrupt corrupt) {
  *injected = false;
  if (at < 0 || static_cast<uint64_t>(at) >= count) return Unit{};
  T value{};
  if (int st = rt.memcpy(&value, out + at, sizeof(T), CopyKind::DeviceToHost))
    return callError(rt, "cudaMemcpy(&value, out + at, sizeof(T), cudaMemcpyDeviceToHost)", st);
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  if (skip.on && bits == skip.marker) return Unit{};
  const T bad = corrupt(value);
  if (int st = rt.memcpy(out + at, &bad, sizeof(T), CopyKind::HostToDevice))
    return callError(rt, "cudaMemcpy(out + at, &bad, sizeof(T), cudaMemcpyHostToDevice)", st);
  *injected = true;
  return Unit{};
}

}  // namespace

const KernelInfo kFp16ExactMma = withUncheckedWarpLanes<Fp16MmaArgs, &fp16ExactMmaBody<WarpThread>>(
    makeBodyKernel<Fp16MmaArgs, NoShared, &fp16ExactMmaBody<KernelThread>>(
        "fp16ExactMma", XK_CUDA_KERNEL(kFp16ExactMmaCuda), kWarpKernel, &productOutput<Fp16MmaArgs>));
const KernelInfo kFp16AccumMma = withUncheckedWarpLanes<Fp16AccumArgs, &fp16AccumMmaBody<WarpThread>>(
    makeBodyKernel<Fp16AccumArgs, NoShared, &fp16AccumMmaBody<KernelThread>>(
        "fp16AccumMma", XK_CUDA_KERNEL(kFp16AccumMmaCuda), kWarpKernel, &productOutput<Fp16AccumArgs>));
const KernelInfo kFp16ExactWgmma =
    withWork(makeKernel<Fp16WgmmaArgs, fp16ExactWgmmaTwin>("fp16ExactWgmma", XK_CUDA_KERNEL(kFp16ExactWgmmaCuda),
                                                         KernelTraits{.arch_specific = "sm90a"},
                                                         &productOutput<Fp16WgmmaArgs>),
             fp16ExactWgmmaWork);

LaunchShape fp16MmaShape(int n, GpuStream stream) {
  return LaunchShape{Dim3{static_cast<uint32_t>(n / 32), static_cast<uint32_t>(n / 16), 1}, Dim3{128, 1, 1}, 0, stream};
}

int launchFp16ExactWgmma(GpuRuntime& rt, const uint16_t* dA, const uint16_t* dBt, float* dC, int n, GpuStream stream) {
  if (n <= 0 || n % 64 != 0) return gpu_status::kInvalidValue;
  const LaunchShape shape{Dim3{static_cast<uint32_t>(n / 8), static_cast<uint32_t>(n / 64), 1}, Dim3{128, 1, 1}, 0,
                          stream};
  if (int st = rt.launch(kFp16ExactWgmma, shape, Fp16WgmmaArgs{dA, dBt, dC, n})) {
    rt.getLastError();
    return st;
  }
  return rt.getLastError();
}

void describeWgmmaKernel(GpuRuntime& rt, WgmmaKernelInfo& info) {
  FuncAttributes attributes;
  if (int st = rt.funcGetAttributes(&attributes, kFp16ExactWgmma)) {
    info.error = rt.errorString(st);
    rt.getLastError();
    return;
  }
  info.error.clear();
  info.code_version = attributes.binary_version;
  info.ptx_version = attributes.ptx_version;
}

Result<Unit> injectDeviceWord(GpuRuntime& rt, uint32_t* out, uint64_t count, int64_t at, uint32_t mask, bool* injected,
                              InjectSkip skip) {
  return corruptWord(rt, out, count, at, injected, skip, [mask](uint32_t v) { return v ^ mask; });
}

Result<Unit> injectDeviceWord(GpuRuntime& rt, float* out, uint64_t count, int64_t at, double magnitude, bool* injected,
                              InjectSkip skip) {
  return corruptWord(rt, out, count, at, injected, skip, [magnitude](float v) {
    return magnitude > 0 ? static_cast<float>(v + magnitude / 2) : static_cast<float>(v + 1.0);
  });
}

Result<Unit> runFp16Call(GpuRuntime& rt, int pass, const uint32_t* dA, const uint32_t* dBt, float* dC, bool inject_now,
                         const ExactInject& injector, bool* injected, GpuStream stream, std::vector<float>& card,
                         const float* dC0, int n) {
  const uint64_t count = uint64_t(n) * uint64_t(n);
  *injected = false;
  if (int st = rt.memsetAsync(dC, 0x7F, count * sizeof(float), stream))
    return callError(rt, "cudaMemsetAsync(dC, 0x7F, count * sizeof(float), stream)", st);
  if (dC0 == nullptr && pass == 1) {
    if (int st = launchFp16ExactWgmma(rt, reinterpret_cast<const uint16_t*>(dA), reinterpret_cast<const uint16_t*>(dBt),
                                      dC, n, stream))
      return callError(rt, "launchFp16ExactWgmma(dA, dBt, dC, n, stream)", st);
  } else {
    if (dC0 != nullptr)
      rt.launch(kFp16AccumMma, fp16MmaShape(n, stream), Fp16AccumArgs{dA, dBt, dC0, dC, n});
    else
      rt.launch(kFp16ExactMma, fp16MmaShape(n, stream), Fp16MmaArgs{dA, dBt, dC, n});
    if (int st = rt.getLastError()) return callError(rt, "cudaGetLastError()", st);
  }
  if (int st = rt.streamSynchronize(stream)) return callError(rt, "cudaStreamSynchronize(stream)", st);
  if (inject_now) {
    bool any = false;
    for (uint64_t word : plannedInjectWords(injector, n)) {
      bool one = false;
      if (auto r = injectDeviceWord(rt, reinterpret_cast<uint32_t*>(dC), count, static_cast<int64_t>(word),
                                    injector.mask, &one);
          !r)
        return r;
      any = any || one;
    }
    if (any && stream != nullptr)
      if (int st = rt.streamSynchronize(nullptr)) return callError(rt, "cudaStreamSynchronize(0)", st);
    *injected = any;
  }
  card.assign(count, 0.0f);
  const uint32_t unwritten = kUnwrittenWord32;
  for (float& w : card) std::memcpy(&w, &unwritten, sizeof w);
  if (int st = rt.memcpyAsync(card.data(), dC, count * sizeof(float), CopyKind::DeviceToHost, stream))
    return callError(rt, "cudaMemcpyAsync(card.data(), dC, count * sizeof(float), cudaMemcpyDeviceToHost, stream)", st);
  if (int st = rt.streamSynchronize(stream)) return callError(rt, "cudaStreamSynchronize(stream)", st);
  return Unit{};
}

}  // namespace xk
