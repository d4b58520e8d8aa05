#include "modules/soak/hbm_read.h"

#include <algorithm>

#include "core/clock.h"
#include "hal/telemetry/telemetry.h"

XK_DECLARE_CUDA_KERNEL(kHbmFillKernelCuda)
XK_DECLARE_CUDA_KERNEL(kHbmReadKernelCuda)
XK_DECLARE_HIP_KERNEL(hbmFillKernel)
XK_DECLARE_HIP_KERNEL(hbmReadKernel)

namespace xk {

namespace {

constexpr int kReadThreads = 256;
constexpr int kReadBlocksPerSm = 4;
constexpr double kClockRampS = 2.5;
constexpr double kWindowS = 0.12;
constexpr int kLaunchesPerBatch = 4;
constexpr double kClockNearMax = 0.9;
constexpr double kClockSettled = 1.015;

// The fill kernel on the simulated card: each thread writes the pattern of its first word, the word
// the read kernel's twin reads back; the rest of the buffer is left as it is, so that a buffer of
// many GiB costs the host no memory. Its duration is the bytes the card writes.
void hbmFillTwin(KernelThread& t, const HbmFillArgs& a) {
  const uint64_t i = t.globalX();
  if (i < a.count) a.words[i] = hbmPattern(i);
}

KernelWork hbmFillWork(const void* args, const LaunchShape&) {
  return KernelWork{static_cast<const HbmFillArgs*>(args)->count * sizeof(HbmWord), 0, KernelPrecision::fp32};
}

// The read kernel as a card runs it: each thread leaves one word. Its duration is the bytes it
// streams over the card's memory rate, however little the twin reads on the host.
void hbmReadTwin(KernelThread& t, const HbmReadArgs& a) {
  const uint64_t i = t.globalX();
  a.dst[i] = i < a.count ? a.src[i] : HbmWord{0, 0, 0, 0};
}

KernelWork hbmReadWork(const void* args, const LaunchShape& shape) {
  const auto& a = *static_cast<const HbmReadArgs*>(args);
  return KernelWork{a.count * sizeof(HbmWord) + shape.grid.count() * shape.block.count() * sizeof(HbmWord), 0,
                    KernelPrecision::fp32};
}

int launchRead(GpuRuntime& rt, int grid, const HbmWord* src, HbmWord* dst, uint64_t count) {
  LaunchShape shape;
  shape.grid = Dim3{static_cast<uint32_t>(grid), 1, 1};
  shape.block = Dim3{kReadThreads, 1, 1};
  return rt.launch(kHbmReadKernel, shape, HbmReadArgs{src, dst, count});
}

double elapsedS(int64_t t0) { return static_cast<double>(clock().nowNs() - t0) / 1e9; }

}  // namespace

const KernelInfo kHbmFillKernel = withWork(
    makeKernel<HbmFillArgs, hbmFillTwin>("hbmFillKernel", XK_CUDA_KERNEL(kHbmFillKernelCuda), XK_HIP_KERNEL(hbmFillKernel)),
    hbmFillWork);
const KernelInfo kHbmReadKernel = withWork(
    makeKernel<HbmReadArgs, hbmReadTwin>("hbmReadKernel", XK_CUDA_KERNEL(kHbmReadKernelCuda), XK_HIP_KERNEL(hbmReadKernel)),
    hbmReadWork);

void launchFillHbmPattern(GpuRuntime& rt, int grid, int block, HbmWord* words, uint64_t count) {
  LaunchShape shape;
  shape.grid = Dim3{static_cast<uint32_t>(grid), 1, 1};
  shape.block = Dim3{static_cast<uint32_t>(block), 1, 1};
  rt.launch(kHbmFillKernel, shape, HbmFillArgs{words, count});
}

RateSeries timeHbmRead(GpuRuntime& rt, const GpuContext& ctx, int sm_count, const HbmWord* src, HbmWord* dst,
                       uint64_t count) {
  const uint64_t words = std::min(count, kHbmReadMaxWords);
  const int grid = std::max(1, sm_count) * kReadBlocksPerSm;
  const double bytes = static_cast<double>(words) * sizeof(HbmWord);

  // Bring the memory clock up: read batches until it is near its maximum or has settled.
  const double ceiling = ctx.props.max_mem_mhz;
  double previous = 0;
  const int64_t ramp0 = clock().nowNs();
  while (elapsedS(ramp0) < kClockRampS) {
    if (launchRead(rt, grid, src, dst, words) != gpu_status::kSuccess || rt.deviceSynchronize() != gpu_status::kSuccess ||
        ctx.telemetry == nullptr) {
      break;
    }
    const ClockReading c = ctx.telemetry->clocks();
    const double f = c.memory_mhz;
    if (c.state != ReadingState::collected || f <= 0 || (ceiling > 0 && f >= kClockNearMax * ceiling) ||
        (previous > 0 && f <= previous * kClockSettled)) {
      break;
    }
    previous = f;
  }
  rt.getLastError();

  return runRateSeries(5, 9, 0.03, [&]() -> double {
    const int64_t t0 = clock().nowNs();
    int64_t launches = 0;
    double x = 0;
    do {
      for (int i = 0; i < kLaunchesPerBatch; ++i) {
        if (launchRead(rt, grid, src, dst, words) != gpu_status::kSuccess) {
          rt.getLastError();
          return 0;
        }
      }
      if (rt.deviceSynchronize() != gpu_status::kSuccess) return 0;
      launches += kLaunchesPerBatch;
      x = elapsedS(t0);
    } while (x < kWindowS);
    return x > 0 ? static_cast<double>(launches) * bytes / x / 1e9 : 0;
  });
}

}  // namespace xk
