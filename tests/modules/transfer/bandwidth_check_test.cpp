#include "modules/transfer/bandwidth_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/metric_catalog.h"
#include "hal/telemetry/live_sample.h"
#include "hal/telemetry/mock_telemetry.h"
#include "hal/sim/sim_process_clock.h"
#include "hal/sim/sim_runtime.h"
#include "modules/transfer/timed_copy.h"
#include "tests/support/manual_clock.h"

namespace xk::bandwidth_check_test {
namespace {

constexpr uint64_t kBytes = 1 << 20;
constexpr uint64_t kWords = kBytes / 8;

PcieLinkReading pcieLink(uint32_t gen, uint32_t width) {
  PcieLinkReading link;
  link.current_gen = link.max_gen = gen;
  link.current_width = link.max_width = width;
  link.current_gen_state = link.current_width_state = link.link_state = ReadingState::collected;
  link.state = ReadingState::collected;
  return link;
}

// Simulated cards of one vendor with their contexts; every card is a dedicated-memory card with a
// gen 4 x16 link unless a test says otherwise. The process runs in the machine's time, as a run on
// simulated cards does. `range_memory`: the cards hold their memory as pattern ranges, as the
// short form's do.
struct Rig {
  explicit Rig(Vendor vendor, int count = 1, std::vector<SimFault> card0_faults = {}, double host_gbps = 16,
               double clock_scale = 1, bool machine_time = true, bool range_memory = false) {
    SimMachineSpec spec;
    spec.clock_scale = clock_scale;
    for (int i = 0; i < count; ++i) {
      SimCardSpec card = simCardDefaults(vendor, i);
      card.host_gbps = host_gbps;
      card.memory_ranges = range_memory;
      if (i == 0) card.faults = card0_faults;
      spec.cards.push_back(card);
    }
    machine = std::make_unique<SimMachine>(spec);
    if (machine_time) {
      process_clock = std::make_unique<SimProcessClock>(machine->clock());
      scoped_clock = std::make_unique<test::ScopedClock>(*process_clock);
    }
    rt = &machine->runtime(vendor);
    for (int i = 0; i < count; ++i) {
      MockCard mock = mockCard(vendor, i);
      mock.pcie_link = pcieLink(4, 16);
      telemetry.push_back(std::make_unique<MockTelemetry>(mock));
      GpuContext gpu;
      gpu.index = i;
      gpu.runtime_index = i;
      gpu.props.vendor = vendor;
      gpu.props.integrated = false;
      gpu.props.pageable_host_page_tables = false;
      gpu.telemetry = telemetry.back().get();
      cards.push_back(gpu);
    }
    config.buffer_bytes = kBytes;
    config.warmup_iters = 1;
    config.inner_iters = 4;
    config.samples = 3;
  }

  void setLink(int card, PcieLinkReading link) {
    MockCard mock = mockCard(cards[card].props.vendor, card);
    mock.pcie_link = link;
    telemetry[card] = std::make_unique<MockTelemetry>(mock);
    cards[card].telemetry = telemetry[card].get();
  }

  ModuleResult run() { return runBandwidth(*rt, config, cards); }

  std::unique_ptr<SimMachine> machine;
  std::unique_ptr<SimProcessClock> process_clock;
  std::unique_ptr<test::ScopedClock> scoped_clock;
  GpuRuntime* rt = nullptr;
  std::vector<std::unique_ptr<MockTelemetry>> telemetry;
  std::vector<GpuContext> cards;
  TestConfig config;
};

double metricOf(const GpuModuleResult& slot, uint16_t id) {
  auto it = slot.metrics.find(metricName(id));
  return it == slot.metrics.end() ? -1 : it->second.v;
}
bool has(const GpuModuleResult& slot, uint16_t id) { return slot.metrics.count(metricName(id)) != 0; }

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(m_name); }

 private:
  const char* m_name;
};

TEST(BandwidthCheck, BothVendorsPassWithRatesAtTheirLinkSpeeds) {
  for (Vendor vendor : {Vendor::NVIDIA, Vendor::AMD}) {
    SCOPED_TRACE(vendorName(vendor));
    Rig rig(vendor, 2);
    std::mutex mu;
    std::vector<std::string> labels;
    std::vector<double> live;
    rig.config.on_stress_label = [&](const std::string& label) {
      std::lock_guard<std::mutex> lock(mu);
      labels.push_back(label);
    };
    rig.config.on_live_telemetry = [&](const LiveTelemetry& t) {
      std::lock_guard<std::mutex> lock(mu);
      EXPECT_TRUE(t.has_rate);
      EXPECT_STREQ(t.rate_unit, "GB/s");
      EXPECT_STREQ(t.rate_label, "");
      EXPECT_FALSE(t.has_power);
      live.push_back(t.rate);
    };

    const ModuleResult r = rig.run();
    EXPECT_EQ(r.module, "bandwidth");
    EXPECT_EQ(r.status, Status::Pass);
    ASSERT_EQ(r.per_gpu.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      const GpuModuleResult& slot = r.per_gpu[i];
      EXPECT_EQ(slot.gpu_index, i);
      EXPECT_EQ(slot.status, Status::Pass) << (slot.failure ? slot.failure->context : "");
      EXPECT_EQ(slot.evidence, "");
      EXPECT_NEAR(metricOf(slot, metric::host_to_device_gbps_median), 16.0, 0.05);
      EXPECT_NEAR(metricOf(slot, metric::device_to_host_gbps_median), 16.0, 0.05);
      EXPECT_NEAR(metricOf(slot, metric::device_to_device_gbps_median), 400.0, 1.0);
      EXPECT_EQ(metricOf(slot, metric::host_to_device_copies_per_sample_count), 4);
      EXPECT_EQ(metricOf(slot, metric::device_to_device_copies_per_sample_count), 4);
      EXPECT_EQ(metricOf(slot, metric::buffer_bytes), kBytes);
      EXPECT_EQ(metricOf(slot, metric::bandwidth_copy_words_compared_count), kWords);
      EXPECT_EQ(metricOf(slot, metric::bandwidth_copy_mismatches_count), 0);
      EXPECT_FALSE(has(slot, metric::bandwidth_copy_injected_flag));
      EXPECT_EQ(metricOf(slot, metric::pcie_link_gen_code), 4);
      EXPECT_EQ(metricOf(slot, metric::pcie_link_width_count), 16);
      EXPECT_EQ(metricOf(slot, metric::pcie_link_gen_under_copy_code), 4);
      EXPECT_EQ(metricOf(slot, metric::pcie_link_width_under_copy_count), 16);
      EXPECT_EQ(slot.metrics.size(), 13u);
    }
    EXPECT_EQ(labels.size(), 6u);
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "host -> GPU"), 2);
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "GPU -> host"), 2);
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "on-GPU copy"), 2);
    EXPECT_EQ(live.size(), 6u);
    EXPECT_EQ(rig.machine->leakReport(), std::vector<std::string>{});
  }
}

// The host emulates a copy hundreds of times slower than the card would make it here, yet the
// window plan and the rates are the card's: a 1 MiB copy at 2 MB/s lasts about 0.52 s, so a 1.2 s
// window holds two copies (one warm-up, one timed).
// At a simulated machine's work scale a window holds what fits in 0.12 ms after one calibration copy:
// one copy of 1 MiB at 16 GB/s (65 us) between the host and the card. The rates are the card's as at
// full scale, and the round trip still compares every word.
TEST(BandwidthCheck, AScaledRunTimesOneCopyAWindowAtTheCardsRates) {
  Rig rig(Vendor::NVIDIA, 2);
  rig.config.warmup_iters = 4;
  rig.config.inner_iters = 4;
  rig.config.samples = 3;
  rig.config.work_scale = 1e-4;
  const ModuleResult r = rig.run();
  EXPECT_EQ(r.status, Status::Pass);
  for (const GpuModuleResult& slot : r.per_gpu) {
    ASSERT_EQ(slot.status, Status::Pass) << (slot.failure ? slot.failure->context : "");
    EXPECT_NEAR(metricOf(slot, metric::host_to_device_gbps_median), 16.0, 0.05);
    EXPECT_NEAR(metricOf(slot, metric::device_to_host_gbps_median), 16.0, 0.05);
    EXPECT_NEAR(metricOf(slot, metric::device_to_device_gbps_median), 400.0, 1.0);
    EXPECT_EQ(metricOf(slot, metric::host_to_device_copies_per_sample_count), 1);
    EXPECT_EQ(metricOf(slot, metric::device_to_host_copies_per_sample_count), 1);
    EXPECT_EQ(metricOf(slot, metric::bandwidth_copy_words_compared_count), kWords);
    EXPECT_EQ(metricOf(slot, metric::bandwidth_copy_mismatches_count), 0);
  }
}

// A size of /proc/self/status in bytes: "VmRSS:" what this process holds now, "VmHWM:" the most
// it held since the last `resetPeakResident`.
uint64_t statusBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field))) * 1024;
  }
  ADD_FAILURE() << field << " is not in /proc/self/status";
  return 0;
}
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Four range cards measured together, as on the short form's machine: nothing of their buffers
// costs this computer memory but the pinned buffer a round trip writes, and the round trips take
// two turns, so the run's peak holds at most two cards' host words, not four. Every card still
// compares every word.
TEST(BandwidthCheck, CardsMeasuredTogetherHoldTwoRoundTripsHostWordsAtATime) {
  constexpr uint64_t kBuffer = 64 << 20;
  Rig rig(Vendor::NVIDIA, 4, {}, 16, 1, true, true);
  rig.config.buffer_bytes = kBuffer;
  rig.config.work_scale = 1e-4;
  resetPeakResident();
  const uint64_t before = statusBytes("VmRSS:");
  const ModuleResult r = rig.run();
  const uint64_t peak = statusBytes("VmHWM:");
  ASSERT_EQ(r.status, Status::Pass);
  for (const GpuModuleResult& slot : r.per_gpu) {
    EXPECT_EQ(slot.status, Status::Pass) << (slot.failure ? slot.failure->context : "");
    EXPECT_EQ(metricOf(slot, metric::bandwidth_copy_words_compared_count), kBuffer / 8);
    EXPECT_EQ(metricOf(slot, metric::bandwidth_copy_mismatches_count), 0);
  }
  EXPECT_GE(peak - before, kBuffer);
  EXPECT_LT(peak - before, 3 * kBuffer);
}

TEST(BandwidthCheck, PlansAndTimesInTheCardsTimeHoweverSlowTheHost) {
  Rig rig(Vendor::NVIDIA, 1, {}, 0.002, 1000);
  rig.config.warmup_iters = 4;
  rig.config.inner_iters = 16;
  rig.config.samples = 2;
  const ModuleResult r = rig.run();
  ASSERT_EQ(r.per_gpu[0].status, Status::Pass) << (r.per_gpu[0].failure ? r.per_gpu[0].failure->context : "");
  EXPECT_EQ(metricOf(r.per_gpu[0], metric::host_to_device_copies_per_sample_count), 1);
  EXPECT_NEAR(metricOf(r.per_gpu[0], metric::host_to_device_gbps_median), 0.002, 0.0001);
  EXPECT_NEAR(metricOf(r.per_gpu[0], metric::device_to_host_gbps_median), 0.002, 0.0001);
}

TEST(BandwidthCheck, RatesFollowTheConfiguredHostLink) {
  Rig rig(Vendor::NVIDIA, 1, {}, 3.5);
  const ModuleResult r = rig.run();
  ASSERT_EQ(r.per_gpu[0].status, Status::Pass);
  EXPECT_NEAR(metricOf(r.per_gpu[0], metric::host_to_device_gbps_median), 3.5, 0.01);
  EXPECT_NEAR(metricOf(r.per_gpu[0], metric::device_to_host_gbps_median), 3.5, 0.01);
}

TEST(BandwidthCheck, InjectorFailsTheFirstCardOnly) {
  ScopedEnv inject("XK_BANDWIDTH_INJECT", "0");
  Rig rig(Vendor::NVIDIA, 2);
  const ModuleResult r = rig.run();
  EXPECT_EQ(r.status, Status::Fail);
  const GpuModuleResult& first = r.per_gpu[0];
  EXPECT_EQ(first.status, Status::Fail);
  EXPECT_EQ(first.evidence,
            "SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: word 0 of the copy round trip XOR'd with 0x1 "
            "after the copy back and before the comparison (XK_BANDWIDTH_INJECT)");
  EXPECT_EQ(metricOf(first, metric::bandwidth_copy_injected_flag), 1);
  EXPECT_EQ(metricOf(first, metric::bandwidth_copy_mismatches_count), 1);
  EXPECT_TRUE(has(first, metric::host_to_device_gbps_median));
  EXPECT_EQ(r.per_gpu[1].status, Status::Pass);
  EXPECT_FALSE(has(r.per_gpu[1], metric::bandwidth_copy_injected_flag));
  EXPECT_EQ(rig.machine->leakReport(), std::vector<std::string>{});
}

TEST(BandwidthCheck, InjectorBeyondTheBufferInjectsNothing) {
  ScopedEnv inject("XK_BANDWIDTH_INJECT", "131072:ff");
  Rig rig(Vendor::NVIDIA);
  testing::internal::CaptureStderr();
  const ModuleResult r = rig.run();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("XK_BANDWIDTH_INJECT names word 131072, and the round trip holds 131072 -- nothing was injected"),
            std::string::npos)
      << err;
  EXPECT_EQ(r.per_gpu[0].status, Status::Pass);
  EXPECT_FALSE(has(r.per_gpu[0], metric::bandwidth_copy_injected_flag));
}

// A bit of device_src (the card's first allocation) that always reads the opposite of the pattern.
SimFault stuckAgainstPattern(uint64_t word, int bit) {
  SimFault f;
  f.kind = SimFaultKind::stuck_bit;
  f.address = word * 8 + bit / 8;
  f.bit = bit % 8;
  f.value = ((copyPatternWord(word) >> bit) & 1) ? 0 : 1;
  return f;
}

TEST(BandwidthCheck, CorruptedWordFailsTheCardAndNamesIt) {
  Rig rig(Vendor::NVIDIA, 1, {stuckAgainstPattern(100, 13)});
  const ModuleResult r = rig.run();
  const GpuModuleResult& slot = r.per_gpu[0];
  EXPECT_EQ(slot.status, Status::Fail);
  char expected[200];
  std::snprintf(expected, sizeof expected, "first: word 100 read 0x%016llx, sent 0x%016llx",
                static_cast<unsigned long long>(copyPatternWord(100) ^ (1ull << 13)),
                static_cast<unsigned long long>(copyPatternWord(100)));
  EXPECT_EQ(slot.evidence.rfind("1 of 131072 words came back wrong from the host -> GPU -> GPU -> host round trip; ", 0),
            0u)
      << slot.evidence;
  EXPECT_NE(slot.evidence.find(expected), std::string::npos) << slot.evidence;
  EXPECT_EQ(metricOf(slot, metric::bandwidth_copy_mismatches_count), 1);
  EXPECT_FALSE(slot.failure.has_value());
  EXPECT_EQ(rig.machine->leakReport(), std::vector<std::string>{});
}

TEST(BandwidthCheck, DroppedCopyLeavesWordsNoCopyWrote) {
  // Every copy of one direction moves nothing but takes its time: the rates are measured, and the
  // host reads the device fill (on-card copy dropped) or its own complement (copy back dropped).
  for (CopyKind kind : {CopyKind::DeviceToDevice, CopyKind::DeviceToHost}) {
    SCOPED_TRACE(static_cast<int>(kind));
    SimFault drop;
    drop.kind = SimFaultKind::drop_copy;
    drop.copy_kind = static_cast<int>(kind);
    Rig rig(Vendor::NVIDIA, 1, {drop});
    const ModuleResult r = rig.run();
    const GpuModuleResult& slot = r.per_gpu[0];
    EXPECT_EQ(slot.status, Status::Inconclusive);
    ASSERT_TRUE(slot.failure.has_value());
    EXPECT_EQ(slot.failure->kind, FailureKind::cuda_error);
    EXPECT_EQ(slot.failure->context,
              "the copy round trip left 131072 of 131072 words as no copy wrote them -- a copy of the trip did not "
              "complete, so neither the rates nor the data check are a reading");
    EXPECT_TRUE(slot.metrics.empty());
    EXPECT_EQ(rig.machine->leakReport(), std::vector<std::string>{});
  }
}

TEST(BandwidthCheck, HostLinkRateAboveThePcieCeilingIsNoReading) {
  // gen 1 x4 carries 1 GB/s; the simulated link moves 16.
  Rig rig(Vendor::NVIDIA, 2);
  rig.setLink(0, pcieLink(1, 4));
  PcieLinkReading unified_card_link = pcieLink(1, 4);
  rig.setLink(1, unified_card_link);
  rig.cards[1].props.integrated = true;
  const ModuleResult r = rig.run();

  const GpuModuleResult& dedicated = r.per_gpu[0];
  EXPECT_EQ(dedicated.status, Status::Inconclusive);
  ASSERT_TRUE(dedicated.failure.has_value());
  EXPECT_EQ(dedicated.failure->kind, FailureKind::cuda_error);
  EXPECT_EQ(dedicated.failure->context,
            "host-to-GPU copy rate 16.00 GB/s is above the 1.00 GB/s its PCIe link can carry -- the timing, not the "
            "link");
  EXPECT_TRUE(dedicated.metrics.empty());

  // Unified memory is not held against the PCIe link; its link keys are still written.
  EXPECT_EQ(r.per_gpu[1].status, Status::Pass);
  EXPECT_EQ(metricOf(r.per_gpu[1], metric::pcie_link_gen_code), 1);
  EXPECT_EQ(rig.machine->leakReport(), std::vector<std::string>{});
}

TEST(BandwidthCheck, WrongWordsStayFailWhenTheRatesAreAboveTheCeiling) {
  Rig rig(Vendor::NVIDIA, 1, {stuckAgainstPattern(7, 0)});
  rig.setLink(0, pcieLink(1, 4));
  const ModuleResult r = rig.run();
  const GpuModuleResult& slot = r.per_gpu[0];
  EXPECT_EQ(slot.status, Status::Fail);
  EXPECT_EQ(slot.evidence.rfind("1 of 131072 words came back wrong", 0), 0u) << slot.evidence;
  EXPECT_NE(slot.evidence.find("; host-to-GPU copy rate 16.00 GB/s is above the 1.00 GB/s its PCIe link can carry"),
            std::string::npos)
      << slot.evidence;
  for (uint16_t id : {metric::host_to_device_gbps_median, metric::device_to_host_gbps_median,
                      metric::device_to_device_gbps_median, metric::host_to_device_copies_per_sample_count}) {
    EXPECT_FALSE(has(slot, id)) << metricName(id);
  }
  EXPECT_EQ(metricOf(slot, metric::bandwidth_copy_mismatches_count), 1);
  EXPECT_EQ(metricOf(slot, metric::bandwidth_copy_words_compared_count), kWords);
}

TEST(BandwidthCheck, CardWithoutTelemetryWritesNoLinkKeys) {
  Rig rig(Vendor::NVIDIA);
  rig.cards[0].telemetry = nullptr;
  const ModuleResult r = rig.run();
  const GpuModuleResult& slot = r.per_gpu[0];
  EXPECT_EQ(slot.status, Status::Pass);
  for (uint16_t id : {metric::pcie_link_gen_code, metric::pcie_link_width_count, metric::pcie_link_gen_under_copy_code,
                      metric::pcie_link_width_under_copy_count}) {
    EXPECT_FALSE(has(slot, id)) << metricName(id);
  }
  EXPECT_EQ(slot.metrics.size(), 9u);
}

TEST(BandwidthCheck, NoSamplesPublishesZeroRates) {
  Rig rig(Vendor::NVIDIA);
  rig.config.samples = 0;
  const ModuleResult r = rig.run();
  EXPECT_EQ(r.per_gpu[0].status, Status::Pass);
  EXPECT_EQ(metricOf(r.per_gpu[0], metric::host_to_device_gbps_median), 0);
  EXPECT_EQ(metricOf(r.per_gpu[0], metric::device_to_device_gbps_median), 0);
}

SimFault failing(const char* call, uint64_t nth) {
  SimFault f;
  f.kind = SimFaultKind::call_fails;
  f.call = simCallName(call);
  f.status = gpu_status::kUnknown;
  f.nth = nth;
  return f;
}

TEST(BandwidthCheck, EveryFailedCallIsInconclusiveWithItsTextAndReleasesEverything) {
  struct Case {
    const char* call;
    uint64_t nth;
    const char* context;
  } cases[] = {
      {"cudaSetDevice", 1, "cudaSetDevice(cudaOrdinal(gpu)): unknown error"},
      {"cudaMalloc", 1, "device_src.allocate(bytes): unknown error"},
      {"cudaMalloc", 2, "device_dst.allocate(bytes): unknown error"},
      {"cudaHostAlloc", 1, "host.allocate(bytes): unknown error"},
      {"cudaHostAlloc", 2, "latch.allocate(1, cudaHostAllocPortable | cudaHostAllocMapped): unknown error"},
      {"cudaGetDeviceProperties", 1,
       "cudaDeviceGetAttribute(&clock_khz, cudaDevAttrClockRate, cudaOrdinal(gpu)): unknown error"},
      {"cudaStreamCreate", 1, "cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking): unknown error"},
      {"cudaEventCreate", 1, "cudaEventCreate(&start): unknown error"},
      {"cudaEventCreate", 2, "cudaEventCreate(&stop): unknown error"},
      {"cudaMemset", 1, "cudaMemset(device_src.get(), 1, bytes): unknown error"},
      {"cudaMemset", 2, "cudaMemset(device_dst.get(), 0, bytes): unknown error"},
      {"cudaMemcpyAsync", 1, "cudaMemcpyAsync(dst, src, bytes, kind, stream): unknown error"},
      {"cudaStreamQuery", 1, "cudaStreamSynchronize(stream): unknown error"},
      {"cudaLaunchKernel", 2, "cudaGetLastError(): unknown error"},
      {"cudaEventRecord", 1, "cudaEventRecord(start, stream): unknown error"},
      {"cudaEventRecord", 2, "cudaEventRecord(stop, stream): unknown error"},
      {"cudaMemset", 3, "cudaMemset(device_src, kCopyCheckFill, bytes): unknown error"},
      {"cudaMemset", 4, "cudaMemset(device_dst, kCopyCheckFill, bytes): unknown error"},
      {"cudaDeviceSynchronize", 1, "cudaDeviceSynchronize(): unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    Rig rig(Vendor::NVIDIA, 1, {failing(c.call, c.nth)});
    const ModuleResult r = rig.run();
    const GpuModuleResult& slot = r.per_gpu[0];
    EXPECT_EQ(slot.status, Status::Inconclusive);
    ASSERT_TRUE(slot.failure.has_value());
    EXPECT_EQ(slot.failure->kind, FailureKind::cuda_error);
    EXPECT_EQ(slot.failure->context, c.context);
    EXPECT_TRUE(slot.metrics.empty());
    EXPECT_EQ(rig.machine->leakReport(), std::vector<std::string>{});
  }
}

TEST(BandwidthCheck, CopiesThatNeverCompleteEndTheCardOnADeadline) {
  test::ManualClock manual;
  test::ScopedClock scoped(manual);
  SimFault hang;
  hang.kind = SimFaultKind::hang;
  hang.kernel = "spinKernel";
  hang.nth = 1;
  Rig rig(Vendor::NVIDIA, 1, {hang}, 16, 1, false);
  const int64_t started = manual.nowMs();
  const ModuleResult r = rig.run();
  // One deadline: the directions after the hung one are not started.
  EXPECT_LT(manual.nowMs() - started, 2 * kCopyWaitDeadlineMs);
  const GpuModuleResult& slot = r.per_gpu[0];
  EXPECT_EQ(slot.status, Status::Inconclusive);
  ASSERT_TRUE(slot.failure.has_value());
  EXPECT_EQ(slot.failure->kind, FailureKind::timeout);
  EXPECT_EQ(slot.failure->context,
            "cudaStreamSynchronize(stream): the card's copies did not complete within 60 s -- the card stopped "
            "answering, so no reading was taken");
  EXPECT_TRUE(slot.metrics.empty());
  // The hung card's memory is left to the process: freeing it would wait on the hung copies.
  EXPECT_FALSE(rig.machine->leakReport().empty());
  rig.machine->releaseHangs();
}

}  // namespace
}  // namespace xk::bandwidth_check_test
