#include "modules/soak/hbm_read.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/clock.h"
#include "hal/telemetry/telemetry.h"

XK_DECLARE_CUDA_KERNEL(kHbmFillKernelCuda)
XK_DECLARE_CUDA_KERNEL(kHbmReadKernelCuda)
XK_DECLARE_HIP_KERNEL(hbmFillKernel)
XK_DECLARE_HIP_KERNEL(hbmReadKernel)
XK_DECLARE_CUDA_KERNEL(kReadKernelNt8Cuda)
XK_DECLARE_HIP_KERNEL(readKernelNt8)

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

// The AMD timed read on the simulated card: a card's threads leave their XOR in the sink, so the
// twin leaves a non-zero word there and reads nothing. Its duration is the source's bytes (read
// once per launch) and the sink's over the card's memory rate.
void readNtTwin(KernelThread& t, const ReadNtArgs& a) {
  const uint64_t i = t.globalX();
  if (i < kReadNtSinkFloats) a.sink[i] = 1.0f;
}

KernelWork readNtWork(const void* args, const LaunchShape&) {
  const auto& a = *static_cast<const ReadNtArgs*>(args);
  return KernelWork{a.count * sizeof(HbmWord) + kReadNtSinkFloats * sizeof(float), 0, KernelPrecision::fp32};
}

double elapsedS(int64_t t0) { return static_cast<double>(clock().nowNs() - t0) / 1e9; }

}  // namespace

const KernelInfo kHbmFillKernel = withWork(
    makeKernel<HbmFillArgs, hbmFillTwin>("hbmFillKernel", XK_CUDA_KERNEL(kHbmFillKernelCuda), XK_HIP_KERNEL(hbmFillKernel)),
    hbmFillWork);
const KernelInfo kHbmReadKernel = withWork(
    makeKernel<HbmReadArgs, hbmReadTwin>("hbmReadKernel", XK_CUDA_KERNEL(kHbmReadKernelCuda), XK_HIP_KERNEL(hbmReadKernel)),
    hbmReadWork);

const KernelInfo kReadKernelNt8 = withWork(
    makeKernel<ReadNtArgs, readNtTwin>("readKernelNt8", XK_CUDA_KERNEL(kReadKernelNt8Cuda), XK_HIP_KERNEL(readKernelNt8)),
    readNtWork);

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

int rocm::launchReadNt(GpuRuntime& rt, int grid, const HbmWord* source, uint64_t count, float* sink, GpuStream stream) {
  rt.getLastError();
  LaunchShape shape;
  shape.grid = Dim3{static_cast<uint32_t>(grid), 1, 1};
  shape.block = Dim3{kReadThreads, 1, 1};
  shape.stream = stream;
  rt.launch(kReadKernelNt8, shape, ReadNtArgs{source, count, sink});
  return rt.getLastError();
}

uint64_t rocm::readSizeMiB(std::optional<uint64_t> free_bytes, bool host_memory, uint64_t host_budget) {
  constexpr uint64_t kMiB = 1048576, kLeast = 256, kMost = 8192;
  if (!host_memory && !free_bytes) return kMost;
  const uint64_t quarter = (host_memory ? host_budget : *free_bytes) / (4 * kMiB);
  return std::min(std::max(quarter, kLeast), kMost);
}

int rocm::readBlocksPerUnit(const char* arch_name) {
  int blocks = std::strncmp(arch_name == nullptr ? "" : arch_name, "gfx9", 4) == 0 ? 24 : 64;
  if (const char* env = std::getenv(kAmdHbmBlocksVariable); env != nullptr && std::atoi(env) >= 1) blocks = std::atoi(env);
  return blocks;
}

double rocm::timeHbmRead(GpuRuntime& rt, double seconds, uint64_t mib, std::atomic<uint64_t>* iterations,
                         const std::function<bool()>* stop) {
  auto stopped = [stop] { return stop != nullptr && *stop && (*stop)(); };
  if (stopped()) return 0;
  const uint64_t bytes = mib * 1048576;
  void* source = nullptr;
  void* sink = nullptr;
  if (rt.malloc(&source, bytes) != gpu_status::kSuccess) {
    rt.getLastError();
    return 0;
  }
  if (rt.malloc(&sink, kReadNtSinkFloats * sizeof(float)) != gpu_status::kSuccess) {
    rt.getLastError();
    rt.free(source);
    return 0;
  }
  const bool filled = rt.memset(source, 0x01, bytes) == gpu_status::kSuccess;
  int device = 0;
  int units = 0;
  DeviceProperties props;
  const bool facts = rt.getDevice(&device) == gpu_status::kSuccess &&
                     rt.deviceGetAttribute(&units, DeviceAttr::MultiProcessorCount, device) == gpu_status::kSuccess &&
                     rt.getDeviceProperties(&props, device) == gpu_status::kSuccess;
  const int grid = units * readBlocksPerUnit(props.gcn_arch_name);
  const auto* src = static_cast<const HbmWord*>(source);
  auto* out = static_cast<float*>(sink);
  const uint64_t count = bytes / sizeof(HbmWord);
  double rate = 0;
  if (facts && filled && launchReadNt(rt, grid, src, count, out, nullptr) == gpu_status::kSuccess &&
      rt.deviceSynchronize() == gpu_status::kSuccess) {
    const int64_t t0 = clock().nowNs();
    uint64_t launches = 0;
    bool ok = true;
    while (elapsedS(t0) < seconds && !stopped()) {
      for (int i = 0; i < 20; ++i) {
        launchReadNt(rt, grid, src, count, out, nullptr);
        if (iterations != nullptr) iterations->fetch_add(1);
      }
      launches += 20;
      if (rt.getLastError() != gpu_status::kSuccess || rt.deviceSynchronize() != gpu_status::kSuccess) {
        ok = false;
        break;
      }
    }
    const double elapsed = elapsedS(t0);
    if (ok && elapsed > 0) rate = static_cast<double>(launches) * static_cast<double>(bytes) / elapsed / 1e9;
  }
  rt.getLastError();
  rt.free(source);
  rt.free(sink);
  return rate;
}

}  // namespace xk
