#include "report/codec_report.h"

#include <cstdio>

#include "core/metric_ids.h"
#include "report/check_report.h"

namespace xk {

namespace {

// The check's limit of the mean absolute error, in levels of 0..255; printed, not compared here.
constexpr double kCodecTolerance = 8.0;

void printAppleBody(const GpuModuleResult& g) {
  if (auto trips = findMetricValue(g, metric::codec_round_trips_count))
    std::printf("  round-trips   %.0f through the hardware JPEG encoder and decoder (VideoToolbox), %.0f px each\n",
                *trips, metricValueOrZero(g, metric::codec_image_pixels_count));
  if (auto mean = findMetricValue(g, metric::codec_absolute_error_levels_mean))
    std::printf("  mean abs err  worst %.2f / level  (tol %.1f)  worst max %.0f\n", *mean, kCodecTolerance,
                metricValueOrZero(g, metric::codec_absolute_error_levels_peak));
}

// Whether the check stored any of its own metrics (the runner adds the step's temperatures to every
// result, also to a card the check never reached).
bool holdsCodecMetrics(const GpuModuleResult& g) {
  for (const auto& [name, value] : g.metrics) {
    if (name.rfind("codec_", 0) == 0) return true;
  }
  return false;
}

void printBody(const GpuModuleResult& g) {
  if (!holdsCodecMetrics(g)) return;
  if (auto engines = findMetricValue(g, metric::codec_decoder_engines_count)) {
    const int count = truncatedInt(*engines);
    if (count <= 0)
      std::printf("  decoder       CUDA-assisted path (no dedicated JPEG engine on this board)\n");
    else
      std::printf("  decoder       dedicated hardware JPEG engine(s): %d x %d cores\n", count,
                  truncatedInt(metricValueOrZero(g, metric::codec_decoder_cores_count)));
  } else {
    std::printf("  decoder       engine count not reported (the nvJPEG query failed)\n");
  }
  const auto pixels = findMetricValue(g, metric::codec_image_pixels_count);
  const auto bytes = findMetricValue(g, metric::codec_bytes_sum);
  if (pixels && bytes) std::printf("  round-trip    %.0f px -> %.0f JPEG bytes -> decoded\n", *pixels, *bytes);
  if (auto mean = findMetricValue(g, metric::codec_absolute_error_levels_mean))
    std::printf("  mean abs err  %.2f / level  (tol %.1f)  max %.0f\n", *mean, kCodecTolerance,
                metricValueOrZero(g, metric::codec_absolute_error_levels_peak));
}

}  // namespace

void printCodecResult(const ModuleResult& result, const Inventory& inventory) {
  for (const GpuModuleResult& g : result.per_gpu) {
    printResultHeader(g, inventory, result.per_gpu.size());
    const GpuInfo* card = cardOfIndex(inventory, g.gpu_index);
    if (card != nullptr && card->ctx.props.vendor == Vendor::APPLE)
      printAppleBody(g);
    else
      printBody(g);
    printNoteLine(g);
  }
}

}  // namespace xk
