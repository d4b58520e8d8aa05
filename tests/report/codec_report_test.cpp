#include "report/codec_report.h"

#include <gtest/gtest.h>

#include "tests/support/report_fixture.h"

namespace xk::codec_report_test {
namespace {

using test::cardResult;

TEST(CodecReport, Blocks) {
  const test::MetricValues round_trip = {{"codec_image_pixels_count", 262144},
                                         {"codec_bytes_sum", 19630},
                                         {"codec_absolute_error_levels_mean", 0.5},
                                         {"codec_absolute_error_levels_peak", 3}};
  const auto with = [&](test::MetricValues more) {
    test::MetricValues m = round_trip;
    for (const auto& [k, v] : more) m[k] = v;
    return m;
  };
  struct Case {
    const char* what;
    test::MetricValues metrics;
    Vendor vendor;
    const char* text;
  } cases[] = {
      {"two engines of four cores", with({{"codec_decoder_engines_count", 2}, {"codec_decoder_cores_count", 4}}),
       Vendor::NVIDIA,
       "  decoder       dedicated hardware JPEG engine(s): 2 x 4 cores\n"
       "  round-trip    262144 px -> 19630 JPEG bytes -> decoded\n"
       "  mean abs err  0.50 / level  (tol 8.0)  max 3\n"},
      {"1.9 engines print as 1, no core count", with({{"codec_decoder_engines_count", 1.9}}), Vendor::NVIDIA,
       "  decoder       dedicated hardware JPEG engine(s): 1 x 0 cores\n"
       "  round-trip    262144 px -> 19630 JPEG bytes -> decoded\n"
       "  mean abs err  0.50 / level  (tol 8.0)  max 3\n"},
      {"no engine", {{"codec_decoder_engines_count", 0}, {"codec_bytes_sum", 19630}}, Vendor::NVIDIA,
       "  decoder       CUDA-assisted path (no dedicated JPEG engine on this board)\n"},
      {"the query failed, a core count stored anyway", {{"codec_decoder_cores_count", 4}, {"codec_image_pixels_count", 1}},
       Vendor::NVIDIA, "  decoder       engine count not reported (the nvJPEG query failed)\n"},
      {"no metrics", {}, Vendor::NVIDIA, ""},
      // The runner's step temperatures are not the check's: a card the check never reached (no
      // library) claims no failed query.
      {"only the step's temperatures", {{"step_start_edge_c", 45}, {"step_end_edge_c", 46}}, Vendor::NVIDIA, ""},
      {"an APPLE card", with({{"codec_round_trips_count", 40}}), Vendor::APPLE,
       "  round-trips   40 through the hardware JPEG encoder and decoder (VideoToolbox), 262144 px each\n"
       "  mean abs err  worst 0.50 / level  (tol 8.0)  worst max 3\n"},
  };
  for (const Case& c : cases) {
    const ModuleResult r = test::stepResult("codec", {cardResult(0, c.metrics, "n")});
    EXPECT_EQ(test::printed(printCodecResult, r, test::namedCards({"Card"}, c.vendor)),
              std::string(c.text) + "  note          n\n")
        << c.what;
  }
}

}  // namespace
}  // namespace xk::codec_report_test
