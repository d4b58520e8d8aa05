#include "modules/common/hbm_read.h"

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <string>

#include "core/check_environment.h"
#include "core/clock.h"
#include "core/work_scale.h"
#include "hal/telemetry/telemetry.h"
#include "modules/common/host_memory_budget.h"

XK_DECLARE_CUDA_KERNEL(kHbmFillKernelCuda)
XK_DECLARE_CUDA_KERNEL(kHbmReadKernelCuda)
XK_DECLARE_CUDA_KERNEL(kHostMemoryReadKernelCuda)
XK_DECLARE_HIP_KERNEL(hbmFillKernel)
XK_DECLARE_HIP_KERNEL(hbmReadKernel)
XK_DECLARE_HIP_KERNEL(hostMemoryReadKernel)
XK_DECLARE_CUDA_KERNEL(kReadKernelNt8Cuda)
XK_DECLARE_HIP_KERNEL(readKernelNt8)

namespace xk {

namespace {

constexpr int kReadThreads = 256;
constexpr int32_t kReadPasses = 8;
constexpr int kHostReadThreads = 1024;
constexpr int kLaunchesPerGroup = 4;
constexpr int kMaxGroups = 64;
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

// The read kernel as a card runs it: each thread leaves one word, thread i word i. The simulated
// card runs only the first block (kHbmReadTwinTraits), whose first thread leaves every thread's
// word in the threads' order: a grid of millions of threads a launch, each leaving one word, spent
// the host's time on running threads. Its duration is the bytes it streams over the card's memory
// rate, however little the twin reads on the host.
void hbmReadTwin(KernelThread& t, const HbmReadArgs& a) {
  if (t.globalX() != 0) return;
  const uint64_t threads = uint64_t{t.gridDim.x} * t.blockDim.x;
  const uint64_t words = std::min(threads, a.count);
  for (uint64_t i = 0; i < words; ++i) a.dst[i] = a.src[i];
}
constexpr KernelTraits kHbmReadTwinTraits = [] {
  KernelTraits t;
  t.twin_threads = 1;
  return t;
}();

KernelWork hbmReadWork(const void* args, const LaunchShape& shape) {
  const auto& a = *static_cast<const HbmReadArgs*>(args);
  const uint64_t passes = a.passes > 0 ? static_cast<uint64_t>(a.passes) : 0;
  return KernelWork{passes * a.count * sizeof(HbmWord) + shape.grid.count() * shape.block.count() * sizeof(HbmWord),
                    0, KernelPrecision::fp32};
}

void hostMemoryReadTwin(KernelThread& t, const HostMemoryReadArgs& a) {
  const uint64_t i = t.globalX();
  if (i >= a.count) return;
  const HbmWord v = a.src[i];
  if (hbmFold(v) == 0x7F7F7F7Fu && v.x == v.w) a.dst[i] = v;
}

KernelWork hostMemoryReadWork(const void* args, const LaunchShape&) {
  return KernelWork{static_cast<const HostMemoryReadArgs*>(args)->count * sizeof(HbmWord), 0, KernelPrecision::fp32};
}

// The AMD timed read on the simulated card: a card's threads leave their XOR in the sink, so the
// twin leaves a non-zero word there and reads nothing. Its duration is the source's bytes (read
// once per launch) and the sink's over the card's memory rate.
void readNtTwin(KernelThread& t, const ReadNtArgs& a) {
  const uint64_t i = t.globalX();
  if (i < kReadNtSinkFloats) a.sink[i] = 1.0f;
}

// The same on a card that holds its memory as pattern ranges: the source is read where it lies,
// spans and all, and never brought into this computer's memory; a source that runs past the end of
// the card's memory is an illegal address, as on the card.
RangeTwinResult readNtRanges(PatternMemory& mem, const void* args, const LaunchShape& shape, std::string*) {
  const auto& a = *static_cast<const ReadNtArgs*>(args);
  if (!mem.holds(a.source, sizeof(HbmWord))) return RangeTwinResult::use_body;
  if (a.count > UINT64_MAX / sizeof(HbmWord) || !mem.holds(a.source, a.count * sizeof(HbmWord))) {
    throw KernelIllegalAddress("load of source[" + std::to_string(a.count - 1) + "] is outside the card's memory");
  }
  const uint64_t threads = std::min<uint64_t>(shape.grid.count() * shape.block.count(), kReadNtSinkFloats);
  auto* sink = static_cast<float*>(mem.dense(a.sink, threads * sizeof(float)));
  for (uint64_t i = 0; i < threads; ++i) sink[i] = 1.0f;
  return RangeTwinResult::ran;
}

KernelWork readNtWork(const void* args, const LaunchShape&) {
  const auto& a = *static_cast<const ReadNtArgs*>(args);
  return KernelWork{a.count * sizeof(HbmWord) + kReadNtSinkFloats * sizeof(float), 0, KernelPrecision::fp32};
}

double elapsedS(int64_t t0) { return static_cast<double>(clock().nowNs() - t0) / 1e9; }

// One launch of the timing and the bytes it reads.
struct HbmReadJob {
  bool host_memory = false;
  int grid = 0;
  const HbmWord* src = nullptr;
  HbmWord* dst = nullptr;
  uint64_t words = 0;

  int launch(GpuRuntime& rt) const {
    LaunchShape shape;
    shape.grid = Dim3{static_cast<uint32_t>(grid), 1, 1};
    if (host_memory) {
      shape.block = Dim3{kHostReadThreads, 1, 1};
      return rt.launch(kHostMemoryReadKernel, shape, HostMemoryReadArgs{src, dst, words});
    }
    shape.block = Dim3{kReadThreads, 1, 1};
    return rt.launch(kHbmReadKernel, shape, HbmReadArgs{kReadPasses, src, dst, words});
  }
  double bytes() const {
    return static_cast<double>(words) * sizeof(HbmWord) * (host_memory ? 1 : kReadPasses);
  }
};

// Brings the memory clock up for at most `seconds`: stops once it reads near the card's maximum or
// rose by no more than 1.5 % over a launch, or cannot be read; without telemetry it runs the full
// time.
void warmHbmRead(GpuRuntime& rt, const GpuContext& ctx, const HbmReadJob& job, double seconds) {
  const double ceiling = ctx.props.max_mem_mhz;
  double previous = 0;
  const int64_t t0 = clock().nowNs();
  while (elapsedS(t0) < seconds) {
    job.launch(rt);
    if (rt.streamSynchronize(nullptr) != gpu_status::kSuccess) break;
    if (ctx.telemetry == nullptr) continue;
    const ClockReading c = ctx.telemetry->clocks();
    const double f = c.memory_mhz;
    if (c.state != ReadingState::collected || f <= 0 || (ceiling > 0 && f >= kClockNearMax * ceiling) ||
        (previous > 0 && f <= previous * kClockSettled)) {
      break;
    }
    previous = f;
  }
  rt.getLastError();
}

// Groups of four launches until `seconds` have passed or 64 groups ran; GB/s, 0 after a failure.
double timedHbmReadPass(GpuRuntime& rt, const HbmReadJob& job, double seconds) {
  const int64_t t0 = clock().nowNs();
  double bytes = 0;
  for (int group = 0; group < kMaxGroups; ++group) {
    for (int i = 0; i < kLaunchesPerGroup; ++i) {
      if (job.launch(rt) != gpu_status::kSuccess) {
        rt.getLastError();
        return 0;
      }
    }
    bytes += kLaunchesPerGroup * job.bytes();
    if (rt.streamSynchronize(nullptr) != gpu_status::kSuccess) {
      rt.getLastError();
      return 0;
    }
    if (elapsedS(t0) >= seconds) break;
  }
  const double x = elapsedS(t0);
  return x > 0 ? bytes / 1e9 / x : 0;
}

}  // namespace

const KernelInfo kHbmFillKernel = withWork(
    makeKernel<HbmFillArgs, hbmFillTwin>("hbmFillKernel", XK_CUDA_KERNEL(kHbmFillKernelCuda), XK_HIP_KERNEL(hbmFillKernel)),
    hbmFillWork);
const KernelInfo kHbmReadKernel = withWork(
    makeKernel<HbmReadArgs, hbmReadTwin>("hbmReadKernel", XK_CUDA_KERNEL(kHbmReadKernelCuda), XK_HIP_KERNEL(hbmReadKernel),
                                         kHbmReadTwinTraits),
    hbmReadWork);
// Only the threads that write the sink run on the simulated card.
constexpr KernelTraits kReadNtTraits = [] {
  KernelTraits t;
  t.twin_threads = kReadNtSinkFloats;
  return t;
}();
const KernelInfo kReadKernelNt8 = withRanges(
    withWork(makeKernel<ReadNtArgs, readNtTwin>("readKernelNt8", XK_CUDA_KERNEL(kReadKernelNt8Cuda),
                                                XK_HIP_KERNEL(readKernelNt8), kReadNtTraits),
             readNtWork),
    readNtRanges);

const KernelInfo kHostMemoryReadKernel =
    withWork(makeKernel<HostMemoryReadArgs, hostMemoryReadTwin>("hostMemoryReadKernel",
                                                              XK_CUDA_KERNEL(kHostMemoryReadKernelCuda),
                                                              XK_HIP_KERNEL(hostMemoryReadKernel)),
             hostMemoryReadWork);

void launchFillHbmPattern(GpuRuntime& rt, int grid, int block, HbmWord* words, uint64_t count) {
  LaunchShape shape;
  shape.grid = Dim3{static_cast<uint32_t>(grid), 1, 1};
  shape.block = Dim3{static_cast<uint32_t>(block), 1, 1};
  rt.launch(kHbmFillKernel, shape, HbmFillArgs{words, count});
}

int hbmReadBlocks(int sm_count) {
  const int sms = std::max(1, sm_count);
  return std::clamp(sms / 2, 16, 64) * sms;
}

bool readsHostMemory(const GpuContext& ctx) {
  const std::string& cc = ctx.props.compute_capability;
  return ctx.props.vendor == Vendor::NVIDIA && memoryTopologyOf(ctx.props) == MemoryTopology::unified &&
         std::atoi(cc.c_str()) == 12;
}

RateSeries timeHbmRead(GpuRuntime& rt, const GpuContext& ctx, int sm_count, const HbmWord* src, HbmWord* dst,
                       uint64_t count, double work_scale) {
  HbmReadJob job;
  job.host_memory = readsHostMemory(ctx);
  job.src = src;
  job.dst = dst;
  if (job.host_memory) {
    job.words = std::min(count, kHbmReadMaxWords);
    job.grid = static_cast<int>((job.words + kHostReadThreads - 1) / kHostReadThreads);
  } else {
    job.words = count;
    job.grid = hbmReadBlocks(sm_count);
  }
  warmHbmRead(rt, ctx, job, scaleRepetition(perfRepetition("perf_memory_warm_up_s").value, work_scale));
  const double pass_s = scaleRepetition(perfRepetition("perf_memory_pass_s").value, work_scale);
  return runRateSeries(5, 9, 0.03, [&] { return timedHbmReadPass(rt, job, pass_s); });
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

uint64_t rocm::readSizeMiBFor(GpuRuntime& rt, const GpuContext& gpu) {
  size_t free_bytes = 0, total_bytes = 0;
  std::optional<uint64_t> free_known;
  if (rt.memGetInfo(&free_bytes, &total_bytes) == gpu_status::kSuccess && free_bytes > 0)
    free_known = free_bytes;
  else
    rt.getLastError();
  const bool host_memory = usesHostMemory(gpu);
  return readSizeMiB(free_known, host_memory, host_memory ? hostMemoryBudget(gpu, free_known.value_or(0)) : 0);
}

int rocm::readBlocksPerUnit(const char* arch_name) {
  int blocks = std::strncmp(arch_name == nullptr ? "" : arch_name, "gfx9", 4) == 0 ? 24 : 64;
  if (const char* env = checkEnv(kAmdHbmBlocksVariable); env != nullptr && std::atoi(env) >= 1) blocks = std::atoi(env);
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
  if (facts && filled && !stopped() && launchReadNt(rt, grid, src, count, out, nullptr) == gpu_status::kSuccess &&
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
