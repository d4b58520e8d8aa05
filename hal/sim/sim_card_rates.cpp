/*
 * Turns a card's description into peak rates, and a kernel launch into a duration in nanoseconds.
 * The reference row is looked up first, then used to fill in missing peaks, and the finished card
 * is copied into the rates that the duration is worked out from. The filling must come before the
 * copy: a peak still at 0 is copied as 0, and operations then take no time. The functions share no
 * state; only the filling changes the card passed in.
 */
#include "hal/sim/sim_card_rates.h"

#include <algorithm>
#include <cmath>

namespace xk {

double simTensorMultiplier(const SimCardSpec& card) {
  if (card.vendor == Vendor::AMD) return 2;  // WMMA: twice the packed FP16 rate
  // Joins the version into one number: 9.0 is 90 and 12.0 is 120. Values that match no test, such
  // as 86, 89 and 120, reach the last return.
  const int cc = card.cc_major * 10 + card.cc_minor;
  if (cc == 80 || cc == 87) return 16;  // data-centre Ampere
  if (cc == 90) return 16;              // Hopper
  if (cc >= 100 && cc < 110) return 32; // data-centre Blackwell
  if (cc >= 70 && cc < 80) return 8;    // Volta, Turing
  return 2;                             // consumer Ampere, Ada, consumer Blackwell
}

const ReferenceGpu* referenceRowOf(const SimCardSpec& card, const ReferenceData& reference) {
  // The device id is the upper 16 bits: 0x12345678 gives 0x1234. An id of 0 matches no row.
  const int32_t id = static_cast<int32_t>(card.pci_device_id >> 16);
  if (id == 0) return nullptr;
  for (const ReferenceGpu& row : reference.gpus) {
    if (std::find(row.device_ids.begin(), row.device_ids.end(), id) != row.device_ids.end()) return &row;
  }
  return nullptr;
}

void fillCardRates(SimCardSpec& card, const ReferenceGpu* row) {
  // Written as !(x > 0) so that NaN and negative values are filled too. Without a row, 100 SMs at
  // 2000 MHz give 51.2 TFLOP/s. FP32 comes first because FP64 and FP16 may be derived from it.
  if (!(card.fp32_tflops > 0)) {
    if (row && row->fp32_tflops && *row->fp32_tflops > 0) card.fp32_tflops = *row->fp32_tflops;
    else card.fp32_tflops = card.sm_count * 128.0 * 2.0 * card.clock_mhz / 1e6;
  }
  if (!(card.fp64_tflops > 0)) {
    if (row && row->fp64_vec_tflops && *row->fp64_vec_tflops > 0) card.fp64_tflops = *row->fp64_vec_tflops;
    else card.fp64_tflops = card.fp32_tflops / 64.0;
  }
  if (!(card.fp16_tflops > 0)) card.fp16_tflops = card.fp32_tflops * (card.vendor == Vendor::AMD ? 2.0 : 1.0);
  // Last, as it builds on the FP16 peak set just above.
  if (!(card.tensor_tflops > 0)) card.tensor_tflops = card.fp16_tflops * simTensorMultiplier(card);
}

KernelRates kernelRatesOf(const SimCardSpec& card) {
  KernelRates r;
  r.memory_gbps = card.memory_gbps;
  r.fp32_tflops = card.fp32_tflops;
  r.fp64_tflops = card.fp64_tflops;
  r.fp16_tflops = card.fp16_tflops;
  r.tensor_tflops = card.tensor_tflops;
  // Clamped before the cast, which would turn a negative count into a huge one.
  r.sm_count = static_cast<uint32_t>(std::max(0, card.sm_count));
  r.clock_khz = static_cast<uint64_t>(std::max(0, card.clock_mhz)) * 1000;
  r.l2_bytes = card.l2_bytes;
  r.timer_khz = card.vendor == Vendor::AMD ? kSimWallClockKhz : 0;
  return r;
}

uint64_t kernelDurationNs(const KernelInfo& kernel, const void* args, const LaunchShape& shape, const KernelRates& card) {
  // The model's answer is final: kSimLaunchNs is not added to it.
  if (kernel.model_ns) return kernel.model_ns(args, shape, card);
  KernelWork work;
  if (kernel.work) work = kernel.work(args, shape);
  else work.operations = shape.grid.count() * shape.block.count();
  double peak = card.fp32_tflops;
  switch (work.precision) {
    case KernelPrecision::fp32: peak = card.fp32_tflops; break;
    case KernelPrecision::fp64: peak = card.fp64_tflops; break;
    case KernelPrecision::fp16: peak = card.fp16_tflops; break;
    case KernelPrecision::tensor: peak = card.tensor_tflops; break;
  }
  // 1 TFLOP/s is 1000 operations per ns; 1 GB/s moves 1 byte per ns.
  const double op_ns = peak > 0 ? static_cast<double>(work.operations) / (peak * 1e3) : 0;
  const double mem_ns = card.memory_gbps > 0 ? static_cast<double>(work.memory_bytes) / card.memory_gbps : 0;
  // The longer part counts, not the sum: 1e9 operations at 10 TFLOP/s take 100000 ns and 3e8 bytes
  // at 1000 GB/s take 300000 ns, so the launch lasts 303000 ns.
  const double ns = std::max(op_ns, mem_ns);
  // 1.8e19 is just under 2^64, beyond which the cast is undefined; larger or non-finite times
  // become 2^62.
  return kSimLaunchNs + (std::isfinite(ns) && ns < 1.8e19 ? static_cast<uint64_t>(ns) : uint64_t{1} << 62);
}

}  // namespace xk
