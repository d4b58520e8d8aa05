#include "modules/transfer/nccl_module.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "core/check_environment.h"
#include "core/clock.h"
#include "core/metric_catalog.h"
#include "core/nccl_inject.h"
#include "hal/runtime/card_runtime.h"
#include "modules/card_ordinal.h"
#include "modules/check_toolkit.h"
#include "modules/gpu_owners.h"
#include "modules/step_specs.h"
#include "modules/transfer/allreduce_kernels.h"
#include "modules/transfer/allreduce_tally.h"
#include "modules/transfer/copy_plan.h"
#include "modules/transfer/nvlink_snapshot.h"

namespace xk {

namespace {

constexpr uint64_t kDefaultMessageBytes = 0x4000000;
constexpr const char* kOneCardText = "nccl needs >= 2 GPUs (no fabric to exercise on one)";
// The completion wait spins for this long before it sleeps between queries.
constexpr int64_t kSpinNs = 5'000'000;

// One card's device objects; released at the tear-down unless a collective that could not be
// aborted may still use them.
struct CardObjects {
  explicit CardObjects(GpuRuntime& rt) : send(rt), recv(rt), counters(rt) {}
  DeviceBuffer<float> send;
  DeviceBuffer<float> recv;
  DeviceBuffer<NcclCounts> counters;
  GpuStream stream = nullptr;
};

// Corrupts element `at` of `count` elements of `out` on the current card by XOR with `mask`,
// except when it holds `skip`.
Result<Unit> injectElement(GpuRuntime& rt, float* out, uint64_t count, int64_t at, uint32_t mask, const float* skip,
                           bool& injected) {
  injected = false;
  if (at < 0 || static_cast<uint64_t>(at) >= count) return Unit{};
  uint32_t bits = 0;
  if (int st = rt.memcpy(&bits, out + at, sizeof bits, CopyKind::DeviceToHost)) {
    return gpuCallError(rt, "cudaMemcpy(&value, out + at, sizeof(T), cudaMemcpyDeviceToHost)", st);
  }
  if (skip != nullptr) {
    uint32_t skip_bits = 0;
    std::memcpy(&skip_bits, skip, sizeof skip_bits);
    if (bits == skip_bits) return Unit{};
  }
  const uint32_t bad = bits ^ mask;
  if (int st = rt.memcpy(out + at, &bad, sizeof bad, CopyKind::HostToDevice)) {
    return gpuCallError(rt, "cudaMemcpy(out + at, &bad, sizeof(T), cudaMemcpyHostToDevice)", st);
  }
  injected = true;
  return Unit{};
}

// The run state of one all-reduce check; card j is rank j.
class AllReduceRun {
 public:
  AllReduceRun(GpuRuntime& rt, const TestConfig& config, const std::vector<GpuContext>& cards,
               CollectiveLibrary& lib, const NcclInject& inject)
      : m_rt(rt), m_config(config), m_cards(cards), m_lib(lib), m_inject(inject), m_count(cards.size()) {
    const uint64_t bytes = config.nccl_message_bytes == 0 ? kDefaultMessageBytes : config.nccl_message_bytes;
    m_n = bytes / sizeof(float);
    for (const GpuContext& gpu : cards) {
      m_ordinals.push_back(cudaOrdinal(gpu));
      m_gpu_indices.push_back(gpu.index);
    }
    m_comms.assign(m_count, nullptr);
    m_card_errors.assign(m_count, "");
    m_tallies.assign(m_count, AllReduceTally{});
    m_before.assign(m_count, NvLinkSnapshot{});
    m_suffix = " (NCCL " + ncclVersionText(lib.version) + ")";
  }

  ModuleResult run();

 private:
  bool initCommunicators(ModuleResult& result);
  void setUp();
  bool runIteration(double& seconds);
  bool writeOperands(uint64_t a);
  bool allReduceGroup();
  void compareAllReduce(uint64_t a);
  void injectSelfTest();
  void judgeCards(ModuleResult& result);
  void tearDown();
  std::string selfTestText() const;
  // Launches `kernel` with each card's arguments on its stream; a status per card.
  template <typename Args, typename MakeArgs>
  std::vector<int> launchOnEveryCard(const KernelInfo& kernel, MakeArgs make);

  GpuRuntime& m_rt;
  const TestConfig& m_config;
  const std::vector<GpuContext>& m_cards;
  CollectiveLibrary& m_lib;
  NcclInject m_inject;
  size_t m_count;
  uint64_t m_n = 0;
  std::vector<int> m_ordinals;
  std::vector<int32_t> m_gpu_indices;
  std::vector<nccl::Comm> m_comms;
  std::vector<std::unique_ptr<CardObjects>> m_objects;
  std::vector<std::string> m_card_errors;
  std::string m_group_error;
  std::vector<AllReduceTally> m_tallies;
  std::vector<NvLinkSnapshot> m_before;
  std::string m_suffix;
  bool m_setup_ok = true;
  bool m_iterations_ok = false;
  bool m_timed_out = false;
  bool m_comms_made = false;
  bool m_answer_injected = false;
  bool m_input_injected = false;
  bool m_any_injected = false;
  uint64_t m_next = 0;  // the number of the next all-reduce
  int64_t m_timed_iterations = 0;
  double m_timed_total = 0;
  double m_slowest = 0;
  double m_sustained_s = 0;
};

template <typename Args, typename MakeArgs>
std::vector<int> AllReduceRun::launchOnEveryCard(const KernelInfo& kernel, MakeArgs make) {
  std::vector<int> status(m_count, gpu_status::kSuccess);
  for (size_t j = 0; j < m_count; ++j) {
    status[j] = m_rt.setDevice(m_ordinals[j]);
    if (status[j] != gpu_status::kSuccess) continue;
    m_rt.getLastError();
    LaunchShape shape{{kAllReduceBlocks, 1, 1}, {kAllReduceThreads, 1, 1}, 0, m_objects[j]->stream};
    const Args args = make(j);
    const int launched = m_rt.launch(kernel, shape, args);
    const int last = m_rt.getLastError();
    status[j] = launched != gpu_status::kSuccess ? launched : last;
  }
  for (size_t j = 0; j < m_count; ++j) {
    if (status[j] != gpu_status::kSuccess) continue;
    status[j] = m_rt.setDevice(m_ordinals[j]);
    if (status[j] == gpu_status::kSuccess) status[j] = m_rt.streamSynchronize(m_objects[j]->stream);
  }
  return status;
}

bool AllReduceRun::writeOperands(uint64_t a) {
  const std::vector<int> status = launchOnEveryCard<OperandArgs>(kOperandKernel, [&](size_t j) {
    CardObjects& o = *m_objects[j];
    return OperandArgs{o.send.get(), o.recv.get(), m_n, static_cast<uint32_t>(j), a, o.counters.get()};
  });
  bool ok = true;
  for (size_t j = 0; j < m_count; ++j) {
    if (status[j] == gpu_status::kSuccess) continue;
    keepFirstError(m_card_errors[j], "operands of all-reduce " + std::to_string(a) + ": " + gpuErrorText(m_rt, status[j]));
    m_setup_ok = false;
    ok = false;
  }
  return ok;
}

bool AllReduceRun::allReduceGroup() {
  if (int st = m_lib.ncclGroupStart()) {
    keepFirstError(m_group_error, "ncclGroupStart: " + ncclErrorText(m_lib, st));
    return false;
  }
  bool ok = true;
  for (size_t j = 0; j < m_count; ++j) {
    CardObjects& o = *m_objects[j];
    if (int st = m_lib.ncclAllReduce(o.send.get(), o.recv.get(), static_cast<size_t>(m_n), nccl::kFloat32, nccl::kSum,
                                     m_comms[j], o.stream)) {
      keepFirstError(m_card_errors[j], "ncclAllReduce: " + ncclErrorText(m_lib, st));
      ok = false;
    }
  }
  if (int st = m_lib.ncclGroupEnd()) {
    keepFirstError(m_group_error, "ncclGroupEnd: " + ncclErrorText(m_lib, st));
    ok = false;
  }

  Clock& clk = clock();
  const int64_t start = clk.nowNs();
  // The spin phase is real time: a short all-reduce is not kept waiting for a sleep, whatever
  // clock the deadline runs on.
  const auto spin_until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kSpinNs);
  for (size_t j = 0; j < m_count && !m_timed_out; ++j) {
    if (int st = m_rt.setDevice(m_ordinals[j])) {
      keepFirstError(m_card_errors[j], "cudaSetDevice: " + gpuErrorText(m_rt, st));
      ok = false;
    }
    for (;;) {
      const int st = m_rt.streamQuery(m_objects[j]->stream);
      if (st == gpu_status::kSuccess) break;
      if (st != gpu_status::kNotReady) {
        keepFirstError(m_card_errors[j], "the all-reduce stream: " + gpuErrorText(m_rt, st));
        m_rt.getLastError();
        ok = false;
        break;
      }
      const int64_t now = clk.nowNs();
      if (now - start >= kAllReduceDeadlineNs) {
        m_timed_out = true;
        break;
      }
      if (std::chrono::steady_clock::now() < spin_until) {
        std::this_thread::yield();
      } else {
        clk.sleepMs(1);
      }
    }
  }
  if (!m_timed_out) return ok;
  for (nccl::Comm& comm : m_comms) {
    if (comm != nullptr && m_lib.ncclCommAbort != nullptr) m_lib.ncclCommAbort(comm);
    comm = nullptr;
  }
  return false;
}

void AllReduceRun::injectSelfTest() {
  if (m_rt.setDevice(m_ordinals[0]) != gpu_status::kSuccess) return;
  CardObjects& o = *m_objects[0];
  const float skip = kAllReduceUnwritten;
  (void)injectElement(m_rt, o.recv.get(), m_n, m_inject.element, m_inject.mask, &skip, m_answer_injected);
  (void)injectElement(m_rt, o.send.get(), m_n, m_inject.element, m_inject.mask, nullptr, m_input_injected);
  m_any_injected = m_answer_injected || m_input_injected;
  if (m_answer_injected && m_input_injected) return;
  const char* part = m_answer_injected ? "input" : m_input_injected ? "answer" : "answer or its input";
  std::fprintf(stderr,
               "XK_NCCL_INJECT names element %lld of an all-reduce of %zu: past the message, never written, or the "
               "card refused the copy -- nothing was injected into its %s, so a clean result there proves nothing "
               "about the detector.\n",
               static_cast<long long>(m_inject.element), static_cast<size_t>(m_n), part);
}

void AllReduceRun::compareAllReduce(uint64_t a) {
  const std::vector<int> launched = launchOnEveryCard<CompareArgs>(kCompareKernel, [&](size_t j) {
    CardObjects& o = *m_objects[j];
    return CompareArgs{o.send.get(), o.recv.get(), m_n, static_cast<uint32_t>(j), static_cast<uint32_t>(m_count), a,
                       o.counters.get()};
  });
  std::vector<int> status = launched;
  std::vector<NcclCounts> totals(m_count, NcclCounts{});
  for (size_t j = 0; j < m_count; ++j) {
    if (status[j] != gpu_status::kSuccess) continue;
    status[j] = m_rt.setDevice(m_ordinals[j]);
    if (status[j] == gpu_status::kSuccess) {
      status[j] = m_rt.memcpy(&totals[j], m_objects[j]->counters.get(), sizeof(NcclCounts), CopyKind::DeviceToHost);
    }
  }
  bool all_written = true;
  for (size_t j = 0; j < m_count; ++j) {
    all_written = all_written && status[j] == gpu_status::kSuccess && totals[j].written - m_tallies[j].last.written == m_n;
  }
  for (size_t j = 0; j < m_count; ++j) {
    if (status[j] != gpu_status::kSuccess) {
      keepFirstError(m_tallies[j].note,
                     "comparison of all-reduce " + std::to_string(a) + ": " + gpuErrorText(m_rt, status[j]));
    } else {
      m_tallies[j].addComparison(totals[j], m_n, a, all_written);
    }
  }
}

bool AllReduceRun::runIteration(double& seconds) {
  const uint64_t a = m_next++;
  if (!writeOperands(a)) return false;
  const int64_t t0 = clock().nowNs();
  const bool done = allReduceGroup();
  seconds = static_cast<double>(clock().nowNs() - t0) / 1e9;
  if (!done) return false;
  if (a == 0 && m_inject.armed()) injectSelfTest();
  compareAllReduce(a);
  return true;
}

bool AllReduceRun::initCommunicators(ModuleResult& result) {
  const int st = m_lib.ncclCommInitAll(m_comms.data(), static_cast<int>(m_count), m_ordinals.data());
  if (st == nccl::kSuccess) {
    m_comms_made = true;
    return true;
  }
  for (size_t j = 0; j < m_count; ++j) {
    if (m_rt.setDevice(m_ordinals[j]) == gpu_status::kSuccess) m_rt.getLastError();
  }
  const std::string context = "ncclCommInitAll failed: " + ncclErrorText(m_lib, st) + m_suffix;
  for (GpuModuleResult& slot : result.per_gpu) {
    slot.status = Status::Inconclusive;
    slot.evidence = "the collective could not set up its communicators (fabric/peer init)";
    slot.failure = Error{FailureKind::cuda_error, context};
  }
  m_comms.assign(m_count, nullptr);
  return false;
}

void AllReduceRun::setUp() {
  for (size_t j = 0; j < m_count; ++j) m_objects.push_back(std::make_unique<CardObjects>(m_rt));
  for (size_t j = 0; j < m_count && m_setup_ok; ++j) {
    CardObjects& o = *m_objects[j];
    auto fail = [&](const char* prefix, int st) {
      keepFirstError(m_card_errors[j], prefix + gpuErrorText(m_rt, st));
      m_setup_ok = false;
    };
    if (int st = m_rt.setDevice(m_ordinals[j])) {
      fail("cudaSetDevice: ", st);
    } else if (int st2 = o.send.allocate(m_n)) {
      fail("send buffer allocation: ", st2);
    } else if (int st3 = o.recv.allocate(m_n)) {
      fail("receive buffer allocation: ", st3);
    } else if (int st4 = o.counters.allocate(1)) {
      fail("comparison counters allocation: ", st4);
    } else if (int st5 = m_rt.memset(o.counters.get(), 0, sizeof(NcclCounts))) {
      fail("comparison counters reset: ", st5);
    } else if (int st6 = m_rt.streamCreate(&o.stream)) {
      fail("cudaStreamCreate: ", st6);
    }
  }
}

std::string AllReduceRun::selfTestText() const {
  const char* part = m_answer_injected && m_input_injected ? "answer to the first all-reduce and of its input"
                     : m_answer_injected                   ? "answer to the first all-reduce"
                                                           : "input to the first all-reduce";
  char text[288];
  std::snprintf(text, sizeof text,
                "SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: element %lld of this card's %s XOR'd "
                "with 0x%x on the card, before its comparison (XK_NCCL_INJECT)",
                static_cast<long long>(m_inject.element), part, m_inject.mask);
  return text;
}

void AllReduceRun::judgeCards(ModuleResult& result) {
  const double bytes = 4.0 * static_cast<double>(m_n);
  const double factor = 2.0 * static_cast<double>(m_count - 1) / static_cast<double>(m_count);
  double algorithm = 0, bus = 0, floor = 0;
  if (m_timed_total > 0) {
    algorithm = static_cast<double>(m_timed_iterations) * bytes / m_timed_total / 1e9;
    bus = algorithm * factor;
    floor = m_slowest > 0 ? bytes / m_slowest / 1e9 * factor : 0;
  }
  const bool sustained = m_config.nccl_seconds > 0;
  bool no_unwritten = true;
  for (const AllReduceTally& t : m_tallies) no_unwritten = no_unwritten && t.unwritten == 0;

  for (size_t j = 0; j < m_count; ++j) {
    GpuModuleResult& slot = result.per_gpu[j];
    const AllReduceTally& tally = m_tallies[j];
    const bool self_test = m_any_injected && j == 0;
    if (m_iterations_ok) {
      GpuModuleResult& r = slot;
      const bool judged = tally.wrong > 0 || tally.input_changed > 0 ||
                          (tally.note.empty() && tally.compared > 0 && tally.unwritten == 0);
      setMetricIf(r.metrics, metric::allreduce_bus_bandwidth_gbps_mean, no_unwritten, Measurement(bus));
      setMetricIf(r.metrics, metric::allreduce_algorithm_bandwidth_gbps_mean, no_unwritten, Measurement(algorithm));
      setMetricIf(r.metrics, metric::allreduce_mismatches_count, judged && tally.compared > tally.unwritten_iterations,
                  Measurement(static_cast<double>(tally.wrong)));
      setMetricIf(r.metrics, metric::allreduce_checked_count, judged, Measurement(static_cast<double>(tally.compared)));
      setMetricIf(r.metrics, metric::allreduce_input_changed_count, judged,
                  Measurement(static_cast<double>(tally.input_changed)));
      setMetricIf(r.metrics, metric::allreduce_message_bytes, true, Measurement(bytes));
      setMetricIf(r.metrics, metric::nccl_injected_flag, self_test, Measurement(1.0));
      setMetricIf(r.metrics, metric::allreduce_bus_bandwidth_gbps_floor, sustained && no_unwritten, Measurement(floor));
      setMetricIf(r.metrics, metric::allreduce_sustained_s, sustained, Measurement(m_sustained_s));
      setMetricIf(r.metrics, metric::allreduce_sustained_timed_s, sustained, Measurement(m_timed_total));
      setMetricIf(r.metrics, metric::allreduce_sustained_asked_s, sustained, Measurement(m_config.nccl_seconds));
      setMetricIf(r.metrics, metric::allreduce_iterations_count, sustained,
                  Measurement(static_cast<double>(m_timed_iterations)));
      const NvLinkDelta delta = nvlinkRecoveryDelta(m_before[j], nvlinkRecoverySnapshot(m_cards[j].telemetry));
      setMetricIf(r.metrics, metric::nvlink_fault_delta_count, delta.valid, Measurement(static_cast<double>(delta.delta)));
      const AllReduceVerdict v =
          judgeAllReduceCard(tally, delta.valid && delta.delta > 0 ? Status::Warning : Status::Pass);
      r.status = v.status;
      r.evidence = self_test ? selfTestText() : v.evidence;
      if (!v.failure_text.empty()) r.failure = Error{FailureKind::cuda_error, v.failure_text + m_suffix};
      continue;
    }
    slot.status = Status::Inconclusive;
    std::string evidence;
    if (m_timed_out) {
      evidence = m_lib.ncclCommAbort != nullptr
                     ? "all-reduce TIMED OUT (wedged fabric/link?); comms aborted"
                     : "all-reduce TIMED OUT (wedged fabric/link?); the library has no ncclCommAbort, so the comms "
                       "could not be aborted and were left as they were";
      slot.failure = Error{FailureKind::timeout, "NCCL all-reduce did not complete within 120 s" + m_suffix};
    } else {
      evidence = m_setup_ok ? "all-reduce did not complete" : "the collective could not be set up";
      const char* prefix = m_setup_ok ? "NCCL all-reduce failed: " : "collective setup failed: ";
      slot.failure = Error{FailureKind::cuda_error,
                           callFailureText(prefix, m_group_error, m_card_errors, m_gpu_indices, j) + m_suffix};
    }
    if (self_test) {
      evidence = selfTestText() + "; then " + evidence;
    } else if (tally.wrong > 0 || tally.input_changed > 0) {
      evidence += "; before that, " + mismatchText(tally);
    }
    slot.evidence = evidence;
  }
}

void AllReduceRun::tearDown() {
  // A collective that timed out and could not be aborted may still use the streams and buffers:
  // they are left to the process's end rather than freed under it.
  const bool leak = m_timed_out && m_lib.ncclCommAbort == nullptr;
  if (leak) {
    // Kept where the process can still reach them, never released.
    static std::mutex kept_mu;
    static auto* kept = new std::vector<std::unique_ptr<CardObjects>>();
    std::lock_guard<std::mutex> lock(kept_mu);
    for (std::unique_ptr<CardObjects>& o : m_objects) kept->push_back(std::move(o));
    m_objects.clear();
    return;
  }
  for (size_t j = 0; j < m_objects.size(); ++j) {
    if (m_objects[j]->stream == nullptr) continue;
    if (m_rt.setDevice(m_ordinals[j]) == gpu_status::kSuccess) m_rt.streamDestroy(m_objects[j]->stream);
    m_objects[j]->stream = nullptr;
  }
  for (nccl::Comm& comm : m_comms) {
    if (comm != nullptr) m_lib.ncclCommDestroy(comm);
    comm = nullptr;
  }
  for (size_t j = 0; j < m_objects.size(); ++j) {
    if (m_rt.setDevice(m_ordinals[j]) != gpu_status::kSuccess) continue;
    m_objects[j].reset();
  }
  m_objects.clear();
}

ModuleResult AllReduceRun::run() {
  ModuleResult result;
  result.module = ncclStep().name;
  result.status = Status::Inconclusive;
  for (size_t j = 0; j < m_count; ++j) {
    GpuModuleResult slot;
    slot.gpu_index = m_gpu_indices[j];
    result.per_gpu.push_back(slot);
  }

  std::vector<std::string> capabilities;
  for (const GpuContext& gpu : m_cards) {
    if (gpu.props.vendor == Vendor::NVIDIA) capabilities.push_back(gpu.props.compute_capability);
  }
  const std::string refusal = ncclCapabilityRefusal(m_lib.version, capabilities);
  if (!refusal.empty()) {
    for (GpuModuleResult& slot : result.per_gpu) {
      slot.status = Status::Inconclusive;
      slot.evidence = "not run: the NCCL library on this computer cannot run on these cards";
      slot.failure = Error{FailureKind::unsupported, refusal};
    }
    result.status = worstStatus(result.per_gpu);
    return result;
  }
  if (!initCommunicators(result)) {
    result.status = worstStatus(result.per_gpu);
    return result;
  }

  try {
    setUp();
    for (size_t j = 0; j < m_count; ++j) m_before[j] = nvlinkRecoverySnapshot(m_cards[j].telemetry);
    m_iterations_ok = m_setup_ok;
    const int32_t warm_ups = warmUpIterations(m_config);
    for (int32_t i = 0; i < warm_ups && m_iterations_ok; ++i) {
      double seconds = 0;
      m_iterations_ok = runIteration(seconds);
    }
    if (m_iterations_ok) {
      const int64_t start = clock().nowNs();
      const bool sustained = m_config.nccl_seconds > 0;
      const double asked = static_cast<double>(m_config.nccl_seconds);
      auto wall = [&] { return static_cast<double>(clock().nowNs() - start) / 1e9; };
      while (sustained ? (m_timed_total < asked && wall() < 4 * asked) : m_timed_iterations < m_config.inner_iters) {
        double seconds = 0;
        if (!runIteration(seconds)) {
          m_iterations_ok = false;
          break;
        }
        m_timed_total += seconds;
        m_slowest = std::max(m_slowest, seconds);
        ++m_timed_iterations;
      }
      if (sustained) m_sustained_s = wall();
    }
    judgeCards(result);
  } catch (const std::exception& e) {
    for (size_t j = 0; j < m_count; ++j) noteHostException(result.per_gpu[j], m_gpu_indices[j], e.what());
  } catch (...) {
    for (size_t j = 0; j < m_count; ++j) {
      noteHostException(result.per_gpu[j], m_gpu_indices[j], "unknown exception in nccl module");
    }
  }
  tearDown();
  result.status = worstStatus(result.per_gpu);
  return result;
}

}  // namespace

ModuleResult inconclusiveForAll(const std::vector<GpuContext>& cards, const std::string& text) {
  ModuleResult result;
  result.module = ncclStep().name;
  result.status = Status::Inconclusive;
  for (const GpuContext& gpu : cards) {
    GpuModuleResult slot;
    slot.gpu_index = gpu.index;
    slot.status = Status::Inconclusive;
    slot.evidence = text;
    result.per_gpu.push_back(slot);
  }
  return result;
}

std::string ncclVersionText(int32_t v) {
  if (v <= 0) return "unknown";
  const int32_t patch = v % 100;
  int32_t major = 0;
  int32_t minor = 0;
  if (v >= 10000) {
    major = v / 10000;
    minor = v / 100 - major * 100;
  } else {
    major = v / 1000;
    minor = v / 100 - major * 10;
  }
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::string ncclCapabilityRefusal(int32_t version, const std::vector<std::string>& capabilities) {
  if (version < 1 || version > 22601) return "";
  for (const std::string& cc : capabilities) {
    if (cc.size() >= 3 && cc.rfind("12.", 0) == 0) {
      return "NCCL " + ncclVersionText(version) + " cannot run on compute capability " + cc +
             " cards; NCCL 2.26.2 or newer, built for CUDA 12.8 or later, is needed";
    }
  }
  return "";
}

std::string missingCollectiveText(Vendor vendor, const std::string& reason) {
  if (vendor == Vendor::AMD) {
    return "no RCCL all-reduce: this version runs the all-reduce check through NCCL on NVIDIA cards only, so no "
           "collective library was opened for these cards";
  }
  std::string text = "no NCCL library could be opened (the Linux packages carry one)";
  if (!reason.empty()) text += ": " + reason;
  return text;
}

ModuleResult runAllReduce(GpuRuntime& rt, const TestConfig& config, const std::vector<GpuContext>& cards,
                          const CollectiveOpener& open) {
  if (cards.size() < 2) return inconclusiveForAll(cards, kOneCardText);
  const NcclInject inject = parseNcclInject(checkEnv(kNcclInjectVariable));
  const Vendor vendor = cards.front().props.vendor;
  std::string reason;
  std::unique_ptr<CollectiveLibrary> lib = open(vendor, reason);
  if (!lib) return inconclusiveForAll(cards, missingCollectiveText(vendor, reason));
  AllReduceRun run(rt, config, cards, *lib, inject);
  return run.run();
}

}  // namespace xk

namespace xk::cuda {

std::string NcclModule::name() const { return ncclStep().name; }

ModuleResult NcclModule::run(const TestConfig& config, const std::vector<GpuContext>& cards) {
  return runAllReduce(runtimeOf(cards, Vendor::NVIDIA), config, cards,
                      [](Vendor vendor, std::string& reason) { return openCollectiveLibrary(vendor, reason); });
}

}  // namespace xk::cuda

namespace xk::rocm {

std::string NcclModule::name() const { return ncclStep().name; }

ModuleResult NcclModule::run(const TestConfig& config, const std::vector<GpuContext>& cards) {
  return runAllReduce(runtimeOf(cards, Vendor::AMD), config, cards,
                      [](Vendor vendor, std::string& reason) { return openCollectiveLibrary(vendor, reason); });
}

}  // namespace xk::rocm
