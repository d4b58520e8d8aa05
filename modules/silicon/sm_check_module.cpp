/*
 * Runs the per-SM arithmetic check on NVIDIA cards and turns its device counters into metrics, a
 * status and evidence. SmCheckModule::run hands each card to runSmCheck, which sizes the counters
 * by SM id, presets them, computes the expected words on the host, launches the kernel and waits
 * for it. The counters then go through summarizeSmCheck and judgeSmCoverage, in that order. A
 * failed runtime call in the main path leaves early with an error, while a failed id probe just
 * falls back to the driver's SM count.
 */
#include "modules/silicon/sm_check_module.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "core/metric_catalog.h"
#include "core/sm_inject.h"
#include "hal/runtime/card_runtime.h"
#include "modules/card_ordinal.h"
#include "modules/card_workers.h"
#include "modules/check_toolkit.h"
#include "modules/compute/host_fma.h"
#include "modules/gpu_owners.h"
#include "modules/common/sm_check_kernel.h"
#include "modules/silicon/sm_check_verdict.h"
#include "modules/step_specs.h"

namespace xk {

namespace {

// Above this many SM ids the card's answer is not believed and the SM count stands.
constexpr int kMaxSmSlots = 4096;

// Every counter of one card's check.
struct SmCheckBuffers {
  // Ties the buffers to one runtime; each still needs its own allocate call, whose status
  // runSmCheck tests.
  explicit SmCheckBuffers(GpuRuntime& rt)
      : exec(rt), fail(rt), hits(rt), round_fail(rt), round_hits(rt), round_wrong(rt) {}
  DeviceBuffer<uint32_t> exec;
  DeviceBuffer<uint32_t> fail;
  DeviceBuffer<uint32_t> hits;
  DeviceBuffer<uint32_t> round_fail;
  DeviceBuffer<uint32_t> round_hits;
  DeviceBuffer<uint32_t> round_wrong;
};

// How many SM ids the card uses, or 0 when it could not say. Nothing of it is reported.
uint32_t probeSmIdCount(GpuRuntime& rt) {
  DeviceBuffer<uint32_t> word(rt);
  if (word.allocate(1) != gpu_status::kSuccess) {
    rt.getLastError();
    return 0;
  }
  // Reading the last error also resets it, as cudaGetLastError does, so an error left from earlier
  // is not taken for a failure of this launch.
  rt.getLastError();
  rt.launch(kSmSlotCountKernel, LaunchShape{Dim3{1, 1, 1}, Dim3{1, 1, 1}, 0, nullptr}, SmSlotCountArgs{word.get()});
  uint32_t count = 0;
  // The order counts: the launch must have been accepted and the kernel finished before the word
  // is copied. A failure at any point gives 0, which runSmCheck rejects because it is below its SM
  // count.
  if (rt.getLastError() != gpu_status::kSuccess || rt.deviceSynchronize() != gpu_status::kSuccess ||
      rt.memcpy(&count, word.get(), sizeof count, CopyKind::DeviceToHost) != gpu_status::kSuccess) {
    count = 0;
  }
  word.release();
  // Drops an error the probe may have left, which would otherwise surface at the check of the main
  // launch.
  rt.getLastError();
  return count;
}

// snprintf into a text of at most `limit` characters.
template <typename... Values>
std::string cutText(size_t limit, const char* format, Values... values) {
  // The extra character holds the terminator. snprintf answers the uncut length, hence the min:
  // with a limit of 239, a 300-character text fills 240 bytes and is resized to 239. A negative
  // answer gives an empty text.
  std::string text(limit + 1, '\0');
  const int n = std::snprintf(text.data(), text.size(), format, values...);
  text.resize(n < 0 ? 0 : std::min(static_cast<size_t>(n), limit));
  return text;
}

void appendEvidence(std::string& evidence, const std::string& text) {
  if (!evidence.empty()) evidence += ' ';
  evidence += text;
}

// A negative index means no injection. The comparison is done in 64 bits so a large index is not
// cut to a small one; with 144 slots, 143 is armed and 144 is not.
bool armedBelow(const InjectSpec& spec, uint32_t slots) {
  return spec.index >= 0 && static_cast<uint64_t>(spec.index) < slots;
}

}  // namespace

std::string SmCheckModule::name() const { return smCheckStep().name; }

ModuleResult SmCheckModule::run(const TestConfig& config, const std::vector<GpuContext>& cards) {
  // Read once before the workers start, so all cards run with the same injection settings.
  const SmCheckInjects injects = smCheckInjectsFromEnvironment();
  GpuRuntime& rt = runtimeOf(cards, Vendor::NVIDIA);
  return runOnEveryCard(name(), cards, "selftest worker", [&](size_t position, GpuModuleResult& slot) {
    const GpuContext& gpu = cards[position];
    Result<GpuModuleResult> r = runSmCheck(rt, gpu, config, injects.integer, injects.fp);
    if (r) {
      slot = std::move(r).value();
      return;
    }
    // Starts the slot afresh so it holds just the card's index and the error. The status is
    // Inconclusive because a failed runtime call says nothing about the card's arithmetic.
    slot = GpuModuleResult{};
    slot.gpu_index = gpu.index;
    slot.status = Status::Inconclusive;
    slot.failure = std::move(r).error();
  });
}

Result<GpuModuleResult> runSmCheck(GpuRuntime& rt, const GpuContext& gpu, const TestConfig& config,
                                   const InjectSpec& integer_inject, const InjectSpec& fp_inject) {
  GpuModuleResult result;
  result.gpu_index = gpu.index;
  result.status = Status::Inconclusive;
  const int device = cudaOrdinal(gpu);
  // Must come before the allocations and the launch, which go to the current device. Runtime calls
  // answer 0 on success, so each such branch is taken on failure.
  if (int st = rt.setDevice(device)) return gpuCallError(rt, "cudaSetDevice(cudaOrdinal(gpu))", st);
  int sm_count = 0;
  if (int st = rt.deviceGetAttribute(&sm_count, DeviceAttr::MultiProcessorCount, device)) {
    return gpuCallError(rt, "cudaDeviceGetAttribute(&sm_count, cudaDevAttrMultiProcessorCount, cudaOrdinal(gpu))", st);
  }
  if (sm_count <= 0) return makeError(FailureKind::driver_error, "could not read multiprocessor count");

  uint32_t sm_slots = static_cast<uint32_t>(sm_count);
  const uint32_t id_count = probeSmIdCount(rt);
  // Counters are indexed by SM id, and ids can run past the number of SMs, so the table may grow
  // but not shrink. With 144 SMs, an id count of 160 gives 160 slots, while 0, 100 or 5000 leaves
  // 144.
  if (sm_slots <= id_count && id_count <= kMaxSmSlots) sm_slots = id_count;

  SmCheckBuffers b(rt);
  if (int st = b.exec.allocate(sm_slots)) return gpuCallError(rt, "exec.allocate(static_cast<size_t>(sm_slots))", st);
  if (int st = b.fail.allocate(sm_slots)) return gpuCallError(rt, "fail.allocate(static_cast<size_t>(sm_slots))", st);
  if (int st = b.hits.allocate(1)) return gpuCallError(rt, "hits.allocate(1)", st);
  if (int st = b.round_fail.allocate(sm_slots)) {
    return gpuCallError(rt, "round_fail.allocate(static_cast<size_t>(sm_slots))", st);
  }
  if (int st = b.round_hits.allocate(1)) return gpuCallError(rt, "round_hits.allocate(1)", st);
  if (int st = b.round_wrong.allocate(2)) return gpuCallError(rt, "round_wrong.allocate(2)", st);

  const size_t slot_bytes = size_t{sm_slots} * sizeof(uint32_t);
  if (int st = rt.memset(b.exec.get(), 0, slot_bytes)) {
    return gpuCallError(rt, "cudaMemset(exec.get(), 0, sm_slots * sizeof(unsigned int))", st);
  }
  if (int st = rt.memset(b.fail.get(), 0, slot_bytes)) {
    return gpuCallError(rt, "cudaMemset(fail.get(), 0, sm_slots * sizeof(unsigned int))", st);
  }
  if (int st = rt.memset(b.hits.get(), 0, sizeof(uint32_t))) {
    return gpuCallError(rt, "cudaMemset(hits.get(), 0, sizeof(unsigned int))", st);
  }
  if (int st = rt.memset(b.round_fail.get(), 0, slot_bytes)) {
    return gpuCallError(rt, "cudaMemset(round_fail.get(), 0, sm_slots * sizeof(unsigned int))", st);
  }
  if (int st = rt.memset(b.round_hits.get(), 0, sizeof(uint32_t))) {
    return gpuCallError(rt, "cudaMemset(round_hits.get(), 0, sizeof(unsigned int))", st);
  }
  // Starting values for a minimum and a maximum: any word is at most the first and at least the
  // second. Left untouched they stay unequal, so they cannot pass for one agreed wrong answer in
  // summarizeSmCheck.
  uint32_t host_wrong[2] = {0xFFFFFFFFu, 0};
  if (int st = rt.memcpy(b.round_wrong.get(), host_wrong, sizeof host_wrong, CopyKind::HostToDevice)) {
    return gpuCallError(rt, "cudaMemcpy(round_wrong.get(), host_wrong, sizeof(host_wrong), cudaMemcpyHostToDevice)",
                        st);
  }

  const int32_t n = config.selftest_iters;
  SmCheckArgs args{};
  args.expected_integer = expectedIntegerChainWord(n);
  args.expected_fma = expectedFmaChainWord(n);
  args.iterations = n;
  args.exec = b.exec.get();
  args.fail = b.fail.get();
  args.sm_slots = sm_slots;
  // The rounding chain's reference needs an fmaf that rounds once. Without it args.round keeps its
  // defaults and the exact checks run alone.
  const bool chain_runs = hostFmaIsFused();
  // Step -1 with an empty mask asks for the chain with nothing flipped; the injection is modelled
  // further down with step n / 2 and the real mask.
  const uint32_t round_expected = roundChainWord(n, -1, 0);
  if (chain_runs) {
    args.round.expected = round_expected;
    args.round.round_fail = b.round_fail.get();
    args.round.round_hits = b.round_hits.get();
    args.round.wrong_low = b.round_wrong.get();
    args.round.wrong_high = b.round_wrong.get() + 1;
    // The flip lands on the middle step, so a chain of no steps has nowhere to put it.
    if (armedBelow(fp_inject, sm_slots) && n >= 1) {
      args.round.inject_sm = static_cast<int32_t>(fp_inject.index);
      args.round.inject_mask = static_cast<uint32_t>(fp_inject.mask);
    }
  }
  if (armedBelow(integer_inject, sm_slots)) {
    args.inject_sm = static_cast<uint32_t>(integer_inject.index);
    args.inject_mask = integer_inject.mask;
  }
  args.hits = b.hits.get();

  // The grid follows the driver's SM count, not the slot count, which may include ids without an
  // SM. At 16 blocks per SM, 144 SMs get 2304 blocks, or 294912 threads of 128 per block.
  launchSmCheck(rt, static_cast<uint32_t>(sm_count) * kSmCheckBlocksPerSm, kSmCheckBlockThreads, args);
  if (int st = rt.getLastError()) return gpuCallError(rt, "cudaGetLastError()", st);
  // The launch returns before the kernel ends, so the counters may be read back only after this
  // wait.
  if (int st = rt.deviceSynchronize()) return gpuCallError(rt, "cudaDeviceSynchronize()", st);

  SmCheckCounts counts;
  counts.exec.resize(sm_slots);
  counts.fail.resize(sm_slots);
  counts.round_fail.resize(sm_slots);
  if (int st = rt.memcpy(counts.exec.data(), b.exec.get(), slot_bytes, CopyKind::DeviceToHost)) {
    return gpuCallError(
        rt, "cudaMemcpy(counts.exec.data(), exec.get(), sm_slots * sizeof(unsigned int), cudaMemcpyDeviceToHost)", st);
  }
  if (int st = rt.memcpy(counts.fail.data(), b.fail.get(), slot_bytes, CopyKind::DeviceToHost)) {
    return gpuCallError(
        rt, "cudaMemcpy(counts.fail.data(), fail.get(), sm_slots * sizeof(unsigned int), cudaMemcpyDeviceToHost)", st);
  }
  if (int st = rt.memcpy(&counts.host_hits, b.hits.get(), sizeof(uint32_t), CopyKind::DeviceToHost)) {
    return gpuCallError(rt, "cudaMemcpy(&host_hits, hits.get(), sizeof(unsigned int), cudaMemcpyDeviceToHost)", st);
  }
  if (int st = rt.memcpy(counts.round_fail.data(), b.round_fail.get(), slot_bytes, CopyKind::DeviceToHost)) {
    return gpuCallError(rt,
                        "cudaMemcpy(counts.round_fail.data(), round_fail.get(), sm_slots * sizeof(unsigned int), "
                        "cudaMemcpyDeviceToHost)",
                        st);
  }
  if (int st = rt.memcpy(&counts.host_round_hits, b.round_hits.get(), sizeof(uint32_t), CopyKind::DeviceToHost)) {
    return gpuCallError(
        rt, "cudaMemcpy(&host_round_hits, round_hits.get(), sizeof(unsigned int), cudaMemcpyDeviceToHost)", st);
  }
  if (int st = rt.memcpy(host_wrong, b.round_wrong.get(), sizeof host_wrong, CopyKind::DeviceToHost)) {
    return gpuCallError(rt, "cudaMemcpy(host_wrong, round_wrong.get(), sizeof(host_wrong), cudaMemcpyDeviceToHost)",
                        st);
  }
  counts.wrong_low = host_wrong[0];
  counts.wrong_high = host_wrong[1];

  // The block size must be the one launched, because the summary multiplies it by the blocks run
  // to get the number of threads.
  const SmCheckSummary summary = summarizeSmCheck(counts, kSmCheckBlockThreads);
  result.fault_units = summary.fault_units;
  setMetric(result, metric::compute_unit_total_count, Measurement(sm_count));
  setMetric(result, metric::verify_compute_units_covered_count, Measurement(summary.sms_reached));
  setMetric(result, metric::verify_compute_units_failed_count, Measurement(summary.sms_failed));
  setMetric(result, metric::verify_threads_failed_count, Measurement(static_cast<double>(summary.threads_failed)));
  setMetric(result, metric::verify_round_chain_skipped_flag, Measurement(chain_runs ? 0 : 1));
  // Left unset when the chain did not run, so that a skipped comparison does not read as an
  // agreeing reference.
  if (chain_runs) setMetric(result, metric::verify_round_reference_off_flag, Measurement(summary.reference_off ? 1 : 0));

  // Coverage is measured against the SMs the driver reports; the slot count could be larger and
  // then could not be reached.
  SmCoverageVerdict verdict = judgeSmCoverage(sm_count, static_cast<int32_t>(summary.sms_reached),
                                              static_cast<int32_t>(summary.sms_failed));
  result.status = verdict.status;
  result.failure = std::move(verdict.failure);

  // The hit count comes back from the card, so the evidence claims an injection just when a block
  // applied it. An armed injector with no hits warns on stderr and leaves the result as it is.
  if (counts.host_hits > 0) {
    setMetric(result, metric::verify_injected_flag, Measurement(1));
    result.evidence = cutText(239,
                              "%sthe integer result of %u block(s) on SM %lld was XOR'd with 0x%llx before the "
                              "comparison (XK_SMCHECK_INJECT)",
                              kSelfTestBanner, counts.host_hits, static_cast<long long>(integer_inject.index),
                              static_cast<unsigned long long>(integer_inject.mask));
  } else if (integer_inject.index >= 0) {
    std::fprintf(stderr,
                 "XK_SMCHECK_INJECT names SM %lld, and no block of this check ran on it on GPU %d (%u SM slot(s)) -- "
                 "nothing was injected, so a clean result below proves nothing about the detector.\n",
                 static_cast<long long>(integer_inject.index), gpu.index, sm_slots);
  }
  if (counts.host_round_hits > 0) {
    setMetric(result, metric::verify_injected_flag, Measurement(1));
    const uint32_t mask = static_cast<uint32_t>(fp_inject.mask);
    // Replays the same flip on the host. Rounding can absorb a flipped low bit, so the chain may
    // still end on the expected word; the evidence then says so, which explains an injection that
    // produced no failure.
    const bool rounded_away = roundChainWord(n, n / 2, mask) == round_expected;
    appendEvidence(result.evidence,
                   cutText(319,
                           "%sthe state of the rounding FP chain of %u block(s) on SM %lld was XOR'd with 0x%x at its "
                           "middle step (XK_SMCHECK_INJECT_FP)%s",
                           kSelfTestBanner, counts.host_round_hits, static_cast<long long>(fp_inject.index), mask,
                           rounded_away ? "; the host's model of the chain rounds this flip away before the end" : ""));
  } else if (fp_inject.index >= 0) {
    std::fprintf(stderr,
                 "XK_SMCHECK_INJECT_FP names SM %lld, and no block of this check ran a step of the rounding chain on "
                 "it on GPU %d (%u SM slot(s)) -- nothing was injected, so a clean result below proves nothing about "
                 "the detector.\n",
                 static_cast<long long>(fp_inject.index), gpu.index, sm_slots);
  }
  if (!chain_runs) {
    appendEvidence(result.evidence,
                   "the rounding FP chain was not run: this computer's fmaf rounds twice on a known triple, so it "
                   "cannot compute the chain's reference; the exact checks ran");
  }
  if (summary.reference_off) {
    // Printing wrong_low alone is enough, since reference_off requires it to equal wrong_high.
    appendEvidence(result.evidence,
                   cutText(399,
                           "the rounding FP chain gave one answer, 0x%08x, on every thread that passed the exact checks, "
                           "on every SM, and this host's reference is 0x%08x: the card agrees with itself and disagrees "
                           "with this host, which of the two is right is not known, and the difference is not counted "
                           "against the card",
                           counts.wrong_low, round_expected));
  }
  return result;
}

}  // namespace xk
