/*
 * Runs the whole VRAM check on each card, from sizing the claim to the final verdict. sweepVram
 * claims memory, drops chunks found in system memory, runs the pattern passes and then the
 * diagnoses, while SweepTally carries bad words, evidence and any stop error from stage to stage.
 * A stop error skips most later stages, and a tally marked not credible gets no fault diagnosis.
 * The opening residency screen must precede the patterns because it overwrites and releases
 * chunks; the closing one must precede the fault class, which is withheld when residency is
 * unproven. runVram turns an Error from a card into an inconclusive result.
 */
#include "modules/memory/vram_sweep.h"

#include <algorithm>
#include <cstdio>

#include "core/metric_catalog.h"
#include "core/platform_utils.h"
#include "modules/card_ordinal.h"
#include "modules/card_workers.h"
#include "modules/memory/fail_bits.h"
#include "modules/memory/sweep_verdict.h"
#include "modules/memory/vram_localizer.h"
#include "modules/memory/vram_march.h"
#include "modules/memory/vram_mclk_sweep.h"
#include "modules/memory/vram_residency.h"
#include "modules/memory/vram_thermal.h"
#include "modules/common/host_memory_budget.h"
#include "modules/step_specs.h"

namespace xk {

namespace {

constexpr uint64_t kTargetReserve = uint64_t{256} << 20;
constexpr double kSweepGiB = 1073741824.0;

// Whole 64-bit words only: 23 bytes become 16.
uint64_t roundDown8(uint64_t v) { return v / 8 * 8; }

// The partitions of the bad words (each once) of the chunk that holds most of them, written as metrics and a
// line; the partition counts are kept for the fault class.
void localizeBadWords(GpuRuntime& rt, const GpuContext& gpu, const VramClaim& claim, SweepTally& tally,
                      MetricMap& metrics, int32_t& partitions, int32_t& bad_partitions) {
  VramLocalization loc;
  if (std::optional<HammerTarget> target = hammerTarget(claim, tally.bad_words)) {
    loc = makeVramLocalizer(rt)->localize(cudaOrdinal(gpu), claim.chunk(target->chunk), claim.sizes[target->chunk],
                                          target->offsets);
  }
  if (loc.available) {
    metrics[metricName(metric::vram_partitions_n_count)] = Measurement(static_cast<double>(loc.partitions));
    metrics[metricName(metric::vram_localize_concentration_pct)] = Measurement(static_cast<double>(loc.concentration_pct));
    metrics[metricName(metric::vram_localize_sample_n_count)] = Measurement(static_cast<double>(loc.sample));
    if (!loc.bad_partitions.empty()) {
      metrics[metricName(metric::vram_bad_partitions_n_count)] = Measurement(static_cast<double>(loc.bad_partitions.size()));
      for (const PartitionCount& p : loc.bad_partitions) {
        metrics[metricKey(metric_stem::vram_bad_partition_count_, std::to_string(p.partition).c_str())] =
            Measurement(static_cast<double>(p.bad));
      }
      char buf[200];
      std::snprintf(buf, sizeof buf,
                    "vram-localize: sample of %d bad cells -> %zu of %d memory partition(s) (one-address concentration "
                    "%d%%) ",
                    loc.sample, loc.bad_partitions.size(), loc.partitions, loc.concentration_pct);
      tally.evidence += buf;
    } else {
      tally.evidence += "vram-localize: " + loc.note + " ";
    }
    // Written only when the localiser was available; otherwise the zeros set by sweepVram go on to
    // classifyFault.
    partitions = loc.partitions;
    bad_partitions = static_cast<int32_t>(loc.bad_partitions.size());
  } else {
    tally.evidence += "vram-localize unavailable (" + loc.note + ") ";
  }
}

}  // namespace

std::string hostHoldNote(std::optional<uint64_t> cap, uint64_t target, uint64_t free_bytes) {
  // The cap is rounded as the target is, so a cap of 807 bytes against a target of 800 holds
  // nothing back and gives no note.
  if (!cap || roundDown8(*cap) >= target) return "";
  char buf[240];
  std::snprintf(buf, sizeof buf,
                "this GPU's memory is the host's: the sweep was held to %.1f GiB of the %.1f GiB free on the host, the "
                "rest kept for the system. ",
                static_cast<double>(*cap) / kSweepGiB, static_cast<double>(free_bytes) / kSweepGiB);
  return buf;
}

Result<GpuModuleResult> sweepVram(GpuRuntime& rt, const GpuContext& gpu, const TestConfig& config,
                                  const VramInjectors& inject) {
  GpuModuleResult result;
  result.gpu_index = gpu.index;
  // Comes first because the memory query and the allocations below act on the current device.
  if (int st = rt.setDevice(cudaOrdinal(gpu))) return gpuCallError(rt, "cudaSetDevice(cudaOrdinal(gpu))", st);
  // No memory clock lock of an earlier run survives into this one.
  if (config.vram_mclk_sweep && gpu.telemetry) gpu.telemetry->resetMemoryClocks();

  // Size.
  size_t free_figure = 0, total_figure = 0;
  const int info = rt.memGetInfo(&free_figure, &total_figure);
  uint64_t free_bytes = free_figure, total = total_figure;
  const bool info_ok = info == 0 && total != 0;
  if (!info_ok) {
    // Clears the recorded error so that a later getLastError, such as the one in timedFill, does
    // not report it as its own.
    rt.getLastError();
    // The fallback takes the card's full size as free, so the target may exceed what can be
    // claimed; the tested bytes are later read from the claim itself.
    free_bytes = total = gpu.memory.total_bytes;
    if (total == 0) {
      return Error{FailureKind::cuda_error,
                   "cudaMemGetInfo failed and Detect reported no VRAM size -- cannot size the sweep"};
    }
    setMetric(result, metric::vram_memgetinfo_fallback_flag, Measurement(1.0));
  }

  // A card whose memory is the computer's RAM: the claim is capped by what the host can spare.
  const bool host_memory = usesHostMemory(gpu);
  std::optional<uint64_t> cap;
  bool host_free_known = true;
  if (host_memory) {
    const HostMemory host = hostMemory();
    // The fallback size is not a measurement of free memory, so the largest uint64 is passed in
    // its place.
    const uint64_t figure = info_ok ? free_bytes : ~uint64_t{0};
    cap = hostMemoryClaim(gpu.props.integrated, gpu.memory.total_bytes, gpu.props.runtime_mem_bytes, figure, host);
    setMetric(result, metric::vram_host_budget_bytes, Measurement(static_cast<double>(*cap)));
    std::optional<uint64_t> available = hostMemoryAvailable(figure, host);
    host_free_known = available.has_value();
    // From here on the fraction and the reserve apply to what the host can spare, not to the
    // card's own figure.
    if (available) free_bytes = *available;
  }

  VramSweepDevice dev(rt);
  if (int st = dev.mismatch_count.allocate(1)) return gpuCallError(rt, "mismatch_count.allocate(1)", st);
  if (int st = dev.bad_words.allocate(kBadCapture)) return gpuCallError(rt, "bad_words.allocate(kBadCapture)", st);
  if (int st = dev.walk.allocate(2)) return gpuCallError(rt, "walk.allocate(2)", st);

  // Target.
  const double wanted = static_cast<double>(free_bytes) * config.vram_fraction;
  // The bounds keep the cast defined: NaN, zero and negative values give 0, and 1.8e19 lies just
  // below 2^64.
  uint64_t target = wanted > 0 && wanted < 1.8e19 ? roundDown8(static_cast<uint64_t>(wanted)) : 0;
  // Keeps 256 MiB free even at a high fraction: of 8192 MiB free, 0.99 asks for about 8110 and is
  // cut to 7936. With no more than the reserve free, the subtraction is skipped, as it would leave
  // nothing or wrap.
  if (free_bytes > kTargetReserve) target = std::min(target, free_bytes - kTargetReserve);
  std::optional<std::string> host_note;
  // Must run before the target is lowered to the cap; afterwards the target could not exceed the
  // cap and the note would always be empty.
  if (std::string note = hostHoldNote(cap, target, free_bytes); !note.empty()) host_note = note;
  if (host_memory && cap) {
    target = std::min(target, roundDown8(*cap));
    // Too little host memory for even one smallest piece is written into the result as unclaimed,
    // not returned as an Error.
    if (target < kVramMinPiece) {
      reportHostMemoryUnclaimed(result, total, free_bytes, host_free_known, FailureKind::cuda_error);
      return result;
    }
  }

  // Claim.
  dev.claim.clear();
  // A partial claim is enough to go on; only a claim of nothing ends the sweep here.
  if (dev.claim.add(target, kVramPiece) == 0) return Error{FailureKind::cuda_error, "could not allocate a VRAM test buffer"};

  // Residency screen.
  ResidencyScreen residency;
  const bool screen_applies = residencyScreenApplies(gpu.props.integrated, host_memory);
  if (screen_applies) {
    Result<OpeningScreen> opening = runOpeningScreen(dev, residency, result.metrics);
    if (!opening) return opening.error();
    if (!opening->text.empty()) host_note = host_note.value_or("") + opening->text;
    // Given-up bytes leave both figures, so they do not show up as requested but untested. The min
    // guards the unsigned values against wrapping.
    free_bytes -= std::min(free_bytes, opening->given_up);
    target -= std::min(target, opening->given_up);
  }

  // Tally, injectors and the pattern sweep.
  SweepTally tally;
  // Set after the opening screen, so its timed fills run without the injectors.
  dev.inject = inject;
  if (Result<Unit> swept = runPatternSweep(dev, tally, config, gpu.index, result.metrics); !swept) return swept.error();

  const bool nvidia = rt.vendor() == Vendor::NVIDIA;  // AMD cards: no march, no localiser
  if (!tally.stop_error && nvidia) {
    if (Result<Unit> r = runMarch(dev, tally, config, gpu.index, result.metrics); !r) return r.error();
  }
  std::string static_note;
  if (config.vram_static_s > 0 && !tally.stop_error) static_note = runStaticRead(dev, config, result.metrics);
  if (config.vram_retention_s > 0 && !tally.stop_error) {
    // Unlike a failed march, a failed retention run does not end the sweep: it leaves a flag and a
    // line of evidence, and the findings so far are kept.
    if (Result<Unit> r = runRetention(dev, tally, config, result.metrics); !r) {
      setMetric(result, metric::vram_retention_diagnostic_error_flag, Measurement(1.0));
      appendWhileShort(tally.evidence, kTallyEvidenceLimit, "retention diagnostic aborted (" + r.error().context + ") ");
    }
  }

  if (gpu.props.mem_bus_bits > 0) {
    // Counts 32 bits of bus width per channel, so a 256-bit bus gives 8.
    setMetric(result, metric::vram_memory_channels_count, Measurement(static_cast<double>(gpu.props.mem_bus_bits / 32)));
  }
  writeBadBuckets(result.metrics, tally);

  const bool credible_faults = !tally.bad_words.empty() && !tally.not_credible;
  int32_t partitions = 0, bad_partitions = 0;
  if (nvidia && credible_faults && !tally.stop_error) {
    localizeBadWords(rt, gpu, dev.claim, tally, result.metrics, partitions, bad_partitions);
  }
  int32_t stuck_lane = -1, stuck_lanes = 0;
  if (!tally.bad_values.empty() && !tally.not_credible) {
    const FailBitStats stats = computeFailBits(tally.bad_values);
    writeFailBits(result.metrics, tally.evidence, stats);
    stuck_lane = stats.stuck_lane;
    stuck_lanes = stats.stuck_lanes;
  }

  // Runs after the localiser and the fail-bit statistics, so those figures come from passes made
  // before this clock sweep.
  if (config.vram_mclk_sweep && gpu.telemetry && !tally.stop_error) {
    const PatternPassFn pass = [&dev](const VramPattern& p) { return runPatternPass(dev, p); };
    sweepMemoryClocks(gpu, config, pass, dev.claim.total, tally, result.metrics);
  }

  // Closing residency screen and the residency verdict.
  residency.closing_requested = noDeviceLoss(tally.stop_error);
  // A stop error does not rule this out by itself; noDeviceLoss decides. Without an opening result
  // there is nothing to close.
  if (residency.opening && residency.closing_requested) {
    Result<std::optional<SlowChunks>> closing = screenResidency(dev, nullptr);
    if (!closing) return closing.error();
    residency.closing = *closing;
  }
  residency.chunks = dev.claim.chunks();
  bool residency_unproven = false;
  if (screen_applies) {
    std::string text = residencyVerdict(residency, kResidencyRatio);
    // Any verdict text means residency is unproven, which withholds the fault class and the
    // thermal search below.
    if (!text.empty()) {
      host_note = host_note.value_or("") + text;
      residency_unproven = true;
    }
  }

  // Wrong words that may have lain in system memory say nothing certain about the card's own
  // memory, so no repair advice is given for them. Where the localiser did not run, both partition
  // counts are 0 here.
  if (!tally.bad_values.empty() && !tally.not_credible && !residency_unproven) {
    const FaultClass fault = classifyFault(partitions, bad_partitions, stuck_lane, stuck_lanes);
    setMetric(result, metric::vram_fault_class_code, Measurement(static_cast<double>(fault.code)));
    tally.evidence += "repair: " + fault.label + " -- " + fault.text + " ";
  }
  if (config.vram_thermal_locate && !tally.bad_words.empty() && !tally.not_credible && !tally.stop_error &&
      !residency_unproven) {
    locateThermally(dev, gpu, config, tally, result.metrics);
  }

  SweepSizes sizes;
  sizes.total_bytes = total;
  sizes.free_bytes = free_bytes;
  // The target after the host cap and the given-up bytes, not the fraction first asked for.
  sizes.requested_bytes = target;
  sizes.tested_bytes = dev.claim.total * 8;
  sizes.tested_words = dev.claim.total;
  sizes.chunks = dev.claim.chunks();
  writeSweepResult(result, tally, sizes, host_note, static_note, dev.injected, residency_unproven);
  return result;
}

ModuleResult runVram(GpuRuntime& rt, const TestConfig& config, const std::vector<GpuContext>& cards) {
  // Read once before the cards are started, so every card gets the same injectors.
  const VramInjectors inject = vramInjectorsFromEnvironment();
  return runOnEveryCard(vramStep().name, cards, "vram worker", [&](size_t i, GpuModuleResult& slot) {
    Result<GpuModuleResult> swept = sweepVram(rt, cards[i], config, inject);
    if (swept) {
      slot = std::move(swept).value();
      return;
    }
    // An Error carries no partial result, so the card's index has to be filled in here. The status
    // is Inconclusive because a sweep that could not finish proves neither good nor bad memory.
    slot.gpu_index = cards[i].index;
    slot.status = Status::Inconclusive;
    slot.failure = std::move(swept).error();
  });
}

}  // namespace xk
