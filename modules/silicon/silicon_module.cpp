/*
 * Turns one card's parameter reading, census, timed windows and latency staircase into keys, an
 * evidence text and a status. The parameters come first, since every later step takes them, and a
 * census outside the NVIDIA scheme adds its own count to them before the windows use them. A
 * failed GPU call in those steps drops the card's partial result, while a failed staircase is only
 * noted in it. Both vendor modules end in runSilicon, which gives each card's outcome a slot of
 * its own.
 */
#include "modules/silicon/silicon_module.h"

#include <cstdio>

#include "core/metric_ids.h"
#include "hal/runtime/card_runtime.h"
#include "modules/card_ordinal.h"
#include "modules/card_workers.h"
#include "modules/check_toolkit.h"
#include "modules/silicon/fma_window.h"
#include "modules/silicon/latency_staircase.h"
#include "modules/silicon/silicon_params.h"
#include "modules/step_specs.h"

namespace xk {

namespace {

constexpr size_t kCensusTextChars = 400;
constexpr size_t kStaircaseTextChars = 200;

// The census is read where the unit ids are known to name compute units: NVIDIA SM ids, and the
// HW_ID1 words of gfx11.
bool censusAllowed(const SiliconParams& p) {
  return p.unitScheme == kUnitSchemeNvidiaSm || (p.unitScheme == kUnitSchemeAmdHwId && p.generation == 11);
}

// Answers a fragment that starts with "; " because it is appended to the evidence. snprintf cuts
// it at 199 characters, so a long refusal loses its end and never overruns the buffer.
std::string staircaseText(const LatencyStaircase& s) {
  char text[kStaircaseTextChars];
  if (!s.refusal.empty()) {
    std::snprintf(text, sizeof text, "; latency staircase not read: %s", s.refusal.c_str());
    return text;
  }
  char dram[64];
  // A dramNs of 0 means no DRAM reading. Otherwise adding 0.5 before the cast rounds to the
  // nearest nanosecond: 412.6 prints as 413.
  if (s.dramNs > 0) {
    std::snprintf(dram, sizeof dram, "%d ns", static_cast<int>(s.dramNs + 0.5));
  } else {
    std::snprintf(dram, sizeof dram, "not read at four times the last cache");
  }
  std::snprintf(text, sizeof text, "; latency staircase: %d cache levels, the last to %.1f MiB at %.0f cycles per load, DRAM %s",
                s.levels, static_cast<double>(s.llcBytes) / 1048576.0, s.llcCycles, dram);
  return text;
}

void setIf(GpuModuleResult& r, uint16_t id, bool condition, double value) {
  setMetricIf(r.metrics, id, condition, Measurement(value));
}

}  // namespace

Result<GpuModuleResult> siliconChecks(GpuRuntime& rt, const GpuContext& gpu) {
  GpuModuleResult r;
  r.gpu_index = gpu.index;
  // Inconclusive is the starting value, so a return before the verdict at the end can't pass for a
  // Pass.
  r.status = Status::Inconclusive;
  if (int st = rt.setDevice(cudaOrdinal(gpu))) return gpuCallError(rt, "cudaSetDevice(cudaOrdinal(gpu))", st);

  Result<SiliconParams> read = readSiliconParams(rt, gpu);
  if (!read.ok()) return read.error();
  SiliconParams p = read.value();
  // A refusal is not an error: the card gets a normal result whose evidence gives the reason, and
  // no kernel beyond the parameter reading is launched.
  if (!p.refusal.empty()) {
    r.evidence = "nothing measured: " + p.refusal;
    return r;
  }

  // Gates whatever depends on unit ids: the census, the valid-window counts, the rates per unit
  // and the unit count of the windows. The windows still run without it, because the core clocks
  // need no unit id.
  const bool allowed = censusAllowed(p);
  int census = 0;
  bool published = false;
  if (allowed) {
    Result<std::vector<uint32_t>> ids = runCensus(rt, p);
    if (!ids.ok()) return ids.error();
    census = countDistinctUnits(p.unitScheme, ids.value());
    // Only exact agreement publishes the count. With 84 units from the driver and 83 from the
    // census the key is withheld, and the evidence below gives both numbers.
    published = census == p.driverUnits;
    setIf(r, metric::silicon_compute_units_count, published, census);
    // Must come before the first window, as p is handed to every window and series from here on.
    if (p.unitScheme != kUnitSchemeNvidiaSm) p.censusUnits = census;
  }

  // The warm-up window: its result is discarded, its error is not.
  if (Result<FmaWindow> warm = runFmaWindow<float>(rt, gpu, p); !warm.ok()) return warm.error();

  // Both series fill this one tally, so the headroom flag and the fewest units read from it below
  // cover FP64 and FP32 together.
  WindowTally tally;
  Result<WindowSeries> fp64 = runWindowSeries<double>(rt, gpu, p, tally, allowed);
  if (!fp64.ok()) return fp64.error();
  Result<WindowSeries> fp32 = runWindowSeries<float>(rt, gpu, p, tally, allowed);
  if (!fp32.ok()) return fp32.error();
  const WindowSeries& s64 = fp64.value();
  const WindowSeries& s32 = fp32.value();
  const double clock64 = median(s64.clocks);
  const double clock32 = median(s32.clocks);
  const double rate64 = median(s64.rates);
  const double rate32 = median(s32.rates);
  // One valid window in either precision is enough for the headroom flag; without any, the tally
  // says nothing about the card.
  const bool any_valid = !s64.clocks.empty() || !s32.clocks.empty();
  setIf(r, metric::silicon_windows_attempted_count, true, kWindowsPerPrecision);
  setIf(r, metric::silicon_fp64_core_clock_mhz_median, !s64.clocks.empty(), clock64);
  setIf(r, metric::silicon_fp32_core_clock_mhz_median, !s32.clocks.empty(), clock32);
  setIf(r, metric::silicon_power_headroom_flag, any_valid && tally.headroom, 1);
  // The counts depend on the gate alone, so a precision with no valid window is reported as 0. The
  // medians below also need at least one rate, since an empty series has no median to report.
  setIf(r, metric::silicon_fp64_windows_valid_count, allowed, static_cast<double>(s64.clocks.size()));
  setIf(r, metric::silicon_fp32_windows_valid_count, allowed, static_cast<double>(s32.clocks.size()));
  setIf(r, metric::silicon_fp64_flops_per_unit_clock_ratio_median, allowed && !s64.rates.empty(), rate64);
  setIf(r, metric::silicon_fp32_flops_per_unit_clock_ratio_median, allowed && !s32.rates.empty(), rate32);
  setIf(r, metric::silicon_window_compute_units_count, allowed && tally.fewestUnits > 0, tally.fewestUnits);

  LatencyStaircase stairs;
  // A failed staircase call does not return like the earlier ones: the clocks and rates are
  // already in r and would be lost. The error goes into r.failure, which keeps the card from
  // passing at the end, and its context becomes the refusal shown in the evidence.
  if (rt.vendor() == Vendor::AMD) {
    stairs.refusal = kAmdStaircaseRefusal;
  } else if (Result<LatencyStaircase> read_stairs = measureLatencyStaircase(rt, gpu, p); read_stairs.ok()) {
    stairs = read_stairs.value();
  } else {
    stairs.refusal = "a GPU call failed: " + read_stairs.error().context;
    r.failure = read_stairs.error();
  }
  if (stairs.refusal.empty()) {
    setIf(r, metric::silicon_cache_levels_count, true, stairs.levels);
    setIf(r, metric::silicon_llc_footprint_bytes, true, static_cast<double>(stairs.llcBytes));
    setIf(r, metric::silicon_llc_latency_cycles_median, true, stairs.llcCycles);
    setIf(r, metric::silicon_dram_latency_ns, stairs.dramNs > 0, stairs.dramNs);
  }
  const std::string stairs_text = staircaseText(stairs);

  // Without readable unit ids the card ends here as Inconclusive. The clock keys set above stay in
  // the result, and the evidence leaves out the census and rates, which would be meaningless
  // numbers.
  if (!allowed) {
    char text[kCensusTextChars];
    std::snprintf(text, sizeof text,
                  "compute-unit census and per-clock rates not read: the unit id of this AMD generation (gfx%d) has "
                  "not been read against a real die yet",
                  p.generation);
    r.evidence = text + stairs_text;
    r.status = Status::Inconclusive;
    return r;
  }
  char text[kCensusTextChars];
  std::snprintf(text, sizeof text,
                "census %d compute units; core clock %.0f MHz (FP64) and %.0f MHz (FP32) in the kernel; FP64 %.2f and "
                "FP32 %.2f FLOP per clock per unit (an FMA is 2) over %d units (valid windows %zu and %zu of %d)",
                census, clock64, clock32, rate64, rate32, tally.fewestUnits, s64.clocks.size(), s32.clocks.size(),
                kWindowsPerPrecision);
  r.evidence = text + stairs_text;
  // The first matching reason wins: a census mismatch hides a missing window, and when both
  // precisions lack one, only the FP64 refusal is quoted.
  if (!published) {
    r.status = Status::Inconclusive;
    r.evidence += "; the census is not published: the driver counts " + std::to_string(p.driverUnits) + " compute units";
  } else if (s64.clocks.empty() || s32.clocks.empty()) {
    r.status = Status::Inconclusive;
    r.evidence += "; a precision had no valid window -- first refusal: " +
                  (s64.clocks.empty() ? s64.firstRefusal : s32.firstRefusal);
  } else {
    // The only failure that can be set by now is the staircase's, so census and windows may both
    // be good and the card still be Inconclusive.
    r.status = r.failure ? Status::Inconclusive : Status::Pass;
  }
  return r;
}

ModuleResult runSilicon(GpuRuntime& rt, const std::vector<GpuContext>& cards) {
  return runOnEveryCard(siliconStep().name, cards, "silicon worker", [&](size_t position, GpuModuleResult& slot) {
    Result<GpuModuleResult> outcome = siliconChecks(rt, cards[position]);
    // Either the whole result moves into the slot or only a status and the error do. Keys gathered
    // before a failed call don't reach the slot, because siliconChecks returned the error in place
    // of its result.
    if (outcome.ok()) {
      slot = std::move(outcome).value();
      return;
    }
    slot.status = Status::Inconclusive;
    slot.failure = std::move(outcome).error();
  });
}

}  // namespace xk

namespace xk::cuda {

std::string SiliconModule::name() const { return siliconStep().name; }

// The configuration goes unused. The vendor given here selects the runtime, and siliconChecks
// later asks that runtime for its vendor to decide on the staircase.
ModuleResult SiliconModule::run(const TestConfig&, const std::vector<GpuContext>& cards) {
  return runSilicon(runtimeOf(cards, Vendor::NVIDIA), cards);
}

}  // namespace xk::cuda

namespace xk::rocm {

std::string SiliconModule::name() const { return siliconStep().name; }

ModuleResult SiliconModule::run(const TestConfig&, const std::vector<GpuContext>& cards) {
  return runSilicon(runtimeOf(cards, Vendor::AMD), cards);
}

}  // namespace xk::rocm
