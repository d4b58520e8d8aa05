// The end of a card's measurement and its verdict, from plain readings.
#include <gtest/gtest.h>

#include "core/metric_catalog.h"
#include "modules/transfer/bandwidth_check.h"

namespace xk::bandwidth_verdict_test {
namespace {

PcieLinkReading gen4x16() {
  PcieLinkReading link;
  link.current_gen = link.max_gen = 4;
  link.current_width = link.max_width = 16;
  link.current_gen_state = link.current_width_state = ReadingState::collected;
  link.state = ReadingState::collected;
  return link;
}

BandwidthReadings measured(double h2d, double d2h, double d2d, uint64_t wrong = 0) {
  BandwidthReadings r;
  r.buffer_bytes = 4096;
  r.host_to_device = CopyRate{h2d, 16};
  r.device_to_host = CopyRate{d2h, 16};
  r.device_to_device = CopyRate{d2d, 8};
  CopyCheck check;
  check.words = 512;
  check.wrong = wrong;
  check.first_word = wrong ? 3 : -1;
  r.round_trip = check;
  r.link_after = gen4x16();
  r.topology = MemoryTopology::dedicated;
  return r;
}

bool has(const MetricMap& m, uint16_t id) { return m.count(metricName(id)) != 0; }

TEST(BandwidthVerdict, FirstFailureInDirectionOrderWins) {
  BandwidthReadings r = measured(25, 25, 400);
  r.device_to_host = Error{FailureKind::cuda_error, "d2h"};
  r.device_to_device = Error{FailureKind::cuda_error, "d2d"};
  r.round_trip = Error{FailureKind::cuda_error, "trip"};
  MetricMap metrics;
  Result<CopyCheck> out = concludeBandwidth(r, metrics, nullptr);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().context, "d2h");
  EXPECT_TRUE(metrics.empty());
}

TEST(BandwidthVerdict, CeilingAppliesToDedicatedMemoryAndNamesTheFirstRateAbove) {
  struct Case {
    const char* what;
    double h2d, d2h;
    MemoryTopology topology;
    const char* failure;  // "" = measured
  } cases[] = {
      {"both above: host-to-GPU is named", 40, 50, MemoryTopology::dedicated,
       "host-to-GPU copy rate 40.00 GB/s is above the 31.50 GB/s its PCIe link can carry -- the timing, not the link"},
      {"GPU-to-host above", 30, 33.1, MemoryTopology::dedicated,
       "GPU-to-host copy rate 33.10 GB/s is above the 31.50 GB/s its PCIe link can carry -- the timing, not the link"},
      {"within five percent", 33.0, 33.0, MemoryTopology::dedicated, ""},
      {"coherent memory", 40, 50, MemoryTopology::coherent, ""},
      {"unknown memory topology", 40, 50, MemoryTopology::none, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BandwidthReadings r = measured(c.h2d, c.d2h, 400);
    r.topology = c.topology;
    MetricMap metrics;
    Result<CopyCheck> out = concludeBandwidth(r, metrics, nullptr);
    if (*c.failure) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().kind, FailureKind::cuda_error);
      EXPECT_EQ(out.error().context, c.failure);
      EXPECT_TRUE(metrics.empty());
    } else {
      ASSERT_TRUE(out.ok());
      EXPECT_EQ(metrics.at(metricName(metric::host_to_device_gbps_median)).v, c.h2d);
    }
  }
}

TEST(BandwidthVerdict, ImplausibleRateIsWithheldWhileTheRoundTripJudges) {
  MetricMap metrics;
  Result<CopyCheck> out = concludeBandwidth(measured(25, 25, 250000, 1), metrics, nullptr);
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(has(metrics, metric::device_to_device_gbps_median));
  EXPECT_FALSE(has(metrics, metric::device_to_device_copies_per_sample_count));
  EXPECT_EQ(metrics.at(metricName(metric::host_to_device_copies_per_sample_count)).v, 16);
  EXPECT_EQ(metrics.at(metricName(metric::bandwidth_copy_mismatches_count)).v, 1);

  GpuModuleResult slot;
  judgeBandwidthCard(slot, std::move(out), BandwidthInject{}, "");
  EXPECT_EQ(slot.status, Status::Fail);
  EXPECT_EQ(slot.evidence.rfind("1 of 512 words came back wrong", 0), 0u);
}

TEST(BandwidthVerdict, LinkKeysNeedTheirOwnReading) {
  BandwidthReadings r = measured(25, 25, 400);
  r.link_under_copy = gen4x16();
  r.link_under_copy.current_width_state = ReadingState::not_supported;
  r.link_after.current_gen_state = ReadingState::not_supported;
  MetricMap metrics;
  ASSERT_TRUE(concludeBandwidth(r, metrics, nullptr).ok());
  EXPECT_FALSE(has(metrics, metric::pcie_link_gen_code));
  EXPECT_TRUE(has(metrics, metric::pcie_link_width_count));
  EXPECT_TRUE(has(metrics, metric::pcie_link_gen_under_copy_code));
  EXPECT_FALSE(has(metrics, metric::pcie_link_width_under_copy_count));
}

TEST(BandwidthVerdict, CardStatusFromTheOutcome) {
  GpuModuleResult pass;
  judgeBandwidthCard(pass, CopyCheck{}, BandwidthInject{}, "");
  EXPECT_EQ(pass.status, Status::Pass);
  EXPECT_FALSE(pass.failure.has_value());

  GpuModuleResult inconclusive;
  judgeBandwidthCard(inconclusive, Error{FailureKind::timeout, "late"}, BandwidthInject{}, "");
  EXPECT_EQ(inconclusive.status, Status::Inconclusive);
  EXPECT_EQ(inconclusive.failure->kind, FailureKind::timeout);
  EXPECT_EQ(inconclusive.evidence, "");
}

}  // namespace
}  // namespace xk::bandwidth_verdict_test
