/*
 * Compares the text blocks printed for the bandwidth, interconnect and NCCL steps, character by
 * character. Each case builds a step result from per-card metrics, evidence and an error, and runs
 * it through the step's printer together with an inventory. The cases leave out metrics, add
 * failures or change the vendor to show which lines appear, disappear or switch to "not read" or
 * "not measured". Column widths and rounding are part of the expected text, so a change of format
 * in a printer shows up here.
 */
#include "report/transfer_reports.h"

#include <gtest/gtest.h>

#include "tests/support/report_fixture.h"

namespace xk::transfer_reports_test {
namespace {

using test::cardResult;
using test::printed;
using test::stepResult;

// The rates have more decimals than the report prints, so rounding shows: 912.66 becomes 912.7 and
// 25.04 becomes 25.0. The buffer size is 256 * 1024 * 1024 bytes, printed as 256 MiB.
const test::MetricValues kCopies = {{"buffer_bytes", 268435456},
                                    {"host_to_device_gbps_median", 25.04},
                                    {"device_to_host_gbps_median", 26.3},
                                    {"device_to_device_gbps_median", 912.66},
                                    {"bandwidth_copy_words_compared_count", 67108864},
                                    {"bandwidth_copy_mismatches_count", 0}};

// A machine of as many cards as the step's results: a report of one card on a machine of several
// heads its block with the card.
Inventory oneOrTwoCards(const ModuleResult& result, Vendor vendor) {
  // The inventory must cover the card indexes 0 and 1 used in the cases. An empty result also gets
  // one card, which leads to the single-GPU wording.
  return result.per_gpu.size() > 1 ? test::namedCards({"Card 0", "Card 1"}, vendor) : test::namedCards({"Card 0"}, vendor);
}

TEST(BandwidthReport, Blocks) {
  // Works on a copy, since the other cases need the full set. The missing host rate prints as 0.0
  // and its line stays.
  test::MetricValues no_host_rate = kCopies;
  no_host_rate.erase("host_to_device_gbps_median");
  no_host_rate.erase("buffer_bytes");
  // The vendor alone picks the name of the copy call, and for APPLE it also drops the two host
  // lines although the metrics hold those rates. With a buffer size in neither card's metrics, the
  // heading line is absent. A card that failed before measuring shows its error and then its
  // evidence, without rate lines.
  struct Case {
    const char* what;
    ModuleResult result;
    Vendor vendor;
    const char* text;
  } cases[] = {
      {"one card", stepResult("bandwidth", {cardResult(0, kCopies)}), Vendor::NVIDIA,
       "buffer 256 MiB | copy engine (cudaMemcpyAsync) | median of samples, GB/s = 1e9\n"
       "  host -> device (pinned)      25.0 GB/s\n"
       "  device -> host (pinned)      26.3 GB/s\n"
       "  device <-> device (on-dev)  912.7 GB/s\n"
       "  copy round trip (checked)  0 of 67108864 words wrong\n"},
      {"an AMD card", stepResult("bandwidth", {cardResult(0, kCopies)}), Vendor::AMD,
       "buffer 256 MiB | copy engine (hipMemcpyAsync) | median of samples, GB/s = 1e9\n"
       "  host -> device (pinned)      25.0 GB/s\n"
       "  device -> host (pinned)      26.3 GB/s\n"
       "  device <-> device (on-dev)  912.7 GB/s\n"
       "  copy round trip (checked)  0 of 67108864 words wrong\n"},
      {"an APPLE card", stepResult("bandwidth", {cardResult(0, kCopies)}), Vendor::APPLE,
       "buffer 256 MiB | copy engine (Metal blit) | median of samples, GB/s = 1e9\n"
       "  device <-> device (on-dev)  912.7 GB/s\n"
       "  copy round trip (checked)  0 of 67108864 words wrong\n"},
      {"two cards, the second without a buffer size or a host rate, the first failed before measuring",
       stepResult("bandwidth", {cardResult(0, {}, "copy buffers did not fit", "cudaMalloc: out of memory"),
                                cardResult(1, no_host_rate, "SELF-TEST, FAULT INJECTED")}),
       Vendor::NVIDIA,
       "GPU 0 - Card 0\n"
       "  error: cudaMalloc: out of memory\n"
       "  copy buffers did not fit\n"
       "GPU 1 - Card 1\n"
       "  host -> device (pinned)       0.0 GB/s\n"
       "  device -> host (pinned)      26.3 GB/s\n"
       "  device <-> device (on-dev)  912.7 GB/s\n"
       "  copy round trip (checked)  0 of 67108864 words wrong\n"
       "  SELF-TEST, FAULT INJECTED\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(printed(printBandwidthResult, c.result, oneOrTwoCards(c.result, c.vendor)), c.text) << c.what;
}

TEST(InterconnectReport, Blocks) {
  // The values are chosen for their rounding. The floor of 24.25 is a binary tie and prints as
  // 24.2, the even digit, while the replay count of 2.5 becomes 3 and the CRC count of 0.4 becomes
  // 0. No ECC count is given, so that field reads "not read" and not 0, which would claim a
  // reading.
  const test::MetricValues links = {{"device_to_device_gbps_median", 900},
                                    {"p2p_peers_count", 3},
                                    {"p2p_gbps_floor", 24.25},
                                    {"p2p_gbps_peak", 48.5},
                                    {"p2p_peers_over_budget_count", 1},
                                    {"p2p_copy_words_compared_count", 1024},
                                    {"p2p_copy_mismatches_count", 2},
                                    {"p2p_nvlink_fault_delta_count", 0},
                                    {"nvlink_links_count", 4},
                                    {"nvlink_active_count", 4},
                                    {"nvlink_recovery_events_count", 1},
                                    {"nvlink_replay_corrected_count", 2.5},
                                    {"nvlink_crc_corrected_count", 0.4}};
  // The failed card prints its error only; its evidence "not shown" must stay out, unlike in the
  // bandwidth report. The evidence of the first card ends in a space, and the expected "links"
  // line keeps it.
  struct Case {
    const char* what;
    ModuleResult result;
    const char* text;
  } cases[] = {
      {"one card of no peers", stepResult("interconnect", {cardResult(0, {{"device_to_device_gbps_median", 900}})}),
       "  D2D (on-dev)     900.0 GB/s\n"
       "  P2P peers     none\n"
       "  single GPU - no P2P fabric to qualify\n"},
      {"no card", stepResult("interconnect", {}), "  single GPU - no P2P fabric to qualify\n"},
      {"links and counters; a card failed before measuring shows no evidence",
       stepResult("interconnect",
                  {cardResult(0, links, "GPU1:24.3GB/s GPU2:48.5GB/s GPU3:over-budget "),
                   cardResult(1, {}, "not shown", "cudaSetDevice: lost")}),
       "GPU 0 - Card 0\n"
       "  D2D (on-dev)     900.0 GB/s\n"
       "  P2P peers     3  (24.2 .. 48.5 GB/s)\n"
       "  not timed     1 peer(s): the step's time budget ran out first\n"
       "  round trips   2 of 1024 words wrong\n"
       "  nvlink faults 0 under the peer copies (recovery only)\n"
       "  links         GPU1:24.3GB/s GPU2:48.5GB/s GPU3:over-budget \n"
       "  NVLink        4 links, 4 active, fault: recovery 1  (benign: replay 3, crc 0, ecc not read)\n"
       "GPU 1 - Card 1\n"
       "  error: cudaSetDevice: lost\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(printed(printInterconnectResult, c.result, oneOrTwoCards(c.result, Vendor::NVIDIA)), c.text) << c.what;
}

TEST(InterconnectReport, PeerBlockWithoutARange) {
  // The range needs both floor and peak: with a floor of 20 alone the line says only how many
  // peers were timed. The count is cut, not rounded, so 2.9 gives 2. "none" is printed when there
  // are no peers to report, but two failed peers turn it into "0 timed" plus a line with the
  // cause.
  struct Case {
    test::MetricValues metrics;
    const char* text;
  } cases[] = {
      {{{"p2p_peers_failed_count", 2}},
       "  P2P peers     0 timed\n"
       "  not measured  2 peer(s): the peer-path query, peer access or the copy failed\n"},
      {{{"p2p_peers_count", 0}}, "  P2P peers     none\n"},
      {{{"p2p_peers_count", 2.9}, {"p2p_gbps_floor", 20}}, "  P2P peers     2 timed\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(p2pSummaryText(cardResult(0, c.metrics)), c.text);
}

TEST(NcclReport, Blocks) {
  // The timed 45 s fall short of the 60 s asked, which adds the "wall bound cut it" remark. The
  // wall time of 62 s exceeds 60 and does not prevent it, so the comparison uses the timed value.
  // The mismatch count of 2.9 is cut to 2.
  const test::MetricValues all = {{"allreduce_message_bytes", 67108864},
                                  {"allreduce_bus_bandwidth_gbps_mean", 180.25},
                                  {"allreduce_algorithm_bandwidth_gbps_mean", 120.5},
                                  {"allreduce_checked_count", 16},
                                  {"allreduce_mismatches_count", 2.9},
                                  {"allreduce_input_changed_count", 0},
                                  {"allreduce_sustained_s", 62},
                                  {"allreduce_sustained_timed_s", 45},
                                  {"allreduce_sustained_asked_s", 60},
                                  {"allreduce_iterations_count", 3000},
                                  {"allreduce_bus_bandwidth_gbps_floor", 170},
                                  {"nvlink_fault_delta_count", 0}};
  test::MetricValues asked_met = all;
  // Asked now equals timed, 45 against 45, so the remark must go while the rest of the block stays
  // the same.
  asked_met["allreduce_sustained_asked_s"] = 45;
  // A missing rate reads "not measured" and a missing check "not read", so neither can pass for a
  // zero. The sustained line still appears when only the wall time of 3 s is known, with 0 for the
  // rest and no floor. With no metrics, just the evidence line is left.
  struct Case {
    const char* what;
    test::MetricValues metrics;
    const char* evidence;
    const char* text;
  } cases[] = {
      {"every line", all, "",
       "  all-reduce    busbw 180.2 GB/s  algbw 120.5 GB/s  mismatches 2, input changed 0 in 16 all-reduces checked\n"
       "  sustained     45 s inside 3000 all-reduces (wall 62 s), busbw floor 170.0 GB/s -- 60 s asked, the\n"
       "                wall bound cut it\n"
       "  nvlink faults 0 under load (recovery only; replay/crc/ecc are benign corrected DL counters)\n"},
      {"the time asked was run", asked_met, "",
       "  all-reduce    busbw 180.2 GB/s  algbw 120.5 GB/s  mismatches 2, input changed 0 in 16 all-reduces checked\n"
       "  sustained     45 s inside 3000 all-reduces (wall 62 s), busbw floor 170.0 GB/s\n"
       "  nvlink faults 0 under load (recovery only; replay/crc/ecc are benign corrected DL counters)\n"},
      {"no rate, no check", {{"allreduce_message_bytes", 1}, {"allreduce_sustained_s", 3}}, "the collective hung",
       "  all-reduce    busbw not measured  mismatches not read\n"
       "  sustained     0 s inside 0 all-reduces (wall 3 s)\n"
       "  the collective hung\n"},
      {"no metrics", {}, "could not open the library", "  could not open the library\n"},
  };
  // The inventory is empty, so these blocks must not depend on card names or a vendor.
  for (const Case& c : cases)
    EXPECT_EQ(printed(printNcclResult, stepResult("nccl", {cardResult(0, c.metrics, c.evidence)}), Inventory{}), c.text)
        << c.what;
}

TEST(TransferReports, WholeNumbersOfMetrics) {
  // Rounding takes halves away from zero: 2.5 gives 3 and -2.5 gives -3. Truncation goes towards
  // zero, and -2.5 tells it from a floor, which would give -3 instead of -2.
  const GpuModuleResult g = cardResult(0, {{"a", 2.5}, {"b", 2.9}, {"c", -2.5}});
  EXPECT_EQ(roundedMetricText(g, "a"), "3");
  EXPECT_EQ(truncatedMetricText(g, "b"), "2");
  EXPECT_EQ(roundedMetricText(g, "c"), "-3");
  EXPECT_EQ(truncatedMetricText(g, "c"), "-2");
  // An absent metric has its own text, so it cannot be mistaken for a measured 0.
  EXPECT_EQ(roundedMetricText(g, "absent"), "not read");
}

}  // namespace
}  // namespace xk::transfer_reports_test
