#include "modules/soak/amd/amd_hot_tail.h"

#include <algorithm>
#include <cstring>

#include "core/work_scale.h"
#include "modules/common/hbm_read.h"
#include "modules/soak/kernels/own_gemm_kernels.h"

namespace xk {
namespace rocm {

namespace {

constexpr int kVerifyThreads = 256;
constexpr int kVerifyBlocksPerUnit = 8;
constexpr int kVerifyBlocksWithoutUnits = 2432;
constexpr uint8_t kCounterUntouched = 0xA5;

}  // namespace

HotTailOutcome runHotVerify(GpuRuntime& rt, int compute_units) {
  HotTailOutcome out;
  const uint32_t blocks = compute_units > 0 ? static_cast<uint32_t>(compute_units) * kVerifyBlocksPerUnit : kVerifyBlocksWithoutUnits;
  uint32_t host[2];
  std::memset(host, kCounterUntouched, sizeof host);
  void* counters = nullptr;
  int code = rt.malloc(&counters, sizeof host);
  const bool allocated = code == gpu_status::kSuccess;
  if (allocated) code = rt.memset(counters, 0, sizeof host);
  const char* text = nullptr;
  if (code != gpu_status::kSuccess) {
    text = "its counters could not be allocated or zeroed, so it never launched";
  } else {
    rt.getLastError();
    LaunchShape shape;
    shape.grid = Dim3{blocks, 1, 1};
    shape.block = Dim3{kVerifyThreads, 1, 1};
    auto* words = static_cast<uint32_t*>(counters);
    rt.launch(own_gemm::kHotVerifyKernel, shape,
              own_gemm::VerifyArgs{own_gemm::verifySeed(), own_gemm::verifyExpected(), own_gemm::kVerifyIterations,
                                   words, words + 1});
    if ((code = rt.getLastError()) != gpu_status::kSuccess) {
      text = "the runtime refused its launch, so the kernel never ran";
    } else if ((code = rt.deviceSynchronize()) != gpu_status::kSuccess) {
      text = "the device faulted while it ran";
    } else {
      code = rt.memcpy(host, counters, sizeof host, CopyKind::DeviceToHost);
    }
  }
  if (allocated) rt.free(counters);
  rt.getLastError();
  if (text == nullptr) {
    uint8_t bytes[sizeof host];
    std::memcpy(bytes, host, sizeof host);
    const bool untouched = std::all_of(std::begin(bytes), std::end(bytes), [](uint8_t b) { return b == kCounterUntouched; });
    if (code != gpu_status::kSuccess || untouched) {
      text = "its counters never reached host memory: the copy failed, or a dead context wrote nothing";
    } else if (host[1] != blocks) {
      text = "its execution counter does not match the blocks launched, so the grid did not run as launched";
    } else if (uint64_t{host[0]} > uint64_t{blocks} * kVerifyThreads) {
      text = "it counted more failures than threads launched, so the readback is not its count";
    }
  }
  if (text == nullptr) {
    out.verify_ran = true;
    out.verify_failures = host[0];
    return out;
  }
  out.verify_note = text;
  if (code != gpu_status::kSuccess) out.verify_note += " (" + rt.errorString(code) + ")";
  return out;
}

HotTailOutcome runHotLegTail(GpuRuntime& rt, const GpuContext& gpu, const TestConfig& cfg, double leg_s,
                             std::atomic<uint64_t>& iterations, const std::atomic<double>& die_now_c,
                             TelemetryWriter* writer) {
  const uint64_t mib = readSizeMiBFor(rt, gpu);
  if (cfg.on_stress_label) cfg.on_stress_label("memory bandwidth");
  if (writer != nullptr) writer->writeMark("measure_tail", "GPU " + std::to_string(gpu.index), -1);
  const std::function<bool()>* stop = cfg.should_stop ? &cfg.should_stop : nullptr;
  HotTailOutcome out;
  // A scaled read runs at least one batch of its launches, however short its time.
  const double least_s = scaleRepetition(soakRepetition("hot_leg_read_s").value, cfg.work_scale);
  const double rate = timeHbmRead(rt, std::max(least_s, leg_s / 7), mib, &iterations, stop);

  int device = 0, units = 0;
  if (rt.getDevice(&device) != gpu_status::kSuccess ||
      rt.deviceGetAttribute(&units, DeviceAttr::MultiProcessorCount, device) != gpu_status::kSuccess) {
    rt.getLastError();
    units = 0;
  }
  const double die = die_now_c.load();
  // The operator's stop during the read: the verify does not start.
  if (!cfg.max_power && !(stop != nullptr && (*stop)())) out = runHotVerify(rt, units);
  out.rate_gbps = rate;
  out.die_at_verify_c = die;
  return out;
}

}  // namespace rocm
}  // namespace xk
