// How long launches last on a simulated card: their modelled time on the card's clock, whatever the
// host takes to emulate them, and the kernel faults that change it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "hal/sim/sim_card.h"
#include "hal/sim/sim_card_rates.h"
#include "hal/sim/sim_runtime.h"

namespace xk::sim_kernel_time_test {
namespace {

struct StreamArgs {
  uint32_t* out;
  uint32_t n;
  uint64_t traffic_bytes;  // the memory traffic the launch stands for
  int host_delay_ms;       // how long the host takes to emulate it
};
void streamTwin(KernelThread& t, const StreamArgs& a) {
  const uint64_t i = t.globalX();
  if (i == 0 && a.host_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.host_delay_ms));
  if (i < a.n) a.out[i] = static_cast<uint32_t>(i) + 1;
}
KernelWork streamWork(const void* args, const LaunchShape&) {
  return KernelWork{static_cast<const StreamArgs*>(args)->traffic_bytes, 0, KernelPrecision::fp32};
}
const KernelInfo kStream = withWork(makeKernel<StreamArgs, streamTwin>("streamKernel", nullptr), streamWork);

uint64_t fixedModel(const void*, const LaunchShape&, const KernelRates&) { return 2500000; }
const KernelInfo kModelled = withModel(makeKernel<StreamArgs, streamTwin>("modelledKernel", nullptr), fixedModel);

// Holds the stream for 100 ms while the host queues what is timed, so no idle gap falls between
// the events.
void gateTwin(KernelThread&, const StreamArgs&) {}
uint64_t gateModel(const void*, const LaunchShape&, const KernelRates&) { return 100000000; }
const KernelInfo kGate = withModel(makeKernel<StreamArgs, gateTwin>("gateKernel", nullptr), gateModel);

constexpr uint64_t kGiB = uint64_t{1} << 30;

struct Timed {
  int status = 0;
  float ms = -1;
  std::vector<uint32_t> out;
};

// Launches `kernel` over 256 words between two events on a 1000 GB/s card with `faults`, `launches`
// times; answers the last launch's status, the last timing and the output.
Timed timeLaunch(const KernelInfo& kernel, std::vector<SimFault> faults, int host_delay_ms = 0, int launches = 1) {
  SimCardSpec card = simCardDefaults(Vendor::NVIDIA, 0);
  card.vram_bytes = 64 << 20;
  card.memory_gbps = 1000;
  card.faults = std::move(faults);
  SimMachineSpec spec;
  spec.cards = {card};
  SimMachine m(spec);
  GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
  Timed t;
  void* out = nullptr;
  EXPECT_EQ(rt.malloc(&out, 1024), 0);
  EXPECT_EQ(rt.memset(out, 0, 1024), 0);
  GpuEvent a = nullptr, b = nullptr;
  EXPECT_EQ(rt.eventCreate(&a), 0);
  EXPECT_EQ(rt.eventCreate(&b), 0);
  LaunchShape shape;
  shape.grid.x = 1;
  shape.block.x = 256;
  const StreamArgs args{static_cast<uint32_t*>(out), 256, kGiB, host_delay_ms};
  for (int i = 0; i < launches; ++i) {
    EXPECT_EQ(rt.launch(kGate, shape, args), 0);
    EXPECT_EQ(rt.eventRecord(a, nullptr), 0);
    t.status = rt.launch(kernel, shape, args);
    EXPECT_EQ(rt.eventRecord(b, nullptr), 0);
    EXPECT_EQ(rt.eventSynchronize(b), 0);
    EXPECT_EQ(rt.eventElapsedTime(&t.ms, a, b), 0);
  }
  t.out.resize(256);
  EXPECT_EQ(rt.memcpy(t.out.data(), out, 1024, CopyKind::DeviceToHost), 0);
  rt.eventDestroy(a);
  rt.eventDestroy(b);
  rt.free(out);
  return t;
}

SimFault kernelFault(SimFaultKind kind, const char* kernel, double factor = 1, uint64_t nth = 0) {
  SimFault f;
  f.kind = kind;
  f.kernel = kernel;
  f.factor = factor;
  f.nth = nth;
  if (kind == SimFaultKind::refuse_launch) f.status = gpu_status::kNoKernelImage;
  return f;
}

// 1 GiB of traffic at 1000 GB/s is 1.074 ms, plus the launch's 3 µs, even when the host takes 60 ms
// to emulate the launch.
constexpr double kGiBAt1000Ms = (1073741824.0 / 1000 + 3000) / 1e6;

TEST(SimKernelTime, ALaunchLastsItsWorkOverTheCardsRatesWhateverTheHostTakes) {
  const Timed quick = timeLaunch(kStream, {});
  EXPECT_NEAR(quick.ms, kGiBAt1000Ms, 0.0005);
  const Timed slow_host = timeLaunch(kStream, {}, 60);
  EXPECT_NEAR(slow_host.ms, kGiBAt1000Ms, 0.0005);
  EXPECT_EQ(slow_host.out[255], 256u);
  EXPECT_NEAR(timeLaunch(kModelled, {}).ms, 2.5, 0.0005);
}

// One card of 64 MiB on a machine at `clock_scale`, and a launch of the 2.5 ms modelled kernel
// over a buffer of its own.
struct ModelledCard {
  static SimMachineSpec specAt(double clock_scale) {
    SimMachineSpec spec;
    spec.clock_scale = clock_scale;
    spec.cards = {simCardDefaults(Vendor::NVIDIA, 0)};
    spec.cards[0].vram_bytes = 64 << 20;
    return spec;
  }
  explicit ModelledCard(double clock_scale = 1.0) : m(specAt(clock_scale)), rt(m.runtime(Vendor::NVIDIA)) {
    EXPECT_EQ(rt.malloc(&out, 1024), 0);
    shape.grid.x = 1;
    shape.block.x = 256;
  }
  ~ModelledCard() { rt.free(out); }
  int launch() { return rt.launch(kModelled, shape, StreamArgs{static_cast<uint32_t*>(out), 256, 0, 0}); }

  SimMachine m;
  GpuRuntime& rt;
  void* out = nullptr;
  LaunchShape shape;
};

// A fill timed as the memory sweep times one: the events made first (a call that queues nothing,
// so the clock runs), the first event then on an idle stream, the kernel and the last event behind
// it. On a clock a million times faster than real time each microsecond the host spends queuing the
// first event is a millisecond of the machine's, yet none of it falls between the two events.
TEST(SimKernelTime, AnEventOnAnIdleStreamTimesOnlyTheWorkQueuedBehindIt) {
  ModelledCard card(1e6);
  GpuRuntime& rt = card.rt;
  for (int i = 0; i < 20; ++i) {
    GpuEvent a = nullptr, b = nullptr;
    ASSERT_EQ(rt.eventCreate(&a), 0);
    ASSERT_EQ(rt.eventCreate(&b), 0);
    EXPECT_EQ(rt.eventRecord(a, nullptr), 0);
    EXPECT_EQ(card.launch(), 0);
    EXPECT_EQ(rt.eventRecord(b, nullptr), 0);
    EXPECT_EQ(rt.eventSynchronize(b), 0);
    float ms = -1;
    EXPECT_EQ(rt.eventElapsedTime(&ms, a, b), 0);
    EXPECT_NEAR(ms, 2.5, 0.0005) << "round " << i;
    rt.eventDestroy(a);
    rt.eventDestroy(b);
  }
}

// Batches timed on the machine's clock, as a host times them, with a host that is late after every
// sync and between its launches: a late turnaround is not the card standing idle, host work past
// the turnaround's bound is.
TEST(SimKernelTime, BatchesTimedByTheHostLastTheirModelledTimeThroughALateTurnaround) {
  ModelledCard card;
  SimMachine& m = card.m;
  GpuRuntime& rt = card.rt;
  auto batch = [&](int late_ms) {
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(card.launch(), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(late_ms));  // past the first launch's end
    }
    EXPECT_EQ(rt.deviceSynchronize(), 0);
  };
  batch(0);
  const uint64_t t0 = m.clock().nowNs();
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a host descheduled after its sync
    batch(5);
  }
  const double ms = static_cast<double>(m.clock().nowNs() - t0) / 1e6;
  EXPECT_NEAR(ms, 6 * 2.5, 0.5);

  const uint64_t t1 = m.clock().nowNs();
  std::this_thread::sleep_for(SimClock::kTurnaroundBound + std::chrono::milliseconds(50));
  batch(0);
  EXPECT_GE(static_cast<double>(m.clock().nowNs() - t1) / 1e6, 100 + 2 * 2.5);
}

// The card's own thread, descheduled on a loaded host before each queued task takes hold of the
// clock: the tasks still follow one another on the card's timeline and on the clock.
TEST(SimKernelTime, QueuedWorkFollowsOnWhateverTheCardsOwnThreadIsLate) {
  SimMachine m(ModelledCard::specAt(1.0));
  SimClock& clock = m.clock();
  SimCard& card = m.card(0);
  constexpr uint64_t kTaskNs = 2500000;
  auto lateTask = [&clock](int late_ms) {
    return [&clock, late_ms](uint64_t start) {
      std::this_thread::sleep_for(std::chrono::milliseconds(late_ms));
      SimClockHold hold(clock, start + kTaskNs);
      clock.sleepUntilNs(start + kTaskNs);
      return start + kTaskNs;
    };
  };
  const uint64_t t0 = clock.nowNs();
  uint64_t ticket = 0;
  for (int i = 0; i < 4; ++i) ticket = card.enqueue(card.defaultStream(), lateTask(i == 0 ? 0 : 20));
  card.waitTicket(card.defaultStream(), ticket);
  const double ms = static_cast<double>(clock.nowNs() - t0) / 1e6;
  EXPECT_GE(ms, 4 * 2.5);
  EXPECT_LT(ms, 4 * 2.5 + 20);  // not even one of the three late starts counted
}

TEST(SimKernelTime, KernelFaultsChangeTheTimeTheOutputOrTheLaunch) {
  struct Case {
    const char* name;
    SimFault fault;
    int launches;
    int status;
    double ms;
    uint32_t last_word;
  };
  const Case cases[] = {
      {"slow_kernel on the kernel", kernelFault(SimFaultKind::slow_kernel, "streamKernel", 4), 1, 0,
       4 * kGiBAt1000Ms, 256},
      {"slow_kernel on another kernel", kernelFault(SimFaultKind::slow_kernel, "otherKernel", 4), 1, 0, kGiBAt1000Ms,
       256},
      {"slow_kernel on every kernel", kernelFault(SimFaultKind::slow_kernel, "", 2), 1, 0, 2 * kGiBAt1000Ms, 256},
      {"no_exec: nothing written, the launch's cost only", kernelFault(SimFaultKind::no_exec, "streamKernel"), 1, 0,
       0.003, 0},
      {"no_exec of the second run only", kernelFault(SimFaultKind::no_exec, "streamKernel", 1, 2), 1, 0,
       kGiBAt1000Ms, 256},
      {"refuse_launch of the second launch", kernelFault(SimFaultKind::refuse_launch, "streamKernel", 1, 2), 2,
       gpu_status::kNoKernelImage, 0, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Timed t = timeLaunch(kStream, {c.fault}, 0, c.launches);
    EXPECT_EQ(t.status, c.status);
    EXPECT_NEAR(t.ms, c.ms, 0.0005);
    EXPECT_EQ(t.out[255], c.last_word);
  }
}

TEST(SimKernelTime, PeaksComeFromTheReferenceRowElseFromTheSmsAndClock) {
  ReferenceGpu row;
  row.device_ids = {0x2684};
  row.fp32_tflops = 82.58;
  row.fp64_vec_tflops = 1.29;
  ReferenceData reference;
  reference.gpus = {row};

  SimCardSpec listed = simCardDefaults(Vendor::NVIDIA, 0);
  listed.pci_device_id = 0x268410de;
  fillCardRates(listed, referenceRowOf(listed, reference));
  EXPECT_DOUBLE_EQ(listed.fp32_tflops, 82.58);
  EXPECT_DOUBLE_EQ(listed.fp64_tflops, 1.29);
  EXPECT_DOUBLE_EQ(listed.tensor_tflops, 82.58 * 2);  // Ada

  SimCardSpec unlisted = simCardDefaults(Vendor::NVIDIA, 0);  // 16 SMs at 2520 MHz
  unlisted.tensor_tflops = 100;                              // given: kept
  fillCardRates(unlisted, referenceRowOf(unlisted, reference));
  EXPECT_DOUBLE_EQ(unlisted.fp32_tflops, 16 * 128 * 2 * 2520 / 1e6);
  EXPECT_DOUBLE_EQ(unlisted.fp64_tflops, unlisted.fp32_tflops / 64);
  EXPECT_DOUBLE_EQ(unlisted.tensor_tflops, 100);
}

}  // namespace
}  // namespace xk::sim_kernel_time_test
