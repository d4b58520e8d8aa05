#include "records/health_blocks.h"

#include <gtest/gtest.h>

#include "tests/support/ecc_counters.h"

namespace xk::health_blocks_test {
namespace {

using nlohmann::json;
constexpr ReadingState kOk = ReadingState::collected;
constexpr ReadingState kNo = ReadingState::not_supported;

using test::ecc;

TEST(EccBlock, ModeCountersAndDuringRun) {
  EXPECT_TRUE(eccToJson(std::nullopt, std::nullopt, std::nullopt).is_null());
  EccMode mode;
  mode.enabled = true;
  mode.change_pending = true;
  mode.pending_enabled = false;
  mode.state = kOk;
  EXPECT_EQ(eccToJson(mode, std::nullopt, std::nullopt), (json{{"mode", "on"}, {"pending_mode", "off"}}));

  json block = eccToJson(std::nullopt, ecc(5, 0, kNo, 0, 0, kNo), ecc(6, 0, kNo, 0, 0, kNo));
  EXPECT_EQ(block, (json{{"volatile_corrected", 5}, {"counters_scope", "volatile"}}));

  block = eccToJson(std::nullopt, ecc(5, 0, kOk, 100, 0, kOk), ecc(5, 0, kOk, 105, 0, kOk));
  EXPECT_EQ(block["counters_scope"], "aggregate");
  EXPECT_EQ(block["during_run"], (json{{"corrected", 0}, {"uncorrected", 0}, {"counters_scope", "volatile"}}));
}

TEST(PcieBlock, CountersByMaskAndAerPlacement) {
  PcieLinkReading link;
  link.current_gen = 4;
  link.current_gen_state = kOk;
  link.max_gen = 5;
  link.current_width = 16;
  link.current_width_state = kNo;
  link.counters[0] = 3;
  link.counters[1] = 9;
  link.counter_mask = 0x1;
  EXPECT_EQ(pcieLinkToJson(link), (json{{"link_gen", 4}, {"link_gen_max", 5}, {"replay", 3}}));

  link.counter_mask = 0x1 | kPcieLcrcErrorsBit;
  link.lcrc_errors = 2;
  link.lane_errors = {0, 1};
  EXPECT_EQ(pcieLinkToJson(link)["lcrc_errors"], 2);
  EXPECT_EQ(pcieLinkToJson(link)["lane_errors"], json::array({0, 1}));

  KernelAerCounters quiet{KernelAerSource::os_does_not_count, 0, 0, 0};
  EXPECT_EQ(pcieAerToJson(quiet), (json{{"source", "os_does_not_count"}}));
  KernelAerCounters counted{KernelAerSource::counted, 0, std::nullopt, 1};
  EXPECT_EQ(pcieAerToJson(counted), (json{{"source", "counted"}, {"correctable", 0}, {"fatal", 1}}));
  EXPECT_EQ(pcieAerToJson(KernelAerCounters{static_cast<KernelAerSource>(9), 4, 0, 0}),
            (json{{"source", "host_unknown"}, {"correctable", 4}}));

  GpuHealth h;
  EXPECT_TRUE(pcieBlockToJson(h).is_null());
  h.kernel_aer = quiet;
  h.kernel_aer_after = counted;
  EXPECT_EQ(pcieBlockToJson(h), (json{{"kernel_aer", pcieAerToJson(quiet)},
                                      {"after", {{"kernel_aer", pcieAerToJson(counted)}}}}));
  h.pcie = link;
  h.kernel_aer_after.reset();
  json block = pcieBlockToJson(h);
  EXPECT_EQ(block["link_gen"], 4);
  EXPECT_FALSE(block.contains("after"));
}

TEST(NvlinkBlock, TotalsOnlyWhenCollected) {
  NvLinkReading r;
  r.link_count = 4;
  r.active_links = 3;
  r.replay_total = 7;
  r.replay_state = kOk;
  r.replay_links = 3;
  r.crc_total = 99;
  r.crc_state = ReadingState::unavailable;
  NvLinkEntry e;
  e.link = 0;
  e.active = true;
  e.replay = 7;
  e.replay_state = kOk;
  r.links = {e};
  EXPECT_EQ(nvlinkToJson(r), (json{{"links_total", 4},
                                   {"links_active", 3},
                                   {"replay_errors", 7},
                                   {"counted_links", {{"replay", 3}}},
                                   {"links", {{{"index", 0}, {"active", true}, {"replay_errors", 7}}}}}));
}

TEST(RetiredPagesBlock, TwoForms) {
  RetiredPagesReading bad_pages;
  bad_pages.reserved = 2;
  bad_pages.pending_pages = 1;
  EXPECT_EQ(retiredPagesToJson(bad_pages),
            (json{{"reserved", 2}, {"pending_pages", 1}, {"unreservable", 0}, {"pending", false}}));
  bad_pages.has_threshold = true;
  bad_pages.threshold = 64;
  EXPECT_EQ(retiredPagesToJson(bad_pages)["threshold"], 64);

  RetiredPagesReading retired;
  retired.retirement_counts = true;
  retired.single_bit = 3;
  retired.double_bit = 1;
  retired.double_bit_state = kOk;
  EXPECT_EQ(retiredPagesToJson(retired), (json{{"single_bit", 3}, {"double_bit", 1}}));
}

TEST(RemapAndSramBlocks, AlwaysWrittenFields) {
  RowRemapReading remap;
  remap.correctable_rows = 1;
  remap.pending = true;
  EXPECT_EQ(rowRemapToJson(remap), (json{{"corrected", 1}, {"uncorrected", 0}, {"pending", true}, {"failure", false}}));
  remap.histogram = {1, 2, 3, 4, 5};
  remap.histogram_state = kOk;
  EXPECT_EQ(rowRemapToJson(remap)["banks"], (json{{"max", 1}, {"high", 2}, {"partial", 3}, {"low", 4}, {"none", 5}}));
  EXPECT_EQ(sramEccToJson(SramEccReading{}),
            (json{{"volatile_uncorrected", 0}, {"aggregate_uncorrected", 0}, {"threshold_exceeded", false}}));
}

}  // namespace
}  // namespace xk::health_blocks_test
