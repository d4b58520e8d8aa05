#include "hal/sim/sim_runtime.h"

#include "hal/runtime/driver_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/build_facts.h"
#include "hal/runtime/probe_kernel.h"
#include "hal/sim/sim_profiler_port.h"
#include "tests/support/arch_specific_kernel.h"
#include "tests/support/sim_cards.h"

namespace xk::sim_runtime_test {
namespace {

using namespace std::chrono_literals;
using test::faultOf;

// ---- kernels of these tests (twins only)

struct FillArgs {
  uint32_t* out;
  uint32_t n;
  uint32_t seed;
};
void fillTwin(KernelThread& t, const FillArgs& a) {
  uint64_t i = t.globalX();
  if (i < a.n) a.out[i] = a.seed ^ static_cast<uint32_t>(i);
}
const KernelInfo kFill = makeKernel<FillArgs, fillTwin>("fillKernel", nullptr);

// Each block sums its slice by a tree in shared memory, then adds it to the total atomically.
struct ReduceArgs {
  const uint32_t* in;
  uint64_t* total;
  uint32_t* block_sm;
};
void reduceTwin(KernelThread& t, const ReduceArgs& a) {
  uint64_t* s = t.shared<uint64_t>();
  uint32_t tid = t.threadIdx.x;
  s[tid] = a.in[t.globalX()];
  t.sync();
  for (uint32_t half = t.blockDim.x / 2; half > 0; half /= 2) {
    if (tid < half) s[tid] += s[tid + half];
    t.sync();
  }
  if (tid == 0) {
    twinAtomicAdd(a.total, s[0]);
    a.block_sm[t.blockIdx.x] = t.smid();
  }
}
const KernelInfo kReduce =
    makeKernel<ReduceArgs, reduceTwin>("reduceKernel", nullptr, KernelTraits{true, 0, 64 << 10});

// Holds its stream until the host writes a non-zero latch (or the cycle budget runs out).
// The latch is read by the card's thread and written by the test's: both go through atomics.
struct SpinArgs {
  int* latch;
  uint64_t budget;
};
void spinTwin(KernelThread& t, const SpinArgs& a) {
  uint64_t start = t.clock64();
  while (std::atomic_ref<int>(*a.latch).load(std::memory_order_acquire) == 0) {
    if (t.clock64() - start > a.budget) return;
    std::this_thread::yield();
  }
}
const KernelInfo kSpin = makeKernel<SpinArgs, spinTwin>("spinKernel", nullptr);
void openLatch(int* latch) { std::atomic_ref<int>(*latch).store(1, std::memory_order_release); }

struct ThrowArgs {
  int unused;
};
void throwTwin(KernelThread&, const ThrowArgs&) { throw std::runtime_error("twin broke"); }
const KernelInfo kThrow = makeKernel<ThrowArgs, throwTwin>("throwKernel", nullptr);

// One thread of a block with barriers throws between two barriers.
void throwAfterSyncTwin(KernelThread& t, const ThrowArgs&) {
  t.sync();
  if (t.threadIdx.x == 3) throw std::runtime_error("twin broke after a barrier");
  t.sync();
}
const KernelInfo kThrowAfterSync =
    makeKernel<ThrowArgs, throwAfterSyncTwin>("throwAfterSyncKernel", nullptr, KernelTraits{true, 0, 64 << 10});

const KernelInfo kNoTwin{"deviceOnlyKernel", nullptr, nullptr, {}, nullptr, 0};



// The cards load the device code of a build with the default architectures, however this build
// was configured.
SimMachineSpec machineOf(std::vector<SimCardSpec> cards, double scale = 1.0) {
  SimMachineSpec m;
  m.clock_scale = scale;
  m.cards = std::move(cards);
  m.cuda_architectures = defaultCudaArchitectures();
  return m;
}

SimCardSpec nvidiaCard(int position, uint64_t vram = 64 << 20) {
  SimCardSpec c = simCardDefaults(Vendor::NVIDIA, position);
  c.vram_bytes = vram;
  return c;
}

// ---- memory and copies

TEST(SimRuntime, DataRoundTripsThroughDeviceMemoryAndBadPointersAreRefused) {
  SimMachine m(machineOf({nvidiaCard(0)}));
  GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
  std::vector<uint32_t> host(1024), back(1024, 0);
  for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<uint32_t>(i * 2654435761u);
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(rt.malloc(&a, 4096), 0);
  ASSERT_EQ(rt.malloc(&b, 4096), 0);
  EXPECT_EQ(rt.memcpy(a, host.data(), 4096, CopyKind::HostToDevice), 0);
  EXPECT_EQ(rt.memcpy(b, a, 4096, CopyKind::DeviceToDevice), 0);
  EXPECT_EQ(rt.memcpy(back.data(), b, 4096, CopyKind::DeviceToHost), 0);
  EXPECT_EQ(back, host);
  EXPECT_EQ(rt.memset(b, 0x5a, 4096), 0);
  EXPECT_EQ(rt.memcpy(back.data(), b, 4096, CopyKind::DeviceToHost), 0);
  EXPECT_EQ(back[17], 0x5a5a5a5au);

  // Past the allocation, the wrong direction, a host pointer freed as device memory.
  EXPECT_EQ(rt.memcpy(back.data(), b, 4097, CopyKind::DeviceToHost), gpu_status::kInvalidValue);
  EXPECT_EQ(rt.memcpy(a, back.data(), 16, CopyKind::DeviceToHost), gpu_status::kInvalidValue);
  EXPECT_EQ(rt.free(back.data()), gpu_status::kInvalidValue);
  EXPECT_EQ(rt.getLastError(), gpu_status::kInvalidValue);
  EXPECT_EQ(rt.getLastError(), 0);
  EXPECT_EQ(gpuErrorText(rt, gpu_status::kInvalidValue), "invalid argument");
  EXPECT_EQ(gpuErrorText(rt, 12345), "cuda error 12345");

  size_t free_before = 0, total = 0;
  ASSERT_EQ(rt.memGetInfo(&free_before, &total), 0);
  EXPECT_EQ(total, 64u << 20);
  EXPECT_EQ(rt.free(a), 0);
  EXPECT_EQ(rt.free(b), 0);
  size_t free_after = 0;
  ASSERT_EQ(rt.memGetInfo(&free_after, &total), 0);
  EXPECT_EQ(free_after, free_before + 8192);
  void* huge = nullptr;
  EXPECT_EQ(rt.malloc(&huge, total), gpu_status::kOutOfMemory);
  EXPECT_EQ(huge, nullptr);
}

TEST(SimRuntime, LeakReportNamesEveryAllocationStreamAndEventStillHeld) {
  SimMachine m(machineOf({nvidiaCard(0)}));
  GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
  void* d = nullptr;
  void* h = nullptr;
  GpuStream s = nullptr;
  GpuEvent e = nullptr;
  ASSERT_EQ(rt.malloc(&d, 1000), 0);
  ASSERT_EQ(rt.hostAlloc(&h, 64, kHostAllocPortable), 0);
  ASSERT_EQ(rt.streamCreate(&s), 0);
  ASSERT_EQ(rt.eventCreate(&e), 0);
  std::vector<std::string> leaks = m.leakReport();
  ASSERT_EQ(leaks.size(), 4u);
  EXPECT_NE(leaks[0].find("device allocation of 1024 bytes"), std::string::npos) << leaks[0];
  EXPECT_NE(leaks[3].find("pinned host allocation of 64 bytes"), std::string::npos) << leaks[3];
  EXPECT_EQ(rt.free(d), 0);
  EXPECT_EQ(rt.freeHost(h), 0);
  EXPECT_EQ(rt.streamDestroy(s), 0);
  EXPECT_EQ(rt.eventDestroy(e), 0);
  EXPECT_TRUE(m.leakReport().empty());
  EXPECT_EQ(rt.streamDestroy(s), gpu_status::kInvalidResourceHandle);
}

// ---- kernels

TEST(SimRuntime, TwinsSeeTheirIndicesBarriersSharedMemoryAndAtomics) {
  SimCardSpec card = nvidiaCard(0);
  card.sm_count = 3;
  SimMachine m(machineOf({card}));
  GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
  constexpr uint32_t kBlocks = 8, kThreads = 128, kN = kBlocks * kThreads;
  std::vector<uint32_t> host(kN);
  uint64_t want = 0;
  for (uint32_t i = 0; i < kN; ++i) {
    host[i] = i * 7 + 1;
    want += host[i];
  }
  void *in = nullptr, *total = nullptr, *sms = nullptr;
  ASSERT_EQ(rt.malloc(&in, kN * 4), 0);
  ASSERT_EQ(rt.malloc(&total, 8), 0);
  ASSERT_EQ(rt.malloc(&sms, kBlocks * 4), 0);
  ASSERT_EQ(rt.memcpy(in, host.data(), kN * 4, CopyKind::HostToDevice), 0);
  ASSERT_EQ(rt.memset(total, 0, 8), 0);
  LaunchShape shape{{kBlocks, 1, 1}, {kThreads, 1, 1}, kThreads * sizeof(uint64_t), nullptr};
  ReduceArgs args{static_cast<uint32_t*>(in), static_cast<uint64_t*>(total), static_cast<uint32_t*>(sms)};
  ASSERT_EQ(rt.launch(kReduce, shape, args), 0);
  ASSERT_EQ(rt.deviceSynchronize(), 0);
  uint64_t got = 0;
  std::vector<uint32_t> block_sm(kBlocks);
  ASSERT_EQ(rt.memcpy(&got, total, 8, CopyKind::DeviceToHost), 0);
  ASSERT_EQ(rt.memcpy(block_sm.data(), sms, kBlocks * 4, CopyKind::DeviceToHost), 0);
  EXPECT_EQ(got, want);
  for (uint32_t b = 0; b < kBlocks; ++b) EXPECT_EQ(block_sm[b], b % 3);

  // A grid of fill threads larger than the data: only the covered words are written.
  ASSERT_EQ(rt.memset(in, 0, kN * 4), 0);
  ASSERT_EQ(rt.launch(kFill, LaunchShape{{3, 1, 1}, {256, 1, 1}, 0, nullptr}, FillArgs{static_cast<uint32_t*>(in), 700, 0xABCD0000}), 0);
  ASSERT_EQ(rt.memcpy(host.data(), in, kN * 4, CopyKind::DeviceToHost), 0);
  EXPECT_EQ(host[0], 0xABCD0000u);
  EXPECT_EQ(host[699], 0xABCD0000u ^ 699u);
  EXPECT_EQ(host[700], 0u);
  for (void* p : {in, total, sms}) EXPECT_EQ(rt.free(p), 0);
}

// A copy that repeats an earlier one need not move the bytes again, but whatever wrote either
// card's memory in between (a memset, a kernel, another copy, a free) makes it move them.
TEST(SimRuntime, ARepeatedCopyDeliversWhatTheSourceHoldsNow) {
  SimMachine m(machineOf({nvidiaCard(0), nvidiaCard(1)}));
  // The card keeps none of the memory it frees: the destination remade below is new pages.
  m.card(0).setMemoryBudget(UINT64_MAX);
  GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
  constexpr uint32_t kN = 1024;
  void *src = nullptr, *dst = nullptr, *other = nullptr, *peer = nullptr;
  ASSERT_EQ(rt.setDevice(1), 0);
  ASSERT_EQ(rt.malloc(&peer, kN * 4), 0);
  ASSERT_EQ(rt.setDevice(0), 0);
  ASSERT_EQ(rt.malloc(&src, kN * 4), 0);
  ASSERT_EQ(rt.malloc(&dst, kN * 4), 0);
  ASSERT_EQ(rt.malloc(&other, kN * 4), 0);
  auto word = [&](void* p, uint32_t i) {
    uint32_t w = 0;
    EXPECT_EQ(rt.memcpy(&w, static_cast<uint32_t*>(p) + i, 4, CopyKind::DeviceToHost), 0);
    return w;
  };
  auto copy = [&](void* to, int to_dev) {
    EXPECT_EQ(rt.memcpyPeerAsync(to, to_dev, src, 0, kN * 4, nullptr), 0);
    EXPECT_EQ(rt.deviceSynchronize(), 0);
  };
  const struct {
    const char* between;
    std::function<void()> write;
    uint32_t want;
  } steps[] = {
      {"nothing (the first copy)", [] {}, 0x01010101},
      {"nothing", [] {}, 0x01010101},
      {"a memset of the source", [&] { ASSERT_EQ(rt.memset(src, 2, kN * 4), 0); }, 0x02020202},
      {"a kernel that writes the source",
       [&] {
         ASSERT_EQ(rt.launch(kFill, LaunchShape{{4, 1, 1}, {256, 1, 1}, 0, nullptr},
                             FillArgs{static_cast<uint32_t*>(src), kN, 0x30000000}),
                   0);
       },
       0x30000005},
      {"a copy into the source",
       [&] {
         ASSERT_EQ(rt.memset(other, 4, kN * 4), 0);
         ASSERT_EQ(rt.memcpy(src, other, kN * 4, CopyKind::DeviceToDevice), 0);
       },
       0x04040404},
  };
  ASSERT_EQ(rt.memset(src, 1, kN * 4), 0);
  for (void* to : {dst, peer}) {
    const int to_dev = to == dst ? 0 : 1;
    ASSERT_EQ(rt.memset(src, 1, kN * 4), 0);
    for (const auto& step : steps) {
      SCOPED_TRACE(std::string(step.between) + (to_dev ? " (peer)" : ""));
      step.write();
      copy(to, to_dev);
      EXPECT_EQ(word(to, 5), step.want);
    }
    // The destination written behind the copy's back: the next copy moves the bytes again.
    ASSERT_EQ(rt.setDevice(to_dev), 0);
    ASSERT_EQ(rt.memset(to, 9, kN * 4), 0);
    ASSERT_EQ(rt.setDevice(0), 0);
    copy(to, to_dev);
    EXPECT_EQ(word(to, 5), 0x04040404u);
  }
  // A freed and remade destination holds nothing of the earlier copy.
  ASSERT_EQ(rt.free(dst), 0);
  ASSERT_EQ(rt.malloc(&dst, kN * 4), 0);
  copy(dst, 0);
  EXPECT_EQ(word(dst, 5), 0x04040404u);
  for (void* p : {src, dst, other}) EXPECT_EQ(rt.free(p), 0);
  ASSERT_EQ(rt.setDevice(1), 0);
  EXPECT_EQ(rt.free(peer), 0);
}

TEST(SimRuntime, LaunchesAreCheckedAsTheRuntimeChecksThem) {
  SimMachine m(machineOf({nvidiaCard(0)}));
  GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
  int* out = nullptr;
  ASSERT_EQ(rt.malloc(reinterpret_cast<void**>(&out), 4), 0);
  AddKernelArgs args{out, 2, 2};
  struct Case {
    const KernelInfo* kernel;
    LaunchShape shape;
    int status;
  };
  const Case cases[] = {
      {&kAddKernel, {{1, 1, 1}, {2048, 1, 1}, 0, nullptr}, gpu_status::kInvalidConfiguration},
      {&kAddKernel, {{0, 1, 1}, {1, 1, 1}, 0, nullptr}, gpu_status::kInvalidConfiguration},
      {&kAddKernel, {{1, 70000, 1}, {1, 1, 1}, 0, nullptr}, gpu_status::kInvalidConfiguration},
      {&kAddKernel, {{1, 1, 1}, {1, 1, 1}, 64 * 1024, nullptr}, gpu_status::kInvalidValue},
      {&kNoTwin, {{1, 1, 1}, {1, 1, 1}, 0, nullptr}, gpu_status::kNoKernelImage},
      {&kAddKernel, {{1, 1, 1}, {1, 1, 1}, 0, reinterpret_cast<GpuStream>(0x1234)}, gpu_status::kInvalidResourceHandle},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rt.launchKernel(*c.kernel, c.shape, &args), c.status) << c.kernel->name;
    EXPECT_EQ(rt.getLastError(), c.status);
  }
  // The per-kernel opt-in raises the dynamic shared memory limit.
  ASSERT_EQ(rt.funcSetMaxDynamicSharedMemory(kAddKernel, 64 * 1024), 0);
  EXPECT_EQ(rt.launch(kAddKernel, LaunchShape{{1, 1, 1}, {1, 1, 1}, 64 * 1024, nullptr}, args), 0);
  FuncAttributes fa;
  ASSERT_EQ(rt.funcGetAttributes(&fa, kAddKernel), 0);
  EXPECT_EQ(fa.max_dynamic_shared_size_bytes, 64 * 1024);
  EXPECT_EQ(fa.binary_version, 89);
  int blocks = 0;
  ASSERT_EQ(rt.occupancyMaxActiveBlocksPerMultiprocessor(&blocks, kAddKernel, 256, 0, 0), 0);
  EXPECT_EQ(blocks, 6);
  EXPECT_EQ(rt.deviceSynchronize(), 0);
  EXPECT_EQ(rt.free(out), 0);
}

TEST(SimRuntime, ACardOlderThanTheDeviceCodeHasNoKernelImage) {
  struct Case {
    int major, minor;
    int status;
  };
  const Case cases[] = {{6, 1, gpu_status::kNoKernelImage}, {7, 0, gpu_status::kNoKernelImage}, {7, 5, 0}, {12, 0, 0}};
  for (const Case& c : cases) {
    SimCardSpec card = nvidiaCard(0);
    card.cc_major = c.major;
    card.cc_minor = c.minor;
    SimMachine m(machineOf({card}));
    GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
    int* out = nullptr;
    ASSERT_EQ(rt.malloc(reinterpret_cast<void**>(&out), 4), 0);
    EXPECT_EQ(rt.launch(kAddKernel, LaunchShape{{1, 1, 1}, {1, 1, 1}, 0, nullptr}, AddKernelArgs{out, 2, 2}), c.status)
        << c.major << "." << c.minor;
    EXPECT_EQ(rt.deviceSynchronize(), 0);
    EXPECT_EQ(rt.free(out), 0);
  }
}

// The launch, the attributes and the limits of a kernel answer as the driver would from the code
// the card loads: the build's architectures, the architecture-specific code, CUDA_FORCE_PTX_JIT.
TEST(SimRuntime, KernelsAnswerFromTheImageTheCardLoads) {
  struct Case {
    const char* archs;
    const KernelInfo* kernel;
    int major, minor;
    const char* force_ptx_jit;  // null: unset
    int status;
    int binary, ptx;
  };
  const Case cases[] = {
      {"86-real", &kAddKernel, 8, 9, nullptr, 0, 86, 86},
      {"86-real", &kAddKernel, 9, 0, nullptr, gpu_status::kNoKernelImage, 0, 0},
      {"86-real 120-virtual", &kAddKernel, 12, 1, nullptr, 0, 121, 120},
      {"86-real 120-real", &kAddKernel, 12, 1, "0", 0, 120, 120},
      {"86-real 120-real", &kAddKernel, 12, 1, "1", gpu_status::kNoKernelImage, 0, 0},
      {"86-real 120-real 120-virtual", &kAddKernel, 12, 0, "1", 0, 120, 120},
      {"86-real", &test::kSm90aFillKernel, 9, 0, nullptr, 0, 90, 90},
      {"90-real", &test::kSm90aFillKernel, 8, 9, nullptr, gpu_status::kNoKernelImage, 0, 0},
      {"90-real 100-real", &test::kSm90aFillKernel, 10, 0, nullptr, gpu_status::kNoKernelImage, 0, 0},
  };
  for (const Case& c : cases) {
    std::string what = std::string(c.kernel->name) + " of " + c.archs + " on " + std::to_string(c.major) + "." +
                       std::to_string(c.minor) + " with CUDA_FORCE_PTX_JIT=" + (c.force_ptx_jit ? c.force_ptx_jit : "(unset)");
    if (c.force_ptx_jit) setenv("CUDA_FORCE_PTX_JIT", c.force_ptx_jit, 1);
    else unsetenv("CUDA_FORCE_PTX_JIT");
    SimCardSpec card = nvidiaCard(0);
    card.cc_major = c.major;
    card.cc_minor = c.minor;
    SimMachineSpec spec = machineOf({card});
    spec.cuda_architectures = c.archs;
    SimMachine m(spec);
    GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
    uint32_t* out = nullptr;
    ASSERT_EQ(rt.malloc(reinterpret_cast<void**>(&out), 4), 0);
    int launched = c.kernel == &kAddKernel
                       ? rt.launch(kAddKernel, LaunchShape{}, AddKernelArgs{reinterpret_cast<int*>(out), 2, 2})
                       : rt.launch(*c.kernel, LaunchShape{}, test::Sm90aFillArgs{out, 1, 5});
    EXPECT_EQ(launched, c.status) << what;
    FuncAttributes fa;
    EXPECT_EQ(rt.funcGetAttributes(&fa, *c.kernel), c.status) << what;
    if (c.status == 0) {
      EXPECT_EQ(fa.binary_version, c.binary) << what;
      EXPECT_EQ(fa.ptx_version, c.ptx) << what;
    } else {
      EXPECT_EQ(rt.errorString(rt.getLastError()), "no kernel image is available for execution on the device");
    }
    int blocks = 0;
    EXPECT_EQ(rt.occupancyMaxActiveBlocksPerMultiprocessor(&blocks, *c.kernel, 32, 0, 0), c.status) << what;
    EXPECT_EQ(rt.funcSetMaxDynamicSharedMemory(*c.kernel, 1024), c.status) << what;
    EXPECT_EQ(rt.deviceSynchronize(), 0) << what;
    EXPECT_EQ(rt.free(out), 0);
  }
  unsetenv("CUDA_FORCE_PTX_JIT");
}

TEST(SimRuntime, ATwinThatThrowsLeavesAStickyLaunchFailure) {
  for (const KernelInfo* k : {&kThrow, &kThrowAfterSync}) {
    SimMachine m(machineOf({nvidiaCard(0)}));
    GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
    ASSERT_EQ(rt.launch(*k, LaunchShape{{4, 1, 1}, {32, 1, 1}, 0, nullptr}, ThrowArgs{0}), 0);
    EXPECT_EQ(rt.deviceSynchronize(), gpu_status::kLaunchFailure) << k->name;
    void* p = nullptr;
    EXPECT_EQ(rt.malloc(&p, 16), gpu_status::kLaunchFailure);
    EXPECT_EQ(rt.getLastError(), gpu_status::kLaunchFailure);
  }
}

// ---- streams, events and time

TEST(SimRuntime, StreamWorkOverlapsTheHostAndRunsInOrder) {
  SimMachine m(machineOf({nvidiaCard(0)}));
  GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
  int* latch = nullptr;
  ASSERT_EQ(rt.hostAlloc(reinterpret_cast<void**>(&latch), sizeof(int), kHostAllocPortable | kHostAllocMapped), 0);
  void* dev_latch = nullptr;
  ASSERT_EQ(rt.hostGetDevicePointer(&dev_latch, latch, 0), 0);
  *latch = 0;
  GpuStream s = nullptr;
  ASSERT_EQ(rt.streamCreate(&s), 0);
  void* d = nullptr;
  ASSERT_EQ(rt.malloc(&d, 64), 0);
  std::vector<uint8_t> host(64, 7), back(64, 0);
  ASSERT_EQ(rt.launch(kSpin, LaunchShape{{1, 1, 1}, {1, 1, 1}, 0, s}, SpinArgs{static_cast<int*>(dev_latch), ~0ull}), 0);
  ASSERT_EQ(rt.memcpyAsync(d, host.data(), 64, CopyKind::HostToDevice, s), 0);
  ASSERT_EQ(rt.memcpyAsync(back.data(), d, 64, CopyKind::DeviceToHost, s), 0);
  // The launch returned while the kernel holds the stream; the copies wait behind it.
  EXPECT_EQ(rt.streamQuery(s), gpu_status::kNotReady);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(back[0], 0);
  openLatch(latch);
  ASSERT_EQ(rt.streamSynchronize(s), 0);
  EXPECT_EQ(rt.streamQuery(s), 0);
  EXPECT_EQ(back, host);
  EXPECT_EQ(rt.free(d), 0);
  EXPECT_EQ(rt.streamDestroy(s), 0);
  EXPECT_EQ(rt.freeHost(latch), 0);
}

// The address space this process has mapped, in KiB (VmSize).
long mappedKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  }
  return -1;
}

// A destroyed stream's worker is joined when the next stream is made: a program that makes and drops
// streams keeps no ended thread (and its 8 MiB stack) per stream it ever made.
TEST(SimRuntime, StreamsMadeAndDestroyedLeaveNoThreadBehind) {
  SimMachine m(machineOf({nvidiaCard(0)}));
  GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
  void* d = nullptr;
  ASSERT_EQ(rt.malloc(&d, 64), 0);
  std::vector<uint8_t> host(64, 7);
  auto cycle = [&] {
    GpuStream s = nullptr;
    ASSERT_EQ(rt.streamCreate(&s), 0);
    ASSERT_EQ(rt.memcpyAsync(d, host.data(), 64, CopyKind::HostToDevice, s), 0);
    ASSERT_EQ(rt.streamSynchronize(s), 0);
    ASSERT_EQ(rt.streamDestroy(s), 0);
  };
  for (int i = 0; i < 4; ++i) cycle();  // the threads' stacks the C library keeps for reuse
  const long before = mappedKiB();
  ASSERT_GT(before, 0);
  constexpr int kStreams = 48;
  for (int i = 0; i < kStreams; ++i) cycle();
  // Kept threads would map kStreams stacks of 8 MiB, 384 MiB.
  EXPECT_LT(mappedKiB() - before, 64 * 1024);
  EXPECT_EQ(rt.free(d), 0);
}

TEST(SimRuntime, TheDefaultStreamWaitsForBlockingStreamsButNotForNonBlockingOnes) {
  SimMachine m(machineOf({nvidiaCard(0)}));
  GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
  int* latch = nullptr;
  ASSERT_EQ(rt.hostAlloc(reinterpret_cast<void**>(&latch), sizeof(int), kHostAllocMapped), 0);
  *latch = 0;
  GpuStream blocking = nullptr, free_running = nullptr;
  ASSERT_EQ(rt.streamCreate(&blocking), 0);
  ASSERT_EQ(rt.streamCreateWithFlags(&free_running, kStreamNonBlocking), 0);
  void* d = nullptr;
  ASSERT_EQ(rt.malloc(&d, 16), 0);
  ASSERT_EQ(rt.launch(kSpin, LaunchShape{{1, 1, 1}, {1, 1, 1}, 0, blocking}, SpinArgs{latch, ~0ull}), 0);
  ASSERT_EQ(rt.memsetAsync(d, 1, 16, nullptr), 0);
  ASSERT_EQ(rt.memsetAsync(d, 2, 8, free_running), 0);
  ASSERT_EQ(rt.streamSynchronize(free_running), 0);
  EXPECT_EQ(rt.streamQuery(nullptr), gpu_status::kNotReady);
  openLatch(latch);
  ASSERT_EQ(rt.deviceSynchronize(), 0);
  uint8_t back[16];
  ASSERT_EQ(rt.memcpy(back, d, 16, CopyKind::DeviceToHost), 0);
  EXPECT_EQ(back[0], 1);  // the default stream's fill ran after the non-blocking one
  EXPECT_EQ(rt.free(d), 0);
  EXPECT_EQ(rt.streamDestroy(blocking), 0);
  EXPECT_EQ(rt.streamDestroy(free_running), 0);
  EXPECT_EQ(rt.freeHost(latch), 0);
}

// Events bracket copies whose duration follows the link's rate, on a clock running 20 times fast.
// A kernel holds the stream while the work is queued, so no host delay falls between the events.
TEST(SimRuntime, EventsTimeCopiesAtTheirLinksRate) {
  SimCardSpec a = nvidiaCard(0);
  a.host_gbps = 0.2;
  a.faults.push_back(faultOf(SimFaultKind::link, [](SimFault& f) { f.peer = 1; f.gbps = 0.1; }));
  SimMachine m(machineOf({a, nvidiaCard(1)}, 20.0));
  GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
  constexpr size_t kBytes = 4 << 20;
  std::vector<uint8_t> host(kBytes, 3);
  void* src = nullptr;
  ASSERT_EQ(rt.malloc(&src, kBytes), 0);
  ASSERT_EQ(rt.setDevice(1), 0);
  void* dst = nullptr;
  ASSERT_EQ(rt.malloc(&dst, kBytes), 0);
  ASSERT_EQ(rt.setDevice(0), 0);
  GpuStream s = nullptr;
  GpuEvent e0 = nullptr, e1 = nullptr, e2 = nullptr;
  ASSERT_EQ(rt.streamCreate(&s), 0);
  ASSERT_EQ(rt.eventCreate(&e0), 0);
  ASSERT_EQ(rt.eventCreate(&e1), 0);
  ASSERT_EQ(rt.eventCreate(&e2), 0);
  float ms = 0;
  EXPECT_EQ(rt.eventElapsedTime(&ms, e0, e1), gpu_status::kInvalidResourceHandle);  // not recorded
  int latch = 0;
  ASSERT_EQ(rt.launch(kSpin, LaunchShape{{1, 1, 1}, {1, 1, 1}, 0, s}, SpinArgs{&latch, ~0ull}), 0);
  ASSERT_EQ(rt.eventRecord(e0, s), 0);
  ASSERT_EQ(rt.memcpyAsync(src, host.data(), kBytes, CopyKind::HostToDevice, s), 0);
  ASSERT_EQ(rt.eventRecord(e1, s), 0);
  ASSERT_EQ(rt.memcpyPeerAsync(dst, 1, src, 0, kBytes, s), 0);
  ASSERT_EQ(rt.eventRecord(e2, s), 0);
  openLatch(&latch);
  ASSERT_EQ(rt.eventSynchronize(e2), 0);
  ASSERT_EQ(rt.eventElapsedTime(&ms, e0, e1), 0);
  double host_gbps = kBytes / (ms * 1e6);
  ASSERT_EQ(rt.eventElapsedTime(&ms, e1, e2), 0);
  double peer_gbps = kBytes / (ms * 1e6);
  EXPECT_NEAR(host_gbps, 0.2, 0.002);
  EXPECT_NEAR(peer_gbps, 0.1, 0.001);
  GpuEvent untimed = nullptr;
  ASSERT_EQ(rt.eventCreateWithFlags(&untimed, kEventDisableTiming), 0);
  ASSERT_EQ(rt.eventRecord(untimed, s), 0);
  ASSERT_EQ(rt.streamSynchronize(s), 0);
  EXPECT_EQ(rt.eventElapsedTime(&ms, e0, untimed), gpu_status::kInvalidResourceHandle);
  for (GpuEvent e : {e0, e1, e2, untimed}) EXPECT_EQ(rt.eventDestroy(e), 0);
  EXPECT_EQ(rt.streamDestroy(s), 0);
  EXPECT_EQ(rt.free(src), 0);
  EXPECT_EQ(rt.free(dst), 0);
  EXPECT_TRUE(m.leakReport().empty());
}

TEST(SimRuntime, KernelClockAdvancesWithTheSimulatedClock) {
  SimCardSpec card = nvidiaCard(0);
  card.clock_mhz = 1000;  // one cycle per simulated nanosecond
  SimMachine m(machineOf({card}, 100000.0));
  GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
  int latch = 0;
  auto t0 = std::chrono::steady_clock::now();
  // The latch never opens: the kernel returns when its 5 s (simulated) budget is spent, which is
  // 50 µs of real time at this scale; a kernel clock that followed real time would take 5 s (the
  // wide margin keeps a starved host from passing for one).
  ASSERT_EQ(rt.launch(kSpin, LaunchShape{}, SpinArgs{&latch, 5'000'000'000ull}), 0);
  ASSERT_EQ(rt.deviceSynchronize(), 0);
  auto real = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(real, 2500ms);
  EXPECT_GE(real, 40us);
}

// ---- peers

TEST(SimRuntime, PeerAccessFollowsRefusalsAndTheRuntimesRules) {
  SimCardSpec a = nvidiaCard(0);
  a.faults.push_back(faultOf(SimFaultKind::peer_refuse, [](SimFault& f) { f.peer = 2; }));
  SimMachine m(machineOf({a, nvidiaCard(1), nvidiaCard(2)}));
  GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
  int can = -1;
  ASSERT_EQ(rt.deviceCanAccessPeer(&can, 0, 1), 0);
  EXPECT_EQ(can, 1);
  ASSERT_EQ(rt.deviceCanAccessPeer(&can, 2, 0), 0);
  EXPECT_EQ(can, 0);
  ASSERT_EQ(rt.deviceCanAccessPeer(&can, 1, 1), 0);
  EXPECT_EQ(can, 0);
  EXPECT_EQ(rt.deviceEnablePeerAccess(1, 0), 0);
  EXPECT_EQ(rt.deviceEnablePeerAccess(1, 0), gpu_status::kPeerAccessAlreadyEnabled);
  EXPECT_EQ(rt.deviceEnablePeerAccess(2, 0), gpu_status::kPeerAccessUnsupported);
  EXPECT_EQ(rt.deviceDisablePeerAccess(1), 0);
  EXPECT_EQ(rt.deviceDisablePeerAccess(1), gpu_status::kPeerAccessNotEnabled);
  EXPECT_EQ(rt.deviceCanAccessPeer(&can, 0, 3), gpu_status::kInvalidDevice);
}

// ---- faults

struct Card0 {
  explicit Card0(std::vector<SimFault> faults) {
    SimCardSpec c = nvidiaCard(0);
    c.faults = std::move(faults);
    m = std::make_unique<SimMachine>(machineOf({c}));
  }
  GpuRuntime& rt() { return m->runtime(Vendor::NVIDIA); }
  std::unique_ptr<SimMachine> m;
};

TEST(SimRuntime, MemoryFaultsShowInWhatIsReadBack) {
  struct Case {
    const char* name;
    SimFault fault;
    int fill;
    uint8_t want;
  };
  const Case cases[] = {
      {"stuck at one", faultOf(SimFaultKind::stuck_bit, [](SimFault& f) { f.address = 4096 + 5; f.bit = 3; f.value = 1; }), 0x00, 0x08},
      {"stuck at zero", faultOf(SimFaultKind::stuck_bit, [](SimFault& f) { f.address = 4096 + 5; f.bit = 0; f.value = 0; }), 0xff, 0xfe},
      {"flipping", faultOf(SimFaultKind::flip_bit, [](SimFault& f) { f.address = 4096 + 5; f.bit = 7; }), 0x0f, 0x8f},
  };
  for (const Case& c : cases) {
    Card0 card({c.fault});
    GpuRuntime& rt = card.rt();
    void* d = nullptr;
    ASSERT_EQ(rt.malloc(&d, 8192), 0);  // the first allocation starts at offset 0
    ASSERT_EQ(rt.memset(d, c.fill, 8192), 0);
    std::vector<uint8_t> back(8192);
    ASSERT_EQ(rt.memcpy(back.data(), d, 8192, CopyKind::DeviceToHost), 0);
    EXPECT_EQ(back[4096 + 5], c.want) << c.name;
    EXPECT_EQ(back[4096 + 4], static_cast<uint8_t>(c.fill)) << c.name;
    EXPECT_EQ(rt.free(d), 0);
  }
  // A flipping cell also flips when a kernel writes it.
  Card0 card({faultOf(SimFaultKind::flip_bit, [](SimFault& f) { f.address = 8; f.bit = 0; })});
  GpuRuntime& rt = card.rt();
  void* d = nullptr;
  ASSERT_EQ(rt.malloc(&d, 64), 0);
  ASSERT_EQ(rt.memset(d, 0, 64), 0);
  ASSERT_EQ(rt.launch(kFill, LaunchShape{{1, 1, 1}, {16, 1, 1}, 0, nullptr}, FillArgs{static_cast<uint32_t*>(d), 16, 0x10}), 0);
  uint32_t words[16];
  ASSERT_EQ(rt.memcpy(words, d, 64, CopyKind::DeviceToHost), 0);
  EXPECT_EQ(words[2], (0x10u ^ 2u) ^ 1u);
  EXPECT_EQ(words[3], 0x10u ^ 3u);
}

TEST(SimRuntime, AWrongOutputWordComesFromTheNamedKernelOnly) {
  Card0 card({faultOf(SimFaultKind::wrong_word, [](SimFault& f) { f.kernel = "addKernel"; f.word = 0; f.xor_mask = 1; f.nth = 2; })});
  GpuRuntime& rt = card.rt();
  int* out = nullptr;
  ASSERT_EQ(rt.malloc(reinterpret_cast<void**>(&out), 4), 0);
  int results[3];
  for (int& r : results) {
    ASSERT_EQ(rt.launch(kAddKernel, LaunchShape{}, AddKernelArgs{out, 2, 2}), 0);
    ASSERT_EQ(rt.memcpy(&r, out, 4, CopyKind::DeviceToHost), 0);
  }
  EXPECT_EQ(results[0], 4);
  EXPECT_EQ(results[1], 5);
  EXPECT_EQ(results[2], 4);
}

TEST(SimRuntime, CallFaultsFailTheNthUseOrEveryUseAfterALoss) {
  {
    Card0 card({faultOf(SimFaultKind::call_fails, [](SimFault& f) { f.nth = 2; f.call = "memcpy"; f.status = 700; })});
    GpuRuntime& rt = card.rt();
    void* d = nullptr;
    ASSERT_EQ(rt.malloc(&d, 16), 0);
    char buf[16] = {};
    EXPECT_EQ(rt.memcpy(d, buf, 16, CopyKind::HostToDevice), 0);
    EXPECT_EQ(rt.memcpy(d, buf, 16, CopyKind::HostToDevice), 700);
    EXPECT_EQ(rt.getLastError(), 700);
    EXPECT_EQ(rt.memcpy(d, buf, 16, CopyKind::HostToDevice), 0);
    EXPECT_EQ(gpuErrorText(rt, 700), "an illegal memory access was encountered");
  }
  {
    Card0 card({faultOf(SimFaultKind::device_lost, [](SimFault& f) { f.status = 999; f.after_calls = 2; })});
    GpuRuntime& rt = card.rt();
    void* d = nullptr;
    EXPECT_EQ(rt.setDevice(0), 0);
    EXPECT_EQ(rt.malloc(&d, 16), 0);
    EXPECT_EQ(rt.memset(d, 0, 16), 999);
    EXPECT_EQ(rt.deviceSynchronize(), 999);
    EXPECT_EQ(rt.free(d), 999);
  }
  {
    // A silently lost card answers success and moves nothing.
    Card0 card({faultOf(SimFaultKind::device_lost, [](SimFault& f) { f.after_calls = 1; f.silent = true; })});
    GpuRuntime& rt = card.rt();
    void* d = nullptr;
    ASSERT_EQ(rt.malloc(&d, 4), 0);
    int v = 0x5ad0beef;
    EXPECT_EQ(rt.memset(d, 0, 4), 0);
    EXPECT_EQ(rt.memcpy(&v, d, 4, CopyKind::DeviceToHost), 0);
    EXPECT_EQ(v, 0x5ad0beef);
  }
}

TEST(SimRuntime, AHungCallReturnsOnlyWhenHangsAreReleased) {
  Card0 card({faultOf(SimFaultKind::hang, [](SimFault& f) { f.nth = 1; f.call = "devicesynchronize"; })});
  GpuRuntime& rt = card.rt();
  auto done = std::async(std::launch::async, [&] { return rt.deviceSynchronize(); });
  EXPECT_EQ(done.wait_for(20ms), std::future_status::timeout);
  card.m->releaseHangs();
  EXPECT_EQ(done.get(), gpu_status::kLaunchFailure);
}

TEST(SimRuntime, PeerCopiesToTheNamedCardComeOutCorrupted) {
  SimCardSpec a = nvidiaCard(0);
  a.faults.push_back(faultOf(SimFaultKind::peer_corrupt, [](SimFault& f) { f.word = 1; f.xor_mask = 0x10; f.peer = 1; }));
  SimMachine m(machineOf({a, nvidiaCard(1)}));
  GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
  void *src = nullptr, *dst = nullptr;
  ASSERT_EQ(rt.malloc(&src, 16), 0);
  ASSERT_EQ(rt.setDevice(1), 0);
  ASSERT_EQ(rt.malloc(&dst, 16), 0);
  ASSERT_EQ(rt.setDevice(0), 0);
  uint32_t words[4] = {1, 2, 3, 4};
  ASSERT_EQ(rt.memcpy(src, words, 16, CopyKind::HostToDevice), 0);
  ASSERT_EQ(rt.memcpyPeerAsync(dst, 1, src, 0, 16, nullptr), 0);
  ASSERT_EQ(rt.deviceSynchronize(), 0);
  uint32_t back[4];
  ASSERT_EQ(rt.memcpy(back, dst, 16, CopyKind::DeviceToHost), 0);
  EXPECT_EQ(back[0], 1u);
  EXPECT_EQ(back[1], 2u ^ 0x10u);
  EXPECT_EQ(back[2], 3u);
}

TEST(SimRuntime, AmdCardsAnswerThroughTheirOwnRuntimeWithTheirTargetName) {
  SimCardSpec amd = simCardDefaults(Vendor::AMD, 1);
  amd.gfx = "gfx1031";
  SimMachine m(machineOf({nvidiaCard(0), amd}));
  GpuRuntime& rt = m.runtime(Vendor::AMD);
  EXPECT_STREQ(rt.family(), "hip");
  EXPECT_TRUE(rt.simulated());
  int count = 0;
  ASSERT_EQ(rt.getDeviceCount(&count), 0);
  EXPECT_EQ(count, 1);
  DeviceProperties p;
  ASSERT_EQ(rt.getDeviceProperties(&p, 0), 0);
  EXPECT_STREQ(p.gcn_arch_name, "gfx1031");
  EXPECT_EQ(p.major, 10);
  EXPECT_EQ(p.minor, 3);
  EXPECT_EQ(p.pci_bus_id, 2);
  char bus[32];
  ASSERT_EQ(rt.deviceGetPciBusId(bus, sizeof bus, 0), 0);
  EXPECT_STREQ(bus, "00000000:02:00.0");
  EXPECT_EQ(rt.getDeviceProperties(&p, 1), gpu_status::kInvalidDevice);
  SimMachine nv_only(machineOf({nvidiaCard(0)}));
  EXPECT_EQ(nv_only.runtime(Vendor::AMD).getDeviceCount(&count), gpu_status::kNoDevice);
  EXPECT_EQ(count, 0);
}

// A dropped copy still takes its link time but moves nothing; only the named one is dropped.
TEST(SimRuntime, ADroppedCopyTakesItsTimeAndMovesNothing) {
  auto spec = parseSimMachineJson(
      R"({"clock_scale": 20, "cards": [{"vendor": "nvidia", "host_gbps": 1,
          "faults": [{"kind": "drop_copy", "copy": "device_to_device", "nth": 2},
                     {"kind": "drop_copy", "copy": "device_to_host"}]}]})");
  ASSERT_TRUE(spec.ok()) << spec.error().context;
  EXPECT_FALSE(parseSimMachineJson(R"({"cards": [{"vendor": "nvidia", "faults": [{"kind": "drop_copy"}]}]})").ok());
  SimMachine m(spec.value());
  GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
  constexpr size_t kBytes = 1 << 20;
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(rt.malloc(&a, kBytes), 0);
  ASSERT_EQ(rt.malloc(&b, kBytes), 0);
  std::vector<uint8_t> host(kBytes, 0xee);
  for (int fill : {1, 2, 3}) {
    ASSERT_EQ(rt.memset(a, fill, kBytes), 0);
    ASSERT_EQ(rt.memcpy(b, a, kBytes, CopyKind::DeviceToDevice), 0);
    EXPECT_EQ(*static_cast<uint8_t*>(b), fill == 2 ? 1 : fill) << "copy " << fill;  // device memory is host memory here
  }
  GpuStream s = nullptr;
  GpuEvent e0 = nullptr, e1 = nullptr;
  ASSERT_EQ(rt.streamCreate(&s), 0);
  ASSERT_EQ(rt.eventCreate(&e0), 0);
  ASSERT_EQ(rt.eventCreate(&e1), 0);
  // The stream waits on a latch, so the copy is timed on the card's own timeline and not on how
  // soon the host's threads get scheduled.
  int latch = 0;
  ASSERT_EQ(rt.launch(kSpin, LaunchShape{{1, 1, 1}, {1, 1, 1}, 0, s}, SpinArgs{&latch, ~0ull}), 0);
  ASSERT_EQ(rt.eventRecord(e0, s), 0);
  ASSERT_EQ(rt.memcpyAsync(host.data(), a, kBytes, CopyKind::DeviceToHost, s), 0);
  ASSERT_EQ(rt.eventRecord(e1, s), 0);
  openLatch(&latch);
  ASSERT_EQ(rt.eventSynchronize(e1), 0);
  float ms = 0;
  ASSERT_EQ(rt.eventElapsedTime(&ms, e0, e1), 0);
  EXPECT_NEAR(ms, 1.048576f, 0.01f);  // 1 MiB over the 1 GB/s host link
  EXPECT_EQ(host[0], 0xee);
  for (GpuEvent e : {e0, e1}) EXPECT_EQ(rt.eventDestroy(e), 0);
  EXPECT_EQ(rt.streamDestroy(s), 0);
  EXPECT_EQ(rt.free(a), 0);
  EXPECT_EQ(rt.free(b), 0);
}

}  // namespace
}  // namespace xk::sim_runtime_test

namespace xk::sim_runtime_test {
namespace {

// ---- driver API

struct DriverCalls {
  DriverDeviceGetFn device_get = nullptr;
  DriverCtxCreateFn create = nullptr;
  DriverCtxPopCurrentFn pop = nullptr;
  DriverCtxDestroyFn destroy = nullptr;
};
DriverCalls driverCalls(GpuRuntime& rt) {
  return {reinterpret_cast<DriverDeviceGetFn>(rt.driverEntryPoint("cuDeviceGet", 2000)),
          reinterpret_cast<DriverCtxCreateFn>(rt.driverEntryPoint("cuCtxCreate", 3020)),
          reinterpret_cast<DriverCtxPopCurrentFn>(rt.driverEntryPoint("cuCtxPopCurrent", 4000)),
          reinterpret_cast<DriverCtxDestroyFn>(rt.driverEntryPoint("cuCtxDestroy", 4000))};
}

// A context made through the driver's entry points is current (its device serves the runtime's
// calls) until it is popped; then the thread's earlier device is back, and destroying it leaves
// nothing behind.
TEST(SimRuntime, TheDriverMakesAFreshContextThatIsCurrentUntilPopped) {
  SimMachine m(machineOf({nvidiaCard(0), nvidiaCard(1)}));
  GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
  ASSERT_EQ(rt.setDevice(0), 0);
  const DriverCalls d = driverCalls(rt);
  ASSERT_TRUE(d.device_get && d.create && d.pop && d.destroy);
  EXPECT_EQ(rt.driverEntryPoint("cuCtxCreate", 2000), nullptr);  // older than the entry point
  EXPECT_EQ(rt.driverEntryPoint("cuMemAlloc", 3020), nullptr);
  DriverDevice dev = -1;
  EXPECT_NE(d.device_get(&dev, 7), 0);
  ASSERT_EQ(d.device_get(&dev, 1), 0);
  DriverContext ctx = nullptr;
  ASSERT_EQ(d.create(&ctx, 0, dev), 0);
  int current = -1;
  EXPECT_EQ(rt.getDevice(&current), 0);
  EXPECT_EQ(current, 1);
  EXPECT_FALSE(m.leakReport().empty());
  DriverContext popped = nullptr;
  ASSERT_EQ(d.pop(&popped), 0);
  EXPECT_EQ(popped, ctx);
  EXPECT_EQ(rt.getDevice(&current), 0);
  EXPECT_EQ(current, 0);
  EXPECT_NE(d.pop(&popped), 0);  // nothing is current any more
  EXPECT_EQ(d.destroy(ctx), 0);
  EXPECT_NE(d.destroy(ctx), 0);
  EXPECT_TRUE(m.leakReport().empty());
}

// A range profiler beside the program reaches the card through the context the driver answers:
// the thread's own context while one is current, else its device's primary context.
TEST(SimRuntime, TheDriversContextsLeadAProfilerToTheCardsCounters) {
  auto parsed = parseSimMachineJson(R"({"driver": {"profiler": true}, "cards": [{"vendor": "nvidia"}]})");
  ASSERT_TRUE(parsed.ok()) << parsed.error().context;
  EXPECT_TRUE(parsed->driver.profiler);
  SimMachine m(*parsed);
  GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
  EXPECT_TRUE(rt.servesRangeProfiler());
  EXPECT_FALSE(SimMachine(machineOf({nvidiaCard(0)})).runtime(Vendor::NVIDIA).servesRangeProfiler());
  ASSERT_EQ(rt.setDevice(0), 0);
  auto init = reinterpret_cast<int (*)(unsigned)>(rt.driverEntryPoint("cuInit", 2000));
  auto current = reinterpret_cast<int (*)(void**)>(rt.driverEntryPoint("cuCtxGetCurrent", 4000));
  auto text_of = reinterpret_cast<int (*)(int, const char**)>(rt.driverEntryPoint("cuGetErrorString", 6000));
  ASSERT_TRUE(init && current && text_of);
  EXPECT_EQ(init(0), 0);
  EXPECT_NE(init(1), 0);
  const char* text = nullptr;
  ASSERT_EQ(text_of(201, &text), 0);
  EXPECT_STREQ(text, "invalid device context");
  void* primary = nullptr;
  ASSERT_EQ(current(&primary), 0);
  ASSERT_NE(primary, nullptr);
  const auto* port = static_cast<const XkSimProfilerPort*>(primary);
  EXPECT_EQ(port->magic, XK_SIM_PROFILER_PORT_MAGIC);
  const int partitions = port->partition_count(port->card);
  EXPECT_GT(partitions, 1);
  std::vector<double> bytes(static_cast<size_t>(partitions), -1.0);
  EXPECT_EQ(port->dram_read_bytes(port->card, bytes.data(), partitions), partitions);
  EXPECT_EQ(bytes, std::vector<double>(static_cast<size_t>(partitions), 0.0));  // nothing read yet
  const DriverCalls d = driverCalls(rt);
  DriverContext made = nullptr;
  ASSERT_EQ(d.create(&made, 0, 0), 0);
  void* now = nullptr;
  ASSERT_EQ(current(&now), 0);
  EXPECT_EQ(now, made);
  EXPECT_EQ(static_cast<const XkSimProfilerPort*>(now)->card, port->card);
  ASSERT_EQ(d.pop(&now), 0);
  ASSERT_EQ(current(&now), 0);
  EXPECT_EQ(now, primary);
  EXPECT_EQ(d.destroy(made), 0);
}

TEST(SimRuntime, TheDescriptionCanTakeTheDriversEntryPointsOrContextsAway) {
  SimMachineSpec no_entry = machineOf({nvidiaCard(0)});
  no_entry.driver.entry_points = false;
  SimMachine a(no_entry);
  EXPECT_EQ(a.runtime(Vendor::NVIDIA).driverEntryPoint("cuDeviceGet", 2000), nullptr);

  SimMachineSpec no_context = machineOf({nvidiaCard(0)});
  no_context.driver.contexts = false;
  SimMachine b(no_context);
  const DriverCalls d = driverCalls(b.runtime(Vendor::NVIDIA));
  ASSERT_TRUE(d.create);
  DriverContext ctx = nullptr;
  EXPECT_NE(d.create(&ctx, 0, 0), 0);
  EXPECT_EQ(ctx, nullptr);

  auto parsed = parseSimMachineJson(R"({"driver": {"entry_points": false, "contexts": false},
                                        "cards": [{"vendor": "nvidia", "sm_count": 24,
                                                   "faults": [{"kind": "sm_miscompute", "sm": 3, "xor": 4}]}]})");
  ASSERT_TRUE(parsed.ok()) << parsed.error().context;
  EXPECT_FALSE(parsed->driver.entry_points);
  EXPECT_FALSE(parsed->driver.contexts);
  EXPECT_EQ(parsed->cards[0].sm_count, 24);
  ASSERT_EQ(parsed->cards[0].faults.size(), 1u);
  EXPECT_EQ(parsed->cards[0].faults[0].kind, SimFaultKind::sm_miscompute);
  EXPECT_EQ(parsed->cards[0].faults[0].sm, 3);
  EXPECT_EQ(parsed->cards[0].faults[0].xor_mask, 4u);
  EXPECT_TRUE(parsed->cards[0].faults[0].kernel.empty());
  auto no_sm = parseSimMachineJson(R"({"cards": [{"vendor": "nvidia", "faults": [{"kind": "sm_miscompute"}]}]})");
  ASSERT_FALSE(no_sm.ok());
  EXPECT_NE(no_sm.error().context.find("an sm_miscompute fault needs an sm of 0 or more"), std::string::npos);
}

}  // namespace
}  // namespace xk::sim_runtime_test
