/*
 * Prints one block per card for the codec step: head, body lines, note. The body is chosen by the
 * vendor the inventory gives for the card's index, and it gathers its lines in one string from the
 * metrics the result holds. A metric that is absent drops its line or selects another wording, so
 * partial results still print. The loop is written out here because the body callback of
 * printResultBlocks is not given the inventory.
 */
#include "report/codec_report.h"

#include <cstdio>

#include "core/metric_ids.h"
#include "core/texts.h"
#include "report/check_report.h"

namespace xk {

namespace {

// The check's limit of the mean absolute error, in levels of 0..255; printed, not compared here.
constexpr double kCodecTolerance = 8.0;

// Each line depends on its first metric alone; the second value in it reads 0 when it was not
// stored.
void printAppleBody(const GpuModuleResult& g) {
  std::string text;
  if (auto trips = findMetricValue(g, metric::codec_round_trips_count))
    text += labelledLine("check.codec.round_trips", formatText(tr("check.codec.apple_trips"), *trips,
                                                               metricValueOrZero(g, metric::codec_image_pixels_count)));
  if (auto mean = findMetricValue(g, metric::codec_absolute_error_levels_mean))
    text += labelledLine("check.codec.mean_error", formatText(tr("check.codec.apple_error"), *mean, kCodecTolerance,
                                                              metricValueOrZero(g, metric::codec_absolute_error_levels_peak)));
  printText(text);
}

// Whether the check stored any of its own metrics (the runner adds the step's temperatures to every
// result, also to a card the check never reached).
bool holdsCodecMetrics(const GpuModuleResult& g) {
  for (const auto& [name, value] : g.metrics) {
    // Searching backwards from position 0 can match only there, which makes this a prefix test.
    if (name.rfind("codec_", 0) == 0) return true;
  }
  return false;
}

void printBody(const GpuModuleResult& g) {
  // Without this return, a card that holds nothing but temperatures would get the line for an
  // unknown engine count.
  if (!holdsCodecMetrics(g)) return;
  std::string text;
  if (auto engines = findMetricValue(g, metric::codec_decoder_engines_count)) {
    // Cut to an int before the test, so a stored 0, 0.5 or NaN takes the cuda_path text, while 2.0
    // prints 2 engines. A metric that is absent is a third case with its own text.
    const int count = truncatedInt(*engines);
    if (count <= 0)
      text += labelledLine("check.codec.decoder", tr("check.codec.cuda_path"));
    else
      text += labelledLine("check.codec.decoder",
                           formatText(tr("check.codec.engines"), count,
                                      truncatedInt(metricValueOrZero(g, metric::codec_decoder_cores_count))));
  } else {
    text += labelledLine("check.codec.decoder", tr("check.codec.engines_unknown"));
  }
  const auto pixels = findMetricValue(g, metric::codec_image_pixels_count);
  const auto bytes = findMetricValue(g, metric::codec_bytes_sum);
  // Needs both values, as a 0 in place of a missing one would read as a measurement.
  if (pixels && bytes) text += labelledLine("check.codec.round_trip", formatText(tr("check.codec.trip"), *pixels, *bytes));
  if (auto mean = findMetricValue(g, metric::codec_absolute_error_levels_mean))
    text += labelledLine("check.codec.mean_error", formatText(tr("check.codec.error"), *mean, kCodecTolerance,
                                                              metricValueOrZero(g, metric::codec_absolute_error_levels_peak)));
  printText(text);
}

}  // namespace

void printCodecResult(const ModuleResult& result, const Inventory& inventory) {
  for (const GpuModuleResult& g : result.per_gpu) {
    printResultHeader(g, inventory, result.per_gpu.size());
    const GpuInfo* card = cardOfIndex(inventory, g.gpu_index);
    // A card index the inventory lacks falls through to the general body.
    if (card != nullptr && card->ctx.props.vendor == Vendor::APPLE)
      printAppleBody(g);
    else
      printBody(g);
    printNoteLine(g);
  }
}

}  // namespace xk
